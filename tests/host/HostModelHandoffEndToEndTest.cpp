// The away handoff end to end: the host on its own main loop with the real stream server on
// loopback, the real hot key on the test's X display, the real HTTP transport to a relay the test
// runs on 127.0.0.1, and a paired test phone over TCP.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Base64.h"
#include "handoff/CurlHttpTransport.h"
#include "host/HostOnLoopback.h"
#include "platform/linux/X11HotKeyRegistry.h"
#include "platform/sim/SimulatedSoundPlayer.h"
#include "protocol/RemoteClientEnvelope.h"
#include "support/LoopbackRelay.h"
#include "support/RelaySignature.h"
#include "support/X11TestDisplay.h"
#include "support/XTestShortcut.h"

namespace quillmere {
namespace {

using hosttest::HostOnLoopback;
using hosttest::pairAndAuthenticate;

// Follows one handoff around its full circle: the shortcut is pressed, the relay receives a signed
// POST carrying a token, the phone sends that token back over its session, and the host answers
// with the window it is already streaming. The order matters: the server must be online before the
// phone connects, and the phone's registration must have arrived before the shortcut is pressed.
// The model lives on the host's main loop, so the test reads it through onMain and waitOnMain.
constexpr std::int32_t kNotesPID = 100;
constexpr std::uint32_t kInbox = 11;

// Builds just the JSON of the envelope; the sealing is done by sealedFrame at the call. A failed
// encoding gives an empty string.
std::string sealedEnvelope(const RemotePushRegistrationMessage& message) {
  RemoteClientEnvelope envelope;
  envelope.kind = RemoteClientEnvelope::Kind::pushRegistration;
  envelope.pushRegistration = message;
  return encodeJson(envelope).value_or("");
}

// A control message travels as it is, without the client envelope that the push registration
// needs.
std::string resolveRequest(const std::string& token) {
  RemoteControlMessage message;
  message.kind = RemoteControlMessage::Kind::resolveHandoff;
  message.handoffToken = token;
  return encodeJson(message).value_or("");
}

TEST(HostModelHandoffEndToEndTest, TheHotKeySendsASignedNotificationAndThePhoneFindsTheWindowLive) {
  test::X11TestDisplay* display = test::X11TestDisplay::shared();
  ASSERT_NE(display, nullptr) << test::X11TestDisplay::problem();
  test::LoopbackRelay relay([](const test::LoopbackRelay::Request&) { return test::LoopbackRelay::Answer{204, {}}; });
  ASSERT_TRUE(relay.listening());

  auto sounds = std::make_shared<SimulatedSoundPlayer>();
  sounds->addSystemSound("Pop");
  HostOnLoopback host;
  host.desktop().addApplication(
      {.processID = kNotesPID, .localizedName = "Notes", .bundleIdentifier = "org.example.Notes"});
  host.desktop().addWindow({.number = kInbox,
                            .processID = kNotesPID,
                            .ownerName = "Notes",
                            .title = "Inbox",
                            .bounds = {100, 100, 800, 600}});
  host.desktop().setAccessibleWindows(kNotesPID, {SimulatedElement::windowOf(kInbox)});
  host.desktop().setFrontmostApplication(kNotesPID);
  host.start([&](HostModel::Environment& env) {
    // The hot key is registered on the same display to which the test later sends the key presses.
    env.handoff.hotKeyRegistry = std::make_shared<X11HotKeyRegistry>(host.mainLoop(), display->name());
    CurlHttpTransport::Options transport;
    // The relay speaks plain HTTP on the loopback address, which the transport is told here to
    // allow.
    transport.allowLoopbackHttp = true;
    env.handoff.pushTransport = std::make_shared<CurlHttpTransport>(host.mainLoop(), transport);
    env.handoff.pushRelayBaseURL = relay.baseURL();
    env.handoff.soundPlayer = sounds;
    auto capture = std::make_shared<SimulatedCaptureSource>();
    // The capture source lists the window under the same number and bounds as the desktop, so that
    // the window chosen for the handoff can also be captured.
    capture->addWindow({kInbox, {100, 100, 800, 600}});
    env.desktop.captureSource = capture;
  });
  ASSERT_TRUE(
      host.waitOnMain([&] { return host.model().frameServerStatus().kind == FrameServerStatus::Kind::online; }));
  // No problem means that the shortcut is registered. If it were not, the press below would only
  // show up as a wait that runs out.
  host.onMain([&] { EXPECT_EQ(host.model().handoffHotKeyProblem(), std::nullopt); });

  // The phone pairs and turns handoff notifications on.
  TestPhone phone(LocalDeviceIdentity{"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  std::unique_ptr<PhoneSocket> socket = pairAndAuthenticate(host, phone);
  ASSERT_TRUE(socket);
  const Bytes key(32, 0x5a);
  // The handle contains a space and a slash on purpose, to show how it is escaped in the request's
  // path.
  const PushRegistration registration{"ada phone/1", base64urlEncode(key)};
  ASSERT_TRUE(socket->write(
      TestPhoneWire::sealedFrame(*phone.session(), sealedEnvelope(RemotePushRegistrationMessage{registration}))));
  // Writing to the socket does not mean the host has handled the message. A shortcut pressed
  // before the registration is in would find no recipient.
  ASSERT_TRUE(host.waitOnMain([&] { return !host.model().handoffRegisteredPairIDs().empty(); }));
  std::string hostName;
  host.onMain([&] { hostName = host.model().pairingManager().localIdentity().displayName; });

  // The user presses the shortcut: the relay gets one signed notification for the phone.
  ASSERT_TRUE(test::pressShortcut(display->name(), HandoffShortcut::defaultShortcut()));
  // The entry is logged once the outcome is known, so the relay has the request by the time the
  // posts are collected.
  ASSERT_TRUE(host.waitOnMain([&] {
    for (const auto& entry : host.model().eventLog().entries()) {
      if (entry.title == "Handed off Notes") return true;
    }
    return false;
  }));
  std::vector<test::LoopbackRelay::Request> posts;
  for (auto& request : relay.requests()) {
    // Warm-up requests use GET and reach the same relay, so they are left out of the count.
    if (request.method == "POST") posts.push_back(request);
  }
  ASSERT_EQ(posts.size(), 1u);
  const auto& post = posts.front();
  // In the request line the space becomes %20 and the slash %2F, so the handle stays one path
  // segment. The signature below is made over the unescaped path, so both sides must use that form
  // to agree.
  EXPECT_EQ(post.target, "/v1/registrations/ada%20phone%2F1/handoffs");
  auto body = parseJson(asText(post.body));
  ASSERT_TRUE(body.ok());
  const std::string token = (*body)["handoffToken"].get<std::string>();
  EXPECT_EQ((*body)["appName"], "Notes");
  EXPECT_EQ((*body)["hostName"], hostName);
  const auto timestamp = post.header("Quillmere-Timestamp");
  ASSERT_TRUE(timestamp);
  EXPECT_EQ(post.header("Quillmere-Signature"),
            test::relaySignature(key, "POST", "/v1/registrations/ada phone/1/handoffs", *timestamp, asText(post.body)));
  EXPECT_THAT(sounds->events(), ::testing::ElementsAre("stop Pop", "play Pop"));
  host.onMain([&] {
    const auto& entries = host.model().eventLog().entries();
    auto handedOff = std::find_if(entries.begin(), entries.end(),
                                  [](const HostLogEntry& entry) { return entry.title == "Handed off Notes"; });
    ASSERT_NE(handedOff, entries.end());
    EXPECT_EQ(handedOff->level, HostLogLevel::success);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The milliseconds that follow vary from run to run and are not compared.
    EXPECT_EQ(handedOff->detail.value_or("").rfind("Window \"Inbox\". Notified Ada's iPhone. ", 0), 0u);
  });

  // The phone opens the notification and asks which window the token stands for.
  ASSERT_TRUE(socket->write(TestPhoneWire::sealedFrame(*phone.session(), resolveRequest(token))));
  // The answer comes back in a packet of kind 24 and repeats the token, so the phone can tell
  // which request it belongs to.
  auto target = nextOfKind(*socket, phone.session(), 24);
  ASSERT_TRUE(target);
  EXPECT_EQ(decodeJson<RemoteHandoffTargetMessage>(target->text()).valueOr({}),
            (RemoteHandoffTargetMessage{token, kInbox, "Notes"}));

  // The handed-off window is the one the host streams.
  EXPECT_TRUE(host.waitOnMain(
      [&] { return host.model().selectedWindowID() == kInbox && host.model().streamStatus().isRunning(); }));
}

}  // namespace
}  // namespace quillmere
