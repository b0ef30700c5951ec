// The window-list publisher on its own, against a recording context on the simulated desktop: a
// pass overtaken by a newer list, and the waiters that come during a pass.

#include "host/WindowListPublisher.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/VirtualScheduler.h"
#include "platform/sim/SimulatedDesktop.h"
#include "support/ManualExecutor.h"
#include "support/SimulatedHost.h"

namespace quillmere {
namespace {

using ::testing::ElementsAre;

// Stays silent on purpose: what is checked is the answer each waiter gets, which reaches the test
// through the waiter itself and not through the context.
class RecordingListContext final : public WindowListPublisher::Context {
 public:
  void sendWindowList(RemoteWindowListMessage) override {}
  std::vector<RemoteHubDevice> hubDevices(const MirrorWindow&) override { return {}; }
  // The callback is dropped, so no change of hub devices can start a pass that a test did not ask
  // for.
  void watchHubDevices(std::function<void()>) override {}
  void log(HostLogLevel, HostLogCategory, std::string, std::optional<std::string>) override {}
  void capture(const std::string&, const AnalyticsProperties&) override {}
};

class WindowListPublisherTest : public ::testing::Test {
 protected:
  // One application with one window, so a pass that is allowed to answer gives a list of exactly
  // one.
  WindowListPublisherTest() {
    desktop->addApplication({.processID = 320, .localizedName = "Paint", .bundleIdentifier = "org.example.Paint"});
    desktop->addWindow(
        {.number = 50, .processID = 320, .ownerName = "Paint", .title = "Canvas", .bounds = {0, 0, 400, 300}});
    desktop->setAccessibleWindows(320, {SimulatedElement::windowOf(50)});
    // The discovery queue is held and the other queues belong to the scheduler. A pass therefore
    // stays out until runPass(), however far the clock is moved.
    publisher = WindowListPublisher::create(
        WindowListPublisher::Environment{.mainExecutor = main,
                                         .clock = scheduler.clock(),
                                         .windowDiscoveryQueue = discoveryQueue,
                                         .discovery = discovery,
                                         .backgroundExecutor = scheduler.makeQueue("background"),
                                         .frameServer = {},
                                         .selection = selection,
                                         .stream = {.isStreamRunning = [] { return false; },
                                                    .connectedClientCount = [] { return std::int64_t{1}; }}},
        context);
  }

  // Records what each waiter gets as "<name>: <count of windows, or none>".
  WindowListWaiter waiter(std::string name) {
    // The name is captured by copy because the waiter runs long after this call. No list is
    // written as "none", which keeps it apart from an empty list, written as 0.
    return [this, name](std::optional<std::vector<MirrorWindow>> windows, double) {
      answers.push_back(fmt::format("{}: {}", name, windows ? std::to_string(windows->size()) : "none"));
    };
  }
  // Runs one pass and brings its answer to the main queue.
  void runPass() {
    // Exactly one job may be held, however many waiters there are. This is what shows that waiters
    // share a pass.
    ASSERT_EQ(discoveryQueue->runAll(), 1u);
    scheduler.runUntilIdle();
  }

  VirtualScheduler scheduler;
  WindowSelection selection{scheduler.clock()};
  std::shared_ptr<Executor> main = scheduler.mainQueue();
  std::shared_ptr<test::ManualExecutor> discoveryQueue = std::make_shared<test::ManualExecutor>();
  std::shared_ptr<SimulatedDesktop> desktop = std::make_shared<SimulatedDesktop>();
  HeldWindowDiscovery discovery = test::heldDiscoveryOver(desktop, scheduler.clock());
  RecordingListContext context;
  std::shared_ptr<WindowListPublisher> publisher;
  std::vector<std::string> answers;
};

TEST_F(WindowListPublisherTest, APassOvertakenByANewerListGivesNoneAndLaterWaitersShareTheNextPass) {
  // The first waiter starts a pass at once. The two below come while it is out, so they are kept
  // for the next pass instead of joining this one.
  publisher->queueWindowDiscovery(waiter("first"));
  EXPECT_TRUE(publisher->isDiscoveringWindows());
  publisher->queueWindowDiscovery(waiter("second"));
  publisher->queueWindowDiscovery(waiter("third"));
  // Moves the clock on, so that the list assigned next is later than the start of the pass. That
  // list is empty, yet it still overtakes the pass, which had found one window.
  scheduler.advanceBy(0.1);
  selection.assign({});
  runPass();
  EXPECT_THAT(answers, ElementsAre("first: none"));
  // The end of the first pass has already queued the second one for the waiters left over, so
  // discovery never counts as finished in between.
  EXPECT_TRUE(publisher->isDiscoveringWindows());
  runPass();
  // One run of the queue answered both, in the order in which they asked.
  EXPECT_THAT(answers, ElementsAre("first: none", "second: 1", "third: 1"));
  EXPECT_FALSE(publisher->isDiscoveringWindows());
  EXPECT_EQ(discoveryQueue->heldCount(), 0u);
}

}  // namespace
}  // namespace quillmere
