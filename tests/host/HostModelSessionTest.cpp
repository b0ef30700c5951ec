// Lock, display and host-session status as the clients learn it.

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/HostModelHarness.h"
#include "host/SessionLockGate.h"

namespace quillmere {
namespace {

using hosttest::FakePhone;
using hosttest::HostModelHarness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tests put a simulated session and simulated displays into a given state and check what the
// host model makes of it. A change reaches the model either through a direct evaluateLockState
// call on the main thread or through an announced session event followed by run(). The outcome
// shows in the model's own status, in the packets of kind 20 the phone receives, and in the event
// and system logs. Reading packets or new log lines uses them up, so each check covers what
// happened since the previous read. Delayed work moves only when the test advances the scheduler.
constexpr const char* kLockedMessage =
    "Mac is locked. Streaming can continue, but remote input is unavailable until the Mac is unlocked.";

class HostModelSessionTest : public ::testing::Test {
 protected:
  // The model has to exist before a phone can pair with it. Authentication already sends a status,
  // so that packet and the log lines so far are discarded here; otherwise the exact ElementsAre
  // checks would see them.
  void SetUp() override {
    h.createModel();
    phone.emplace(h.pairAndAuthenticate({"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"}));
    statusPackets();
    h.markLog();
    h.clearSystemLog();
  }

  // The host-session statuses the phone received since the last call.
  std::vector<RemoteHostSessionStatusMessage> statusPackets() {
    std::vector<RemoteHostSessionStatusMessage> statuses;
    for (const auto& packet : phone->newPackets()) {
      // Packets of other kinds are dropped for good, because newPackets() has already handed them
      // over.
      if (packet.kind != 20) continue;
      auto status = decodeJson<RemoteHostSessionStatusMessage>(packet.text());
      // A packet that does not decode fails the test without ending it, and the check below keeps
      // the empty result from being dereferenced.
      EXPECT_TRUE(status);
      if (status) statuses.push_back(*status);
    }
    return statuses;
  }
  // Reading does not use these lines up: the count grows until clearSystemLog() is called.
  std::vector<std::string> evaluations() { return h.systemLogLinesStartingWith("QuillmereLockState host evaluated"); }

  // The values are, in order, screen locked, input available, displays asleep and the message,
  // which is present only in the locked form.
  static RemoteHostSessionStatusMessage unlocked(bool asleep = false) { return {false, true, asleep, std::nullopt}; }
  static RemoteHostSessionStatusMessage locked(bool asleep = false) { return {true, false, asleep, kLockedMessage}; }

