#include "platform/linux/X11EventPoster.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>

#include "platform/linux/X11KeyCodes.h"

namespace quillmere {
namespace {

constexpr std::uint8_t kLeftButton = 1;
constexpr std::uint8_t kWheelUp = 4;
constexpr std::uint8_t kWheelDown = 5;
constexpr std::uint8_t kWheelLeft = 6;
constexpr std::uint8_t kWheelRight = 7;

constexpr std::uint16_t kShiftVirtualKey = 56;
constexpr std::uint16_t kCommandVirtualKey = 55;
constexpr std::uint16_t kRightCommandVirtualKey = 54;
constexpr std::uint16_t kControlVirtualKey = 59;
constexpr std::uint16_t kRightControlVirtualKey = 62;

// The pixel that holds the coordinate, as the X server takes it; nothing for what is not a number.
// Rounding instead would move a point in the right half of a window's last column out of it.
std::optional<std::int16_t> pixel(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return static_cast<std::int16_t>(std::clamp(std::floor(value), -32768.0, 32767.0));
}

// The key a modifier's flags change presses: Command is Control here.
std::optional<std::uint8_t> modifierKeyCode(std::uint16_t virtualKey) {
  if (virtualKey == kCommandVirtualKey) return x11KeyCodeForVirtualKey(kControlVirtualKey);
  if (virtualKey == kRightCommandVirtualKey) return x11KeyCodeForVirtualKey(kRightControlVirtualKey);
  return x11KeyCodeForVirtualKey(virtualKey);
}

// The code points of UTF-16 text; a lone surrogate is nothing that can be typed and yields 0.
std::vector<char32_t> codePoints(const std::u16string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00));
    } else {
      out.push_back(unit >= 0xD800 && unit <= 0xDFFF ? 0 : unit);
    }
  }
  return out;
}

bool isEmptyKey(const std::vector<std::uint32_t>& keysyms) {
  return std::all_of(keysyms.begin(), keysyms.end(), [](std::uint32_t keysym) { return keysym == XKB_KEY_NoSymbol; });
}

}  // namespace

X11EventPoster::X11EventPoster(std::shared_ptr<X11InputConnection> connection,
                               std::shared_ptr<Executor> restoreExecutor)
    : connection_(std::move(connection)),
      restoreExecutor_(std::move(restoreExecutor)),
      guard_(std::make_shared<Guard>()) {
  guard_->poster = this;
}

X11EventPoster::~X11EventPoster() {
  std::lock_guard guard(guard_->lock);
  restoreTask_.cancel();
  // A restore task that runs from now on finds no poster.
  guard_->poster = nullptr;
  restore();
  // Let go of the pressed button and keys rather than leave them held for the user.
  if (buttonDown_) connection_->button(kLeftButton, false);
  for (std::size_t keyCode = 0; keyCode < modifierHolds_.size(); ++keyCode) {
    if (modifierHolds_[keyCode] > 0) connection_->key(static_cast<std::uint8_t>(keyCode), false);
  }
  connection_->flush();
}

bool X11EventPoster::postMouseEvent(const MouseEvent& event) {
  std::optional<std::int16_t> x = pixel(event.location.x);
  std::optional<std::int16_t> y = pixel(event.location.y);
  if (!x || !y) return false;
  std::lock_guard guard(guard_->lock);
  connection_->movePointer(*x, *y);
  switch (event.type) {
    case MouseEventType::leftMouseDown:
      // A second press without a release starts a new press.
      if (buttonDown_) connection_->button(kLeftButton, false);
      connection_->button(kLeftButton, true);
      buttonDown_ = true;
      break;
    case MouseEventType::leftMouseUp:
      if (buttonDown_) connection_->button(kLeftButton, false);
      buttonDown_ = false;
      break;
    case MouseEventType::mouseMoved:
    case MouseEventType::leftMouseDragged:
      break;
  }
  return connection_->flush();
}

bool X11EventPoster::scrollAxis(double& remainder, std::int32_t delta, std::uint8_t positiveButton,
                                std::uint8_t negativeButton) {
  if (delta == 0) return false;
  // A turn the other way starts afresh rather than first paying off what the other way left.
  if (remainder != 0 && (remainder > 0) != (delta > 0)) remainder = 0;
  remainder += delta;
  double clicks = std::trunc(remainder / scrollPixelsPerClick);
  remainder -= clicks * scrollPixelsPerClick;
  std::uint8_t button = clicks > 0 ? positiveButton : negativeButton;
  for (int click = 0; click < static_cast<int>(std::fabs(clicks)); ++click) {
    connection_->button(button, true);
    connection_->button(button, false);
  }
  return clicks != 0;
}

bool X11EventPoster::postScrollWheelEvent(const ScrollWheelEvent& event) {
  std::lock_guard guard(guard_->lock);
  bool clicked = scrollAxis(verticalRemainder_, event.wheel1, kWheelUp, kWheelDown);
  clicked = scrollAxis(horizontalRemainder_, event.wheel2, kWheelLeft, kWheelRight) || clicked;
  return clicked ? connection_->flush() : connection_->isConnected();
}

void X11EventPoster::pressModifier(std::uint8_t keyCode, bool down) {
  int& holds = modifierHolds_[keyCode];
  if (down) {
    if (holds++ == 0) connection_->key(keyCode, true);
  } else if (holds > 0 && --holds == 0) {
    connection_->key(keyCode, false);
  }
}

