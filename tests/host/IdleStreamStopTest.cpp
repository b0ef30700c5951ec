// The idle stop on its own, against a recording context: when it is armed, that a pending timer is
// never pushed back, a changed timeout, and a client who came back in time.

#include "host/IdleStreamStop.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/VirtualScheduler.h"
#include "host/HostSettings.h"
#include "platform/sim/MemorySettingsStore.h"

namespace quillmere {
namespace {

// Stands in for the owner of the idle stop. The two flags are the answers the stop gets when it
// asks about the stream and its clients, and the counters record its calls back.
class RecordingIdleContext final : public IdleStreamStop::Context {
 public:
  void idleStopDateChanged() override { ++dateChanges; }
  void idleTimeoutReached() override { ++stops; }

  bool running = true;
  bool clientConnected = false;
  int dateChanges = 0;
  int stops = 0;
};

class IdleStreamStopTest : public ::testing::Test {
 protected:
  // The lambdas read the context each time they are called, so a test changes the situation by
  // setting a flag. The idle stop learns of it only when it next asks.
  IdleStreamStopTest() {
    idle = IdleStreamStop::create(IdleStreamStop::Environment{.mainExecutor = main,
                                                              .clock = scheduler.clock(),
                                                              .settings = settings,
                                                              .stream = {.isStreamRunning =
                                                                             [this] { return context.running; },
                                                                         .connectedClientCount =
                                                                             [this] {
                                                                               return context.clientConnected ? 1 : 0;
                                                                             }}},
                                  context);
  }
  void setMinutes(std::int64_t minutes) { settings->setValue(settings::idleLiveViewTimeoutMinutes, minutes); }
  // Counts from the virtual clock's present time, so a date to compare with later must be taken
  // before the clock advances.
  Date minutesFromNow(double minutes) { return scheduler.clock().now().adding(minutes * 60); }

  VirtualScheduler scheduler;
  std::shared_ptr<Executor> main = scheduler.mainQueue();
  std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>(main);
  RecordingIdleContext context;
  // Declared last, so this pointer is released before the context and the settings that the idle
  // stop uses.
  std::shared_ptr<IdleStreamStop> idle;
};

TEST_F(IdleStreamStopTest, ArmedOnlyWhileAStreamRunsThatNobodyWatchesWithATimeoutOfAMinuteOrMore) {
  struct Case {
    bool running;
    bool clientConnected;
    std::int64_t minutes;
    bool armed;
  };
  // The first row is armed, and each of the next three changes one condition to prevent that: a
  // client, no stream, or a timeout of zero. The last row shows that one minute is enough.
  const std::vector<Case> cases = {
      {true, false, 5, true},  {true, true, 5, false}, {false, false, 5, false},
      {true, false, 0, false}, {true, false, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.running << c.clientConnected << c.minutes);
    // A pending timer keeps its date, so one left over from the row before would hide what this
    // row does.
    idle->cancel();
    context.running = c.running;
    context.clientConnected = c.clientConnected;
    setMinutes(c.minutes);
    idle->update();
    EXPECT_EQ(idle->stopDate().has_value(), c.armed);
    if (c.armed) {
      EXPECT_EQ(idle->stopDate(), minutesFromNow(static_cast<double>(c.minutes)));
    }
  }
}

TEST_F(IdleStreamStopTest, APendingTimerIsNotPushedBackButAChangedTimeoutRearmsIt) {
  idle->update();
  // Nothing is stored yet, so the default of five minutes applies.
  const auto due = minutesFromNow(5);
  scheduler.advanceBy(60);
  idle->update();
  // One minute has passed; a restarted timer would now be due at six minutes instead of five.
  EXPECT_EQ(idle->stopDate(), due);
  idle->settingsChanged();  // same minutes
  EXPECT_EQ(idle->stopDate(), due);

  setMinutes(10);
  idle->settingsChanged();
  // The new timeout counts from the change, not from when the stream was first left alone: 1 + 10
  // gives minute 11.
  EXPECT_EQ(idle->stopDate(), minutesFromNow(10));
  scheduler.advanceBy(10 * 60);
  // Exactly one stop in these ten minutes shows that the earlier timer, due at minute 5, did not
  // fire as well.
  EXPECT_EQ(context.stops, 1);
  EXPECT_FALSE(idle->stopDate());
}

TEST_F(IdleStreamStopTest, AClientWhoCameBackBeforeTheTimerRanKeepsTheStream) {
  idle->update();
  context.clientConnected = true;  // without an update, as a status change still in flight
  scheduler.advanceBy(5 * 60);
  // The timer does run, but it asks again for connected clients before stopping anything. It also
  // clears its date, so a later update() can arm a new one.
  EXPECT_EQ(context.stops, 0);
  EXPECT_FALSE(idle->stopDate());
}

}  // namespace
}  // namespace quillmere
