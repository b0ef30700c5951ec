#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillmere {

// The server harness as a process of its own: its standard input is the command channel, its
// standard output the event lines; its standard error goes where ours goes. It dies with us.
class HarnessProcess {
 public:
  struct Options {
    std::vector<std::string> arguments;
    // The soft descriptor limit the process starts with (the hard limit stays ours).
    std::optional<rlim_t> descriptorSoftLimit;
  };

  explicit HarnessProcess(const std::string& path, Options options = {});
  ~HarnessProcess();
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  bool command(const std::string& line);

  // The `index`-th (from 0) output line that satisfies `matches`, waiting for it as needed.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& matches,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                         std::size_t index = 0);
  // The rest of the `index`-th line that starts with `prefix`.
  std::optional<std::string> waitForPrefix(std::string_view prefix, std::size_t index = 0,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::size_t countLines(const std::string& exact);
  std::vector<std::string> linesStartingWith(std::string_view prefix);

  // The process's resident memory now, from /proc; nothing once it is gone.
  std::optional<std::uint64_t> residentBytes() const;
  // The process's descriptor limit now.
  std::optional<rlimit> descriptorLimit() const;

  // Sends SIGTERM and waits for the process to end; its exit status, or nothing after the timeout.
  std::optional<int> terminate(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void readOutput();

  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  int commandFD_ = -1;
  int outputFD_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool outputEnded_ = false;
};

}  // namespace quillmere
