/*
 * Checks how KeyboardLayoutMap finds the key and Shift state that give a character, on simulated
 * layouts. refresh() fills one map for typing and one for strokes with Command held, and skips the
 * work while the layout is unchanged. Without layout data a US table stands in. When a layout was
 * read but lacks a character, command strokes still fall back on the US tables, whereas typing and
 * chord strokes give nothing.
 */
#include "control/KeyboardLayoutMap.h"

#include <gtest/gtest.h>

#include "platform/sim/SimulatedKeyboardLayouts.h"

namespace quillmere {
namespace {

constexpr std::uint64_t kShift = event_flags::shift;

class KeyboardLayoutMapTest : public ::testing::Test {
 protected:
  // Refreshes first, so a layout selected just before the call already applies, also to command
  // lookups made afterwards.
  std::optional<KeyStroke> typing(const std::string& character) {
    map_.refresh();
    auto found = map_.typingKeyStrokes.find(character);
    if (found == map_.typingKeyStrokes.end()) return std::nullopt;
    return found->second;
  }

  SimulatedKeyboardLayouts layouts_;
  KeyboardLayoutMap map_{layouts_};
};

TEST_F(KeyboardLayoutMapTest, USLayoutTypesLettersAndSymbolsWithTheirShiftState) {
  const std::pair<const char*, KeyStroke> cases[] = {
      {"a", {0, 0}},  {"A", {0, kShift}},  {"!", {18, kShift}}, {"1", {18, 0}},
      {" ", {49, 0}}, {"~", {50, kShift}}, {"§", {10, 0}},
  };
  for (const auto& [character, stroke] : cases) EXPECT_EQ(typing(character), stroke) << character;
  EXPECT_EQ(map_.layoutID, "test.us");
}

TEST_F(KeyboardLayoutMapTest, ReturnTabAndControlCharactersNeverAppear) {
  map_.refresh();
  for (const auto* character : {"\r", "\t", "\n", "\x7f", "\x1b"}) {
    EXPECT_FALSE(map_.typingKeyStrokes.count(character));
    EXPECT_FALSE(map_.commandKeyStrokes.count(character));
  }
  // 36 and 48 are the Return and Tab keys, which must not be reached through any character.
  for (const auto& [character, stroke] : map_.typingKeyStrokes) {
    EXPECT_NE(stroke.keyCode, 36);
    EXPECT_NE(stroke.keyCode, 48);
  }
}

TEST_F(KeyboardLayoutMapTest, RebuildsOnlyWhenTheLayoutChanges) {
  map_.refresh();
  // One build translates 51 keys in 4 states, with and without Shift and with and without Command:
  // 204 calls. The counter runs on, so the second layout brings it to 408.
  EXPECT_EQ(layouts_.translationCount(), 4 * 51u);
  map_.refresh();
  map_.refresh();
  EXPECT_EQ(layouts_.translationCount(), 4 * 51u);

  layouts_.addLayout(SimulatedKeyLayout::swappedZYWithDeadGrave());
  layouts_.select("test.us-zy-dead-grave");
  map_.refresh();
  EXPECT_EQ(layouts_.translationCount(), 8 * 51u);
  EXPECT_EQ(map_.layoutID, "test.us-zy-dead-grave");
}

TEST_F(KeyboardLayoutMapTest, DeadGraveKeyGivesNoAccentAndSwappedKeysFollowTheLayout) {
  layouts_.addLayout(SimulatedKeyLayout::swappedZYWithDeadGrave());
  layouts_.select("test.us-zy-dead-grave");
  // A dead key gives no character by itself, so the grave accent has no stroke; the same key with
  // Shift still gives ~.
  EXPECT_EQ(typing("`"), std::nullopt);
  EXPECT_EQ(typing("~"), (KeyStroke{50, kShift}));
  EXPECT_EQ(typing("z"), (KeyStroke{16, 0}));
  EXPECT_EQ(typing("Y"), (KeyStroke{6, kShift}));
}

TEST_F(KeyboardLayoutMapTest, CommandStrokesFollowTheTranslationWithCommandHeld) {
  layouts_.addLayout(SimulatedKeyLayout::dvorakWithCommandQwerty());
  layouts_.select("test.dvorak-command-qwerty");
  // The QWERTY c key types j on Dvorak but gives c while Command is held.
  EXPECT_EQ(typing("j"), (KeyStroke{8, 0}));
  // Key 34 types c, but with Command held c comes from key 8, so one map could not serve both
  // uses.
  EXPECT_EQ(typing("c"), (KeyStroke{34, 0}));
  EXPECT_EQ(map_.commandKeyStroke("c"), (KeyStroke{8, 0}));
  EXPECT_EQ(map_.commandKeyStroke("C"), (KeyStroke{8, kShift}));
}

TEST_F(KeyboardLayoutMapTest, FirstKeyAndStateWinAndUnusableTranslationsAreSkipped) {
  SimulatedKeyLayout layout("test.odd");
  layout.key(0, "x", "X")
      .key(1, "x", "y")             // x again, from a later key: key 0 keeps it
      .key(2, "Y", "y")             // unshifted Y from key 2 is tried before shifted ones
      .key(3, "ab", "é")            // two characters: left out; é from Shift
      .key(4, "\xef\xa3\xbf", "q")  // private use (U+F8FF): left out
      .key(5, "e\xcc\x81", "w")     // e with a combining accent is one character
      .failingKey(6)
      .key(93, "¥", "|")
      .deadKey(7, 0)
      .key(8, "", "");
  layouts_.addLayout(layout);
  layouts_.select("test.odd");
  map_.refresh();
  // All keys are tried without Shift before any with it, and the first to give a character keeps
  // it: Y is key 2 unshifted, and y is key 1, not key 2. Comparing the whole map also shows that
  // keys 6, 7 and 8, which fail, are dead or give nothing, add no entry.
  KeyStrokeMap expected{
      {"x", {0, 0}},         {"Y", {2, 0}},      {"\xc3\xa9", {3, kShift}}, {"X", {0, kShift}}, {"y", {1, kShift}},
      {"e\xcc\x81", {5, 0}}, {"q", {4, kShift}}, {"w", {5, kShift}},        {"¥", {93, 0}},     {"|", {93, kShift}},
  };
  EXPECT_EQ(map_.typingKeyStrokes, expected);
}

TEST_F(KeyboardLayoutMapTest, WithoutLayoutDataTheUSTableServesAndTheNextRefreshTriesAgain) {
  layouts_.setLayoutDataAvailable(false);
  EXPECT_EQ(typing("Z"), (KeyStroke{6, kShift}));
  // No layout is recorded while the US table stands in; otherwise the next refresh could take the
  // layout as unchanged and keep the table.
  EXPECT_EQ(map_.layoutID, std::nullopt);
  EXPECT_TRUE(map_.commandKeyStrokes.empty());
  EXPECT_EQ(map_.commandKeyStroke("Z"), (KeyStroke{6, kShift}));
  EXPECT_EQ(map_.commandKeyStroke("\xc3\xa9"), std::nullopt);

  layouts_.setLayoutDataAvailable(true);
  layouts_.addLayout(SimulatedKeyLayout::swappedZYWithDeadGrave());
  layouts_.select("test.us-zy-dead-grave");
  EXPECT_EQ(typing("Z"), (KeyStroke{16, kShift}));
}

TEST_F(KeyboardLayoutMapTest, WithoutAnyLayoutTheUSTableServes) {
  layouts_.select(std::nullopt);
  EXPECT_EQ(typing("a"), (KeyStroke{0, 0}));
  EXPECT_EQ(typing("?"), (KeyStroke{44, kShift}));
  EXPECT_EQ(typing("\xc3\xa9"), std::nullopt);
}

TEST_F(KeyboardLayoutMapTest, CommandStrokeFallsBackToTheUSTablesForCharactersNoKeyGives) {
  // A layout whose data is there but holds no keys: both maps are empty.
  layouts_.addLayout(SimulatedKeyLayout("test.empty"));
  layouts_.select("test.empty");
  // A layout was read here, yet the US tables answer for command strokes; a chord stroke for q on
  // this same layout gives nothing.
  const std::pair<const char*, std::optional<KeyStroke>> cases[] = {
      {"q", KeyStroke{12, 0}},      {"Q", KeyStroke{12, kShift}}, {"[", KeyStroke{33, 0}},
      {"?", KeyStroke{44, kShift}}, {"\xc3\xa9", std::nullopt},   {"ab", std::nullopt},
  };
  for (const auto& [character, stroke] : cases) EXPECT_EQ(map_.commandKeyStroke(character), stroke) << character;
  EXPECT_TRUE(map_.typingKeyStrokes.empty());
}

// A chord's key is one that gives its character on the layout in use: the US keys stand in only
// while no layout can be read, never for a character the layout's keys do not give.
TEST_F(KeyboardLayoutMapTest, ChordStrokesComeFromTheLayoutsOwnKeys) {
  layouts_.addLayout(SimulatedKeyLayout::cyrillic());
  layouts_.addLayout(SimulatedKeyLayout::dvorakWithCommandQwerty());
  layouts_.addLayout(SimulatedKeyLayout("test.empty"));
  struct Case {
    std::optional<std::string> layout;  // nothing: no layout data
    const char* character;
    std::optional<KeyStroke> stroke;
  };
  // On the Cyrillic layout a has no stroke, although the US table has one, while its own letter
  // lies on key 0. On Dvorak, c gives key 8 from the strokes with Command held, not key 34 that
  // types it.
  const Case cases[] = {
      {std::nullopt, "q", KeyStroke{12, 0}},    {std::nullopt, "\xc3\xa9", std::nullopt},
      {"test.us", "a", KeyStroke{0, 0}},        {"test.us", "A", KeyStroke{0, kShift}},
      {"test.cyrillic", "a", std::nullopt},     {"test.cyrillic", "\xd1\x84", KeyStroke{0, 0}},
      {"test.cyrillic", "1", KeyStroke{18, 0}}, {"test.dvorak-command-qwerty", "c", KeyStroke{8, 0}},
      {"test.empty", "q", std::nullopt},
  };
  for (const Case& c : cases) {
    // Without data the layout stays as selected, and the US keys answer. The test calls no
    // refresh: chordKeyStroke takes up the new layout by itself.
    layouts_.setLayoutDataAvailable(c.layout.has_value());
    if (c.layout) layouts_.select(*c.layout);
    EXPECT_EQ(map_.chordKeyStroke(c.character), c.stroke) << c.layout.value_or("no data") << " " << c.character;
  }
}

TEST_F(KeyboardLayoutMapTest, InputMethodIsTheCurrentSourceOnlyWhenOneIsActive) {
  EXPECT_FALSE(map_.isInputMethodActive());
  layouts_.setInputMethodActive(true);
  // The state is read anew at each call, with no refresh needed after a change.
  EXPECT_TRUE(map_.isInputMethodActive());
  layouts_.setInputMethodActive(false);
  layouts_.select(std::nullopt);
  EXPECT_FALSE(map_.isInputMethodActive());
}

}  // namespace
}  // namespace quillmere
