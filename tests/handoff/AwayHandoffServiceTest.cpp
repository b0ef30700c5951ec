/*
 * Drives a service that offers a window to paired phones through a push relay and later turns a
 * phone's token back into a window. A shared scene joins the service to a simulated desktop, an
 * in-memory keychain and a virtual scheduler, and each test supplies the transport: real HTTP to a
 * loopback relay, or a recorder answered by hand. The service exists only once a transport is
 * installed, so that comes before any send. Results arrive through the scheduler's main queue, so
 * a test has to run that queue before it looks for one.
 */
#include "handoff/AwayHandoffService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.h"
#include "base/Json.h"
#include "base/SystemLog.h"
#include "base/VirtualScheduler.h"
#include "handoff/CurlHttpTransport.h"
#include "handoff/RecordingHttpTransport.h"
#include "platform/sim/MemoryKeychain.h"
#include "platform/sim/SimulatedDesktop.h"
#include "platform/sim/SimulatedSoundPlayer.h"
#include "support/Eventually.h"
#include "support/LoopbackRelay.h"
#include "support/RelaySignature.h"

namespace quillmere {
namespace {

using test::LoopbackRelay;
using test::percentDecode;

// Handed to window discovery as a process number; none of the applications added here (100, 200,
// 300) uses it.
constexpr std::int32_t kHostPID = 1;
constexpr std::int32_t kNotesPID = 100;
constexpr std::uint32_t kInbox = 7;
constexpr std::uint32_t kDrafts = 8;

// `id` ties the pieces together: registrations are stored under it and the relay sees it as
// `hostID`, so a test has to use the same string for the device and for its registration.
PairedDevice device(std::string id, std::string name, bool revoked = false) {
  PairedDevice paired;
  paired.id = std::move(id);
  // Reads `paired.id` because the parameter `id` was moved from just above; "ID-A" gives
  // "peer-ID-A".
  paired.peerDeviceID = "peer-" + paired.id;
  paired.displayName = std::move(name);
  paired.sharedSecret = "pairing-secret";
  paired.isRevoked = revoked;
  return paired;
}

// A registration whose secret is `seed` repeated into 32 bytes, as base64url without padding.
PushRegistration registration(std::string handle, std::uint8_t seed) {
  // Different seeds give different secrets, which lets the signature check tell whose secret
  // signed a request.
  return PushRegistration{std::move(handle), base64urlEncode(Bytes(32, seed))};
}

// A desktop where Notes (process 100) shows Inbox in front of Drafts, and the window list,
// window discovery and relay client the service works with; all on virtual time.
struct Scene {
  Scene() {
    desktop.addApplication({.processID = kNotesPID, .localizedName = "Notes", .bundleIdentifier = "org.example.Notes"});
    // Drafts is added before Inbox, while the accessibility list below names Inbox first.
    // `inbox()` checks that discovery then reports Inbox as the first window, so a change to
    // either order shows up there.
    desktop.addWindow({.number = kDrafts,
                       .processID = kNotesPID,
                       .ownerName = "Notes",
                       .title = "Drafts",
                       .bounds = {500, 100, 600, 400}});
    desktop.addWindow({.number = kInbox,
                       .processID = kNotesPID,
                       .ownerName = "Notes",
                       .title = "Inbox",
                       .bounds = {100, 100, 800, 600}});
    desktop.setAccessibleWindows(kNotesPID, {SimulatedElement::windowOf(kInbox), SimulatedElement::windowOf(kDrafts)});
  }

  // Creates the service, which is null until this has run, so it comes before `send` or
  // `resolveToken`. The random source is handed over here too; a test that wants another one
  // replaces it first.
  void useTransport(std::shared_ptr<HttpTransport> transport, std::string baseURL = "https://relay.test") {
    service = std::make_unique<AwayHandoffService>(store,
                                                   PushServiceClient(std::move(baseURL), std::move(transport),
                                                                     scheduler.mainQueue(), scheduler.clock()),
                                                   scheduler.mainQueue(), sounds, scheduler.clock(), randomSource);
  }

  // The answer to a phone's token: its target on the main thread, its window where discovery runs.
  RemoteHandoffTargetMessage resolveToken(const std::string& token) {
    std::optional<HandoffTarget> target = service->targetFor(token);
    std::optional<std::uint32_t> window;
    // A window is looked for only when the token still has a target. For an unknown or expired
    // token both optionals stay empty, and the message carries the token alone. The desktop is
    // passed twice because it fills two of the parameters.
    if (target) window = AwayHandoffService::liveWindow(*target, discovery, desktop, desktop);
    return AwayHandoffService::targetMessage(token, target, window);
  }

