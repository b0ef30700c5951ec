/*
 * Starts a private D-Bus session daemon and the accessibility launcher on top of it, then runs a
 * Qt program against both. AccessibilityBus::shared() sets up the two buses once, and
 * TestQtApplication::launch() asks for them first and passes their environment on to the program.
 * Progress is followed through pipes: the daemon prints its address, a query prints the launcher's
 * answer, and the application prints a ready line. The order is fixed, because the launcher needs
 * the session address and the application needs both buses and the display.
 */
#include "AccessibilityBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "X11TestDisplay.h"

namespace quillmere::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long to wait for other processes, on a machine that may be busy with other work; never a
// measure of speed.
constexpr auto kPatience = 30s;
// Set by the one start() that shared() runs; stays empty when that succeeds or has not happened
// yet.
std::string sharedProblem;

// start() puts its temporary folder in place of FOLDER. With unix:dir= the daemon picks the
// socket's name itself, so the address has to be read back from it.
constexpr const char* kSessionConfiguration =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=FOLDER</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Reads one line from `fd` within the patience (the rest of the output when it ends without a
// line break); empty when none comes.
std::string readLineFrom(int fd, std::string& unread) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  bool ended = false;
  // Text left over from an earlier call may already hold a whole line, in which case nothing is
  // read.
  while (unread.find('\n') == std::string::npos && !ended && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop look at the deadline even when the other side
    // stays silent.
    if (::poll(&readable, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    ended = got <= 0;
    if (!ended) unread.append(buffer, static_cast<std::size_t>(got));
  }
  std::size_t end = unread.find('\n');
  if (end == std::string::npos && ended) end = unread.size();
  // After a timeout a half-received line stays in `unread`, where a later call can complete it.
  if (end == std::string::npos) return {};
  // With "a\nb\n" in `unread`, this returns "a" and leaves "b\n" for the next call.
  std::string line = unread.substr(0, end);
  unread.erase(0, std::min(end + 1, unread.size()));
  return line;
}

// The launcher is not a command on PATH, so its usual install places are tried in order; empty
// when neither holds an executable.
std::string launcherPath() {
  for (const char* candidate : {"/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

const std::string& AccessibilityBus::problem() { return sharedProblem; }

AccessibilityBus* AccessibilityBus::shared() {
  // Initialised once, even when threads race here. A failure is kept too: later calls return null
  // without another attempt.
  static std::unique_ptr<AccessibilityBus> bus = [] {
    std::unique_ptr<AccessibilityBus> made(new AccessibilityBus);
    // Dropping the half-started object runs its destructor, which stops what was started and
    // removes the folder.
    if (!made->start(sharedProblem)) made.reset();
    return made;
  }();
  return bus.get();
}

// Built from scratch instead of inherited, so the children keep their settings and caches in the
// temporary folder, away from the user's own. sessionAddress_ must be known before this is called.
std::vector<std::string> AccessibilityBus::environment() const {
  const char* path = std::getenv("PATH");
  const char* authority = std::getenv("XAUTHORITY");
  std::vector<std::string> variables{"HOME=" + folder_.string(),
                                     "XDG_RUNTIME_DIR=" + folder_.string(),
                                     "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
                                     "XDG_CACHE_HOME=" + (folder_ / "cache").string(),
                                     "DBUS_SESSION_BUS_ADDRESS=" + sessionAddress_,
                                     std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  if (authority) variables.push_back(std::string("XAUTHORITY=") + authority);
  if (X11TestDisplay* display = X11TestDisplay::shared()) variables.push_back("DISPLAY=" + display->name());
  return variables;
}

bool AccessibilityBus::start(std::string& problem) {
  std::string daemon = findProgram("dbus-daemon");
  std::string launcher = launcherPath();
  if (daemon.empty() || launcher.empty()) {
    problem = "dbus-daemon and at-spi2-core are needed (scripts/install-deps installs them)";
    return false;
  }
  X11TestDisplay* display = X11TestDisplay::shared();
  if (!display) {
    problem = "no test display: " + X11TestDisplay::problem();
    return false;
  }
  std::string pattern = (fs::temp_directory_path() / "quillmere-a11y-XXXXXX").string();
  // mkdtemp writes the final name into `pattern`. folder_ is set only after it succeeds, so the
  // destructor deletes nothing but a folder created here.
  if (!::mkdtemp(pattern.data())) {
    problem = "no temporary folder";
    return false;
  }
  folder_ = pattern;
  std::string configuration = kSessionConfiguration;
  configuration.replace(configuration.find("FOLDER"), 6, folder_.string());
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(folder_ / "session.conf") << configuration;

  int addressPipe[2];
  if (::pipe2(addressPipe, O_CLOEXEC) != 0) {
    problem = "no pipe";
    return false;
  }
  int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int log = ::open((folder_ / "bus.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // The fourth descriptor in the list becomes number 3 in the child, which is what
  // --print-address=3 refers to. The parent then closes its own write end; otherwise the pipe
  // would not report its end if the daemon died.
  sessionBus_ = spawnChild({daemon, "--config-file=" + (folder_ / "session.conf").string(), "--nofork",
                            "--print-address=3"},
                           {}, {nullFd, log, log, addressPipe[1]});
  ::close(addressPipe[1]);
  std::string unread;
  sessionAddress_ = readLineFrom(addressPipe[0], unread);
  ::close(addressPipe[0]);
  // Empty after thirty seconds of silence, or sooner if the daemon exits and so closes the pipe.
  if (sessionAddress_.empty()) {
    ::close(nullFd);
    ::close(log);
    problem = "the session bus did not start: " + readText(folder_ / "bus.log");
    return false;
  }

  // The launcher owns org.a11y.Bus on the session bus and starts the accessibility bus, whose
  // registry it activates; --a11y=1 tells applications that accessibility is on.
  launcher_ = spawnChild({launcher, "--launch-immediately", "--a11y=1"}, environment(), {nullFd, log, log});
  ::close(log);

  // Ask it for the accessibility bus's address until it answers.
  std::string sender = findProgram("dbus-send");
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  // A query sent before the launcher has claimed its name brings no address, so each round runs a
  // new query on a new pipe.
  while (address_.empty() && std::chrono::steady_clock::now() < deadline) {
    int replyPipe[2];
    if (::pipe2(replyPipe, O_CLOEXEC) != 0) break;
    pid_t query = spawnChild({sender, "--session", "--print-reply=literal", "--dest=org.a11y.Bus", "/org/a11y/bus",
                              "org.a11y.Bus.GetAddress"},
                             environment(), {-1, replyPipe[1], nullFd});
    ::close(replyPipe[1]);
    std::string reply;
    std::string line = readLineFrom(replyPipe[0], reply);
    ::close(replyPipe[0]);
    // Also collects a query that has already finished, so the rounds leave no zombies behind.
    stopChild(query, SIGTERM);
    // The literal reply is the address, indented.
    auto first = line.find_first_not_of(" \t");
    // The '=' tells an address from other output: "   unix:path=/tmp/x" is accepted and loses its
    // three leading spaces.
    if (first != std::string::npos && line.find('=') != std::string::npos) address_ = line.substr(first);
    if (address_.empty()) std::this_thread::sleep_for(50ms);
  }
  ::close(nullFd);
  if (address_.empty()) {
    problem = "the accessibility bus did not start: " + readText(folder_ / "bus.log");
    return false;
  }
  return true;
}

AccessibilityBus::~AccessibilityBus() {
  // The launcher goes before the bus it is connected to, and the folder last, since it holds the
  // socket and log of both. Children that were never started have the id -1, which stopChild()
  // ignores.
  stopChild(launcher_, SIGTERM);
  stopChild(sessionBus_, SIGTERM);
  std::error_code ignored;
  // With the error code, a failed removal is dropped instead of thrown out of the destructor.
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

std::unique_ptr<TestQtApplication> TestQtApplication::launch(std::string& problem) {
  AccessibilityBus* bus = AccessibilityBus::shared();
  if (!bus) {
    problem = AccessibilityBus::problem();
    return nullptr;
  }
  // Named from the application's side: this process writes to input[1] and reads from output[0].
  int input[2];
  int output[2];
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
    problem = "no pipe";
    return nullptr;
  }
  // The application finds the accessibility bus through the session bus, as on a desktop.
  std::vector<std::string> environment = bus->environment();
  // Makes Qt publish its accessibility tree without waiting for a screen reader; the next variable
  // makes it use X11.
  environment.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
  environment.push_back("QT_QPA_PLATFORM=xcb");
  std::unique_ptr<TestQtApplication> application(new TestQtApplication);
  application->pid_ = spawnChild({QUILLMERE_TEST_QT_APPLICATION}, environment, {input[0], output[1], STDERR_FILENO});
  // From here the object owns the child and both pipe ends, so the failure return below cleans
  // them up through the destructor.
  application->input_ = input[1];
  application->output_ = output[0];
  ::close(input[0]);
  ::close(output[1]);
  std::istringstream words(application->nextLine().value_or(""));
  std::string word;
  // "ready 4194310" gives the window 4194310. When no line came, `word` stays empty and the check
  // below fails.
  words >> word >> application->window_;
  if (word != "ready" || application->window_ == 0) {
    problem = "the Qt test application did not show its window";
    return nullptr;
  }
  return application;
}

TestQtApplication::~TestQtApplication() {
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  stopChild(pid_, SIGTERM);
}

std::optional<std::string> TestQtApplication::nextLine() {
  std::string line = readLineFrom(output_, unread_);
  // Text that arrived together with an earlier line waits in unread_, so lines come out in the
  // order they were printed.
  if (line.empty() && unread_.find('\n') == std::string::npos) return std::nullopt;
  return line;
}

// Takes the next line as the answer, so lines the application printed by itself have to be read
// with nextLine() beforehand.
std::optional<std::string> TestQtApplication::command(const std::string& line) {
  std::string text = line + "\n";
  if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
  return nextLine();
}

}  // namespace quillmere::test
