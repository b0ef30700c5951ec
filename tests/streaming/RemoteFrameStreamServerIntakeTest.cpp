/*
 * Exercises how a frame server treats incoming bytes, from the first connection through login or
 * pairing to sealed client messages. Fake phones write frames into the harness's transport,
 * harness.run() lets the server work through them, and the tests then compare what the harness
 * recorded (closings, controls, pairing requests, log lines) and what the phones received. Time
 * passes only through the harness's scheduler, so timeouts are reached by advancing it. Tests that
 * need an altered handler call makeServer, change the set from handlers() and start the server
 * themselves; the others use startServer.
 */
#include <cerrno>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/FrameServerTestHarness.h"
#include "streaming/RemoteFrameStreamServer.h"

namespace quillmere {
namespace {

using frametest::bareControl;
using frametest::bodyOf;
using frametest::Closed;
using frametest::controlEnvelope;
using frametest::FakePhone;
using frametest::FrameServerHarness;
using frametest::kindsOf;

// A packet that does not parse is recorded as a failure together with its text, and a default Json
// is returned, so the caller's own comparison still runs instead of dereferencing an empty result.
Json jsonOf(const HostPacket& packet) {
  auto parsed = parseJson(packet.text());
  EXPECT_TRUE(parsed) << packet.text();
  return parsed ? *parsed : Json();
}

// The identity comes from the given phone, so requests from different phones differ. The proof is
// just a fixed word: the tests using this body see the request arrive in harness.pairingRequests
// all the same, so none of them depends on the proof being valid.
std::string pairingRequestBody(const FakePhone& phone) {
  return TestPhone::envelopeBody(PairingRequest{"OFFER-1", phone.phone.identity(), Date{1735689600.0}, "proof"});
}

// The one packet the server sent after the challenge, which must be a refusal in clear.
void expectRefusal(FakePhone& phone, const std::string& text) {
  // newPackets yields what arrived since the previous call, so the challenge must have been taken
  // before this helper runs, or the count would be 2. The ASSERT leaves only this helper; a
  // calling test carries on after it.
  auto packets = phone.newPackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].kind, 12);
  EXPECT_FALSE(packets[0].sealed);
  // Compares the whole object, so an additional field in the refusal fails as well.
  EXPECT_EQ(jsonOf(packets[0]), (Json{{"status", "rejected"}, {"message", text}}));
}

TEST(RemoteFrameStreamServerIntakeTest, EveryConnectionIsChallengedInClear) {
  FrameServerHarness harness;
  harness.startServer();
  auto first = harness.connect();
  auto second = harness.connect();
  ASSERT_EQ(first.all.size(), 1u);
  EXPECT_EQ(first.all[0].kind, 14);
  EXPECT_FALSE(first.all[0].sealed);
  std::string nonce = first.serverNonce();
  // Unpadded base64 of 16 bytes has 22 characters: 128 bits at 6 per character, rounded up. The
  // next check rules out padding and the two characters that the URL-safe alphabet replaces.
  EXPECT_EQ(nonce.size(), 22u);
  EXPECT_EQ(nonce.find_first_of("+/="), std::string::npos);
  EXPECT_NE(nonce, second.serverNonce());
}

