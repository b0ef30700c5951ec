/*
 * Finds, starts, stops and reads from the helper processes of the tests. spawnChild() does the
 * actual fork and exec; spawnQuietly() adds the PATH lookup, the inherited environment and
 * /dev/null, and runQuietly() waits for the result on top of that. A child's id is good only until
 * stopChild(), childExited() or runQuietly() has collected it, as the system may then reuse the
 * number.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace quillmere::test {

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path && *path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // Empty PATH entries are skipped, not taken as the current folder.
    if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0) return folder + "/" + name;
  }
  return {};
}

pid_t spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 std::vector<int> fds) {
  // Only async-signal-safe calls between fork and exec: everything is prepared here.
  std::vector<char*> arguments;
  for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  std::vector<char*> variables;
  for (const auto& variable : environment) variables.push_back(const_cast<char*>(variable.c_str()));
  variables.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  // The parent gets the child's id, or -1 when fork failed. A failed exec shows only later, as
  // exit status 127.
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal would come; the changed parent id
  // reveals that.
  if (::getppid() != parent) ::_exit(127);
  // Out of the way of the targets first, so that no dup2 overwrites a source still needed.
  for (int& fd : fds) {
    // With {5, 0}, for example, copying 5 onto 0 directly would destroy the 0 meant for target 1.
    if (fd >= 0) fd = ::fcntl(fd, F_DUPFD, 64);
  }
  for (std::size_t target = 0; target < fds.size(); ++target) {
    // The copy made by dup2 does not inherit close-on-exec, so pipes opened with O_CLOEXEC still
    // reach the program.
    if (fds[target] >= 0) ::dup2(fds[target], static_cast<int>(target));
  }
  ::close_range(static_cast<unsigned>(fds.size()), ~0U, 0);
  ::execve(arguments[0], arguments.data(), variables.data());
  ::_exit(127);
}

void stopChild(pid_t pid, int signal) {
  // kill() with 0 or -1 would signal a whole group of processes, not one child.
  if (pid <= 0) return;
  ::kill(pid, signal);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Zero means still running; an error, such as a child already collected, ends the wait as well.
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool childExited(pid_t pid) { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid; }

pid_t spawnQuietly(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<std::string> arguments = argv;
  if (arguments[0].find('/') == std::string::npos) arguments[0] = findProgram(arguments[0]);
  if (arguments[0].empty()) return -1;
  std::vector<std::string> environment;
  for (char** variable = environ; *variable; ++variable) environment.emplace_back(*variable);
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return -1;
  pid_t pid = spawnChild(arguments, environment, {devNull, devNull, devNull});
  ::close(devNull);
  return pid;
}

bool runQuietly(const std::vector<std::string>& argv) {
  pid_t pid = spawnQuietly(argv);
  int status = 0;
  // A child ended by a signal counts as failed.
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Anything that arrives after the first line break in the same read is dropped, so this suits
// descriptors that deliver a single line.
std::string readLine(int fd) {
  std::string line;
  // How long to wait for another process, on a machine that may be busy; never a measure of speed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  return line.find('\n') == std::string::npos ? std::string() : line.substr(0, line.find('\n'));
}

}  // namespace quillmere::test
