// Stopping a stream nobody watches after the chosen minutes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/HostModelStreamFixture.h"
#include "host/WindowSizeKeeper.h"
#include "protocol/ControlCommands.h"

namespace quillmere {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Checks on simulated time that a stream without clients is stopped when the idle minutes run out.
// The fixture brings up a running stream first and then reports the server online with an empty
// client list. From there the tests change the client list, the clock or the stream itself, and
// compare the model's stop date, the stream status and the log.
class HostModelIdleTest : public hosttest::HostModelStreamTestBase {
 protected:
  // A live stream of Draft with the server online and nobody connected.
  void streamUnwatched() {
    installWindows();
    selectProcess(hosttest::kNotesPID);
    startStream();
    // A fatal assertion ends this helper but not the test that called it, so after a failure here
    // the later ones are mere consequences.
    ASSERT_TRUE(deliverFrame());
    h.onMain([&] { h.model->setFrameServerStatus(FrameServerStatus::online(58224, {})); });
  }
  // Replaces the whole client list; an empty one means nobody is watching.
  void setClients(std::vector<ConnectedFrameClient> clients) {
    h.onMain([&] { h.model->setFrameServerStatus(FrameServerStatus::online(58224, std::move(clients))); });
  }
};

TEST_F(HostModelIdleTest, AStreamNobodyWatchesStopsAfterFiveMinutes) {
  streamUnwatched();
  RemoteControlMessage resize;
  resize.kind = RemoteControlMessage::Kind::resizeWindow;
  // Halving the width gives the model one changed window to put back when the stream stops.
  resize.windowWidthScale = 0.5;
  resize.windowHeightScale = 1;
  h.onMain([&] { h.model->windowSizes().handle(control::ResizeWindow::from(resize)); });
  // The setting is left alone here, so the built-in five minutes apply: 5 x 60 = 300 seconds.
  const Date due = h.scheduler.clock().now().adding(300);
  EXPECT_EQ(h.model->idleLiveViewStopDate(), due);
  // One second short of the due time; the advance by 1 further down reaches it exactly.
  h.scheduler.advanceBy(299);
  EXPECT_EQ(status(), LiveStreamStatus::live("Draft"));
  // Further status changes do not push the due time back.
  setClients({});
  EXPECT_EQ(h.model->idleLiveViewStopDate(), due);
  h.markLog();
  h.scheduler.advanceBy(1);
  EXPECT_EQ(status(), LiveStreamStatus::idle());
  // The windows changed for the phone go back as well.
  auto lines = h.newLogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "info stream Stopping stream | Notes - Draft");
  EXPECT_EQ(h.desktop->window(hosttest::kDraftWindow)->bounds, hosttest::kDraftBounds);
  EXPECT_THAT(lines, Contains("info app Window sizes restored | 1 of 1 (idle timeout)"));
  EXPECT_FALSE(h.model->idleLiveViewStopDate());
  EXPECT_FALSE(h.captureSource->lastStream()->isCapturing());
}

TEST_F(HostModelIdleTest, AClientJustBeforeTheDueTimeKeepsTheStream) {
  streamUnwatched();
  h.scheduler.advanceBy(299);
  setClients({{"C1", "Ada's iPhone", "iphone"}});
  EXPECT_FALSE(h.model->idleLiveViewStopDate());
  // 299 + 600 = 899 seconds, far past the first due time.
  h.scheduler.advanceBy(600);
  EXPECT_EQ(status(), LiveStreamStatus::live("Draft"));

  // When the last client leaves, a new timer of the full length starts.
  setClients({});
  EXPECT_EQ(h.model->idleLiveViewStopDate(), h.scheduler.clock().now().adding(300));
}

TEST_F(HostModelIdleTest, NeverMeansNoTimer) {
  // Zero minutes switches the timer off and does not mean an immediate stop. It is stored before
  // the stream starts, so it already holds when a timer would be set.
  h.settings->store().setValue("idleLiveViewTimeoutMinutes", std::int64_t{0});
  streamUnwatched();
  EXPECT_FALSE(h.model->idleLiveViewStopDate());
  h.scheduler.advanceBy(3600);
  EXPECT_EQ(status(), LiveStreamStatus::live("Draft"));
  EXPECT_THAT(h.logLines(), Not(Contains("info stream Stopping stream | Notes - Draft")));
}

TEST_F(HostModelIdleTest, AnInterruptedStreamIsStoppedLikeALiveOne) {
  streamUnwatched();
  // With the application gone before the error arrives, the stream does not come back and stays at
  // starting.
  h.desktop->quitApplication(hosttest::kNotesPID);
  h.captureSource->lastStream()->stopWithError({2, "The window was closed."});
  h.run();
  ASSERT_EQ(status(), LiveStreamStatus::starting("Notes"));
  h.scheduler.advanceBy(300);
  EXPECT_EQ(status(), LiveStreamStatus::idle());
}

}  // namespace
}  // namespace quillmere
