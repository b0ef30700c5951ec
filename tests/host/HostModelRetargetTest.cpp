// Following a stream's window: retargeting to a replacement window, a capture that stops by
// itself, and an interrupted stream whose application comes back.

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/HostModelStreamFixture.h"
#include "host/StreamWindowFollower.h"

namespace quillmere {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how a live stream keeps following its window. While a client watches, periodic looks at
// the window list can move the capture to a near window of the same process once the streamed one
// is replaced. When the capture ends by itself, the outcome depends on what is left: another
// window of the application takes over, a closed application leaves the stream waiting for its
// return, and a window that is still listed makes the stream fail. Tests first bring up a live
// stream, change the desktop, then advance the scheduler or stop the capture and compare
// selection, status, log and the phone's packets.
class HostModelRetargetTest : public hosttest::HostModelStreamTestBase {
 protected:
  // A live stream of Notes' Draft window watched by one phone.
  void streamDraft() {
    installWindows();
    selectProcess(hosttest::kNotesPID);
    // The phone connects before the stream starts, so the stream is watched from its beginning.
    phone.emplace(connectPhone());
    startStream();
    // The stream counts as live only after a frame has arrived; before that its status is still
    // starting.
    ASSERT_TRUE(deliverFrame());
    ASSERT_EQ(status(), LiveStreamStatus::live("Draft"));
    phone->newPackets();
    h.markLog();
  }

  // Returns the messages received so far, not just new ones: a second call repeats the first
  // call's results, so tests index into the growing list. A packet that does not decode fails the
  // test and is left out.
  std::vector<RemoteStreamInterruptionMessage> interruptions() {
    std::vector<RemoteStreamInterruptionMessage> messages;
    for (const auto& packet : phone->packetsOfKind(19)) {
      auto message = decodeJson<RemoteStreamInterruptionMessage>(packet.text());
      EXPECT_TRUE(message) << packet.text();
      if (message) messages.push_back(*message);
    }
    return messages;
  }

  // The capture of the streamed window ends by itself.
  void captureStops(CaptureSourceError error = {2, "The window was closed."}) {
    // Needs a capture stream that was already started. Change the desktop before calling this,
    // because the reaction to the stop depends on which windows and applications exist by then.
    h.captureSource->lastStream()->stopWithError(std::move(error));
    h.run();
  }