  // A function that returns a value cannot use the fatal ASSERT macros, so a wrong window is
  // recorded as a failure and an empty result becomes a default window instead of being
  // dereferenced.
  MirrorWindow inbox() {
    auto window = discovery.firstWindow(kNotesPID);
    EXPECT_TRUE(window && window->id == kInbox);
    return window.value_or(MirrorWindow{});
  }

  // The callback writes through a reference to the caller's `result`, so that variable has to live
  // as long as the callback can still run. Nothing here runs the main queue; the caller does that
  // afterwards, with `runUntilIdle` or `pumpUntil`.
  void send(const std::vector<PairedDevice>& devices, std::optional<HandoffSendResult>& result,
            const MirrorWindow& window) {
    service->sendHandoff(window, devices, "Studio", [&](HandoffSendResult sent) { result = std::move(sent); });
    EXPECT_FALSE(result.has_value()) << "the result never arrives inside the call";
  }

  // Runs the main queue until `done` holds, letting real requests travel in between; a fault ends
  // the wait after 20 s instead of hanging.
  bool pumpUntil(const std::function<bool()>& done) {
    // The main queue belongs to a virtual scheduler that moves only when told to. Sleeping alone
    // would never deliver an answer that came in over a real connection, so the queue is run
    // between checks. False means the limit passed first.
    return test::eventually(done, {.limit = std::chrono::seconds(20),
                                   .interval = std::chrono::milliseconds(2),
                                   .meanwhile = [this] { scheduler.runUntilIdle(); }});
  }

  // Declared first because the window classifier below takes this scheduler's clock while the
  // members are being initialised.
  VirtualScheduler scheduler{Date{1740817800.25}};
  // Kept by the scene as well as given to the store, so a test can write a raw entry or make loads
  // fail underneath the store.
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  HandoffPushRegistrationStore store = HandoffPushRegistrationStore::make(keychain, pairingKeychainService());
  SimulatedDesktop desktop;
  WindowDiscoveryService discovery{desktop, desktop, desktop,
                                   std::make_shared<DeviceHubWindowClassifier>(desktop, scheduler.clock()), kHostPID};
  SimulatedSoundPlayer sounds;
  crypto::RandomSource randomSource = crypto::systemRandomBytes;
  // Declared last and therefore destroyed first, before the sounds, the store and the scheduler it
  // was built with.
  std::unique_ptr<AwayHandoffService> service;
};

// GoogleTest builds a new fixture object for each test, so each starts with its own desktop,
// keychain and virtual time.
class AwayHandoffServiceTest : public ::testing::Test, protected Scene {};

// Against a relay on 127.0.0.1 through the real HTTP transport.
class AwayHandoffServiceRelayTest : public AwayHandoffServiceTest {
 protected:
  // Has to stand before `previousSink`, whose initialiser installs a sink that appends to this
  // vector.
  std::vector<std::string> logLines;
  SystemLogSink previousSink = setSystemLogSink([this](std::string_view line) { logLines.emplace_back(line); });

  // The installed sink captures this fixture. The destructor body runs before the members are
  // destroyed, so the earlier sink is back in place while `logLines` still exists.
  ~AwayHandoffServiceRelayTest() override { setSystemLogSink(std::move(previousSink)); }

