// Stream start, the start-up watchdog, the preview throttle and stop, on the simulated capture.

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/HostModelStreamFixture.h"

namespace quillmere {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kVideoText =
    "The host could not produce video frames. If this computer is locked, asleep, or just woke up, log in on it and "
    "try again.";

class HostModelStreamTest : public hosttest::HostModelStreamTestBase {
 protected:
  void setScreenshot(std::uint32_t window) {
    h.captureSource->setScreenshot(window, sample(30, 20).imageBuffer.value());
  }
};

TEST_F(HostModelStreamTest, WithoutASelectedWindowTheStartFailsAndLeavesTheCaptureAlone) {
  startStream();
  EXPECT_EQ(status(), LiveStreamStatus::failed("Select a window first."));
  EXPECT_EQ(h.model->streamFailureCode(), "no_window_selected");
  EXPECT_THAT(h.logLines(), Contains("error stream Stream start failed | No app was selected."));
  EXPECT_TRUE(h.captureSource->streams().empty());
}

TEST_F(HostModelStreamTest, AStillFrameMakesTheStreamLiveAtOnceAndEndsTheWatchdog) {
  installWindows();
  selectProcess(hosttest::kNotesPID);
  setScreenshot(hosttest::kDraftWindow);
  auto phone = connectPhone();
  startStream();

  EXPECT_EQ(status(), LiveStreamStatus::live("Draft"));
  ASSERT_TRUE(h.model->liveFrame());
  EXPECT_EQ(h.model->liveFrame()->width, 30);
  EXPECT_EQ(h.model->latestCaptureScreenFrame(), hosttest::kDraftBounds);
  auto stream = h.captureSource->lastStream();
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->isCapturing());
  EXPECT_EQ(stream->filter().windowID, hosttest::kDraftWindow);
  EXPECT_FALSE(phone.packetsOfKind(8).empty());  // the stream reset
  h.scheduler.advanceBy(30);
  EXPECT_EQ(status(), LiveStreamStatus::live("Draft"));
}

// Previews are made to fit the room the host window has for them, as it last told; without word
// from it a small window's picture is shown as it is.
TEST_F(HostModelStreamTest, PreviewsFitTheRoomTheHostWindowHas) {
  installWindows();
  selectProcess(hosttest::kNotesPID);
  setScreenshot(hosttest::kDraftWindow);
  h.model->setLivePreviewRoom(15, 100);
  startStream();
  ASSERT_TRUE(h.model->liveFrame());
  EXPECT_EQ(h.model->liveFrame()->width, 15);
  EXPECT_EQ(h.model->liveFrame()->height, 10);

  h.model->setLivePreviewRoom(100, 5);
  h.scheduler.advanceBy(1);
  ASSERT_TRUE(deliverFrame());
  ASSERT_TRUE(h.model->liveFrame());
  EXPECT_EQ(h.model->liveFrame()->width, 8);
  EXPECT_EQ(h.model->liveFrame()->height, 5);
}

// While the host window is hidden or minimised the stream goes on, but no preview picture is made;
// as the window shows again it gets the picture it missed, though no frame came since.
TEST_F(HostModelStreamTest, NoPreviewPictureIsMadeWhileTheHostWindowIsHidden) {
  installWindows();
  selectProcess(hosttest::kNotesPID);
  setScreenshot(hosttest::kDraftWindow);
  startStream();
  ASSERT_TRUE(h.model->liveFrame());
  EXPECT_EQ(h.model->liveFrame()->width, 30);

  h.model->setLivePreviewRoom(0, 0);
  h.scheduler.advanceBy(1);
  ASSERT_TRUE(deliverFrame());
  ASSERT_TRUE(h.model->liveFrame());
  EXPECT_EQ(h.model->liveFrame()->width, 30);
  EXPECT_EQ(status(), LiveStreamStatus::live("Draft"));

  h.model->setLivePreviewRoom(100, 100);
  h.run();
  ASSERT_TRUE(h.model->liveFrame());
  EXPECT_EQ(h.model->liveFrame()->width, 60);
  EXPECT_EQ(h.model->liveFrame()->height, 40);
}

// While the host window is hidden or minimised, frames announce no change to it, however many come:
// it would only redraw what it does not show. The streamed window's place is still followed, so
// that input lands where the window is.
TEST_F(HostModelStreamTest, WhileTheHostWindowIsHiddenFramesAnnounceNoChange) {
  installWindows();
  selectProcess(hosttest::kNotesPID);
  setScreenshot(hosttest::kDraftWindow);
  startStream();
  h.model->setLivePreviewRoom(0, 0);
  h.run();
  int changes = 0;
  Observation observation;
  h.onMain([&] { observation = h.model->observeChanges([&] { ++changes; }); });
  for (int frame = 0; frame < 60; ++frame) {
    h.scheduler.advanceBy(1.0 / 60);
    ASSERT_TRUE(deliverFrame());
  }
  EXPECT_EQ(changes, 0);

  const Rect moved{140, 120, 60, 40};
  CaptureSample there = sample();
  there.frameInfo = CaptureFrameInfo{};
  there.frameInfo->screenRect = moved;
  h.scheduler.advanceBy(1);
  ASSERT_TRUE(h.captureSource->lastStream()->deliver(there));
  h.run();
  EXPECT_EQ(h.model->latestCaptureScreenFrame(), moved);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(status(), LiveStreamStatus::live("Draft"));
}

