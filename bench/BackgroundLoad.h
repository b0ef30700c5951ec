#pragma once

// A fixed background load, as builds and other programs beside the host make one: busy threads on
// chosen cores that also touch memory, so that they share the caches and the memory bus with the
// measured process as well as the cores with the display and the phones. It runs in a process of
// its own (quillmere_bench --background-load), so that its time counts in no figure of the
// benchmark's own process.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/BenchProcesses.h"
#include "bench/BenchSupport.h"
#include "support/ChildProcess.h"

namespace quillmere::bench {

// Each load thread's own memory: well beyond a core's share of the last-level cache.
constexpr std::size_t kLoadThreadBytes = std::size_t(64) << 20;

// One load thread, until the process ends: a stretch of its buffer copied to another place (as a
// picture or a file is moved), cache lines scattered over the buffer read and written (as a
// compiler's data is), and arithmetic in registers, over and over in the same proportions.
inline void loadThreadBody(int cpu, std::atomic<int>& ready) {
  cpu_set_t only;
  CPU_ZERO(&only);
  CPU_SET(cpu, &only);
  pthread_setaffinity_np(pthread_self(), sizeof only, &only);
  const std::size_t words = kLoadThreadBytes / sizeof(std::uint64_t);
  const std::size_t half = words / 2;
  const std::size_t stretch = (std::size_t(1) << 20) / sizeof(std::uint64_t);
  const std::size_t lines = words / 8;
  std::unique_ptr<std::uint64_t[]> buffer(new std::uint64_t[words]);
  for (std::size_t i = 0; i < words; ++i) buffer[i] = i;
  ++ready;
  std::uint64_t state = std::uint64_t(cpu) + 1;
  for (std::size_t round = 0;; ++round) {
    const std::size_t from = (round * stretch) % (half - stretch);
    std::memcpy(&buffer[half + from], &buffer[from], stretch * sizeof(std::uint64_t));
    for (int i = 0; i < 16384; ++i) {
      state = mix(state);
      buffer[(state % lines) * 8] += state;
    }
    for (int i = 0; i < 200000; ++i) state = mix(state);
    // Keeps the arithmetic from being optimised away.
    buffer[round % words] ^= state;
  }
}

// The load process's body: `arguments` are a core list and the number of threads on each core.
// It says "ready" once every thread has its memory and runs until it is stopped.
inline int runBackgroundLoad(const std::vector<std::string>& arguments) {
  cpu_set_t where;
  if (arguments.size() != 2 || !parseCoreList(arguments[0], where)) return 2;
  const int perCore = std::atoi(arguments[1].c_str());
  if (perCore < 1) return 2;
  std::atomic<int> ready{0};
  int threads = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &where)) continue;
    for (int i = 0; i < perCore; ++i, ++threads) std::thread([cpu, &ready] { loadThreadBody(cpu, ready); }).detach();
  }
  while (ready < threads) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

// The load process, started by the benchmark and stopped when this goes.
class BackgroundLoad {
 public:
  // `program` is quillmere_bench.
  BackgroundLoad(const std::string& program, const cpu_set_t& where, int perCore) {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return;
    pid_ = test::spawnChild({program, "--background-load", Cores::list(where), std::to_string(perCore)},
                            environmentWith({}), {-1, output[1], STDERR_FILENO});
    ::close(output[1]);
    ready_ = test::readLine(output[0]) == "ready";
    ::close(output[0]);
  }
  ~BackgroundLoad() { test::stopChild(pid_, SIGTERM); }
  BackgroundLoad(const BackgroundLoad&) = delete;
  BackgroundLoad& operator=(const BackgroundLoad&) = delete;

  bool ready() const { return ready_; }

  static std::string describe(const cpu_set_t& where, int perCore) {
    return fmt::format(
        "{} busy thread{} on each of cores {}, each copying 1 MB stretches and writing scattered cache lines of a "
        "{} MB buffer of its own between runs of arithmetic",
        perCore, perCore == 1 ? "" : "s", Cores::list(where), kLoadThreadBytes >> 20);
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The benchmarks' options for a busy machine:
//   --load N             N load threads on each load core; each row is then measured without and
//                        with the load, one after the other
//   --load-cores LIST    where the load runs (default: the display's and the phones' cores)
//   --helper-cores LIST  where the display, the painter and the phones run (default: every core the
//                        measured process was not given)
struct LoadOptions {
  int perCore = 0;
  std::optional<cpu_set_t> loadCores;

  // Takes the option at arguments[i] with its value, moving i onto the value. False when it is not
  // one of these; `valid` false when its value is not usable.
  bool take(const std::vector<std::string>& arguments, std::size_t& i, bool& valid) {
    const std::string& name = arguments[i];
    if (name != "--load" && name != "--load-cores" && name != "--helper-cores") return false;
    valid = i + 1 < arguments.size();
    if (!valid) return true;
    const std::string& value = arguments[++i];
    cpu_set_t set;
    if (name == "--load") {
      perCore = std::atoi(value.c_str());
      valid = perCore > 0;
    } else if (!parseCoreList(value, set)) {
      valid = false;
    } else if (name == "--load-cores") {
      loadCores = set;
    } else {
      keepHelpersOn(set);
    }
    return true;
  }

  bool enabled() const { return perCore > 0; }
  cpu_set_t where() const { return loadCores ? *loadCores : cores().helpers; }
  std::string describe() const { return BackgroundLoad::describe(where(), perCore); }

  // The load, started when `loaded` (see ready()); null otherwise.
  std::unique_ptr<BackgroundLoad> startIf(bool loaded, const std::string& program) const {
    return loaded ? std::make_unique<BackgroundLoad>(program, where(), perCore) : nullptr;
  }
};

}  // namespace quillmere::bench
