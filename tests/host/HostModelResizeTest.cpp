// Resizing the streamed window for the phone, remembered sizes, and putting changed windows back.

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/SerialQueue.h"
#include "host/HostModelStreamFixture.h"
#include "host/WindowSizeKeeper.h"
#include "protocol/ControlCommands.h"

namespace quillmere {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the model's window resizing against a test desktop. A resize scales the selected window,
// the frame it had first is kept for the session, and a restore request, the last client leaving
// or a quit puts that frame back. Remembered sizes live in a separate store, survive a disconnect
// and are applied once a client watches the stream. The helpers act on the main thread; tests then
// compare desktop frames, log lines and events. Reading log lines or events consumes them, so a
// check sees only what came since the last read or mark.
class HostModelResizeTest : public hosttest::HostModelStreamTestBase {
 protected:
  // Windows must exist before the Notes process is selected. The log mark and the discarded events
  // come last, so that setup output does not reach the exact-match checks in the tests.
  void SetUp() override {
    HostModelStreamTestBase::SetUp();
    installWindows();
    selectProcess(hosttest::kNotesPID);
    h.markLog();
    h.newEvents();
  }

  // The scales are factors, not sizes in points. An unset remember flag differs from false: unset
  // leaves the remembered size alone, false forgets it.
  void resize(double width, double height, std::optional<bool> remember = std::nullopt) {
    RemoteControlMessage message;
    message.kind = RemoteControlMessage::Kind::resizeWindow;
    message.windowWidthScale = width;
    message.windowHeightScale = height;
    message.rememberWindowSize = remember;
    h.onMain([&] { h.model->windowSizes().handle(control::ResizeWindow::from(message)); });
  }
  void restore() {
    h.onMain([&] { h.model->windowSizes().handle(control::RestoreWindowSize{}); });
  }
  // Reads the desktop rather than the model, so it shows what really happened to the window. The
  // window must still be open, as the result is dereferenced unchecked.
  Rect frameOf(std::uint32_t window) { return h.desktop->window(window)->bounds; }
  // Takes the complete list of clients, not a change to it: an empty list after a filled one means
  // that the last client left.
  void setClients(std::vector<ConnectedFrameClient> clients) {
    h.onMain([&] { h.model->setFrameServerStatus(FrameServerStatus::online(58224, std::move(clients))); });
  }
  // The store is asked with the window itself, so the Draft window has to be in the model's list;
  // nullopt also results when it is not listed.
  std::optional<RememberedWindowSizeStore::Entry> rememberedDraftSize() {
    for (const auto& window : h.model->windows()) {
      if (window.id == hosttest::kDraftWindow) return h.model->windowSizes().rememberedWindowSizes().entry(window);
    }
    return std::nullopt;
  }
};

TEST_F(HostModelResizeTest, TwoResizesThenARestoreBringBackTheFirstFrame) {
  resize(0.5, 1);
  EXPECT_EQ(frameOf(hosttest::kDraftWindow), (Rect{100, 100, 300, 400}));
  resize(0.5, 0.5);  // of the current size, not of the first one
  // Draft starts at 600 x 400. The first request halves the width to 300 x 400, and this one
  // halves both sides of that to 150 x 200.
  EXPECT_EQ(frameOf(hosttest::kDraftWindow), (Rect{100, 100, 150, 200}));
  // The second resize must not overwrite the recorded frame, or a restore would only go back to
  // 300 x 400.
  EXPECT_EQ(h.model->windowSizes().sessionOriginalWindowFrames().at(hosttest::kDraftWindow), hosttest::kDraftBounds);
  EXPECT_THAT(h.newLogLines(), ElementsAre("info app Window resized | Notes - Draft -> 300 x 400",
                                           "info app Window resized | Notes - Draft -> 150 x 200"));
  EXPECT_THAT(h.newEvents(),
              ElementsAre("window_resized_remotely application_name=\"Notes\" application_bundle_identifier=\"org."
                          "example.Notes\" width_scale=0.5 height_scale=1 remembered=false",
                          "window_resized_remotely application_name=\"Notes\" application_bundle_identifier=\"org."
                          "example.Notes\" width_scale=0.5 height_scale=0.5 remembered=false"));

  restore();
  EXPECT_EQ(frameOf(hosttest::kDraftWindow), hosttest::kDraftBounds);
  EXPECT_TRUE(h.model->windowSizes().sessionOriginalWindowFrames().empty());
  EXPECT_THAT(h.newLogLines(), ElementsAre("info app Window size restored | Notes - Draft"));
  EXPECT_THAT(h.newEvents(), ElementsAre("window_size_restored_remotely application_name=\"Notes\" "
                                         "application_bundle_identifier=\"org.example.Notes\""));
}

TEST_F(HostModelResizeTest, RequestsThatCannotResizeDoNothing) {
  // One zero scale and one negative scale, each paired with a valid 1, so a single bad side is
  // enough to drop the request.
  for (auto [width, height] : {std::pair{0.0, 1.0}, std::pair{1.0, -1.0}}) resize(width, height);
  EXPECT_EQ(frameOf(hosttest::kDraftWindow), hosttest::kDraftBounds);
  EXPECT_THAT(h.newLogLines(), IsEmpty());
  EXPECT_TRUE(h.model->windowSizes().sessionOriginalWindowFrames().empty());
}

TEST_F(HostModelResizeTest, TheRememberFlagRemembersForgetsOrLeavesTheSizeAlone) {
  resize(0.5, 1, true);
  EXPECT_EQ(rememberedDraftSize(), (RememberedWindowSizeStore::Entry{300, 400}));
  resize(0.5, 1);
  // The window is now 150 x 400, but a request without the flag leaves the remembered 300 x 400 as
  // it was.
  EXPECT_EQ(rememberedDraftSize(), (RememberedWindowSizeStore::Entry{300, 400}));
  resize(2, 1, false);
  EXPECT_EQ(rememberedDraftSize(), std::nullopt);
  // Something has to be remembered again here: the false flag above emptied the entry, and the
  // check after the restore would otherwise prove nothing.
  resize(1, 0.5, true);
  restore();  // forgets as well
  EXPECT_EQ(rememberedDraftSize(), std::nullopt);
}

TEST_F(HostModelResizeTest, AFailedFirstResizeLeavesNothingToRestore) {
  h.desktop->setProcessTrusted(false);
  resize(0.5, 1);
  EXPECT_THAT(h.newLogLines(),
              ElementsAre("warning app Window resize failed | Notes - Draft: Accessibility permission is required."));
  EXPECT_TRUE(h.model->windowSizes().sessionOriginalWindowFrames().empty());
  // Permission comes back first, so a restore could move the window if a frame had been recorded.
  // The empty log then means that there was nothing to restore.
  h.desktop->setProcessTrusted(true);
  restore();
  EXPECT_THAT(h.newLogLines(), IsEmpty());
  EXPECT_EQ(frameOf(hosttest::kDraftWindow), hosttest::kDraftBounds);
}

TEST_F(HostModelResizeTest, TheLastClientLeavingRestoresTheWindowsThatStillExist) {
  setClients({{"C1", "Ada", "iphone"}});
  resize(0.5, 1);
  selectProcess(hosttest::kMailPID);
  resize(0.5, 0.5);
  // Two windows were resized and one is now gone, hence "1 of 2" below: the total counts recorded
  // frames, the first number those put back.
  h.desktop->closeWindow(hosttest::kInboxWindow);
  h.markLog();
  setClients({});
  EXPECT_THAT(h.newLogLines(), Contains("info app Window sizes restored | 1 of 2 (last client disconnected)"));
  EXPECT_EQ(frameOf(hosttest::kDraftWindow), hosttest::kDraftBounds);
  // The closed window's frame is dropped too, otherwise the next disconnect would try it again.
  EXPECT_TRUE(h.model->windowSizes().sessionOriginalWindowFrames().empty());

  // Nothing changed: nothing to log.
  setClients({{"C1", "Ada", "iphone"}});
  setClients({});
  EXPECT_THAT(h.newLogLines(),
              ElementsAre("success connection Client connected | Ada", "warning connection Client disconnected | Ada"));
}

TEST_F(HostModelResizeTest, WithRestoringSwitchedOffTheWindowsStayAsTheyAre) {
  h.settings->store().setValue("restoreWindowSizesOnDisconnect", false);
  h.run();
  setClients({{"C1", "Ada", "iphone"}});
  resize(0.5, 1);
  setClients({});
  EXPECT_EQ(frameOf(hosttest::kDraftWindow), (Rect{100, 100, 300, 400}));
  // The original frame stays recorded even though the client has left and the window was not put
  // back.
  EXPECT_EQ(h.model->windowSizes().sessionOriginalWindowFrames().size(), 1u);
}

TEST_F(HostModelResizeTest, QuittingRestoresTheWindowsBeforeTheServerStops) {
  resize(0.5, 1);
  h.markLog();
  h.lifecycle->announceWillTerminate();
  h.run();
  EXPECT_EQ(syncResizeRuns, 1);
  EXPECT_EQ(frameOf(hosttest::kDraftWindow), hosttest::kDraftBounds);
  auto lines = h.newLogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "info system Host quitting | Closing remote connections.");
  EXPECT_EQ(lines[1], "info app Window sizes restored | 1 of 1 (host quitting)");
}

