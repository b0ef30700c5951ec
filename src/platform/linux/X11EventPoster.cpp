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

// The code point that starts at `at` and how many units it takes; a lone surrogate is nothing
// that can be typed and reads as 0.
std::pair<char32_t, std::size_t> codePointAt(std::u16string_view text, std::size_t at) {
  char32_t unit = text[at];
  bool high = unit >= 0xD800 && unit <= 0xDBFF;
  if (high && at + 1 < text.size() && text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF) {
    return {0x10000 + ((unit - 0xD800) << 10) + (text[at + 1] - 0xDC00), 2};
  }
  return {unit >= 0xD800 && unit <= 0xDFFF ? 0 : unit, 1};
}

bool isEmptyKey(const X11InputConnection::Keysyms& keysyms) {
  return std::all_of(keysyms.begin(), keysyms.end(), [](std::uint32_t keysym) { return keysym == XKB_KEY_NoSymbol; });
}

// Whether the key code still types nothing but the keysym: a new layout loaded meanwhile owns it
// otherwise.
bool stillLentTo(const X11InputConnection::Keysyms& now, std::uint32_t keysym) {
  return !now.empty() && std::all_of(now.begin(), now.end(), [&](std::uint32_t current) {
    return current == keysym || current == XKB_KEY_NoSymbol;
  });
}

}  // namespace

X11EventPoster::X11EventPoster(std::shared_ptr<X11InputConnection> connection,
                               std::shared_ptr<Executor> restoreExecutor, const Clock& clock, double hold)
    : connection_(std::move(connection)),
      restoreExecutor_(std::move(restoreExecutor)),
      clock_(clock),
      hold_(hold),
      guard_(std::make_shared<Guard>()) {
  guard_->poster = this;
}

