#pragma once

// What the benchmarks that run processes beside the host side share: where each runs (cores), what
// each costs (CPU time, resident memory) and how children are given an environment.

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace quillmere::bench {

// The cores the host side runs on (the process's affinity at start) and those the display and
// the phones use: the others, or the same when there are no others.
struct Cores {
  cpu_set_t host{};
  cpu_set_t helpers{};
  bool separate = false;

  static Cores detect() {
    Cores cores;
    CPU_ZERO(&cores.host);
    sched_getaffinity(0, sizeof cores.host, &cores.host);
    CPU_ZERO(&cores.helpers);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    for (int cpu = 0; cpu < online && cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &cores.host)) CPU_SET(cpu, &cores.helpers);
    }
    cores.separate = CPU_COUNT(&cores.helpers) > 0;
    if (!cores.separate) cores.helpers = cores.host;
    return cores;
  }

  static std::string list(const cpu_set_t& set) {
    std::string text;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &set)) continue;
      int last = cpu;
      while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
      text += (text.empty() ? "" : ",") + (last == cpu ? std::to_string(cpu) : fmt::format("{}-{}", cpu, last));
      cpu = last;
    }
    return text;
  }

  void pinThisThreadToHelpers() const { pthread_setaffinity_np(pthread_self(), sizeof helpers, &helpers); }
  void pinThisThreadToHost() const { pthread_setaffinity_np(pthread_self(), sizeof host, &host); }
  void pinProcessToHelpers(pid_t pid) const {
    if (pid > 0) sched_setaffinity(pid, sizeof helpers, &helpers);
  }
};

// A list such as "4,5" or "0-3,6" as a set of this machine's cores; false when it names none, or a
// core this machine does not have.
inline bool parseCoreList(const std::string& text, cpu_set_t& set) {
  CPU_ZERO(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  std::istringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    int first = -1, last = -1;
    char dash = 0;
    std::istringstream range(item);
    if (!(range >> first)) return false;
    last = first;
    if (range >> dash && (dash != '-' || !(range >> last))) return false;
    if (first < 0 || last < first || last >= online || last >= CPU_SETSIZE) return false;
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  return CPU_COUNT(&set) > 0;
}

inline Cores& detectedCores() {
  static Cores detected = Cores::detect();
  return detected;
}

inline const Cores& cores() { return detectedCores(); }

// Keeps the display, the painter and the phones on `set` instead of every core the host was not
// given, so that a background load on the same cores meets them alone. Call before anything
// starts.
inline void keepHelpersOn(const cpu_set_t& set) {
  Cores& where = detectedCores();
  where.helpers = set;
  where.separate = !CPU_EQUAL(&set, &where.host);
}

inline double threadCpuSeconds(pthread_t thread) {
  clockid_t clock;
  timespec time{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &time) != 0) return 0;
  return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
}

inline double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system time in a /proc stat file's fields after the name, which ends at `close`.
inline double statCpuSeconds(const std::string& line, std::size_t close) {
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stod(field);
    if (index == 15) break;
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// User and system time of another process of this machine, from /proc.
inline double otherProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  return close == std::string::npos ? 0 : statCpuSeconds(line, close);
}

// CPU seconds of each thread of another process, by thread name (threads of one name summed).
inline std::map<std::string, double> threadCpuSecondsByName(pid_t pid) {
  std::map<std::string, double> byName;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    std::getline(in, line);
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    byName[line.substr(open + 1, close - open - 1)] += statCpuSeconds(line, close);
  }
  return byName;
}

// A "Vm..." line of /proc/<pid>/status in kilobytes (VmRSS: resident now, VmHWM: its peak); 0 when
// the process is gone.
inline long processMemoryKilobytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

inline std::string selfExecutable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

// This environment with `extra` in place of the variables of the same names: a child finds the
// first of two, and this process may carry an XAUTHORITY of a display it has already closed.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  auto nameOf = [](const std::string& variable) { return variable.substr(0, variable.find('=')); };
  std::set<std::string> replaced;
  for (const auto& variable : extra) replaced.insert(nameOf(variable));
  std::vector<std::string> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (!replaced.count(nameOf(*entry))) variables.emplace_back(*entry);
  }
  variables.insert(variables.end(), extra.begin(), extra.end());
  return variables;
}

// The painter's count of frames painted, read from the lines it writes (one number a frame) on a
// thread of the helpers' cores until the pipe ends.
class PaintCounter {
 public:
  // Takes `fd` over, after the painter's first line.
  explicit PaintCounter(int fd) : fd_(fd) {
    thread_ = std::thread([this] {
      cores().pinThisThreadToHelpers();
      std::string pending;
      char buffer[4096];
      for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
        pending.append(buffer, std::size_t(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
          painted_ = std::atol(pending.c_str());
          pending.erase(0, end + 1);
        }
      }
    });
  }
  // The painter must have ended (its side of the pipe closed) first.
  ~PaintCounter() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  PaintCounter(const PaintCounter&) = delete;
  PaintCounter& operator=(const PaintCounter&) = delete;

  long painted() const { return painted_; }

 private:
  int fd_;
  std::thread thread_;
  std::atomic<long> painted_{0};
};

}  // namespace quillmere::bench
