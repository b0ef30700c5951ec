/*
 * Sends remote-control messages to an input service and checks which desktop events come out, in
 * what order and when. Handling runs on a queue under virtual time: runUntilIdle does what is due
 * now, and advanceBy lets settle pauses and clipboard waits pass. A test arranges the windows,
 * focus, layout or clipboard first, sends its messages, then reads the recorder's events and the
 * desktop's list of raised windows. The outcome of a message comes back through the callback of
 * its Delivery, and the origin in that Delivery decides which messages wait for one another.
 */
#include "control/RemoteInputInjectionService.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <tuple>

#include "base/SystemLog.h"
#include "base/VirtualScheduler.h"
#include "platform/sim/SimulatedDesktop.h"
#include "platform/sim/SimulatedEventRecorder.h"
#include "platform/sim/SimulatedKeyboardLayouts.h"
#include "platform/sim/SimulatedPasteboard.h"
#include "support/ManualExecutor.h"
#include "support/Unowned.h"

namespace quillmere {
namespace {

using Kind = RemoteControlMessage::Kind;
using Modifier = RemoteControlMessage::Modifier;
using Key = RemoteControlMessage::Key;
using Strings = std::vector<std::string>;

constexpr std::int32_t kInputPID = 100;
constexpr std::int32_t kOtherPID = 200;
constexpr std::int32_t kInputHostPID = 300;
constexpr std::uint32_t kInputWindow = 7;
// Spans x from 100 to 900 and y from 200 to 800, so the normalised point (0.5, 0.5) is (500, 500).
constexpr Rect kInputBounds{100, 200, 800, 600};

control::Input message(Kind kind, double x = 0, double y = 0) {
  control::Input made;
  made.kind = kind;
  made.normalizedX = x;
  made.normalizedY = y;
  return made;
}

control::Input text(Kind kind, std::string value) {
  control::Input made = message(kind);
  made.text = std::move(value);
  return made;
}

// Sent at the centre of the window, so the pointer move before each scroll goes to (500, 500).
control::Input scroll(double dx, double dy) {
  control::Input made = message(Kind::scroll, 0.5, 0.5);
  made.scrollDeltaX = dx;
  made.scrollDeltaY = dy;
  return made;
}

class RemoteInputInjectionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_.addApplication({.processID = kInputPID, .localizedName = "Pages"});
    desktop_.addApplication({.processID = kOtherPID, .localizedName = "Mail"});
    // Overlaps the Pages window between (100, 200) and (400, 400). A point such as (300, 350) is
    // covered once Mail is in front, while (500, 500) never is.
    desktop_.addWindow({.number = 9, .processID = kOtherPID, .ownerName = "Mail", .bounds = {0, 0, 400, 400}});
    // A window added later lies in front, so this one starts above Mail.
    desktop_.addWindow({.number = kInputWindow, .processID = kInputPID, .ownerName = "Pages", .bounds = kInputBounds});
    desktop_.setFrontmostApplication(kInputPID);
    // The decoy comes first in the list, so code that simply took the first element would pick the
    // wrong window.
    desktop_.setAccessibleWindows(kInputPID, {SimulatedElement::window("Other", {0, 0, 50, 50}).tag("other"),
                                              SimulatedElement::windowOf(kInputWindow).tag("window")});
  }

  MirrorWindow window() const {
    MirrorWindow made;
    made.id = kInputWindow;
    made.processID = kInputPID;
    made.frame = kInputBounds;
    return made;
  }

  // Runs what is due at the current time only. Input held back by a settle pause stays unposted
  // until the test advances the clock.
  void handle(const control::Input& sent, std::optional<Rect> screenFrame = kInputBounds) {
    service_.handle(sent, window(), screenFrame);
    scheduler_.runUntilIdle();
  }

  // The one desktop serves as the last three services. The fixture keeps ownership of everything
  // passed here, so these objects must outlive the service.
  RemoteInputInjectionService::Services services() {
    return {test::unowned(recorder_), test::unowned(layouts_), test::unowned(desktop_), test::unowned(desktop_),
            test::unowned(desktop_)};
  }

  Strings posted() const { return recorder_.descriptions(); }

  // Two presses and releases at the points, `gap` seconds apart: the click states of the presses.
  std::vector<std::int64_t> pressStates(const std::vector<std::pair<double, double>>& points, double gap) {
    std::vector<std::int64_t> states;
    for (const auto& [x, y] : points) {
      // Cleared for each round, so that the first event below is this round's press.
      recorder_.clear();
      handle(message(Kind::pointerDown, x, y));
      handle(message(Kind::pointerUp, x, y));
      states.push_back(std::get<MouseEvent>(recorder_.events().front()).clickState);
      // Time passes only here, so consecutive presses lie exactly `gap` apart.
      scheduler_.advanceBy(gap);
    }
    return states;
  }

  VirtualScheduler scheduler_;
  SimulatedDesktop desktop_;
  SimulatedEventRecorder recorder_;
  SimulatedKeyboardLayouts layouts_;
  std::shared_ptr<Executor> inputQueue_ = scheduler_.makeQueue("input");
  // Last of the members: it is built from all of those above and destroyed before them.
  RemoteInputInjectionService service_{services(), inputQueue_, scheduler_.clock(), kInputHostPID};
};

TEST_F(RemoteInputInjectionServiceTest, MapsTheNormalisedPointOntoTheScreenRectangleUnclamped) {
  // 100 + 0.5 * 800 and 200 + 0.5 * 600 are both 500. The move gives 100 + 1.5 * 800 = 1300 and
  // 200 - 0.25 * 600 = 50, outside the window and left so, since a drag may leave it. The button
  // is still down, which makes the move a drag.
  handle(message(Kind::pointerDown, 0.5, 0.5));
  handle(message(Kind::pointerMove, 1.5, -0.25), std::nullopt);
  EXPECT_EQ(posted(), (Strings{"mouseDown 500,500 click 1", "mouseDragged 1300,50 click 0"}));
}

TEST_F(RemoteInputInjectionServiceTest, WithoutAScreenRectangleMapsByTheListedBoundsThenTheStoredFrame) {
  MirrorWindow stale = window();
  // Differs from the listed bounds on purpose, so the result shows which of the two was used.
  stale.frame = {0, 0, 100, 100};
  service_.handle(message(Kind::pointerMove, 0.5, 0.5), stale, std::nullopt);
  scheduler_.runUntilIdle();
  // Takes the window off the list, leaving only the stored frame: 0.5 * 100 = 50.
  desktop_.closeWindow(kInputWindow);
  service_.handle(message(Kind::pointerMove, 0.5, 0.5), stale, std::nullopt);
  scheduler_.runUntilIdle();
  EXPECT_EQ(posted(), (Strings{"mouseMoved 500,500 click 0", "mouseMoved 50,50 click 0"}));
}

