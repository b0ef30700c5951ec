// The stream's window follower on its own, against a recording context on the simulated desktop:
// answers that a cancellation or a new selection overtook change nothing, and the wait of an
// interrupted stream ends once its application is back and looks no further.

#include "host/StreamWindowFollower.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/VirtualScheduler.h"
#include "control/MirrorWindowValues.h"
#include "platform/sim/SimulatedCaptureSource.h"
#include "platform/sim/SimulatedDesktop.h"
#include "support/ManualExecutor.h"
#include "support/SimulatedHost.h"

namespace quillmere {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int32_t kFollowedAppPID = 310;
constexpr std::uint32_t kStreamedWindow = 40;
// Stands for the same window opened again: same application and title as the streamed one, but a
// new number, so the follower cannot find it by its id.
constexpr std::uint32_t kReopenedWindow = 41;
const Rect kStreamedBounds{100, 100, 640, 480};

// Plays the host around the follower. It keeps the selection that the follower reads, holds back
// the discoveries it asks for until a test answers them, and writes down what the follower
// reports.
class RecordingFollowerContext final : public StreamWindowFollower::Context {
 public:
  explicit RecordingFollowerContext(Clock& clock) : selection(clock) {}
  void queueWindowDiscovery(WindowListWaiter waiter) override { waiters.push_back(std::move(waiter)); }
  // Moves the selection to the new window as well as recording it, so that afterwards the
  // selection and the captured window agree.
  void captureRetargeted(const MirrorWindow& window, Rect, std::vector<MirrorWindow>, double) override {
    retargetedTo.push_back(window.id);
    selection.select(window.id);
  }
  void streamInterrupted(const std::string& displayName, const RemoteStreamInterruptionMessage&) override {
    events.push_back("waits for " + displayName);
  }
  // Leaves no event of its own. A test sees that a list was taken over by the publishing that
  // follows it.
  void replaceWindows(std::vector<MirrorWindow> windows) override { selection.assign(std::move(windows)); }
  void publishWindowList(bool sendIcons, std::optional<double>) override {
    events.push_back(sendIcons ? "list with icons" : "list");
  }
  void streamTargetReturned(const MirrorWindow& window, double) override {
    events.push_back(fmt::format("returned in {}", window.id));
  }
  void log(HostLogLevel level, HostLogCategory, std::string title, std::optional<std::string>) override {
    logs.push_back(fmt::format("{} {}", caseName(level), title));
  }
  void capture(const std::string&, const AnalyticsProperties&) override {}

  // Answers every discovery asked for so far with `windows`.
  void answerDiscoveries(const std::optional<std::vector<MirrorWindow>>& windows) {
    // The waiters are taken out before any of them runs, because a waiter may ask for another
    // discovery and so add to the vector being walked. Such a new one stays for the next call.
    auto pending = std::exchange(waiters, {});
    for (auto& waiter : pending) waiter(windows, 1);
  }

  // The follower reads these two through the functions in its environment, so a change made
  // between two steps counts from its next check on.
  bool running = true;
  bool clientConnected = true;
  WindowSelection selection;
  std::vector<WindowListWaiter> waiters;
  std::vector<std::uint32_t> retargetedTo;
  std::vector<std::string> events;
  std::vector<std::string> logs;
};

class StreamWindowFollowerTest : public ::testing::Test {
 protected:
  // The desktop must have its application and window before the first discovery, and the selection
  // must hold that list before a window in it is selected. The follower comes last and starts with
  // a window already being followed.
  StreamWindowFollowerTest() {
    desktop->addApplication(
        {.processID = kFollowedAppPID, .localizedName = "Paint", .bundleIdentifier = "org.example.Paint"});
    addWindow(kStreamedWindow, "Canvas", kStreamedBounds);
    context.selection.assign(discovery.service->discoverWindows());
    context.selection.select(kStreamedWindow);
    // Discovery goes to a held queue while the main executor belongs to the scheduler, so the look
    // and the handling of its answer can be run as separate steps.
    follower = StreamWindowFollower::create(
        StreamWindowFollower::Environment{.mainExecutor = main,
                                          .clock = scheduler.clock(),
                                          .windowDiscoveryQueue = discoveryQueue,
                                          .discovery = discovery,
                                          .ownProcessID = test::kSimulatedHostProcessID,
                                          .liveCapture = liveCapture,
                                          .selection = context.selection,
                                          .stream = {.isStreamRunning = [this] { return context.running; },
                                                     .connectedClientCount =
                                                         [this] { return context.clientConnected ? 1 : 0; }}},
        context);
  }

  // A window has to be known in three places: the desktop that lists it, the application's
  // accessible windows, and the capture source that delivers its picture. The accessible list is
  // built anew from the whole stacking order, so earlier windows stay in it; this works because
  // each window here belongs to the one application.
  void addWindow(std::uint32_t number, const std::string& title, Rect bounds) {
    desktop->addWindow(
        {.number = number, .processID = kFollowedAppPID, .ownerName = "Paint", .title = title, .bounds = bounds});
    std::vector<SimulatedElement> elements;
    for (std::uint32_t listed : desktop->stackingOrder()) elements.push_back(SimulatedElement::windowOf(listed));
    desktop->setAccessibleWindows(kFollowedAppPID, elements);
    captureSource->addWindow({number, bounds});
  }

