#include "platform/sim/SimulatedPasteboard.h"

#include <utility>

namespace quillmere {

void SimulatedPasteboard::copy(std::string text) {
  std::lock_guard lock(mutex_);
  ++changeCount_;
  text_ = std::move(text);
}

std::int64_t SimulatedPasteboard::changeCount() {
  std::lock_guard lock(mutex_);
  return changeCount_;
}

std::int64_t SimulatedPasteboard::clearContents() {
  std::lock_guard lock(mutex_);
  text_.reset();
  return ++changeCount_;
}

bool SimulatedPasteboard::setString(const std::string& text) {
  std::lock_guard lock(mutex_);
  ++changeCount_;
  text_ = text;
  return true;
}

std::optional<std::string> SimulatedPasteboard::string() {
  std::lock_guard lock(mutex_);
  return text_;
}

}  // namespace quillmere