  HostModelHarness h;
  // Optional because the phone comes out of pairing, which needs the model that SetUp creates.
  // Declared after the harness, it is destroyed before it.
  std::optional<FakePhone> phone;
};

// A boolean counts as it stands and a number counts as locked when it is not zero, so 0.5 locks.
// Text, a missing entry and a missing dictionary all read as unlocked. The line break in the text
// value is expected in escaped form, which keeps the log entry on one line.
TEST_F(HostModelSessionTest, TheLockEntryIsReadInEveryFormTheDictionaryMayHoldIt) {
  struct Case {
    const char* name;
    std::optional<SessionValue> entry;
    // False withholds the whole dictionary, so the entry of true in the last case must have no
    // effect.
    bool dictionary;
    bool locked;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"true", SessionValue(true), true, true, "QuillmereLockState host lock state bool=true"},
      {"false", SessionValue(false), true, false, "QuillmereLockState host lock state bool=false"},
      {"the number 1", SessionValue(std::int64_t{1}), true, true, "QuillmereLockState host lock state number=1"},
      {"the number 0", SessionValue(std::int64_t{0}), true, false, "QuillmereLockState host lock state number=0"},
      {"the number 0.5", SessionValue(0.5), true, true, "QuillmereLockState host lock state number=0.5"},
      {"a text", SessionValue(std::string("yes\n")), true, false,
       "QuillmereLockState host lock state unsupported value type=text value=yes\\n"},
      {"no entry", std::nullopt, true, false, "QuillmereLockState host lock state missing from the session"},
      {"no dictionary", SessionValue(true), false, false,
       "QuillmereLockState host lock state missing from the session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.session->simulated.setLockEntry(c.entry);
    h.session->simulated.setDictionaryAvailable(c.dictionary);
    h.clearSystemLog();
    // Passing nullopt makes the gate read the dictionary itself instead of taking a given lock
    // state.
    h.onMain([&] { h.model->sessionGate().evaluateLockState(std::nullopt, "test"); });
    EXPECT_THAT(h.systemLogLinesStartingWith("QuillmereLockState host lock state"), ElementsAre(c.line));
    EXPECT_EQ(h.model->hostSessionStatus(), c.locked ? locked() : unlocked());
    // One packet is due per evaluation even when the status stays the same, as in the last two
    // cases, which follow an unlocked one.
    EXPECT_THAT(statusPackets(), ElementsAre(c.locked ? locked() : unlocked()));
  }
}

// An empty list and an unreadable list both count as awake. The unreadable case holds a sleeping
// display, so it would come out as asleep if the list were used anyway.
TEST_F(HostModelSessionTest, DisplaysCountAsAsleepOnlyWhenEveryOnlineDisplaySleeps) {
  struct Case {
    const char* name;
    std::vector<OnlineDisplay> displays;
    bool readable;
    bool asleep;
  };
  const OnlineDisplay awake{1, Rect{0, 0, 1512, 982}, false};
  const OnlineDisplay sleeping{2, Rect{1512, 0, 1920, 1080}, true};
  const std::vector<Case> cases = {
      {"all asleep", {sleeping, OnlineDisplay{3, Rect{}, true}}, true, true},
      {"one awake", {sleeping, awake}, true, false},
      {"none online", {}, true, false},
      {"the list cannot be read", {sleeping}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.displayPower->simulated.setDisplays(c.displays);
    h.displayPower->simulated.setDisplayListAvailable(c.readable);
    // The lock state is given as false, so that the displays alone decide the result.
    h.onMain([&] { h.model->sessionGate().evaluateLockState(false, "test"); });
    EXPECT_EQ(h.model->hostSessionStatus(), unlocked(c.asleep));
  }
}

TEST_F(HostModelSessionTest, AnUnchangedEvaluationPublishesButLogsNoEvent) {
  h.onMain([&] { h.model->sessionGate().evaluateLockState(std::nullopt, "test"); });
  // The status equals the one from start-up, yet the phone still gets it, because this evaluation
  // is published by force; only the event log stays silent.
  EXPECT_THAT(statusPackets(), ElementsAre(unlocked()));
  EXPECT_THAT(h.newLogLines(), IsEmpty());
  EXPECT_THAT(evaluations(), ElementsAre("QuillmereLockState host evaluated lock/display state isScreenLocked=false "
                                         "inputAvailable=true displaysAsleep=false forcePublish=true changed=false "
                                         "source=test"));
}

TEST_F(HostModelSessionTest, LockingWhileTheDisplaysSleepLogsTheDisplaysFirst) {
  h.session->simulated.setLockEntry(SessionValue(true));
  h.displayPower->simulated.setAllAsleep(true);
  // One display event is enough for both changes, since the evaluation it causes reads the lock
  // entry as well as the displays.
  h.session->simulated.announce(SessionEvent::screensDidSleep);
  h.run();
  EXPECT_THAT(h.newLogLines(),
              ElementsAre("warning display Displays slept | Streaming may be unavailable while displays "
                          "are off.",
                          "warning display Screen locked | Viewing can continue, but input is "
                          "unavailable."));
  // Two log lines but a single packet: both changes travel in one status.
  EXPECT_THAT(statusPackets(), ElementsAre(locked(true)));

  h.session->simulated.setLockEntry(SessionValue(false));
  h.displayPower->simulated.setAllAsleep(false);
  h.session->simulated.announce(SessionEvent::screensDidWake);
  h.run();
  EXPECT_THAT(h.newLogLines(), ElementsAre("success display Displays woke", "success display Screen unlocked"));
  EXPECT_THAT(statusPackets(), ElementsAre(unlocked()));
}

TEST_F(HostModelSessionTest, ANotificationThatDisagreesLosesToTheDictionaryAndIsCheckedAgainLater) {
  h.session->simulated.announce(SessionEvent::screenLocked);
  h.run();
  EXPECT_THAT(h.systemLogLinesStartingWith("QuillmereLockState host notification disagreed"),
              ElementsAre("QuillmereLockState host notification disagreed with the session's lock state "
                          "expectedIsScreenLocked=true observedIsScreenLocked=false"));
  EXPECT_THAT(h.systemLogLinesStartingWith("QuillmereLockState host received"),
              ElementsAre("QuillmereLockState host received screen locked notification"));
  // The dictionary still says unlocked, and that is what the phone is told, although the
  // notification claimed a lock.
  EXPECT_THAT(statusPackets(), ElementsAre(unlocked()));

  // The lock screen comes up a moment later without a notification of its own.
  h.scheduler.advanceBy(0.1);
  h.session->simulated.setLockEntry(SessionValue(true));
  // 0.1 and 0.1499 add up to 0.2499 seconds, just short of the recheck; the next 0.0001 completes
  // the quarter second.
  h.scheduler.advanceBy(0.1499);
  EXPECT_THAT(statusPackets(), IsEmpty());
  h.scheduler.advanceBy(0.0001);
  EXPECT_THAT(statusPackets(), ElementsAre(locked()));
  EXPECT_EQ(evaluations().back(),
            "QuillmereLockState host evaluated lock/display state isScreenLocked=true inputAvailable=false "
            "displaysAsleep=false forcePublish=true changed=true source=delayed lock state recheck");
  EXPECT_THAT(h.newLogLines(), ElementsAre("warning display Screen locked | Viewing can continue, but input is "
                                           "unavailable."));
}

TEST_F(HostModelSessionTest, TwoNotificationsWithinAQuarterSecondGetOneRecheck) {
  h.session->simulated.lock();
  h.run();
  h.scheduler.advanceBy(0.1);
  h.session->simulated.unlock();
  h.run();
  EXPECT_EQ(evaluations().size(), 2u);
  EXPECT_THAT(statusPackets(), ElementsAre(locked(), unlocked()));

  // This is 0.3499 seconds after the lock but 0.2499 after the unlock. The count is still two, so
  // the second notification has moved the recheck instead of adding one.
  h.scheduler.advanceBy(0.2499);
  EXPECT_EQ(evaluations().size(), 2u);
  h.scheduler.advanceBy(0.0001);
  EXPECT_EQ(evaluations().size(), 3u);
  // A recheck left over from the first notification would show up in these five seconds.
  h.scheduler.advanceBy(5);
  EXPECT_EQ(evaluations().size(), 3u);
  EXPECT_THAT(statusPackets(), ElementsAre(unlocked()));
}

// All four combinations are tried, to show that sleeping displays alone neither block input nor
// add a message.
TEST_F(HostModelSessionTest, InputIsUnavailableExactlyWhileLocked) {
  for (bool asleep : {false, true}) {
    for (bool isLocked : {false, true}) {
      h.displayPower->simulated.setAllAsleep(asleep);
      h.onMain([&] { h.model->sessionGate().evaluateLockState(isLocked, "test"); });
      EXPECT_EQ(h.model->hostSessionStatus().inputAvailable, !isLocked);
      EXPECT_EQ(h.model->hostSessionStatus().message.has_value(), isLocked);
    }
  }
}

TEST_F(HostModelSessionTest, ANewClientIsToldTheStatusAtOnce) {
  // The lock comes before the second phone exists, so what that phone receives can only stem from
  // its own arrival.
  h.session->simulated.lock();
  h.run();
  FakePhone second = h.pairAndAuthenticate({"PHONE-2", "Bo's iPad", QuillmereDeviceKind::iPad, "ipad"});
  std::vector<RemoteHostSessionStatusMessage> received;
  for (const auto& packet : second.packetsOfKind(20)) {
    received.push_back(decodeJson<RemoteHostSessionStatusMessage>(packet.text()).valueOr({}));
  }
  ASSERT_FALSE(received.empty());
  // Only the last status counts; earlier ones are allowed. The assertion above keeps back() off an
  // empty vector.
  EXPECT_EQ(received.back(), locked());
  EXPECT_THAT(h.systemLogLinesStartingWith("QuillmereLockState host authenticated client"),
              ElementsAre(::testing::StartsWith("QuillmereLockState host authenticated client id=CONNECTION-")));
}

}  // namespace
}  // namespace quillmere
