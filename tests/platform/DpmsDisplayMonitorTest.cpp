// Display sleep and wake from the DPMS state, polled on virtual time.

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/VirtualScheduler.h"
#include "platform/linux/DpmsDisplayMonitor.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Assigning to the captured variable switches the pretended DPMS state; the monitor notices only
// when virtual time reaches its next poll.
TEST(DpmsDisplayMonitorTest, ChangesOfTheReadStateBecomeSleepAndWake) {
  VirtualScheduler scheduler;
  std::optional<bool> off = false;
  int reads = 0;
  auto main = scheduler.mainQueue();
  DpmsDisplayMonitor monitor(
      [&] {
        ++reads;
        return off;
      },
      main, 2.0);
  std::vector<std::string> events;
  auto sleeping = monitor.observe(SessionEvent::screensDidSleep, [&] { events.push_back("sleep"); });
  auto waking = monitor.observe(SessionEvent::screensDidWake, [&] { events.push_back("wake"); });
  main->post([&] { monitor.start(); });
  scheduler.runUntilIdle();
  // The read at the start gives the monitor a state to compare with, so an initial state is not
  // announced as a change.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(monitor.displaysOff(), false);

  off = true;
  // Just short of the interval of 2.0 the change is still unseen; the remaining 0.1 completes it.
  scheduler.advanceBy(1.9);
  EXPECT_THAT(events, IsEmpty());
  scheduler.advanceBy(0.1);
  EXPECT_THAT(events, ElementsAre("sleep"));
  // A state that cannot be read changes nothing, and the last known one stands.
  off = std::nullopt;
  scheduler.advanceBy(2);
  // Off, unknown, off again counts as one sleep. Treating unknown as a change would add a second
  // event here.
  off = true;
  scheduler.advanceBy(2);
  off = false;
  scheduler.advanceBy(2);
  EXPECT_THAT(events, ElementsAre("sleep", "wake"));
  // Five reads: the start and four polls, of which one returned no state.
  EXPECT_EQ(reads, 5);

  // Each observation ends by itself: after this a sleep is still reported, a wake no longer.
  waking.cancel();
  off = true;
  scheduler.advanceBy(2);
  off = false;
  scheduler.advanceBy(2);
  EXPECT_THAT(events, ElementsAre("sleep", "wake", "sleep"));
}

TEST(DpmsDisplayMonitorTest, PollingEndsWithTheMonitor) {
  VirtualScheduler scheduler;
  int reads = 0;
  auto main = scheduler.mainQueue();
  auto monitor = std::make_unique<DpmsDisplayMonitor>(
      [&] {
        ++reads;
        return std::optional<bool>(false);
      },
      main);
  main->post([&] { monitor->start(); });
  scheduler.runUntilIdle();
  // Destroyed on the main executor, where start ran too, so a poll cannot run in the middle of it.
  main->post([&] { monitor.reset(); });
  scheduler.advanceBy(10);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(scheduler.pendingTaskCount(), 0u);
}

TEST(DpmsDisplayMonitorTest, WithoutAnXServerOrWithoutDpmsTheStateIsUnknown) {
  // Stands for a display no server is expected to serve. Failing to connect must give unknown, not
  // "on", which the monitor could take for a wake.
  EXPECT_EQ(DpmsDisplayMonitor::x11Reader(":65000")(), std::nullopt);
  auto* display = test::X11TestDisplay::shared();
  // Skipping only here lets the check above run on machines without a test display as well.
  if (!display) GTEST_SKIP() << test::X11TestDisplay::problem();
  // The test display's Xvfb offers no DPMS extension.
  EXPECT_EQ(DpmsDisplayMonitor::x11Reader(display->name())(), std::nullopt);
}

}  // namespace
}  // namespace quillmere