TEST(RemoteFrameStreamServerIntakeTest, FrameLengthBounds) {
  // Before authentication a frame may hold 64 KiB; after it, 1,048,600 bytes. A longer header
  // closes the connection before any of the body is read, without a reason.
  struct Case {
    // Selects both the limit that applies and the way the body is built later on: sealed with a
    // session, or in clear.
    bool authenticated;
    std::uint32_t length;
    // False means the header alone must end the connection; true means the server must stay open,
    // waiting for the body.
    bool readsBody;
  };
  // Both limits are tried on each side: 65,536 is taken and 65,537 refused in clear, 1,048,600
  // taken and 1,048,601 refused with a session. Zero is refused in both states. 1,048,600 is 1 MiB
  // (1,048,576) plus the 24 bytes that sealing adds, so the plaintext may be exactly 1 MiB.
  // 0xFFFFFFFF is the largest value a 32-bit length can hold and would be -1 if read as signed.
  const std::vector<Case> cases{
      {false, 0, false},         {false, 65'537, false}, {false, 1'048'600, false}, {false, 0xFFFFFFFF, false},
      {false, 1, true},          {false, 65'536, true},  {true, 0, false},          {true, 1'048'601, false},
      {true, 0xFFFFFFFF, false}, {true, 1, true},        {true, 1'048'600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.authenticated ? "authenticated " : "unauthenticated ") << c.length);
    FrameServerHarness harness;
    harness.startServer();
    auto device = harness.pair("DEVICE-1", "PHONE-1", "Ada");
    auto phone = c.authenticated ? harness.connectAuthenticated(device) : harness.connect();
    // The device is paired in every case, but a closing names it only if the connection has
    // authenticated.
    const std::optional<std::string> deviceID = c.authenticated ? std::optional<std::string>("DEVICE-1") : std::nullopt;
    // Only the header goes out here. The body is written separately below, which lets the test
    // look at the server between the two.
    phone.connection->write(TestPhoneWire::header(c.length));
    harness.run();
    if (!c.readsBody) {
      EXPECT_EQ(harness.closed, (Closed{{phone.id, deviceID, std::nullopt}}));
      continue;
    }
    EXPECT_TRUE(harness.closed.empty());
    EXPECT_TRUE(phone.connection->isServerReading());
    // One byte passes the length check but cannot be a valid body: "x" is not JSON, and a sealed
    // record needs at least 24 bytes. The closing therefore carries a reason, unlike one caused by
    // the length.
    if (c.length == 1) {
      phone.connection->write(asBytes(std::string("x")));
      harness.run();
      const std::string reason = c.authenticated ? "Invalid encrypted client message." : "Invalid client message.";
      EXPECT_EQ(harness.closed, (Closed{{phone.id, deviceID, reason}}));
      continue;
    }
    // A request padded with white space to the length: taken whole.
    if (c.authenticated) {
      // White space after a JSON value does not change it, so padding reaches the exact length
      // while the request stays valid. Here 1,048,600 - 24 gives 1,048,576 characters of
      // plaintext, and sealing brings the record back to the length already announced in the
      // header.
      std::string body = controlEnvelope(RemoteControlMessage::Kind::requestWindowList);
      body.resize(c.length - 24, ' ');  // a sealed record adds its 8-byte sequence number and 16-byte tag
      Bytes sealed = phone.phone.session()->seal(asBytes(body));
      ASSERT_EQ(sealed.size(), c.length);
      phone.connection->write(sealed);
    } else {
      std::string body = pairingRequestBody(phone);
      body.resize(c.length, ' ');
      phone.connection->write(asBytes(body));
    }
    harness.run();
    EXPECT_TRUE(harness.closed.empty());
    // The clear case ends up in pairingRequests and the sealed one in controls, so a sum of 1 fits
    // both and also shows that the request was delivered once.
    EXPECT_EQ(harness.pairingRequests.size() + harness.controls.size(), 1u);
  }
}

TEST(RemoteFrameStreamServerIntakeTest, BadInputBeforeAuthenticationClosesOnlyThatConnection) {
  RemoteControlMessage windowList;
  windowList.kind = RemoteControlMessage::Kind::requestWindowList;
  struct Case {
    std::string body;
    std::string reason;
  };
  // The first four fail while being decoded: no JSON, no kind, an unknown kind, a field of the
  // wrong type. The others decode and are turned down by kind, each with its own reason. A control
  // needs no payload to be refused this way: {"kind":"control"} gets the unauthenticated reason,
  // not the invalid one. A control sent without an envelope is treated like one inside it.
  const std::vector<Case> cases{
      {"not json", "Invalid client message."},
      {"{}", "Invalid client message."},
      {R"({"kind":"teleport"})", "Invalid client message."},
      {R"({"kind":"pairingRequest","pairingRequest":{"offerID":1}})", "Invalid client message."},
      {bareControl(windowList), "Unauthenticated control message."},
      {R"({"kind":"pairingRequest"})", "Invalid pairing request."},
      {controlEnvelope(RemoteControlMessage::Kind::pointerDown), "Unauthenticated control message."},
      {R"({"kind":"control"})", "Unauthenticated control message."},
      {R"({"kind":"clipboard","clipboard":{"kind":"plainText","text":"hi","sequenceNumber":1}})",
       "Unauthenticated clipboard message."},
      {R"({"kind":"unlockRequest","unlockRequest":{"password":"hunter2","sequenceNumber":1}})",
       "Unauthenticated unlock request."},
      {R"({"kind":"pushRegistration","pushRegistration":{}})", "Unauthenticated push registration."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FrameServerHarness harness;
    harness.startServer();
    auto phone = harness.connect();
    // A second connection that sends nothing. It must still be open and reading after the first is
    // closed, which shows that the error stays with the connection that caused it.
    auto bystander = harness.connect("192.168.1.31:50000", "PHONE-2");
    phone.send(c.body);
    harness.run();
    // Compares the whole list, so a second closing, whether of the same phone or of the bystander,
    // would fail here.
    EXPECT_EQ(harness.closed, (Closed{{phone.id, std::nullopt, c.reason}}));
    EXPECT_TRUE(phone.newPackets().empty());  // nothing is answered
    EXPECT_TRUE(harness.controls.empty());
    EXPECT_TRUE(harness.clipboards.empty());
    EXPECT_TRUE(harness.unlocks.empty());
    EXPECT_TRUE(harness.pushRegistrations.empty());
    EXPECT_TRUE(harness.pairingRequests.empty());
    EXPECT_FALSE(bystander.connection->isCancelled());
    EXPECT_TRUE(bystander.connection->isServerReading());
  }
}

TEST(RemoteFrameStreamServerIntakeTest, RandomBytesNeverGetFurtherThanClosingTheirConnection) {
  // The seed is fixed and the output of mt19937 is defined by the standard, so each run produces
  // the same bodies and a failure can be repeated.
  std::mt19937 random(20250101);
  const std::vector<std::string> seeds{
      R"({"kind":"authRequest","authRequest":{"pairID":"P","peerDeviceID":"D","nonce":"n","serverNonce":"s","proof":"p"}})",
      R"({"kind":"pairingRequest","pairingRequest":{"offerID":"O","phoneIdentity":{"id":"I","displayName":"N","kind":"iPhone","symbolName":"s"},"requestedAt":"2025-01-01T00:00:00Z","proof":"p"}})",
      R"({"kind":"pointerDown","normalizedX":0.5,"normalizedY":0.5,"sequenceNumber":1})",
  };
  FrameServerHarness harness;
  // All from one address at one moment: more than one address may open at once.
  harness.configuration.limits.connectionsPerSecondPerAddress = 0;
  harness.startServer();
  // With three seeds, 150 rounds use each one 50 times.
  for (int round = 0; round < 150; ++round) {
    std::string body = seeds[round % seeds.size()];
    // One to four edits keep most of the text intact, so many bodies get past the first bytes of
    // the parser before something is wrong.
    int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = random() % body.size();
      switch (random() % 3) {
        case 0:
          body[at] = static_cast<char>(random() % 256);
          break;
        case 1:
          // Removes one to eight bytes. erase stops at the end of the string, so a count reaching
          // past it is harmless.
          body.erase(at, 1 + random() % 8);
          break;
        default:
          body.insert(at, 1, static_cast<char>(random() % 256));
          break;
      }
      // An erase can take the last byte, and the next edit would then compute random() % 0. It
      // also keeps a frame of length zero, which is refused by its header alone, out of this test.
      if (body.empty()) body = "x";
    }
    auto phone = harness.connect();
    phone.send(body);
    harness.run();
  }
  // Goes past the ten seconds after which an unfinished authentication is closed, so no connection
  // is left in that state. A connection whose pairing request was taken is not subject to that
  // limit and stays open.
  harness.scheduler.advanceBy(11);
  // Every connection ended once, for its own reason, except those that still wait as pairing
  // connections; the server still listens.
  std::set<std::string> ids;
  for (const auto& report : harness.closed) {
    // insert reports false for an id already in the set, so a connection closed twice is caught
    // and named.
    EXPECT_TRUE(ids.insert(report.id).second) << report.id;
    EXPECT_FALSE(report.deviceID);
  }
  // Each of the 150 connections must be in exactly one of the two lists. One that was lost would
  // make the sum too small, and one counted in both would make it too large.
  EXPECT_EQ(harness.closed.size() + harness.pairingRequests.size(), 150u);
  auto fresh = harness.connect();
  EXPECT_TRUE(fresh.connection->isServerReading());
}

// In every case the phone is told why in one clear packet, while the closing is always reported as
// "Authentication failed.". The cases differ in the text sent and in whether the auth handler was
// asked first.
TEST(RemoteFrameStreamServerIntakeTest, AuthenticationRefusals) {
  const std::string failed = "Authentication failed.";
  const std::string unknownDevice = "Connection from unknown device. Please pair first.";
  const std::string notLocal = "This Mac only accepts connections from a local or private network.";
  struct Case {
    std::string name;
    // Empty stands for a connection whose transport reports no remote address.
    std::optional<std::string> endpoint;
    // Prepares the phone and returns the body it sends.
    std::function<std::string(FrameServerHarness&, FakePhone&)> body;
    std::string text;
    // Nonce and address are checked before the handler is asked, so those refusals leave
    // harness.authRequests empty. An unknown or revoked device or a wrong proof is found only by
    // asking it.
    bool reachesHandler;
  };
  // Gives harness and phone the same device id and secret. A case that uses it has a valid
  // pairing, so the one thing it then spoils must be the cause of the refusal.
  auto paired = [](FrameServerHarness& harness, FakePhone& phone) {
    auto device = harness.pair("DEVICE-1", "PHONE-1", "Ada");
    phone.phone.adoptPairing(device.id, device.sharedSecret);
  };
  const std::vector<Case> cases{
      {"no payload", "192.168.1.20:50512", [](auto&, auto&) { return std::string(R"({"kind":"authRequest"})"); },
       failed, false},
      {"another server nonce", "192.168.1.20:50512",
       [&](FrameServerHarness& h, FakePhone& p) {
         paired(h, p);
         p.serverNonce();
         // Has the 22 characters of a real nonce, so only its value is wrong, not its shape.
         return TestPhone::envelopeBody(p.phone.authRequest("AAAAAAAAAAAAAAAAAAAAAA"));
       },
       failed, false},
      {"empty server nonce", "192.168.1.20:50512",
       [&](FrameServerHarness& h, FakePhone& p) {
         paired(h, p);
         return TestPhone::envelopeBody(p.phone.authRequest(""));
       },
       failed, false},
      {"public address", "8.8.8.8:50512",
       [&](FrameServerHarness& h, FakePhone& p) {
         paired(h, p);
         // Pairing, nonce and proof are all in order here, which leaves the public address as the
         // only ground for refusal.
         return p.authRequestBody();
       },
       notLocal, false},
      {"no endpoint", std::nullopt,
       [&](FrameServerHarness& h, FakePhone& p) {
         paired(h, p);
         return p.authRequestBody();
       },
       notLocal, false},
      {"never paired", "192.168.1.20:50512",
       [](FrameServerHarness&, FakePhone& p) {
         // Only the phone adopts this pairing. The harness holds no device of that id, so the
         // handler is asked and finds nothing.
         p.phone.adoptPairing("DEVICE-X", "secret");
         return p.authRequestBody();
       },
       unknownDevice, true},
      {"revoked", "10.0.0.5:50512",
       [&](FrameServerHarness& h, FakePhone& p) {
         paired(h, p);
         h.pairedDevices["DEVICE-1"].isRevoked = true;
         return p.authRequestBody();
       },
       unknownDevice, true},
      {"wrong proof", "100.100.1.2:50512",
       [&](FrameServerHarness& h, FakePhone& p) {
         paired(h, p);
         return p.authRequestBody(TestPhone::Proof::wrongSecret);
       },
       unknownDevice, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameServerHarness harness;
    harness.startServer();
    // Connects at the listener itself, which accepts an absent endpoint.
    auto listener = harness.transport.lastListener();
    auto connection = listener->connect(c.endpoint);
    harness.run();
    // Each case has a fresh harness, so its only connection is number 1. The id given here must
    // match the server's, since the closing is compared with phone.id.
    FakePhone phone(harness, connection, frametest::connectionID(1), TestPhone());
    // Takes the challenge out of the way, as expectRefusal allows for one new packet only.
    phone.newPackets();
    phone.send(c.body(harness, phone));
    harness.run();
    expectRefusal(phone, c.text);
    EXPECT_EQ(harness.authRequests.size(), c.reachesHandler ? 1u : 0u);
    EXPECT_EQ(harness.closed, (Closed{{phone.id, std::nullopt, failed}}));
    EXPECT_TRUE(harness.authenticatedReports.empty());
  }
}

TEST(RemoteFrameStreamServerIntakeTest, WithoutAnAuthHandlerEveryDeviceIsUnknown) {
  FrameServerHarness harness;
  harness.makeServer();
  auto handlers = harness.handlers();
  // The other handlers stay in place, so the refusal can only come from this missing one. The
  // server treats it like a handler that found no device.
  handlers.authRequestHandler = nullptr;
  harness.server->start(handlers);
  harness.run();
  // The pairing is real and the phone's proof correct, but the server learns of devices only
  // through the handler, so this does not help.
  auto device = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  auto phone = harness.connect();
  phone.phone.adoptPairing(device.id, device.sharedSecret);
  phone.send(phone.authRequestBody());
  harness.run();
  expectRefusal(phone, "Connection from unknown device. Please pair first.");
  EXPECT_EQ(harness.closed, (Closed{{phone.id, std::nullopt, "Authentication failed."}}));
}

TEST(RemoteFrameStreamServerIntakeTest, ASecondAuthRequestOnAnAuthenticatedConnectionIsRefused) {
  FrameServerHarness harness;
  harness.startServer();
  auto device = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  auto phone = harness.connectAuthenticated(device);
  phone.newPackets();
  // The request is built on this connection's own nonce and sealed properly, so it is refused for
  // being the second and not for its content. The refusal goes out in clear even though a session
  // exists, as expectRefusal checks.
  phone.sendSealed(TestPhone::envelopeBody(phone.phone.authRequest(phone.serverNonce())));
  harness.run();
  expectRefusal(phone, "Authentication failed.");
  EXPECT_EQ(harness.closed, (Closed{{phone.id, "DEVICE-1", "Authentication failed."}}));
  // The one entry is from the first login; the second request was refused without asking the
  // handler again.
  EXPECT_EQ(harness.authRequests.size(), 1u);
}

TEST(RemoteFrameStreamServerIntakeTest, AuthenticationReplaysTheHostStateInOrder) {
  FrameServerHarness harness;
  harness.startServer();
  // Published before anyone is connected, in an order unlike the replay's.
  RemoteFocusedInputMessage focused;
  focused.windowID = 7;
  harness.server->publish(focused);
  harness.server->publish(RemoteDeviceControlsMessage{7, 3, {}});
  RemoteMenuTreeMessage menu;
  harness.server->publish(menu);
  harness.server->publish(RemoteClipboardMessage{RemoteClipboardMessage::ContentKind::plainText, "copied", 4});
  // Two by two pixels at four bytes each make the 16 bytes.
  harness.server->publishWallpaper(Image::makeBGRA(2, 2, std::vector<std::uint8_t>(16, 0x80)));
  harness.server->publish(RemoteHostSessionStatusMessage{true, false, false, "Locked"});
  harness.server->publish(RemoteWindowListMessage{});
  harness.server->publishAppIcon("com.example.app", Bytes{1, 2, 3});
  harness.server->publish(RemoteInstalledAppsMessage{});
  harness.run();

  auto device = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  FakePhone phone = harness.connect("192.168.1.20:50512", "PHONE-1");
  phone.phone.adoptPairing(device.id, device.sharedSecret);
  phone.send(phone.authRequestBody());
  harness.run();
  // The challenge was already taken by connect, so this list starts with the answer to the auth
  // request.
  auto packets = phone.newPackets();
  // Kind 12 is the answer and 9 the host info. Six packets then follow from the nine items
  // published above, so not everything published is replayed. The order is the server's own: the
  // session status was published sixth but comes first among them.
  ASSERT_EQ(kindsOf(packets), (std::vector<int>{12, 9, 20, 1, 13, 15, 25, 18}));
  EXPECT_FALSE(packets[0].sealed);
  EXPECT_EQ(jsonOf(packets[0]), (Json{{"status", "accepted"}}));
  // Leaves out the answer, so rest[n] is packets[n + 1]. The answer is the last packet in clear;
  // sealing starts with the one right behind it.
  std::vector<HostPacket> rest(packets.begin() + 1, packets.end());
  for (const auto& packet : rest) EXPECT_TRUE(packet.sealed);
  auto hostInfo = decodeJson<RemoteHostInfoMessage>(rest[0].text());
  ASSERT_TRUE(hostInfo);
  EXPECT_EQ(hostInfo->displayName, "Studio");
  EXPECT_EQ(hostInfo->hostName, "studio.local");
  // Kind 20 carries the session status, so a phone learns that the screen is locked before it gets
  // any other replayed state.
  EXPECT_EQ(jsonOf(rest[1])["isScreenLocked"], true);
  EXPECT_EQ(jsonOf(rest[3])["text"], "copied");

  EXPECT_EQ(harness.authenticatedReports.size(), 1u);
  EXPECT_EQ(harness.authenticatedReports[0].id, phone.id);
  EXPECT_EQ(harness.authenticatedReports[0].deviceID, "DEVICE-1");
  EXPECT_EQ(harness.authenticatedReports[0].endpoint, "192.168.1.20:50512");
  EXPECT_EQ(harness.authRequests[0].endpoint, "192.168.1.20:50512");
  auto lines = harness.logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "QuillmereLockState Server sending cached hostSessionStatus to newly authenticated client id=" +
                          phone.id),
            lines.end());
  // The name "Ada" comes from the pairing, not from anything the phone sent on this connection.
  EXPECT_EQ(harness.statuses.back().clients, (std::vector<ConnectedFrameClient>{{phone.id, "Ada", "iphone"}}));

  // The session goes on: the first sealed client message is taken.
  phone.sendSealed(controlEnvelope(RemoteControlMessage::Kind::requestWindowList));
  harness.run();
  EXPECT_EQ(harness.controls.size(), 1u);
  // Twice the ten seconds allowed for authentication: that timer must no longer close a connection
  // once it has authenticated.
  harness.scheduler.advanceBy(20);
  EXPECT_TRUE(harness.closed.empty());
}

