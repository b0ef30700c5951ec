// Control messages: the input gate, the follow-ups after input, window selection and stream start.

#include <set>
#include <string>
#include <vector>

#include "host/ControlDispatcher.h"
#include "host/HostModelControlFixture.h"

namespace quillmere {
namespace {

using hosttest::FakePhone;
using hosttest::HostModelControlTest;
using hosttest::kAda;
using hosttest::kBo;
using Kind = RemoteControlMessage::Kind;
using Modifier = RemoteControlMessage::Modifier;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Plays a phone's control messages into a host model on virtual time and reads the outcome from
// the posted input events, the log, the stream start counter and the packets sent back. The tests
// share one pattern: build the desktop, start the model, select a window, empty the packets this
// produced, then send the message under test. That emptying matters, because later checks count
// exact numbers of packets. Delayed work runs when the scheduler is advanced, so the tests step to
// just before and just after a deadline.
constexpr int kKindCount = static_cast<int>(Kind::selectDevice) + 1;

// Leaves the other fields as a new message has them, so a test sets just what its kind needs, or
// sends the bare kind to see how absent values are handled.
RemoteControlMessage message(Kind kind) {
  RemoteControlMessage message;
  message.kind = kind;
  return message;
}

TEST_F(HostModelControlTest, WhileLockedOnlyTheViewingKindsPassTheGate) {
  usualDesktop();
  start();
  lockScreen();
  // Empties the status packets that locking produced, so that a blocked message below can be
  // matched with exactly one.
  take(20);
  const std::set<Kind> passing{Kind::requestWindowList, Kind::selectWindow, Kind::startStream,
                               Kind::requestKeyFrame,   Kind::wakeDisplay,  Kind::resolveHandoff};
  // Walks the kinds by number from 0 up to selectDevice. A kind numbered after selectDevice would
  // not be visited until kKindCount follows it.
  for (int number = 0; number < kKindCount; ++number) {
    const auto kind = static_cast<Kind>(number);
    SCOPED_TRACE(caseName(kind));
    // The gate is checked twice: as a plain function here, and through a handled message below,
    // which shows that the dispatcher really consults it.
    EXPECT_EQ(ControlDispatcher::passesLockedInputGate(kind), passing.contains(kind));
    h.clearSystemLog();
    handle(message(kind));
    const auto blocked = h.systemLogLinesStartingWith("QuillmereLockState host blocked remote input");
    if (passing.contains(kind)) {
      EXPECT_THAT(blocked, IsEmpty());
      // A kind that passes may bring a status packet of its own; it is taken away here so that it
      // is not counted for the next blocked kind.
      take(20);
      continue;
    }
    EXPECT_THAT(blocked,
                ElementsAre(fmt::format(
                    "QuillmereLockState host blocked remote input kind={} isScreenLocked=true inputAvailable=false",
                    caseName(kind))));
    // A blocked message is not dropped silently: the phone gets one status packet saying that
    // input is unavailable.
    auto statuses = takeDecoded<RemoteHostSessionStatusMessage>(20);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_FALSE(statuses[0].inputAvailable);
  }
  // The wake request's screen-saver dismissal runs to its end.
  h.scheduler.advanceBy(2);
}

TEST_F(HostModelControlTest, OnlyCommandWithCOrXAloneIsACopyOrCut) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::vector<Modifier>> modifiers;
    bool copies;
  };
  // Letter case does not matter, and command listed twice still counts as command alone. A further
  // modifier, a longer text, or an absent text or modifier list rules the chord out.
  const Case cases[] = {
      {"X", std::vector{Modifier::command}, true},
      {"c", std::vector{Modifier::command}, true},
      {"c", std::vector{Modifier::command, Modifier::command}, true},
      {"x", std::vector{Modifier::command, Modifier::shift}, false},
      {"cc", std::vector{Modifier::command}, false},
      {std::nullopt, std::vector{Modifier::command}, false},
      {"c", std::nullopt, false},
      {"v", std::vector{Modifier::command}, false},
      {"c", std::vector{Modifier::control}, false},
  };
  for (const auto& c : cases) {
    RemoteControlMessage chord = message(Kind::keyChord);
    chord.text = c.text;
    chord.modifiers = c.modifiers;
    EXPECT_EQ(ControlDispatcher::isCopyOrCutChord(control::Input::from(chord)), c.copies) << c.text.value_or("(none)");
  }
  // The same letter and modifier in a textInput message are plain typing, so the kind is part of
  // the decision.
  RemoteControlMessage text = message(Kind::textInput);
  text.text = "c";
  text.modifiers = std::vector{Modifier::command};
  EXPECT_FALSE(ControlDispatcher::isCopyOrCutChord(control::Input::from(text)));
}

