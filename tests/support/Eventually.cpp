/*
 * Repeats a check, with a pause between looks, until it succeeds or time runs out.
 */
#include "support/Eventually.h"

#include <thread>

namespace quillmere::test {

bool eventually(const std::function<bool()>& condition, const Patience& patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience.limit;
  for (;;) {
    if (patience.meanwhile) patience.meanwhile();
    // Looked at before the deadline, so even a zero limit gets one try.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(patience.interval);
  }
}

}  // namespace quillmere::test
