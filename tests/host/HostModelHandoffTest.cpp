// The coordinator's side of the away handoff on virtual time: the hot key from the settings, the
// relay warm-up, the hot-key action with its outcomes, the phones' registrations and the answers
// to their tokens.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Base64.h"
#include "host/AwayHandoffKeeper.h"
#include "host/HostModelControlFixture.h"
#include "host/HostModelHarness.h"
#include "host/HostSettings.h"
#include "pairing/PairedDeviceStore.h"
#include "protocol/RemoteClientEnvelope.h"

namespace quillmere {
namespace {

using hosttest::FakePhone;
using hosttest::HostModelHarness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Presses a simulated hot key and follows the handoff through the model: it finds the front
// window, makes a token for it, posts to each registered phone's handle on a recorded relay, and
// reports the outcome by sound, log and analytics event. The tests answer the relay's requests
// themselves, so they decide when and how a handoff ends. Pairings and registrations are put in
// the keychain before the model starts, or sent by a phone afterwards. The trace, log and event
// lists are emptied between steps, so each check sees one step's effects.
constexpr const char* kService = "com.tarbowick.Quillmere.pairing";
constexpr std::uint32_t kDefaultModifiers = 0x1900;  // control, option, command
constexpr std::int32_t kHandoffNotesPID = 100;
constexpr std::uint32_t kHandoffInbox = 11;

PairedDevice device(std::string id, std::string name, bool revoked = false) {
  return hosttest::storedPairedDevice(std::move(id), std::move(name), revoked);
}

// The seed fills a 32-byte key with one repeated value, so different seeds give phones different
// keys, and two registrations with the same handle and seed compare equal.
PushRegistration registration(std::string handle, unsigned char seed = 7) {
  return PushRegistration{std::move(handle), base64urlEncode(Bytes(32, seed))};
}

// Keeps the lines that contain the part anywhere, in their original order, so a test can ignore
// unrelated trace or log lines.
std::vector<std::string> linesWith(const std::vector<std::string>& lines, std::string_view part) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Notes (process 100) in front with its window Inbox.
void setUpDesktop(HostModelHarness& h) {
  h.desktop->addApplication(
      {.processID = kHandoffNotesPID, .localizedName = "Notes", .bundleIdentifier = "org.example.Notes"});
  h.desktop->addWindow({.number = kHandoffInbox,
                        .processID = kHandoffNotesPID,
                        .ownerName = "Notes",
                        .title = "Inbox",
                        .bounds = {100, 100, 800, 600}});
  // Capture and desktop must describe the same window number, or the handed-off window could not
  // be streamed.
  h.captureSource->addWindow({kHandoffInbox, {100, 100, 800, 600}});
  h.desktop->setAccessibleWindows(kHandoffNotesPID, {SimulatedElement::windowOf(kHandoffInbox)});
  h.desktop->setFrontmostApplication(kHandoffNotesPID);
  h.sounds->addSystemSound("Pop");
}

// Writes straight to the keychain under the model's service name, without going through a model.
// Called before start, it gives a model that finds the phone already paired.
void pair(HostModelHarness& h, const PairedDevice& paired, std::optional<PushRegistration> pushRegistration = {}) {
  ASSERT_TRUE(PairedDeviceStore::make(h.keychain, kService).upsert(paired));
  if (pushRegistration) {
    ASSERT_TRUE(HandoffPushRegistrationStore::make(h.keychain, kService).update(paired.id, *pushRegistration));
  }
}

// Reads through a new store each time, so the result is what the keychain holds and not what a
// model remembers.
PushRegistrations stored(HostModelHarness& h) {
  return HandoffPushRegistrationStore::make(h.keychain, kService).registrations();
}

// Starts the model and forgets what start-up itself did.
void start(HostModelHarness& h) {
  h.createModel();
  h.markLog();
  h.newEvents();
  h.sounds->clearEvents();
  // Only the trace is emptied; the relay's own record of requests stays, so a test can still count
  // the warm-up sent at start.
  h.trace.clear();
}

void press(HostModelHarness& h) {
  // Presses the default shortcut. The assertion fails if the model has not registered exactly this
  // combination, so a wrong registration is noticed here and not as an absent handoff.
  ASSERT_TRUE(h.hotKeys->simulated.press(4, kDefaultModifiers));
  h.run();
}

// Answers the handoff request at `index` (warm-ups not counted) with an HTTP status.
void answer(HostModelHarness& h, std::size_t index, int status) {
  const auto& sent = h.relay->recording.sent;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].request.method != "POST") continue;
    // Counts down over the POST requests. With GET, POST, POST recorded and index 1, the GET is
    // skipped, the first POST lowers the index to 0, and the second one is answered at position 2.
    if (index-- == 0) {
      h.relay->recording.answer(i, HttpResponse{status, {}});
      h.run();
      return;
    }
  }
  // Reached when fewer handoff requests were sent than the test expects; without it, the test
  // would go on with an unanswered request.
  ADD_FAILURE() << "no such handoff request";
}

