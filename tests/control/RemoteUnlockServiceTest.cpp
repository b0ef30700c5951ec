/*
 * Runs the remote unlock sequence against simulated displays and a simulated lock screen, and
 * checks the input events, log lines, status and message of each ending. A Rig wires the services
 * to the simulators on one virtual scheduler, and its run() steps the clock until the completion
 * delivers a result. Scripts set the scene before the run, or change it midway through the
 * device's afterEach hook, which is handed the recorded event lines. The fixture captures the
 * system log, so a test that builds several rigs clears it between them.
 */
#include "base/QueueLabels.h"
#include "control/RemoteUnlockService.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/SystemLog.h"
#include "base/VirtualScheduler.h"
#include "control/DisplayWakeService.h"
#include "control/RecordingEventPoster.h"
#include "platform/sim/SimulatedDisplays.h"
#include "platform/sim/SimulatedLockScreen.h"

namespace quillmere {
namespace {

using Status = RemoteUnlockResultMessage::Status;

// The log lines are compared whole, so a change of wording in the service has to be made here too.
// They share the prefix that unlockLines() filters on.
const std::string kBegin = "QuillmereUnlock host beginning unlock sequence (password length withheld)";
const std::string kNeverWoke = "QuillmereUnlock host aborting: display never woke";
// Expected when no character had been typed, even if the click had already gone out.
const std::string kBeforeTyping =
    "QuillmereUnlock host aborting: session unlocked before any of the password was typed";
const std::string kWhileTyping = "QuillmereUnlock host aborting: session unlocked after part of the password was typed";
const std::string kStillLocked = "QuillmereUnlock host unlock did not complete; session still locked";
const std::string kSucceeded = "QuillmereUnlock host unlock succeeded";
// The same line serves whether the keyboard was missing from the start or lost halfway through;
// only the result's message tells the two apart.
const std::string kNoLockScreen = "QuillmereUnlock host aborting: the lock screen does not have the keyboard";

// Press and release name the same point. The release also serves scripts as the signal that the
// click is over.
const std::string kClickDown = "mouseDown 756,491 click 1";
const std::string kClickUp = "mouseUp 756,491 click 1";

// The key lines of typing `text` (ASCII) as characters.
std::vector<std::string> typed(std::string_view text) {
  // Characters go out under key code 0 with their UTF-16 unit in four hex digits, so "h" gives
  // "key 0 down [0068]" and "key 0 up [0068]". The text must be ASCII because one char is taken as
  // one unit.
  std::vector<std::string> lines;
  for (char c : text) {
    lines.push_back(fmt::format("key 0 down [{:04X}]", unsigned(c)));
    lines.push_back(fmt::format("key 0 up [{:04X}]", unsigned(c)));
  }
  return lines;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  // The parts keep their order, which matters because the result is compared with the recorded
  // events as a sequence.
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Return is expected as a real key code without text, unlike the characters, which have text and
// key code 0.
const std::vector<std::string> kReturn = {"key 36 down", "key 36 up"};

// The simulated computer of one unlock: displays, an input device behind a lock screen, and the
// two services on the display-interaction queue, all on virtual time.
struct Rig {
  // Runs one unlock to its end (or 60 s) and returns its result.
  std::optional<RemoteUnlockResult> run(std::string password) {
    // Stays empty if the steps below run out before the sequence ends, so callers assert on it
    // before reading a status.
    std::optional<RemoteUnlockResult> result;
    // The lock test holds its own reference to the lock screen. The keyboard test goes through the
    // rig on each call, so a script can swap keysReachLockScreen in the middle of a run.
    service->unlock(
        SecretString(password), [screen = lockScreen] { return screen->isLocked(); },
        [this] { return keysReachLockScreen(); },
        [&](RemoteUnlockResult ended) {
          // The ending has to arrive off the display-interaction queue.
          EXPECT_FALSE(queue->isCurrent());
          result = std::move(ended);
          finishedAt = now();
        });
    // 600 steps of 0.1 s make the 60 s limit. The loop can pass the ending by part of a step,
    // which is why finishedAt is taken inside the completion and not after the loop.
    for (int step = 0; step < 600 && !result; ++step) scheduler.advanceBy(0.1);
    return result;
  }

  // Virtual seconds. Scripts add a delay to this for unlockOnItsOwnAt(), which takes a point in
  // time, and the tests compare such points with plain durations, so they count on a new scheduler
  // starting at zero.
  double now() { return scheduler.clock().steadySeconds(); }

  // Declared first because the members below are initialized from it in declaration order; it is
  // also destroyed last.
  VirtualScheduler scheduler;
  // Both services get this same queue, so their steps do not overlap.
  std::shared_ptr<Executor> queue = scheduler.makeQueue(queue_labels::displayInteraction);
  std::shared_ptr<SimulatedDisplays> displays = std::make_shared<SimulatedDisplays>(scheduler.clock());
  std::shared_ptr<test::RecordingEventPoster> device = std::make_shared<test::RecordingEventPoster>(scheduler.clock());
  // Stands between the services and the device: they are given the lock screen, yet what they post
  // can be read from the device's lines.
  std::shared_ptr<SimulatedLockScreen> lockScreen = std::make_shared<SimulatedLockScreen>(device, scheduler.clock());
  std::shared_ptr<DisplayWakeService> wake = DisplayWakeService::make(displays, lockScreen, queue,
                                                                      scheduler.mainQueue());
  std::shared_ptr<RemoteUnlockService> service = RemoteUnlockService::make(wake, queue, scheduler.mainQueue(),
                                                                           lockScreen, displays, scheduler.clock());
  // Whether keys would reach the lock screen, asked before each click and key.
  std::function<bool()> keysReachLockScreen = [] { return true; };
  // Stays -1 until a completion passed by run() is called.
  double finishedAt = -1;
};

// Holds the system log sink for the length of one test. The sink and the readers take the same
// mutex, so a line can be logged while another is being read.
class RemoteUnlockServiceTest : public ::testing::Test {
 protected:
  RemoteUnlockServiceTest() {
    // The sink captures this fixture, so it must be replaced before the fixture goes away; the
    // returned sink is kept for that.
    previousSink_ = setSystemLogSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      logLines_.emplace_back(line);
    });
  }
  // Runs before the members are destroyed, so the mutex and the lines still exist until the old
  // sink is back.
  ~RemoteUnlockServiceTest() override { setSystemLogSink(previousSink_); }

