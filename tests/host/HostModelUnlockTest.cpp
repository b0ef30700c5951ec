// Remote unlock and display-wake requests.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/HostModelHarness.h"
#include "host/SessionLockGate.h"
#include "protocol/RemoteClientEnvelope.h"

namespace quillmere {
namespace {

using hosttest::FakePhone;
using hosttest::HostModelHarness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Status = RemoteUnlockResultMessage::Status;

// The tests compare these texts word for word. kInProgress and kTooMany both arrive with the
// status rateLimited, so only the text tells the two refusals apart.
constexpr const char* kDisabled = "Remote unlock is turned off. Enable it in Quillmere's settings on the Mac.";
constexpr const char* kInProgress = "An unlock attempt is already in progress.";
constexpr const char* kTooMany = "Too many unlock attempts. Wait a minute and try again.";
constexpr const char* kNotLocked = "The Mac is already unlocked.";

// The JSON text a phone would seal and send for an unlock. If the encoding fails the text is
// empty, so the failure shows up only in the test's later checks.
std::string sealedUnlockEnvelope(const std::string& password, std::uint64_t sequenceNumber) {
  RemoteClientEnvelope envelope;
  envelope.kind = RemoteClientEnvelope::Kind::unlockRequest;
  envelope.unlockRequest = RemoteUnlockRequestMessage{SecretString(password), sequenceNumber};
  return encodeJson(envelope).value_or("");
}

// A model with one paired phone. Requests go to the session gate, answers are read from the
// phone's packets and outcomes from the shell's events. Each test calls start() itself, because
// switches on the harness such as withRemoteUnlock have to be set before the model is created.
class HostModelUnlockTest : public ::testing::Test {
 protected:
  void start() {
    h.createModel();
    phone.emplace(h.pairAndAuthenticate({"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"}));
    // Pairing leaves packets, events and log lines behind. They are dropped here so that a test
    // sees just what its own requests cause; the returned packets are ignored on purpose.
    phone->newPackets();
    h.shell.events.clear();
    h.clearSystemLog();
  }

  // Goes straight to the gate on the main executor, past the phone's sealed channel. The sequence
  // number comes back in the result, which is how a test matches an answer to its request.
  void request(std::uint64_t sequence, const std::string& password = "correct horse") {
    h.onMain([&] { h.model->sessionGate().handleUnlockRequest(SecretString(password), sequence); });
  }

  // "status sequence: message" of the unlock results the phone received since the last call.
  std::vector<std::string> results() {
    std::vector<std::string> described;
    for (const auto& packet : phone->newPackets()) {
      // Packets of other kinds are used up by this call too, so a test that wants them has to read
      // them before it calls results().
      if (packet.kind != 21) continue;
      auto result = decodeJson<RemoteUnlockResultMessage>(packet.text());
      EXPECT_TRUE(result);
      // EXPECT_TRUE records the failure but does not leave the loop; without this line the empty
      // result would be dereferenced below.
      if (!result) continue;
      described.push_back(
          fmt::format("{} {}: {}", caseName(result->status), result->sequenceNumber.value_or(0), result->message));
    }
    return described;
  }
  std::vector<std::string> outcomes() {
    std::vector<std::string> described;
    for (const auto& event : h.shell.events) {
      if (event.name == "remote_unlock_attempted") described.push_back(hosttest::describe(event));
    }
    // Drops the other events as well, so that the next call starts from nothing.
    h.shell.events.clear();
    return described;
  }