  // The start finishes on held queues, so its result is there only after settle(). The callback
  // writes to a local by reference and therefore has to run before this method returns.
  void startCapture() {
    bool started = false;
    liveCapture->start(
        kStreamedWindow, LiveCaptureMode::window, false, [] { return true; }, [](const LiveCaptureFrame&) {},
        [](const CaptureSourceError&) {}, [&](Result<void, LiveCaptureFailure> result) { started = bool(result); });
    settle();
    ASSERT_TRUE(started);
  }

  // Runs what the held queues and the main queue have, until none has anything.
  void settle() {
    // The main queue goes first because its work may fill the held queues. The sum in the loop's
    // condition runs both held queues on each round, where a logical or would skip the second
    // whenever the first had work. The loop ends after a round in which neither held anything.
    scheduler.runUntilIdle();
    while (discoveryQueue->runAll() + captureQueue->runAll() > 0) scheduler.runUntilIdle();
  }

  // Members are built in this order and released in reverse. The scheduler comes first since the
  // main queue, the discovery, the capture service and the context take their queue or clock from
  // it; the follower comes last so that its reference here is given up before the context it
  // reports to is gone.
  VirtualScheduler scheduler;
  std::shared_ptr<Executor> main = scheduler.mainQueue();
  // Held, so that a test may act while a look or a retarget is out.
  std::shared_ptr<test::ManualExecutor> discoveryQueue = std::make_shared<test::ManualExecutor>();
  std::shared_ptr<test::ManualExecutor> captureQueue = std::make_shared<test::ManualExecutor>();
  std::shared_ptr<SimulatedDesktop> desktop = std::make_shared<SimulatedDesktop>();
  HeldWindowDiscovery discovery = test::heldDiscoveryOver(desktop, scheduler.clock());
  std::shared_ptr<SimulatedCaptureSource> captureSource = std::make_shared<SimulatedCaptureSource>();
  std::shared_ptr<LiveWindowCaptureService> liveCapture = LiveWindowCaptureService::create(captureSource, captureQueue,
                                                                                           scheduler.clock());
  RecordingFollowerContext context{scheduler.clock()};
  std::shared_ptr<StreamWindowFollower> follower;
};

// A retarget has two waits, one for the look and one for the capture service. Each row changes
// something during one of them, and only the row that changes nothing may report the new window.
TEST_F(StreamWindowFollowerTest, ARetargetOvertakenByACancellationOrANewSelectionChangesNothing) {
  struct Case {
    const char* name;
    // What happens while the look is out, or while the capture service retargets.
    void (*duringLook)(StreamWindowFollower&, RecordingFollowerContext&);
    // A plain function pointer is enough since the lambdas in the table capture nothing; they get
    // the follower and the context as arguments.
    void (*duringRetarget)(StreamWindowFollower&, RecordingFollowerContext&);
    bool retargets;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"cancelled during the look", [](auto& f, auto&) { f.cancelRetargetMonitor(); }, [](auto&, auto&) {}, false},
      {"client left during the look", [](auto&, auto& c) { c.clientConnected = false; }, [](auto&, auto&) {}, false},
      {"stream stopped during the look", [](auto&, auto& c) { c.running = false; }, [](auto&, auto&) {}, false},
      {"cancelled during the retarget", [](auto&, auto&) {}, [](auto& f, auto&) { f.cancelRetargetMonitor(); }, false},
      {"selection changed during the retarget", [](auto&, auto&) {}, [](auto&, auto& c) { c.selection.select(7); }, false},
      {"nothing", [](auto&, auto&) {}, [](auto&, auto&) {}, true},
  };
  // clang-format on
  startCapture();
  // The new window lies two points below the old one, at 100, 102 instead of 100, 100, with the
  // same size and title. It is there before the streamed window closes, so each look finds it.
  addWindow(kReopenedWindow, "Canvas",
            {kStreamedBounds.x, kStreamedBounds.y + 2, kStreamedBounds.width, kStreamedBounds.height});
  desktop->closeWindow(kStreamedWindow);
  // A copy of the list from before the window closed. Each row puts it back, since the follower
  // must start from a selection that still names the streamed window.
  const auto listedWithStreamed = context.selection.windows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context.selection.assign(listedWithStreamed);
    context.selection.select(kStreamedWindow);
    context.running = true;
    context.clientConnected = true;
    context.retargetedTo.clear();
    // Ends whatever the row before left under way, so that the check below starts a look of its
    // own.
    follower->cancelRetargetMonitor();

