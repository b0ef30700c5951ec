#pragma once

// Synthetic input, delivered as if it came from the hardware. Portable code speaks in the
// platform's virtual key codes and modifier-flag masks; backends translate them.
//
// Coordinates: global points, origin at the top-left corner of the primary display, y downwards.
// Threads: any thread; events are delivered in the order they were posted.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Geometry.h"

namespace quillmere {

enum class MouseEventType : std::uint32_t {
  leftMouseDown = 1,
  leftMouseUp = 2,
  mouseMoved = 5,
  leftMouseDragged = 6,
};

// Modifier-flag masks of keyboard events.
namespace event_flags {
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
}  // namespace event_flags

// A left-button event at a point; `clickState` counts the clicks of a multiple click (0 for moves).
struct MouseEvent {
  MouseEventType type = MouseEventType::mouseMoved;
  Point location;
  std::int64_t clickState = 0;
  bool operator==(const MouseEvent&) const = default;
};

// A scroll in pixels: wheel 1 vertical, wheel 2 horizontal; signs as the user's gesture gave them.
struct ScrollWheelEvent {
  std::int32_t wheel1 = 0;
  std::int32_t wheel2 = 0;
  bool isContinuous = true;
  double pointDeltaAxis1 = 0;
  double pointDeltaAxis2 = 0;
  bool operator==(const ScrollWheelEvent&) const = default;
};

// A key going down or up. `isFlagsChanged` makes it a modifier-state change instead of a key
// stroke; `unicodeString`, when not empty, is the text the event types instead of what the key
// would give.
struct KeyboardEvent {
  std::uint16_t virtualKey = 0;
  bool keyDown = true;
  std::uint64_t flags = 0;
  bool isFlagsChanged = false;
  std::u16string unicodeString;
  bool operator==(const KeyboardEvent&) const = default;
};

// What postText did with a text.
struct TextPosting {
  // The leading UTF-16 units it is done with (typed, or skipped as nothing any key can type).
  std::size_t postedUnits = 0;
  // When that is not the whole text: seconds to wait before posting the rest.
  double retryAfter = 0;
  // Something could not be typed or delivered.
  bool failed = false;
  bool operator==(const TextPosting&) const = default;
};

class EventPoster {
 public:
  virtual ~EventPoster() = default;

  // Each returns false when the event could not be made or delivered.
  virtual bool postMouseEvent(const MouseEvent& event) = 0;
  virtual bool postScrollWheelEvent(const ScrollWheelEvent& event) = 0;
  virtual bool postKeyboardEvent(const KeyboardEvent& event) = 0;

  // Types text as a key going down and up with the text as their Unicode string, as much of it as
  // can go now with none of its characters lost (a backend that lends key codes to characters
  // has only so many, and gives one to another character only once the client that got its last
  // press has handled it). The caller posts the rest after `retryAfter`. This default posts the
  // whole text at once.
  virtual TextPosting postText(std::u16string_view text);

  // Where the pointer is now; nothing when it cannot be read.
  virtual std::optional<Point> currentMouseLocation() = 0;
  // Seconds within which a second click makes a double click.
  virtual double doubleClickInterval() = 0;
};

}  // namespace quillmere
