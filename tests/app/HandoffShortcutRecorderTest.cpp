/*
 * Feeds key-down events to a shortcut recorder and checks the outcome it returns, whether it is
 * still recording and which shortcuts it passes to its store callback. A small wrapper collects
 * those stored shortcuts in a list. The recorder starts idle, so a test has to start or toggle
 * recording before a key press can count. The last test follows the button label and the Reset
 * button through recording, stopping and resetting.
 */
#include "app/HandoffShortcutRecorder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmere {
namespace {

constexpr std::uint64_t kShift = HandoffShortcut::kShiftFlag;
constexpr std::uint64_t kControl = HandoffShortcut::kControlFlag;
constexpr std::uint64_t kOption = HandoffShortcut::kOptionFlag;
constexpr std::uint64_t kCommand = HandoffShortcut::kCommandFlag;
// This bit and the two below may be set in an event but are not kept in a recorded shortcut:
// Control with caps lock and F5 is stored as Control and F5.
constexpr std::uint64_t kCapsLock = 0x10000;
constexpr std::uint64_t kNumericPad = 0x200000;
constexpr std::uint64_t kFunction = 0x800000;

constexpr std::uint16_t kKeyK = 40;
constexpr std::uint16_t kKeyF5 = 96;
constexpr std::uint16_t kEscape = 53;

TEST(HandoffShortcutRecorderTest, KeyLabels) {
  // Function keys get their label from the key code, so code 64 gives F17 although the event has
  // no characters. Letters are put in capitals, which can lengthen the text: ß becomes SS. Code 10
  // without characters gives an empty label.
  const std::vector<std::pair<KeyDownEvent, std::string>> cases{
      {{kKeyF5, 0, "\u0010"}, "F5"}, {{64, 0, ""}, "F17"},      {{122, kFunction, ""}, "F1"},
      {{49, 0, " "}, "Space"},       {{126, 0, "\uf700"}, "↑"}, {{36, 0, "\r"}, "↩"},
      {{kEscape, 0, "\x1b"}, "⎋"},   {{0, kShift, "a"}, "A"},   {{kKeyK, kOption, "k"}, "K"},
      {{27, 0, "ß"}, "SS"},          {{10, 0, ""}, ""},
  };
  for (const auto& [event, label] : cases) {
    EXPECT_EQ(handoffShortcutEventKeyLabel(event), label) << event.keyCode;
  }
}

// The callback holds a pointer to this object, so it must stay where it was made and not be copied
// or moved. The list is declared before the recorder and therefore outlives it.
struct Recorded {
  std::vector<HandoffShortcut> stored;
  HandoffShortcutRecorder recorder;