X11EventPoster::~X11EventPoster() {
  std::lock_guard guard(guard_->lock);
  restoreTask_.cancel();
  // A restore task that runs from now on finds no poster.
  guard_->poster = nullptr;
  restore(true);
  // Let go of the pressed button and keys rather than leave them held for the user.
  if (buttonDown_) connection_->button(kLeftButton, false);
  for (std::size_t keyCode = 0; keyCode < modifierHolds_.size(); ++keyCode) {
    if (modifierHolds_[keyCode] > 0) connection_->key(static_cast<std::uint8_t>(keyCode), false);
  }
  // Handled before the connection can close: the server may drop what a closed connection sent.
  connection_->sync();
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
  if (!event.unicodeString.empty()) {
    // The text is typed with the key going down; its key-up has nothing left to do.
    if (!event.keyDown) return connection_->isConnected();
    TextPosting posted = postText(event.unicodeString);
    return !posted.failed && posted.postedUnits == event.unicodeString.size();
  }
  std::lock_guard guard(guard_->lock);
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

TextPosting X11EventPoster::postText(std::u16string_view text) {
  std::lock_guard guard(guard_->lock);
  takeAnswers();
  TextPosting posting;
  bool waits = false;
  std::optional<X11KeyboardLayout> layout = connection_->currentLayout();
  std::optional<std::uint8_t> shiftKey = x11KeyCodeForVirtualKey(kShiftVirtualKey);
  // Lent key codes pressed by this text: none of them may be lent anew before it has gone out.
  std::set<std::uint8_t> pressed;
  while (posting.postedUnits < text.size()) {
    auto [codePoint, units] = codePointAt(text, posting.postedUnits);
    xkb_keysym_t keysym = codePoint ? xkb_utf32_to_keysym(codePoint) : XKB_KEY_NoSymbol;
    if (keysym == XKB_KEY_NoSymbol) {
      // Nothing can type it; the rest of the text still goes.
      posting.failed = true;
      posting.postedUnits += units;
      continue;
    }
    std::optional<std::uint8_t> keyCode;
    bool shift = false;
    if (auto lent = lent_.find(keysym); lent != lent_.end()) {
      keyCode = lent->second.keyCode;
      pressed.insert(*keyCode);
    } else if (auto place = layout ? connection_->placeOf(*layout, keysym) : std::nullopt;
               place && !isLent(place->keyCode)) {
      keyCode = place->keyCode;
      shift = place->shift;
    } else {
      Lending lending = lend(keysym, pressed);
      if (!lending.keyCode) {
        if (lending.later) {
          waits = true;
          break;
        }
        // No key code can ever be lent: the display has no spare one.
        posting.failed = true;
        posting.postedUnits += units;
        continue;
      }
      keyCode = lending.keyCode;
      pressed.insert(*keyCode);
    }
    if (shift && shiftKey) pressModifier(*shiftKey, true);
    connection_->key(*keyCode, true);
    connection_->key(*keyCode, false);
    if (shift && shiftKey) pressModifier(*shiftKey, false);
    posting.postedUnits += units;
  }
  // The client that got the presses tells when it has handled them, if it can.
  std::optional<std::uint32_t> pinged = pressed.empty() ? std::nullopt : connection_->focusedPingTarget();
  if (pinged) connection_->ping(*pinged, ++lastToken_);
  if (!connection_->flush()) posting.failed = true;
  const double now = clock_.steadySeconds();
  for (auto& [keysym, lent] : lent_) {
    if (!pressed.count(lent.keyCode)) continue;
    lent.lastUsed = now;
    lent.pinged = pinged;
    lent.token = lastToken_;
    lent.answered = false;
  }
  if (waits) {
    double wait = pingPatience;
    for (const auto& [keysym, lent] : lent_) wait = std::min(wait, untilFree(lent, now));
    // Never no wait at all: the one free now is one this text pressed.
    posting.retryAfter = std::max(wait, 0.001);
  }
  if (!lent_.empty()) scheduleRestore();
  return posting;
}

void X11EventPoster::takeAnswers() {
  if (lent_.empty()) return;
  std::map<std::uint32_t, std::uint32_t> answers = connection_->takePingAnswers();
  bool awaited = false;
  for (auto& [keysym, lent] : lent_) {
    if (!lent.pinged || lent.answered) continue;
    auto answer = answers.find(*lent.pinged);
    lent.answered = answer != answers.end() && answer->second >= lent.token;
    awaited = awaited || !lent.answered;
  }
  if (!awaited) connection_->stopWatchingPings();
}

double X11EventPoster::untilFree(const Lent& lent, double now) const {
  if (lent.answered) return 0;
  const double since = now - lent.lastUsed;
  if (lent.pinged) {
    const double patience = std::max(pingPatience, hold_) - since;
    return patience <= 0 ? 0 : std::min(pingPoll, patience);
  }
  return std::max(0.0, hold_ - since);
}

X11EventPoster::Lending X11EventPoster::lend(std::uint32_t keysym, const std::set<std::uint8_t>& pressedNow) {
  // A round trip: the server has handled every request before it, the key presses too.
  std::optional<X11InputConnection::KeyboardMapping> mapping = connection_->keyboardMapping();
  if (!mapping || mapping->keysymsPerKeyCode == 0) return {};
  const X11InputConnection::Keysyms given{keysym, keysym};
  std::set<std::uint8_t> inUse;
  for (const auto& [lentKeysym, lent] : lent_) inUse.insert(lent.keyCode);
  std::size_t keyCodes = mapping->keysyms.size() / mapping->keysymsPerKeyCode;
  // From the top, where keyboards rarely have keys.
  for (std::size_t index = keyCodes; index-- > 0;) {
    auto keyCode = static_cast<std::uint8_t>(mapping->firstKeyCode + index);
    if (inUse.count(keyCode)) continue;
    X11InputConnection::Keysyms keysyms = mapping->keysymsOf(keyCode);
    if (!isEmptyKey(keysyms)) continue;
    // The same keysym without and with Shift, so that a held Shift changes nothing.
    connection_->setKeysyms(keyCode, given);
    Lent lent;
    lent.keyCode = keyCode;
    lent.original.assign(keysyms.begin(), keysyms.end());
    lent_.emplace(keysym, std::move(lent));
    return {keyCode, false};
  }

  // Every spare key code is lent: the one pressed longest ago whose client is done with it. Key
  // codes this text pressed are not: their presses have not even gone out.
  const double now = clock_.steadySeconds();
  for (;;) {
    auto oldest = lent_.end();
    for (auto it = lent_.begin(); it != lent_.end(); ++it) {
      if (pressedNow.count(it->second.keyCode) || untilFree(it->second, now) > 0) continue;
      if (oldest == lent_.end() || it->second.lastUsed < oldest->second.lastUsed) oldest = it;
    }
    if (oldest == lent_.end()) return {std::nullopt, !lent_.empty()};
    Lent taken = std::move(oldest->second);
    const std::uint32_t previous = oldest->first;
    lent_.erase(oldest);
    if (!stillLentTo(mapping->keysymsOf(taken.keyCode), previous)) continue;
    connection_->setKeysyms(taken.keyCode, given);
    const std::uint8_t keyCode = taken.keyCode;
    lent_.emplace(keysym, std::move(taken));
    return {keyCode, false};
  }
}

bool X11EventPoster::isLent(std::uint8_t keyCode) const {
  return std::any_of(lent_.begin(), lent_.end(), [&](const auto& entry) { return entry.second.keyCode == keyCode; });
}

void X11EventPoster::scheduleRestore() {
  const double now = clock_.steadySeconds();
  double wait = 0;
  for (const auto& [keysym, lent] : lent_) wait = std::max(wait, untilFree(lent, now));
  restoreTask_.cancel();
  std::weak_ptr<Guard> weak = guard_;
  restoreTask_ = restoreExecutor_->postAfter(wait, [weak] {
    std::shared_ptr<Guard> guard = weak.lock();
    if (!guard) return;
    std::lock_guard locked(guard->lock);
    if (guard->poster) guard->poster->restore(false);
  });
}

void X11EventPoster::restore(bool evenWithinHold) {
  if (lent_.empty()) return;
  // A task already under way when text took a key code again must not take it back early, nor one
  // whose client has not handled its press yet.
  if (!evenWithinHold) {
    takeAnswers();
    const double now = clock_.steadySeconds();
    if (std::any_of(lent_.begin(), lent_.end(), [&](const auto& entry) { return untilFree(entry.second, now) > 0; })) {
      scheduleRestore();
      return;
    }
  }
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
    if (!mapping || stillLentTo(mapping->keysymsOf(lent.keyCode), keysym)) {
      connection->setKeysyms(lent.keyCode, lent.original);
    }
  }
  lent_.clear();
  // Handled before this returns, as a connection opened for it closes right after.
  connection->sync();
  connection_->stopWatchingPings();
}

void X11EventPoster::restoreLentKeyCodes() {
  std::lock_guard guard(guard_->lock);
  restoreTask_.cancel();
  restore(true);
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
