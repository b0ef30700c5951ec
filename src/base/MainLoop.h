#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/Executor.h"

namespace quillmere {

// The headless host's main-thread executor: a plain task loop with delays on the steady clock.
class MainLoop final : public Executor {
 public:
  MainLoop();

  void post(std::function<void()> task) override;
  TaskHandle postAfter(double seconds, std::function<void()> task) override;
  // True on the main thread: the one that made the loop, or that runs or last ran run(), so that
  // setting up and tearing down around run() counts as on the loop.
  bool isCurrent() const override;

  // Runs tasks on the calling thread until quit(); returns at once if quit() was already called.
  void run();
  // Makes run() return after the task in progress; tasks not yet run stay unrun. From any thread.
  void quit();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  std::atomic<std::thread::id> owner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> ready_;
  std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<DelayedTask>> delayed_;
  std::uint64_t nextSequence_ = 0;
  std::size_t compactAt_ = 64;
  bool quitting_ = false;
};

}  // namespace quillmere