  std::vector<std::string> logLines() {
    // Returns a copy made under the lock, so callers can go through it without holding the mutex.
    std::lock_guard lock(mutex_);
    return logLines_;
  }
  std::vector<std::string> unlockLines() {
    std::vector<std::string> lines;
    for (const auto& line : logLines()) {
      // Lines without the prefix are dropped, so expected lists need only the unlock service's own
      // lines, in the order they were logged.
      if (line.starts_with("QuillmereUnlock")) lines.push_back(line);
    }
    return lines;
  }
  // One fixture serves a whole table of cases, so without this a case would also see the lines of
  // those before it.
  void clearLog() {
    std::lock_guard lock(mutex_);
    logLines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> logLines_;
  SystemLogSink previousSink_;
};

TEST_F(RemoteUnlockServiceTest, EachWayTheSequenceEnds) {
  // One ending: the script prepares the rig, and the other fields are what the run must produce.
  // Events and lines are exact sequences, so an extra key or log line fails the case as surely as
  // a missing one.
  struct Case {
    const char* name;
    std::function<void(Rig&)> script;
    Status status;
    std::string message;
    std::vector<std::string> events;
    std::vector<std::string> lines;
  };
  // Each case is run with "hunter2", so a script makes the password right or wrong by what it
  // locks with. The first script locks nothing and expects no events and no log lines, not even
  // the beginning one.
  const std::vector<Case> cases = {
      {"already unlocked", [](Rig&) {}, Status::notLocked, "The Mac is already unlocked.", {}, {}},
      {"display never wakes",
       [](Rig& rig) {
         // The lock is needed here too: without it the run would end as already unlocked before
         // the displays mattered.
         rig.lockScreen->lock("hunter2");
         rig.displays->setAllAsleep(true);
         rig.displays->neverWake();
       },
       Status::wakeFailed,
       "Could not wake the Mac's display.",
       {},
       {kBegin, kNeverWoke}},
      {"right password",
       [](Rig& rig) { rig.lockScreen->lock("hunter2"); },
       Status::unlocked,
       "Mac unlocked.",
       joined({{kClickDown, kClickUp}, typed("hunter2"), kReturn}),
       {kBegin, kSucceeded}},
      {"wrong password",
       [](Rig& rig) { rig.lockScreen->lock("correct horse"); },
       Status::incorrectPassword,
       "The Mac is still locked. The password may be incorrect.",
       joined({{kClickDown, kClickUp}, typed("hunter2"), kReturn}),
       {kBegin, kStillLocked}},
      {"unlocked on its own while the displays are kept awake",
       [](Rig& rig) {
         rig.lockScreen->lock("hunter2");
         // One second in is well before the earliest click at 2.3 s, so not even the click is
         // expected.
         rig.lockScreen->unlockOnItsOwnAt(1.0);
       },
       Status::notLocked,
       "The Mac unlocked on its own before the password was entered.",
       {},
       {kBegin, kBeforeTyping}},
      {"unlocked on its own after the click",
       [](Rig& rig) {
         rig.lockScreen->lock("hunter2");
         rig.device->afterEach = [&rig](const std::string& line) {
           // The first character follows the click by 0.6 s, so an unlock after 0.4 s falls inside
           // that wait: the click is out, but nothing is typed.
           if (line == kClickUp) rig.lockScreen->unlockOnItsOwnAt(rig.now() + 0.4);
         };
       },
       Status::notLocked,
       "The Mac unlocked on its own before the password was entered.",
       {kClickDown, kClickUp},
       {kBegin, kBeforeTyping}},
      {"unlocked on its own after three characters",
       [](Rig& rig) {
         rig.lockScreen->lock("hunter2");
         // The count lives in the stored lambda, hence mutable, and starts at zero for each rig.
         rig.device->afterEach = [&rig, keyUps = 0](const std::string& line) mutable {
           // Characters start 0.07 s apart, so an unlock 0.05 s after the third release lands
           // before the fourth is due. Only "hun" goes out, and the "t" must be held back.
           if (line.starts_with("key 0 up") && ++keyUps == 3) rig.lockScreen->unlockOnItsOwnAt(rig.now() + 0.05);
         };
       },
       Status::notLocked,
       "The Mac unlocked while the password was being typed; part of it may have reached the frontmost app.",
       joined({{kClickDown, kClickUp}, typed("hun")}),
       {kBegin, kWhileTyping}},
      {"the lock screen does not have the keyboard: nothing is clicked or typed",
       [](Rig& rig) {
         rig.lockScreen->lock("hunter2");
         rig.keysReachLockScreen = [] { return false; };
       },
       Status::failed,
       "The lock screen does not have the keyboard, so the password was not typed.",
       {},
       {kBegin, kNoLockScreen}},
      {"the lock screen loses the keyboard after two characters",
       [](Rig& rig) {
         rig.lockScreen->lock("hunter2");
         rig.device->afterEach = [&rig, keyUps = 0](const std::string& line) mutable {
           // Swapping the check after the second release makes the next question, asked before the
           // third character, answer no.
           if (line.starts_with("key 0 up") && ++keyUps == 2) rig.keysReachLockScreen = [] { return false; };
         };
       },
       Status::failed,
       "The lock screen lost the keyboard while the password was being typed; the rest was not typed.",
       joined({{kClickDown, kClickUp}, typed("hu")}),
       {kBegin, kNoLockScreen}},
      {"the lock went away with its screen: answered as unlocked",
       [](Rig& rig) {
         rig.lockScreen->lock("hunter2");
         // The session unlocks in the very call that answers no. The lock has to be looked at
         // again after such an answer, or this would be reported as a failure instead of an
         // unlocked Mac.
         rig.keysReachLockScreen = [&rig] {
           rig.lockScreen->unlock();
           return false;
         };
       },
       Status::notLocked,
       "The Mac unlocked on its own before the password was entered.",
       {},
       {kBegin, kBeforeTyping}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    // A new rig for each case puts the clock back and drops the hooks of the case before.
    Rig rig;
    c.script(rig);
    auto result = rig.run("hunter2");
    // A missing result ends the whole test here, since the checks below read through it.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->message, c.message);
    EXPECT_EQ(rig.device->lines(), c.events);
    EXPECT_EQ(unlockLines(), c.lines);
    // Holds for each ending, including those where the session unlocks midway: no typed text may
    // land in the app in front.
    EXPECT_TRUE(rig.lockScreen->frontmostText().empty());
    // The case without log lines is the one already unlocked, which must not touch the displays
    // either.
    if (c.lines.empty()) {
      EXPECT_TRUE(rig.displays->declarations().empty());
    }
  }
}

TEST_F(RemoteUnlockServiceTest, KeepsItsPaceAndLetsTheDisplaysSleepAfterwards) {
  Rig rig;
  // A wrong password keeps the session locked, so the run goes through its full polling time at
  // the end.
  rig.lockScreen->lock("correct horse");
  auto result = rig.run("hunter2");
  ASSERT_TRUE(result);
  auto posted = rig.device->posted();
  // Two click events, a press and release for each of the seven characters, and two for Return.
  // The indexes below depend on this layout: characters from 2 to 15, Return at 16.
  ASSERT_EQ(posted.size(), 2u + 14u + 2u);
  // 0.5 s settle after the wake, then 1.8 s kept awake before the click.
  EXPECT_GE(posted[0].at, 2.3 - 1e-9);
  // The 0.6 s wait for an unlock before the first character.
  EXPECT_NEAR(posted[2].at - posted[1].at, 0.6, 1e-6);
  // Even indexes are the presses. The loop compares 4 with 2, 6 with 4 and so on up to 14 with 12,
  // and stops before Return, which has a longer pause.
  for (std::size_t i = 4; i < 16; i += 2) EXPECT_NEAR(posted[i].at - posted[i - 2].at, 0.07, 1e-6);
  // From the last character's press to Return's press: the usual 0.07 s and a further 0.3 s, 0.37
  // s together.
  EXPECT_NEAR(posted[16].at - posted[14].at, 0.07 + 0.3, 1e-6);
  // Six seconds of polling after Return.
  EXPECT_GE(rig.finishedAt - posted[16].at, 6 - 1e-6);
  EXPECT_LE(rig.finishedAt - posted[16].at, 6.3 + 1e-6);
  // The run ends while the displays may still be held awake; eight more seconds must be enough for
  // the hold to go.
  rig.scheduler.advanceBy(8);
  EXPECT_TRUE(rig.displays->heldNow().empty());
}

TEST_F(RemoteUnlockServiceTest, GivesUpOnDisplaysThatStayAsleepForEightSeconds) {
  Rig rig;
  rig.lockScreen->lock("hunter2");
  rig.displays->setAllAsleep(true);
  rig.displays->neverWake();
  auto result = rig.run("hunter2");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, Status::wakeFailed);
  EXPECT_GE(rig.finishedAt, 8);
  // The limit comes to 9.81 s, so giving up may overrun the eight seconds by less than two.
  EXPECT_LT(rig.finishedAt, 8 + 1.5 + 0.2 + 0.11);
}

TEST_F(RemoteUnlockServiceTest, GoesOnWhenADisplayWokeLate) {
  Rig rig;
  rig.lockScreen->lock("hunter2");
  rig.displays->setAllAsleep(true);
  // Just inside the eight seconds after which the service gives up.
  rig.displays->wakeAt(7.9);
  auto result = rig.run("hunter2");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, Status::unlocked);
  // Waits after the first wake's release took the hold again; it goes in time all the same.
  rig.scheduler.advanceBy(8);
  EXPECT_TRUE(rig.displays->heldNow().empty());
  EXPECT_GT(rig.displays->holds().size(), 1u);
}

TEST_F(RemoteUnlockServiceTest, TypesEachCharacterAsOneKeyPairOfItsUTF16Units) {
  // "a", a thumbs-up emoji (two UTF-16 units), "e" with a combining acute accent, a flag (two
  // regional indicators).
  const std::string password = "a\U0001F44De\u0301\U0001F1EB\U0001F1F7";
  Rig rig;
  // Locking with the same string makes the unlock itself a check that the units arrive complete
  // and in order.
  rig.lockScreen->lock(password);
  auto result = rig.run(password);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, Status::unlocked);
  // Nine UTF-16 units make four key pairs, since what a reader sees as one character stays
  // together. The thumbs-up, U+1F44D, less 0x10000 is 0xF44D; its upper bits 0x3D give D83D and
  // its lower ten bits 0x04D give DC4D.
  EXPECT_EQ(rig.device->lines(), joined({{kClickDown, kClickUp},
                                         {"key 0 down [0061]", "key 0 up [0061]", "key 0 down [D83D DC4D]",
                                          "key 0 up [D83D DC4D]", "key 0 down [0065 0301]", "key 0 up [0065 0301]",
                                          "key 0 down [D83C DDEB D83C DDF7]", "key 0 up [D83C DDEB D83C DDF7]"},
                                         kReturn}));
}