std::string handoffPath(const std::string& handle) {
  return "relay.send POST /v1/registrations/" + handle + "/handoffs";
}

TEST(HostModelHandoffTest, TheHotKeyFollowsTheSettings) {
  const HandoffShortcut shiftT{17, HandoffShortcut::kShiftFlag | HandoffShortcut::kCommandFlag, "T"};
  struct Step {
    const char* name;
    std::function<void(HostModelHarness&)> change;
    std::vector<std::string> trace;
    std::optional<std::string> problem;
  };
  // The steps run in order on one model, each starting from the settings and hot-key state the
  // previous one left behind. Moving or removing a step changes what the later ones should see.
  const Step steps[] = {
      {"an unrelated setting leaves the hot key alone",
       [](HostModelHarness& h) { h.settings->store().setValue("showInDock", false); },
       {},
       std::nullopt},
      {"a shortcut of shift alone counts as the default",
       [](HostModelHarness& h) {
         // Shift alone is not accepted as a modifier. The default takes its place, and since that
         // is registered already, nothing is registered again.
         settings::storeAwayHandoffShortcut(h.settings->store(), {4, HandoffShortcut::kShiftFlag, "H"});
       },
       {},
       std::nullopt},
      {"a new shortcut replaces the old one",
       [&](HostModelHarness& h) { settings::storeAwayHandoffShortcut(h.settings->store(), shiftT); },
       {"hotKeys.unregister", "hotKeys.register 17 0x300"},
       std::nullopt},
      {"switching off releases it",
       [](HostModelHarness& h) { h.settings->store().setValue("awayHandoffEnabled", false); },
       {"hotKeys.unregister"},
       std::nullopt},
      {"off stays off",
       [](HostModelHarness& h) { h.settings->store().setValue("showInDock", true); },
       {},
       std::nullopt},
      {"switching on registers it anew",
       [](HostModelHarness& h) {
         // Another application takes the default combination while the stored shortcut is still
         // key 17. Switching on therefore succeeds here; the conflict appears in the next step,
         // when the stored shortcut is removed and the default applies again.
         h.hotKeys->simulated.takeByOtherApplication(4, kDefaultModifiers);
         h.settings->store().setValue("awayHandoffEnabled", true);
       },
       {"hotKeys.register 17 0x300"},
       std::nullopt},
      {"a combination another application holds is reported",
       [](HostModelHarness& h) { h.settings->store().removeValue("awayHandoffShortcut"); },
       {"hotKeys.unregister", "hotKeys.register 4 0x1900"},
       "Ctrl+Alt+Super+H is already used by another app. Choose a different shortcut."},
      {"a failed shortcut is not tried again on an unrelated change",
       [](HostModelHarness& h) {
         // The combination is free again, but the model tries anew only when the shortcut or the
         // switch changes, so the old problem stays.
         h.hotKeys->simulated.releaseByOtherApplication(4, kDefaultModifiers);
         h.settings->store().setValue("showInDock", false);
       },
       {},
       "Ctrl+Alt+Super+H is already used by another app. Choose a different shortcut."},
      {"any other refusal has its own text",
       [&](HostModelHarness& h) {
         // The previous registration failed, so there is nothing to release: the trace shows a
         // register without an unregister before it.
         h.hotKeys->simulated.refuse(17, 0x300, -50);
         settings::storeAwayHandoffShortcut(h.settings->store(), shiftT);
       },
       {"hotKeys.register 17 0x300"},
       "The shortcut could not be registered."},
      {"switching off clears the problem",
       [](HostModelHarness& h) { h.settings->store().setValue("awayHandoffEnabled", false); },
       {},
       std::nullopt},
  };

  HostModelHarness h;
  start(h);
  EXPECT_TRUE(h.hotKeys->simulated.isRegistered(4, kDefaultModifiers));
  for (const auto& step : steps) {
    h.trace.clear();
    step.change(h);
    h.run();
    EXPECT_EQ(linesWith(h.trace, "hotKeys."), step.trace) << step.name;
    EXPECT_EQ(h.model->handoffHotKeyProblem(), step.problem) << step.name;
  }
  // The last step switched the feature off, so no registration may be left behind.
  EXPECT_EQ(h.hotKeys->simulated.registrationCount(), 0u);
}