TEST_F(HostModelControlTest, InputReachesTheSelectedWindowAndTheFollowUpsComeAfterIt) {
  usualDesktop();
  start();
  selectWindow(9);
  take(18);
  take(13);
  h.events->clear();

  // A copy chord: the text the application copies goes to the phone 0.18 s later, and the
  // focused field 0.12 s later.
  RemoteControlMessage copy = message(Kind::keyChord);
  copy.text = "C";
  copy.modifiers = std::vector{Modifier::command};
  handle(copy);
  // The copy happens after the chord was handled, as with a real application. A host that read the
  // pasteboard at once would miss this text.
  h.pasteboard->copy("copied on the computer");
  // The steps bracket both deadlines: 0.119 s is just short of 0.12 s, 0.121 s is just past it,
  // and 0.181 s is just past 0.18 s.
  h.scheduler.advanceBy(0.119);
  EXPECT_THAT(take(18), IsEmpty());
  h.scheduler.advanceBy(0.002);
  EXPECT_EQ(take(18).size(), 1u);
  EXPECT_FALSE(h.events->events().empty());
  EXPECT_THAT(take(13), IsEmpty());
  h.scheduler.advanceBy(0.06);
  auto clipboards = takeDecoded<RemoteClipboardMessage>(13);
  ASSERT_EQ(clipboards.size(), 1u);
  EXPECT_EQ(clipboards[0].text, "copied on the computer");
  EXPECT_EQ(clipboards[0].sequenceNumber, 1u);

  // Which kinds read the focused field again.
  struct Case {
    Kind kind;
    bool rechecks;
  };
  for (const auto& c : {Case{Kind::pointerDown, false}, Case{Kind::pointerMove, false}, Case{Kind::scroll, false},
                        Case{Kind::pointerUp, true}, Case{Kind::textInput, true}, Case{Kind::keyPress, true},
                        Case{Kind::pasteText, true}}) {
    SCOPED_TRACE(caseName(c.kind));
    RemoteControlMessage input = message(c.kind);
    // Text and key are set for each kind alike, so that one loop can serve the kinds that need
    // either.
    input.text = "a";
    input.key = RemoteControlMessage::Key::tab;
    handle(input);
    if (c.kind == Kind::pasteText) {
      // The paste is done once the application has taken its text.
      h.scheduler.advanceBy(0.01);
      EXPECT_EQ(h.pasteboard->fetch(), "a");
    }
    // Waiting 0.2 s passes the 0.12 s and the 0.18 s deadline, so the empty take(13) shows that
    // none of these kinds sends the clipboard.
    h.scheduler.advanceBy(0.2);
    EXPECT_EQ(take(18).size(), c.rechecks ? 1u : 0u);
    EXPECT_THAT(take(13), IsEmpty());
  }
}

// A phone that taps faster than the field can be read gets one more reading after its newest tap,
// not one per tap.
TEST_F(HostModelControlTest, ABurstOfTapsReadsTheFocusedFieldOnceMoreAfterTheLast) {
  usualDesktop();
  start();
  selectWindow(9);
  take(18);
  // The taps come 0.01 s apart, far closer than the 0.12 s after which the field is read, and the
  // burst lasts half a second.
  for (int i = 0; i < 50; ++i) {
    handle(message(Kind::pointerUp));
    h.scheduler.advanceBy(0.01);
  }
  // The last tap was 0.01 s ago.
  h.scheduler.advanceBy(0.108);
  // Now 0.118 s have passed since the last tap, so its own reading is not due yet. What has
  // arrived comes from readings during the burst, a handful instead of fifty.
  const auto duringTheBurst = take(18).size();
  EXPECT_GE(duringTheBurst, 1u);
  EXPECT_LE(duringTheBurst, 6u);
  // This makes 0.122 s since the last tap, just past the 0.12 s delay.
  h.scheduler.advanceBy(0.004);
  EXPECT_EQ(take(18).size(), 1u);
  h.scheduler.advanceBy(1);
  EXPECT_THAT(take(18), IsEmpty());
}