  // Empty until streamDraft() fills it; interruptions() dereferences it and so must come later.
  std::optional<hosttest::FakePhone> phone;
};

// A second process with the same name and bundle identifier as Notes, so that only the process id
// can tell the two apart.
constexpr std::int32_t kOtherNotesPID = 101;

// Frame and layer describe the new window that appears beside Draft; retargets says whether the
// capture should move to it.
struct RetargetCase {
  const char* name;
  std::int32_t processID;
  Rect frame;
  std::int64_t layer;
  bool retargets;
};

class HostModelRetargetCaseTest : public HostModelRetargetTest, public ::testing::WithParamInterface<RetargetCase> {};

TEST_P(HostModelRetargetCaseTest, ANewWindowOfTheSameApplicationAtNearlyTheSamePlaceTakesOverTheCapture) {
  const RetargetCase& c = GetParam();
  h.desktop->addApplication(
      {.processID = kOtherNotesPID, .localizedName = "Notes", .bundleIdentifier = "org.example.Notes"});
  streamDraft();
  const std::size_t resetsBefore = phone->packetsOfKind(8).size();
  const std::size_t listsBefore = phone->packetsOfKind(2).size();
  constexpr std::uint32_t kNew = 30;
  addWindow(kNew, c.processID, "Notes", "Copy", c.frame, true, c.layer);
  // Half a second is one look at the window list.
  h.scheduler.advanceBy(0.5);
  if (c.retargets) {
    EXPECT_EQ(h.model->selectedWindowID(), kNew);
    EXPECT_THAT(h.newLogLines(), ElementsAre("info app Capture retargeted | Notes - Copy"));
    EXPECT_EQ(h.captureSource->lastStream()->filter().windowID, kNew);
    EXPECT_EQ(h.model->latestCaptureScreenFrame(), c.frame);
  } else {
    EXPECT_EQ(h.model->selectedWindowID(), hosttest::kDraftWindow);
    EXPECT_THAT(h.newLogLines(), IsEmpty());
  }
  // The stream goes on: no new reset and no window list reach the phone.
  EXPECT_EQ(phone->packetsOfKind(8).size(), resetsBefore);
  EXPECT_EQ(phone->packetsOfKind(2).size(), listsBefore);
  // The status keeps the title the stream began with, even when the capture has moved to the
  // window called Copy.
  EXPECT_EQ(status(), LiveStreamStatus::live("Draft"));
}

const Rect& kD = hosttest::kDraftBounds;
// The distances add up the changes: x moved by 6 and width grown by 6 make 12, which is still near
// enough, while 7 and 6 make 13, which is not. The last two cases use Draft's exact frame, so only
// the process or the layer can rule them out.
INSTANTIATE_TEST_SUITE_P(
    Candidates, HostModelRetargetCaseTest,
    ::testing::Values(RetargetCase{"ThreePointsLower",
                                   hosttest::kNotesPID,
                                   {kD.x, kD.y + 3, kD.width, kD.height},
                                   window_list::normalLayer,
                                   true},
                      RetargetCase{"TwelvePointsAway",
                                   hosttest::kNotesPID,
                                   {kD.x + 6, kD.y, kD.width + 6, kD.height},
                                   window_list::normalLayer,
                                   true},
                      RetargetCase{"ThirteenPointsAway",
                                   hosttest::kNotesPID,
                                   {kD.x + 7, kD.y, kD.width + 6, kD.height},
                                   window_list::normalLayer,
                                   false},
                      RetargetCase{"AnotherProcess", kOtherNotesPID, kD, window_list::normalLayer, false},
                      RetargetCase{"AnotherLayer", hosttest::kNotesPID, kD, window_list::floatingLayer, false}),
    [](const ::testing::TestParamInfo<RetargetCase>& info) { return std::string(info.param.name); });

TEST_F(HostModelRetargetTest, OnceMovedTheCaptureStaysWhileItsWindowExists) {
  streamDraft();
  const Rect& d = hosttest::kDraftBounds;
  // A change to the desktop, then the window expected in the capture and the number of retargets
  // logged during that step alone.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::uint32_t streamed;
    std::size_t retargets;
  };
  // The steps build on each other and must stay in this order. When window 30 closes, nearness is
  // measured from its frame, three points below Draft: window 31 is two points away and Draft
  // three, so 31 wins.
  const std::vector<Step> steps = {
      {"a new window three points lower takes the capture",
       [&] {
         addWindow(30, hosttest::kNotesPID, "Notes", "Copy", {d.x, d.y + 3, d.width, d.height}, true);
       },
       30, 1},
      {"the window it left, as near, does not take it back", [] {}, 30, 0},
      {"nor does a third window as near",
       [&] {
         addWindow(31, hosttest::kNotesPID, "Notes", "Third", {d.x, d.y + 1, d.width, d.height}, true);
       },
       30, 0},
      {"once its window is gone, the nearest other takes it", [&] { h.desktop->closeWindow(30); }, 31, 1},
      {"and keeps it", [] {}, 31, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Several looks per step, so a capture that jumped back and forth between near windows would
    // show up as extra retargets.
    h.scheduler.advanceBy(3);  // six looks
    EXPECT_EQ(h.model->selectedWindowID(), step.streamed);
    EXPECT_EQ(h.captureSource->lastStream()->filter().windowID, step.streamed);
    std::size_t retargets = 0;
    for (const auto& line : h.newLogLines()) retargets += line.find("Capture retargeted") != std::string::npos;
    EXPECT_EQ(retargets, step.retargets);
  }
  EXPECT_EQ(status(), LiveStreamStatus::live("Draft"));
  // Looking for windows must not request the window list on the main thread.
  EXPECT_EQ(windowServer->listRequestsOnMain(), 0);
}

TEST_F(HostModelRetargetTest, WithoutAWatchingClientNothingIsRetargeted) {
  installWindows();
  selectProcess(hosttest::kNotesPID);
  startStream();
  ASSERT_TRUE(deliverFrame());
  const Rect& d = hosttest::kDraftBounds;
  // The same offset takes over the capture when a phone is watching, so the missing client is what
  // holds it back here.
  addWindow(31, hosttest::kNotesPID, "Notes", "Copy", {d.x, d.y + 3, d.width, d.height}, true);
  h.scheduler.advanceBy(2);
  EXPECT_EQ(h.model->selectedWindowID(), hosttest::kDraftWindow);
  EXPECT_THAT(logLinesWithTitle("Capture retargeted"), IsEmpty());
}

TEST_F(HostModelRetargetTest, AClosedApplicationInterruptsTheStreamUntilItReturns) {
  streamDraft();
  // The application has to be gone before the capture stops. With another of its windows still
  // open, the stream would move there instead of waiting.
  h.desktop->quitApplication(hosttest::kNotesPID);
  captureStops();

  EXPECT_THAT(h.newLogLines(), Contains("warning stream Stream interrupted | Notes closed or changed windows. Waiting "
                                        "for it to return."));
  // While waiting, the status names the application rather than the window, as there is no window
  // to name.
  EXPECT_EQ(status(), LiveStreamStatus::starting("Notes"));
  ASSERT_TRUE(h.model->interruptedStreamTarget());
  auto messages = interruptions();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].reason, RemoteStreamInterruptionMessage::Reason::appClosed);
  EXPECT_EQ(messages[0].appName, "Notes");
  EXPECT_EQ(messages[0].windowTitle, "Draft");
  EXPECT_EQ(messages[0].appBundleIdentifier, "org.example.Notes");
  // No watchdog runs while the stream waits.
  h.scheduler.advanceBy(30);
  EXPECT_EQ(status(), LiveStreamStatus::starting("Notes"));

  // The application returns with a new process id and a new window id, so neither of the old ones
  // can be used to recognise it.
  h.desktop->addApplication({.processID = 300, .localizedName = "Notes", .bundleIdentifier = "org.example.Notes"});
  addWindow(40, 300, "Notes", "Draft", hosttest::kDraftBounds, true);
  h.scheduler.advanceBy(1);  // the monitor's next look finds it
  EXPECT_THAT(h.newLogLines(), Contains("success stream Stream target returned | Notes - Draft"));
  EXPECT_FALSE(h.model->interruptedStreamTarget());
  EXPECT_EQ(h.model->selectedWindowID(), 40u);
  messages = interruptions();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].reason, RemoteStreamInterruptionMessage::Reason::windowChanged);
  EXPECT_EQ(h.captureSource->lastStream()->filter().windowID, 40u);
  // Finding the window again only restarts the capture; the stream is live once a frame arrives.
  ASSERT_TRUE(deliverFrame());
  EXPECT_EQ(status(), LiveStreamStatus::live("Draft"));
}