// The two flags choose which step of the quit answers in time; logged is the line expected right
// after the quit announcement.
struct QuitWaitCase {
  const char* name;
  bool discoveryAnswers;
  bool resizeAnswers;
  const char* logged;
};

class HostModelQuitRestoreTest : public HostModelResizeTest, public ::testing::WithParamInterface<QuitWaitCase> {};

TEST_P(HostModelQuitRestoreTest, QuittingWaitsForTheWindowsOnlySoLong) {
  const QuitWaitCase& c = GetParam();
  // Both answers must be set before the termination is announced, since the quit uses them while
  // it runs.
  discoveryAnswersAtQuit = c.discoveryAnswers;
  resizeAnswersAtQuit = c.resizeAnswers;
  resize(0.5, 1);
  h.markLog();
  h.lifecycle->announceWillTerminate();
  h.run();
  auto lines = h.newLogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "info system Host quitting | Closing remote connections.");
  EXPECT_EQ(lines[1], c.logged);
  // Both waits share one bound.
  ASSERT_FALSE(quitWaits.empty());
  // The first wait gets the whole bound; a later one may get less but not more.
  EXPECT_EQ(quitWaits.front(), WindowSizeKeeper::kQuitRestoreSeconds);
  for (double seconds : quitWaits) EXPECT_LE(seconds, WindowSizeKeeper::kQuitRestoreSeconds);
  // The quit went on to stop the server.
  EXPECT_TRUE(h.model->isPreparingForAppTermination());
  EXPECT_EQ(h.model->frameServerStatus().kind, FrameServerStatus::Kind::offline);
}

