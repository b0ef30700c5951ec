// The session gate on its own, against a recording context: lock-state transitions, the unlock's
// rate limit and single attempt, and the wake that holds lock-state publishes back; and on the
// Linux session, that a password is typed only where a lock is confirmed.

#include "host/SessionLockGate.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/VirtualScheduler.h"
#include "control/DisplayWakeService.h"
#include "control/RemoteUnlockService.h"
#include "host/HostSettings.h"
#include "platform/linux/LinuxSessionState.h"
#include "platform/linux/X11EventPoster.h"
#include "platform/linux/X11InputConnection.h"
#include "platform/sim/MemorySettingsStore.h"
#include "platform/sim/SimulatedDisplays.h"
#include "platform/sim/SimulatedEventRecorder.h"
#include "platform/sim/SimulatedSession.h"
#include "support/ManualExecutor.h"
#include "support/StandInLoginManager.h"
#include "support/StandInScreenLocker.h"
#include "support/X11RecordingWindow.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Status = RemoteUnlockResultMessage::Status;

// Turns what the gate reports into short strings, so a test can compare a whole exchange in one
// line; the status messages are kept whole, to be compared with the gate's own status().
class RecordingGateContext final : public SessionLockGate::Context {
 public:
  void sessionStatusChanged() override { ++changes; }
  void publishHostSessionStatus(const RemoteHostSessionStatusMessage& status) override { published.push_back(status); }
  void publishUnlockResult(const RemoteUnlockResultMessage& result) override {
    // A result without a sequence number reads as 0. The tests number their requests from 1, so an
    // answer that lost its number cannot pass for one of theirs.
    results.push_back(fmt::format("{} {}", caseName(result.status), result.sequenceNumber.value_or(0)));
  }
  void log(HostLogLevel level, HostLogCategory, std::string title, std::optional<std::string> detail) override {
    logs.push_back(fmt::format("{} {}", caseName(level), title));
    // One entry for each log line, empty when the line has no detail, so that details and logs
    // stay in step until a test clears one of them.
    details.push_back(detail.value_or(""));
  }
  void capture(const std::string&, const AnalyticsProperties&) override {}

  int changes = 0;
  std::vector<RemoteHostSessionStatusMessage> published;
  std::vector<std::string> results;
  std::vector<std::string> logs;
  std::vector<std::string> details;
};

// Holds each unlock until the test ends it.
class HeldUnlocker final : public RemoteUnlocking {
 public:
  // Neither the password nor the two lock tests are used. As the completion is only stored, the
  // gate has an unlock under way for as long as the test likes.
  void unlock(SecretString, LockTest, LockScreenTest, Completion completion) override {
    pending.push_back(std::move(completion));
  }
  // In the order the gate asked. Calling a completion does not take it out of the list.
  std::vector<Completion> pending;
};

// The gate with simulated session, displays and clock, and an unlocker that ends only by the
// test's hand. The gate's policy is tested here without any typing.
class SessionLockGateTest : public ::testing::Test {
 protected:
  SessionLockGateTest() {
    // Set before the gate exists, so that a request is judged by lock state and rate limit and not
    // by the setting.
    settings->setValue(settings::allowRemoteUnlock, true);
    gate = SessionLockGate::create(
        SessionLockGate::Environment{.mainExecutor = main,
                                     .clock = scheduler.clock(),
                                     .settings = settings,
                                     .session = session,
                                     .displayPower = displays,
                                     .displayInteractionQueue = scheduler.makeQueue("display-interaction"),
                                     .makeDisplayWakeService = {},
                                     .makeRemoteUnlockService = [this](std::shared_ptr<DisplayWaking>,
                                                                       std::shared_ptr<Executor>) { return unlocker; }},
        context);
  }

  // Runs the posted work before it returns, so a refusal can be read from context.results at once.
  // A request that gets as far as the held unlocker leaves no result yet.
  void request(std::uint64_t sequence) {
    gate->handleUnlockRequest(SecretString("correct horse"), sequence);
    scheduler.runUntilIdle();
  }

  // The members below take their queues and clock from the scheduler in their initializers, so it
  // has to be declared first.
  VirtualScheduler scheduler;
  std::shared_ptr<Executor> main = scheduler.mainQueue();
  std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>(main);
  std::shared_ptr<SimulatedSession> session = std::make_shared<SimulatedSession>();
  std::shared_ptr<SimulatedDisplays> displays = std::make_shared<SimulatedDisplays>(scheduler.clock());
  std::shared_ptr<HeldUnlocker> unlocker = std::make_shared<HeldUnlocker>();
  RecordingGateContext context;
  // Declared last and so released first: the gate reports to context and its unlock factory uses
  // this fixture, and both are still there when the fixture lets go of it.
  std::shared_ptr<SessionLockGate> gate;
};