TEST(HostModelHandoffTest, WithoutAHotKeyServiceTheShortcutCannotBeRegistered) {
  HostModelHarness h;
  // The service has to be taken away before the model is created. The model must then still start,
  // and report the same text as for a general refusal.
  h.hotKeys = nullptr;
  start(h);
  EXPECT_EQ(h.model->handoffHotKeyProblem(), "The shortcut could not be registered.");
}

TEST(HostModelHandoffTest, TheRelayIsWarmedEvery240SecondsAndAfterAWakeOnlyWhileOnAndAPhoneIsRegistered) {
  HostModelHarness h;
  pair(h, device("D1", "Ada's iPhone"), registration("handle-1"));
  start(h);
  // This looks at the relay's record and not at the trace, which start has already emptied.
  EXPECT_EQ(h.relay->recording.sent.size(), 1u) << "one warm-up at start";

  // At 239 s nothing is sent. The next second completes the first interval and the following 240 s
  // the second; the wake adds one more, which makes three requests.
  h.scheduler.advanceBy(239);
  EXPECT_THAT(h.trace, IsEmpty());
  h.scheduler.advanceBy(1);
  h.scheduler.advanceBy(240);
  h.session->simulated.announce(SessionEvent::systemDidWake);
  h.run();
  EXPECT_THAT(h.trace, ElementsAre("relay.send GET /warm", "relay.send GET /warm", "relay.send GET /warm"));

  h.settings->store().setValue("awayHandoffEnabled", false);
  h.run();
  // Emptied after the switch has taken effect, so that only the interval and the wake that follow
  // are judged.
  h.trace.clear();
  h.scheduler.advanceBy(240);
  h.session->simulated.announce(SessionEvent::systemDidWake);
  h.run();
  EXPECT_THAT(linesWith(h.trace, "relay.send"), IsEmpty()) << "away handoff off";

  h.settings->store().setValue("awayHandoffEnabled", true);
  h.onMain([&] {
    // A message without a registration turns notifications off for this phone. The feature itself
    // was switched on again just before, so the lack of a phone is the one reason left for
    // silence.
    h.model->awayHandoff().handlePushRegistration(device("D1", "Ada's iPhone"), RemotePushRegistrationMessage{});
  });
  h.trace.clear();
  h.scheduler.advanceBy(240);
  h.session->simulated.announce(SessionEvent::systemDidWake);
  h.run();
  EXPECT_THAT(linesWith(h.trace, "relay.send"), IsEmpty()) << "no phone registered";
}

