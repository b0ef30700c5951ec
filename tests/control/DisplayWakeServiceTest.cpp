/*
 * Drives DisplayWakeService against simulated displays and a virtual clock, so that hold times and
 * polling steps can be checked exactly without real waiting. wakeDisplay is called straight from
 * the test body, while wakeDisplayAndWait and clickMainDisplayCenter are posted to the service's
 * queue and report through a completion. Posted work runs when a test advances or drains the
 * scheduler, so results are checked after such a step. Holds, declarations, mouse events and log
 * lines are recorded and compared afterwards.
 */
#include "base/QueueLabels.h"
#include "control/DisplayWakeService.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/SystemLog.h"
#include "base/VirtualScheduler.h"
#include "control/RecordingEventPoster.h"
#include "platform/sim/SimulatedDisplays.h"

namespace quillmere {
namespace {

using Hold = SimulatedDisplays::Hold;

// The scheduler is declared first because the members below take its clock and queues during
// construction. The log sink captures this fixture, so the destructor puts the previous sink back
// before logLines is destroyed.
class DisplayWakeServiceTest : public ::testing::Test {
 protected:
  DisplayWakeServiceTest() {
    previousSink_ = setSystemLogSink([this](std::string_view line) { logLines.emplace_back(line); });
  }
  ~DisplayWakeServiceTest() override { setSystemLogSink(previousSink_); }

  double now() { return scheduler.clock().steadySeconds(); }

  VirtualScheduler scheduler;
  std::shared_ptr<Executor> queue = scheduler.makeQueue(queue_labels::displayInteraction);
  std::shared_ptr<SimulatedDisplays> displays = std::make_shared<SimulatedDisplays>(scheduler.clock());
  std::shared_ptr<test::RecordingEventPoster> events = std::make_shared<test::RecordingEventPoster>(scheduler.clock());
  std::shared_ptr<DisplayWakeService> service = DisplayWakeService::make(displays, events, queue,
                                                                         scheduler.mainQueue());
  std::vector<std::string> logLines;