bool X11EventPoster::postKeyboardEvent(const KeyboardEvent& event) {
  std::lock_guard guard(guard_->lock);
  if (!event.unicodeString.empty()) {
    // The text is typed with the key going down; its key-up has nothing left to do.
    if (!event.keyDown) return connection_->isConnected();
    bool typed = typeText(event.unicodeString);
    bool flushed = connection_->flush();
    if (!lent_.empty()) scheduleRestore();
    return typed && flushed;
  }
  if (event.isFlagsChanged) {
    std::optional<std::uint8_t> keyCode = modifierKeyCode(event.virtualKey);
    if (!keyCode) return false;
    pressModifier(*keyCode, event.keyDown);
    return connection_->flush();
  }
  std::optional<std::uint8_t> keyCode = x11KeyCodeForVirtualKey(event.virtualKey);
  if (!keyCode) return false;
  connection_->key(*keyCode, event.keyDown);
  return connection_->flush();
}

bool X11EventPoster::typeText(const std::u16string& text) {
  std::optional<X11KeyboardLayout> layout = connection_->currentLayout();
  bool typedAll = true;
  for (char32_t codePoint : codePoints(text)) {
    xkb_keysym_t keysym = codePoint ? xkb_utf32_to_keysym(codePoint) : XKB_KEY_NoSymbol;
    // Characters that cannot be typed are skipped; the rest of the text still goes.
    if (keysym == XKB_KEY_NoSymbol || !typeKeysym(keysym, layout)) typedAll = false;
  }
  return typedAll;
}

bool X11EventPoster::typeKeysym(std::uint32_t keysym, const std::optional<X11KeyboardLayout>& layout) {
  std::optional<std::uint8_t> keyCode;
  bool shift = false;
  if (auto lent = lent_.find(keysym); lent != lent_.end()) {
    keyCode = lent->second.keyCode;
  } else if (auto place = layout ? connection_->placeOf(*layout, keysym) : std::nullopt) {
    keyCode = place->keyCode;
    shift = place->shift;
  } else {
    keyCode = lend(keysym);
  }
  if (!keyCode) return false;
  std::optional<std::uint8_t> shiftKey = x11KeyCodeForVirtualKey(kShiftVirtualKey);
  if (shift && shiftKey) pressModifier(*shiftKey, true);
  connection_->key(*keyCode, true);
  connection_->key(*keyCode, false);
  if (shift && shiftKey) pressModifier(*shiftKey, false);
  return true;
}

std::optional<std::uint8_t> X11EventPoster::lend(std::uint32_t keysym) {
  std::optional<X11InputConnection::KeyboardMapping> mapping = connection_->keyboardMapping();
  if (!mapping || mapping->keysymsPerKeyCode == 0) return std::nullopt;
  std::set<std::uint8_t> inUse;
  for (const auto& [lentKeysym, lent] : lent_) inUse.insert(lent.keyCode);
  std::size_t keyCodes = mapping->keysyms.size() / mapping->keysymsPerKeyCode;
  // From the top, where keyboards rarely have keys.
  for (std::size_t index = keyCodes; index-- > 0;) {
    auto keyCode = static_cast<std::uint8_t>(mapping->firstKeyCode + index);
    std::vector<std::uint32_t> keysyms = mapping->keysymsOf(keyCode);
    if (inUse.count(keyCode) || !isEmptyKey(keysyms)) continue;
    // The same keysym without and with Shift, so that a held Shift changes nothing.
    std::vector<std::uint32_t> given{keysym, keysym};
    connection_->setKeysyms(keyCode, given);
    lent_.emplace(keysym, Lent{keyCode, std::move(keysyms), std::move(given)});
    return keyCode;
  }
  return std::nullopt;
}

void X11EventPoster::scheduleRestore() {
  restoreTask_.cancel();
  std::weak_ptr<Guard> weak = guard_;
  restoreTask_ = restoreExecutor_->postAfter(spareKeyHold, [weak] {
    std::shared_ptr<Guard> guard = weak.lock();
    if (!guard) return;
    std::lock_guard locked(guard->lock);
    if (guard->poster) guard->poster->restore();
  });
}

void X11EventPoster::restore() {
  if (lent_.empty()) return;
  // A connection lost while typing cannot give anything back; a new one to the same display can.
  std::shared_ptr<X11InputConnection> connection = connection_;
  if (!connection->isConnected()) {
    auto reopened = X11InputConnection::open(connection->displayName());
    if (!reopened) {
      lent_.clear();
      return;
    }
    connection = *reopened;
  }
  std::optional<X11InputConnection::KeyboardMapping> mapping = connection->keyboardMapping();
  for (const auto& [keysym, lent] : lent_) {
    // Given back only while the key code still types nothing but the lent keysym: a new layout
    // loaded meanwhile owns it now.
    std::vector<std::uint32_t> now = mapping ? mapping->keysymsOf(lent.keyCode) : std::vector<std::uint32_t>{};
    bool ours = !now.empty() && std::all_of(now.begin(), now.end(), [&](std::uint32_t current) {
      return current == keysym || current == XKB_KEY_NoSymbol;
    });
    if (ours || !mapping) connection->setKeysyms(lent.keyCode, lent.original);
  }
  lent_.clear();
  connection->flush();
}

void X11EventPoster::restoreLentKeyCodes() {
  std::lock_guard guard(guard_->lock);
  restoreTask_.cancel();
  restore();
}

std::vector<std::uint8_t> X11EventPoster::lentKeyCodes() {
  std::lock_guard guard(guard_->lock);
  std::vector<std::uint8_t> keyCodes;
  for (const auto& [keysym, lent] : lent_) keyCodes.push_back(lent.keyCode);
  return keyCodes;
}

std::optional<Point> X11EventPoster::currentMouseLocation() { return connection_->pointerLocation(); }

double X11EventPoster::doubleClickInterval() { return doubleClickSeconds; }

}  // namespace quillmere