TEST_F(HostModelControlTest, AMessageOfInputCountsAsWaitingUntilItIsPostedATextUntilItIsTyped) {
  usualDesktop();
  start();
  selectWindow(9);
  h.run();
  // Typing that takes a while: two characters at a time, a tenth of a second apart.
  h.events->limitTextPosting(2, 0.1);
  h.events->clear();
  int tapsDone = 0;
  int textsDone = 0;
  RemoteControlMessage typing = message(Kind::textInput);
  // Each added character takes two bytes in UTF-8, so the text has ten characters but twenty
  // bytes; the chunks described below are counted in characters.
  for (int i = 0; i < 10; ++i) typing.text = typing.text.value_or("") + "\xc3\xa9";
  RemoteControlMessage tap = message(Kind::pointerDown);
  tap.normalizedX = tap.normalizedY = 0.5;
  // Both messages are handed over in one task on the main thread, so the tap is already queued
  // behind the text before any virtual time passes.
  onMain([&] {
    h.model->controlDispatcher().handle("CONNECTION-1", typing, [&] { ++textsDone; });
    h.model->controlDispatcher().handle("CONNECTION-1", tap, [&] { ++tapsDone; });
  });
  EXPECT_EQ(textsDone, 0);
  EXPECT_EQ(tapsDone, 0);
  // Ten characters in chunks of four: two at 0, four at 0.1 s and the last four at 0.2 s.
  h.scheduler.advanceBy(0.15);
  // At 0.15 s the last four characters are still to come, and the tap behind them has to wait too.
  EXPECT_EQ(textsDone, 0);
  h.scheduler.advanceBy(0.1);
  EXPECT_EQ(textsDone, 1);
  EXPECT_EQ(tapsDone, 1);
  // The tap is the newest event, so it did not overtake the text it was queued behind.
  EXPECT_THAT(h.events->descriptions().back(), ::testing::StartsWith("mouseDown "));
}

// The phones take turns on the input path: another phone's tap lands between two slices of a
// phone's long text, not after all of it.
TEST_F(HostModelControlTest, AnotherPhonesTapLandsBetweenTwoSlicesOfALongText) {
  usualDesktop();
  start();
  auto second = h.pairAndAuthenticate(kBo);
  selectWindow(9);
  h.run();
  h.events->clear();
  constexpr std::size_t kLength = 20000;
  RemoteControlMessage typing = message(Kind::textInput);
  typing.text = std::string(kLength, 'a');
  RemoteControlMessage tap = message(Kind::pointerDown);
  tap.normalizedX = tap.normalizedY = 0.5;
  // Both messages are sent before the host runs again, so the long text and the other phone's tap
  // are waiting at the same time.
  phone->sendSealed(encodeJson(typing).value_or(""));
  second.sendSealed(encodeJson(tap).value_or(""));
  h.run();
  const std::vector<std::string> events = h.events->descriptions();
  const auto pressed = std::find_if(events.begin(), events.end(),
                                    [](const std::string& event) { return event.starts_with("mouseDown"); });
  ASSERT_NE(pressed, events.end());
  // Counts the key presses that came before the tap. A remainder of zero below means that the tap
  // fell on a slice boundary, not inside a slice.
  const auto typedBefore = std::count(events.begin(), pressed, "key 0 down 0x0");
  EXPECT_LT(typedBefore, std::ptrdiff_t(kLength));
  EXPECT_EQ(typedBefore % std::ptrdiff_t(RemoteInputInjectionService::sliceLength), 0);
  // The interruption costs nothing: the characters after the tap are typed as well.
  EXPECT_EQ(std::count(events.begin(), events.end(), "key 0 down 0x0"), std::ptrdiff_t(kLength));
}