TEST_F(SessionLockGateTest, EachLockOrSleepChangeIsLoggedOnceAndEveryEvaluationIsSent) {
  // State to set before one evaluation, and what that evaluation must add: the exact log lines in
  // order, and whether sessionStatusChanged comes once or not at all.
  struct Step {
    bool locked;
    bool asleep;
    std::vector<std::string> logs;
    bool changed;
  };
  // One gate goes through all steps, so each is judged against the state the step before it left.
  // The third repeats the second and must log nothing; the last changes lock and displays
  // together, which gives two log lines but a single change.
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
    // Unlike logs and changes, published is not cleared between steps, so what this step sends is
    // told by the growth of the list.
    const std::size_t sentBefore = context.published.size();
    gate->evaluateLockState(std::nullopt, "test");
    EXPECT_EQ(context.logs, step.logs);
    EXPECT_EQ(context.changes, step.changed ? 1 : 0);
    // A step without a change must send its status too. This stops the test on failure because the
    // next line reads the last entry.
    ASSERT_EQ(context.published.size(), sentBefore + 1);
    EXPECT_EQ(context.published.back(), gate->status());
    EXPECT_EQ(gate->status().isScreenLocked, step.locked);
    EXPECT_EQ(gate->status().inputAvailable, !step.locked);
    EXPECT_EQ(gate->status().displaysAsleep, step.asleep);
    // The message comes with the lock: it must be there in each locked step and gone in the
    // others.
    EXPECT_EQ(gate->status().message.has_value(), step.locked);
  }
}

TEST_F(SessionLockGateTest, FiveAttemptsAMinuteOnTheSteadyClockAndRefusalsDoNotCount) {
  // The session is unlocked, so every counted attempt ends as notLocked.
  struct Attempt {
    double at;
    Status expected;
  };
  // The limit slides. The attempts at 0 to 4 use up all five, so 30 is refused. At 60 the one from
  // 0 has aged out, leaving 1, 2, 3 and 4, and a fifth fits; had the refusal at 30 counted, it
  // would not. At 60.5 those four and the one at 60 are still inside the minute.
  const std::vector<Attempt> attempts = {
      {0, Status::notLocked}, {1, Status::notLocked},    {2, Status::notLocked},  {3, Status::notLocked},
      {4, Status::notLocked}, {30, Status::rateLimited}, {60, Status::notLocked}, {60.5, Status::rateLimited},
  };
  std::uint64_t sequence = 0;
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.at);
    scheduler.advanceTo(attempt.at);
    request(++sequence);
    // The sequence number proves that this request was answered: with no new result, the last
    // entry would still carry the number before it.
    EXPECT_EQ(context.results.back(), fmt::format("{} {}", caseName(attempt.expected), sequence));
  }
}

TEST_F(SessionLockGateTest, OneUnlockAtATimeAndItsEndReadsTheLockStateAgain) {
  session->lock();
  // Makes the gate's own status locked first, so that the available input seen at the end can only
  // come from a fresh reading.
  gate->evaluateLockState(std::nullopt, "test");
  request(1);
  ASSERT_EQ(unlocker->pending.size(), 1u);
  // Two requests are well below five a minute, so this refusal is due to the first one still being
  // held.
  request(2);
  EXPECT_THAT(context.results, ElementsAre("rateLimited 2"));

  // The session has to be open before the completion runs, since the gate reads the lock state
  // again when the unlock ends.
  session->unlock();
  unlocker->pending.front()(RemoteUnlockResult{Status::unlocked, "Unlocked."});
  scheduler.runUntilIdle();
  // Results stand in the order they were answered, not asked: request 2 was refused while 1 was
  // still waiting.
  EXPECT_THAT(context.results, ElementsAre("rateLimited 2", "unlocked 1"));
  EXPECT_TRUE(gate->status().inputAvailable);
  // Getting notLocked rather than rateLimited shows that the ended unlock no longer blocks the
  // next one.
  request(3);
  EXPECT_EQ(context.results.back(), "notLocked 3");
}

