/*
 * Keeps one optional text and a counter that rises by one with each copy, clear and write, even
 * when the text stays the same. Watches belong to a single content of the host's, and the next
 * change drops them uncalled.
 */
#include "platform/sim/SimulatedPasteboard.h"

#include <utility>

namespace quillmere {

void SimulatedPasteboard::copy(std::string text) {
  std::lock_guard lock(mutex_);
  ++changeCount_;
  text_ = std::move(text);
  hostOwns_ = false;
  watches_.clear();
}

std::optional<std::string> SimulatedPasteboard::fetch() {
  std::vector<std::function<void()>> told;
  std::optional<std::string> text;
  {
    std::lock_guard lock(mutex_);
    text = text_;
    // Copied, not moved: a later fetch of the same content calls them again.
    if (text) told = watches_;
  }
  // Called after mutex_ is released, so a watch may use the pasteboard without deadlock.
  for (auto& fetched : told) fetched();
  return text;
}

std::int64_t SimulatedPasteboard::changeCount() {
  std::lock_guard lock(mutex_);
  return changeCount_;
}

std::int64_t SimulatedPasteboard::clearContents() {
  std::lock_guard lock(mutex_);
  text_.reset();
  hostOwns_ = false;
  watches_.clear();
  return ++changeCount_;
}

bool SimulatedPasteboard::setString(const std::string& text) {
  std::lock_guard lock(mutex_);
  ++changeCount_;
  text_ = text;
  hostOwns_ = true;
  watches_.clear();
  return true;
}

std::optional<std::string> SimulatedPasteboard::string() {
  std::lock_guard lock(mutex_);
  return text_;
}

bool SimulatedPasteboard::watchFetch(std::int64_t changeCount, std::function<void()> fetched) {
  std::lock_guard lock(mutex_);
  if (!hostOwns_ || changeCount != changeCount_) return false;
  watches_.push_back(std::move(fetched));
  return true;
}

}  // namespace quillmere
