/*
 * Passes input on to the wrapped device, then types the keys that the device accepted into the
 * password field or the frontmost buffer, depending on the lock state. That state, both buffers
 * and the attempt count share one mutex. No timer stands behind a planned unlock: it takes effect
 * when isLocked() or a typed key next looks at the clock.
 */
#include "platform/sim/SimulatedLockScreen.h"

#include "base/Utf8.h"

namespace quillmere {
namespace {

// UTF-16 as UTF-8; a lone surrogate becomes U+FFFD.
std::string unitsToUTF8(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t unit = units[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      // The ++i consumes the low half, so the loop does not meet it again as a lone surrogate.
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      appendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[++i] - 0xDC00));
    } else {
      appendUTF8(out, unit >= 0xD800 && unit < 0xE000 ? U'\uFFFD' : unit);
    }
  }
  return out;
}

}  // namespace

SimulatedLockScreen::SimulatedLockScreen(std::shared_ptr<EventPoster> device, const Clock& clock)
    : device_(std::move(device)), clock_(clock) {}

void SimulatedLockScreen::lock(std::string password) {
  std::lock_guard lock(mutex_);
  locked_ = true;
  unlockAt_.reset();
  password_ = std::move(password);
  field_.clear();
}

void SimulatedLockScreen::unlock() {
  std::lock_guard lock(mutex_);
  locked_ = false;
  unlockAt_.reset();
  field_.clear();
}

void SimulatedLockScreen::unlockOnItsOwnAt(double steadySeconds) {
  std::lock_guard lock(mutex_);
  unlockAt_ = steadySeconds;
}

// Const because isLocked() needs it, hence the mutable locked_ and field_. unlockAt_ stays set
// afterwards, which has no effect while unlocked, and lock() clears it.
void SimulatedLockScreen::unlockIfDue() const {
  if (locked_ && unlockAt_ && clock_.steadySeconds() >= *unlockAt_) {
    locked_ = false;
    field_.clear();
  }
}

bool SimulatedLockScreen::isLocked() const {
  std::lock_guard lock(mutex_);
  unlockIfDue();
  return locked_;
}

std::string SimulatedLockScreen::passwordField() const {
  std::lock_guard lock(mutex_);
  return field_;
}

std::string SimulatedLockScreen::frontmostText() const {
  std::lock_guard lock(mutex_);
  return frontmost_;
}

int SimulatedLockScreen::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

bool SimulatedLockScreen::postMouseEvent(const MouseEvent& event) { return device_->postMouseEvent(event); }

bool SimulatedLockScreen::postScrollWheelEvent(const ScrollWheelEvent& event) {
  return device_->postScrollWheelEvent(event);
}

bool SimulatedLockScreen::postKeyboardEvent(const KeyboardEvent& event) {
  // An event that the device refuses types nothing and counts as no attempt.
  if (!device_->postKeyboardEvent(event)) return false;
  // Text goes in as keys go down; modifier changes type nothing.
  if (!event.keyDown || event.isFlagsChanged) return true;
  std::string text;
  if (!event.unicodeString.empty()) {
    text = unitsToUTF8(event.unicodeString);
  } else if (event.virtualKey == returnKey) {
    text = "\n";
  }
  std::lock_guard lock(mutex_);
  // Applied before the key is routed, so a key that comes after the planned moment reaches the
  // frontmost application.
  unlockIfDue();
  if (!locked_) {
    frontmost_ += text;
  } else if (text == "\n" && event.unicodeString.empty()) {
    // Only the Return key without a string of its own submits; a newline that arrives in
    // unicodeString is typed into the field.
    ++attempts_;
    if (field_ == password_) locked_ = false;
    field_.clear();
  } else {
    field_ += text;
  }
  return true;
}

std::optional<Point> SimulatedLockScreen::currentMouseLocation() { return device_->currentMouseLocation(); }

double SimulatedLockScreen::doubleClickInterval() { return device_->doubleClickInterval(); }

}  // namespace quillmere
