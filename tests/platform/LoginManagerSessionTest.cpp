// The login-manager backend against a stand-in login manager on a private bus, and the session
// that joins it with what a screen locker says on the test X display.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/LinuxDisplayPower.h"
#include "platform/linux/LinuxSessionState.h"
#include "platform/linux/LoginManagerSession.h"
#include "support/Eventually.h"
#include "support/ManualExecutor.h"
#include "support/StandInLoginManager.h"
#include "support/StandInScreenLocker.h"
#include "support/X11TestDisplay.h"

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

// The session as the host reads it: the login manager's LockedHint joined with a screen locker's
// own status on the X display (xscreensaver's), which counts only when it says locked.
class LinuxSessionStateTest : public LoginManagerSessionTest {
 protected:
  void SetUp() override {
    LoginManagerSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    display_ = test::X11TestDisplay::shared();
    ASSERT_NE(display_, nullptr) << test::X11TestDisplay::problem();
    locker_ = std::make_unique<test::StandInScreenLocker>(display_->name());
    ASSERT_TRUE(locker_->ready());
    locker_->quit();
  }

  std::shared_ptr<LinuxSessionState> session(LoginManagerSession::Options login = options()) {
    return std::make_shared<LinuxSessionState>(
        std::make_shared<LoginManagerSession>(std::move(login)),
        std::make_shared<DisplaySleepMonitor>([] { return std::optional<bool>(); },
                                              std::make_shared<test::ManualExecutor>()),
        std::make_shared<X11ScreenLockerStatus>(display_->name()));
  }

  test::X11TestDisplay* display_ = nullptr;
  std::unique_ptr<test::StandInScreenLocker> locker_;
};

TEST_F(LinuxSessionStateTest, LockedWhenTheLoginManagerOrTheLockerSaysLockedNotWhenMerelyBlanked) {
  using Locker = test::StandInScreenLocker::State;
  struct Case {
    const char* name;
    bool lockedHint;
    Locker locker;
    std::optional<bool> locked;  // the lock entry; none: no entry at all
    bool withoutLoginManager = false;
  };
  const Case cases[] = {
      {"no locker, no hint", false, Locker::quit, false},
      {"the locker runs", false, Locker::idle, false},
      {"the locker only blanked the screen", false, Locker::blanked, false},
      {"the locker locked without telling the login manager", false, Locker::locked, true},
      {"the login manager says locked", true, Locker::idle, true},
      {"both say locked", true, Locker::locked, true},
      {"no login manager, the locker locked", false, Locker::locked, true, true},
      {"no login manager, the locker blanked", false, Locker::blanked, std::nullopt, true},
  };
  LoginManagerSession::Options nowhere;
  nowhere.busAddress = "unix:path=/nonexistent/quillmere-test-bus";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_->setLockedHint(c.lockedHint, false);
    locker_->show(c.locker);
    auto read = session(c.withoutLoginManager ? nowhere : options());
    auto dictionary = read->currentSessionDictionary();
    std::optional<bool> entry;
    if (dictionary) {
      auto found = dictionary->find(session_keys::screenIsLocked);
      if (found != dictionary->end()) entry = std::get<bool>(found->second);
    }
    EXPECT_EQ(entry, c.locked);
  }
}