TEST_F(HostModelControlTest, APhonesTextStopsWhenThePhoneLeavesOrSelectsAnotherWindow) {
  usualDesktop();
  start();
  auto second = h.pairAndAuthenticate(kBo);
  selectWindow(9);
  h.run();
  // Typing that takes a while: two characters at a time, a tenth of a second apart.
  h.events->limitTextPosting(2, 0.1);
  RemoteControlMessage typing = message(Kind::textInput);
  for (int i = 0; i < 200; ++i) typing.text = typing.text.value_or("") + "\xc3\xa9";
  // Counts key-down events only, since a key-up for the same text would count it twice. One added
  // character is one unit here, so the full text gives 200.
  auto typed = [&] {
    std::size_t units = 0;
    for (const PostedEvent& posted : h.events->events()) {
      const auto* key = std::get_if<KeyboardEvent>(&posted);
      if (key && key->keyDown) units += key->unicodeString.size();
    }
    return units;
  };
  // Sends the text and lets half a second of its typing pass: how much of it was typed.
  auto typePartly = [&] {
    h.events->clear();
    phone->sendSealed(encodeJson(typing).value_or(""));
    h.scheduler.advanceBy(0.55);
    const std::size_t units = typed();
    // The later checks mean something only if typing has begun and is not finished at this point.
    EXPECT_GT(units, 0u);
    EXPECT_LT(units, 200u);
    return units;
  };
  auto select = [](FakePhone& by, std::uint32_t window) {
    RemoteControlMessage selection = message(Kind::selectWindow);
    selection.windowID = window;
    by.sendSealed(encodeJson(selection).value_or(""));
  };

  // The undisturbed case comes first. At two characters each tenth of a second, 200 characters
  // take 9.9 s, so 10.55 s is enough; a lower count further down therefore means the text was
  // stopped.
  typePartly();
  h.scheduler.advanceBy(10);
  EXPECT_EQ(typed(), 200u);

  // Another phone's choice of window leaves this phone's text alone.
  typePartly();
  select(second, 7);
  h.scheduler.advanceBy(10);
  EXPECT_EQ(typed(), 200u);

  std::size_t before = typePartly();
  // The phone's own selection drops the rest of its text: ten seconds later the count is still
  // what it was when the selection was sent.
  select(*phone, 9);
  h.scheduler.advanceBy(10);
  EXPECT_EQ(typed(), before);

  before = typePartly();
  // Ending the connection from the phone's side has the same effect, so no text goes on being
  // typed for a phone that left.
  phone->connection->finishWriting();
  h.scheduler.advanceBy(10);
  EXPECT_EQ(typed(), before);
}

TEST_F(HostModelControlTest, InputWithoutASelectedWindowDoesNothing) {
  start();
  h.events->clear();
  for (Kind kind : {Kind::pointerDown, Kind::pointerUp, Kind::keyChord, Kind::pasteText, Kind::requestFocusedInput}) {
    RemoteControlMessage input = message(kind);
    input.text = "c";
    input.modifiers = std::vector{Modifier::command};
    handle(input);
  }
  h.scheduler.advanceBy(1);
  EXPECT_THAT(h.events->events(), IsEmpty());
  EXPECT_THAT(take(18), IsEmpty());
  // The pasteText message did not even put its text on the pasteboard, so a paste with no target
  // leaves the user's clipboard alone.
  EXPECT_FALSE(h.pasteboard->string());
}

TEST_F(HostModelControlTest, SelectingAWindowRecordsItInEveryActiveSessionAndStartsItsStream) {
  usualDesktop();
  start();
  auto second = h.pairAndAuthenticate(kBo);
  h.run();
  h.markLog();
  h.trace.clear();

  // The counter is compared by difference, so starts that happened earlier do not matter.
  const auto starts = h.model->streamStartupGeneration();
  selectWindow(9);
  EXPECT_EQ(h.model->selectedWindowID(), 9u);
  EXPECT_THAT(h.newLogLines(), ::testing::Contains("info app App selected | Mail - Inbox"));
  EXPECT_EQ(h.model->streamStartupGeneration(), starts + 1);
  // Both phones' sessions show the choice, not just one of them.
  const auto& records = h.model->pairingManager().auditRecords();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    ASSERT_EQ(record.selectedWindows.size(), 1u) << record.pairedDeviceName;
    EXPECT_EQ(record.selectedWindows[0].appName, "Mail");
    EXPECT_EQ(record.selectedWindows[0].windowTitle, "Inbox");
  }
  auto lists = takeDecoded<RemoteWindowListMessage>(2);
  // More than one list may arrive while the selection proceeds; the last one holds the final
  // state.
  ASSERT_FALSE(lists.empty());
  std::vector<std::uint32_t> selected;
  for (const auto& summary : lists.back().windows) {
    if (summary.isSelected) selected.push_back(summary.id);
  }
  EXPECT_THAT(selected, ElementsAre(9u));
}