TEST(RemoteFrameStreamServerIntakeTest, WithNothingCachedOnlyTheHostInfoFollows) {
  FrameServerHarness harness;
  harness.startServer();
  auto device = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  auto phone = harness.connectAuthenticated(device);
  // phone.all keeps every packet since the connection opened, so the challenge, kind 14, is
  // included here. Nothing follows the host info, so state that was never published is left out
  // rather than sent empty.
  EXPECT_EQ(kindsOf(phone.all), (std::vector<int>{14, 12, 9}));
  auto lines = harness.logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "QuillmereLockState Server has no cached hostSessionStatus for newly authenticated client id=" +
                          phone.id),
            lines.end());
}

TEST(RemoteFrameStreamServerIntakeTest, BadInputAfterAuthentication) {
  struct Case {
    std::string name;
    // Takes the phone because most of the frames must be sealed with its own session, which exists
    // only after it has authenticated.
    std::function<Bytes(FakePhone&)> frame;
    std::string reason;
  };
  const std::string windowList = controlEnvelope(RemoteControlMessage::Kind::requestWindowList);
  // Sequence numbers start at 0 and must rise by exactly one. After the first message the server
  // expects 1, so both 0 (a repeat) and 2 (a gap) are refused, even though they are sealed with
  // the right key. A record of 23 bytes is one short of the 24 that sealing adds. The last case
  // opens correctly and fails only as JSON, hence the reason without "encrypted".
  const std::vector<Case> cases{
      {"plaintext JSON", [&](FakePhone&) { return TestPhoneWire::frame(windowList); },
       "Invalid encrypted client message."},
      {"repeated sequence number",
       [&](FakePhone& p) { return TestPhoneWire::frame(p.phone.session()->sealAt(0, asBytes(windowList))); },
       "Invalid encrypted client message."},
      {"skipped sequence number",
       [&](FakePhone& p) { return TestPhoneWire::frame(p.phone.session()->sealAt(2, asBytes(windowList))); },
       "Invalid encrypted client message."},
      {"short record", [](FakePhone&) { return TestPhoneWire::frame(Bytes(23, 0)); },
       "Invalid encrypted client message."},
      {"sealed garbage", [](FakePhone& p) { return TestPhoneWire::sealedFrame(*p.phone.session(), "{{{"); },
       "Invalid client message."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameServerHarness harness;
    harness.startServer();
    auto device = harness.pair("DEVICE-1", "PHONE-1", "Ada");
    auto phone = harness.connectAuthenticated(device);
    phone.sendSealed(windowList);  // sequence 0, taken
    harness.run();
    phone.connection->write(c.frame(phone));
    harness.run();
    // Still the one valid message sent first; the bad frame added nothing.
    EXPECT_EQ(harness.controls.size(), 1u);
    EXPECT_EQ(harness.closed, (Closed{{phone.id, "DEVICE-1", c.reason}}));
  }
}

TEST(RemoteFrameStreamServerIntakeTest, ControlRoutingAndAuthenticatedEnvelopes) {
  FrameServerHarness harness;
  harness.startServer();
  auto device = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  auto phone = harness.connectAuthenticated(device);

  RemoteControlMessage handoff;
  handoff.kind = RemoteControlMessage::Kind::resolveHandoff;
  RemoteControlMessage handoffWithToken = handoff;
  // The token decides: the same message without one is dropped, and with one it goes to the
  // handoff handler instead of the control handler.
  handoffWithToken.handoffToken = "TOKEN-1";
  RemoteControlMessage pointer;
  pointer.kind = RemoteControlMessage::Kind::pointerDown;
  pointer.normalizedX = 0.25;
  RemoteControlMessage keyFrame;
  keyFrame.kind = RemoteControlMessage::Kind::requestKeyFrame;

  // Of these thirteen bodies six reach a handler: two controls, one handoff, two push
  // registrations and one unlock request. The key frame requests, in both forms, are kept from the
  // control handler, and messages without their payload are passed over. None of them closes the
  // connection.
  for (const std::string& body : std::vector<std::string>{
           controlEnvelope(RemoteControlMessage::Kind::requestKeyFrame),
           bareControl(keyFrame),
           bareControl(handoff),
           bareControl(handoffWithToken),
           bareControl(pointer),
           controlEnvelope(RemoteControlMessage::Kind::selectWindow),
           R"({"kind":"control"})",
           R"({"kind":"pushRegistration","pushRegistration":{}})",
           R"({"kind":"pushRegistration","pushRegistration":{"registration":{"handle":"H","secret":"S"}}})",
           R"({"kind":"pushRegistration"})",
           R"({"kind":"unlockRequest","unlockRequest":{"password":"hunter2","sequenceNumber":9}})",
           R"({"kind":"unlockRequest"})",
           R"({"kind":"clipboard"})",
       }) {
    phone.sendSealed(body);
  }
  harness.run();

  ASSERT_EQ(harness.controls.size(), 2u);
  EXPECT_EQ(harness.controls[0], pointer);
  EXPECT_EQ(harness.controls[1].kind, RemoteControlMessage::Kind::selectWindow);
  ASSERT_EQ(harness.handoffResolves.size(), 1u);
  EXPECT_EQ(harness.handoffResolves[0].id, phone.id);
  EXPECT_EQ(harness.handoffResolves[0].token, "TOKEN-1");
  ASSERT_EQ(harness.pushRegistrations.size(), 2u);
  // The body names no device; the id is that of the authenticated connection.
  EXPECT_EQ(harness.pushRegistrations[0].deviceID, "DEVICE-1");
  // An empty payload object is still delivered, as a message without a registration, whereas a
  // missing payload is not delivered at all.
  EXPECT_FALSE(harness.pushRegistrations[0].message.registration);
  ASSERT_TRUE(harness.pushRegistrations[1].message.registration);
  EXPECT_EQ(harness.pushRegistrations[1].message.registration->handle, "H");
  ASSERT_EQ(harness.unlocks.size(), 1u);
  EXPECT_EQ(harness.unlocks[0].sequenceNumber, 9u);
  EXPECT_TRUE(harness.clipboards.empty());
  auto lines = harness.logLines();
  // Two unlock requests were sent, but the one without a payload is not logged as received.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "QuillmereUnlock Server received unlock request from authenticated client"),
            1);
  // The unlock password must not appear in any log line, not only in the one about unlocking.
  for (const auto& line : lines) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  // The same {"kind":"control"} closes a connection that has not authenticated.
  EXPECT_TRUE(harness.closed.empty());
  EXPECT_TRUE(phone.connection->isServerReading());
}

