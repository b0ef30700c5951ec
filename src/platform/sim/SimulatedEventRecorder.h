#pragma once

// A simulated input device: it keeps every event posted to it, with all its fields, in order, and
// a mouse pointer that posted mouse events move (as on a real desktop). Tests read the events back
// and can make posting fail or the pointer unreadable. Any thread may use it.

#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/EventPoster.h"

namespace quillmere {

using PostedEvent = std::variant<MouseEvent, ScrollWheelEvent, KeyboardEvent>;

class SimulatedEventRecorder final : public EventPoster {
 public:
  // The pointer starts at (0, 0); the double-click interval is half a second.
  SimulatedEventRecorder() = default;

  std::vector<PostedEvent> events() const;
  // The events, each in the short form of describe().
  std::vector<std::string> descriptions() const;
  void clear();

  // Nothing makes the location unreadable.
  void setMouseLocation(std::optional<Point> location);
  void setDoubleClickInterval(double seconds);
  // While false, every post fails and nothing is kept.
  void setPostingAvailable(bool available);
  // With a limit, postText takes at most that many UTF-16 units at a time (whole code points, at
  // least one) and asks for the rest `retryAfter` seconds later, as a backend short of key codes
  // to lend does.
  void limitTextPosting(std::optional<std::size_t> units, double retryAfter = 0);

  // "mouseDown 500,500 click 1", "scroll wheel1 -320 wheel2 0", "flags 56 down 0x20000",
  // "key 4 up 0x20000", "text \"héllo\" down".
  static std::string describe(const PostedEvent& event);

  bool postMouseEvent(const MouseEvent& event) override;
  bool postScrollWheelEvent(const ScrollWheelEvent& event) override;
  bool postKeyboardEvent(const KeyboardEvent& event) override;
  TextPosting postText(std::u16string_view text) override;
  std::optional<Point> currentMouseLocation() override;
  double doubleClickInterval() override;

 private:
  mutable std::mutex mutex_;
  std::vector<PostedEvent> events_;
  std::optional<Point> mouseLocation_ = Point{0, 0};
  double doubleClickInterval_ = 0.5;
  bool postingAvailable_ = true;
  std::optional<std::size_t> textLimit_;
  double textRetryAfter_ = 0;
};

}  // namespace quillmere
