/*
 * Stores posted input events in one ordered list and turns them into short text that tests can
 * compare. The single-event post methods share a pattern: take the lock, fail without a trace if
 * posting is switched off, otherwise append. Text takes a longer route: postText() cuts it to the
 * configured limit, then leaves the posting to the base class. The mutex is not recursive, so a
 * method that calls another locking one must not hold it.
 */
#include "platform/sim/SimulatedEventRecorder.h"

#include <fmt/format.h>

#include <cmath>

#include "base/Utf8.h"

namespace quillmere {
namespace {

std::string_view mouseTypeName(MouseEventType type) {
  switch (type) {
    case MouseEventType::leftMouseDown:
      return "mouseDown";
    case MouseEventType::leftMouseUp:
      return "mouseUp";
    case MouseEventType::mouseMoved:
      return "mouseMoved";
    case MouseEventType::leftMouseDragged:
      return "mouseDragged";
  }
  return "mouse";
}

// Whole values print without a fraction, so 500.0 gives "500" and 0.5 gives "0.5". The finite and
// 1e15 checks guard the cast, which is undefined for values that long long cannot hold.
std::string number(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return fmt::format("{}", static_cast<long long>(value));
  }
  return fmt::format("{}", value);
}

std::string utf8(const std::u16string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Joins a high and a low surrogate and steps over the second: D83D DE00 gives 0x10000 +
      // 0xF400 + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A lone surrogate has no valid UTF-8 form, so the replacement character stands in.
      unit = 0xFFFD;
    }
    appendUTF8(out, unit);
  }
  return out;
}

}  // namespace

std::string SimulatedEventRecorder::describe(const PostedEvent& event) {
  if (const auto* mouse = std::get_if<MouseEvent>(&event)) {
    return fmt::format("{} {},{} click {}", mouseTypeName(mouse->type), number(mouse->location.x),
                       number(mouse->location.y), mouse->clickState);
  }
  if (const auto* scroll = std::get_if<ScrollWheelEvent>(&event)) {
    return fmt::format("scroll wheel1 {} wheel2 {}", scroll->wheel1, scroll->wheel2);
  }
  const auto& key = std::get<KeyboardEvent>(event);
  std::string_view direction = key.keyDown ? "down" : "up";
  // Text takes precedence: the key code and flags are left out when the event carries a string.
  if (!key.unicodeString.empty()) return fmt::format("text \"{}\" {}", utf8(key.unicodeString), direction);
  return fmt::format("{} {} {} {:#x}", key.isFlagsChanged ? "flags" : "key", key.virtualKey, direction, key.flags);
}

std::vector<PostedEvent> SimulatedEventRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> SimulatedEventRecorder::descriptions() const {
  std::vector<std::string> out;
  // events() locks and returns a copy, so this method must not take the lock itself.
  for (const PostedEvent& event : events()) out.push_back(describe(event));
  return out;
}

void SimulatedEventRecorder::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void SimulatedEventRecorder::setMouseLocation(std::optional<Point> location) {
  std::lock_guard lock(mutex_);
  mouseLocation_ = location;
}

void SimulatedEventRecorder::setDoubleClickInterval(double seconds) {
  std::lock_guard lock(mutex_);
  doubleClickInterval_ = seconds;
}

void SimulatedEventRecorder::setPostingAvailable(bool available) {
  std::lock_guard lock(mutex_);
  postingAvailable_ = available;
}

bool SimulatedEventRecorder::postMouseEvent(const MouseEvent& event) {
  std::lock_guard lock(mutex_);
  if (!postingAvailable_) return false;
  events_.emplace_back(std::in_place_type<std::decay_t<decltype(event)>>, event);
  mouseLocation_ = event.location;
  return true;
}

bool SimulatedEventRecorder::postScrollWheelEvent(const ScrollWheelEvent& event) {
  std::lock_guard lock(mutex_);
  if (!postingAvailable_) return false;
  events_.emplace_back(std::in_place_type<std::decay_t<decltype(event)>>, event);
  return true;
}

bool SimulatedEventRecorder::postKeyboardEvent(const KeyboardEvent& event) {
  std::lock_guard lock(mutex_);
  if (!postingAvailable_) return false;
  events_.emplace_back(std::in_place_type<std::decay_t<decltype(event)>>, event);
  return true;
}

void SimulatedEventRecorder::limitTextPosting(std::optional<std::size_t> units, double retryAfter) {
  std::lock_guard lock(mutex_);
  textLimit_ = units;
  textRetryAfter_ = retryAfter;
}

TextPosting SimulatedEventRecorder::postText(std::u16string_view text) {
  std::size_t take = text.size();
  double retryAfter = 0;
  {
    std::lock_guard lock(mutex_);
    if (textLimit_ && *textLimit_ < text.size()) {
      // The limit is below the text's size here, so growing by one unit stays in range. With a
      // limit of 3 on two letters and a pair, the third unit is a high surrogate and take drops to
      // 2; with a limit of 1 at the start of a pair it becomes 2.
      take = *textLimit_;
      // Never half a surrogate pair, and a whole one when the limit is a single unit.
      if (take > 0 && text[take - 1] >= 0xD800 && text[take - 1] <= 0xDBFF) take += take == 1 ? 1 : -1;
      retryAfter = textRetryAfter_;
    }
  }
  // Covers empty text as well as a limit of 0; neither records an event.
  if (take == 0) return TextPosting{0, retryAfter, false};
  TextPosting posted = EventPoster::postText(text.substr(0, take));
  posted.retryAfter = retryAfter;
  return posted;
}

std::optional<Point> SimulatedEventRecorder::currentMouseLocation() {
  std::lock_guard lock(mutex_);
  return mouseLocation_;
}

double SimulatedEventRecorder::doubleClickInterval() {
  std::lock_guard lock(mutex_);
  return doubleClickInterval_;
}

}  // namespace quillmere