TEST_F(HostModelControlTest, SelectingAWindowThatIsGoneOrUnnamedStartsNothing) {
  usualDesktop();
  start();
  const auto starts = h.model->streamStartupGeneration();
  const auto requests = h.desktop->windowListRequests().size();
  // With no window ID in the message, the host gives up before asking the desktop for its windows,
  // and logs nothing.
  handle(message(Kind::selectWindow));
  EXPECT_EQ(h.desktop->windowListRequests().size(), requests);
  EXPECT_THAT(h.newLogLines(), IsEmpty());

  // An ID that is given but unknown is looked up in a refreshed list first, and the failure is
  // logged.
  selectWindow(99);
  EXPECT_THAT(h.newLogLines(),
              ::testing::Contains(
                  "warning app App selection failed | The requested app was not in the refreshed app list."));
  EXPECT_EQ(h.model->streamStartupGeneration(), starts);
}

TEST_F(HostModelControlTest, SelectingTheLiveWindowRestartsTheStreamWithAStillFrame) {
  usualDesktop();
  start();
  selectWindow(7);
  // The status is set by hand, because the shortcut for a running stream depends on it being live,
  // not merely starting.
  onMain([&] { h.model->setStreamStatus(LiveStreamStatus::live("Draft")); });
  take(8);
  h.trace.clear();
  h.markLog();
  const auto starts = h.model->streamStartupGeneration();

  selectWindow(7);
  EXPECT_THAT(h.newLogLines(), ::testing::Contains("info app App selected | Editor - Draft (stream already running)"));
  // No new start is counted, although the phone is served afresh.
  EXPECT_EQ(h.model->streamStartupGeneration(), starts);
  EXPECT_EQ(take(8).size(), 1u);  // the stream starts afresh on the phone

  // While it is still starting, the same request goes the whole way.
  onMain([&] { h.model->setStreamStatus(LiveStreamStatus::starting("Draft")); });
  h.trace.clear();
  selectWindow(7);
  EXPECT_EQ(h.model->streamStartupGeneration(), starts + 1);
}

TEST_F(HostModelControlTest, StartingAStreamWithNoWindowsFails) {
  start();
  const auto starts = h.model->streamStartupGeneration();
  // The failure shows in three places: two log lines, the stream status, and a start counter that
  // has not moved.
  handle(message(Kind::startStream));
  EXPECT_THAT(h.newLogLines(),
              ::testing::IsSupersetOf({"error stream Stream start failed | No streamable apps are available.",
                                       "error stream Stream failed | No streamable windows are available."}));
  EXPECT_EQ(h.model->streamStatus(), LiveStreamStatus::failed("No streamable windows are available."));
  EXPECT_EQ(h.model->streamStartupGeneration(), starts);

  // With a window it is selected, brought forward and streamed, cellular as asked.
  usualDesktop();
  h.desktop->setFrontmostApplication(kEditorPID);
  // The request names no window. With the editor in front, its window 7 is the one chosen.
  RemoteControlMessage start = message(Kind::startStream);
  start.networkProfile = RemoteControlMessage::NetworkProfile::cellular;
  handle(start);
  EXPECT_EQ(h.model->selectedWindowID(), 7u);
  EXPECT_EQ(h.model->streamStartupGeneration(), starts + 1);
  EXPECT_THAT(h.logLines(), ::testing::Contains(::testing::HasSubstr("Cellular profile")));
}

TEST_F(HostModelControlTest, RotationActsOnlyOnASimulatorWindow) {
  usualDesktop();
  start();
  selectWindow(7);
  h.events->clear();
  RemoteControlMessage rotate = message(Kind::rotateSimulator);
  rotate.simulatorRotation = RemoteControlMessage::SimulatorRotationDirection::left;
  handle(rotate);
  // A second passes before the check, so that a rotation posted with a delay would be seen too.
  h.scheduler.advanceBy(1);
  EXPECT_THAT(h.events->events(), IsEmpty());
}

}  // namespace
}  // namespace quillmere
