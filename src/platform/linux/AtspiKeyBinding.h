#pragma once

// A menu item's key binding as the accessibility bus gives it, in the vocabulary of menu
// shortcuts: the command character, or the virtual key code and menu glyph of a named key, and
// the modifier mask (1 shift, 2 option, 4 control, 8 no command).
//
// Toolkits write bindings in two ways: "Ctrl+Shift+S" (Qt) and "<Control><Shift>s", often as the
// last of three fields "mnemonic;path;accelerator" (GTK). Control is the command modifier, as the
// phone's command chords post Control; Alt is option, Super and Meta are control.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

struct MenuKeyBinding {
  std::optional<std::string> character;
  std::optional<std::int64_t> virtualKey;
  std::optional<std::int64_t> glyph;
  std::int64_t modifiers = 0;
  bool operator==(const MenuKeyBinding&) const = default;
};

// Nothing for an empty binding, a bare mnemonic, or a key it does not know.
std::optional<MenuKeyBinding> parseMenuKeyBinding(std::string_view binding);

}  // namespace quillmere