TEST_F(RemoteUnlockServiceTest, AnEmptyPasswordOnlyPressesReturn) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> script;
    Status status;
    std::vector<std::string> events;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"still locked",
       [](Rig& rig) { rig.lockScreen->lock(""); },
       Status::unlocked,
       joined({{kClickDown, kClickUp}, kReturn}),
       {kBegin, kSucceeded}},
      {"unlocked before Return",
       [](Rig& rig) {
         rig.lockScreen->lock("");
         rig.device->afterEach = [&rig](const std::string& line) {
           // 0.7 s is past the 0.6 s wait after the click, so the lock has to be tested again
           // before Return. With nothing typed, the ending still counts as before typing.
           if (line == kClickUp) rig.lockScreen->unlockOnItsOwnAt(rig.now() + 0.7);
         };
       },
       Status::notLocked,
       {kClickDown, kClickUp},
       {kBegin, kBeforeTyping}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    Rig rig;
    c.script(rig);
    auto result = rig.run("");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(rig.device->lines(), c.events);
    EXPECT_EQ(unlockLines(), c.lines);
  }
}

TEST_F(RemoteUnlockServiceTest, ASessionUnlockedDuringTheWakeBeforeACharacterGetsNothingMore) {
  // After the third character the displays fall asleep and take two polls to wake; meanwhile the
  // person at the computer unlocks it. Testing the lock before waking would type into their app.
  Rig rig;
  rig.lockScreen->lock("hunter2");
  rig.device->afterEach = [&rig, keyUps = 0](const std::string& line) mutable {
    // Acts once, on the third character's release; the other events pass through untouched.
    if (!line.starts_with("key 0 up") || ++keyUps != 3) return;
    rig.displays->setAllAsleep(true);
    rig.displays->wakeAfterDeclarations(2);
    rig.lockScreen->unlockOnItsOwnAt(rig.now() + 0.1);
  };
  auto result = rig.run("hunter2");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, Status::notLocked);
  EXPECT_EQ(rig.device->lines(), joined({{kClickDown, kClickUp}, typed("hun")}));
  // The three typed characters are gone from the field after the unlock, and the check below shows
  // that they did not move to the app in front.
  EXPECT_EQ(rig.lockScreen->passwordField(), "");
  EXPECT_EQ(rig.lockScreen->frontmostText(), "");
  EXPECT_EQ(unlockLines(), (std::vector<std::string>{kBegin, kWhileTyping}));
}

