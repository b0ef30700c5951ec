#pragma once

// The keyboard's current input source and its key layout: which characters each key gives under a
// modifier state. Key codes are the platform's virtual key codes; modifier states are the event
// flag masks shifted right by 8 (Shift 2, Command 1).
//
// Threads: any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Result.h"

namespace quillmere {

enum class InputSourceType {
  keyboardLayout,  // a plain layout: keys give characters
  inputMethod,     // text composed through a method (a dead-key-free layout is not one)
  inputMode,
};

// What one key stroke gives: its UTF-16 units and the dead-key state after it (not 0 when the key
// only starts a composition).
struct KeyTranslation {
  std::u16string units;
  std::uint32_t deadKeyState = 0;
};

class KeyLayoutData {
 public:
  virtual ~KeyLayoutData() = default;
  virtual bool isEmpty() const = 0;
  // Translates a key going down; fails with the platform's status code.
  virtual Result<KeyTranslation, std::int32_t> translate(std::uint16_t virtualKey, std::uint32_t modifierState,
                                                         std::uint32_t deadKeyState,
                                                         std::size_t maximumUnits) const = 0;
};

struct InputSource {
  std::optional<std::string> identifier;
  std::optional<InputSourceType> type;
  // Nothing when the source has no key layout of its own.
  std::shared_ptr<const KeyLayoutData> layoutData;
};

class KeyboardLayoutSource {
 public:
  virtual ~KeyboardLayoutSource() = default;

  // The keyboard layout in use (with an input method, the layout under it); nothing when none is.
  virtual std::optional<InputSource> currentKeyboardLayoutInputSource() = 0;
  // The input source in use, a layout or a method; nothing when none is.
  virtual std::optional<InputSource> currentKeyboardInputSource() = 0;
};

}  // namespace quillmere
