/*
 * Renders a handoff shortcut as text in two styles. Both public methods share one routine and
 * differ only in the four modifier names they pass.
 */
#include "protocol/HandoffRecords.h"

#include <array>

namespace quillmere {

namespace {

// The modifiers in the order shortcuts are written: control, option, shift, command.
std::string shortcutText(std::uint64_t flags, const std::string& key, const std::array<const char*, 4>& names) {
  std::string text;
  // Runs parallel to `names`: index i must mean the same modifier in both, or the text names the
  // wrong key.
  const std::uint64_t order[] = {HandoffShortcut::kControlFlag, HandoffShortcut::kOptionFlag,
                                 HandoffShortcut::kShiftFlag, HandoffShortcut::kCommandFlag};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The default flags are 0x1C0000, where 0x20000 is clear, so index 2 (shift) adds nothing.
    if (flags & order[i]) text += names[i];
  }
  return text + key;
}

}  // namespace

std::string HandoffShortcut::displayString() const {
  return shortcutText(modifierFlags, keyLabel, {"⌃", "⌥", "⇧", "⌘"});
}

std::string HandoffShortcut::desktopDisplayString() const {
  return shortcutText(modifierFlags, keyLabel, {"Ctrl+", "Alt+", "Shift+", "Super+"});
}

}  // namespace quillmere