TEST(HostModelHandoffTest, AHotKeyPressWithNothingToSendBeepsAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(HostModelHarness&)> arrange;
    std::string detail;
    std::string outcome;
  };
  const Case cases[] = {
      {"no window",
       [](HostModelHarness& h) {
         pair(h, device("D1", "Ada's iPhone"), registration("handle-1"));
         // The phone is registered, so the closed window alone is what stops this handoff.
         h.desktop->closeWindow(kHandoffInbox);
       },
       "No window to hand off.", "no_window"},
      {"no phone registered", [](HostModelHarness& h) { pair(h, device("D1", "Ada's iPhone")); },
       "No paired phone has handoff notifications turned on.", "no_recipients"},
      {"only a revoked phone is registered",
       [](HostModelHarness& h) { pair(h, device("D1", "Ada's iPhone", true), registration("handle-1")); },
       "No paired phone has handoff notifications turned on.", "no_recipients"},
      {"a registration without a paired phone",
       [](HostModelHarness& h) {
         pair(h, device("D1", "Ada's iPhone"));
         // The registration belongs to an ID that no paired device has. Being registered is not
         // enough; the phone must also be paired and not revoked.
         ASSERT_TRUE(HandoffPushRegistrationStore::make(h.keychain, kService).update("GONE", registration("h")));
       },
       "No paired phone has handoff notifications turned on.", "no_recipients"},
  };
  // Each case gets a harness of its own, with the keychain arranged before the model starts, so no
  // pairing carries over to the next case.
  for (const auto& c : cases) {
    HostModelHarness h;
    setUpDesktop(h);
    c.arrange(h);
    start(h);
    press(h);
    EXPECT_THAT(h.sounds->events(), ElementsAre("beep")) << c.name;
    EXPECT_THAT(h.newLogLines(), ElementsAre("warning connection Handoff skipped | " + c.detail)) << c.name;
    // A skipped handoff is counted at once and has no send_milliseconds, since nothing was sent
    // whose time could be measured.
    EXPECT_THAT(h.newEvents(),
                ElementsAre("handoff_triggered outcome=\"" + c.outcome + "\" delivered_count=0 failed_count=0"))
        << c.name;
    EXPECT_THAT(linesWith(h.trace, "relay.send"), IsEmpty()) << c.name;
    // No token is made either, so a failed press leaves nothing behind for a phone to resolve.
    EXPECT_THAT(h.model->awayHandoff().service().targets(), IsEmpty()) << c.name;
  }
}

TEST(HostModelHandoffTest, AHandoffNotifiesEachRegisteredPhoneAndReportsTheOutcome) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // for Ada's then Bob's request
    std::string outcome;
    int delivered;
    int failed;
    bool beeps;
    std::string logLine;
  };
  // One success is enough to avoid the beep, but one failure is enough to turn the log line into a
  // warning.
  const Case cases[] = {
      {"all notified",
       {204, 204},
       "delivered",
       2,
       0,
       false,
       "success connection Handed off Notes | Window \"Inbox\". Notified Ada's iPhone, Bob's iPad. 250 ms."},
      {"one rejected by the relay",
       {204, 500},
       "partly_delivered",
       1,
       1,
       false,
       "warning connection Handed off Notes | Window \"Inbox\". Notified Ada's iPhone. Could not notify Bob's iPad. "
       "250 ms."},
      {"none notified",
       {429, 410},
       "failed",
       0,
       2,
       true,
       "warning connection Handed off Notes | Window \"Inbox\". Could not notify Ada's iPhone, Bob's iPad. 250 ms."},
  };
  for (const auto& c : cases) {
    HostModelHarness h;
    setUpDesktop(h);
    pair(h, device("D1", "Ada's iPhone"), registration("handle-1", 1));
    pair(h, device("D2", "Bob's iPad"), registration("handle-2", 2));
    // A revoked phone with a valid registration; the check for exactly two requests below would
    // fail if it were notified.
    pair(h, device("D3", "Old Phone", true), registration("handle-3", 3));
    start(h);

    press(h);
    // The sound confirms the press right away, before any phone has answered. It is stopped before
    // it is played.
    EXPECT_THAT(h.sounds->events(), ElementsAre("stop Pop", "play Pop")) << c.name;
    EXPECT_THAT(linesWith(h.trace, "relay.send"), ElementsAre(handoffPath("handle-1"), handoffPath("handle-2")))
        << c.name;
    // The phones share one token per handoff, so two recipients still leave a single target.
    ASSERT_EQ(h.model->awayHandoff().service().targets().size(), 1u) << c.name;
    EXPECT_EQ(h.model->awayHandoff().service().targets().begin()->second.windowID, kHandoffInbox) << c.name;
    EXPECT_THAT(linesWith(h.newEvents(), "handoff_triggered"), IsEmpty())
        << c.name << ": counted only once the phones answered";

    // The quarter second between press and answers is where the 250 ms in the log line and the
    // event come from.
    h.scheduler.advanceBy(0.25);
    // The confirming sound is cleared away, so that what remains can only be the sound of the
    // result.
    h.sounds->clearEvents();
    answer(h, 0, c.statuses[0]);
    answer(h, 1, c.statuses[1]);
    EXPECT_EQ(h.sounds->events(), c.beeps ? std::vector<std::string>{"beep"} : std::vector<std::string>{}) << c.name;
    EXPECT_THAT(h.newEvents(), ElementsAre(fmt::format("handoff_triggered outcome=\"{}\" delivered_count={} "
                                                       "failed_count={} send_milliseconds=250",
                                                       c.outcome, c.delivered, c.failed)))
        << c.name;
    EXPECT_THAT(linesWith(h.newLogLines(), "Handed off"), ElementsAre(c.logLine)) << c.name;
  }
}