  HostModelHarness h;
  // Empty until start() has run, since pairing needs the model. Declared after the harness, it is
  // destroyed before it.
  std::optional<FakePhone> phone;
};

// Each request here has more than one reason to be refused, and the answer shows which is checked
// first: 6 meets the setting and a running sequence, 7 a running sequence and a full rate limit, 8
// a full rate limit and an unlocked session.
TEST_F(HostModelUnlockTest, RefusalsComeInTheirOrder) {
  start();
  // Four attempts find the session unlocked; the fifth starts a sequence.
  for (std::uint64_t sequence = 1; sequence <= 4; ++sequence) request(sequence);
  h.session->simulated.setLockEntry(SessionValue(true));
  request(5);
  // The fifth attempt is left unfinished: one completion is waiting, which is what makes request 7
  // meet a running sequence.
  ASSERT_EQ(h.remoteUnlock->completions.size(), 1u);
  results();
  outcomes();
  h.clearSystemLog();
  // The setting is checked before the running sequence, and that before the rate limit.
  h.settings->store().setValue("allowRemoteUnlock", false);
  request(6);
  h.settings->store().setValue("allowRemoteUnlock", true);
  request(7);
  h.remoteUnlock->finish({Status::incorrectPassword, "The Mac is still locked. The password may be incorrect."});
  h.run();
  // The rate limit comes before the lock test.
  h.session->simulated.setLockEntry(SessionValue(false));
  request(8);
  // All five counted attempts were made at the same moment of the simulated clock, so after 60
  // seconds they expire together and request 9 gets as far as the lock test.
  h.scheduler.advanceBy(60);
  request(9);
  // Request 5 is answered after 7 because its result is sent when its sequence finishes, not when
  // it is accepted.
  EXPECT_THAT(results(),
              ElementsAre(fmt::format("remoteUnlockDisabled 6: {}", kDisabled),
                          fmt::format("rateLimited 7: {}", kInProgress),
                          "incorrectPassword 5: The Mac is still locked. The password may be incorrect.",
                          fmt::format("rateLimited 8: {}", kTooMany), fmt::format("notLocked 9: {}", kNotLocked)));
  EXPECT_THAT(outcomes(), ElementsAre("remote_unlock_attempted outcome=\"remoteUnlockDisabled\"",
                                      "remote_unlock_attempted outcome=\"rateLimited\"",
                                      "remote_unlock_attempted outcome=\"incorrectPassword\"",
                                      "remote_unlock_attempted outcome=\"rateLimited\"",
                                      "remote_unlock_attempted outcome=\"notLocked\""));
  // Just the three refusals leave a line with this prefix; the wrong password and the unlocked
  // session add none.
  EXPECT_THAT(h.systemLogLinesStartingWith("QuillmereUnlock host"),
              ElementsAre("QuillmereUnlock host rejecting unlock: allowRemoteUnlock is disabled",
                          "QuillmereUnlock host rejecting unlock: another attempt is in progress",
                          "QuillmereUnlock host rejecting unlock: rate limited"));
  // Only the one accepted sequence ran, with the password it was given.
  EXPECT_THAT(h.remoteUnlock->passwords, ElementsAre("correct horse"));
}

// Attempts 1 to 5 are made at 0, 1, 2, 3 and 4 seconds. At 59.999 all five still count; at 60 the
// first expires, so 9 takes its place and 10 finds the minute full again. Requests 6 to 8 were
// refused and do not count, or 9 would be refused too.
TEST_F(HostModelUnlockTest, FiveAttemptsAMinuteThenRateLimitedUntilExactlySixtySecondsLater) {
  start();
  for (std::uint64_t sequence = 1; sequence <= 5; ++sequence) {
    request(sequence);
    h.scheduler.advanceBy(1);
  }
  request(6);
  // Moving the wall clock changes nothing: the window is measured on the steady clock.
  h.scheduler.clock().setStartDate(Date{1735689600.0 + 3600});
  request(7);
  h.scheduler.advanceTo(59.999);
  request(8);
  h.scheduler.advanceTo(60);
  request(9);
  request(10);
  EXPECT_THAT(results(),
              ElementsAre(fmt::format("notLocked 1: {}", kNotLocked), fmt::format("notLocked 2: {}", kNotLocked),
                          fmt::format("notLocked 3: {}", kNotLocked), fmt::format("notLocked 4: {}", kNotLocked),
                          fmt::format("notLocked 5: {}", kNotLocked), fmt::format("rateLimited 6: {}", kTooMany),
                          fmt::format("rateLimited 7: {}", kTooMany), fmt::format("rateLimited 8: {}", kTooMany),
                          fmt::format("notLocked 9: {}", kNotLocked), fmt::format("rateLimited 10: {}", kTooMany)));
  // No request found the session locked, so the unlock service was not even created.
  EXPECT_EQ(h.remoteUnlock, nullptr);  // never needed
}

TEST_F(HostModelUnlockTest, AnUnlockFromThePhoneRunsTheSequenceAndChecksTheLockAfterwards) {
  start();
  h.session->simulated.lock();
  h.run();
  phone->newPackets();
  // Unlike request(), this takes the whole way from the phone: encoded, sealed, opened and
  // decoded. The character outside ASCII shows that the password survives it unchanged.
  phone->sendSealed(sealedUnlockEnvelope("hunter2 🔑", 41));
  h.run();
  ASSERT_NE(h.remoteUnlock, nullptr);
  EXPECT_THAT(h.remoteUnlock->passwords, ElementsAre("hunter2 🔑"));
  ASSERT_EQ(h.remoteUnlock->lockTests.size(), 1u);
  // The sequence is handed a function, not a value: it answers true now and false once the entry
  // below changes, so a running sequence can see the unlock happen.
  EXPECT_TRUE(h.remoteUnlock->lockTests[0]());

  // The host has not yet evaluated this change when the sequence finishes. The recheck afterwards
  // is what finds it, hence the single line with changed=true below.
  h.session->simulated.setLockEntry(SessionValue(false));
  EXPECT_FALSE(h.remoteUnlock->lockTests[0]());
  h.clearSystemLog();
  h.remoteUnlock->finish({Status::unlocked, "Mac unlocked."});
  h.run();
  EXPECT_THAT(results(), ElementsAre("unlocked 41: Mac unlocked."));
  EXPECT_THAT(outcomes(), ElementsAre("remote_unlock_attempted outcome=\"unlocked\""));
  EXPECT_THAT(h.systemLogLinesStartingWith("QuillmereLockState host evaluated"),
              ElementsAre(::testing::EndsWith("changed=true source=post-unlock recheck")));
  EXPECT_TRUE(h.model->hostSessionStatus().inputAvailable);
  // The password went nowhere else.
  for (const auto& line : h.systemLogLines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

TEST_F(HostModelUnlockTest, WithoutAnUnlockServiceTheRequestFailsWithoutClaimingAnything) {
  // Has to come before start(), which creates the model.
  h.withRemoteUnlock = false;
  start();
  h.session->simulated.setLockEntry(SessionValue(true));
  request(3);
  EXPECT_THAT(results(), ElementsAre("failed 3: Remote unlock is not available on this Mac."));
  // The second request gets the same answer instead of the one for a running attempt: a request
  // that could not start leaves nothing marked as in progress.
  request(4);
  EXPECT_THAT(results(), ElementsAre("failed 4: Remote unlock is not available on this Mac."));
}

TEST_F(HostModelUnlockTest, APasswordLongerThanAnUnlockTypesIsRefusedAtOnceAndCountsAsAnAttempt) {
  start();
  h.session->simulated.setLockEntry(SessionValue(true));
  auto repeated = [](std::string_view character, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += character;
    return text;
  };
  struct Case {
    std::string password;
    bool refused;
  };
  // Characters, not bytes or code points: a family of four is one character of seven code points.
  const std::string family =
      "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7\xe2\x80\x8d\xf0\x9f\x91\xa6";
  // The limit is 1024 characters. The family takes 25 bytes, so 1024 of them are 25600 bytes and
  // still accepted, while 1025 plain letters are refused.
  const Case cases[] = {
      {repeated("a", 1025), true},
      {repeated(family, 1025), true},
      {repeated("a", 1024), false},
      {repeated(family, 1024), false},
  };
  std::uint64_t sequence = 0;
  for (const auto& c : cases) {
    request(++sequence, c.password);
    if (c.refused) {
      // The answer is there without any sequence being finished, so the length is checked before
      // the service is asked.
      EXPECT_THAT(results(), ElementsAre(fmt::format("failed {}: The password is too long to type.", sequence)));
      EXPECT_THAT(outcomes(), ElementsAre("remote_unlock_attempted outcome=\"failed\""));
      continue;
    }
    ASSERT_NE(h.remoteUnlock, nullptr);
    ASSERT_EQ(h.remoteUnlock->passwords.size(), 1u) << sequence;
    EXPECT_EQ(h.remoteUnlock->passwords.back(), c.password);
    // Cleared so that the size check above holds for each accepted case on its own.
    h.remoteUnlock->passwords.clear();
    // A sequence left open would have the next request refused as already in progress. A wrong
    // password also keeps the session locked for the cases that follow.
    h.remoteUnlock->finish({Status::incorrectPassword, "The Mac is still locked. The password may be incorrect."});
    h.run();
    results();
    outcomes();
  }
  EXPECT_THAT(h.systemLogLinesStartingWith("QuillmereUnlock host rejecting"),
              ElementsAre("QuillmereUnlock host rejecting unlock: password too long",
                          "QuillmereUnlock host rejecting unlock: password too long"));
  // The two refusals counted: with the two sequences that ran, the next one is the fifth of the minute.
  request(++sequence);
  ASSERT_EQ(h.remoteUnlock->passwords.size(), 1u);
  // Finished first, so that the refusal of the next request can come only from the rate limit and
  // not from a running attempt.
  h.remoteUnlock->finish({Status::unlocked, "Mac unlocked."});
  h.run();
  results();
  request(++sequence);
  EXPECT_THAT(results(), ElementsAre(fmt::format("rateLimited {}: {}", sequence, kTooMany)));
}

// The unlock and the wake as the host runs them, with the real services on the simulated displays
// and input device: each one is a whole sequence that the other never enters.
TEST_F(HostModelUnlockTest, AnUnlockAndAWakeNeverInterleave) {
  h.withRealDisplayServices = true;
  start();
  h.session->simulated.setLockEntry(SessionValue(true));
  // Characters go a unit at a time, so that the password's last one (an e and its accent) waits
  // for the input device in the middle.
  h.events->limitTextPosting(1, 0.05);
  const std::string password = "correct horse e\xcc\x81";
  auto description = [](const PostedEvent& event) { return SimulatedEventRecorder::describe(event); };
  // Key 36 counts as typing even when it carries no text, because it is part of the unlock's own
  // sequence; the check below that typing is uninterrupted would otherwise stop at it.
  auto isText = [](const PostedEvent& event) {
    const auto* key = std::get_if<KeyboardEvent>(&event);
    return key && (!key->unicodeString.empty() || key->virtualKey == 36);
  };
  auto isClick = [](const PostedEvent& event) {
    const auto* mouse = std::get_if<MouseEvent>(&event);
    return mouse && mouse->type == MouseEventType::leftMouseDown;
  };

  // A wake while the password is being typed.
  request(1, password);
  auto typedYet = [&] {
    // A copy: each call of events() makes a new one.
    const std::vector<PostedEvent> posted = h.events->events();
    return std::any_of(posted.begin(), posted.end(), isText);
  };
  // Small steps stop right after the first key, so the wake below arrives in the middle of the
  // typing. The bound of 200 steps, 10 seconds, ends the loop if nothing is ever typed.
  for (int step = 0; step < 200 && !typedYet(); ++step) {
    h.scheduler.advanceBy(0.05);
  }
  h.onMain([&] { h.model->sessionGate().handleWakeDisplayRequest(); });
  h.scheduler.advanceBy(20);
  std::vector<PostedEvent> events = h.events->events();
  auto firstText = std::find_if(events.begin(), events.end(), isText);
  // The base of the reverse iterator points one past the last typing event, so the range from
  // firstText to lastText holds the typing from end to end.
  auto lastText = std::find_if(events.rbegin(), events.rend(), isText).base();
  ASSERT_NE(firstText, events.end());
  std::u16string typed;
  for (auto it = firstText; it != lastText; ++it) {
    // A click of the wake inside this range would fail here.
    ASSERT_TRUE(isText(*it)) << description(*it);
    const auto& key = std::get<KeyboardEvent>(*it);
    // Key releases are left out so that each character is counted once.
    if (key.keyDown) typed += key.unicodeString;
  }
  EXPECT_EQ(typed, u"correct horse e\u0301");
  EXPECT_EQ(std::count_if(lastText, events.end(), isClick), 2) << "the wake's two clicks, after the unlock";
  // The simulated lock entry stays set whatever is typed, so the real sequence ends by finding the
  // session still locked.
  EXPECT_THAT(results(), ElementsAre("incorrectPassword 1: The Mac is still locked. The password may be incorrect."));

  // An unlock while a wake's clicks are under way starts once they are over.
  h.events->clear();
  h.onMain([&] { h.model->sessionGate().handleWakeDisplayRequest(); });
  request(2, password);
  h.scheduler.advanceBy(20);
  events = h.events->events();
  firstText = std::find_if(events.begin(), events.end(), isText);
  ASSERT_NE(firstText, events.end());
  // The wake's two clicks, then the unlock's own click on the lock screen, then its typing.
  EXPECT_EQ(std::count_if(events.begin(), firstText, isClick), 3);
  EXPECT_EQ(std::count_if(firstText, events.end(), isClick), 0);
  EXPECT_THAT(results(), ElementsAre("incorrectPassword 2: The Mac is still locked. The password may be incorrect."));
}

// A wake asked for while an unlock runs waits for it, and looks at the session when its turn
// comes: once the password has unlocked the session, it clicks nothing on the desktop.
TEST_F(HostModelUnlockTest, AWakeBehindAnUnlockThatSucceedsClicksNothingOnTheUnlockedDesktop) {
  h.withRealDisplayServices = true;
  h.lockScreen = std::make_shared<SimulatedLockScreen>(h.events, h.scheduler.clock());
  // The session's lock state now follows the simulated lock screen, so typing the right password
  // there really unlocks the session for the host. Both are set up before start() creates the
  // model.
  h.session->simulated.setLockSource([lockScreen = h.lockScreen] { return lockScreen->isLocked(); });
  start();
  auto isReturn = [](const PostedEvent& event) {
    const auto* key = std::get_if<KeyboardEvent>(&event);
    return key && key->keyDown && key->virtualKey == SimulatedLockScreen::returnKey;
  };
  auto isClick = [](const PostedEvent& event) {
    const auto* mouse = std::get_if<MouseEvent>(&event);
    return mouse && mouse->type == MouseEventType::leftMouseDown;
  };
  struct Case {
    const char* name;
    bool displaysAsleep;  // when both are asked for; the unlock wakes them
  };
  const Case cases[] = {{"displays awake", false}, {"displays asleep", true}};
  std::uint64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has unlocked the screen, so each case locks it again.
    h.lockScreen->lock("correct horse");
    if (c.displaysAsleep) {
      h.displayPower->simulated.setAllAsleep(true);
      h.displayPower->simulated.wakeAt(h.scheduler.clock().steadySeconds() + 0.5);
    }
    h.events->clear();
    request(++sequence, "correct horse");
    h.onMain([&] { h.model->sessionGate().handleWakeDisplayRequest(); });
    h.scheduler.advanceBy(20);
    EXPECT_THAT(results(), ElementsAre(fmt::format("unlocked {}: Mac unlocked.", sequence)));
    EXPECT_FALSE(h.lockScreen->isLocked());
    const std::vector<PostedEvent> events = h.events->events();
    // One past the last press of Return, the key that submits the password; a click from there on
    // would land on the unlocked desktop. If no Return was found this equals begin(), which the
    // next line rules out.
    auto unlocking = std::find_if(events.rbegin(), events.rend(), isReturn).base();
    ASSERT_NE(unlocking, events.begin()) << "no Return was pressed";
    EXPECT_EQ(std::count_if(unlocking, events.end(), isClick), 0);
    EXPECT_EQ(h.lockScreen->frontmostText(), "");
  }
}

// The same model and phone with the fake wake service, which records each call with its time. Here
// start() can run in SetUp, since these tests change no switch of the harness beforehand.
class HostModelWakeTest : public HostModelUnlockTest {
 protected:
  void SetUp() override {
    start();
    h.displayWake->waitSeconds = 0.3;
  }
  void wake() {
    h.onMain([&] { h.model->sessionGate().handleWakeDisplayRequest(); });
  }
  // Counts the status packets since the phone was paired and does not use them up, so tests
  // compare it with an earlier count.
  std::size_t statuses() { return phone->packetsOfKind(20).size(); }
};

TEST_F(HostModelWakeTest, ASleepingDisplayIsWokenAndClickedThenTheStatusIsEvaluatedAgain) {
  h.displayPower->simulated.setAllAsleep(true);
  const double start = h.scheduler.clock().steadySeconds();
  const std::size_t before = statuses();
  wake();
  // Lock changes seen during the dismissal are not published.
  h.session->simulated.lock();
  // The lock's notification is handled while the wake is still under way, so it is held back: the
  // count of statuses stays the same and the log names the reason.
  h.run();
  EXPECT_EQ(statuses(), before);
  EXPECT_THAT(h.systemLogLinesStartingWith("QuillmereWake host suppressing"),
              ElementsAre("QuillmereWake host suppressing lock-state publish during wake/dismiss "
                          "source=notification verified by the session's lock state"));
  h.displayPower->simulated.setAllAsleep(false);
  h.scheduler.advanceBy(2);
  // The displays were asleep when the wake was asked for, so two clicks follow the waking, 0.7 and
  // 0.99 seconds after the start.
  EXPECT_THAT(h.displayWake->calls, ElementsAre(fmt::format("wakeDisplay at {:.2f}", start),
                                                fmt::format("wakeDisplayAndWait at {:.2f}", start),
                                                fmt::format("clickMainDisplayCenter at {:.2f}", start + 0.7),
                                                fmt::format("clickMainDisplayCenter at {:.2f}", start + 0.99)));
  // The single evaluation at the end makes up for the notification held back: it finds the session
  // locked and sends exactly one status.
  EXPECT_THAT(h.systemLogLinesStartingWith("QuillmereLockState host evaluated"),
              ElementsAre(::testing::EndsWith("source=post-wake screensaver dismiss")));
  EXPECT_EQ(statuses(), before + 1);
  EXPECT_TRUE(h.model->hostSessionStatus().isScreenLocked);
  EXPECT_THAT(h.systemLogLinesStartingWith("QuillmereWake host received"),
              ElementsAre("QuillmereWake host received remote wakeDisplay request"));
}

// With the displays awake and the session unlocked, a click could hit something in use, so none is
// made. The status is evaluated at the end all the same.
TEST_F(HostModelWakeTest, ADisplayInUseIsWokenButNotClicked) {
  wake();
  h.scheduler.advanceBy(2);
  EXPECT_THAT(h.displayWake->calls, ElementsAre("wakeDisplay at 0.00", "wakeDisplayAndWait at 0.00"));
  EXPECT_THAT(h.systemLogLinesStartingWith("QuillmereLockState host evaluated"),
              ElementsAre(::testing::EndsWith("source=post-wake screensaver dismiss")));
}

// Either reason is enough for the clicks: displays asleep, as in the first test, or a locked
// session, as here.
TEST_F(HostModelWakeTest, ALockedSessionIsClickedEvenWithTheDisplaysAwake) {
  h.session->simulated.setLockEntry(SessionValue(true));
  wake();
  h.scheduler.advanceBy(2);
  EXPECT_EQ(std::count_if(h.displayWake->calls.begin(), h.displayWake->calls.end(),
                          [](const std::string& call) { return call.rfind("clickMainDisplayCenter", 0) == 0; }),
            2);
}

}  // namespace
}  // namespace quillmere
