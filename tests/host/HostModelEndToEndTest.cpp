// The whole host without a window: the real coordinator on a main loop of its own, the real stream
// server on loopback, the real pairing manager over the file keychain and the simulated desktop,
// met by a test phone over TCP.

#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/HostOnLoopback.h"
#include "protocol/RemoteClientEnvelope.h"
#include "support/TextFile.h"

namespace quillmere {
namespace {

using hosttest::HostOnLoopback;
using hosttest::pairAndAuthenticate;

std::string unlockEnvelope(const std::string& password, std::uint64_t sequenceNumber) {
  RemoteClientEnvelope envelope;
  envelope.kind = RemoteClientEnvelope::Kind::unlockRequest;
  envelope.unlockRequest = RemoteUnlockRequestMessage{SecretString(password), sequenceNumber};
  return encodeJson(envelope).value_or("");
}

TEST(HostModelEndToEndTest, APhonePairsFollowsTheLockGetsAgentEventsAndIsToldWhenTheHostQuits) {
  HostOnLoopback host;
  host.makeTermination();
  host.start();
  ASSERT_TRUE(
      host.waitOnMain([&] { return host.model().frameServerStatus().kind == FrameServerStatus::Kind::online; }));

  // Pairing, approved on the host, then authentication and the host-session status at once.
  TestPhone phone(LocalDeviceIdentity{"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  std::unique_ptr<PhoneSocket> connection = pairAndAuthenticate(host, phone);
  ASSERT_TRUE(connection);
  PhoneSocket& socket = *connection;
  TestPhoneCrypto& session = *phone.session();
  auto hostSession = nextOfKind(socket, &session, 20);
  ASSERT_TRUE(hostSession);
  EXPECT_EQ(decodeJson<RemoteHostSessionStatusMessage>(hostSession->text()).valueOr({}),
            (RemoteHostSessionStatusMessage{false, true, false, std::nullopt}));

  // The session locks: input is no longer available.
  host.lockScreen->lock("correct horse");
  host.session->announce(SessionEvent::screenLocked);
  std::optional<RemoteHostSessionStatusMessage> locked;
  while (auto packet = nextOfKind(socket, &session, 20)) {
    locked = decodeJson<RemoteHostSessionStatusMessage>(packet->text()).valueOr({});
    if (locked->isScreenLocked) break;
  }
  ASSERT_TRUE(locked);
  EXPECT_TRUE(locked->isScreenLocked);
  EXPECT_FALSE(locked->inputAvailable);

  // The phone unlocks it with the password: the lock screen takes it, and input is back.
  ASSERT_TRUE(socket.write(TestPhoneWire::sealedFrame(session, unlockEnvelope("correct horse", 9))));
  auto unlockResult = nextOfKind(socket, &session, 21);
  ASSERT_TRUE(unlockResult);
  EXPECT_EQ(unlockResult->text(), R"({"message":"Mac unlocked.","sequenceNumber":9,"status":"unlocked"})");
  EXPECT_FALSE(host.lockScreen->isLocked());
  EXPECT_EQ(host.lockScreen->frontmostText(), "");
  auto unlocked = nextOfKind(socket, &session, 20);
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(decodeJson<RemoteHostSessionStatusMessage>(unlocked->text()).valueOr({}),
            (RemoteHostSessionStatusMessage{false, true, false, std::nullopt}));

  // An agent tool reports a build.
  test::writeTextFile(host.paths().dataFolder / "AgentEvents" / "build.json",
                      R"({"id":"BUILD-1","kind":"buildFinished","scheme":"Notes","status":"succeeded"})");
  auto activity = nextOfKind(socket, &session, 7);
  ASSERT_TRUE(activity);
  EXPECT_EQ(activity->text(),
            R"({"id":"BUILD-1","kind":"buildFinished","scheme":"Notes","status":"succeeded","version":1})");

  // The host quits.
  host.termination->terminate();
  auto goodbye = nextOfKind(socket, &session, 17);
  ASSERT_TRUE(goodbye);
  EXPECT_EQ(goodbye->text(), R"({"message":"The Mac host is quitting."})");
  EXPECT_TRUE(socket.closedByHost());
  ASSERT_TRUE(host.waitOnMain([&] { return host.hasExited(); }));
  bool quittingLogged = false;
  host.onMain([&] {
    for (const auto& entry : host.model().eventLog().entries()) {
      if (entry.category == HostLogCategory::system && entry.title == "Host quitting") {
        quittingLogged = entry.detail == "Closing remote connections.";
      }
    }
  });
  EXPECT_TRUE(quittingLogged);
  EXPECT_NE(test::readTextFile(host.paths().dataFolder / "HostLog.json").find("\"Host quitting\""), std::string::npos);
}

}  // namespace
}  // namespace quillmere