TEST(RemoteFrameStreamServerIntakeTest, AClipboardMessageHoldsItsConnectionUntilHandled) {
  FrameServerHarness harness;
  // Makes the harness store the completions in clipboardAnswers instead of calling them, so the
  // test decides when the message counts as handled.
  harness.holdClipboardAnswers = true;
  harness.startServer();
  auto ada = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  auto bob = harness.pair("DEVICE-2", "PHONE-2", "Bob");
  auto adaPhone = harness.connectAuthenticated(ada);
  auto bobPhone = harness.connectAuthenticated(bob, "192.168.1.21:50000");

  adaPhone.sendSealed(R"({"kind":"clipboard","clipboard":{"kind":"plainText","text":"hello","sequenceNumber":1}})");
  adaPhone.sendSealed(controlEnvelope(RemoteControlMessage::Kind::requestMenuTree));
  bobPhone.sendSealed(controlEnvelope(RemoteControlMessage::Kind::requestWindowList));
  harness.run();
  ASSERT_EQ(harness.clipboards.size(), 1u);
  EXPECT_EQ(harness.clipboards[0].text, "hello");
  ASSERT_EQ(harness.controls.size(), 1u);  // Bob's; Ada's waits
  EXPECT_EQ(harness.controls[0].kind, RemoteControlMessage::Kind::requestWindowList);
  // The server stops reading from this connection until the completion is called, which keeps
  // later messages in order behind the clipboard one. Bob's connection is not held up by it.
  EXPECT_FALSE(adaPhone.connection->isServerReading());

  // Answered from another thread, as the main thread would.
  std::thread([done = harness.clipboardAnswers[0]] { done(); }).join();
  // The join above guarantees that done() has returned, so this run finds the answer and goes on
  // to Ada's waiting message.
  harness.run();
  ASSERT_EQ(harness.controls.size(), 2u);
  EXPECT_EQ(harness.controls[1].kind, RemoteControlMessage::Kind::requestMenuTree);
}

