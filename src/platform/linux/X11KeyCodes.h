#pragma once

// The one table between the platform's virtual key codes (the codes portable code speaks: 4 is H,
// 53 Escape, 96 F5, 123 the left arrow) and the keys of an X server: a virtual key code maps to a
// Linux evdev key code, and the X key code is that evdev code + 8 (the key codes of every X server
// that uses the evdev keymap, Xorg with evdev or libinput and Xvfb alike). Hot keys, XTest key
// posting and the shortcut recorder all translate through it.
//
// What it maps, one to one: the letters, digits and punctuation of the ANSI, ISO and JIS layouts;
// Return, Tab, Space, Delete (Backspace), Escape and Forward Delete; F1 to F20; the arrows, Home,
// End, Page Up and Page Down; the keypad with its Clear, Enter and "="; both of each modifier
// (Command is Super, Option is Alt) and Caps Lock; the volume keys; the JIS Yen, underscore,
// keypad comma, Eisu and Kana keys; and the context-menu key. Where a PC keyboard has a key in the
// place of one the platform names, the two are one entry, as the platform reads a PC keyboard:
// Help is Insert, keypad Clear is Num Lock, the ISO section key is the extra key beside the left
// Shift (evdev KEY_102ND), Eisu and Kana are the Hanja and Hangul language keys, the context-menu
// key is evdev KEY_COMPOSE.
//
// What it cannot map:
// - Function (the fn key, 63): its evdev code (KEY_FN, 464) lies beyond the X key code range
//   (8 to 255), so no X client sees it.
// - PC keys with no virtual key code: Print Screen, Scroll Lock, Pause, F21 to F24, the media and
//   browser keys, Power. They have no entry; a translation from their X key code answers nothing.

#include <cstdint>
#include <optional>
#include <span>

namespace quillmere {

struct X11KeyCodeMapping {
  std::uint16_t virtualKey = 0;
  std::uint16_t evdevCode = 0;

  constexpr std::uint8_t x11KeyCode() const { return static_cast<std::uint8_t>(evdevCode + kEvdevToX11); }

  static constexpr std::uint16_t kEvdevToX11 = 8;
};

// Every entry, ordered by virtual key code.
std::span<const X11KeyCodeMapping> x11KeyCodeTable();

// Nothing for a virtual key code the table does not hold (or beyond 16 bits).
std::optional<std::uint8_t> x11KeyCodeForVirtualKey(std::uint32_t virtualKey);
// Nothing for an X key code that is not in the table.
std::optional<std::uint16_t> virtualKeyForX11KeyCode(std::uint8_t x11KeyCode);

}  // namespace quillmere