 private:
  SystemLogSink previousSink_;
};

// The second wake at 5 s moves the release from 8 to 13 s without opening a new hold, so one
// record runs from 0 to 13. Each wake still makes its own declaration and log line, hence two of
// both.
TEST_F(DisplayWakeServiceTest, HoldsOneAssertionUntilEightSecondsAfterTheLatestWake) {
  EXPECT_TRUE(service->wakeDisplay());
  scheduler.advanceBy(5);
  EXPECT_TRUE(service->wakeDisplay());
  scheduler.advanceTo(12.99);
  EXPECT_EQ(displays->heldNow().size(), 1u);
  scheduler.advanceTo(13);

  EXPECT_EQ(displays->holds(), (std::vector<Hold>{{1, "Quillmere remote wake (hold display awake)", 0, 13.0}}));
  ASSERT_EQ(displays->declarations().size(), 2u);
  EXPECT_EQ(displays->declarations()[1].name, "Quillmere remote wake");
  EXPECT_EQ(logLines, (std::vector<std::string>(2, "QuillmereWake host wakeDisplay nudge=true displaysAsleep=false")));
  EXPECT_EQ(scheduler.pendingTaskCount(), 0u);
}

// With both the hold and the declaration refused, the call returns false but still writes its log
// line.
TEST_F(DisplayWakeServiceTest, WakeReportsARefusedDeclarationAndGoesOnWithoutAHold) {
  displays->setHoldsAvailable(false);
  displays->setDeclarationsAccepted(false);
  displays->setAllAsleep(true);
  EXPECT_FALSE(service->wakeDisplay());
  scheduler.advanceBy(10);
  EXPECT_TRUE(displays->holds().empty());
  EXPECT_EQ(logLines, (std::vector<std::string>{"QuillmereWake host wakeDisplay nudge=false displaysAsleep=true"}));
}

TEST_F(DisplayWakeServiceTest, WaitPollsUntilADisplayIsAwake) {
  // Each poll declares user activity before it checks the displays, and polls are 0.15 s apart.
  // Waking at the third declaration therefore completes at 0.3 s; waking at 0.7 s is seen by the
  // sixth poll, at 0.75 s; displays that never wake get 11 declarations from 0 to 1.5 s before the
  // wait reports false.
  struct Case {
    const char* name;
    std::function<void(SimulatedDisplays&)> script;
    bool awake;
    double after;        // seconds until the completion
    std::size_t nudges;  // user-activity declarations made
  };
  // Having no display online and having an unreadable list both count as awake, so the wait ends
  // at once instead of polling.
  const std::vector<Case> cases = {
      {"already awake", [](SimulatedDisplays&) {}, true, 0, 1},
      {"no display online", [](SimulatedDisplays& d) { d.setDisplays({}); }, true, 0, 1},
      {"display list unreadable", [](SimulatedDisplays& d) { d.setDisplayListAvailable(false); }, true, 0, 1},
      {"one of two asleep",
       [](SimulatedDisplays& d) {
         d.setDisplays({{1, Rect{0, 0, 100, 100}, true}, {2, Rect{100, 0, 100, 100}, false}});
       },
       true, 0, 1},
      {"wakes at the third declaration",
       [](SimulatedDisplays& d) {
         d.setAllAsleep(true);
         d.wakeAfterDeclarations(3);
       },
       true, 0.3, 3},
      {"wakes at 0.7 s",
       [](SimulatedDisplays& d) {
         d.setAllAsleep(true);
         d.wakeAt(0.7);
       },
       true, 0.75, 6},
      {"list unreadable while polling",
       [](SimulatedDisplays& d) {
         d.setAllAsleep(true);
         d.neverWake();
       },
       true, 0.15, 2},
      {"never wakes",
       [](SimulatedDisplays& d) {
         d.setAllAsleep(true);
         d.neverWake();
       },
       false, 1.5, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualScheduler scheduler;
    auto queue = scheduler.makeQueue(queue_labels::displayInteraction);
    auto displays = std::make_shared<SimulatedDisplays>(scheduler.clock());
    c.script(*displays);
    auto service = DisplayWakeService::make(displays, events, queue, scheduler.mainQueue());
    std::optional<bool> result;
    // Stays at -1 if the completion never runs, which matches no expected time; an empty result
    // likewise equals neither true nor false.
    double completedAt = -1;
    queue->post([&] {
      service->wakeDisplayAndWait([&](bool awake) {
        EXPECT_TRUE(queue->isCurrent());
        result = awake;
        completedAt = scheduler.clock().steadySeconds();
      });
      // Runs in the same task, after the first check has found the displays asleep. The list is
      // thus first unreadable at the 0.15 s poll, and that poll ends the wait as awake.
      if (std::string_view(c.name) == "list unreadable while polling") displays->setDisplayListAvailable(false);
    });
    scheduler.advanceBy(5);
    EXPECT_EQ(result, c.awake);
    EXPECT_NEAR(completedAt, c.after, 1e-9);
    EXPECT_EQ(displays->declarations().size(), c.nudges);
  }
}

TEST_F(DisplayWakeServiceTest, WaitAloneReleasesItsHoldAfterEightSeconds) {
  // After the release of a wake, a wait that takes the hold again must not keep it for good.
  service->wakeDisplay();
  // The first hold ended at 8 s, so the wait at 9 s opens a second one that lasts until 17 s:
  // still held at 16.9, gone at 17.
  scheduler.advanceBy(9);
  queue->post([&] { service->wakeDisplayAndWait([](bool) {}); });
  scheduler.advanceBy(7.9);
  EXPECT_EQ(displays->heldNow().size(), 1u);
  scheduler.advanceBy(0.1);
  EXPECT_TRUE(displays->heldNow().empty());
  EXPECT_EQ(displays->holds().size(), 2u);
}

// Unlike a second wakeDisplay, a wait at 3 s does not postpone the release: the hold still ends at
// 8 s, and no second one is opened.
TEST_F(DisplayWakeServiceTest, WaitDuringAHeldWakeLeavesTheReleaseWhereItWas) {
  service->wakeDisplay();
  scheduler.advanceBy(3);
  queue->post([&] { service->wakeDisplayAndWait([](bool) {}); });
  scheduler.advanceTo(8);
  EXPECT_TRUE(displays->heldNow().empty());
  EXPECT_EQ(displays->holds().size(), 1u);
}

TEST_F(DisplayWakeServiceTest, EndOfTheServiceReleasesTheHoldAndCancelsTheRelease) {
  service->wakeDisplay();
  scheduler.advanceBy(2);
  // Dropping this reference destroys the service, which ends the hold at 2 s and cancels its
  // timer. A pending task that kept the service alive would break both checks.
  service.reset();
  EXPECT_EQ(displays->holds(), (std::vector<Hold>{{1, "Quillmere remote wake (hold display awake)", 0, 2.0}}));
  EXPECT_EQ(scheduler.pendingTaskCount(), 0u);
}

TEST_F(DisplayWakeServiceTest, ClicksTheCentreOfTheMainDisplay) {
  // Display 7 comes first in the list and is taken as the main one, though display 1 is larger and
  // starts at the origin. Its centre is -1000 + 1000/2 = -500 and 800/2 = 400.
  displays->setDisplays({{7, Rect{-1000, 0, 1000, 800}, false}, {1, Rect{0, 0, 1512, 982}, false}});
  bool done = false;
  queue->post([&] { service->clickMainDisplayCenter([&] { done = true; }); });
  // Draining runs what is due now without moving the clock, so just the move has been posted; the
  // press and release follow within the next 0.04 s.
  scheduler.runUntilIdle();
  EXPECT_EQ(events->lines(), (std::vector<std::string>{"mouseMoved -500,400 click 0"}));
  scheduler.advanceBy(0.04);
  EXPECT_TRUE(done);
  EXPECT_EQ(events->lines(), (std::vector<std::string>{"mouseMoved -500,400 click 0", "mouseDown -500,400 click 1",
                                                       "mouseUp -500,400 click 1"}));
}

TEST_F(DisplayWakeServiceTest, WithoutADisplayTheClickCompletesWithoutEvents) {
  displays->setDisplays({});
  bool done = false;
  queue->post([&] { service->clickMainDisplayCenter([&] { done = true; }); });
  scheduler.runUntilIdle();
  EXPECT_TRUE(done);
  EXPECT_TRUE(events->lines().empty());
}

TEST_F(DisplayWakeServiceTest, DisplaysAsleepOnlyWhenEveryOnlineDisplaySleeps) {
  struct Case {
    const char* name;
    std::function<void(SimulatedDisplays&)> script;
    bool asleep;
  };
  const std::vector<Case> cases = {
      {"awake", [](SimulatedDisplays&) {}, false},
      {"asleep", [](SimulatedDisplays& d) { d.setAllAsleep(true); }, true},
      {"no display", [](SimulatedDisplays& d) { d.setDisplays({}); }, false},
      {"unreadable",
       [](SimulatedDisplays& d) {
         // Sleep is set first, so the false result can come only from the list being unreadable.
         d.setAllAsleep(true);
         d.setDisplayListAvailable(false);
       },
       false},
      {"one of two awake",
       [](SimulatedDisplays& d) {
         d.setDisplays({{1, Rect{0, 0, 10, 10}, true}, {2, Rect{10, 0, 10, 10}, false}});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto displays = std::make_shared<SimulatedDisplays>(scheduler.clock());
    c.script(*displays);
    EXPECT_EQ(DisplayWakeService::make(displays, events, queue, scheduler.mainQueue())->displaysAsleep(), c.asleep);
  }
}

}  // namespace
}  // namespace quillmere