TEST_F(HostModelStreamTest, WithoutAFrameTheWatchdogFailsTheStartAfterTenSeconds) {
  installWindows();
  selectProcess(hosttest::kNotesPID);
  startStream();
  EXPECT_EQ(status(), LiveStreamStatus::starting("Draft"));
  h.scheduler.advanceBy(9.9);
  EXPECT_EQ(status(), LiveStreamStatus::starting("Draft"));
  h.scheduler.advanceBy(0.1);
  EXPECT_EQ(status(), LiveStreamStatus::failed(kVideoText));
  EXPECT_FALSE(h.captureSource->lastStream()->isCapturing());
  EXPECT_THAT(h.shell.eventNames(), Contains("mirroring_failed"));
  EXPECT_EQ(h.shell.events.back().properties.at("error_code"), AnalyticsValue(std::string("startup_timeout")));
}

TEST_F(HostModelStreamTest, TheWatchdogFiresOnlyForItsOwnStart) {
  installWindows();
  selectProcess(hosttest::kNotesPID);
  startStream();
  h.scheduler.advanceBy(5);
  selectProcess(hosttest::kMailPID);  // restarts the stream on Inbox
  EXPECT_EQ(status(), LiveStreamStatus::starting("Inbox"));
  h.scheduler.advanceBy(5);
  EXPECT_EQ(status(), LiveStreamStatus::starting("Inbox"));
  h.scheduler.advanceBy(4.9);
  EXPECT_EQ(status(), LiveStreamStatus::starting("Inbox"));
  h.scheduler.advanceBy(0.1);
  EXPECT_EQ(status(), LiveStreamStatus::failed(kVideoText));
}

TEST_F(HostModelStreamTest, AnOvertakenStartChangesNothing) {
  installWindows();
  selectProcess(hosttest::kNotesPID);
  setScreenshot(hosttest::kDraftWindow);  // Draft would give a still frame, Inbox gives none
  h.onMain([&] {
    h.model->startStream(false);
    DeveloperActivityEvent event;
    event.id = "launch";
    event.kind = "appLaunched";
    event.pid = hosttest::kMailPID;
    h.model->handleDeveloperAppLaunched(event);
  });
  EXPECT_EQ(status(), LiveStreamStatus::starting("Inbox"));
  EXPECT_FALSE(h.model->liveFrame());
  std::set<std::uint32_t> captured;
  for (const auto& stream : h.captureSource->streams()) captured.insert(stream->filter().windowID);
  EXPECT_THAT(captured, ElementsAre(hosttest::kInboxWindow));

  // The first captured frame of the newer start makes it live.
  EXPECT_TRUE(deliverFrame());
  EXPECT_EQ(status(), LiveStreamStatus::live("Inbox"));
}

TEST_F(HostModelStreamTest, SixtyFramesASecondGiveAtMostSixPreviewsASecond) {
  installWindows();
  selectProcess(hosttest::kNotesPID);
  startStream();
  std::shared_ptr<const PixelBytes> last;
  int previews = 0;
  int delivered = 0;
  for (int frame = 0; frame < 60; ++frame) {
    h.scheduler.advanceBy(1.0 / 60);
    if (deliverFrame()) ++delivered;
    const auto& preview = h.model->liveFrame();
    if (preview && preview->pixels != last) {
      ++previews;
      last = preview->pixels;
    }
  }
  EXPECT_EQ(delivered, 60);
  EXPECT_GE(previews, 5);
  EXPECT_LE(previews, 6);
  EXPECT_EQ(status(), LiveStreamStatus::live("Draft"));
}

TEST_F(HostModelStreamTest, AFailedCaptureStartFailsTheStreamWithTheCaptureError) {
  installWindows();
  selectProcess(hosttest::kNotesPID);
  h.captureSource->failNextStartCapture({3, "The window cannot be redirected."});
  startStream();
  EXPECT_EQ(status(), LiveStreamStatus::failed("The window cannot be redirected."));
  EXPECT_THAT(h.logLines(), Contains("error stream Stream start failed | The window cannot be redirected."));
  EXPECT_EQ(h.shell.events.back().properties.at("error_code"), AnalyticsValue(std::string("CaptureSourceError:3")));
}