  void useRelay(const LoopbackRelay& relay) {
    CurlHttpTransport::Options options;
    options.allowLoopbackHttp = true;
    useTransport(std::make_shared<CurlHttpTransport>(scheduler.mainQueue(), options), relay.baseURL());
  }
};

// Three phones are registered: one revoked, one the relay answers with 410 and one it answers with
// 204. Two requests should leave; the 410 phone counts as failed and loses its registration, while
// the revoked one is neither asked nor forgotten.
TEST_F(AwayHandoffServiceRelayTest, NotifiesEveryRegisteredPhoneOnceAndForgetsThoseTheRelayNoLongerKnows) {
  const PushRegistration old = registration("old handle", 1);
  // The slash, like the spaces in the other two handles, needs percent-encoding; sent as it is, it
  // would split the handle into two path segments.
  const PushRegistration tablet = registration("tablet/handle", 2);
  const PushRegistration phone = registration("phone handle", 3);
  ASSERT_TRUE(store.update("ID-OLD", old).ok());
  ASSERT_TRUE(store.update("ID-TABLET", tablet).ok());
  ASSERT_TRUE(store.update("ID-PHONE", phone).ok());
  const std::vector<PairedDevice> devices{device("ID-OLD", "Old Phone", true), device("ID-TABLET", "Tablet"),
                                          device("ID-PHONE", "Phone")};
  LoopbackRelay relay([](const LoopbackRelay::Request& request) {
    // The answer is chosen by the path, not by arrival order, so the test does not depend on which
    // request comes first. This `tablet` hides the registration of the same name outside the
    // lambda.
    bool tablet = percentDecode(request.target).find("tablet") != std::string::npos;
    return LoopbackRelay::Answer{tablet ? 410 : 204, tablet ? R"({"error":"gone"})" : ""};
  });
  ASSERT_TRUE(relay.listening());
  useRelay(relay);

  std::optional<HandoffSendResult> result;
  send(devices, result, inbox());
  auto targets = service->targets();
  ASSERT_EQ(targets.size(), 1u) << "the window is remembered before any request leaves";
  const std::string token = targets.begin()->first;
  EXPECT_EQ(token.size(), 24u);
  // The target's time can be compared exactly because virtual time has not moved since the send.
  EXPECT_EQ(targets.begin()->second,
            (HandoffTarget{kInbox, kNotesPID, "org.example.Notes", "Notes", scheduler.clock().now()}));
  ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));