TEST(HostModelHandoffTest, APhoneTheRelayNoLongerKnowsLeavesTheRecipients) {
  HostModelHarness h;
  setUpDesktop(h);
  pair(h, device("D1", "Ada's iPhone"), registration("handle-1", 1));
  pair(h, device("D2", "Bob's iPad"), registration("handle-2", 2));
  start(h);
  EXPECT_EQ(h.model->handoffRegisteredPairIDs(), (std::set<std::string>{"D1", "D2"}));

  press(h);
  answer(h, 0, 204);
  // Status 410 means the relay has dropped this handle. The phone is then removed from the model's
  // set, the keychain and the analytics count, while the phone answered with 204 stays.
  answer(h, 1, 410);
  EXPECT_EQ(h.model->handoffRegisteredPairIDs(), (std::set<std::string>{"D1"}));
  EXPECT_EQ(stored(h).count("D2"), 0u);
  EXPECT_EQ(h.model->analyticsContext().handoffPhoneCount, 1);
}

// A sound whose playing makes the keychain's next read fail: the read of the send itself.
class SoundThatLocksTheKeychain final : public SoundPlayer, public PlayableSound {
 public:
  explicit SoundThatLocksTheKeychain(MemoryKeychain& keychain) : keychain_(keychain) {}
  // There is no resource sound to play, which leaves the system sound below, whose playing sets
  // off the failure.
  std::shared_ptr<PlayableSound> resourceSound(std::string_view) override { return nullptr; }
  std::shared_ptr<PlayableSound> systemSound(std::string_view) override {
    // Shares a pointer to this object without owning it: the owner part is empty, so releasing the
    // pointer deletes nothing. The object must therefore outlive its users; the test's own shared
    // pointer sees to that.
    return std::shared_ptr<PlayableSound>(std::shared_ptr<void>(), this);
  }
  void beep() override { events.push_back("beep"); }
  // The sound plays after the recipients have been looked up and before the send reads their
  // registrations. That makes it the one moment at which the first read succeeds and the second
  // fails.
  void play() override { keychain_.failLoads(KeychainError{-25308, "User interaction is not allowed."}); }
  void stop() override {}
  std::vector<std::string> events;

 private:
  // Held by reference, so the keychain must live as long as the sound.
  MemoryKeychain& keychain_;
};

TEST(HostModelHandoffTest, RegistrationsUnreadableAtTheSendAreAFailureWithoutALogLine) {
  HostModelHarness h;
  setUpDesktop(h);
  pair(h, device("D1", "Ada's iPhone"), registration("handle-1"));
  auto sounds = std::make_shared<SoundThatLocksTheKeychain>(h.keychain->memory);
  h.onMain([&] {
    // The model is created by hand, because its sound player has to be replaced before creation.
    // The emptying that start would do is therefore repeated below.
    auto environment = h.environment();
    environment.handoff.soundPlayer = sounds;
    h.model = HostModel::create(std::move(environment), true);
  });
  h.markLog();
  h.newEvents();
  h.trace.clear();

  press(h);
  EXPECT_THAT(linesWith(h.trace, "relay.send"), IsEmpty());
  // Playing is not recorded by this class, so the list holds just the beep that reports the
  // failure.
  EXPECT_THAT(sounds->events, ElementsAre("beep"));
  // Both counts are zero although the outcome is a failure, since the registrations could not be
  // read and no phone was tried. The event still has a send time, unlike that of a skipped
  // handoff.
  EXPECT_THAT(linesWith(h.newEvents(), "handoff_triggered"),
              ElementsAre("handoff_triggered outcome=\"failed\" delivered_count=0 failed_count=0 "
                          "send_milliseconds=0"));
  EXPECT_THAT(linesWith(h.newLogLines(), "Handed off"), IsEmpty());
  // The registration itself is still there for the next handoff.
  EXPECT_EQ(stored(h).count("D1"), 1u);
  EXPECT_EQ(h.model->handoffRegisteredPairIDs(), (std::set<std::string>{"D1"}));
}

