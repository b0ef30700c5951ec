// The real server on the real transport: a phone over loopback TCP authenticates, talks sealed
// and is sent away when the host quits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/QueueLabels.h"
#include "base/SerialQueue.h"
#include "streaming/AsioStreamTransport.h"
#include "streaming/FrameServerTestHarness.h"
#include "streaming/RemoteFrameStreamServer.h"
#include "support/PhoneSocket.h"

namespace quillmere {
namespace {

// Drives the server over a real socket through one phone's whole visit: listener online,
// challenge, proof, accepted status, sealed host info, a sealed control message, then the goodbye
// and the close. The handlers record what the server reports under one mutex, and the test thread
// waits on the condition variable for it. The packets must be read in exactly this order, because
// each read takes the next one off the stream.
TEST(RemoteFrameStreamServerLoopbackTest, APhoneAuthenticatesTalksAndIsSentAwayAtQuit) {
  const std::uint16_t port = freeLoopbackPort();
  ASSERT_NE(port, 0);
  auto queue = std::make_shared<SerialQueue>(queue_labels::frameServer);
  auto transport = std::make_unique<AsioStreamTransport>(*queue);
  RemoteFrameStreamServer::Configuration configuration;
  configuration.bundleIdentifier = "com.tarbowick.Quillmere.dev";
  // The setting counts only because the bundle identifier ends in ".dev"; a release build would
  // listen on its fixed port instead.
  configuration.developmentStreamPort = [port] { return std::int64_t{port}; };
  configuration.bindAddress = "127.0.0.1";
  configuration.hostInfo = [] {
    HostInfoInputs inputs;
    inputs.localizedName = "Studio";
    inputs.hostName = "studio.local";
    return inputs;
  };
  auto server = RemoteFrameStreamServer::create(queue, *transport, systemClock(), configuration);

  const PairedDevice device = frametest::makePairedDevice("DEVICE-1", "PHONE-1", "Ada", "c2hhcmVkIHNlY3JldA");
  // Guards the containers below, which the handlers capture by reference, so the server has to be
  // gone before they are.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<FrameServerStatus> statuses;
  std::vector<RemoteControlMessage> controls;
  std::optional<std::string> authEndpoint;
  std::vector<std::thread> answerers;
  // This harness only supplies a filled-in handler set; its own fake server is never started here.
  frametest::FrameServerHarness shapes;
  auto handlers = shapes.handlers();
  handlers.statusHandler = [&](const FrameServerStatus& status) {
    std::lock_guard lock(mutex);
    statuses.push_back(status);
    changed.notify_all();
  };
  handlers.controlHandler = [&](const std::string&, const RemoteControlMessage& message,
                                RemoteFrameStreamServer::ControlCompletion done) {
    std::lock_guard lock(mutex);
    controls.push_back(message);
    done();
    changed.notify_all();
  };
  // Answered from another thread, as the coordinator answers from its main thread.
  handlers.authRequestHandler = [&](const PairingAuthRequest& request, const std::optional<std::string>& endpoint,
                                    RemoteFrameStreamServer::AuthRequestCompletion answer) {
    std::lock_guard lock(mutex);
    authEndpoint = endpoint;
    // The thread outlives this call, so it takes copies of the request and device and owns the
    // completion.
    answerers.emplace_back([request, device, answer = std::move(answer)] {
      // The proof is recomputed from the shared secret, both ids and both nonces, so an answer to
      // a different challenge would not match.
      bool matches = request.pairID == device.id &&
                     request.proof == TestPhoneCrypto::authRequestProof(device.sharedSecret, request.pairID,
                                                                        request.peerDeviceID, request.nonce,
                                                                        request.serverNonce);
      answer(matches ? std::optional(device) : std::nullopt);
    });
  };
  // The condition runs with the mutex held, so it may read the containers directly. It is also
  // checked before waiting, so an event that came earlier is not missed; after 20 seconds the
  // result is false.
  auto waitFor = [&](auto condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), condition);
  };

  server->start(handlers);
  ASSERT_TRUE(waitFor([&] { return !statuses.empty(); }));
  ASSERT_EQ(statuses.back(), FrameServerStatus::online(port, {}));

  PhoneSocket socket(port);
  ASSERT_TRUE(socket.connected());
  // Passing nullptr reads the packet unsealed, since no session exists before authentication.
  auto challenge = socket.nextPacket(nullptr);
  ASSERT_TRUE(challenge);
  ASSERT_EQ(challenge->kind, 14);
  auto nonce = decodeJson<PairingAuthChallenge>(challenge->text());
  ASSERT_TRUE(nonce);

  TestPhone phone(LocalDeviceIdentity{"PHONE-1", "Ada", QuillmereDeviceKind::iPhone, "iphone"});
  // Must precede authRequest, whose proof is checked against this id and secret.
  phone.adoptPairing(device.id, device.sharedSecret);
  ASSERT_TRUE(socket.write(TestPhoneWire::frame(TestPhone::envelopeBody(phone.authRequest(nonce->serverNonce)))));
  auto status = socket.nextPacket(nullptr);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->kind, 12);
  ASSERT_EQ(status->text(), R"({"status":"accepted"})");
  // The accepted status was still readable without a session; from here on both directions are
  // sealed.
  TestPhoneCrypto& session = phone.beginSession();
  auto hostInfo = socket.nextPacket(&session);
  ASSERT_TRUE(hostInfo);
  EXPECT_TRUE(hostInfo->sealed);
  ASSERT_EQ(hostInfo->kind, 9);
  EXPECT_EQ(decodeJson<RemoteHostInfoMessage>(hostInfo->text()).valueOr({}).displayName, "Studio (Dev)");
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(authEndpoint);
    // Searching from position 0 makes this a prefix test; the phone's own port differs from run to
    // run.
    EXPECT_EQ(authEndpoint->rfind("127.0.0.1:", 0), 0u) << *authEndpoint;
  }

  ASSERT_TRUE(socket.write(
      TestPhoneWire::sealedFrame(session, frametest::controlEnvelope(RemoteControlMessage::Kind::requestWindowList))));
  ASSERT_TRUE(waitFor([&] { return !controls.empty(); }));

  server->stop("The Mac host is quitting.", true);
  auto goodbye = socket.nextPacket(&session);
  ASSERT_TRUE(goodbye);
  EXPECT_TRUE(goodbye->sealed);
  EXPECT_EQ(goodbye->kind, 17);
  EXPECT_EQ(goodbye->text(), R"({"message":"The Mac host is quitting."})");
  EXPECT_FALSE(socket.nextPacket(&session));  // closed
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(statuses.back(), FrameServerStatus::offline());
  }

  {
    std::lock_guard lock(mutex);
    // Destroying a std::thread that is still joinable would terminate the process.
    for (auto& answerer : answerers) answerer.join();
  }
  // The server was built on the transport and the transport on the queue, so the server goes
  // first.
  server.reset();
  queue->shutdown();
  transport.reset();
}

}  // namespace
}  // namespace quillmere