  EXPECT_EQ(*result, (HandoffSendResult{"Notes", "Inbox", {"Phone"}, {"Tablet"}, false}));
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Each request takes its phone out of this map, so a second request for the same phone would
  // fail the lookup. Together with the count of two, that shows one request per phone.
  std::map<std::string, PushRegistration> byDevice{{"ID-TABLET", tablet}, {"ID-PHONE", phone}};
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The clock started at 1740817800.25; the header carries whole seconds, and the signature
    // below is computed over the same text.
    EXPECT_EQ(request.header("Quillmere-Timestamp"), "1740817800");
    auto body = parseJson(asText(request.body));
    ASSERT_TRUE(body.ok());
    std::string hostID = (*body)["hostID"].get<std::string>();
    ASSERT_TRUE(byDevice.contains(hostID)) << hostID;
    const PushRegistration& used = byDevice.at(hostID);
    // The handle is one encoded segment; the relay checks the signature over the decoded path.
    EXPECT_EQ(percentDecode(request.target), "/v1/registrations/" + used.handle + "/handoffs");
    EXPECT_EQ(*body, (Json{{"appName", "Notes"}, {"hostName", "Studio"}, {"hostID", hostID}, {"handoffToken", token}}));
    EXPECT_EQ(request.header("Quillmere-Signature"),
              test::relaySignature(*base64urlDecode(used.secret), "POST", percentDecode(request.target), "1740817800",
                                   asText(request.body)));
    // The revoked phone's secret is searched for too. A secret may only serve to compute the
    // signature, so it must not appear in the path, the body or a header value, the signature's
    // own header included.
    for (const std::string& secret : {old.secret, tablet.secret, phone.secret}) {
      EXPECT_EQ(request.target.find(secret), std::string::npos);
      EXPECT_EQ(asText(request.body).find(secret), std::string_view::npos);
      for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find(secret), std::string::npos) << name;
    }
    byDevice.erase(hostID);
  }

  // Only the registration the relay gave up on is gone; the revoked phone's is not touched.
  EXPECT_EQ(store.registrations(), (PushRegistrations{{"ID-OLD", old}, {"ID-PHONE", phone}}));
  // Lines are collected from the fixture's construction on, so the store updates are covered as
  // well as the sending.
  for (const std::string& line : logLines) {
    for (const std::string& secret : {old.secret, tablet.secret, phone.secret}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// The 410 speaks of the registration the request was made with. By the time it arrives the store
// holds a newer one under the same id, so forgetting by id alone would lose it. The phone is still
// reported as failed, because this handoff did not reach it.
TEST_F(AwayHandoffServiceRelayTest, APhoneThatRegisteredAnewWhileItsRequestWasOutKeepsItsNewRegistration) {
  const PushRegistration before = registration("tablet", 2);
  const PushRegistration after = registration("tablet-2", 4);
  ASSERT_TRUE(store.update("ID-TABLET", before).ok());
  // Atomic because the relay's handler sets it on another thread while the test thread polls it.
  std::atomic<bool> arrived{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the answer back until the test has stored the new registration, which fixes the order
  // that the test is about: request out, new registration, then 410.
  LoopbackRelay relay([&](const LoopbackRelay::Request&) {
    arrived = true;
    released.wait();
    return LoopbackRelay::Answer{410, ""};
  });
  ASSERT_TRUE(relay.listening());
  useRelay(relay);

  std::optional<HandoffSendResult> result;
  send({device("ID-TABLET", "Tablet")}, result, inbox());
  // The outcome is kept and asserted only after the release; returning here would leave the
  // handler waiting for a release that never comes.
  bool reached = pumpUntil([&] { return arrived.load(); });
  // The phone connects and registers again while the relay still holds the old request.
  ASSERT_TRUE(store.update("ID-TABLET", after).ok());
  release.set_value();
  ASSERT_TRUE(reached);
  ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));

  EXPECT_EQ(result->failedNames, std::vector<std::string>{"Tablet"});
  EXPECT_EQ(store.registrations(), (PushRegistrations{{"ID-TABLET", after}}));
}

TEST_F(AwayHandoffServiceTest, WithoutRecipientsNothingIsSentOrRemembered) {
  auto transport = std::make_shared<test::RecordingHttpTransport>(scheduler.mainQueue());
  useTransport(transport);
  // `stored` is the same in all cases, with ID-A registered, so what differs is the device list or
  // whether the keychain can be read.
  struct Case {
    const char* name;
    std::vector<PairedDevice> devices;
    PushRegistrations stored;
    bool unreadable = false;
  };
  const PushRegistrations registered{{"ID-A", registration("a", 1)}};
  const std::vector<Case> cases{
      {"no paired device", {}, registered},
      {"every paired device revoked", {device("ID-A", "A", true)}, registered},
      {"none with a registration", {device("ID-B", "B")}, registered},
      {"registrations that cannot be read", {device("ID-A", "A")}, registered, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the entry straight into the keychain, past the store, as the JSON the store reads.
    keychain->putRaw(pairingKeychainService(), HandoffPushRegistrationStore::kAccount,
                     toBytes(dumpJson(JsonValue<PushRegistrations>::write(c.stored))));
    // Keep the case that sets this last, as the loop does not lift the failure for a later one.
    if (c.unreadable) keychain->failLoads(KeychainError{-25293, "locked"});
    std::optional<HandoffSendResult> result;
    send(c.devices, result, inbox());
    scheduler.runUntilIdle();
    ASSERT_TRUE(result.has_value());
    // The names stay empty too, and the last field is true. That sets "there was nobody to ask"
    // apart from a handoff that failed for each phone, where the window is named, the phones are
    // listed as failed and the field is false.
    EXPECT_EQ(*result, (HandoffSendResult{{}, {}, {}, {}, true}));
    EXPECT_TRUE(service->targets().empty());
    EXPECT_TRUE(transport->sent.empty());
  }
}

// Byte order puts upper case before lower case and "Émile" last, since its first UTF-8 byte is
// above all ASCII. Two phones named "apple" stay two entries.
TEST_F(AwayHandoffServiceTest, EveryPhoneEndsUpInOneListInByteOrderWhateverOrderTheAnswersCameIn) {
  auto transport = std::make_shared<test::RecordingHttpTransport>(scheduler.mainQueue());
  useTransport(transport);
  const std::vector<std::string> names{"banana", "Apple", "apple", "Émile", "Zed", "apple", "Busy", "Down", "Away"};
  std::vector<PairedDevice> devices;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string id = "ID-" + std::to_string(i);
    devices.push_back(device(id, names[i]));
    ASSERT_TRUE(store.update(id, registration("handle-" + std::to_string(i), static_cast<std::uint8_t>(i))).ok());
  }
  std::optional<HandoffSendResult> result;
  send(devices, result, inbox());
  // The requests are already with the transport although the queue has not run since the send;
  // only the answers wait for it.
  ASSERT_EQ(transport->sent.size(), names.size());
  // Answered last to first; the last three fail without the relay forgetting them.
  const HttpOutcome answers[] = {fail(HttpTransportError{"The network connection was lost."}),
                                 HttpResponse{500, toBytes(R"({"error":"relay_down"})")}, HttpResponse{429, {}}};
  // Counts from 8 down to 0; testing before the decrement keeps the unsigned index from wrapping
  // below zero.
  for (std::size_t i = names.size(); i-- > 0;) {
    // Requests 6, 7 and 8 (Busy, Down, Away) get the lost connection, the 500 and the 429. Below
    // that, odd indexes get 200 and even ones 204, and both have to count as delivered.
    transport->answer(i, i >= 6 ? answers[i - 6] : HttpOutcome(HttpResponse{i % 2 ? 200 : 204, {}}));
    scheduler.runUntilIdle();
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->deliveredNames, (std::vector<std::string>{"Apple", "Zed", "apple", "apple", "banana", "Émile"}));
  EXPECT_EQ(result->failedNames, (std::vector<std::string>{"Away", "Busy", "Down"}));
  // All nine registrations remain: neither a lost connection nor a 500 or 429 may remove one,
  // unlike the 410 in the relay tests.
  EXPECT_EQ(store.registrations().size(), names.size());

  // A handoff no phone heard of still names its window.
  const std::string token = service->targets().begin()->first;
  EXPECT_EQ(resolveToken(token), (RemoteHandoffTargetMessage{token, kInbox, "Notes"}));
}

TEST_F(AwayHandoffServiceTest, WithoutATokenNoPhoneIsNotified) {
  // Reports that no random bytes could be had. It is set before `useTransport`, which passes it to
  // the service. The handoff then ends with the phone listed as failed, and with no request sent
  // and no target kept.
  randomSource = [](std::span<std::uint8_t>) { return false; };
  auto transport = std::make_shared<test::RecordingHttpTransport>(scheduler.mainQueue());
  useTransport(transport);
  ASSERT_TRUE(store.update("ID-A", registration("a", 1)).ok());
  std::optional<HandoffSendResult> result;
  send({device("ID-A", "A")}, result, inbox());
  scheduler.runUntilIdle();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (HandoffSendResult{"Notes", "Inbox", {}, {"A"}, false}));
  EXPECT_TRUE(transport->sent.empty());
  EXPECT_TRUE(service->targets().empty());
}