TEST_F(HostModelStreamTest, StopEndsTheCaptureAndWritesItsLineOnlyForAnActiveStream) {
  installWindows();
  selectProcess(hosttest::kNotesPID);
  startStream();
  ASSERT_TRUE(deliverFrame());
  h.markLog();
  h.onMain([&] { h.model->stopStream(); });
  EXPECT_EQ(status(), LiveStreamStatus::idle());
  EXPECT_FALSE(h.model->liveFrame());
  EXPECT_FALSE(h.captureSource->lastStream()->isCapturing());
  EXPECT_THAT(h.newLogLines(), Contains("info stream Stopping stream | Notes - Draft"));

  h.onMain([&] { h.model->stopStream(); });
  EXPECT_EQ(status(), LiveStreamStatus::idle());
  EXPECT_THAT(h.newLogLines(), IsEmpty());
}

// A stop made while the start's capture task is still on its way wins: the stream stays stopped
// and no capture is left running.
TEST_F(HostModelStreamTest, AStopRightAfterAStartLeavesTheStreamStopped) {
  installWindows();
  selectProcess(hosttest::kNotesPID);
  setScreenshot(hosttest::kDraftWindow);
  h.onMain([&] {
    h.model->startStream(false);
    h.model->stopStream();
  });
  EXPECT_EQ(status(), LiveStreamStatus::idle());
  EXPECT_FALSE(h.model->liveFrame());
  for (const auto& stream : h.captureSource->streams()) EXPECT_FALSE(stream->isCapturing());
}

TEST_F(HostModelStreamTest, TheNetworkProfileChoosesTheStartSettings) {
  installWindows();
  selectProcess(hosttest::kNotesPID);
  auto phone = connectPhone();
  startStream(true);
  EXPECT_THAT(logLinesWithTitle("Stream quality selected"),
              ElementsAre("info performance Stream quality selected | bitrate 12.0 Mbps -> 3.0 Mbps, quality 0.72 -> "
                          "0.55, target 60 fps -> 30 fps, Cellular profile"));
  startStream(false);
  EXPECT_THAT(logLinesWithTitle("Stream quality selected"),
              Contains("info performance Stream quality selected | bitrate 3.0 Mbps -> 12.0 Mbps, quality 0.55 -> "
                       "0.72, target 30 fps -> 60 fps, Standard profile"));
}

// The Current Activity panel asks for the selected application's icon on every refresh, several
// times a second while streaming: the icon is read on the background executor, when another
// process is selected and after a discovery pass, never on the main thread, and its arrival is
// announced.
TEST_F(HostModelStreamTest, TheSelectedApplicationsIconIsReadOffTheMainThreadWhenTheSelectionOrTheWindowsChange) {
  auto solid = [](std::uint8_t blue) { return Image::makeBGRA(2, 2, std::vector<std::uint8_t>(16, blue)); };
  h.desktop->addApplication({.processID = hosttest::kNotesPID, .localizedName = "Notes", .icon = solid(10)});
  h.desktop->addApplication({.processID = hosttest::kMailPID, .localizedName = "Mail", .icon = solid(200)});
  installWindows();
  int announced = 0;
  Observation observation;
  h.onMain([&] { observation = h.model->observeChanges([&] { ++announced; }); });
  for (auto [processID, blue] : {std::pair{hosttest::kNotesPID, 10}, std::pair{hosttest::kMailPID, 200}}) {
    SCOPED_TRACE(processID);
    selectProcess(processID);
    announced = 0;
    // Each task on the main executor runs alone: a read there would answer at once.
    h.onMain([&] { EXPECT_FALSE(h.model->selectedApplicationIcon()); });
    EXPECT_EQ(announced, 1);
    std::optional<Image> icon;
    h.onMain([&] { icon = h.model->selectedApplicationIcon(); });
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->pixels->data()[0], blue);
    // Kept between discovery passes; the next pass reads it again, showing the kept one meanwhile.
    h.desktop->addApplication({.processID = processID, .icon = solid(99)});
    h.onMain([&] { icon = h.model->selectedApplicationIcon(); });
    EXPECT_EQ(icon->pixels->data()[0], blue);
    h.onMain([&] {
      h.model->installDiscoveredWindows(discover(), 1);
      icon = h.model->selectedApplicationIcon();
    });
    EXPECT_EQ(icon->pixels->data()[0], blue);
    announced = 0;
    h.onMain([&] { icon = h.model->selectedApplicationIcon(); });
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->pixels->data()[0], 99);
    // A pass that finds the same icon again announces only the pass itself, not the icon.
    h.onMain([&] { h.model->installDiscoveredWindows(discover(), 1); });
    EXPECT_EQ(announced, 1);
  }
}

}  // namespace
}  // namespace quillmere
