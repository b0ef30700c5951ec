/*
 * Starts an Xvfb that accepts only a freshly made random cookie and reports its display number
 * through a pipe. The cookie file and the log lie in a new temporary folder, which the destructor
 * removes after stopping the server.
 */
#include "XvfbServer.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "ChildProcess.h"

namespace quillmere::test {
namespace {

namespace fs = std::filesystem;

// A field of the authority file: its length in two bytes, high byte first, then its bytes.
// "MIT-MAGIC-COOKIE-1" has 18 characters and so starts with 0 and 18.
std::string counted(const std::string& field) {
  std::string out;
  out.push_back(static_cast<char>(field.size() >> 8));
  out.push_back(static_cast<char>(field.size() & 0xff));
  return out + field;
}

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::start(const std::string& screen, std::string& problem) {
  std::string xvfb = findProgram("Xvfb");
  if (xvfb.empty()) {
    problem = "Xvfb is needed (scripts/install-deps installs it)";
    return nullptr;
  }
  // Owns the folder and the process as they are added, so that each early return below cleans up.
  std::unique_ptr<XvfbServer> server(new XvfbServer);
  std::string pattern = (fs::temp_directory_path() / "quillmere-xvfb-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    problem = "no temporary folder";
    return nullptr;
  }
  server->folder_ = pattern;
  server->authority_ = server->folder_ / "authority";
  // One MIT-MAGIC-COOKIE-1 for any address and display number.
  std::string cookie(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(cookie.data()), 16);
  {
    std::ofstream out(server->authority_, std::ios::binary);
    out << "\xff\xff" << counted("") << counted("") << counted("MIT-MAGIC-COOKIE-1") << counted(cookie);
  }
  fs::permissions(server->authority_, fs::perms::owner_read | fs::perms::owner_write);

  int displayPipe[2];
  if (::pipe2(displayPipe, O_CLOEXEC) != 0) {
    problem = "no pipe";
    return nullptr;
  }
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int log = ::open((server->folder_ / "xvfb.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // The fourth descriptor in the list becomes the child's number 3, the one -displayfd names.
  server->pid_ = spawnChild({xvfb, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset", "-auth",
                             server->authority_.string()},
                            {}, {nullFd, log, log, displayPipe[1]});
  ::close(displayPipe[1]);
  ::close(log);
  ::close(nullFd);
  // This side's copy of the write end is closed by now, so an Xvfb that exits early yields an
  // empty line, not an endless wait.
  std::string number = readLine(displayPipe[0]);
  ::close(displayPipe[0]);
  if (number.empty()) {
    problem = "Xvfb did not start: " + readText(server->folder_ / "xvfb.log");
    return nullptr;
  }
  server->name_ = ":" + number;
  return server;
}

XvfbServer::~XvfbServer() {
  stopChild(pid_, SIGTERM);
  std::error_code ignored;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

}  // namespace quillmere::test