TEST_F(SessionLockGateTest, AWakeHoldsLockStatePublishesUntilItsDismissalEnds) {
  // The wake has to begin before the lock, and the scheduler is not run in between: the evaluation
  // below must fall while the wake is under way.
  gate->handleWakeDisplayRequest();
  session->lock();
  gate->evaluateLockState(std::nullopt, "during wake");
  EXPECT_THAT(context.published, IsEmpty());
  // Not only the publish waits: the gate's own status still shows the state from before the lock.
  EXPECT_TRUE(gate->status().inputAvailable);

  // Enough virtual time for the wake to end. The held evaluation then comes out as one publish and
  // one log line, with the state as it is by then.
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
  // No evaluation is asked for after the lock, so only the recheck can find it. Half the delay is
  // too early; the next advance brings the time to one and a half delays, past the point where it
  // is due.
  scheduler.advanceBy(SessionLockGate::kLockStateRecheckSeconds / 2);
  EXPECT_FALSE(gate->status().isScreenLocked);
  scheduler.advanceBy(SessionLockGate::kLockStateRecheckSeconds);
  EXPECT_TRUE(gate->status().isScreenLocked);
}

// The gate and the real unlock service on the Linux session: the login manager's LockedHint (a
// stand-in on a private bus) joined with a screen locker's status on a test X display. Whatever
// is typed goes to a recording input device.
class SessionLockGateOnLinuxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bool missing = false;
    // A failure to start is kept as text here, and each test's SetUp then stops on it with that
    // message.
    loginManager_ = new test::StandInLoginManager(problem_, missing);
  }
  static void TearDownTestSuite() {
    delete loginManager_;
    loginManager_ = nullptr;
  }
  // A failed assertion here skips the test's body but not TearDown, which is why TearDown checks
  // its pointers.
  void SetUp() override {
    ASSERT_TRUE(problem_.empty()) << problem_;
    display_ = test::X11TestDisplay::shared();
    ASSERT_NE(display_, nullptr) << test::X11TestDisplay::problem();
    locker_ = std::make_unique<test::StandInScreenLocker>(display_->name());
    ASSERT_TRUE(locker_->ready());
    LoginManagerSession::Options options;
    options.busAddress = loginManager_->address();
    options.sessionID = test::StandInLoginManager::kSessionID;
    // Two sources can say locked: the login manager and the screen locker. The sleep monitor's
    // reader has no answer to give, so it adds nothing to either.
    session_ = std::make_shared<LinuxSessionState>(
        std::make_shared<LoginManagerSession>(options),
        std::make_shared<DisplaySleepMonitor>([] { return std::optional<bool>(); },
                                              std::make_shared<test::ManualExecutor>()),
        std::make_shared<X11ScreenLockerStatus>(display_->name()));
    settings->setValue(settings::allowRemoteUnlock, true);
    gate = makeGate(events);
  }
  // A gate whose clicks and keys go to `input`.
  std::shared_ptr<SessionLockGate> makeGate(std::shared_ptr<EventPoster> input) {
    // Here both factories build the real services, and both post to the same input. The clicks of
    // the wake and the keys of the unlock therefore end up in one place, where a test can look for
    // them.
    auto queue = scheduler.makeQueue("display-interaction");
    return SessionLockGate::create(
        SessionLockGate::Environment{.mainExecutor = main,
                                     .clock = scheduler.clock(),
                                     .settings = settings,
                                     .session = session_,
                                     .displayPower = displays,
                                     .displayInteractionQueue = queue,
                                     .makeDisplayWakeService = [this, input](std::shared_ptr<Executor> queue)
                                         -> std::shared_ptr<DisplayWaking> {
                                       return DisplayWakeService::make(displays, input, std::move(queue), main);
                                     },
                                     .makeRemoteUnlockService = [this, input](std::shared_ptr<DisplayWaking> wake,
                                                                              std::shared_ptr<Executor> queue)
                                         -> std::shared_ptr<RemoteUnlocking> {
                                       return RemoteUnlockService::make(std::move(wake), std::move(queue), main, input,
                                                                        displays, scheduler.clock());
                                     }},
        context);
  }
  void TearDown() override {
    if (locker_) locker_->quit();
    // The login manager serves the whole suite, so a hint left set would make the next test start
    // locked.
    if (loginManager_) loginManager_->setLockedHint(false, false);
  }

  // The characters typed (Return as "\n").
  std::string typed() const {
    std::string text;
    for (const PostedEvent& event : events->events()) {
      const auto* key = std::get_if<KeyboardEvent>(&event);
      // Key releases are passed over, so each character counts once.
      if (!key || !key->keyDown) continue;
      // Return is known by its key code and must carry no text; other keys count by their text
      // alone.
      if (key->virtualKey == RemoteUnlockService::returnKey && key->unicodeString.empty()) {
        text += "\n";
      } else {
        // Narrowing to one byte keeps ASCII as it is, which is enough for the passwords used here.
        for (char16_t unit : key->unicodeString) text += static_cast<char>(unit);
      }
    }
    return text;
  }

  static inline test::StandInLoginManager* loginManager_ = nullptr;
  static inline std::string problem_;
  test::X11TestDisplay* display_ = nullptr;
  std::unique_ptr<test::StandInScreenLocker> locker_;
  std::shared_ptr<LinuxSessionState> session_;
  VirtualScheduler scheduler;
  std::shared_ptr<Executor> main = scheduler.mainQueue();
  std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>(main);
  std::shared_ptr<SimulatedDisplays> displays = std::make_shared<SimulatedDisplays>(scheduler.clock());
  // The default input device: it keeps what is posted, so nothing reaches the X display through
  // it.
  std::shared_ptr<SimulatedEventRecorder> events = std::make_shared<SimulatedEventRecorder>();
  RecordingGateContext context;
  std::shared_ptr<SessionLockGate> gate;
};

