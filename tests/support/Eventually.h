#pragma once

// Waiting in tests for another thread, process or server to get somewhere.

#include <chrono>
#include <functional>

namespace quillmere::test {

// How long a poll may wait, on a machine that may be busy: never a measure of speed.
struct Patience {
  std::chrono::milliseconds limit = std::chrono::seconds(10);
  std::chrono::milliseconds interval{10};
  // Runs before each look at the condition: the work that moves it on (a toolkit's events, a
  // virtual queue) where that runs on the waiting thread.
  std::function<void()> meanwhile = nullptr;
};

// Polls `condition` until it holds (true) or the patience runs out (false).
bool eventually(const std::function<bool()>& condition, const Patience& patience = {});

}  // namespace quillmere::test
