// The session gate on its own, against a recording context: lock-state transitions, the unlock's
// rate limit and single attempt, and the wake that holds lock-state publishes back.

#include "host/SessionLockGate.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/VirtualScheduler.h"
#include "host/HostSettings.h"
#include "platform/sim/MemorySettingsStore.h"
#include "platform/sim/SimulatedDisplays.h"
#include "platform/sim/SimulatedSession.h"

namespace quillmere {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Status = RemoteUnlockResultMessage::Status;

class RecordingGateContext final : public SessionLockGate::Context {
 public:
  void sessionStatusChanged() override { ++changes; }
  void publishHostSessionStatus(const RemoteHostSessionStatusMessage& status) override { published.push_back(status); }
  void publishUnlockResult(const RemoteUnlockResultMessage& result) override {
    results.push_back(fmt::format("{} {}", caseName(result.status), result.sequenceNumber.value_or(0)));
  }
  void log(HostLogLevel level, HostLogCategory, std::string title, std::optional<std::string>) override {
    logs.push_back(fmt::format("{} {}", caseName(level), title));
  }
  void capture(const std::string&, const AnalyticsProperties&) override {}

  int changes = 0;
  std::vector<RemoteHostSessionStatusMessage> published;
  std::vector<std::string> results;
  std::vector<std::string> logs;
};

// Holds each unlock until the test ends it.
class HeldUnlocker final : public RemoteUnlocking {
 public:
  void unlock(SecretString, LockTest, Completion completion) override { pending.push_back(std::move(completion)); }
  std::vector<Completion> pending;
};

class SessionLockGateTest : public ::testing::Test {
 protected:
  SessionLockGateTest() {
    settings->setValue(settings::allowRemoteUnlock, true);
    gate = SessionLockGate::create(SessionLockGate::Environment{main,
                                                                scheduler.clock(),
                                                                settings,
                                                                session,
                                                                displays,
                                                                scheduler.makeQueue("display-interaction"),
                                                                {},
                                                                [this](std::shared_ptr<DisplayWaking>,
                                                                       std::shared_ptr<Executor>) { return unlocker; }},
                                   context);
  }

  void request(std::uint64_t sequence) {
    gate->handleUnlockRequest(SecretString("correct horse"), sequence);
    scheduler.runUntilIdle();
  }

  VirtualScheduler scheduler;
  std::shared_ptr<Executor> main = scheduler.mainQueue();
  std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>(main);
  std::shared_ptr<SimulatedSession> session = std::make_shared<SimulatedSession>();
  std::shared_ptr<SimulatedDisplays> displays = std::make_shared<SimulatedDisplays>(scheduler.clock());
  std::shared_ptr<HeldUnlocker> unlocker = std::make_shared<HeldUnlocker>();
  RecordingGateContext context;
  std::shared_ptr<SessionLockGate> gate;
};

TEST_F(SessionLockGateTest, EachLockOrSleepChangeIsLoggedOnceAndEveryEvaluationIsSent) {
  struct Step {
    bool locked;
    bool asleep;
    std::vector<std::string> logs;
    bool changed;
  };
  const std::vector<Step> steps = {
      {false, false, {}, false},
      {true, false, {"warning Screen locked"}, true},
      {true, false, {}, false},
      {true, true, {"warning Displays slept"}, true},
      {false, false, {"success Displays woke", "success Screen unlocked"}, true},
  };
  for (std::size_t index = 0; index < steps.size(); ++index) {
    SCOPED_TRACE(index);
    const Step& step = steps[index];
    if (step.locked)
      session->lock();
    else
      session->unlock();
    displays->setAllAsleep(step.asleep);
    context.logs.clear();
    context.changes = 0;
    const std::size_t sentBefore = context.published.size();
    gate->evaluateLockState(std::nullopt, "test");
    EXPECT_EQ(context.logs, step.logs);
    EXPECT_EQ(context.changes, step.changed ? 1 : 0);
    ASSERT_EQ(context.published.size(), sentBefore + 1);
    EXPECT_EQ(context.published.back(), gate->status());
    EXPECT_EQ(gate->status().isScreenLocked, step.locked);
    EXPECT_EQ(gate->status().inputAvailable, !step.locked);
    EXPECT_EQ(gate->status().displaysAsleep, step.asleep);
    EXPECT_EQ(gate->status().message.has_value(), step.locked);
  }
}

TEST_F(SessionLockGateTest, FiveAttemptsAMinuteOnTheSteadyClockAndRefusalsDoNotCount) {
  // The session is unlocked, so every counted attempt ends as notLocked.
  struct Attempt {
    double at;
    Status expected;
  };
  const std::vector<Attempt> attempts = {
      {0, Status::notLocked}, {1, Status::notLocked},    {2, Status::notLocked},  {3, Status::notLocked},
      {4, Status::notLocked}, {30, Status::rateLimited}, {60, Status::notLocked}, {60.5, Status::rateLimited},
  };
  std::uint64_t sequence = 0;
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.at);
    scheduler.advanceTo(attempt.at);
    request(++sequence);
    EXPECT_EQ(context.results.back(), fmt::format("{} {}", caseName(attempt.expected), sequence));
  }
}

TEST_F(SessionLockGateTest, OneUnlockAtATimeAndItsEndReadsTheLockStateAgain) {
  session->lock();
  gate->evaluateLockState(std::nullopt, "test");
  request(1);
  ASSERT_EQ(unlocker->pending.size(), 1u);
  request(2);
  EXPECT_THAT(context.results, ElementsAre("rateLimited 2"));

  session->unlock();
  unlocker->pending.front()(RemoteUnlockResult{Status::unlocked, "Unlocked."});
  scheduler.runUntilIdle();
  EXPECT_THAT(context.results, ElementsAre("rateLimited 2", "unlocked 1"));
  EXPECT_TRUE(gate->status().inputAvailable);
  request(3);
  EXPECT_EQ(context.results.back(), "notLocked 3");
}

TEST_F(SessionLockGateTest, AWakeHoldsLockStatePublishesUntilItsDismissalEnds) {
  gate->handleWakeDisplayRequest();
  session->lock();
  gate->evaluateLockState(std::nullopt, "during wake");
  EXPECT_THAT(context.published, IsEmpty());
  EXPECT_TRUE(gate->status().inputAvailable);

  scheduler.advanceBy(1);
  ASSERT_EQ(context.published.size(), 1u);
  EXPECT_TRUE(context.published.back().isScreenLocked);
  EXPECT_THAT(context.logs, ElementsAre("warning Screen locked"));
}

TEST_F(SessionLockGateTest, ANotificationIsCheckedAgainstTheSessionAndReadAgainShortlyAfter) {
  // Announced locked, but the session says otherwise: the session wins.
  gate->handleScreenLockNotification(true);
  EXPECT_FALSE(gate->status().isScreenLocked);
  // A lock that lands after the notification shows at the recheck.
  session->lock();
  scheduler.advanceBy(SessionLockGate::kLockStateRecheckSeconds / 2);
  EXPECT_FALSE(gate->status().isScreenLocked);
  scheduler.advanceBy(SessionLockGate::kLockStateRecheckSeconds);
  EXPECT_TRUE(gate->status().isScreenLocked);
}

}  // namespace
}  // namespace quillmere
