// Display sleep and wake from the displays' state, polled on virtual time.

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/VirtualScheduler.h"
#include "platform/DisplaySleepMonitor.h"
#include "platform/sim/SimulatedDisplays.h"

namespace quillmere {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The reader returns a local variable captured by reference, so assigning to it between advances
// plays the part of the displays, and no real time passes.
TEST(DisplaySleepMonitorTest, ChangesOfTheReadStateBecomeSleepAndWake) {
  VirtualScheduler scheduler;
  std::optional<bool> asleep = false;
  int reads = 0;
  auto main = scheduler.mainQueue();
  DisplaySleepMonitor monitor(
      [&] {
        ++reads;
        return asleep;
      },
      main, 2.0);
  std::vector<std::string> events;
  auto sleeping = monitor.observe(SessionEvent::screensDidSleep, [&] { events.push_back("sleep"); });
  auto waking = monitor.observe(SessionEvent::screensDidWake, [&] { events.push_back("wake"); });
  // Posted so that start runs on the main executor, the one the monitor was given.
  main->post([&] { monitor.start(); });
  scheduler.runUntilIdle();
  // Starting reads once at once. That sets the known state without reporting an event.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(monitor.displaysAsleep(), false);

  asleep = true;
  // With an interval of 2.0 nothing is due at 1.9; the next 0.1 brings the second read.
  scheduler.advanceBy(1.9);
  EXPECT_THAT(events, IsEmpty());
  scheduler.advanceBy(0.1);
  EXPECT_THAT(events, ElementsAre("sleep"));
  // A state that cannot be read changes nothing, and the last known one stands.
  asleep = std::nullopt;
  scheduler.advanceBy(2);
  // Still asleep, as before the failed read, so no second sleep is reported.
  asleep = true;
  scheduler.advanceBy(2);
  asleep = false;
  scheduler.advanceBy(2);
  EXPECT_THAT(events, ElementsAre("sleep", "wake"));
  // One read at the start and one each at 2, 4, 6 and 8, the failed one included.
  EXPECT_EQ(reads, 5);

  // Only the wake observer goes, so the next sleep is still heard and the next wake is not.
  waking.cancel();
  asleep = true;
  scheduler.advanceBy(2);
  asleep = false;
  scheduler.advanceBy(2);
  EXPECT_THAT(events, ElementsAre("sleep", "wake", "sleep"));
}

TEST(DisplaySleepMonitorTest, PollingEndsWithTheMonitor) {
  VirtualScheduler scheduler;
  int reads = 0;
  auto main = scheduler.mainQueue();
  auto monitor = std::make_unique<DisplaySleepMonitor>(
      [&] {
        ++reads;
        return std::optional<bool>(false);
      },
      main);
  main->post([&] { monitor->start(); });
  scheduler.runUntilIdle();
  main->post([&] { monitor.reset(); });
  scheduler.advanceBy(10);
  EXPECT_EQ(reads, 1);
  // No poll may stay queued, since it would belong to a monitor that is gone.
  EXPECT_EQ(scheduler.pendingTaskCount(), 0u);
}

TEST(DisplaySleepMonitorTest, TheDisplaysSleepWhenEveryOnlineOneSleeps) {
  auto displays = std::make_shared<SimulatedDisplays>();
  auto read = DisplaySleepMonitor::readerFor(displays);
  EXPECT_EQ(read(), false);
  displays->setAllAsleep(true);
  EXPECT_EQ(read(), true);
  // The first display sleeps and the second is awake, which is enough for the answer false.
  displays->setDisplays(
      {OnlineDisplay{1, Rect{0, 0, 800, 600}, true}, OnlineDisplay{2, Rect{800, 0, 800, 600}, false}});
  EXPECT_EQ(read(), false);
  // With no displays, "all of them sleep" would hold trivially; the reader reports unknown
  // instead, so no false sleep arises.
  displays->setDisplays({});
  EXPECT_EQ(read(), std::nullopt);
  displays->setDisplayListAvailable(false);
  EXPECT_EQ(read(), std::nullopt);
}

}  // namespace
}  // namespace quillmere