// Resolution after a handoff of Inbox, on the simulated desktop and virtual time.
struct ResolutionScene : Scene {
  ResolutionScene() {
    transport = std::make_shared<test::RecordingHttpTransport>(scheduler.mainQueue());
    useTransport(transport);
    EXPECT_TRUE(store.update("ID-A", registration("a", 1)).ok());
    std::optional<HandoffSendResult> result;
    send({device("ID-A", "A")}, result, inbox());
    EXPECT_EQ(transport->sent.size(), 1u);
    // A constructor cannot use the fatal ASSERT macros, so this return keeps `sent[0]` from being
    // read when nothing was sent.
    if (transport->sent.empty()) return;
    auto body = parseJson(asText(transport->sent[0].request.body));
    // Takes the token from the request body, the way it leaves for the phone, not from the
    // service's own list. The request is left unanswered, so resolving does not depend on the
    // relay's reply.
    if (body.ok()) token = (*body)["handoffToken"].get<std::string>();
    EXPECT_EQ(token.size(), 24u);
  }

  RemoteHandoffTargetMessage resolve() { return resolveToken(token); }

  std::shared_ptr<test::RecordingHttpTransport> transport;
  std::string token;
};

class AwayHandoffResolutionTest : public ::testing::Test, protected ResolutionScene {};