TEST_F(SessionLockGateOnLinuxTest, APasswordIsTypedOnlyWhereALockIsConfirmed) {
  using Locker = test::StandInScreenLocker::State;
  struct Case {
    const char* name;
    bool lockedHint;
    Locker locker;
    const char* result;
    const char* typed;
  };
  const Case cases[] = {
      {"nothing says locked", false, Locker::idle, "notLocked", ""},
      {"the locker only blanked the screen", false, Locker::blanked, "notLocked", ""},
      {"the locker locked without telling the login manager", false, Locker::locked, "incorrectPassword", "secret\n"},
      {"the login manager says locked", true, Locker::idle, "incorrectPassword", "secret\n"},
  };
  std::uint64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loginManager_->setLockedHint(c.lockedHint, false);
    locker_->show(c.locker);
    events->clear();
    context.results.clear();
    // One gate serves all four cases, which stay under its limit of five attempts a minute.
    gate->handleUnlockRequest(SecretString("secret"), ++sequence);
    // Virtual time for the unlock to run to its end. The check below then wants exactly one
    // result.
    scheduler.advanceBy(20);
    EXPECT_THAT(context.results, ElementsAre(fmt::format("{} {}", c.result, sequence)));
    EXPECT_EQ(typed(), c.typed);
  }
}

