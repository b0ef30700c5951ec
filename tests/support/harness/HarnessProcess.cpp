/*
 * Runs a program as a child process with pipes on its standard input and output, so that a test
 * can send it command lines and wait for the lines it prints. The constructor makes the pipes,
 * spawns the child and starts a reader thread, which splits the output into lines that stay until
 * the object goes. The waiting and counting calls search those lines under one mutex, and a
 * condition variable wakes the waiters when output arrives or ends. The process id and exit status
 * are outside that mutex.
 */
#include "support/harness/HarnessProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "support/ChildProcess.h"

extern char** environ;

namespace quillmere {

using namespace std::chrono_literals;

namespace {

// Descriptor limits are per process; a child inherits them when it is made, so it is made with
// ours lowered for that moment. One at a time.
std::mutex spawnMutex;

}  // namespace

HarnessProcess::HarnessProcess(const std::string& path, Options options) {
  int input[2];
  int output[2];
  // Close-on-exec keeps these ends out of other children; a copy held elsewhere would keep a pipe
  // from reporting its end.
  if (::pipe2(input, O_CLOEXEC) != 0) return;
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return;
  }
  std::vector<std::string> arguments = {path};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment;
  for (char** variable = environ; *variable; ++variable) environment.emplace_back(*variable);
  {
    std::lock_guard lock(spawnMutex);
    rlimit ours{};
    ::getrlimit(RLIMIT_NOFILE, &ours);
    if (options.descriptorSoftLimit) {
      rlimit lowered = ours;
      // A soft limit above the hard one is refused, so a request for 4096 under a hard limit of
      // 1024 becomes 1024.
      lowered.rlim_cur = std::min(*options.descriptorSoftLimit, ours.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    pid_ = test::spawnChild(arguments, environment, {input[0], output[1], STDERR_FILENO});
    if (options.descriptorSoftLimit) ::setrlimit(RLIMIT_NOFILE, &ours);
  }
  ::close(input[0]);
  ::close(output[1]);
  commandFD_ = input[1];
  outputFD_ = output[0];
  // Started last, because the thread reads outputFD_ without a lock.
  reader_ = std::thread([this] { readOutput(); });
}

HarnessProcess::~HarnessProcess() {
  // A stored exit status means the child is already reaped, and its id may belong to another
  // process by now.
  if (pid_ > 0 && !exitStatus_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (commandFD_ >= 0) ::close(commandFD_);
  // The join relies on the child's death ending the output; outputFD_ is closed only afterwards,
  // so the thread cannot read a reused descriptor.
  if (reader_.joinable()) reader_.join();
  if (outputFD_ >= 0) ::close(outputFD_);
}

bool HarnessProcess::command(const std::string& line) {
  std::string text = line + "\n";
  return ::write(commandFD_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<std::string> HarnessProcess::waitForLine(const std::function<bool(const std::string&)>& matches,
                                                       std::chrono::milliseconds timeout, std::size_t index) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // Each wake-up searches from the first line again, so lines printed before the call count too.
  // `matches` runs with the mutex held and must not call back into the locking methods.
  changed_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& line : lines_) {
      // Only matches advance `seen`: with index 1 and the prefix "link=", the lines link=a,
      // port=5, link=b give link=b.
      if (matches(line) && seen++ == index) {
        found = line;
        return true;
      }
    }
    return outputEnded_;
  });
  return found;
}

std::optional<std::string> HarnessProcess::waitForPrefix(std::string_view prefix, std::size_t index,
                                                         std::chrono::milliseconds timeout) {
  auto line = waitForLine([prefix](const std::string& text) { return text.starts_with(prefix); }, timeout, index);
  if (line) line->erase(0, prefix.size());
  return line;
}

std::size_t HarnessProcess::countLines(const std::string& exact) {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), exact));
}

std::vector<std::string> HarnessProcess::linesStartingWith(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> matching;
  for (const auto& line : lines_) {
    if (line.starts_with(prefix)) matching.push_back(line);
  }
  return matching;
}

std::optional<std::uint64_t> HarnessProcess::residentBytes() const {
  if (pid_ <= 0 || exitStatus_) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("VmRSS:")) continue;
    // Skips the six characters of the label; a value of 1234 kB returns 1263616.
    std::istringstream fields(line.substr(6));
    std::uint64_t kibibytes = 0;
    if (fields >> kibibytes) return kibibytes * 1024;
  }
  return std::nullopt;
}

std::optional<rlimit> HarnessProcess::descriptorLimit() const {
  if (pid_ <= 0 || exitStatus_) return std::nullopt;
  rlimit limit{};
  // With a null new limit, prlimit only reads.
  if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &limit) != 0) return std::nullopt;
  return limit;
}

std::optional<int> HarnessProcess::terminate(std::chrono::milliseconds timeout) {
  if (exitStatus_) return exitStatus_;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // This is the raw wait status, so an exit code of 2 appears as 512.
      exitStatus_ = status;
      return status;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The child is left unreaped here, so a later call or the destructor can still end it.
  return std::nullopt;
}

void HarnessProcess::readOutput() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(outputFD_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    // A read may end inside a line: "port=4" and then "1\nli" store "port=41" and leave "li"
    // pending.
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  // Lets waiters give up at once instead of sitting out their timeout.
  outputEnded_ = true;
  changed_.notify_all();
}

}  // namespace quillmere