// A plain TEST rather than the fixture, because each case alters the desktop and needs a scene
// with a handoff of its own. The application's name comes back even when no window is found, since
// it was remembered with the target.
TEST(AwayHandoffResolutionTableTest, FindsTheWindowOrItsApplicationAgain) {
  struct Case {
    const char* name;
    std::function<void(SimulatedDesktop&)> change;
    std::optional<std::uint32_t> windowID;
  };
  // Notes comes back as process 200 with window 20, so neither the old process number nor the old
  // window number leads to it. Writer is added first as a decoy: picking just any running
  // application could give window 30.
  const auto relaunch = [](SimulatedDesktop& desktop) {
    desktop.quitApplication(kNotesPID);
    desktop.addApplication({.processID = 300, .localizedName = "Writer", .bundleIdentifier = "org.example.Writer"});
    desktop.addWindow(
        {.number = 30, .processID = 300, .ownerName = "Writer", .title = "Other", .bounds = {0, 50, 400, 300}});
    desktop.setAccessibleWindows(300, {SimulatedElement::windowOf(30)});
    desktop.addApplication({.processID = 200, .localizedName = "Notes", .bundleIdentifier = "org.example.Notes"});
    desktop.addWindow(
        {.number = 20, .processID = 200, .ownerName = "Notes", .title = "Inbox", .bounds = {100, 100, 800, 600}});
    desktop.setAccessibleWindows(200, {SimulatedElement::windowOf(20)});
  };
  const std::vector<Case> cases{
      {"the window is still there", [](SimulatedDesktop&) {}, kInbox},
      {"the window closed; another of its process is open",
       [](SimulatedDesktop& desktop) { desktop.closeWindow(kInbox); }, kDrafts},
      {"every window of the process closed",
       [](SimulatedDesktop& desktop) {
         desktop.closeWindow(kInbox);
         desktop.closeWindow(kDrafts);
       },
       std::nullopt},
      {"the application quit and started again", relaunch, 20},
      {"the application quit", [](SimulatedDesktop& desktop) { desktop.quitApplication(kNotesPID); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolutionScene scene;
    c.change(scene.desktop);
    EXPECT_EQ(scene.resolve(), (RemoteHandoffTargetMessage{scene.token, c.windowID, "Notes"}));
    // Resolving does not use the token up.
    EXPECT_EQ(scene.resolve(), (RemoteHandoffTargetMessage{scene.token, c.windowID, "Notes"}));
  }
}

// Checks both sides of the limit: at 1799 seconds the token still resolves, at exactly 1800 it
// does not. An expired token loses the application's name as well, which tells it apart from one
// whose window has merely closed.
TEST_F(AwayHandoffResolutionTest, ATokenLives1800Seconds) {
  scheduler.advanceBy(1799);
  EXPECT_EQ(resolve(), (RemoteHandoffTargetMessage{token, kInbox, "Notes"}));
  // The wall clock going back does not keep a handoff alive longer.
  scheduler.clock().setStartDate(Date{1740817800.25 - 7200});
  // By the wall clock the handoff's age would now be 1800 - 7200 = -5400 seconds and look fresh;
  // the time that has really elapsed on the scheduler is 1800.
  scheduler.advanceBy(1);
  EXPECT_EQ(resolve(), (RemoteHandoffTargetMessage{token, std::nullopt, std::nullopt}));
  EXPECT_TRUE(service->targets().empty());
  EXPECT_EQ(resolveToken("unknown"), (RemoteHandoffTargetMessage{"unknown", std::nullopt, std::nullopt}));
}

// The old token is never looked up here, so it has to be the new send that drops it. The single
// remaining target must carry a different token.
TEST_F(AwayHandoffResolutionTest, StaleTargetsGoWhenTheNextHandoffIsMade) {
  scheduler.advanceBy(1800);
  std::optional<HandoffSendResult> result;
  send({device("ID-A", "A")}, result, inbox());
  auto targets = service->targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_NE(targets.begin()->first, token);
}

// The application's own sound wins over the system's. With neither, the service still returns an
// object that can be stopped and played, and the player records nothing.
TEST_F(AwayHandoffServiceTest, TheHandoffSoundIsTheApplicationsThenTheSystemsThenSilence) {
  struct Case {
    const char* name;
    bool resource;
    bool system;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases{
      {"both", true, true, {"stop HandoffPing", "play HandoffPing"}},
      {"only the system's", false, true, {"stop Pop", "play Pop"}},
      {"neither", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedSoundPlayer player;
    if (c.resource) player.addResourceSound("HandoffPing");
    if (c.system) player.addSystemSound("Pop");
    // The transport may be null because this test sends no request. A new service for each case
    // makes the choice of sound start afresh with that case's player.
    AwayHandoffService handoff(store, PushServiceClient("https://relay.test", nullptr, scheduler.mainQueue()),
                               scheduler.mainQueue(), player, scheduler.clock());
    PlayableSound& sound = handoff.handoffSound();
    EXPECT_EQ(&sound, &handoff.handoffSound()) << "made once";
    sound.stop();
    sound.play();
    EXPECT_EQ(player.events(), c.events);
  }
}

// The scheduler is never run, so the request has to reach the transport inside the call itself.
TEST_F(AwayHandoffServiceTest, TheWarmUpIsTheRelaysUnsignedGet) {
  auto transport = std::make_shared<test::RecordingHttpTransport>(scheduler.mainQueue());
  useTransport(transport);
  service->warmUp();
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_EQ(transport->sent[0].request.method, "GET");
  EXPECT_EQ(transport->sent[0].request.url, "https://relay.test/warm");
}

}  // namespace
}  // namespace quillmere
