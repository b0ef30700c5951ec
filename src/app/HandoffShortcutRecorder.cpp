/*
 * Records a keyboard shortcut as a small state machine. Toggling starts or stops recording, and a
 * key press during recording cancels it, is turned down, or becomes the new shortcut. An accepted
 * press gets a label, loses its irrelevant modifier bits, goes to the store callback and ends
 * recording. The button text and the reset button's visibility derive from the same two fields, so
 * neither is kept separately.
 */
#include "app/HandoffShortcutRecorder.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/Localized.h"

namespace quillmere {

namespace {

constexpr std::uint16_t kEscapeKeyCode = 53;
// One of these must be held for a shortcut to count; shift alone is not enough.
constexpr std::uint64_t kCommandKeys = HandoffShortcut::kControlFlag | HandoffShortcut::kOptionFlag |
                                       HandoffShortcut::kCommandFlag;
// Caps lock, numeric pad, help and function flags play no part in a shortcut.
constexpr std::uint64_t kKeptModifiers = HandoffShortcut::kShiftFlag | kCommandKeys;

struct FunctionKey {
  std::uint16_t keyCode;
  int number;
};
constexpr FunctionKey kFunctionKeys[] = {
    {122, 1},  {120, 2},  {99, 3},   {118, 4},  {96, 5},   {97, 6},   {98, 7},  {100, 8}, {101, 9}, {109, 10},
    {103, 11}, {111, 12}, {105, 13}, {107, 14}, {113, 15}, {106, 16}, {64, 17}, {79, 18}, {80, 19}, {90, 20},
};

// Nothing means the key has no fixed label, and the caller falls back to the typed characters.
std::optional<std::string> specialKeyLabel(std::uint16_t keyCode) {
  switch (keyCode) {
    case 36:
      return "↩";
    case 48:
      return "⇥";
    case 49:
      return localized("Space");
    case 51:
      return "⌫";
    case 53:
      return "⎋";
    case 123:
      return "←";
    case 124:
      return "→";
    case 125:
      return "↓";
    case 126:
      return "↑";
    default:
      return std::nullopt;
  }
}

// The root locale keeps the result independent of the user's language: "i" gives "I" under Turkish
// settings too.
std::string uppercased(const std::string& text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  std::string out;
  unicode.toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace

std::string handoffShortcutEventKeyLabel(const KeyDownEvent& event) {
  for (const auto& key : kFunctionKeys) {
    if (key.keyCode == event.keyCode) return fmt::format("F{}", key.number);
  }
  if (auto label = specialKeyLabel(event.keyCode)) return *label;
  return uppercased(event.charactersIgnoringModifiers);
}

// A stored shortcut with shift alone is replaced by the default here in memory; the store is not
// called.
HandoffShortcutRecorder::HandoffShortcutRecorder(const std::optional<HandoffShortcut>& stored, Store store)
    : shortcut_(stored && (stored->modifierFlags & kCommandKeys) != 0 ? *stored : HandoffShortcut::defaultShortcut()),
      store_(std::move(store)) {}

void HandoffShortcutRecorder::toggleRecording() {
  if (isRecording_) {
    stopRecording();
  } else {
    startRecording();
  }
}

RecorderKeyOutcome HandoffShortcutRecorder::handleKeyDown(const KeyDownEvent& event) {
  if (!isRecording_) return RecorderKeyOutcome::passedOn;
  // Checked before the modifiers, so Escape cancels even with Command held and can never be
  // recorded.
  if (event.keyCode == kEscapeKeyCode) {
    stopRecording();
    return RecorderKeyOutcome::cancelled;
  }
  std::string label = handoffShortcutEventKeyLabel(event);
  // Rejection leaves recording on, so the user can try again at once.
  if (label.empty() || (event.modifierFlags & kCommandKeys) == 0) return RecorderKeyOutcome::rejected;

  // Command pressed with caps lock on is kept as Command alone, so equality with the default
  // ignores lock states.
  shortcut_ = HandoffShortcut{event.keyCode, event.modifierFlags & kKeptModifiers, std::move(label)};
  if (store_) store_(shortcut_);
  stopRecording();
  return RecorderKeyOutcome::recorded;
}

void HandoffShortcutRecorder::resetToDefault() {
  shortcut_ = HandoffShortcut::defaultShortcut();
  if (store_) store_(shortcut_);
}

std::string HandoffShortcutRecorder::buttonLabel() const {
  return isRecording_ ? localized("Type Shortcut…") : shortcut_.desktopDisplayString();
}

bool HandoffShortcutRecorder::showsResetButton() const {
  return !isRecording_ && shortcut_ != HandoffShortcut::defaultShortcut();
}

}  // namespace quillmere
