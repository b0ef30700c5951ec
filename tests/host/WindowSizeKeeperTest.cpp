// The window-size keeper on its own, against a recording context on the simulated desktop: when a
// remembered size applies, a failed restore that can be tried again, and the list sent after.

#include "host/WindowSizeKeeper.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/VirtualScheduler.h"
#include "control/DeviceHubWindowClassifier.h"
#include "control/WindowDiscoveryService.h"
#include "host/HostSettings.h"
#include "platform/sim/MemorySettingsStore.h"
#include "platform/sim/SimulatedDesktop.h"

namespace quillmere {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int32_t kKeeperAppPID = 300;
constexpr std::uint32_t kKeeperWindow = 30;
const Rect kKeeperWindowBounds{50, 60, 800, 600};

// Answers the keeper's requests for a discovery at once and counts the lists it wants sent again,
// so neither needs a publisher.
class RecordingSizeContext final : public WindowSizeKeeper::Context {
 public:
  bool isPreparingForAppTermination() const override { return false; }
  // Calls the waiter before returning. The discover function must have been set by then, since
  // calling an empty std::function throws.
  void queueWindowDiscovery(WindowListWaiter waiter) override { waiter(discover(), 1); }
  void refreshWindowsThenSendList() override { ++listResends; }
  // Writes "<level> <title> | <detail>"; without a detail nothing follows the bar.
  void log(HostLogLevel level, HostLogCategory, std::string title, std::optional<std::string> detail) override {
    logs.push_back(fmt::format("{} {} | {}", caseName(level), title, detail.value_or("")));
  }
  void capture(const std::string&, const AnalyticsProperties&) override {}

  std::function<std::vector<MirrorWindow>()> discover;
  bool clientConnected = true;
  int listResends = 0;
  std::vector<std::string> logs;
};

class WindowSizeKeeperTest : public ::testing::Test {
 protected:
  WindowSizeKeeperTest() {
    desktop->addApplication(
        {.processID = kKeeperAppPID, .localizedName = "Sketch", .bundleIdentifier = "org.example.Sketch"});
    desktop->addWindow({.number = kKeeperWindow,
                        .processID = kKeeperAppPID,
                        .ownerName = "Sketch",
                        .title = "Board",
                        .bounds = kKeeperWindowBounds});
    desktop->setAccessibleWindows(kKeeperAppPID, {SimulatedElement::windowOf(kKeeperWindow)});
    // Has to come before the keeper is created, because the environment below takes its
    // discoverWindows from this same function.
    context.discover = [this] { return discovery.discoverWindows(); };
    // One simulated desktop serves as both accessibility and screens, so a resize shows at once in
    // frame(). The resize queue belongs to the scheduler and runs with runUntilIdle().
    keeper = WindowSizeKeeper::create(
        WindowSizeKeeper::Environment{.mainExecutor = main,
                                      .clock = scheduler.clock(),
                                      .settings = settings,
                                      .accessibility = desktop,
                                      .screens = desktop,
                                      .windowResizeQueue = scheduler.makeQueue("window-resize"),
                                      .windowDiscoveryQueue = scheduler.makeQueue("window-discovery"),
                                      .discoverWindows = context.discover,
                                      .runAtQuitAndWait = {},
                                      .selection = selection,
                                      .stream = {.isStreamRunning = [] { return true; },
                                                 .connectedClientCount =
                                                     [this] { return context.clientConnected ? 1 : 0; }}},
        context);
    selectTheWindow();
  }

  // Looks at the desktop again, so the selected window carries its present bounds. The list must
  // not be empty: at(0) throws if it is.
  void selectTheWindow() {
    selection.assign(context.discover());
    selection.select(selection.windows().at(0).id);
  }
  // Reads the desktop itself and not the selection, which keeps the bounds of the last discovery.
  Rect frame() { return desktop->window(kKeeperWindow)->bounds; }
  // Selecting again matters after a resize: the next request starts from the selected window,
  // which would otherwise still have its old bounds.
  void settle() {
    scheduler.runUntilIdle();
    selectTheWindow();
  }

