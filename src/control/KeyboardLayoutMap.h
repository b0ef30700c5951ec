#pragma once

// Which key, with or without Shift, gives a character on the keyboard's current layout: one table
// for plain typing and one translated with Command held, for chords. The tables are built by
// asking the layout for every character key under a few modifier states and kept until the layout
// changes; a built-in US table stands in when the layout cannot be read.
//
// One thread at a time: the input queue, where input is posted.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/EventPoster.h"
#include "platform/KeyboardLayoutSource.h"
#include "protocol/RemoteControlValues.h"

namespace quillmere {

// One key with the modifier flags to hold while it is pressed.
struct KeyStroke {
  std::uint16_t keyCode = 0;
  std::uint64_t flags = 0;
  bool operator==(const KeyStroke&) const = default;
};

enum class ModifierKey { shift, control, option, command };

inline constexpr std::array<ModifierKey, 4> allModifierKeys{ModifierKey::shift, ModifierKey::control,
                                                            ModifierKey::option, ModifierKey::command};

constexpr std::uint64_t modifierMask(ModifierKey modifier) {
  switch (modifier) {
    case ModifierKey::shift:
      return event_flags::shift;
    case ModifierKey::control:
      return event_flags::control;
    case ModifierKey::option:
      return event_flags::option;
    case ModifierKey::command:
      return event_flags::command;
  }
  return 0;
}

// The virtual key code of the modifier's (left) key.
constexpr std::uint16_t modifierKeyCode(ModifierKey modifier) {
  switch (modifier) {
    case ModifierKey::shift:
      return 56;
    case ModifierKey::control:
      return 59;
    case ModifierKey::option:
      return 58;
    case ModifierKey::command:
      return 55;
  }
  return 0;
}

// The message's modifier of the same name.
constexpr RemoteModifier messageModifier(ModifierKey modifier) {
  switch (modifier) {
    case ModifierKey::shift:
      return RemoteModifier::shift;
    case ModifierKey::control:
      return RemoteModifier::control;
    case ModifierKey::option:
      return RemoteModifier::option;
    case ModifierKey::command:
      return RemoteModifier::command;
  }
  return RemoteModifier::shift;
}

// Characters (extended grapheme clusters, as UTF-8) to the strokes that type them.
using KeyStrokeMap = std::map<std::string, KeyStroke, std::less<>>;

class KeyboardLayoutMap final {
 public:
  // A modifier state as the layout's translation takes it, and the flags a stroke made under it
  // records.
  struct TranslationState {
    std::uint32_t modifierState = 0;
    std::uint64_t flags = 0;
  };
  static constexpr std::array<TranslationState, 2> typingStates{{{0, 0}, {2, event_flags::shift}}};
  static constexpr std::array<TranslationState, 2> commandStates{{{1, 0}, {3, event_flags::shift}}};
  static constexpr std::size_t maximumTranslatedUnits = 4;

  explicit KeyboardLayoutMap(KeyboardLayoutSource& source);

  // The identifier of the layout the tables were built from; nothing before the first build and
  // while the layout cannot be read.
  std::optional<std::string> layoutID;
  KeyStrokeMap typingKeyStrokes;
  KeyStrokeMap commandKeyStrokes;

  // Rebuilds both tables when the current layout is not the one they were built from.
  void refresh();
  // The stroke to press with Command for the character; nothing when no key gives it.
  std::optional<KeyStroke> commandKeyStroke(std::string_view character);
  // The stroke of a key that gives the character on the current layout, with Command held or
  // without; the US keys stand in only while no layout can be read. Nothing when no key of the
  // layout gives it: a shortcut is matched by what its key gives, and the US key that carries the
  // character may give another one here (a Cyrillic letter).
  std::optional<KeyStroke> chordKeyStroke(std::string_view character);
  // Whether an input method (not a plain layout) is the current input source.
  bool isInputMethodActive();

  // Every character the layout gives under the states, the first key and state that give one
  // winning; dead keys, control characters and private-use characters left out.
  static KeyStrokeMap buildKeyStrokes(const KeyLayoutData& data, std::span<const TranslationState> states);

  // The character keys asked: 0 to 50 without Return and Tab, then 93 and 94.
  static std::span<const std::uint16_t> translatedKeyCodes();
  // The US layout's typing table, for when no layout can be read.
  static const KeyStrokeMap& usFallbackTypingMap();

 private:
  void useFallback();

  KeyboardLayoutSource& source_;
  // The tables are the US stand-ins.
  bool fallback_ = false;
};

}  // namespace quillmere
