/*
 * Checks how connections of the frame server end and which published messages reach which client.
 * All but one of the tests run on the harness's virtual time: they pair and connect fake phones,
 * act on the server, run the harness so that queued work finishes, then compare the phones'
 * packets with the recorded closings, statuses and log lines. Because newPackets gives only what
 * came since its last call, an early call sets the starting point for a later check. The test of a
 * waiting stop during an authentication uses a real queue and real threads instead, since a
 * deadlock between threads cannot show on virtual time.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/QueueLabels.h"
#include "base/SerialQueue.h"
#include "streaming/FrameServerTestHarness.h"
#include "streaming/RemoteFrameStreamServer.h"

namespace quillmere {
namespace {

using frametest::Closed;
using frametest::FakePhone;
using frametest::FrameServerHarness;
using frametest::kindsOf;

// The server passes the same text to the client in the final packet and to the host in the closed
// report, so the tests compare both with these constants.
const std::string kQuitting = "The Mac host is quitting.";
const std::string kRemoved = "This device was removed from Paired Devices on the Mac. Pair again to reconnect.";

// Expects the final packet and nothing else, so a caller must have taken the phone's earlier
// packets first. The size assertion returns from this helper only, which is enough to keep
// packets[0] from being read when the list is empty.
void expectDisconnect(const std::vector<HostPacket>& packets, const std::string& message) {
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0].sealed);
  EXPECT_EQ(packets[0].kind, 17);
  // Compared as parsed JSON, so spacing in the text does not matter. Text that fails to parse
  // becomes a null value and fails the comparison.
  EXPECT_EQ(parseJson(packets[0].text()).valueOr(Json()), (Json{{"message", message}}));
}

TEST(RemoteFrameStreamServerClosingTest, ANewerConnectionOfADeviceSupersedesItsOlderOnes) {
  struct Case {
    std::string name;
    std::string secondDeviceID;
    std::string secondPeerID;
    bool supersedes;
  };
  // The second row shares only the peer ID with the first pairing, so a match on the phone alone
  // must be enough. The third shares neither ID, even though its phone connects the same way.
  const std::vector<Case> cases{
      {"same device", "DEVICE-1", "PHONE-1", true},
      {"same phone, new pairing", "DEVICE-1B", "PHONE-1", true},
      {"another device", "DEVICE-2", "PHONE-2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameServerHarness harness;
    harness.startServer();
    auto first = harness.pair("DEVICE-1", "PHONE-1", "Ada");
    auto second = harness.pair(c.secondDeviceID, c.secondPeerID, "Ada again");
    // Gives the same peer ID but does not authenticate. Such a claim proves nothing, so this
    // connection must survive when the newer one takes over.
    auto unauthenticated = harness.connect("192.168.1.50:1000", "PHONE-1");
    auto older = harness.connectAuthenticated(first);
    older.newPackets();
    auto newer = harness.connectAuthenticated(second, "192.168.1.21:50000");
    harness.run();
    if (c.supersedes) {
      // The host is told the reason although the phone is not: the text appears in the closed
      // report only.
      EXPECT_EQ(harness.closed, (Closed{{older.id, "DEVICE-1", "Superseded by a new connection."}}));
      EXPECT_TRUE(older.newPackets().empty());  // no disconnect message
      EXPECT_TRUE(older.connection->isCancelled());
    } else {
      EXPECT_TRUE(harness.closed.empty());
    }
    EXPECT_FALSE(unauthenticated.connection->isCancelled());
    EXPECT_FALSE(newer.connection->isCancelled());
  }
}

TEST(RemoteFrameStreamServerClosingTest, DisconnectDeviceSendsKind17ThenCloses) {
  // The key may be the paired device's ID or the phone's peer ID. Whichever is used, the closed
  // report below names the device ID.
  for (const std::string& key : {std::string("DEVICE-1"), std::string("PHONE-1")}) {
    SCOPED_TRACE(key);
    FrameServerHarness harness;
    harness.startServer();
    auto ada = harness.pair("DEVICE-1", "PHONE-1", "Ada");
    auto bob = harness.pair("DEVICE-2", "PHONE-2", "Bob");
    auto adaPhone = harness.connectAuthenticated(ada);
    auto bobPhone = harness.connectAuthenticated(bob, "192.168.1.21:50000");
    // Claims the peer ID that the second round uses as its key. Only authenticated connections
    // count as the device's, so this one must stay open.
    auto stranger = harness.connect("192.168.1.22:50000", "PHONE-1");
    adaPhone.newPackets();
    bobPhone.newPackets();

    harness.server->disconnectDevice(key, kRemoved);
    harness.run();
    expectDisconnect(adaPhone.newPackets(), kRemoved);
    EXPECT_EQ(harness.closed, (Closed{{adaPhone.id, "DEVICE-1", kRemoved}}));
    EXPECT_TRUE(bobPhone.newPackets().empty());
    EXPECT_FALSE(bobPhone.connection->isCancelled());
    EXPECT_FALSE(stranger.connection->isCancelled());
  }
}

TEST(RemoteFrameStreamServerClosingTest, AFinalPacketThatNeverLeavesClosesAfterThreeQuartersOfASecond) {
  FrameServerHarness harness;
  harness.startServer();
  auto ada = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  auto phone = harness.connectAuthenticated(ada);
  // Held before the disconnect, so that the final packet starts to leave but its send does not
  // complete. Only the time limit can then close the connection.
  phone.connection->holdSends();
  harness.server->disconnectDevice("DEVICE-1", kRemoved);
  harness.server->disconnectDevice("DEVICE-1", kRemoved);  // already closing: no second message
  harness.scheduler.advanceBy(0.74);
  EXPECT_TRUE(harness.closed.empty());
  EXPECT_EQ(phone.connection->sendsInFlight(), 1u);
  // Still closing: it takes no client messages.
  phone.sendSealed(frametest::controlEnvelope(RemoteControlMessage::Kind::requestWindowList));
  // 0.74 + 0.01 brings the clock to 0.75 seconds after the first disconnect, where the limit
  // expires. The second call must not have started the wait afresh.
  harness.scheduler.advanceBy(0.01);
  EXPECT_EQ(harness.closed, (Closed{{phone.id, "DEVICE-1", kRemoved}}));
  // A window list request that had been handled would have been recorded here.
  EXPECT_TRUE(harness.controls.empty());
}

TEST(RemoteFrameStreamServerClosingTest, StopWithAMessage) {
  FrameServerHarness harness;
  harness.startServer();
  auto ada = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  auto adaPhone = harness.connectAuthenticated(ada);
  // This connection has sent a pairing request and the next has sent nothing. Neither belongs to
  // an authenticated device, so a stop with a message closes both without waiting for a final
  // packet.
  auto pairing = harness.connect("8.8.8.8:1000", "PHONE-7");
  pairing.send(TestPhone::envelopeBody(PairingRequest{"OFFER", pairing.phone.identity(), Date{0}, "proof"}));
  auto silent = harness.connect("192.168.1.22:50000", "PHONE-8");
  // Published so that the server has a clipboard to forget. If it outlived the stop, the client
  // that connects after the restart would receive it.
  harness.server->publish(RemoteClipboardMessage{RemoteClipboardMessage::ContentKind::plainText, "x", 1});
  harness.run();
  adaPhone.newPackets();
  // Keeps Ada's connection in its closing state after the stop, so the test can look at the server
  // between the offline status and the last removal.
  adaPhone.connection->holdSends();
  const std::size_t statusesBefore = harness.statuses.size();

  harness.server->stop(kQuitting, false);
  harness.server->publish(RemoteMenuTreeMessage{});  // the closing connection has no box any more
  harness.run();
  EXPECT_TRUE(harness.transport.lastListener()->isCancelled());
  // Ada is missing from the list because her final packet is still under way. The other two have
  // no device ID to report.
  EXPECT_EQ(harness.closed, (Closed{{pairing.id, std::nullopt, kQuitting}, {silent.id, std::nullopt, kQuitting}}));
  ASSERT_EQ(harness.statuses.size(), statusesBefore + 1);
  EXPECT_EQ(harness.statuses.back(), FrameServerStatus::offline());

  // Only the final packet is under way; the menu tree was not sealed for a connection without a box.
  EXPECT_EQ(adaPhone.connection->sendsInFlight(), 1u);
  adaPhone.connection->releaseSends();
  harness.run();
  expectDisconnect(adaPhone.newPackets(), kQuitting);
  EXPECT_EQ(harness.closed.back(), (frametest::ClosedReport{adaPhone.id, "DEVICE-1", kQuitting}));
  // The last removal comes after the offline status and does not report the server online.
  harness.scheduler.advanceBy(5);
  // Five virtual seconds give leftover timers time to fire, yet the count stays at three: the two
  // unauthenticated connections and Ada's, each reported once.
  EXPECT_EQ(harness.closed.size(), 3u);
  EXPECT_EQ(harness.statuses.size(), statusesBefore + 1);
  EXPECT_TRUE(harness.adaptiveChanges.empty());

  // A new start listens again. The clipboard went with the stop; the menu tree published after
  // it is kept for the next client.
  harness.server->start(harness.handlers());
  harness.run();
  auto again = harness.connectAuthenticated(ada);
  // The first three kinds are what a client gets when nothing is kept for it, and 15 is the menu
  // tree. A surviving clipboard would add one more.
  EXPECT_EQ(kindsOf(again.all), (std::vector<int>{14, 12, 9, 15}));
}

TEST(RemoteFrameStreamServerClosingTest, StopWithoutAMessageRemovesEveryConnectionAtOnce) {
  // Without a message there is no final packet to wait for, so both values must give the same
  // result.
  for (bool wait : {false, true}) {
    SCOPED_TRACE(wait);
    FrameServerHarness harness;
    harness.startServer();
    auto ada = harness.pair("DEVICE-1", "PHONE-1", "Ada");
    auto adaPhone = harness.connectAuthenticated(ada);
    auto silent = harness.connect("192.168.1.22:50000", "PHONE-8");
    adaPhone.newPackets();
    harness.server->stop(std::nullopt, wait);
    harness.run();
    EXPECT_TRUE(adaPhone.newPackets().empty());
    EXPECT_EQ(harness.closed,
              (Closed{{adaPhone.id, "DEVICE-1", std::nullopt}, {silent.id, std::nullopt, std::nullopt}}));
    EXPECT_EQ(harness.statuses.back(), FrameServerStatus::offline());
    // Long enough for timers left over from the two connections to fire. None may report a closing
    // twice or follow the offline status with another one.
    harness.scheduler.advanceBy(20);
    EXPECT_EQ(harness.closed.size(), 2u);
    EXPECT_EQ(harness.statuses.back(), FrameServerStatus::offline());
  }
}

TEST(RemoteFrameStreamServerClosingTest, StopWithWaitReturnsOnceTheFinalPacketsLeftOrTheBoundPassed) {
  struct Case {
    std::string name;
    bool clientReads;
    double returnsBy;  // virtual seconds after the call
  };
  // A reading client allows no virtual time to pass at all. For the other, 1.25 seconds is an
  // upper bound, so an earlier return also passes.
  for (const auto& c : std::vector<Case>{{"client reads", true, 0.0}, {"client never reads", false, 1.25}}) {
    SCOPED_TRACE(c.name);
    FrameServerHarness harness;
    harness.startServer();
    auto ada = harness.pair("DEVICE-1", "PHONE-1", "Ada");
    auto phone = harness.connectAuthenticated(ada);
    if (!c.clientReads) phone.connection->holdSends();
    const double start = harness.scheduler.clock().steadySeconds();
    harness.server->stop(kQuitting, true);
    // The small margin absorbs rounding in the difference of two clock readings.
    EXPECT_LE(harness.scheduler.clock().steadySeconds() - start, c.returnsBy + 1e-9);
    // The harness is not run between the stop and these checks: a waiting stop must have reported
    // the closing and the offline status before it returns.
    EXPECT_EQ(harness.closed, (Closed{{phone.id, "DEVICE-1", kQuitting}}));
    EXPECT_EQ(harness.statuses.back(), FrameServerStatus::offline());
  }
}

// The real threads of the host: the server's own queue, and a caller that stands in for the main
// thread, which also owes the server an authentication answer when it stops the server.
TEST(RemoteFrameStreamServerClosingTest, StopWithWaitDuringAnAuthenticationCannotDeadlock) {
  auto queue = std::make_shared<SerialQueue>(queue_labels::frameServer);
  FakeStreamTransport transport(queue);
  RemoteFrameStreamServer::Configuration configuration;
  configuration.bundleIdentifier = "com.tarbowick.Quillmere";
  auto server = RemoteFrameStreamServer::create(queue, transport, systemClock(), configuration);

  // Guards the locals that the handlers write on the server's queue while this thread reads them.
  // The authentication counter is atomic instead, because its handler takes no lock.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<RemoteFrameStreamServer::AuthRequestCompletion> pendingAnswer;
  PairingAuthRequest seenRequest;
  std::vector<frametest::ClosedReport> closed;
  std::vector<FrameServerStatus> statuses;
  std::atomic<int> authenticated{0};
  FrameServerHarness records;  // only for its handler shapes
  auto handlers = records.handlers();
  handlers.statusHandler = [&](const FrameServerStatus& status) {
    std::lock_guard lock(mutex);
    statuses.push_back(status);
    changed.notify_all();
  };
  // Stores the completion rather than calling it, which leaves the server in the middle of an
  // authentication for as long as the test wants.
  handlers.authRequestHandler = [&](const PairingAuthRequest& request, const std::optional<std::string>&,
                                    RemoteFrameStreamServer::AuthRequestCompletion answer) {
    std::lock_guard lock(mutex);
    seenRequest = request;
    pendingAnswer = std::move(answer);
    changed.notify_all();
  };
  handlers.connectionAuthenticatedHandler = [&](const std::string&, const PairedDevice&,
                                                const std::optional<std::string>&) { ++authenticated; };
  handlers.connectionClosedHandler = [&](const std::string& id, const std::optional<PairedDevice>& device,
                                         const std::optional<std::string>& reason) {
    std::lock_guard lock(mutex);
    closed.push_back({id, device ? std::optional(device->id) : std::nullopt, reason});
  };
  // The condition runs with the mutex held, so it must not lock it again. It is tested before the
  // first wait, so a notification that came earlier is not lost, and after 20 real seconds a
  // missing callback fails the test instead of hanging it.
  auto waitFor = [&](auto condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), condition);
  };

  server->start(handlers);
  // The server starts on its own queue, so the listener used next may not exist until a first
  // status has arrived.
  ASSERT_TRUE(waitFor([&] { return !statuses.empty(); }));
  auto connection = transport.lastListener()->connect("192.168.1.20:50512");
  TestPhone phone(LocalDeviceIdentity{"PHONE-1", "Phone", QuillmereDeviceKind::iPhone, "iphone"});
  PairedDevice device = frametest::makePairedDevice("DEVICE-1", "PHONE-1", "Ada", "secret");
  // Phone and test now hold the same device record and secret without a pairing exchange, so the
  // phone can answer the challenge directly.
  phone.adoptPairing(device.id, device.sharedSecret);
  TestPhoneWire wire;
  std::string nonce;
  // Packets arriving on the wire do not notify the condition variable, so they are polled: 2000
  // rounds of 5 milliseconds, about ten seconds, before the assertion below gives up.
  for (int i = 0; i < 2000 && nonce.empty(); ++i) {
    for (const auto& packet : wire.take(connection->takeReceived(), nullptr)) {
      if (packet.kind == 14) nonce = decodeJson<PairingAuthChallenge>(packet.text()).valueOr({}).serverNonce;
    }
    if (nonce.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(nonce.empty());
  connection->write(TestPhoneWire::frame(TestPhone::envelopeBody(phone.authRequest(nonce))));
  // From here the server is waiting for an answer that only this thread can give. A stop that
  // waited for that answer would block for good.
  ASSERT_TRUE(waitFor([&] { return pendingAnswer.has_value(); }));

  // The "main thread" stops the server while it still owes the answer.
  server->stop(kQuitting, true);
  {
    // No polling is needed, because the waiting stop returns after the closing was reported. The
    // connection has no device ID since its authentication never completed.
    std::lock_guard lock(mutex);
    EXPECT_EQ(statuses.back(), FrameServerStatus::offline());
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_FALSE(closed[0].deviceID);
    EXPECT_EQ(closed[0].reason, kQuitting);
  }
  // Its late answer is refused.
  (*pendingAnswer)(device);
  // Lets go of the completion, and of whatever it holds, before the server is released below.
  pendingAnswer.reset();
  // The late answer may have put work on the queue. A task posted after it runs after it, so once
  // this one has run, the checks that nothing happened are meaningful.
  std::promise<void> drained;
  queue->post([&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(authenticated.load(), 0);
  // Everything up to the challenge was taken in the loop above, so an empty result shows that
  // neither the stop nor the late answer sent this client anything.
  EXPECT_TRUE(wire.take(connection->takeReceived(), nullptr).empty());
  EXPECT_TRUE(connection->isCancelled());

  // The server is released while its queue still runs, and then the queue is shut down. The
  // handlers capture locals by reference, so none may run once this function has returned.
  server.reset();
  queue->shutdown();
}

// The coordinator may stop the server from inside one of its handlers. The stop then comes after
// the work that called the handler, which finishes first and sees the stop whole.
TEST(RemoteFrameStreamServerClosingTest, AStopAskedForByAHandlerRunsAfterTheWorkUnderWay) {
  {
    SCOPED_TRACE("from the closed handler of a departing phone");
    FrameServerHarness harness;
    auto handlers = harness.handlers();
    bool stopped = false;
    // The original handler is copied into the capture before the assignment replaces it, so the
    // wrapper still records each closing and does not call itself.
    handlers.connectionClosedHandler =
        [&, record = handlers.connectionClosedHandler](const std::string& id, const std::optional<PairedDevice>& device,
                                                       const std::optional<std::string>& reason) {
          record(id, device, reason);
          // The stop closes Bob, which calls this handler again, and the flag keeps that second
          // call from stopping once more. The stop asks to wait although it is called from the
          // server's own work, so waiting in place could never end.
          if (!std::exchange(stopped, true)) harness.server->stop(std::nullopt, true);
        };
    // The server is made and started in separate steps so that the wrapped handlers are in place
    // from the first start.
    harness.makeServer();
    harness.server->start(handlers);
    harness.run();
    auto adaPhone = harness.connectAuthenticated(harness.pair("DEVICE-1", "PHONE-1", "Ada"));
    auto bobPhone = harness.connectAuthenticated(harness.pair("DEVICE-2", "PHONE-2", "Bob"));
    adaPhone.connection->finishWriting();
    harness.run();
    // Ada's departure is reported first, then Bob's removal by the stop, once each. Both lack a
    // reason: Ada left by herself and the stop had no message.
    EXPECT_EQ(harness.closed,
              (Closed{{adaPhone.id, "DEVICE-1", std::nullopt}, {bobPhone.id, "DEVICE-2", std::nullopt}}));
    EXPECT_EQ(harness.statuses.back(), FrameServerStatus::offline());
  }
  {
    SCOPED_TRACE("from the authenticated handler");
    FrameServerHarness harness;
    auto handlers = harness.handlers();
    // Also matters after the restart below, which uses the same handlers: with the flag already
    // set, Bob's authentication does not stop the server again.
    bool stopped = false;
    handlers.connectionAuthenticatedHandler =
        [&, record = handlers.connectionAuthenticatedHandler](const std::string& id, const PairedDevice& device,
                                                              const std::optional<std::string>& endpoint) {
          record(id, device, endpoint);
          if (!std::exchange(stopped, true)) harness.server->stop(std::nullopt, true);
        };
    harness.makeServer();
    harness.server->start(handlers);
    harness.run();
    auto adaPhone = harness.connectAuthenticated(harness.pair("DEVICE-1", "PHONE-1", "Ada"));
    EXPECT_EQ(harness.closed, (Closed{{adaPhone.id, "DEVICE-1", std::nullopt}}));
    EXPECT_EQ(harness.statuses.back(), FrameServerStatus::offline());

    // Started again, the stream's key-frame recovery serves only the phones that are really there:
    // a new phone that arrives after a delta frame gets one re-encoded key frame, and that ends it.
    harness.server->start(handlers);
    harness.run();
    // Four bytes for each BGRA pixel: 64 x 48 x 4 = 12,288 bytes.
    std::vector<std::uint8_t> pixels(64 * 48 * 4, 255);
    LiveCaptureFrame frame;
    frame.pixelBuffer = Image::makeBGRA(64, 48, std::move(pixels));
    // The harness runs after each frame so that both are encoded. Submitted together, the second
    // could take the first one's place while it waits for the encoder.
    for (int i = 0; i < 2; ++i) {
      harness.server->submitFrame(frame, true, true);
      harness.run();
    }
    auto bobPhone = harness.connectAuthenticated(harness.pair("DEVICE-2", "PHONE-2", "Bob"));
    harness.scheduler.advanceBy(3);
    // Two submitted frames and one re-encoded key frame for Bob make three. If the server still
    // counted Ada as waiting for a key frame, recovery would go on encoding during the three
    // seconds.
    EXPECT_EQ(harness.videoCodec->calls(FakeH264Encoder::CallKind::encode).size(), 3u);
    EXPECT_EQ(harness.closed.size(), 1u);
    EXPECT_TRUE(bobPhone.connection->isStarted());
  }
}

TEST(RemoteFrameStreamServerClosingTest, PublishingReachesAuthenticatedConnectionsOnly) {
  FrameServerHarness harness;
  harness.startServer();
  auto ada = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  auto bob = harness.pair("DEVICE-2", "PHONE-2", "Bob");
  auto adaPhone = harness.connectAuthenticated(ada);
  auto bobPhone = harness.connectAuthenticated(bob, "192.168.1.21:50000");
  auto stranger = harness.connect("192.168.1.22:50000", "PHONE-8");
  adaPhone.newPackets();
  bobPhone.newPackets();
  stranger.newPackets();

  harness.server->publish(RemoteWindowListMessage{});
  harness.server->publish(RemoteInstalledAppsMessage{});
  harness.server->publish(RemoteStreamInterruptionMessage{});
  harness.server->publish(RemoteMenuCommandResultMessage{});
  harness.server->publish(RemoteAppLaunchStatusMessage{});
  harness.server->publish(DeveloperActivityEvent{});
  harness.server->publish(
      RemoteUnlockResultMessage{RemoteUnlockResultMessage::Status::incorrectPassword, "Wrong password.", 3});
  // The handoff target goes to one connection by ID. Bob gets it, while an unauthenticated
  // connection and an unknown ID are passed over without disturbing the others.
  harness.server->publishHandoffTarget(RemoteHandoffTargetMessage{"TOKEN", 7, "Notes"}, bobPhone.id);
  harness.server->publishHandoffTarget(RemoteHandoffTargetMessage{"TOKEN", 7, "Notes"}, stranger.id);
  harness.server->publishHandoffTarget(RemoteHandoffTargetMessage{"TOKEN", 7, "Notes"}, "GONE");
  harness.run();

  // One kind for each publish above, in the order of the calls, so the test also checks that
  // messages are not reordered. The handoff target adds kind 24 for Bob alone.
  const std::vector<int> broadcast{2, 22, 19, 16, 23, 7, 21};
  EXPECT_EQ(kindsOf(adaPhone.newPackets()), broadcast);
  auto bobKinds = broadcast;
  bobKinds.push_back(24);
  EXPECT_EQ(kindsOf(bobPhone.newPackets()), bobKinds);
  EXPECT_TRUE(stranger.newPackets().empty());
  auto lines = harness.logLines();
  // Logged once for the publish, not once for each of the two clients that receive it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "QuillmereUnlock Server publishing unlockResult status=incorrectPassword"),
            1);
}

TEST(RemoteFrameStreamServerClosingTest, SessionStatusIsLoggedAndSentAtEveryPublish) {
  FrameServerHarness harness;
  harness.startServer();
  auto ada = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  auto bob = harness.pair("DEVICE-2", "PHONE-2", "Bob");
  auto adaPhone = harness.connectAuthenticated(ada);
  auto bobPhone = harness.connectAuthenticated(bob, "192.168.1.21:50000");
  adaPhone.newPackets();
  RemoteHostSessionStatusMessage locked{true, false, false, std::nullopt};
  harness.server->publish(locked);
  // The same record again. Unlike an unchanged app icon, a repeated session status is neither
  // dropped nor merged with the first, so the phone gets two packets and the log two lines.
  harness.server->publish(locked);
  harness.run();
  EXPECT_EQ(kindsOf(adaPhone.newPackets()), (std::vector<int>{20, 20}));
  auto lines = harness.logLines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 "QuillmereLockState Server publishing hostSessionStatus isScreenLocked=true inputAvailable=false "
                 "readyClients=2"),
      2);
}

TEST(RemoteFrameStreamServerClosingTest, AnUnencodableRecordChangesNothing) {
  FrameServerHarness harness;
  harness.startServer();
  RemoteDeviceControlsMessage good{7, 1, {}};
  // JSON has no way to write NaN, so this record cannot be encoded. It differs from the good one
  // in its second number too, which shows which of them was kept.
  RemoteDeviceControlsMessage bad{7, 2, {RemoteDeviceAction{0, "Home", std::nullopt, std::nullopt, std::nan(""), 0}}};
  // Both are published before a client connects, so the only trace they can leave is the record
  // kept for later clients.
  harness.server->publish(good);
  harness.server->publish(bad);
  harness.run();
  auto ada = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  auto phone = harness.connectAuthenticated(ada);
  // Kind 25 is the kept record. This must be an assertion, because the next line reads the fourth
  // packet.
  ASSERT_EQ(kindsOf(phone.all), (std::vector<int>{14, 12, 9, 25}));
  EXPECT_EQ(decodeJson<RemoteDeviceControlsMessage>(phone.all[3].text()).valueOr({}), good);
}

TEST(RemoteFrameStreamServerClosingTest, AppIconsReachEachConnectionOncePerChange) {
  FrameServerHarness harness;
  harness.startServer();
  auto ada = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  auto bob = harness.pair("DEVICE-2", "PHONE-2", "Bob");
  auto adaPhone = harness.connectAuthenticated(ada);
  adaPhone.newPackets();
  // What counts is the pair of app and bytes. The repeat is dropped, but the same bytes for
  // another app are sent, which makes two packets out of three calls.
  harness.server->publishAppIcon("com.example.notes", Bytes{1, 2, 3});
  harness.server->publishAppIcon("com.example.notes", Bytes{1, 2, 3});
  harness.server->publishAppIcon("com.example.mail", Bytes{1, 2, 3});
  harness.run();
  EXPECT_EQ(kindsOf(adaPhone.newPackets()), (std::vector<int>{10, 10}));

  auto bobPhone = harness.connectAuthenticated(bob, "192.168.1.21:50000");
  EXPECT_EQ(kindsOf(bobPhone.all), (std::vector<int>{14, 12, 9}));  // icons are not replayed
  bobPhone.newPackets();
  // Ada already has this notes icon, so only the changed mail icon reaches her. Bob connected
  // later and has neither, so he gets both.
  harness.server->publishAppIcon("com.example.notes", Bytes{1, 2, 3});
  harness.server->publishAppIcon("com.example.mail", Bytes{9});
  harness.run();
  EXPECT_EQ(kindsOf(adaPhone.newPackets()), (std::vector<int>{10}));
  EXPECT_EQ(kindsOf(bobPhone.newPackets()), (std::vector<int>{10, 10}));

  // A client that reconnects is a new connection and gets every icon again.
  bobPhone.connection->finishWriting();
  // Lets the server remove the old connection, and what it remembers of the icons sent there,
  // before the same device connects again.
  harness.run();
  auto bobAgain = harness.connectAuthenticated(bob, "192.168.1.21:50001");
  harness.server->publishAppIcon("com.example.notes", Bytes{1, 2, 3});
  harness.run();
  EXPECT_EQ(kindsOf(bobAgain.newPackets()), (std::vector<int>{10}));
}

TEST(RemoteFrameStreamServerClosingTest, AFailedSendRemovesItsConnection) {
  FrameServerHarness harness;
  harness.startServer();
  auto ada = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  auto bob = harness.pair("DEVICE-2", "PHONE-2", "Bob");
  auto adaPhone = harness.connectAuthenticated(ada);
  auto bobPhone = harness.connectAuthenticated(bob, "192.168.1.21:50000");
  bobPhone.newPackets();
  // Only Ada's next send fails, so the first broadcast breaks her connection while Bob's copy goes
  // out.
  adaPhone.connection->failNextSend(TransportError{EPIPE, "Broken pipe"});
  harness.server->publish(RemoteWindowListMessage{});
  harness.server->publish(RemoteWindowListMessage{});
  harness.run();
  // The transport's error text becomes the reason for closing. The second broadcast must not
  // report her again, and Bob still receives both.
  EXPECT_EQ(harness.closed, (Closed{{adaPhone.id, "DEVICE-1", "Broken pipe"}}));
  EXPECT_EQ(kindsOf(bobPhone.newPackets()), (std::vector<int>{2, 2}));
  EXPECT_EQ(harness.statuses.back().clients.size(), 1u);
}

}  // namespace
}  // namespace quillmere