// The locker's status is believed only while its daemon runs, and keys count as reaching its lock
// screen only while its own windows cover the screen on top with the keyboard theirs.
TEST_F(LinuxSessionStateTest, TheLockersStatusCountsOnlyWhileItsDaemonRunsAndKeysOnlyForItsLockScreen) {
  using Locker = test::StandInScreenLocker;
  struct Case {
    const char* name;
    std::function<void(Locker&)> script;
    bool lockedHint;
    bool locked;
    const char* lockedBy;  // null: the dictionary names nobody
    bool keysReachLockScreen;
  };
  const Case cases[] = {
      {"the daemon locked", [](Locker& locker) { locker.lock(); }, false, true, "xscreensaver", true},
      {"the daemon only blanked", [](Locker& locker) { locker.blank(); }, false, false, nullptr, false},
      {"the daemon was killed while locked",
       [](Locker& locker) {
         locker.lock();
         locker.killDaemon();
       },
       false, false, nullptr, false},
      {"forged with no daemon running", [](Locker& locker) { locker.forge(Locker::State::locked); }, false, false,
       nullptr, false},
      {"forged while the daemon runs unlocked",
       [](Locker& locker) {
         locker.idle();
         locker.forge(Locker::State::locked);
       },
       false, true, "xscreensaver", false},
      {"forged while the daemon runs, another client's window over the screen with the keyboard",
       [](Locker& locker) {
         locker.idle();
         locker.forge(Locker::State::locked);
         locker.coverByAnotherClient();
       },
       false, true, "xscreensaver", false},
      {"the daemon locked, another client's window above its lock screen",
       [](Locker& locker) {
         locker.lock();
         locker.coverByAnotherClient();
       },
       false, true, "xscreensaver", false},
      // The lock screen is the daemon's, so its windows must have the keys whatever the login manager says.
      {"both locked, another client's window above the daemon's lock screen",
       [](Locker& locker) {
         locker.lock();
         locker.coverByAnotherClient();
       },
       true, true, "the login manager's LockedHint", false},
      {"the login manager says locked, whatever the status",
       [](Locker& locker) { locker.forge(Locker::State::locked); }, true, true, "the login manager's LockedHint", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    locker_->quit();
    stand_->setLockedHint(c.lockedHint, false);
    c.script(*locker_);
    auto read = session();
    auto dictionary = read->currentSessionDictionary();
    ASSERT_TRUE(dictionary);
    auto entry = dictionary->find(session_keys::screenIsLocked);
    EXPECT_EQ(entry != dictionary->end() && std::get<bool>(entry->second), c.locked);
    auto by = dictionary->find(session_keys::screenLockedBy);
    EXPECT_EQ(by == dictionary->end() ? std::string() : std::get<std::string>(by->second),
              c.lockedBy ? c.lockedBy : "");
    EXPECT_EQ(read->keysReachLockScreen(), c.keysReachLockScreen);
  }
  locker_->quit();
}

// A daemon that ends while locked takes the lock with it, at once.
TEST_F(LinuxSessionStateTest, TheDaemonEndingWhileLockedArrivesAsAnUnlock) {
  locker_->lock();
  auto read = session();
  EventRecorder recorder;
  recorder.observe(*read);
  locker_->killDaemon();
  EXPECT_THAT(recorder.waitFor(1), ElementsAre("screenUnlocked"));
}

TEST_F(LinuxSessionStateTest, TheLockerLockingAndUnlockingArriveAsSessionEvents) {
  auto read = session();
  EventRecorder recorder;
  recorder.observe(*read);
  locker_->idle();
  locker_->blank();  // not a lock: nothing
  locker_->lock();
  locker_->lock();  // no change: nothing
  EXPECT_THAT(recorder.waitFor(1), ElementsAre("screenLocked"));
  // The login manager's come as before.
  stand_->emitLock();
  EXPECT_THAT(recorder.waitFor(2), ElementsAre("screenLocked", "screenLocked"));
  // Each change is read when its notice arrives, so a state that lasts less than that may pass
  // unseen: the steps wait for each other.
  locker_->blank();
  EXPECT_EQ(recorder.waitFor(3).size(), 3u);
  locker_->lock();
  EXPECT_EQ(recorder.waitFor(4).size(), 4u);
  locker_->quit();
  EXPECT_THAT(recorder.waitFor(5),
              ElementsAre("screenLocked", "screenLocked", "screenUnlocked", "screenLocked", "screenUnlocked"));
}

}  // namespace
}  // namespace quillmere
