/*
 * Turns key presses into the text that the current X11 keyboard layout gives for them. The source
 * asks the shared connection for the active layout and wraps it in a key-layout object, which
 * translates one key at a time with xkbcommon. The modifier masks are looked up once, when that
 * object is made; each translation then maps the virtual key to an X key code, sets up the
 * modifiers and group, and reads the resulting keysym.
 */
#include "platform/linux/X11KeyboardLayoutSource.h"

#include <xkbcommon/xkbcommon.h>

#include "platform/linux/X11KeyCodes.h"

namespace quillmere {
namespace {

// Modifier states as the translation takes them: the event-flag masks shifted right by 8.
constexpr std::uint32_t kCommandState = 1;
constexpr std::uint32_t kShiftState = 2;
constexpr std::uint32_t kCapsLockState = 4;
constexpr std::uint32_t kOptionState = 8;
constexpr std::uint32_t kControlState = 16;

// The keysyms of dead keys: they start a composition instead of giving a character.
constexpr xkb_keysym_t kFirstDeadKeysym = 0xfe50;
constexpr xkb_keysym_t kLastDeadKeysym = 0xfe93;

struct StateDeleter {
  void operator()(xkb_state* state) const { xkb_state_unref(state); }
};

class XKBLayoutData final : public KeyLayoutData {
 public:
  explicit XKBLayoutData(X11KeyboardLayout layout) : layout_(std::move(layout)) {
    xkb_keymap* keymap = layout_.keymap.get();
    // Turns a modifier's index into its bit: index 3 gives 1 << 3 = 8. A modifier the keymap lacks
    // gives 0, so asking for it changes nothing.
    auto mask = [&](const char* name) {
      xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
      return index == XKB_MOD_INVALID ? xkb_mod_mask_t{0} : xkb_mod_mask_t{1} << index;
    };
    shift_ = mask(XKB_MOD_NAME_SHIFT);
    control_ = mask(XKB_MOD_NAME_CTRL);
    alt_ = mask(XKB_MOD_NAME_ALT);
    lock_ = mask(XKB_MOD_NAME_CAPS);
  }

  bool isEmpty() const override { return !layout_.keymap; }

  Result<KeyTranslation, std::int32_t> translate(std::uint16_t virtualKey, std::uint32_t modifierState,
                                                 std::uint32_t deadKeyState, std::size_t maximumUnits) const override {
    std::optional<std::uint8_t> keyCode = x11KeyCodeForVirtualKey(virtualKey);
    // A key outside the table is no failure: it gives no text and hands back the dead-key state it
    // came with.
    if (!keyCode || !layout_.keymap) return KeyTranslation{{}, deadKeyState};
    // A fresh state for each call, so no modifier or group lingers from an earlier one.
    std::unique_ptr<xkb_state, StateDeleter> state(xkb_state_new(layout_.keymap.get()));
    if (!state) return fail(kNoState);
    xkb_mod_mask_t mods = 0;
    // The bits add up: state 10 (Shift 2 and Option 8) gives shift_ | alt_.
    if (modifierState & (kCommandState | kControlState)) mods |= control_;
    if (modifierState & kShiftState) mods |= shift_;
    if (modifierState & kCapsLockState) mods |= lock_;
    if (modifierState & kOptionState) mods |= alt_;
    xkb_state_update_mask(state.get(), mods, 0, 0, 0, 0, layout_.group);
    xkb_keysym_t keysym = xkb_state_key_get_one_sym(state.get(), *keyCode);
    if (keysym >= kFirstDeadKeysym && keysym <= kLastDeadKeysym) return KeyTranslation{{}, keysym};
    // The keysym's own character: what Control would make of it is not what the key gives.
    std::uint32_t character = xkb_keysym_to_utf32(keysym);
    std::u16string units;
    // UTF-16 needs a surrogate pair here: U+1F600 leaves 0xF600, which splits into 0xD83D and
    // 0xDE00.
    if (character >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((character - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((character - 0x10000) & 0x3FF)));
    } else if (character != 0) {
      units.push_back(static_cast<char16_t>(character));
    }
    // Too little room fails outright; a surrogate pair is not cut in half to fit one unit.
    if (units.size() > maximumUnits) return fail(kNoRoom);
    return KeyTranslation{std::move(units), deadKeyState};
  }

 private:
  static constexpr std::int32_t kNoState = -1;
  static constexpr std::int32_t kNoRoom = -2;

  X11KeyboardLayout layout_;
  xkb_mod_mask_t shift_ = 0;
  xkb_mod_mask_t control_ = 0;
  xkb_mod_mask_t alt_ = 0;
  xkb_mod_mask_t lock_ = 0;
};

}  // namespace

X11KeyboardLayoutSource::X11KeyboardLayoutSource(std::shared_ptr<X11InputConnection> connection)
    : connection_(std::move(connection)) {}

std::shared_ptr<const KeyLayoutData> X11KeyboardLayoutSource::layoutData(const X11KeyboardLayout& layout) {
  return std::make_shared<XKBLayoutData>(layout);
}

std::optional<InputSource> X11KeyboardLayoutSource::currentKeyboardLayoutInputSource() {
  std::optional<X11KeyboardLayout> layout = connection_->currentLayout();
  if (!layout) return std::nullopt;
  return InputSource{layout->identifier, InputSourceType::keyboardLayout, layoutData(*layout)};
}

std::optional<InputSource> X11KeyboardLayoutSource::currentKeyboardInputSource() {
  return currentKeyboardLayoutInputSource();
}

}  // namespace quillmere