TEST_F(HostModelRetargetTest, AClosedWindowMovesTheStreamToAnotherWindowOfItsApplication) {
  // This window is far from Draft, so it is no candidate for the nearness check. Once the capture
  // has stopped, belonging to the same application is enough.
  addWindow(11, hosttest::kNotesPID, "Notes", "Second", {700, 500, 500, 300}, true);
  streamDraft();
  h.desktop->closeWindow(hosttest::kDraftWindow);
  captureStops();

  EXPECT_THAT(h.newLogLines(), Contains("info stream Stream target moved | Notes - Second"));
  EXPECT_EQ(h.model->selectedWindowID(), 11u);
  auto messages = interruptions();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].reason, RemoteStreamInterruptionMessage::Reason::windowChanged);
  EXPECT_EQ(messages[0].windowTitle, "Second");
  // The new title appears at once, but the stream stays in starting because no frame of Second has
  // been delivered.
  EXPECT_EQ(status(), LiveStreamStatus::starting("Second"));
  EXPECT_EQ(h.captureSource->lastStream()->filter().windowID, 11u);
}

TEST_F(HostModelRetargetTest, ACaptureThatStopsWhileItsWindowIsListedFailsTheStream) {
  streamDraft();
  // Draft is still open, so the stop is taken as a capture failure: the error text becomes the
  // status, no interruption is sent, and the code 5 ends up in the analytics event.
  captureStops({5, "The display connection was lost."});
  EXPECT_EQ(status(), LiveStreamStatus::failed("The display connection was lost."));
  EXPECT_TRUE(interruptions().empty());
  EXPECT_EQ(h.shell.events.back().properties.at("error_code"), AnalyticsValue(std::string("CaptureSourceError:5")));
}

TEST_F(HostModelRetargetTest, ALaunchedDeveloperAppEndsTheWaitAndRestartsOnlyAnActiveStream) {
  installWindows();
  selectProcess(hosttest::kMailPID);
  EXPECT_EQ(h.model->selectedWindowID(), hosttest::kInboxWindow);
  EXPECT_EQ(status(), LiveStreamStatus::idle());  // an idle stream is not started

  DeveloperActivityEvent event;
  event.id = "launch";
  event.kind = "appLaunched";
  event.platform = "Simulator";  // not exactly "simulator": no simulator window is looked for
  // This test adds no application with this process id, and the selection is expected to stay on
  // Inbox.
  event.pid = 999;
  startStream();
  h.onMain([&] { h.model->handleDeveloperAppLaunched(event); });
  EXPECT_EQ(h.model->selectedWindowID(), hosttest::kInboxWindow);
  EXPECT_EQ(status(), LiveStreamStatus::starting("Inbox"));
}

}  // namespace
}  // namespace quillmere