// Either step being late gives "0 of 1", and the quit still completes. The names become part of
// the test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Waits, HostModelQuitRestoreTest,
    ::testing::Values(
        QuitWaitCase{"Answered", true, true, "info app Window sizes restored | 1 of 1 (host quitting)"},
        QuitWaitCase{"ResizeTooSlow", true, false, "info app Window sizes restored | 0 of 1 (host quitting)"},
        QuitWaitCase{"DiscoveryTooSlow", false, true, "info app Window sizes restored | 0 of 1 (host quitting)"}),
    [](const ::testing::TestParamInfo<QuitWaitCase>& info) { return std::string(info.param.name); });

TEST(HostModelQuitWaitTest, AWaitForAQueueEndsAtItsBoundAndTheWorkRunsLater) {
  SerialQueue queue("quit-wait-test");
  std::promise<void> unblock;
  std::shared_future<void> unblocked = unblock.get_future().share();
  // Keeps the serial queue busy until the promise is set, so work posted after this cannot start.
  queue.post([unblocked] { unblocked.wait(); });
  // Shared ownership, because the work outlives the wait that gave up on it and still writes the
  // flag later.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(WindowSizeKeeper::runOnQueueWithin(
      queue, [ran] { *ran = true; }, 0.05));
  EXPECT_FALSE(*ran);
  unblock.set_value();
  // Generous: only the order matters here.
  EXPECT_TRUE(WindowSizeKeeper::runOnQueueWithin(
      queue, [] {}, 30));
  // The queue runs in order, so once the second piece of work is done the timed-out first one has
  // run as well.
  EXPECT_TRUE(*ran);
}

TEST_F(HostModelResizeTest, ARememberedSizeIsAppliedWhenAClientWatchesTheStream) {
  resize(0.5, 0.5, true);
  setClients({{"C1", "Ada", "iphone"}});
  // Unlike an explicit restore, which forgets the size, a disconnect leaves 300 x 200 remembered
  // for the next client.
  setClients({});  // puts the window back, keeps what is remembered
  ASSERT_EQ(frameOf(hosttest::kDraftWindow), hosttest::kDraftBounds);
  h.markLog();
  h.newEvents();

  startStream();  // nobody watches: nothing applied
  EXPECT_EQ(frameOf(hosttest::kDraftWindow), hosttest::kDraftBounds);
  setClients({{"C1", "Ada", "iphone"}});
  EXPECT_EQ(frameOf(hosttest::kDraftWindow), (Rect{100, 100, 300, 200}));
  EXPECT_THAT(h.newLogLines(), Contains("info app Remembered window size applied | Notes - Draft -> 300 x 200"));
  EXPECT_THAT(h.newEvents(), Contains("remembered_window_size_applied application_name=\"Notes\" "
                                      "application_bundle_identifier=\"org.example.Notes\""));
  // Applying a remembered size records the original frame just as a requested resize does, so it
  // can be put back later.
  EXPECT_EQ(h.model->windowSizes().sessionOriginalWindowFrames().at(hosttest::kDraftWindow), hosttest::kDraftBounds);
}

}  // namespace
}  // namespace quillmere