TEST_F(RemoteUnlockServiceTest, NoLogLineOrResultTellsThePasswordOrItsLength) {
  const std::string password = "Tr0ub4dor&3xyz";  // 14 characters
  std::vector<std::string> told;
  // Covers a run that unlocks and one that does not, as they log and answer differently.
  for (const char* lockedWith : {"Tr0ub4dor&3xyz", "other"}) {
    clearLog();
    Rig rig;
    rig.lockScreen->lock(lockedWith);
    auto result = rig.run(password);
    ASSERT_TRUE(result);
    // Takes the whole log and not just the unlock lines, so a leak from another component is
    // caught too.
    told = logLines();
    told.push_back(result->message);
    for (const std::string& text : told) {
      EXPECT_EQ(text.find("Tr0ub"), std::string::npos) << text;
      // Looks for the digits anywhere, so a line with 14 inside a longer number would fail as
      // well.
      EXPECT_EQ(text.find("14"), std::string::npos) << text;
    }
  }
  EXPECT_FALSE(told.empty());
}

TEST_F(RemoteUnlockServiceTest, StopsQuietlyOnceTheServiceIsGone) {
  Rig rig;
  rig.lockScreen->lock("hunter2");
  bool completed = false;
  // Called directly, because run() would keep stepping to the end and leave no moment to drop the
  // service.
  rig.service->unlock(
      SecretString("hunter2"), [screen = rig.lockScreen] { return screen->isLocked(); }, [] { return true; },
      [&](RemoteUnlockResult) { completed = true; });
  // One second in, the sequence is under way but has not reached its click, which comes at 2.3 s
  // at the earliest.
  rig.scheduler.advanceBy(1);
  // Drops the rig's reference in mid-sequence. The test passes only if the waiting steps do not
  // keep the service going by themselves.
  rig.service.reset();
  rig.scheduler.advanceBy(30);
  // The caller hears nothing, not even a failure.
  EXPECT_FALSE(completed);
  EXPECT_TRUE(rig.device->lines().empty());
}

}  // namespace
}  // namespace quillmere