  explicit Recorded(std::optional<HandoffShortcut> initial = std::nullopt)
      : recorder(initial, [this](const HandoffShortcut& s) { stored.push_back(s); }) {}
};

TEST(HandoffShortcutRecorderTest, KeyPressesWhileRecording) {
  struct Case {
    const char* name;
    KeyDownEvent event;
    RecorderKeyOutcome outcome;
    std::optional<HandoffShortcut> stored;
  };
  // A shortcut needs Control, Option or Command; Shift may be added but is not enough alone.
  // Escape cancels even with Control held, so it cannot be recorded that way. A key that yields no
  // label is rejected despite its Control.
  const std::vector<Case> cases{
      {"escape", {kEscape, 0, "\x1b"}, RecorderKeyOutcome::cancelled, std::nullopt},
      {"control escape", {kEscape, kControl, "\x1b"}, RecorderKeyOutcome::cancelled, std::nullopt},
      {"option shift K",
       {kKeyK, kOption | kShift, "k"},
       RecorderKeyOutcome::recorded,
       HandoffShortcut{kKeyK, kOption | kShift, "K"}},
      {"shift K", {kKeyK, kShift, "k"}, RecorderKeyOutcome::rejected, std::nullopt},
      {"K", {kKeyK, 0, "k"}, RecorderKeyOutcome::rejected, std::nullopt},
      {"control caps lock F5",
       {kKeyF5, kControl | kCapsLock | kFunction, ""},
       RecorderKeyOutcome::recorded,
       HandoffShortcut{kKeyF5, kControl, "F5"}},
      {"command numeric pad 1",
       {83, kCommand | kNumericPad, "1"},
       RecorderKeyOutcome::recorded,
       HandoffShortcut{83, kCommand, "1"}},
      {"control with no characters", {10, kControl, ""}, RecorderKeyOutcome::rejected, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r;
    r.recorder.startRecording();
    EXPECT_EQ(r.recorder.handleKeyDown(c.event), c.outcome);
    // A rejected key leaves recording on so that the user can try another, while recording or
    // cancelling ends it.
    EXPECT_EQ(r.recorder.isRecording(), c.outcome == RecorderKeyOutcome::rejected);
    if (c.stored) {
      EXPECT_EQ(r.stored, std::vector<HandoffShortcut>{*c.stored});
      EXPECT_EQ(r.recorder.shortcut(), *c.stored);
    } else {
      EXPECT_TRUE(r.stored.empty());
      EXPECT_EQ(r.recorder.shortcut(), HandoffShortcut::defaultShortcut());
    }
  }
}

TEST(HandoffShortcutRecorderTest, KeyPressesPassOnWhileIdle) {
  Recorded r;
  // The same keys would be recorded during recording; while idle they are passed on and nothing is
  // stored.
  EXPECT_EQ(r.recorder.handleKeyDown({kKeyK, kControl, "k"}), RecorderKeyOutcome::passedOn);
  r.recorder.toggleRecording();
  EXPECT_TRUE(r.recorder.isRecording());
  r.recorder.toggleRecording();
  EXPECT_FALSE(r.recorder.isRecording());
  EXPECT_EQ(r.recorder.handleKeyDown({kKeyK, kControl, "k"}), RecorderKeyOutcome::passedOn);
  EXPECT_TRUE(r.stored.empty());
}

TEST(HandoffShortcutRecorderTest, AStoredShortcutWithoutControlOptionOrCommandShowsAsTheDefault) {
  const HandoffShortcut custom{kKeyK, kControl | kShift, "K"};
  // The rule for key presses also holds for the initial value: with Shift or caps lock alone it is
  // replaced by the default, while Control with Shift is kept whole.
  const std::vector<std::pair<std::optional<HandoffShortcut>, HandoffShortcut>> cases{
      {std::nullopt, HandoffShortcut::defaultShortcut()},
      {HandoffShortcut{kKeyK, kShift, "K"}, HandoffShortcut::defaultShortcut()},
      {HandoffShortcut{kKeyK, kCapsLock, "K"}, HandoffShortcut::defaultShortcut()},
      {custom, custom},
  };
  for (const auto& [stored, shown] : cases) {
    Recorded r(stored);
    EXPECT_EQ(r.recorder.shortcut(), shown);
  }
}

TEST(HandoffShortcutRecorderTest, ButtonLabelAndResetFollowTheState) {
  Recorded r;
  EXPECT_EQ(r.recorder.buttonLabel(), "Ctrl+Alt+Super+H");
  EXPECT_FALSE(r.recorder.showsResetButton());

  r.recorder.startRecording();
  EXPECT_EQ(r.recorder.buttonLabel(), "Type Shortcut\u2026");
  EXPECT_FALSE(r.recorder.showsResetButton());
  ASSERT_EQ(r.recorder.handleKeyDown({kKeyK, kControl | kOption | kShift | kCommand, "k"}),
            RecorderKeyOutcome::recorded);
  EXPECT_EQ(r.recorder.buttonLabel(), "Ctrl+Alt+Shift+Super+K");
  EXPECT_TRUE(r.recorder.showsResetButton());

  r.recorder.startRecording();
  // Reset is hidden during recording even though the current shortcut is a custom one. Stopping
  // without a key press keeps that shortcut, so the button returns.
  EXPECT_FALSE(r.recorder.showsResetButton());
  r.recorder.stopRecording();
  EXPECT_TRUE(r.recorder.showsResetButton());

  r.recorder.resetToDefault();
  // A reset goes through the store callback like a recorded shortcut, so the default is stored
  // explicitly.
  EXPECT_EQ(r.stored.back(), HandoffShortcut::defaultShortcut());
  EXPECT_EQ(r.recorder.buttonLabel(), "Ctrl+Alt+Super+H");
  EXPECT_FALSE(r.recorder.showsResetButton());

  // Only the exact default hides Reset: the same keys with an extra flag bit are another shortcut.
  Recorded extra(HandoffShortcut{4, kControl | kOption | kCommand | kCapsLock, "H"});
  EXPECT_TRUE(extra.recorder.showsResetButton());
}

}  // namespace
}  // namespace quillmere