    // Only queues the look. It stays in the held queue while duringLook acts, and runs with the
    // next runAll(), which must find exactly that one job.
    follower->checkCaptureRetarget();
    c.duringLook(*follower, context);
    ASSERT_EQ(discoveryQueue->runAll(), 1u);
    // Runs the main queue alone, so the look's answer is handled and a retarget can begin. Calling
    // settle() here would also finish the retarget and leave no moment for duringRetarget to act
    // in.
    scheduler.runUntilIdle();
    c.duringRetarget(*follower, context);
    settle();
    EXPECT_EQ(context.retargetedTo,
              c.retargets ? std::vector<std::uint32_t>{kReopenedWindow} : std::vector<std::uint32_t>{});
  }
}

TEST_F(StreamWindowFollowerTest, AnInterruptedStreamWaitsUntilItsApplicationIsListedAndThenLooksNoFurther) {
  // Copied while the window is still listed, because the follower needs its description after it
  // has closed.
  const MirrorWindow streamed = context.selection.windows().at(0);
  desktop->closeWindow(kStreamedWindow);
  follower->beginInterruption(streamed);
  EXPECT_THAT(context.events, ElementsAre("waits for Paint"));
  ASSERT_TRUE(follower->interruptedStreamTarget());

  // The wait looks once per tick. The discovery it asks for stays with the context, which is why
  // one waiter is expected here before any answer is given.
  scheduler.advanceBy(StreamWindowFollower::kInterruptedStreamTickSeconds);
  ASSERT_EQ(context.waiters.size(), 1u);
  context.answerDiscoveries(std::nullopt);  // overtaken by a newer list: nothing to judge
  context.events.clear();
  // The missing answer did not end the wait: another tick asks again. An empty list is a real
  // answer, so it is published, without icons, and the target is kept.
  scheduler.advanceBy(StreamWindowFollower::kInterruptedStreamTickSeconds);
  context.answerDiscoveries(std::vector<MirrorWindow>{});
  EXPECT_THAT(context.events, ElementsAre("list"));
  EXPECT_TRUE(follower->interruptedStreamTarget());

  context.events.clear();
  scheduler.advanceBy(StreamWindowFollower::kInterruptedStreamTickSeconds);
  // Opened after the look was asked for but before it is answered, so the list handed over already
  // has the window. The application's return is then reported in place of a plain list.
  addWindow(kReopenedWindow, "Canvas", kStreamedBounds);
  context.answerDiscoveries(discovery.service->discoverWindows());
  EXPECT_THAT(context.events, ElementsAre(fmt::format("returned in {}", kReopenedWindow)));
  EXPECT_FALSE(follower->interruptedStreamTarget());

  // No more looks, and a list that comes late changes nothing.
  scheduler.advanceBy(5 * StreamWindowFollower::kInterruptedStreamTickSeconds);
  // The last answer emptied the waiters, so one found here would come from a tick that was still
  // running after the target had returned.
  EXPECT_THAT(context.waiters, IsEmpty());
  context.events.clear();
  // Called directly, as a late answer would call it. With no target left there is nothing to
  // compare, and not even a list is published.
  follower->checkInterruptedStreamTarget({}, 1);
  EXPECT_THAT(context.events, IsEmpty());
}

TEST(StreamWindowFollowerReplacementTest, TheBundleFirstThenTheNameFindTheReplacement) {
  // Fills in only the id and the two fields that the search compares; the rest keep their
  // defaults.
  const auto window = [](std::uint32_t id, std::string name, std::optional<std::string> bundle) {
    MirrorWindow made;
    made.id = id;
    made.applicationName = std::move(name);
    made.applicationBundleIdentifier = std::move(bundle);
    return made;
  };
  // The first window has the right name but no bundle, the second the right bundle under another
  // name. Their order matters: a search that took the first match of either kind would give 1
  // where 2 is wanted.
  const std::vector<MirrorWindow> listed = {window(1, "Paint", std::nullopt),
                                            window(2, "Paint Pro", "org.example.Paint"),
                                            window(3, "Other", "org.example.Other")};
  struct Case {
    const char* name;
    InterruptedStreamTarget target;
    std::optional<std::uint32_t> found;
  };
  // The whole list is searched by bundle before any name counts. For org.example.Paint that gives
  // window 2. Without a bundle, or with one that no window has, the name Paint gives window 1, and
  // if neither fits there is no replacement.
  const std::vector<Case> cases = {
      {"bundle before name", {"Paint", "Canvas", "org.example.Paint", false}, 2},
      {"name without a bundle", {"Paint", "Canvas", std::nullopt, false}, 1},
      {"name when the bundle is gone", {"Paint", "Canvas", "org.example.Gone", false}, 1},
      {"nothing of it", {"Gone", "Canvas", "org.example.Gone", false}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = StreamWindowFollower::findReplacementWindow(listed, c.target);
    // Both sides become an optional id, so finding nothing can be compared with expecting nothing
    // without reading an id that is not there.
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.found);
  }
}

}  // namespace
}  // namespace quillmere
