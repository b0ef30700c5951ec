// The login-manager backend against a stand-in login manager on a private bus.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/LinuxDisplayPower.h"
#include "platform/linux/LoginManagerSession.h"
#include "support/Eventually.h"
#include "support/StandInLoginManager.h"

namespace quillmere {
namespace {

using test::StandInLoginManager;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The session events a backend announced, in order, waited for with a generous bound.
class EventRecorder {
 public:
  void observe(SessionState& session) {
    for (auto [event, name] : {std::pair{SessionEvent::screenLocked, "screenLocked"},
                               std::pair{SessionEvent::screenUnlocked, "screenUnlocked"},
                               std::pair{SessionEvent::systemDidWake, "systemDidWake"},
                               std::pair{SessionEvent::screensDidSleep, "screensDidSleep"}}) {
      observations_.push_back(session.observe(event, [this, name = std::string(name)] { record(name); }));
    }
  }
  // Waits until `count` events arrived in all and returns them.
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
    return events_;
  }
  void stop() { observations_.clear(); }

 private:
  void record(std::string name) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(name));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<Observation> observations_;
};

class LoginManagerSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bool missing = false;
    stand_ = new StandInLoginManager(problem_, missing);
    if (missing) skipReason_ = problem_;
  }
  static void TearDownTestSuite() {
    delete stand_;
    stand_ = nullptr;
  }
  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_TRUE(problem_.empty()) << problem_;
    stand_->setLockedHint(false, false);
  }

  static LoginManagerSession::Options options(std::optional<std::string> sessionID = StandInLoginManager::kSessionID) {
    LoginManagerSession::Options options;
    options.busAddress = stand_->address();
    options.sessionID = std::move(sessionID);
    return options;
  }
  static std::optional<bool> lockEntry(LoginManagerSession& session) {
    auto dictionary = session.currentSessionDictionary();
    if (!dictionary) return std::nullopt;
    auto found = dictionary->find(session_keys::screenIsLocked);
    if (found == dictionary->end() || !std::holds_alternative<bool>(found->second)) return std::nullopt;
    return std::get<bool>(found->second);
  }

  static inline StandInLoginManager* stand_ = nullptr;
  static inline std::string problem_;
  static inline std::string skipReason_;
};

TEST_F(LoginManagerSessionTest, TheLockStateIsThisSessionsLockedHintReadAfresh) {
  LoginManagerSession session(options());
  ASSERT_TRUE(session.isConnected());
  EXPECT_EQ(session.sessionObjectPath(), StandInLoginManager::kSessionPath);
  EXPECT_EQ(lockEntry(session), false);
  stand_->setLockedHint(true, false);
  EXPECT_EQ(lockEntry(session), true);
}

TEST_F(LoginManagerSessionTest, WithoutASessionIDTheSessionOfThisProcessIsUsed) {
  LoginManagerSession session(options(std::nullopt));
  ASSERT_TRUE(session.isConnected());
  EXPECT_THAT(stand_->calls(), ::testing::Contains("GetSessionByPID"));
}

TEST_F(LoginManagerSessionTest, LockUnlockAndWakeArriveAsSessionEvents) {
  LoginManagerSession session(options());
  EventRecorder recorder;
  recorder.observe(session);
  stand_->setLockedHint(true);
  stand_->emitLock();
  stand_->emitPrepareForSleep(true);
  stand_->emitPrepareForSleep(false);
  stand_->emitUnlock();
  stand_->setLockedHint(false);
  EXPECT_THAT(recorder.waitFor(5),
              ElementsAre("screenLocked", "screenLocked", "systemDidWake", "screenUnlocked", "screenUnlocked"));
}

TEST_F(LoginManagerSessionTest, SignalsFromAnyoneButTheLoginManagerAreIgnored) {
  LoginManagerSession session(options());
  EventRecorder recorder;
  recorder.observe(session);
  ASSERT_TRUE(stand_->emitForgedLock());
  // The real one follows; had the forged one been taken it would stand first.
  stand_->emitUnlock();
  EXPECT_THAT(recorder.waitFor(1), ElementsAre("screenUnlocked"));
}

TEST_F(LoginManagerSessionTest, AnEndedObservationHearsNothingMore) {
  LoginManagerSession session(options());
  EventRecorder stopped;
  stopped.observe(session);
  stopped.stop();
  EventRecorder listening;
  listening.observe(session);
  stand_->emitLock();
  EXPECT_THAT(listening.waitFor(1), ElementsAre("screenLocked"));
  EXPECT_THAT(stopped.waitFor(0), IsEmpty());
}

// The bus library may let go of its own copy of a descriptor a moment after the call that closed
// ours, on its worker thread.
bool releasedSoon(const StandInLoginManager::Inhibitor& inhibitor) {
  return test::eventually([&] { return inhibitor.released(); }, {.interval = std::chrono::milliseconds(5)});
}

TEST_F(LoginManagerSessionTest, EachActivityHoldsOneSleepInhibitorUntilItEnds) {
  // The display-power backend keeps the computer awake through the login manager's inhibitors.
  auto login = std::make_shared<LoginManagerSession>(options());
  LinuxDisplayPower::Configuration configuration;
  configuration.useX = false;
  configuration.beginActivity = [login](std::string_view reason) { return login->beginSleepInhibitor(reason); };
  configuration.endActivity = [login](std::uint64_t id) { login->endSleepInhibitor(id); };
  auto power = std::make_unique<LinuxDisplayPower>(std::move(configuration));
  login.reset();
  const std::size_t before = stand_->inhibitors().size();
  auto first = power->beginActivity("Keep this computer awake for Quillmere remote streaming.");
  ASSERT_TRUE(first);
  auto inhibitors = stand_->inhibitors();
  ASSERT_EQ(inhibitors.size(), before + 1);
  const auto& taken = inhibitors.back();
  EXPECT_EQ(taken.what, "sleep");
  EXPECT_EQ(taken.who, "Quillmere");
  EXPECT_EQ(taken.why, "Keep this computer awake for Quillmere remote streaming.");
  EXPECT_EQ(taken.mode, "block");
  EXPECT_FALSE(taken.released());

  auto second = power->beginActivity("again");
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  power->endActivity(*first);
  inhibitors = stand_->inhibitors();
  EXPECT_TRUE(releasedSoon(inhibitors[before]));
  EXPECT_FALSE(inhibitors[before + 1].released());
  power->endActivity(*first);  // ending twice does nothing

  // Whatever is still held goes with the backend.
  power.reset();
  EXPECT_TRUE(releasedSoon(stand_->inhibitors()[before + 1]));
}

TEST_F(LoginManagerSessionTest, AnUnknownSessionOrNoLoginManagerReadsAsNothing) {
  LoginManagerSession unknown(options("c99"));
  EXPECT_FALSE(unknown.isConnected());
  EXPECT_EQ(unknown.currentSessionDictionary(), std::nullopt);

  LoginManagerSession::Options nowhere;
  nowhere.busAddress = "unix:path=/nonexistent/quillmere-test-bus";
  LoginManagerSession absent(nowhere);
  EXPECT_FALSE(absent.isConnected());
  EXPECT_EQ(absent.currentSessionDictionary(), std::nullopt);
  EXPECT_EQ(absent.beginSleepInhibitor("why"), std::nullopt);
}

}  // namespace
}  // namespace quillmere
