// Reactions to the stream, server and permission status: log lines, alerts and analytics.

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/MirrorWindowValues.h"
#include "host/HostModelHarness.h"

namespace quillmere {
namespace {

using hosttest::HostModelHarness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Tint = HostSecurityAlert::Tint;

// These tests hand the model one status after another and check what it reports about each
// transition. What it reports depends on the status before, so the order of the calls is part of
// each case. Results are read from the event log, the shell's alerts and the analytics events, and
// reading them clears them, so a second read shows only what is newer. The fixture starts from a
// running model whose service is already online. The last two tests check pure text functions and
// need no model.
class HostModelStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.createModel();
    // Start-up writes log lines and traces of its own. Everything recorded so far is dropped, so
    // the tests can compare complete lists.
    h.markLog();
    h.shell.events.clear();
    h.shell.alerts.clear();
    h.trace.clear();
  }

  void setStream(LiveStreamStatus status) {
    h.onMain([&] { h.model->setStreamStatus(status); });
  }
  void setServer(FrameServerStatus status) {
    h.onMain([&] { h.model->setFrameServerStatus(status); });
  }
  // Returns the alerts and leaves an empty list behind, so calling it without using the result
  // discards what has piled up.
  std::vector<HostSecurityAlert> alerts() { return std::exchange(h.shell.alerts, {}); }

  HostModelHarness h;
};

TEST_F(HostModelStatusTest, AStreamThatPreparesAndGoesLiveIsAnnouncedOnce) {
  // Preparing is only logged; the alert and the analytics event wait until the stream is live.
  setStream(LiveStreamStatus::starting("Notes"));
  setStream(LiveStreamStatus::live("Notes"));
  EXPECT_THAT(h.newLogLines(),
              ElementsAre("info stream Stream preparing | Notes", "success stream Stream live | Notes"));
  EXPECT_THAT(alerts(), ElementsAre(HostSecurityAlert{"Started streaming Notes", "record.circle", Tint::accent}));
  EXPECT_THAT(h.newEvents(),
              ElementsAre("mirroring_started application_name=\"Notes\" application_bundle_identifier=\"\" "
                          "capture_mode=\"window\" connected_clients=0 launched_remotely=false"));

  // The same again changes nothing.
  setStream(LiveStreamStatus::live("Notes"));
  EXPECT_THAT(h.newLogLines(), IsEmpty());
  EXPECT_THAT(alerts(), IsEmpty());
  EXPECT_THAT(h.newEvents(), IsEmpty());
}

TEST_F(HostModelStatusTest, StoppingReportsTheWholeSecondsStreamed) {
  setStream(LiveStreamStatus::live("Notes"));
  EXPECT_TRUE(h.model->idleLiveViewStopDate());  // nobody watches
  // The start event and alert are discarded, but the log is not. The log check below therefore
  // still finds the live line and shows that stopping adds none.
  h.newEvents();
  alerts();
  h.scheduler.advanceBy(12.7);
  setStream(LiveStreamStatus::idle());
  EXPECT_THAT(h.newLogLines(), ElementsAre("success stream Stream live | Notes"));
  EXPECT_THAT(alerts(), ElementsAre(HostSecurityAlert{"Stopped streaming Notes", "stop.circle", Tint::gray}));
  // 12.7 seconds are reported as 12: the fraction is cut off, not rounded.
  EXPECT_THAT(h.newEvents(),
              ElementsAre("mirroring_stopped application_name=\"Notes\" capture_mode=\"window\" duration_seconds=12"));
  EXPECT_FALSE(h.model->idleLiveViewStopDate());
}

TEST_F(HostModelStatusTest, AFailureOfALiveStreamWithoutCodeIsUnknown) {
  setStream(LiveStreamStatus::live("Notes"));
  h.newEvents();
  setStream(LiveStreamStatus::failed("The selected window is no longer available."));
  EXPECT_THAT(h.newLogLines(), ElementsAre("success stream Stream live | Notes",
                                           "error stream Stream failed | The selected window is no longer available."));
  // The clock did not move, so the duration is 0. The failure was given no code, which the event
  // reports as unknown instead of leaving the field out.
  EXPECT_THAT(h.newEvents(), ElementsAre("mirroring_failed application_name=\"Notes\" capture_mode=\"window\" "
                                         "duration_seconds=0 reason=\"The selected window is no longer available.\" "
                                         "error_code=\"unknown\""));
}

// With no live stream before it there is nothing to end, so no mirroring_failed event is sent and
// no alert is shown.
TEST_F(HostModelStatusTest, AFailureBeforeAnyStreamIsOnlyLogged) {
  setStream(LiveStreamStatus::failed("Select a window first."));
  EXPECT_THAT(h.newLogLines(), ElementsAre("error stream Stream failed | Select a window first."));
  EXPECT_THAT(alerts(), IsEmpty());
  EXPECT_THAT(h.newEvents(), IsEmpty());
  EXPECT_THAT(h.trace, IsEmpty());
}

TEST_F(HostModelStatusTest, AWallClockThatBreaksGivesNoDuration) {
  setStream(LiveStreamStatus::live("Notes"));
  // The client connects while the clock still works, so its connected time is computed across the
  // break, just like the stream's.
  setServer(FrameServerStatus::online(58224, {{"C1", "Ada's iPhone", "iphone"}}));
  h.newEvents();
  // With a start date that is not a number, every elapsed time is not a number either. Converting
  // that to an integer is undefined in C++, so both durations must come out as 0.
  h.scheduler.clock().setStartDate(Date{std::nan("")});
  setServer(FrameServerStatus::online(58224, {}));
  setStream(LiveStreamStatus::idle());
  EXPECT_THAT(h.newEvents(),
              ElementsAre("client_disconnected client_kind=\"iphone\" connected_seconds=0 connected_clients=0",
                          "mirroring_stopped application_name=\"Notes\" capture_mode=\"window\" duration_seconds=0"));
}

