/*
 * Checks the mapping between virtual key numbers and X key codes in both directions. Pairs written
 * out by hand pin individual keys, so a wrong table entry for one of them shows up even if both
 * lookups agree with each other. A second test feeds both lookups numbers that must give nothing,
 * and the last one walks the table itself for consistency, covering the entries the hand-written
 * list leaves out.
 */
#include "platform/linux/X11KeyCodes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>

namespace quillmere {
namespace {

// X key codes as the evdev keymap of X servers names them (xev shows the same numbers).
TEST(X11KeyCodesTest, WellKnownKeys) {
  struct Case {
    const char* name;
    std::uint32_t virtualKey;
    std::uint8_t x11KeyCode;
  };
  // Virtual key first, X key code second; A is virtual key 0, so 0 is a real key and can't stand
  // for "none".
  const Case cases[] = {
      {"A", 0, 38},
      {"H", 4, 43},
      {"Z", 6, 52},
      {"Q", 12, 24},
      {"1", 18, 10},
      {"0", 29, 19},
      {"minus", 27, 20},
      {"grave", 50, 49},
      {"section", 10, 94},
      {"Return", 36, 36},
      {"Tab", 48, 23},
      {"Space", 49, 65},
      {"Delete", 51, 22},
      {"Escape", 53, 9},
      {"Command", 55, 133},
      {"right Command", 54, 134},
      {"Shift", 56, 50},
      {"Caps Lock", 57, 66},
      {"Option", 58, 64},
      {"right Option", 61, 108},
      {"Control", 59, 37},
      {"right Control", 62, 105},
      {"F1", 122, 67},
      {"F2", 120, 68},
      {"F3", 99, 69},
      {"F4", 118, 70},
      {"F5", 96, 71},
      {"F6", 97, 72},
      {"F7", 98, 73},
      {"F8", 100, 74},
      {"F9", 101, 75},
      {"F10", 109, 76},
      {"F11", 103, 95},
      {"F12", 111, 96},
      {"F13", 105, 191},
      {"F14", 107, 192},
      {"F15", 113, 193},
      {"F16", 106, 194},
      {"F17", 64, 195},
      {"F18", 79, 196},
      {"F19", 80, 197},
      {"F20", 90, 198},
      {"left", 123, 113},
      {"right", 124, 114},
      {"down", 125, 116},
      {"up", 126, 111},
      {"Home", 115, 110},
      {"End", 119, 115},
      {"Page Up", 116, 112},
      {"Page Down", 121, 117},
      {"Forward Delete", 117, 119},
      {"Help", 114, 118},
      {"menu", 110, 135},
      {"keypad 0", 82, 90},
      {"keypad 7", 89, 79},
      {"keypad Enter", 76, 104},
      {"keypad Clear", 71, 77},
      {"keypad =", 81, 125},
      {"keypad /", 75, 106},
      {"volume up", 72, 123},
      {"mute", 74, 121},
      {"JIS Yen", 93, 132},
      {"JIS underscore", 94, 97},
      {"Eisu", 102, 131},
      {"Kana", 104, 130},
  };
  // Both directions are checked for each pair, because a lookup that works one way says nothing
  // about the other.
  for (const auto& c : cases) {
    EXPECT_EQ(x11KeyCodeForVirtualKey(c.virtualKey), std::optional<std::uint8_t>(c.x11KeyCode)) << c.name;
    EXPECT_EQ(virtualKeyForX11KeyCode(c.x11KeyCode), std::optional<std::uint16_t>(c.virtualKey)) << c.name;
  }
}

TEST(X11KeyCodesTest, KeysWithoutCounterpart) {
  // fn, codes no key has, and codes beyond 16 bits that would alias real keys when truncated.
  for (std::uint32_t virtualKey : {63u, 52u, 66u, 68u, 70u, 77u, 108u, 112u, 127u, 0xFFFFu, 0x10004u, 0x10000u}) {
    // 0x10004 cut to 16 bits is 4, which is H, and 0x10000 becomes 0, which is A; the lookup must
    // compare the full 32 bits to refuse them.
    EXPECT_EQ(x11KeyCodeForVirtualKey(virtualKey), std::nullopt) << virtualKey;
  }
  // Print Screen, Scroll Lock, Pause, F21, the power key, and codes outside the evdev range.
  for (std::uint8_t x11KeyCode : {107, 78, 127, 199, 124, 0, 7, 255}) {
    // The cast prints a number; a std::uint8_t would go to the stream as a character.
    EXPECT_EQ(virtualKeyForX11KeyCode(x11KeyCode), std::nullopt) << int(x11KeyCode);
  }
}

TEST(X11KeyCodesTest, EveryEntryRoundTripsAndOwnsItsXKeyCode) {
  std::map<std::uint8_t, std::uint16_t> owners;
  for (const auto& entry : x11KeyCodeTable()) {
    // The X protocol reserves key codes below 8, so no entry may map there.
    EXPECT_GE(entry.x11KeyCode(), 8) << entry.virtualKey;
    // The offset between the two numberings is 8: A has X key code 38, hence evdev code 30.
    EXPECT_EQ(entry.evdevCode + 8, entry.x11KeyCode()) << entry.virtualKey;
    // emplace keeps the first entry when the key code is already taken, so owner->second names the
    // earlier virtual key in the message below.
    auto [owner, added] = owners.emplace(entry.x11KeyCode(), entry.virtualKey);
    EXPECT_TRUE(added) << entry.virtualKey << " and " << owner->second << " share X key code "
                       << int(entry.x11KeyCode());
    // With two virtual keys on one X key code, the reverse lookup could return only one of them,
    // and one round trip would fail here.
    EXPECT_EQ(x11KeyCodeForVirtualKey(entry.virtualKey), entry.x11KeyCode()) << entry.virtualKey;
    EXPECT_EQ(virtualKeyForX11KeyCode(entry.x11KeyCode()), entry.virtualKey) << entry.virtualKey;
  }
}

}  // namespace
}  // namespace quillmere