TEST(HostModelHandoffTest, ResultTexts) {
  struct Case {
    std::vector<std::string> delivered;
    std::vector<std::string> failed;
    std::string text;
  };
  // A sentence with no names is left out altogether. The milliseconds seen in the log lines are
  // not part of this text.
  const Case cases[] = {
      {{"A"}, {}, "Window \"Main Window\". Notified A."},
      {{}, {"B", "C"}, "Window \"Main Window\". Could not notify B, C."},
      {{"A", "B"}, {"C"}, "Window \"Main Window\". Notified A, B. Could not notify C."},
  };
  for (const auto& c : cases) EXPECT_EQ(AwayHandoffKeeper::resultText("Main Window", c.delivered, c.failed), c.text);
}

TEST(HostModelHandoffTest, PushRegistrationsFromPhones) {
  HostModelHarness h;
  pair(h, device("D1", "Ada's iPhone"));
  start(h);
  const PairedDevice ada = device("D1", "Ada's iPhone");
  struct Step {
    const char* name;
    std::optional<PushRegistration> registration;
    std::vector<std::string> log;
    bool registered;
  };
  // The steps build on each other. Only a change between on and off is logged, so a repeated or
  // replaced registration is silent. The handle \"..\" would turn /v1/registrations/../handoffs
  // into /v1/handoffs once the path is resolved, so it is refused. A refusal leaves the phone
  // registered.
  const Step steps[] = {
      {"turned on", registration("handle-1"), {"info pairing Handoff notifications on | Ada's iPhone"}, true},
      {"the same again", registration("handle-1"), {}, true},
      {"a new handle", registration("handle-2", 9), {}, true},
      {"a handle that would climb the path",
       registration(".."),
       {"warning pairing Handoff registration refused | Ada's iPhone"},
       true},
      {"an empty handle", registration(""), {"warning pairing Handoff registration refused | Ada's iPhone"}, true},
      {"turned off", std::nullopt, {"info pairing Handoff notifications off | Ada's iPhone"}, false},
      {"off again", std::nullopt, {}, false},
  };
  for (const auto& step : steps) {
    h.onMain(
        [&] { h.model->awayHandoff().handlePushRegistration(ada, RemotePushRegistrationMessage{step.registration}); });
    EXPECT_EQ(h.newLogLines(), step.log) << step.name;
    EXPECT_EQ(h.model->handoffRegisteredPairIDs().count("D1"), step.registered ? 1u : 0u) << step.name;
  }
  // Turning off also deletes the stored registration, so a restarted model would not find it
  // again.
  EXPECT_THAT(stored(h), IsEmpty());

  // A refused handle leaves the stored registration as it was.
  h.onMain([&] {
    h.model->awayHandoff().handlePushRegistration(ada, RemotePushRegistrationMessage{registration("handle-3", 3)});
  });
  h.onMain(
      [&] { h.model->awayHandoff().handlePushRegistration(ada, RemotePushRegistrationMessage{registration(".")}); });
  // The single dot is refused like the double one, as it too would vanish from a resolved path.
  // The key is compared along with the handle, so a partial overwrite would be noticed.
  EXPECT_EQ(stored(h).at("D1"), registration("handle-3", 3));
}

// The two phones' sealed packets of kind 24.
std::vector<RemoteHandoffTargetMessage> handoffTargets(FakePhone& phone) {
  std::vector<RemoteHandoffTargetMessage> targets;
  for (const auto& packet : phone.packetsOfKind(24)) {
    auto decoded = decodeJson<RemoteHandoffTargetMessage>(packet.text());
    // A packet that cannot be decoded is left out, so a malformed answer shows up as a shorter
    // list in the test that compares it.
    if (decoded) targets.push_back(std::move(decoded).value());
  }
  return targets;
}

std::string resolveBody(const std::string& token) {
  RemoteControlMessage message;
  message.kind = RemoteControlMessage::Kind::resolveHandoff;
  message.handoffToken = token;
  return encodeJson(message).value_or("");
}