TEST_F(HostModelStatusTest, TheServiceLineIsWrittenOnlyWhenTheServiceChanges) {
  // SetUp's start brought the service online; take it through its changes.
  setServer(FrameServerStatus::offline());
  setServer(FrameServerStatus::online(58224, {}));
  // The service stays online here, so only the client's arrival is logged.
  setServer(FrameServerStatus::online(58224, {{"C1", "Ada's iPad", "ipad.landscape"}}));
  // A failed service has no clients, so the iPad counts as disconnected; that line follows the
  // failure itself.
  setServer(FrameServerStatus::failed("Port 58224 is in use."));
  // The same failure again writes nothing, while a different text on the next line counts as a
  // change.
  setServer(FrameServerStatus::failed("Port 58224 is in use."));
  setServer(FrameServerStatus::failed("The network is down."));
  // Going from failed to offline writes no line, unlike going from online to offline at the start.
  setServer(FrameServerStatus::offline());
  EXPECT_THAT(h.newLogLines(), ElementsAre("warning connection Remote service offline",
                                           "success connection Remote service online | Listening on port 58224.",
                                           "success connection Client connected | Ada's iPad",
                                           "error connection Remote service failed | Port 58224 is in use.",
                                           "warning connection Client disconnected | Ada's iPad",
                                           "error connection Remote service failed | The network is down."));
  EXPECT_THAT(alerts(), ElementsAre(HostSecurityAlert{"Ada's iPad connected", "ipad.landscape", Tint::green},
                                    HostSecurityAlert{"Ada's iPad disconnected", "ipad.landscape", Tint::orange}));
}

TEST_F(HostModelStatusTest, ClientsAreCountedByKindAndConnectedTime) {
  // The kind comes from the third value: "ipad.landscape" counts as ipad and "iphone.gen3" as
  // iphone. "IPAD" further down becomes other, so the case of the letters matters.
  setServer(FrameServerStatus::online(58224, {{"C1", "Ada's iPad", "ipad.landscape"}, {"C2", "Bo", "iphone.gen3"}}));
  h.scheduler.advanceBy(90.5);
  // C3 arrives and C1 leaves in one update. Arrivals are reported first, and both events carry the
  // size of the new list, 2.
  setServer(FrameServerStatus::online(58224, {{"C2", "Bo", "iphone.gen3"}, {"C3", "Cy", "IPAD"}}));
  // C2 leaves after being listed in two updates and still reports 90 seconds: its time runs from
  // its first appearance, and the update in between does not restart it.
  setServer(FrameServerStatus::online(58224, {{"C3", "Cy", "IPAD"}, {"C4", "Di", "laptopcomputer"}}));
  EXPECT_THAT(h.newEvents(),
              ElementsAre("client_connected client_kind=\"ipad\" connected_clients=2",
                          "client_connected client_kind=\"iphone\" connected_clients=2",
                          "client_connected client_kind=\"other\" connected_clients=2",
                          "client_disconnected client_kind=\"ipad\" connected_seconds=90 connected_clients=2",
                          "client_connected client_kind=\"other\" connected_clients=2",
                          "client_disconnected client_kind=\"iphone\" connected_seconds=90 "
                          "connected_clients=2"));
}

TEST_F(HostModelStatusTest, APermissionChangeChecksInOnlyAfterAFirstCheckInThatReportedOtherwise) {
  // Nothing has been reported yet, so this change brings no check-in.
  h.onMain([&] { h.model->setPermissions({true, false}); });
  EXPECT_THAT(h.shell.checkIns, IsEmpty());
  h.shell.lastReported = HostPermissionState{true, false};
  h.onMain([&] { h.model->setPermissions({true, false}); });
  EXPECT_THAT(h.shell.checkIns, IsEmpty());
  // This differs from the last reported pair, {true, false}, which is what triggers the check-in.
  h.onMain([&] { h.model->setPermissions({true, true}); });
  EXPECT_THAT(h.shell.checkIns, ElementsAre("permissions_changed"));
}

TEST(HostModelMenuBarText, OneLinePerStatus) {
  EXPECT_EQ(HostModel::menuBarStatusText(LiveStreamStatus::starting("Notes")), "Preparing Notes.");
  EXPECT_EQ(HostModel::menuBarStatusText(LiveStreamStatus::live("Notes")), "Notes is available on connected devices.");
  // A failure's own message is shown unchanged, without a sentence around it.
  EXPECT_EQ(HostModel::menuBarStatusText(LiveStreamStatus::failed("Select a window first.")), "Select a window first.");
  EXPECT_EQ(HostModel::menuBarStatusText(LiveStreamStatus::idle()), "No app is currently being mirrored.");
}

TEST(HostModelWindowLabel, TheApplicationNameStandsInForAnEmptyTitle) {
  MirrorWindow window;
  window.applicationName = "Notes";
  window.title = "Groceries";
  EXPECT_EQ(windowLabel(window), "Notes - Groceries");
  window.title.clear();
  // The name fills the title's place, so it appears twice and the label does not end in a bare
  // dash.
  EXPECT_EQ(windowLabel(window), "Notes - Notes");
}

}  // namespace
}  // namespace quillmere