TEST(RemoteFrameStreamServerIntakeTest, AClipboardCompletionDroppedUncalledLetsTheConnectionGoOn) {
  FrameServerHarness harness;
  harness.makeServer();
  auto handlers = harness.handlers();
  // The completion is taken by value and destroyed when the handler returns. The server must take
  // that as an answer, or the connection would never be read again.
  handlers.clipboardHandler = [](const RemoteClipboardMessage&, RemoteFrameStreamServer::ClipboardCompletion) {};
  harness.server->start(handlers);
  harness.run();
  auto device = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  auto phone = harness.connectAuthenticated(device);
  phone.sendSealed(R"({"kind":"clipboard","clipboard":{"kind":"plainText","text":"x","sequenceNumber":1}})");
  phone.sendSealed(controlEnvelope(RemoteControlMessage::Kind::requestMenuTree));
  harness.run();
  EXPECT_EQ(harness.controls.size(), 1u);
}

TEST(RemoteFrameStreamServerIntakeTest, AnAuthenticationWaitsForItsAnswerWhileOthersGoOn) {
  FrameServerHarness harness;
  harness.holdAuthAnswers = true;
  harness.startServer();
  auto device = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  auto phone = harness.connect();
  auto other = harness.connect("192.168.1.40:40000", "PHONE-9");
  phone.phone.adoptPairing(device.id, device.sharedSecret);
  phone.send(phone.authRequestBody());
  phone.send(R"({"kind":"clipboard"})");  // would close an unauthenticated connection if read now
  // Comes from a second connection, to show that a pending answer holds up only the connection
  // that is waiting for it.
  other.send(pairingRequestBody(other));
  harness.run();
  ASSERT_EQ(harness.authAnswers.size(), 1u);
  EXPECT_FALSE(phone.connection->isServerReading());
  EXPECT_EQ(harness.pairingRequests.size(), 1u);
  EXPECT_TRUE(phone.newPackets().empty());

  auto request = harness.authRequests[0].request;
  // The lambda has its own copies of the answer and the request. The harness is shared by
  // reference, which works because this thread does nothing but wait in join meanwhile.
  std::thread([&harness, answer = harness.authAnswers[0], request] { answer(harness.deviceFor(request)); }).join();
  harness.run();
  auto packets = phone.newPackets();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0].kind, 12);
  EXPECT_EQ(jsonOf(packets[0]), (Json{{"status", "accepted"}}));
  // The message after the request is read only now, from an authenticated connection, whose
  // bodies must be sealed.
  EXPECT_EQ(harness.closed, (Closed{{phone.id, "DEVICE-1", "Invalid encrypted client message."}}));
}