TEST_F(RemoteInputInjectionServiceTest, CountsQuickNearbyPressesAsDoubleClicksButNeverTriple) {
  // (0.5, 0.5) is (500, 500); 0.005 of 800 points is 4 and of 600 points 3: 5 points apart.
  EXPECT_EQ(pressStates({{0.5, 0.5}, {0.505, 0.505}, {0.5, 0.5}}, 0.2), (std::vector<std::int64_t>{1, 2, 2}));
  // Far longer than the double-click interval, so the last press of one series cannot pair with
  // the first of the next.
  scheduler_.advanceBy(10);
  // 7 points apart along x.
  EXPECT_EQ(pressStates({{0.5, 0.5}, {0.50875, 0.5}}, 0.2), (std::vector<std::int64_t>{1, 1}));
  scheduler_.advanceBy(10);
  // Slower than the double-click interval (half a second here).
  EXPECT_EQ(pressStates({{0.5, 0.5}, {0.5, 0.5}}, 0.6), (std::vector<std::int64_t>{1, 1}));
  scheduler_.advanceBy(10);
  // Changed after the service was built: the same gap of 0.6 now counts as double, so the interval
  // is not fixed at construction.
  recorder_.setDoubleClickInterval(1.0);
  EXPECT_EQ(pressStates({{0.5, 0.5}, {0.5, 0.5}}, 0.6), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(RemoteInputInjectionServiceTest, ADragPostsDragEventsAndNeverBeginsADoubleClick) {
  handle(message(Kind::pointerDown, 0.5, 0.5));
  handle(message(Kind::pointerMove, 0.515625, 0.5));  // 12.5 points to the right
  handle(message(Kind::pointerUp, 0.515625, 0.5));
  // Same place and no time passed since the release, yet it is click 1: a press that became a drag
  // is not the first half of a double click.
  handle(message(Kind::pointerDown, 0.515625, 0.5));
  handle(message(Kind::pointerUp, 0.515625, 0.5));
  EXPECT_EQ(posted(),
            (Strings{"mouseDown 500,500 click 1", "mouseDragged 512.5,500 click 0", "mouseUp 512.5,500 click 1",
                     "mouseDown 512.5,500 click 1", "mouseUp 512.5,500 click 1"}));
}

TEST_F(RemoteInputInjectionServiceTest, SmallMovesKeepAClickAndMovesWithoutAPressAreMoves) {
  handle(message(Kind::pointerMove, 0.5, 0.5));
  // Still posted, with click state 1, although nothing was pressed.
  handle(message(Kind::pointerUp, 0.5, 0.5));  // a release without a press
  handle(message(Kind::pointerDown, 0.5, 0.5));
  handle(message(Kind::pointerMove, 0.505, 0.5));  // 4 points: still a click
  handle(message(Kind::pointerUp, 0.505, 0.5));
  // 4 points from the press before and no time later, so this is click 2: the small move has not
  // broken the pair.
  handle(message(Kind::pointerDown, 0.505, 0.5));
  EXPECT_EQ(posted(),
            (Strings{"mouseMoved 500,500 click 0", "mouseUp 500,500 click 1", "mouseDown 500,500 click 1",
                     "mouseDragged 504,500 click 0", "mouseUp 504,500 click 1", "mouseDown 504,500 click 2"}));
}

TEST_F(RemoteInputInjectionServiceTest, ScrollIsClampedTruncatedAndSkippedWhenNothingIsLeft) {
  // Each delta is held within 320 either way and cut to a whole number towards zero: 30.2 becomes
  // 30, while 0.4 and -0.9 both become 0 and leave only the pointer move. Not-a-number counts as 0
  // and infinity as 320. The vertical delta is wheel1 and the horizontal one wheel2.
  const std::pair<std::pair<double, double>, Strings> cases[] = {
      {{0.4, -0.9}, {"mouseMoved 500,500 click 0"}},
      {{0, -1000}, {"mouseMoved 500,500 click 0", "scroll wheel1 -320 wheel2 0"}},
      {{12.7, 30.2}, {"mouseMoved 500,500 click 0", "scroll wheel1 30 wheel2 12"}},
      {{std::nan(""), std::numeric_limits<double>::infinity()},
       {"mouseMoved 500,500 click 0", "scroll wheel1 320 wheel2 0"}},
  };
  for (const auto& [delta, expected] : cases) {
    recorder_.clear();
    handle(scroll(delta.first, delta.second));
    EXPECT_EQ(posted(), expected) << delta.first << ", " << delta.second;
  }
  handle(scroll(0, 40));
  auto wheel = std::get<ScrollWheelEvent>(recorder_.events().back());
  // The recorder's text shows only the two wheel values, so the event is compared as a whole here.
  EXPECT_EQ(wheel, (ScrollWheelEvent{40, 0, true, 40, 0}));
}

TEST_F(RemoteInputInjectionServiceTest, TypesThroughTheLayoutWithShiftAroundShiftedKeysAndReturnForLineFeeds) {
  handle(text(Kind::textInput, "Hi\n"));
  // Shift, key 56, goes down before the H and comes up before the i, so the i has no flags. The
  // line feed is typed on key 36, Return.
  EXPECT_EQ(posted(), (Strings{"flags 56 down 0x20000", "key 4 down 0x20000", "key 4 up 0x20000", "flags 56 up 0x0",
                               "key 34 down 0x0", "key 34 up 0x0", "key 36 down 0x0", "key 36 up 0x0"}));
}

TEST_F(RemoteInputInjectionServiceTest, TypesWhatTheLayoutLacksAsUnicodeChunksOfWholeCharacters) {
  // Only the accented letter is missing from this layout; tab, space and the plain letters keep
  // their own keys, and the order of the text is kept across the two ways of typing.
  const std::pair<std::string, Strings> cases[] = {
      {"a\xc3\xa9\t b",
       {"key 0 down 0x0", "key 0 up 0x0", "text \"\xc3\xa9\" down", "text \"\xc3\xa9\" up", "key 48 down 0x0",
        "key 48 up 0x0", "key 49 down 0x0", "key 49 up 0x0", "key 11 down 0x0", "key 11 up 0x0"}},
      // A carriage return is not a line feed.
      {"\r\n", {"text \"\r\n\" down", "text \"\r\n\" up"}},
  };
  for (const auto& [typed, expected] : cases) {
    recorder_.clear();
    handle(text(Kind::textInput, typed));
    EXPECT_EQ(posted(), expected);
  }

  // A chunk holds a piece's characters at most (4), and 20 UTF-16 units at most.
  static_assert(RemoteInputInjectionService::pieceLength == 4);
  auto repeated = [](std::string_view character, int times, std::string text = {}) {
    for (int i = 0; i < times; ++i) text += character;
    return text;
  };
  // A rainbow flag: four code points, six UTF-16 units, one character.
  const std::string flag = "\xf0\x9f\x8f\xb3\xef\xb8\x8f\xe2\x80\x8d\xf0\x9f\x8c\x88";
  // Sizes in UTF-16 units. Five faces are four of 2 units, then one: 8 and 2. An accented letter
  // and four faces make 1 + 3 * 2 = 7, then 2. Four flags would be 24 units, over the limit of 20,
  // so three go first with 18 and the last with 6.
  const std::pair<std::string, std::vector<std::size_t>> chunks[] = {
      {repeated("\xc3\xa9", 10), {4, 4, 2}},
      // Each face needs two UTF-16 units and is never split.
      {repeated("\xf0\x9f\x98\x80", 5), {8, 2}},
      {repeated("\xf0\x9f\x98\x80", 4, "\xc3\xa9"), {7, 2}},
      {repeated(flag, 4), {18, 6}},
  };
  for (const auto& [typed, sizes] : chunks) {
    recorder_.clear();
    handle(text(Kind::textInput, typed));
    std::vector<std::size_t> downs;
    for (const PostedEvent& event : recorder_.events()) {
      // Throws if any event is not a keyboard event, so a stray mouse event fails the test too.
      const auto& key = std::get<KeyboardEvent>(event);
      EXPECT_EQ(key.virtualKey, 0);
      EXPECT_EQ(key.flags, 0u);
      // Each chunk is posted as a press and a release with the same text, so only presses are
      // counted.
      if (key.keyDown) downs.push_back(key.unicodeString.size());
    }
    EXPECT_EQ(downs, sizes);
  }
}

TEST_F(RemoteInputInjectionServiceTest, WithAnInputMethodEverythingButLineFeedsAndTabsIsUnicode) {
  layouts_.setInputMethodActive(true);
  // These letters have keys on the layout but are sent as text all the same. The line feed keeps
  // its key and therefore splits the text in two.
  handle(text(Kind::textInput, "ab\ncd"));
  EXPECT_EQ(posted(), (Strings{"text \"ab\" down", "text \"ab\" up", "key 36 down 0x0", "key 36 up 0x0",
                               "text \"cd\" down", "text \"cd\" up"}));
}

TEST_F(RemoteInputInjectionServiceTest, ALayoutSwitchBetweenTwoCharactersTakesEffectAtOnce) {
  layouts_.addLayout(SimulatedKeyLayout::swappedZYWithDeadGrave());
  // Switches layouts in the middle of the text, when the first z has been found on key 6 already.
  // The second is then found on key 16, so the layout may not be looked up once for the whole
  // text.
  layouts_.onLayoutLookup([&](std::size_t lookup) {
    if (lookup == 1) layouts_.select("test.us-zy-dead-grave");
  });
  handle(text(Kind::textInput, "zz"));
  EXPECT_EQ(posted(), (Strings{"key 6 down 0x0", "key 6 up 0x0", "key 16 down 0x0", "key 16 up 0x0"}));
}

TEST_F(RemoteInputInjectionServiceTest, EmptyOrMissingTextAndKeysPostNothing) {
  // In turn: no text, an empty text, no key, and a kind that is no input at all.
  handle(message(Kind::textInput));
  handle(text(Kind::textInput, ""));
  handle(message(Kind::keyPress));
  handle(message(Kind::requestWindowList));
  EXPECT_TRUE(posted().empty());
}

TEST_F(RemoteInputInjectionServiceTest, KeyPressIgnoresTheMessageModifiers) {
  control::Input press = message(Kind::keyPress);
  press.key = Key::deleteBackward;
  // The expected events carry no flag: modifiers count for chords, not for single key presses.
  press.modifiers = std::vector{Modifier::command};
  handle(press);
  EXPECT_EQ(posted(), (Strings{"key 51 down 0x0", "key 51 up 0x0"}));
}

TEST_F(RemoteInputInjectionServiceTest, ChordsHoldTheirModifiersInAFixedOrder) {
  control::Input arrow = message(Kind::keyChord);
  arrow.key = Key::leftArrow;
  // Command is given twice and ahead of Shift, yet each is held once, Shift (56) down first and up
  // last. The flags add up while both are held: 0x20000 | 0x100000 = 0x120000.
  arrow.modifiers = std::vector{Modifier::command, Modifier::command, Modifier::shift};
  control::Input copy = text(Kind::keyChord, "c");
  copy.modifiers = std::vector{Modifier::command};
  // The capital brings Shift with it, though only Command is listed, so the events equal those of
  // Command and Shift with c.
  control::Input upper = text(Kind::keyChord, "C");
  upper.modifiers = std::vector{Modifier::command};
  control::Input unknown = text(Kind::keyChord, "\xc3\xa9");
  unknown.modifiers = std::vector{Modifier::command};

  // A chord needs a key or exactly one character. Two characters, or neither key nor text, post
  // nothing, not even the modifiers.
  const std::pair<control::Input, Strings> cases[] = {
      {arrow,
       {"flags 56 down 0x20000", "flags 55 down 0x120000", "key 123 down 0x120000", "key 123 up 0x120000",
        "flags 55 up 0x20000", "flags 56 up 0x0"}},
      {copy, {"flags 55 down 0x100000", "key 8 down 0x100000", "key 8 up 0x100000", "flags 55 up 0x0"}},
      {upper,
       {"flags 56 down 0x20000", "flags 55 down 0x120000", "key 8 down 0x120000", "key 8 up 0x120000",
        "flags 55 up 0x20000", "flags 56 up 0x0"}},
      {text(Kind::keyChord, "ab"), {}},
      {message(Kind::keyChord), {}},
      // No key gives it, not even on the US keys: there is no shortcut to press.
      {unknown, {}},
  };
  for (const auto& [chord, expected] : cases) {
    recorder_.clear();
    handle(chord);
    EXPECT_EQ(posted(), expected) << chord.text.value_or("(key)");
  }
}

TEST_F(RemoteInputInjectionServiceTest, ChordCharactersUseTheKeyThatGivesThemWithCommandHeld) {
  layouts_.addLayout(SimulatedKeyLayout::dvorakWithCommandQwerty());
  // Without modifiers this layout has c on another key than with Command held. The chord must look
  // it up as it will be pressed, which gives key 8, the same as on the US layout.
  layouts_.select("test.dvorak-command-qwerty");
  control::Input copy = text(Kind::keyChord, "c");
  copy.modifiers = std::vector{Modifier::command};
  handle(copy);
  EXPECT_EQ(posted(),
            (Strings{"flags 55 down 0x100000", "key 8 down 0x100000", "key 8 up 0x100000", "flags 55 up 0x0"}));
}

// Shortcuts are matched by what their key gives: on a layout whose keys give no Latin letters, the
// chord goes on a key that types the letter itself (a lent key code on X11), with Shift for a
// capital; a letter the layout does have keeps its key.
TEST_F(RemoteInputInjectionServiceTest, ChordLettersNoKeyOfTheLayoutGivesGoOnAKeyThatTypesThem) {
  layouts_.addLayout(SimulatedKeyLayout::cyrillic());
  layouts_.select("test.cyrillic");
  auto chord = [](std::string character, std::vector<Modifier> modifiers) {
    control::Input made = text(Kind::keyChord, std::move(character));
    made.modifiers = std::move(modifiers);
    return made;
  };
  // The letters a and z are not on this layout, so they are posted as text between the modifier
  // events. The capital is sent as a small "z" with Shift held. The Cyrillic letter has a key of
  // its own, 0, and uses it under Control.
  const std::pair<control::Input, Strings> cases[] = {
      {chord("a", {Modifier::command}),
       {"flags 55 down 0x100000", "text \"a\" down", "text \"a\" up", "flags 55 up 0x0"}},
      {chord("Z", {Modifier::command}),
       {"flags 56 down 0x20000", "flags 55 down 0x120000", "text \"z\" down", "text \"z\" up", "flags 55 up 0x20000",
        "flags 56 up 0x0"}},
      {chord("\xd1\x84", {Modifier::control}),
       {"flags 59 down 0x40000", "key 0 down 0x40000", "key 0 up 0x40000", "flags 59 up 0x0"}},
  };
  for (const auto& [sent, expected] : cases) {
    recorder_.clear();
    handle(sent);
    EXPECT_EQ(posted(), expected) << *sent.text;
  }
  recorder_.clear();
  // A paste is Command with v, so it follows the same rule and finds no key for the letter here.
  handle(message(Kind::pasteText));
  EXPECT_EQ(posted(), (Strings{"flags 55 down 0x100000", "text \"v\" down", "text \"v\" up", "flags 55 up 0x0"}));
}

TEST_F(RemoteInputInjectionServiceTest, PastePressesCommandV) {
  handle(message(Kind::pasteText));
  EXPECT_EQ(posted(),
            (Strings{"flags 55 down 0x100000", "key 9 down 0x100000", "key 9 up 0x100000", "flags 55 up 0x0"}));
}

// A paste with a text of its own presses the chord only while that text is still the host's on the
// clipboard, and its sender's later input waits until an application has taken it or the bound
// passed; another sender's input goes on meanwhile.
TEST_F(RemoteInputInjectionServiceTest, APasteHoldsItsSendersLaterInputUntilItsTextIsTaken) {
  using Outcome = RemoteInputInjectionService::Outcome;
  constexpr double kBound = RemoteInputInjectionService::pasteFetchBound;
  auto pasteboard = std::make_shared<SimulatedPasteboard>();
  std::shared_ptr<Executor> clipboardQueue = scheduler_.makeQueue("clipboard");
  control::Input selectAll = text(Kind::keyChord, "a");
  selectAll.modifiers = std::vector{Modifier::command};
  std::vector<std::string> log;
  // The sink refers to the local log, so the old one is put back at the end of the test. The
  // checks in between are EXPECTs, which do not return early and skip that.
  auto previousSink = setSystemLogSink([&](std::string_view line) { log.emplace_back(line); });

  struct Case {
    const char* name;
    // What happens to the clipboard once the paste's text is on it, before the chord.
    std::function<void()> meanwhile;
    // Seconds after the paste's turn at which the application takes the text; none: never.
    std::optional<double> fetchAfter;
    // V, A (the sender's next chord) and B (another phone's key): seconds after the paste's turn.
    std::optional<double> pasteChord;
    std::optional<double> nextChord;
    Outcome outcome;
    bool logged;
  };
  // When the text has been replaced, the chord is not pressed and the sender's next chord goes on
  // at once, as there is nothing to wait for. When nobody takes the text, the paste still counts
  // as posted and the wait of kBound is logged.
  const Case cases[] = {
      {"taken at once", [] {}, 0.05, 0, 0.05, Outcome::posted, false},
      {"taken late", [] {}, 0.6, 0, 0.6, Outcome::posted, false},
      {"never taken", [] {}, std::nullopt, 0, kBound, Outcome::posted, true},
      {"copied over before the chord", [&] { pasteboard->copy("someone else's"); }, std::nullopt, std::nullopt, 0,
       Outcome::failed, true},
      {"written over by the host before the chord", [&] { pasteboard->setString("later"); }, std::nullopt, std::nullopt,
       0, Outcome::failed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.clear();
    log.clear();
    pasteboard->setString("from the phone");
    // Keeps the change count from just after the text was written. Any later write, by another
    // program or by the host itself, moves the count on and so shows that the text was replaced.
    RemoteInputInjectionService::PastedText pasted{pasteboard, clipboardQueue, pasteboard->changeCount()};
    c.meanwhile();
    std::vector<Outcome> outcomes;
    service_.handle(message(Kind::pasteText), window(), kInputBounds,
                    {"A", [&](Outcome outcome) { outcomes.push_back(outcome); }, pasted});
    // From the same sender as the paste, so it has to wait for it. The escape below comes from B
    // and must not.
    service_.handle(selectAll, window(), kInputBounds, {"A", nullptr});
    control::Input escape = message(Kind::keyPress);
    escape.key = Key::escape;
    service_.handle(escape, window(), kInputBounds, {"B", nullptr});
    const double start = scheduler_.clock().steadySeconds();
    std::map<std::string, double> seen;
    bool fetched = false;
    // Runs for twice the bound, so that a chord that must never come would have had time to
    // appear.
    while (scheduler_.clock().steadySeconds() - start < 2 * kBound) {
      const double now = scheduler_.clock().steadySeconds() - start;
      // The application takes the text before the queue runs in this step, so the waiting chord
      // can go out in the same step. The 1e-9 allows for rounding in the repeated steps of 0.01.
      if (c.fetchAfter && !fetched && now >= *c.fetchAfter - 1e-9) {
        EXPECT_EQ(pasteboard->fetch(), "from the phone");
        fetched = true;
      }
      scheduler_.runUntilIdle();
      for (const std::string& event : posted()) {
        // The presses of V and A with Command held, and of Escape.
        if (event == "key 9 down 0x100000" || event == "key 0 down 0x100000" || event == "key 53 down 0x0") {
          // posted() returns everything since the clear each time; emplace does not overwrite, so
          // the first time an event was seen stays.
          seen.emplace(event, now);
        }
      }
      scheduler_.advanceBy(0.01);
    }
    // Posted within the step of 0.01 s at which it was due, or never.
    auto postedAt = [&](const std::string& event, std::optional<double> due) {
      auto found = seen.find(event);
      // An event that never came is right only if none was due, and one that came is wrong if none
      // was due.
      if (found == seen.end() || !due) return found == seen.end() && !due;
      return found->second >= *due - 1e-9 && found->second <= *due + 0.011;
    };
    EXPECT_TRUE(postedAt("key 9 down 0x100000", c.pasteChord));
    EXPECT_TRUE(postedAt("key 0 down 0x100000", c.nextChord));
    EXPECT_TRUE(postedAt("key 53 down 0x0", 0));
    // Exactly one outcome is reported for the paste, also when it failed.
    EXPECT_EQ(outcomes, std::vector{c.outcome});
    EXPECT_EQ(!log.empty(), c.logged) << (log.empty() ? "" : log.front());
    // Nothing is left waiting that could hold up the next case.
    EXPECT_FALSE(service_.isPaused());
  }
  setSystemLogSink(previousSink);
}

// A clipboard queue that does not say whether the paste's text is still there (it never runs its
// work here): the chord is never pressed unconfirmed, and the sender's input goes on after the bound.
TEST_F(RemoteInputInjectionServiceTest, APasteTheClipboardDoesNotConfirmIsNotPressed) {
  auto pasteboard = std::make_shared<SimulatedPasteboard>();
  pasteboard->setString("from the phone");
  auto silent = std::make_shared<test::ManualExecutor>();
  std::vector<RemoteInputInjectionService::Outcome> outcomes;
  service_.handle(message(Kind::pasteText), window(), kInputBounds,
                  {"A", [&](auto outcome) { outcomes.push_back(outcome); },
                   RemoteInputInjectionService::PastedText{pasteboard, silent, pasteboard->changeCount()}});
  control::Input escape = message(Kind::keyPress);
  escape.key = Key::escape;
  service_.handle(escape, window(), kInputBounds, {"A", nullptr});
  // Stops 0.01 s short of the bound; the next step ends 0.01 s past it. Between the two the paste
  // is given up as failed and the escape behind it is typed.
  scheduler_.advanceBy(RemoteInputInjectionService::pasteCheckBound - 0.01);
  EXPECT_TRUE(posted().empty());
  scheduler_.advanceBy(0.02);
  EXPECT_EQ(posted(), (Strings{"key 53 down 0x0", "key 53 up 0x0"}));
  EXPECT_EQ(outcomes, std::vector{RemoteInputInjectionService::Outcome::failed});
}

TEST_F(RemoteInputInjectionServiceTest, NothingIsRaisedAndNothingWaitsWhenTheWindowIsInFrontAtThePoint) {
  handle(message(Kind::pointerDown, 0.5, 0.5));
  handle(text(Kind::textInput, "a"));
  EXPECT_FALSE(service_.isPaused());
  // One event for the press of the pointer, two for the key.
  EXPECT_EQ(posted().size(), 3u);
  EXPECT_TRUE(desktop_.activations().empty());
  EXPECT_TRUE(desktop_.attributeWrites().empty());
  EXPECT_TRUE(desktop_.performedActions().empty());
}

TEST_F(RemoteInputInjectionServiceTest, ACoveredPointRaisesTheWindowAndInputWaitsForTheSettlePause) {
  desktop_.bringToFront(9);
  // (0.25, 0.25) is (300, 350), under the Mail window.
  handle(message(Kind::pointerDown, 0.25, 0.25));
  handle(message(Kind::pointerUp, 0.25, 0.25));
  // Both messages have been handled as far as they can be at this time: the window is raised, and
  // neither event is posted yet.
  EXPECT_TRUE(service_.isPaused());
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ(desktop_.activations(), (std::vector<SimulatedDesktop::Activation>{{kInputPID, activation::allWindows}}));
  std::vector<std::string> writes;
  for (const auto& write : desktop_.attributeWrites()) writes.push_back(write.attribute);
  EXPECT_EQ(writes, (Strings{"AXFrontmost", "AXFocusedWindow", "AXMain", "AXFocused"}));
  // The focused window is set to the element matched by its frame, not to the decoy listed before
  // it.
  EXPECT_EQ(desktop_.attributeWrites()[1].value, AXValue(desktop_.element("window")));
  ASSERT_EQ(desktop_.performedActions().size(), 1u);
  EXPECT_EQ(desktop_.performedActions()[0].element, desktop_.element("window"));

  // The pause ends between 0.07 and 0.09 s. Both held events then come out together and in the
  // order sent.
  scheduler_.advanceBy(0.07);
  EXPECT_TRUE(posted().empty());
  scheduler_.advanceBy(0.02);
  EXPECT_EQ(posted(), (Strings{"mouseDown 300,350 click 1", "mouseUp 300,350 click 1"}));
  EXPECT_FALSE(service_.isPaused());
}

// Accessibility finds a window by its frame, and a sibling in front may have the same one: the
// window itself is raised last, by its number, with accessibility or without.
TEST_F(RemoteInputInjectionServiceTest, ACoveredWindowEndsInFrontOfASiblingWithTheSameFrame) {
  for (bool trusted : {true, false}) {
    // A desktop of its own for each pass, so that the stacking order and the list of raised
    // windows start afresh.
    SimulatedDesktop desktop;
    desktop.addApplication({.processID = kInputPID, .localizedName = "Pages"});
    desktop.addWindow({.number = kInputWindow, .processID = kInputPID, .ownerName = "Pages", .bounds = kInputBounds});
    desktop.addWindow({.number = 8, .processID = kInputPID, .ownerName = "Pages", .bounds = kInputBounds});
    // Window 8 is listed first with an equal frame, and a tie goes to the earlier element, so
    // matching by frame alone would raise the sibling.
    desktop.setAccessibleWindows(kInputPID, {SimulatedElement::windowOf(8), SimulatedElement::windowOf(kInputWindow)});
    desktop.setFrontmostApplication(kInputPID);
    desktop.setProcessTrusted(trusted);
    RemoteInputInjectionService service({test::unowned(recorder_), test::unowned(layouts_), test::unowned(desktop),
                                         test::unowned(desktop), test::unowned(desktop)},
                                        inputQueue_, scheduler_.clock(), kInputHostPID);
    service.handle(message(Kind::pointerDown, 0.5, 0.5), window(), kInputBounds);
    scheduler_.runUntilIdle();
    EXPECT_EQ(desktop.stackingOrder().front(), kInputWindow) << "trusted " << trusted;
    EXPECT_EQ(desktop.raisedWindows(), std::vector<std::uint32_t>{kInputWindow}) << "trusted " << trusted;
    // Lets the pause run out while this pass's service and desktop still exist.
    scheduler_.advanceBy(RemoteInputInjectionService::focusSettleDelay);
  }
}

TEST_F(RemoteInputInjectionServiceTest, AnotherApplicationInFrontCoversEveryPoint) {
  // Mail's own window does not reach (500, 500). It is the application in front that makes the
  // point count as covered.
  desktop_.setFrontmostApplication(kOtherPID);
  handle(text(Kind::textInput, "a"));
  EXPECT_TRUE(posted().empty());
  scheduler_.advanceBy(RemoteInputInjectionService::focusSettleDelay);
  EXPECT_EQ(posted().size(), 2u);
  // With no application known to be in front, the point counts as covered as well.
  desktop_.setFrontmostApplication(std::nullopt);
  EXPECT_TRUE(service_.isPointCovered(window(), {500, 500}));
}

TEST_F(RemoteInputInjectionServiceTest, ACoveredScrollRaisesWithoutWaiting) {
  desktop_.setFrontmostApplication(kOtherPID);
  handle(scroll(0, 10));
  // Posted although the clock has not moved: a scroll raises the window but does not wait for it
  // to settle.
  EXPECT_EQ(posted(), (Strings{"mouseMoved 500,500 click 0", "scroll wheel1 10 wheel2 0"}));
  EXPECT_EQ(desktop_.activations().size(), 1u);
}

TEST_F(RemoteInputInjectionServiceTest, WithoutAccessibilityTheApplicationIsStillActivatedAndTheInputStillWaits) {
  desktop_.setProcessTrusted(false);
  desktop_.setFrontmostApplication(kOtherPID);
  handle(message(Kind::keyPress));  // no key: nothing, not even a raise
  control::Input escape = message(Kind::keyPress);
  escape.key = Key::escape;
  handle(escape);
  // One activation for two messages, so the one without a key caused none.
  EXPECT_EQ(desktop_.activations().size(), 1u);
  EXPECT_TRUE(desktop_.attributeWrites().empty());
  EXPECT_TRUE(posted().empty());
  scheduler_.advanceBy(RemoteInputInjectionService::focusSettleDelay);
  EXPECT_EQ(posted(), (Strings{"key 53 down 0x0", "key 53 up 0x0"}));
}

// Keys go where the keyboard focus is, which may be another window of the same application while
// nothing covers the selected one: before keys, text, chords and pastes the selected window is
// raised (activating it) unless it holds the focus, and they wait for the settle pause.
TEST_F(RemoteInputInjectionServiceTest, KeysWaitUntilTheWindowHoldsTheFocusWhenASiblingHadIt) {
  constexpr std::uint32_t kSibling = 8;
  control::Input escape = message(Kind::keyPress);
  escape.key = Key::escape;
  control::Input undo = text(Kind::keyChord, "z");
  undo.modifiers = std::vector{Modifier::command};
  const control::Input keys[] = {text(Kind::textInput, "hello"), escape, undo, message(Kind::pasteText)};
  for (const control::Input& sent : keys) {
    // Beside the window, not over it: the window is not covered anywhere.
    desktop_.addWindow(
        {.number = kSibling, .processID = kInputPID, .ownerName = "Pages", .bounds = {950, 50, 300, 300}});
    // The ASSERTs make sure that each pass really has the case in question: nothing over the
    // window, yet the focus elsewhere. Otherwise the checks below could pass for the wrong reason.
    ASSERT_FALSE(service_.isPointCovered(window(), {500, 500}));
    ASSERT_EQ(desktop_.holdsKeyboardFocus(kInputWindow), false);
    recorder_.clear();
    handle(sent);
    EXPECT_EQ(desktop_.raisedWindows().back(), kInputWindow) << caseName(sent.kind);
    EXPECT_TRUE(posted().empty()) << caseName(sent.kind);
    scheduler_.advanceBy(RemoteInputInjectionService::focusSettleDelay);
    EXPECT_FALSE(posted().empty()) << caseName(sent.kind);
    EXPECT_EQ(desktop_.holdsKeyboardFocus(kInputWindow), true);
    // Closed so that the next pass can add it again and have it take the focus anew.
    desktop_.closeWindow(kSibling);
  }
  // Holding the focus, nothing is raised again.
  const std::size_t raised = desktop_.raisedWindows().size();
  handle(text(Kind::textInput, "a"));
  EXPECT_EQ(desktop_.raisedWindows().size(), raised);
}

// A paste whose window first has to take the focus looks at the clipboard once it holds it: a copy
// another program makes while the window settles is not pasted.
TEST_F(RemoteInputInjectionServiceTest, APasteLooksAtTheClipboardOnlyOnceTheWindowHoldsTheFocus) {
  using Outcome = RemoteInputInjectionService::Outcome;
  constexpr std::uint32_t kSibling = 8;
  // The new window takes the focus by being added, so the paste has to raise its own window first.
  desktop_.addWindow({.number = kSibling, .processID = kInputPID, .ownerName = "Pages", .bounds = {950, 50, 300, 300}});
  ASSERT_EQ(desktop_.holdsKeyboardFocus(kInputWindow), false);
  auto pasteboard = std::make_shared<SimulatedPasteboard>();
  pasteboard->setString("from the phone");
  RemoteInputInjectionService::PastedText pasted{pasteboard, scheduler_.makeQueue("clipboard"),
                                                 pasteboard->changeCount()};
  std::vector<Outcome> outcomes;
  service_.handle(message(Kind::pasteText), window(), kInputBounds,
                  {"A", [&](Outcome outcome) { outcomes.push_back(outcome); }, pasted});
  // The paste is now in its settle pause. Its change count dates from before the copy that
  // follows, so a look at the clipboard after the pause finds the text replaced.
  scheduler_.runUntilIdle();
  pasteboard->copy("someone else's");
  // Long enough for the pause and for the clipboard check after it, so a chord still to come would
  // have been posted.
  scheduler_.advanceBy(RemoteInputInjectionService::focusSettleDelay + RemoteInputInjectionService::pasteCheckBound);
  EXPECT_EQ(desktop_.holdsKeyboardFocus(kInputWindow), true);
  const Strings events = posted();
  EXPECT_EQ(std::count(events.begin(), events.end(), "key 9 down 0x100000"), 0);
  EXPECT_EQ(outcomes, std::vector{Outcome::failed});
  desktop_.closeWindow(kSibling);
}

// Keys never go to a window the phone did not choose: a window that does not take the focus is
// activated twice, a settle pause apart, and then gets none of the message; the next message tries
// afresh.
TEST_F(RemoteInputInjectionServiceTest, AWindowThatDoesNotTakeTheFocusGetsNoKeysOfTheMessage) {
  using Outcome = RemoteInputInjectionService::Outcome;
  control::Input escape = message(Kind::keyPress);
  escape.key = Key::escape;
  control::Input undo = text(Kind::keyChord, "z");
  undo.modifiers = std::vector{Modifier::command};
  // Three slices long: giving up must end the whole text, not just the slice that was due.
  const control::Input keys[] = {text(Kind::textInput, std::string(3 * RemoteInputInjectionService::sliceLength, 'a')),
                                 escape, undo, message(Kind::pasteText)};
  for (const control::Input& sent : keys) {
    SCOPED_TRACE(caseName(sent.kind));
    SimulatedDesktop desktop;
    desktop.addApplication({.processID = kInputPID, .localizedName = "Pages"});
    desktop.addWindow({.number = kInputWindow, .processID = kInputPID, .ownerName = "Pages", .bounds = kInputBounds});
    desktop.setFrontmostApplication(kInputPID);
    desktop.refuseKeyboardFocus(kInputWindow);
    RemoteInputInjectionService service({test::unowned(recorder_), test::unowned(layouts_), test::unowned(desktop),
                                         test::unowned(desktop), test::unowned(desktop)},
                                        inputQueue_, scheduler_.clock(), kInputHostPID);
    std::vector<Outcome> outcomes;
    auto record = [&] {
      return RemoteInputInjectionService::Delivery{"", [&](Outcome done) { outcomes.push_back(done); }};
    };
    recorder_.clear();
    service.handle(sent, window(), kInputBounds, record());
    scheduler_.runUntilIdle();
    // The first activation comes at once and the second after one settle pause. A further second
    // brings no third, so the service does not keep pulling the window forward.
    EXPECT_EQ(desktop.raisedWindows().size(), 1u);
    scheduler_.advanceBy(RemoteInputInjectionService::focusSettleDelay);
    EXPECT_EQ(desktop.raisedWindows().size(), 2u);
    scheduler_.advanceBy(1);
    EXPECT_EQ(desktop.raisedWindows().size(), 2u);
    EXPECT_TRUE(posted().empty());
    EXPECT_EQ(outcomes, std::vector{Outcome::failed});

    desktop.refuseKeyboardFocus(kInputWindow, false);
    // Sent again on the same service. Once the window takes the focus again, the input goes out
    // without moving the clock, so the failure before has left no wait behind.
    service.handle(sent, window(), kInputBounds, record());
    scheduler_.runUntilIdle();
    EXPECT_FALSE(posted().empty());
    EXPECT_EQ(outcomes, (std::vector{Outcome::failed, Outcome::posted}));
  }
}

// The window manager gives the focus in its own time: one that has done so by the end of the
// settle pause has the keys, and is activated only once.
TEST_F(RemoteInputInjectionServiceTest, TheFocusIsJudgedAfterTheSettlePause) {
  desktop_.refuseKeyboardFocus(kInputWindow);
  // 100 characters take more than one slice of 64, and the single activation checked below has to
  // be enough for both.
  handle(text(Kind::textInput, std::string(100, 'a')));
  scheduler_.advanceBy(RemoteInputInjectionService::focusSettleDelay / 2);
  // The focus becomes possible halfway through the pause. A verdict given right after the raise
  // would already have counted this as a refusal.
  desktop_.refuseKeyboardFocus(kInputWindow, false);
  scheduler_.advanceBy(1);
  EXPECT_EQ(desktop_.raisedWindows(), std::vector<std::uint32_t>{kInputWindow});
  // A press and a release for each of the 100 characters.
  EXPECT_EQ(posted().size(), 200u);
}

// The focus moves to another application's window while a long text is typed, once or twice: the
// host sees it before the next piece, typing at most that piece into the other window, and
// activates the selected window again before it types on.
TEST_F(RemoteInputInjectionServiceTest, AFocusMovedWhileATextIsTypedTakesAtMostAPieceWithIt) {
  constexpr std::size_t kLength = 1000;
  // The characters, counted from 1, at whose lookup the focus moves away.
  const std::vector<std::size_t> moves[] = {{1}, {100}, {100, 301}};
  for (const std::vector<std::size_t>& at : moves) {
    SCOPED_TRACE(::testing::PrintToString(at));
    recorder_.clear();
    desktop_.setFrontmostApplication(kInputPID);
    // The desktop's list grows over all passes, so the raises of this pass are the difference.
    const std::size_t raisedBefore = desktop_.raisedWindows().size();
    // The layout is looked up for each character before it is posted.
    std::size_t lookups = 0;
    std::vector<std::size_t> typedAtMove;
    layouts_.onLayoutLookup([&](std::size_t) {
      ++lookups;
      if (std::find(at.begin(), at.end(), lookups) == at.end()) return;
      desktop_.setFrontmostApplication(kOtherPID);
      // Two events per character. At lookup 100 the character itself is not posted yet, so this is
      // 99.
      typedAtMove.push_back(recorder_.events().size() / 2);
    });
    service_.handle(text(Kind::textInput, std::string(kLength, 'a')), window(), kInputBounds);
    std::vector<std::size_t> typedAtRaise;
    // A pause means that the service has noticed the move and raised the window. If the text ends
    // with fewer pauses than moves, the loop stops and the ASSERT on the size reports it.
    while (typedAtRaise.size() < at.size()) {
      scheduler_.runUntilIdle();
      if (!service_.isPaused()) break;
      typedAtRaise.push_back(recorder_.events().size() / 2);
      scheduler_.advanceBy(RemoteInputInjectionService::focusSettleDelay);
    }
    scheduler_.runUntilIdle();
    // The callback refers to locals of this pass, so it is removed before they go out of scope.
    layouts_.onLayoutLookup(nullptr);
    ASSERT_EQ(typedAtRaise.size(), at.size());
    ASSERT_EQ(typedAtMove.size(), at.size());
    for (std::size_t i = 0; i < at.size(); ++i) {
      // For a move at lookup 100, with 99 characters typed, the raise must come by character 103
      // at the latest.
      EXPECT_LE(typedAtRaise[i] - typedAtMove[i], RemoteInputInjectionService::pieceLength) << i;
    }
    EXPECT_EQ(desktop_.raisedWindows().size() - raisedBefore, at.size());
    // Every character is typed once: the interruption neither loses any nor repeats any.
    EXPECT_EQ(posted().size(), 2 * kLength);
  }
}

// Where the focus cannot be told, keys raise the window only when something covers it, as taps do.
TEST_F(RemoteInputInjectionServiceTest, WhereTheFocusCannotBeToldCoveringDecides) {
  desktop_.setKeyboardFocusKnown(false);
  // The same window beside the selected one that makes keys wait when the focus is known. Here it
  // changes nothing, since it covers no point of the selected one.
  desktop_.addWindow({.number = 8, .processID = kInputPID, .ownerName = "Pages", .bounds = {950, 50, 300, 300}});
  handle(text(Kind::textInput, "a"));
  EXPECT_TRUE(desktop_.raisedWindows().empty());
  EXPECT_EQ(posted().size(), 2u);
  desktop_.setFrontmostApplication(kOtherPID);
  handle(text(Kind::textInput, "a"));
  EXPECT_EQ(desktop_.raisedWindows(), std::vector<std::uint32_t>{kInputWindow});
}

// Another phone's tap may bring its window forward between two slices of a text: the next slice
// gives the text's window the focus back first.
TEST_F(RemoteInputInjectionServiceTest, ATextTakesTheFocusBackAfterAnotherPhonesTapTookIt) {
  MirrorWindow mail;
  mail.id = 9;
  mail.processID = kOtherPID;
  mail.frame = {0, 0, 400, 400};
  service_.handle(text(Kind::textInput, std::string(2 * RemoteInputInjectionService::sliceLength, 'a')), window(),
                  kInputBounds, {"A", nullptr});
  // No screen rectangle is given, so the listed bounds of the Mail window apply and its centre is
  // (200, 200).
  service_.handle(message(Kind::pointerDown, 0.5, 0.5), mail, std::nullopt, {"B", nullptr});
  scheduler_.runUntilIdle();
  scheduler_.advanceBy(1);
  // The tap raises Mail, and the second slice raises the text's window again. The first slice
  // needed no raise, as its window had the focus.
  EXPECT_EQ(desktop_.raisedWindows(), (std::vector<std::uint32_t>{9, kInputWindow}));
  Strings events = posted();
  // Two slices with two events per character, and one for the tap. The tap stands right behind the
  // first slice and does not cut into it.
  ASSERT_EQ(events.size(), 4 * RemoteInputInjectionService::sliceLength + 1);
  EXPECT_EQ(events[2 * RemoteInputInjectionService::sliceLength], "mouseDown 200,200 click 1");
  EXPECT_EQ(desktop_.holdsKeyboardFocus(kInputWindow), true);
}

TEST_F(RemoteInputInjectionServiceTest, TopmostWindowSkipsWindowsThatTakeNoInput) {
  desktop_.bringToFront(9);
  // Each value of the Mail window's entry that keeps it from covering, and the value it had.
  const std::tuple<std::string_view, std::optional<WindowListValue>, WindowListValue> cases[] = {
      {window_list::layer, std::int64_t{window_list::floatingLayer}, std::int64_t{0}},
      {window_list::alpha, 0.0, 1.0},
      {window_list::ownerPID, std::int64_t{kInputHostPID}, std::int64_t{kOtherPID}},
      {window_list::bounds, std::nullopt, boundsDictionary({0, 0, 400, 400})},
      {window_list::number, std::string("9"), std::int64_t{9}},
  };
  // Shows first that Mail is on top with its true values, so that each change below is what
  // removes it.
  ASSERT_EQ(service_.topmostWindow({300, 350}),
            (RemoteInputInjectionService::TopmostWindow{9, kOtherPID, {0, 0, 400, 400}}));
  for (const auto& [key, hiding, original] : cases) {
    desktop_.overrideWindowListValue(9, std::string(key), hiding);
    auto top = service_.topmostWindow({300, 350});
    ASSERT_TRUE(top) << key;
    EXPECT_EQ(top->number, kInputWindow) << key;
    // Put back, so that only one value is wrong at a time.
    desktop_.overrideWindowListValue(9, std::string(key), original);
  }
  // To the right of and below both windows.
  EXPECT_EQ(service_.topmostWindow({1000, 900}), std::nullopt);
  desktop_.setWindowListAvailable(false);
  EXPECT_EQ(service_.topmostWindow({300, 350}), std::nullopt);
}

TEST_F(RemoteInputInjectionServiceTest, WindowElementIsTheNearestFramedWindowTheEarlierOnATie) {
  AXElement application = desktop_.applicationElement(kInputPID);
  EXPECT_EQ(service_.windowElement(window(), application), desktop_.element("window"));
  MirrorWindow far = window();
  // Shifted by 50 each way, so no frame matches exactly; the nearest is still taken.
  far.frame = {150, 250, 800, 600};
  EXPECT_EQ(service_.windowElement(far, application), desktop_.element("window"));

  desktop_.setAccessibleWindows(kInputPID, {SimulatedElement::window("A", {10, 10, 10, 10}).tag("a"),
                                            SimulatedElement::window("B", {0, 0, 10, 10}).tag("b"),
                                            SimulatedElement::make("AXWindow").tag("frameless")});
  MirrorWindow between = window();
  // 5 points each way from both A at (10, 10) and B at (0, 0), with equal sizes. The tie goes to A
  // because it is listed first.
  between.frame = {5, 5, 10, 10};
  EXPECT_EQ(service_.windowElement(between, application), desktop_.element("a"));
  desktop_.failAttribute(application, "AXWindows", AXError::cannotComplete);
  EXPECT_EQ(service_.windowElement(between, application), std::nullopt);
}

TEST_F(RemoteInputInjectionServiceTest, ALongTextIsTypedInSlicesAndOnlyItsSendersTextIsDropped) {
  using Outcome = RemoteInputInjectionService::Outcome;
  std::vector<std::string> outcomes;
  auto from = [&](std::string origin, std::string name) {
    return RemoteInputInjectionService::Delivery{
        origin, [&outcomes, name](Outcome outcome) {
          // Indexed by the value of the outcome, so the names have to follow the order of the
          // enumeration.
          static constexpr const char* kNames[] = {"posted", "failed", "dropped"};
          outcomes.push_back(name + " " + kNames[static_cast<int>(outcome)]);
        }};
  };
  service_.handle(text(Kind::textInput, std::string(1000, 'a')), window(), kInputBounds, from("A", "long text"));
  service_.handle(message(Kind::pointerDown, 0.5, 0.5), window(), kInputBounds, from("A", "tap"));
  service_.handle(text(Kind::textInput, "b"), window(), kInputBounds, from("B", "other phone's text"));
  service_.handle(text(Kind::textInput, "c"), window(), kInputBounds, from("A", "queued text"));
  // The queue has not been run by the test up to here. A's two texts are affected; its tap and the
  // text from B must survive.
  service_.dropTyping("A");
  scheduler_.runUntilIdle();

  // The other phone's text had its turn after the first slice of the long one.
  EXPECT_EQ(outcomes, (Strings{"other phone's text posted", "long text dropped", "queued text dropped", "tap posted"}));
  Strings events = posted();
  const auto typedA = std::count(events.begin(), events.end(), "key 0 down 0x0");
  EXPECT_GE(typedA, std::ptrdiff_t(RemoteInputInjectionService::sliceLength));
  EXPECT_LT(typedA, 1000);
  // Whole keys only, and what the same phone sent after the text in order behind it.
  ASSERT_EQ(events.size(), std::size_t(typedA) * 2 + 3);
  const auto other = std::find(events.begin(), events.end(), "key 11 down 0x0") - events.begin();
  // A slice is two events per character, so B's key must start at a multiple of that: its text
  // never lands inside a slice.
  EXPECT_EQ(other % (2 * RemoteInputInjectionService::sliceLength), 0);
  EXPECT_LT(other, typedA * 2);
  EXPECT_EQ(events.back(), "mouseDown 500,500 click 1");
}

// Each phone's input in its own order, the phones in turns of a slice each (64 characters, or 64
// other messages), the one whose last turn lies furthest back first, also when it had nothing
// waiting for a while; a text's slice is never cut by another phone's input.
TEST_F(RemoteInputInjectionServiceTest, SendersTakeTurnsOfASliceEachAndKeepTheirOwnOrder) {
  const std::size_t slice = RemoteInputInjectionService::sliceLength;
  // 138 characters, so this text needs three turns: 64, 64 and 10.
  service_.handle(text(Kind::textInput, std::string(2 * slice + 10, 'a')), window(), kInputBounds, {"A", nullptr});
  service_.handle(message(Kind::pointerDown, 0.5, 0.5), window(), kInputBounds, {"B", nullptr});
  service_.handle(message(Kind::pointerUp, 0.5, 0.5), window(), kInputBounds, {"B", nullptr});
  service_.handle(text(Kind::textInput, std::string(slice + 1, 'b')), window(), kInputBounds, {"B", nullptr});
  control::Input escape = message(Kind::keyPress);
  escape.key = Key::escape;
  service_.handle(escape, window(), kInputBounds, {"C", nullptr});
  service_.handle(text(Kind::textInput, "c"), window(), kInputBounds, {"A", nullptr});
  scheduler_.runUntilIdle();

  // Runs of what each turn posted: A's keys "a", B's taps "tap" and keys "b", C's "esc".
  std::vector<std::pair<std::string, std::size_t>> turns;
  for (const std::string& event : posted()) {
    // Only key and pointer presses are named. Releases give an empty name and are skipped, so each
    // character or message counts once.
    std::string what = event == "key 0 down 0x0"        ? "a"
                       : event == "key 11 down 0x0"     ? "b"
                       : event == "key 8 down 0x0"      ? "c"
                       : event == "key 53 down 0x0"     ? "esc"
                       : event.starts_with("mouseDown") ? "tap"
                                                        : "";
    if (what.empty()) continue;
    if (!turns.empty() && turns.back().first == what) {
      ++turns.back().second;
    } else {
      turns.emplace_back(what, 1);
    }
  }
  // The press came alone (A went first with the release behind it), and B's later turn took the
  // release and 63 characters of its text.
  const std::vector<std::pair<std::string, std::size_t>> expected{{"a", slice},     {"tap", 1}, {"a", slice},
                                                                  {"b", slice - 1}, {"esc", 1}, {"a", 10},
                                                                  {"c", 1},         {"b", 2}};
  EXPECT_EQ(turns, expected);
}

TEST_F(RemoteInputInjectionServiceTest, TextWaitsWhileThePosterHasNoRoomAndEverythingBehindItWaitsToo) {
  std::string accents;
  for (int i = 0; i < 10; ++i) accents += "\xc3\xa9";
  // The poster takes at most 3 units of text at a time and then has no room for 0.25 s.
  recorder_.limitTextPosting(3, 0.25);
  handle(text(Kind::textInput, accents));
  // Needs no room for text itself, but must not overtake the text sent before it.
  handle(message(Kind::pointerDown, 0.5, 0.5));
  EXPECT_TRUE(service_.isPaused());
  EXPECT_EQ(posted(), (Strings{"text \"\xc3\xa9\xc3\xa9\xc3\xa9\" down", "text \"\xc3\xa9\xc3\xa9\xc3\xa9\" up"}));
  // Just short of the 0.25 s: nothing more may have been posted.
  scheduler_.advanceBy(0.24);
  EXPECT_EQ(posted().size(), 2u);
  // Chunks of 4, 4 and 2, each in parts of at most 3: 3 1 3 1 2.
  scheduler_.advanceBy(1);
  std::vector<std::size_t> parts;
  std::u16string typed;
  for (const PostedEvent& event : recorder_.events()) {
    const auto* key = std::get_if<KeyboardEvent>(&event);
    // Leaves out the pointer press and the releases, so each part of the text counts once.
    if (!key || !key->keyDown) continue;
    parts.push_back(key->unicodeString.size());
    typed += key->unicodeString;
  }
  EXPECT_EQ(parts, (std::vector<std::size_t>{3, 1, 3, 1, 2}));
  // The parts put together give the ten letters again, so nothing is lost or repeated where a
  // chunk is split.
  EXPECT_EQ(typed, std::u16string(10, u'\u00e9'));
  EXPECT_EQ(posted().back(), "mouseDown 500,500 click 1");
  EXPECT_FALSE(service_.isPaused());
}

TEST_F(RemoteInputInjectionServiceTest, AnEventThePosterCannotDeliverReachesTheCaller) {
  using Outcome = RemoteInputInjectionService::Outcome;
  std::vector<Outcome> outcomes;
  auto record = [&] {
    return RemoteInputInjectionService::Delivery{"", [&](Outcome outcome) { outcomes.push_back(outcome); }};
  };
  recorder_.setPostingAvailable(false);
  service_.handle(message(Kind::pointerDown, 0.5, 0.5), window(), kInputBounds, record());
  // One character with a key and one sent as text, so that both ways of posting are covered.
  service_.handle(text(Kind::textInput, "a\xc3\xa9"), window(), kInputBounds, record());
  scheduler_.runUntilIdle();
  EXPECT_EQ(outcomes, (std::vector{Outcome::failed, Outcome::failed}));
  recorder_.setPostingAvailable(true);
  service_.handle(text(Kind::textInput, "a\xc3\xa9"), window(), kInputBounds, record());
  scheduler_.runUntilIdle();
  // A failure does not stick: the same text goes through once the poster works again.
  EXPECT_EQ(outcomes.back(), Outcome::posted);
}

TEST_F(RemoteInputInjectionServiceTest, APauseThatEndsAfterTheServiceIsGoneDoesNothing) {
  // Held by pointer so that the test can destroy it while its settle pause is still running.
  auto service = std::make_unique<RemoteInputInjectionService>(services(), inputQueue_, scheduler_.clock(),
                                                               kInputHostPID);
  desktop_.setFrontmostApplication(kOtherPID);
  std::vector<RemoteInputInjectionService::Outcome> outcomes;
  service->handle(message(Kind::pointerDown, 0.5, 0.5), window(), kInputBounds,
                  {"", [&](RemoteInputInjectionService::Outcome outcome) { outcomes.push_back(outcome); }});
  scheduler_.runUntilIdle();
  EXPECT_TRUE(service->isPaused());
  service.reset();
  // Moves past the end of the pause. What was scheduled for that moment must not reach into the
  // destroyed service or post the press.
  scheduler_.advanceBy(1);
  EXPECT_TRUE(posted().empty());
  // The waiting message still gets its one answer, so a sender is not left without an outcome when
  // the service goes away.
  EXPECT_EQ(outcomes, (std::vector{RemoteInputInjectionService::Outcome::dropped}));
}

}  // namespace
}  // namespace quillmere
