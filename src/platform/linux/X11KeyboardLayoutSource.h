#pragma once

// The keyboard layout of an X11 display, as XKB has it: the active group of the keymap is the
// layout, named after the group's name. Keys are translated with xkbcommon from the platform's
// virtual key codes (through the X key-code table) under the modifier states the host asks for,
// Command standing for Control as it does when keys are posted; dead keys give no character and
// report their keysym as the dead-key state.
//
// X has no notion of an input method above the layout (those live inside the applications), so
// the current input source is always the layout.
//
// Any thread.

#include <memory>

#include "platform/KeyboardLayoutSource.h"
#include "platform/linux/X11InputConnection.h"

namespace quillmere {

class X11KeyboardLayoutSource final : public KeyboardLayoutSource {
 public:
  explicit X11KeyboardLayoutSource(std::shared_ptr<X11InputConnection> connection);

  std::optional<InputSource> currentKeyboardLayoutInputSource() override;
  std::optional<InputSource> currentKeyboardInputSource() override;

  // The key layout of one group of a keymap.
  static std::shared_ptr<const KeyLayoutData> layoutData(const X11KeyboardLayout& layout);

 private:
  std::shared_ptr<X11InputConnection> connection_;
};

}  // namespace quillmere