TEST(RemoteFrameStreamServerIntakeTest, AnAuthAnswerGivenTwiceOrDroppedCountsOnce) {
  struct Case {
    std::string name;
    std::function<void(FrameServerHarness&)> answer;
    bool accepted;
  };
  // The first outcome is final. Clearing the list destroys the stored answer without a call, which
  // counts as "no device". When it is called twice the second call changes nothing, in either
  // direction: an accepted phone stays connected and a refused one is not let in.
  const std::vector<Case> cases{
      {"dropped uncalled", [](FrameServerHarness& h) { h.authAnswers.clear(); }, false},
      {"device, then nothing",
       [](FrameServerHarness& h) {
         h.authAnswers[0](h.deviceFor(h.authRequests[0].request));
         h.authAnswers[0](std::nullopt);
       },
       true},
      {"nothing, then device",
       [](FrameServerHarness& h) {
         h.authAnswers[0](std::nullopt);
         h.authAnswers[0](h.deviceFor(h.authRequests[0].request));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameServerHarness harness;
    harness.holdAuthAnswers = true;
    harness.startServer();
    auto device = harness.pair("DEVICE-1", "PHONE-1", "Ada");
    auto phone = harness.connect();
    phone.phone.adoptPairing(device.id, device.sharedSecret);
    phone.send(phone.authRequestBody());
    harness.run();
    c.answer(harness);
    harness.run();
    if (c.accepted) {
      EXPECT_EQ(harness.authenticatedReports.size(), 1u);
      EXPECT_TRUE(harness.closed.empty());
    } else {
      expectRefusal(phone, "Connection from unknown device. Please pair first.");
      EXPECT_EQ(harness.closed, (Closed{{phone.id, std::nullopt, "Authentication failed."}}));
    }
  }
}

TEST(RemoteFrameStreamServerIntakeTest, AnAuthenticationUnansweredForTenSecondsTimesOut) {
  FrameServerHarness harness;
  harness.holdAuthAnswers = true;
  harness.startServer();
  auto device = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  auto phone = harness.connect();
  phone.phone.adoptPairing(device.id, device.sharedSecret);
  phone.send(phone.authRequestBody());
  // No run() comes first: advancing the scheduler also delivers the request, as the stored answer
  // used below shows. The limit is reached at exactly ten seconds.
  harness.scheduler.advanceBy(10);
  EXPECT_EQ(harness.closed, (Closed{{phone.id, std::nullopt, "Authentication timed out."}}));
  // A valid answer that comes too late must not revive the connection: no authentication is
  // reported and no second closing is added.
  harness.authAnswers[0](harness.deviceFor(harness.authRequests[0].request));
  harness.run();
  EXPECT_TRUE(harness.authenticatedReports.empty());
  EXPECT_EQ(harness.closed.size(), 1u);
  // A timeout closes without a word to the phone, unlike a refusal, which sends its text first.
  EXPECT_TRUE(phone.newPackets().empty());
}

TEST(RemoteFrameStreamServerIntakeTest, PairingRequestsAreTakenFromAnyAddressAndAnsweredInClear) {
  struct Case {
    std::string name;
    bool sendFails;
  };
  for (const auto& c : std::vector<Case>{{"sent", false}, {"send failed", true}}) {
    SCOPED_TRACE(c.name);
    FrameServerHarness harness;
    harness.startServer();
    // A public address of the kind refused for authentication; pairing requests are not held to
    // that rule.
    auto phone = harness.connect("8.8.8.8:50000", "PHONE-1");
    phone.send(pairingRequestBody(phone));
    // Three times the limit for authentication. A connection that waits for its pairing answer
    // must outlast it.
    harness.scheduler.advanceBy(30);
    ASSERT_EQ(harness.pairingRequests.size(), 1u);
    EXPECT_EQ(harness.pairingRequests[0].id, phone.id);
    EXPECT_EQ(harness.pairingRequests[0].endpoint, "8.8.8.8:50000");
    EXPECT_EQ(harness.pairingRequests[0].request.offerID, "OFFER-1");
    EXPECT_TRUE(harness.closed.empty());

    PairingResponse response;
    response.status = PairingResponse::Status::rejected;
    response.message = "The pairing code expired.";
    // Must be set before the response is sent, as it applies to the next send only.
    if (c.sendFails) phone.connection->failNextSend(TransportError{EPIPE, "Broken pipe"});
    harness.server->sendPairingResponse(phone.id, response);
    harness.server->sendPairingResponse(phone.id, response);  // a connection is answered once
    harness.run();
    auto packets = phone.newPackets();
    if (c.sendFails) {
      EXPECT_TRUE(packets.empty());
    } else {
      ASSERT_EQ(packets.size(), 1u);
      EXPECT_EQ(packets[0].kind, 11);
      EXPECT_FALSE(packets[0].sealed);
      // A packet that does not decode is replaced by a default response, so it shows up as a
      // failed comparison and not as access to an empty value.
      EXPECT_EQ(decodeJson<PairingResponse>(packets[0].text()).valueOr(PairingResponse{}), response);
    }
    // The reason is the same whether or not the response got through, and it appears once despite
    // the two calls.
    EXPECT_EQ(harness.closed, (Closed{{phone.id, std::nullopt, "Pairing completed."}}));
    // Unknown connections get nothing.
    harness.server->sendPairingResponse(phone.id, response);
    harness.server->sendPairingResponse("NOT-A-CONNECTION", response);
    harness.run();
    EXPECT_EQ(harness.closed.size(), 1u);
  }
}

TEST(RemoteFrameStreamServerIntakeTest, AClosingConnectionProcessesNothingMore) {
  FrameServerHarness harness;
  harness.startServer();
  auto phone = harness.connect();
  // Keeps the refusal from finishing, so the connection stays in the state between refusing and
  // being closed, in which the rest of this test takes place.
  phone.connection->holdSends();
  phone.send(R"({"kind":"authRequest"})");
  harness.run();
  // On an open connection this request would be taken, and the receive error after it would end
  // the connection for a reason of its own. Neither may have an effect once the refusal has begun.
  phone.send(pairingRequestBody(phone));
  phone.connection->failReceive(TransportError{ECONNRESET, "Connection reset by peer"});
  // Just short of the fallback, which ends a closing whose send does not finish after 0.75
  // seconds. The further 0.01 below reaches it.
  harness.scheduler.advanceBy(0.74);
  EXPECT_TRUE(harness.pairingRequests.empty());
  EXPECT_TRUE(harness.closed.empty());
  harness.scheduler.advanceBy(0.01);
  // Closed by the fallback, with the refusal's reason.
  EXPECT_EQ(harness.closed, (Closed{{phone.id, std::nullopt, "Authentication failed."}}));
  EXPECT_TRUE(harness.pairingRequests.empty());
}

TEST(RemoteFrameStreamServerIntakeTest, AThrowingHandlerCostsNothingButItsOwnCall) {
  FrameServerHarness harness;
  harness.makeServer();
  auto handlers = harness.handlers();
  int calls = 0;
  // Throws without ever calling its completion. The server has to catch the exception and still
  // count the message as handled.
  handlers.controlHandler = [&calls](const std::string&, const RemoteControlMessage&,
                                     RemoteFrameStreamServer::ControlCompletion) {
    ++calls;
    throw std::runtime_error("coordinator bug");
  };
  harness.server->start(handlers);
  harness.run();
  auto device = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  auto phone = harness.connectAuthenticated(device);
  phone.sendSealed(controlEnvelope(RemoteControlMessage::Kind::requestWindowList));
  phone.sendSealed(controlEnvelope(RemoteControlMessage::Kind::requestMenuTree));
  harness.run();
  // The second call is the point: it shows that the connection was read again after the first
  // exception.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(harness.closed.empty());
}

}  // namespace
}  // namespace quillmere