  // The order of the members counts: the settings need the main queue, and the discovery refers to
  // the desktop, so each stands after what it uses.
  VirtualScheduler scheduler;
  std::shared_ptr<Executor> main = scheduler.mainQueue();
  WindowSelection selection{scheduler.clock()};
  std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>(main);
  std::shared_ptr<SimulatedDesktop> desktop = std::make_shared<SimulatedDesktop>();
  WindowDiscoveryService discovery{*desktop, *desktop, *desktop,
                                   std::make_shared<DeviceHubWindowClassifier>(*desktop, scheduler.clock()), 4242};
  RecordingSizeContext context;
  std::shared_ptr<WindowSizeKeeper> keeper;
};

// The first row meets all the conditions and each other row breaks exactly one, so a failure
// points to the condition that was not checked.
TEST_F(WindowSizeKeeperTest, ARememberedSizeAppliesOnlyToAnUnchangedWindowWithAClientWatchingAndTheSettingOn) {
  struct Case {
    const char* name;
    bool settingOn;
    bool clientConnected;
    bool changedByThePhone;
    bool applies;
  };
  const std::vector<Case> cases = {
      {"everything allows it", true, true, false, true},
      {"setting off", false, true, false, false},
      {"no client", true, false, false, false},
      {"already changed", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Remember half the width, then put the window back.
    keeper->resizeSelectedWindow(std::pair{0.5, 1.0}, true);
    // Half of 800 by the full 600 gives 400 x 600, which is the size remembered for the later
    // steps.
    settle();
    // Restoring brings back the first frame but keeps the remembered size. Without it the window
    // would count as already changed in all the rows.
    keeper->restoreChangedWindowSizes("test");
    settle();
    ASSERT_EQ(frame(), kKeeperWindowBounds);
    // Three quarters of 800 gives 600 x 600. The remembered 400 x 600 must not replace a size
    // chosen since.
    if (c.changedByThePhone) {
      keeper->resizeSelectedWindow(std::pair{0.75, 1.0}, std::nullopt);
      settle();
    }
    const Rect before = frame();
    settings->setValue(settings::applyRememberedWindowSizes, c.settingOn);
    context.clientConnected = c.clientConnected;
    // Drops the lines of the preparation, so what is left comes from applying the size.
    context.logs.clear();

    keeper->applyRememberedWindowSize(*selection.selectedWindow());
    settle();
    if (c.applies) {
      EXPECT_EQ(frame(), (Rect{50, 60, 400, 600}));
      EXPECT_THAT(context.logs, ElementsAre("info Remembered window size applied | Sketch - Board -> 400 x 600"));
      // Applying a remembered size counts as a change too: the frame from before it is kept, so
      // that a restore can go back to 800 x 600.
      EXPECT_EQ(keeper->sessionOriginalWindowFrames().at(kKeeperWindow), kKeeperWindowBounds);
    } else {
      EXPECT_EQ(frame(), before);
      EXPECT_THAT(context.logs, IsEmpty());
    }
    // Puts the client and the window back, so the next row starts from the same state.
    context.clientConnected = true;
    keeper->restoreChangedWindowSizes("test");
    settle();
    EXPECT_EQ(frame(), kKeeperWindowBounds);
  }
}

TEST_F(WindowSizeKeeperTest, AFailedRestoreKeepsTheFirstFrameForTheNextTry) {
  keeper->resizeSelectedWindow(std::pair{0.5, 0.5}, std::nullopt);
  settle();
  ASSERT_EQ(frame(), (Rect{50, 60, 400, 300}));

  // Without the permission the window cannot be moved, though it can still be listed, which
  // settle() relies on.
  desktop->setProcessTrusted(false);
  context.logs.clear();
  keeper->restoreSelectedWindow();
  settle();
  EXPECT_THAT(context.logs,
              ElementsAre("warning Window restore failed | Sketch - Board: Accessibility permission is required."));
  // The first frame may be forgotten only once the window is really back. Dropped here, it would
  // leave the second try with nothing to restore to.
  EXPECT_EQ(keeper->sessionOriginalWindowFrames().at(kKeeperWindow), kKeeperWindowBounds);

  desktop->setProcessTrusted(true);
  keeper->restoreSelectedWindow();
  settle();
  EXPECT_EQ(frame(), kKeeperWindowBounds);
  // After a restore that worked the entry is gone, and the window counts as unchanged again.
  EXPECT_TRUE(keeper->sessionOriginalWindowFrames().empty());
}

TEST_F(WindowSizeKeeperTest, TheListIsSentAgainAfterEachChangeOnceTheWindowHasSettled) {
  keeper->resizeSelectedWindow(std::pair{0.5, 1.0}, std::nullopt);
  // Carries out the resize without moving the clock to the delayed resend, so the count is still
  // zero.
  scheduler.runUntilIdle();
  EXPECT_EQ(context.listResends, 0);
  scheduler.advanceBy(WindowSizeKeeper::kWindowListResendSeconds);
  EXPECT_EQ(context.listResends, 1);

  // A request the keeper refuses changes nothing and sends nothing.
  keeper->resizeSelectedWindow(std::nullopt, std::nullopt);
  // Time passes before the count is read again, since a resend would come late and not with the
  // call. The one counted is that of the first resize.
  scheduler.advanceBy(1);
  EXPECT_EQ(context.listResends, 1);
}

}  // namespace
}  // namespace quillmere