// The registration goes inside a client envelope, while the token request above is sent as a bare
// control message.
std::string registrationBody(const PushRegistration& pushRegistration) {
  RemoteClientEnvelope envelope;
  envelope.kind = RemoteClientEnvelope::Kind::pushRegistration;
  envelope.pushRegistration = RemotePushRegistrationMessage{pushRegistration};
  return encodeJson(envelope).value_or("");
}

TEST(HostModelHandoffTest, APhoneRegistersOverItsSessionAndOnlyTheAskingPhoneHearsItsToken) {
  HostModelHarness h;
  setUpDesktop(h);
  start(h);
  FakePhone ada = h.pairAndAuthenticate(
      LocalDeviceIdentity{"PHONE-A", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  FakePhone bob = h.pairAndAuthenticate(
      LocalDeviceIdentity{"PHONE-B", "Bob's iPad", QuillmereDeviceKind::iPad, "ipad"});
  ada.sendSealed(registrationBody(registration("handle-a")));
  h.run();
  ASSERT_EQ(h.model->handoffRegisteredPairIDs().size(), 1u);
  EXPECT_THAT(linesWith(h.newLogLines(), "Handoff notifications"),
              ElementsAre("info pairing Handoff notifications on | Ada's iPhone"));

  press(h);
  ASSERT_EQ(h.model->awayHandoff().service().targets().size(), 1u);
  // The token is taken from the service directly, where a real phone would get it from the
  // notification.
  const std::string token = h.model->awayHandoff().service().targets().begin()->first;
  answer(h, 0, 204);

  h.markLog();
  // The iPad never registered for notifications, yet its question is answered: a token can be
  // resolved by another paired phone, and the answer goes to whichever phone asked.
  bob.sendSealed(resolveBody(token));
  h.run();
  EXPECT_THAT(handoffTargets(bob), ElementsAre(RemoteHandoffTargetMessage{token, kHandoffInbox, "Notes"}));
  EXPECT_THAT(handoffTargets(ada), IsEmpty());
  EXPECT_THAT(linesWith(h.newLogLines(), "Handoff"), ElementsAre("info connection Handoff resolved | Notes, 0 ms."));

  // A closed window of a quit application, and a token nobody made.
  h.desktop->quitApplication(kHandoffNotesPID);
  ada.sendSealed(resolveBody(token));
  ada.sendSealed(resolveBody("unknown-token"));
  h.run();
  // For a known token the application's name survives even though its window is gone. For an
  // unknown one both are empty, and the log says \"Unknown app\".
  EXPECT_THAT(handoffTargets(ada),
              ElementsAre(RemoteHandoffTargetMessage{token, std::nullopt, "Notes"},
                          RemoteHandoffTargetMessage{"unknown-token", std::nullopt, std::nullopt}));
  EXPECT_THAT(linesWith(h.newLogLines(), "Handoff"),
              ElementsAre("warning connection Handoff window gone | Notes, 0 ms.",
                          "warning connection Handoff window gone | Unknown app, 0 ms."));
}

// The window in front at the hot key and the window a token stands for are looked for where
// discovery runs; a token's answer keeps its place among the answers to that phone.
TEST(HostModelHandoffTest, TheWindowsAreLookedForOffTheMainThreadAndTokensAnsweredInTurn) {
  HostModelHarness h;
  // Work on this queue is held back by 0.3 s, which makes it visible whether a step waits for
  // discovery or takes a way around it.
  h.windowDiscoveryQueue = std::make_shared<hosttest::DelayingExecutor>(h.scheduler.makeQueue("discovery"), 0.3);
  // These wrappers count the questions asked on the main thread, where a slow window server would
  // hold up the whole model.
  auto windowServer = std::make_shared<hosttest::MainWatchingWindowServer>(h.desktop, h.main);
  auto workspace = std::make_shared<hosttest::MainWatchingWorkspace>(h.desktop, h.main);
  h.configureEnvironment = [&](HostModel::Environment& env) {
    env.desktop.windowServer = windowServer;
    env.desktop.workspace = workspace;
  };
  setUpDesktop(h);
  start(h);
  FakePhone ada = h.pairAndAuthenticate(
      LocalDeviceIdentity{"PHONE-A", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  ada.sendSealed(registrationBody(registration("handle-a")));
  h.run();
  // Starting and pairing may ask on the main thread, so the counts so far are the baseline and the
  // end of the test compares against them.
  const int listsOnMain = windowServer->listRequestsOnMain();
  const int questionsOnMain = workspace->questionsOnMain();

  press(h);
  // The search for the front window is still delayed, so no token exists yet; it appears once the
  // 0.3 s are over.
  EXPECT_TRUE(h.model->awayHandoff().service().targets().empty());
  h.scheduler.advanceBy(0.3);
  ASSERT_EQ(h.model->awayHandoff().service().targets().size(), 1u);
  const std::string token = h.model->awayHandoff().service().targets().begin()->first;
  answer(h, 0, 204);
  // Lets the follow-up work of the handoff finish before the token questions are sent.
  h.scheduler.advanceBy(2);
  ada.newPackets();

  // The window of an application that quit is looked for by its process, then by its identity.
  h.desktop->quitApplication(kHandoffNotesPID);
  ada.sendSealed(resolveBody(token));
  ada.sendSealed(resolveBody("unknown-token"));
  h.run();
  // The unknown token has no window to look for, yet its answer is held back as well. Sent at
  // once, it would overtake the answer to the earlier question.
  EXPECT_THAT(handoffTargets(ada), IsEmpty());
  h.scheduler.advanceBy(0.3);
  EXPECT_THAT(handoffTargets(ada),
              ElementsAre(RemoteHandoffTargetMessage{token, std::nullopt, "Notes"},
                          RemoteHandoffTargetMessage{"unknown-token", std::nullopt, std::nullopt}));
  // Unchanged counts show that neither the handoff nor the two answers put a question to the
  // desktop on the main thread.
  EXPECT_EQ(windowServer->listRequestsOnMain(), listsOnMain);
  EXPECT_EQ(workspace->questionsOnMain(), questionsOnMain);
}

TEST(HostModelHandoffTest, AHandoffSelectsTheWindowAndStartsItsStreamUnlessItIsStreamingAlready) {
  HostModelHarness h;
  setUpDesktop(h);
  h.desktop->addWindow({.number = 12,
                        .processID = kHandoffNotesPID,
                        .ownerName = "Notes",
                        .title = "Drafts",
                        .bounds = {500, 100, 600, 400}});
  h.captureSource->addWindow({12, {500, 100, 600, 400}});
  // This replaces the list from setUpDesktop, so the first window has to be named again next to
  // the new one.
  h.desktop->setAccessibleWindows(kHandoffNotesPID,
                                  {SimulatedElement::windowOf(kHandoffInbox), SimulatedElement::windowOf(12)});
  // Puts Inbox in front explicitly, so the first handoff does not depend on where the added window
  // landed.
  h.desktop->bringToFront(kHandoffInbox);
  pair(h, device("D1", "Ada's iPhone"), registration("handle-1"));
  start(h);
  h.trace.clear();
  h.markLog();

  // Inbox is in front: it is selected and streamed.
  press(h);
  EXPECT_EQ(h.model->selectedWindowID(), kHandoffInbox);
  EXPECT_THAT(linesWith(h.newLogLines(), "Handoff stream prepared"),
              ElementsAre("info stream Handoff stream prepared | Notes - Inbox"));
  EXPECT_TRUE(h.model->streamStatus().isRunning());

  // Handing off the window already streaming leaves the stream alone.
  h.trace.clear();
  // The window in front has not changed and its stream is running, so preparing it again would
  // only interrupt a phone that is already watching.
  press(h);
  EXPECT_THAT(linesWith(h.newLogLines(), "Handoff stream prepared"), IsEmpty());
  EXPECT_THAT(linesWith(h.trace, "startStream"), IsEmpty());

  // Another window brought to the front is selected and streamed instead.
  h.desktop->bringToFront(12);
  press(h);
  // The running stream of the first window does not hold the selection: what counts is the window
  // in front at the press.
  EXPECT_EQ(h.model->selectedWindowID(), 12u);
  EXPECT_THAT(linesWith(h.newLogLines(), "Handoff stream prepared"),
              ElementsAre("info stream Handoff stream prepared | Notes - Drafts"));
  EXPECT_TRUE(h.model->streamStatus().isRunning());
}

}  // namespace
}  // namespace quillmere
