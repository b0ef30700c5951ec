/*
 * Formats each posted mouse, scroll or keyboard event as text and passes it to keep, which stores
 * it under the mutex with the clock's steady time. Readers get copies made under the same mutex,
 * so they may be used while events still arrive.
 */
#pragma once

// An input device for the display-interaction tests: keeps each posted event as a short line with
// the virtual time it came at, and lets a test act right after a given event.

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "platform/EventPoster.h"

namespace quillmere::test {

class RecordingEventPoster final : public EventPoster {
 public:
  struct Posted {
    std::string line;
    double at = 0;
  };

  // The clock is held by reference and has to outlive this object.
  explicit RecordingEventPoster(const Clock& clock) : clock_(clock) {}

  // Called after each event with its line.
  std::function<void(const std::string& line)> afterEach;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Posted& posted : posted_) out.push_back(posted.line);
    return out;
  }
  std::vector<Posted> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }

  // Any type other than down, up and moved is written as mouseDragged.
  bool postMouseEvent(const MouseEvent& event) override {
    const char* kind = event.type == MouseEventType::leftMouseDown ? "mouseDown"
                       : event.type == MouseEventType::leftMouseUp ? "mouseUp"
                       : event.type == MouseEventType::mouseMoved  ? "mouseMoved"
                                                                   : "mouseDragged";
    return keep(fmt::format("{} {},{} click {}", kind, event.location.x, event.location.y, event.clickState));
  }
  bool postScrollWheelEvent(const ScrollWheelEvent& event) override {
    return keep(fmt::format("scroll {} {}", event.wheel1, event.wheel2));
  }
  bool postKeyboardEvent(const KeyboardEvent& event) override {
    std::string units;
    // Each UTF-16 unit becomes four hex digits, parted by spaces: an e with an acute accent gives
    // "00E9".
    for (char16_t unit : event.unicodeString)
      units += fmt::format("{}{:04X}", units.empty() ? "" : " ", unsigned(unit));
    // Flags of zero and an empty string leave no trace in the line.
    return keep(fmt::format("key {} {}{}{}", event.virtualKey, event.keyDown ? "down" : "up",
                            event.flags ? fmt::format(" {:#x}", event.flags) : "",
                            units.empty() ? "" : " [" + units + "]"));
  }
  std::optional<Point> currentMouseLocation() override { return Point{}; }
  double doubleClickInterval() override { return 0.5; }

 private:
  bool keep(std::string line) {
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(Posted{line, clock_.steadySeconds()});
    }
    // Called with the mutex released: the callback may call lines() or post again, which would
    // deadlock on this non-recursive mutex otherwise.
    if (afterEach) afterEach(line);
    return true;
  }

  const Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<Posted> posted_;
};

}  // namespace quillmere::test