// A wake clicks the display's centre to dismiss a lock screen only where that screen has the
// keys: a status no lock screen stands behind, or another client's window above the lock screen,
// would take the click in whatever window is there.
TEST_F(SessionLockGateOnLinuxTest, AWakeClicksOnlyOnALockScreenThatHasTheKeys) {
  using Locker = test::StandInScreenLocker;
  struct Case {
    const char* name;
    bool lockedHint;
    std::function<void(Locker&)> script;
    bool clicks;
  };
  const Case cases[] = {
      {"nothing says locked", false, [](Locker& locker) { locker.idle(); }, false},
      {"the locker locked", false, [](Locker& locker) { locker.lock(); }, true},
      {"the login manager says locked", true, [](Locker& locker) { locker.idle(); }, true},
      {"a status forged while the locker runs unlocked", false,
       [](Locker& locker) {
         // The locker has to be running and unlocked before the status is forged: the case is a
         // false status beside a live locker, not one without any.
         locker.idle();
         locker.forge(Locker::State::locked);
       },
       false},
      {"the locker locked, another client's window above its lock screen", false,
       [](Locker& locker) {
         // Locked first, so that there is a lock screen for the other window to lie above.
         locker.lock();
         locker.coverByAnotherClient();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loginManager_->setLockedHint(c.lockedHint, false);
    c.script(*locker_);
    events->clear();
    gate->handleWakeDisplayRequest();
    scheduler.advanceBy(20);
    std::size_t presses = 0;
    for (const PostedEvent& event : events->events()) {
      const auto* mouse = std::get_if<MouseEvent>(&event);
      // Presses alone are counted, as moves and releases do not show that a click was made.
      if (mouse && mouse->type == MouseEventType::leftMouseDown) ++presses;
    }
    EXPECT_EQ(presses > 0, c.clicks) << presses;
    // Hint, cover and locker are all taken away, so the next script sets up its own state from
    // nothing.
    loginManager_->setLockedHint(false, false);
    locker_->uncover();
    locker_->quit();
  }
}

// The Log tab's line of a lock names who said locked.
TEST_F(SessionLockGateOnLinuxTest, TheLogNamesWhoSaidLocked) {
  struct Case {
    const char* name;
    bool lockedHint;
    bool lockerLocked;
    const char* detail;
  };
  const Case cases[] = {
      {"the login manager", true, false,
       "Viewing can continue, but input is unavailable. Locked according to the login manager's LockedHint."},
      {"xscreensaver", false, true,
       "Viewing can continue, but input is unavailable. Locked according to xscreensaver."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loginManager_->setLockedHint(c.lockedHint, false);
    if (c.lockerLocked) locker_->lock();
    // Also drops the detail of the unlock line that the end of the previous case logged.
    context.details.clear();
    gate->evaluateLockState(std::nullopt, "test");
    EXPECT_THAT(context.details, ElementsAre(c.detail));
    loginManager_->setLockedHint(false, false);
    locker_->quit();
    // The gate logs changes only. Without this evaluation it would still be locked when the next
    // case locks again, and no line would name the second source.
    gate->evaluateLockState(std::nullopt, "test");
  }
}

// Through XTest on the test display, with an ordinary window in front that records what it gets:
// a status that no running locker stands behind, or one written while the locker is not locked,
// makes the host type nothing there; a real lock takes the whole password.
TEST_F(SessionLockGateOnLinuxTest, NoPasswordReachesAnOrdinaryWindow) {
  using Locker = test::StandInScreenLocker;
  auto connection = X11InputConnection::open(display_->name());
  ASSERT_TRUE(connection.ok()) << connection.error();
  auto input = std::make_shared<X11EventPoster>(*connection, scheduler.makeQueue("restore"), scheduler.clock());
  // Replaces the gate from SetUp, whose input only records, with one whose clicks and keys really
  // go to the X display.
  gate = makeGate(input);
  std::string problem;
  // Over the point the unlock clicks.
  auto ordinary = test::X11RecordingWindow::open(*display_, 500, 300, 600, 400, problem);
  ASSERT_TRUE(ordinary) << problem;
  // What the locker does beforehand, the answer the unlock must give, and how many key presses the
  // lock screen must get.
  struct Case {
    const char* name;
    std::function<void(Locker&)> script;
    const char* result;
    std::size_t lockScreenKeys;
  };
  const Case cases[] = {
      {"the locker was killed while locked",
       [](Locker& locker) {
         // The locker dies without unlocking, so its locked status outlives it. With no locker
         // behind it, that status must count as not locked.
         locker.lock();
         locker.killDaemon();
       },
       "notLocked", 0},
      {"a status forged with no locker running", [](Locker& locker) { locker.forge(Locker::State::locked); },
       "notLocked", 0},
      {"a status forged while the locker runs unlocked",
       [](Locker& locker) {
         // With a locker running, the forged status gets past the first check, so the answer is
         // failed and not notLocked. Still, no key may be typed.
         locker.idle();
         locker.forge(Locker::State::locked);
       },
       "failed", 0},
      {"the locker locked", [](Locker& locker) { locker.lock(); }, "incorrectPassword", 7},
  };
  std::uint64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(*locker_);
    context.results.clear();
    gate->handleUnlockRequest(SecretString("secret"), ++sequence);
    scheduler.advanceBy(20);
    EXPECT_THAT(context.results, ElementsAre(fmt::format("{} {}", c.result, sequence)));
    EXPECT_EQ(locker_->keyPresses(c.lockScreenKeys), c.lockScreenKeys);
    // The locker must be gone before the test's own key, which a lock screen would otherwise take.
    locker_->quit();
    // A last key of the test's own: what the window got before it came from the unlock.
    ASSERT_TRUE(input->postText(u"z").postedUnits == 1);
    // Events arrive in the order they were made, so once the z is here, whatever the unlock sent
    // to this window is in the list as well.
    auto got = ordinary->until(
        [](const test::RecordedEvent& event) { return event.kind == "key-press" && event.keysym == "z"; });
    ASSERT_TRUE(got);
    std::size_t reached = 0;
    for (const auto& event : *got) {
      // Button presses count too: the unlock's click must not land here any more than its keys.
      if (event.kind == "key-press" || event.kind == "button-press") ++reached;
    }
    // The one press is the test's own z. Had the whole password come here as well, the count would
    // be at least 8.
    EXPECT_EQ(reached, 1u);
  }
}

}  // namespace
}  // namespace quillmere
