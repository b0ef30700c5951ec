/*
 * Exercises the stream server against a fake transport and a hand-driven clock, after two tests of
 * the status type alone. The harness holds the configuration, the transport, the scheduler and the
 * recorded statuses and closings. A test starts the server, makes a listener or phone do
 * something, lets the work through with run() or advanceBy(), and compares what was recorded.
 * Table tests build a fresh harness for each case, so no listener, timer or status carries over.
 */
#include "streaming/RemoteFrameStreamServer.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/FrameServerTestHarness.h"

namespace quillmere {
namespace {

using frametest::Closed;
using frametest::FrameServerHarness;

// Names port 58224, so it fits only tests that leave the harness on its default bundle identifier.
const std::string kInUseText =
    "Port 58224 is already in use. Quit the other Quillmere copy, then this host will retry automatically.";

FrameServerStatus onlineNoClients(std::uint16_t port = 58224) { return FrameServerStatus::online(port, {}); }

// One client gets the singular wording and none gets the connection hint rather than a count of
// zero. A failure's message is passed through unchanged, even when it is empty.
TEST(FrameServerStatusTest, DescriptionTexts) {
  struct Case {
    FrameServerStatus status;
    std::string text;
  };
  auto client = [](std::string name) { return ConnectedFrameClient{"ID-" + name, name, "iphone"}; };
  const std::vector<Case> cases{
      {FrameServerStatus::online(58224, {}), "Listening on port 58224. Use Connect to Mac on cellular or Tailscale."},
      {FrameServerStatus::online(58224, {client("a")}), "1 iPhone connection on port 58224."},
      {FrameServerStatus::online(58224, {client("a"), client("b")}), "2 iPhone connections on port 58224."},
      {FrameServerStatus::online(1025, {client("a"), client("b"), client("c")}), "3 iPhone connections on port 1025."},
      {FrameServerStatus::failed("Invalid stream port."), "Invalid stream port."},
      {FrameServerStatus::failed(""), ""},
      {FrameServerStatus::offline(), "The stream service is not running."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.description(), c.text);
}

// Comparing raw bytes would put "BOBBY" before "bob", as capitals come first in ASCII. Ignoring
// case, "bob" is a prefix of "bobby" and so leads.
TEST(FrameServerStatusTest, ClientsSortByNameIgnoringCase) {
  std::vector<ConnectedFrameClient> clients{{"1", "bob", "iphone"},
                                            {"2", "Alice", "ipad"},
                                            {"3", "carol", "iphone"},
                                            {"4", "Émile", "iphone"},
                                            {"5", "BOBBY", "iphone"}};
  sortConnectedFrameClients(clients);
  std::vector<std::string> names;
  for (const auto& c : clients) names.push_back(c.displayName);
  EXPECT_EQ(names, (std::vector<std::string>{"Alice", "bob", "BOBBY", "carol", "Émile"}));
}

// Only the exact ".dev" identifier honours the setting, and only from 1025 to 65535; otherwise it
// falls back to 58225. Other identifiers, the empty one and ".devel" included, get 58224 whatever
// the setting says.
TEST(RemoteFrameStreamServerTest, ListeningPortFollowsBuildAndSetting) {
  struct Case {
    std::string bundleIdentifier;
    // Wider than a port so that out-of-range settings can be tried. Cut to 16 bits, 70000 would
    // become 4464 and -1 would become 65535, both of which look like valid ports; the range check
    // has to come before the narrowing.
    std::int64_t setting;
    std::uint16_t port;
  };
  const std::vector<Case> cases{
      {"com.tarbowick.Quillmere", 1025, 58224},
      {"com.tarbowick.Quillmere", 0, 58224},
      {"", 1025, 58224},
      {"com.tarbowick.Quillmere.dev", 1025, 1025},
      {"com.tarbowick.Quillmere.dev", 65535, 65535},
      {"com.tarbowick.Quillmere.dev", 1024, 58225},
      {"com.tarbowick.Quillmere.dev", 0, 58225},
      {"com.tarbowick.Quillmere.dev", 70000, 58225},
      {"com.tarbowick.Quillmere.dev", -1, 58225},
      {"com.tarbowick.Quillmere.devel", 2000, 58224},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundleIdentifier + " " + std::to_string(c.setting));
    FrameServerHarness harness;
    harness.configuration.bundleIdentifier = c.bundleIdentifier;
    harness.developmentStreamPort = c.setting;
    harness.startServer();
    auto requested = harness.transport.requestedListeners();
    // An assertion that stops the test, because the next line indexes the list.
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0].port, c.port);
    ASSERT_FALSE(harness.statuses.empty());
    EXPECT_EQ(harness.statuses.back(), onlineNoClients(c.port));
  }
}

// The listener was requested while the setting was 4000, yet the status published when the phone
// connects says 5000: the port in a status comes from the setting at that moment, not from a value
// kept since the start.
TEST(RemoteFrameStreamServerTest, PortSettingIsReadAgainAtEveryStatus) {
  FrameServerHarness harness;
  harness.configuration.bundleIdentifier = "com.tarbowick.Quillmere.dev";
  harness.developmentStreamPort = 4000;
  harness.startServer();
  harness.developmentStreamPort = 5000;
  // This phone has not authenticated, so the client list in the new status is still empty.
  auto phone = harness.connect();
  EXPECT_EQ(harness.statuses.back(), onlineNoClients(5000));
}

// The name is "Quillmere ", then the localized name, then " (Dev)" for the development build. A
// missing or empty localized name is replaced by the host name, which keeps its ".local" ending.
TEST(RemoteFrameStreamServerTest, AdvertisedServiceName) {
  struct Case {
    std::string bundleIdentifier;
    std::optional<std::string> localizedName;
    std::string name;
  };
  const std::vector<Case> cases{
      {"com.tarbowick.Quillmere", "Studio", "Quillmere Studio"},
      {"com.tarbowick.Quillmere.dev", "Studio", "Quillmere Studio (Dev)"},
      {"com.tarbowick.Quillmere", std::nullopt, "Quillmere studio.local"},
      {"com.tarbowick.Quillmere.dev", "", "Quillmere studio.local (Dev)"},
  };
  for (const auto& c : cases) {
    FrameServerHarness harness;
    harness.configuration.bundleIdentifier = c.bundleIdentifier;
    // Capturing the case by reference works because the table outlives the harness built inside
    // the loop.
    harness.configuration.hostInfo = [&c] {
      HostInfoInputs inputs;
      inputs.localizedName = c.localizedName;
      inputs.hostName = "studio.local";
      return inputs;
    };
    harness.startServer();
    auto requested = harness.transport.requestedListeners();
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0].serviceName, c.name);
    EXPECT_EQ(requested[0].serviceType, "_quillmere._tcp");
    EXPECT_EQ(requested[0].serviceDomain, "local.");
    EXPECT_TRUE(requested[0].allowPeerToPeer);
  }
}

TEST(RemoteFrameStreamServerTest, StartWithAListenerInPlacePublishesOnlineAndMakesNothingNew) {
  FrameServerHarness harness;
  // Without a ready report the first start publishes nothing, so the one status expected below can
  // only come from the second start.
  harness.transport.setListenersBecomeReady(false);
  harness.startServer();
  EXPECT_TRUE(harness.statuses.empty());
  harness.server->start(harness.handlers());
  harness.run();
  EXPECT_EQ(harness.transport.requestedListeners().size(), 1u);
  EXPECT_EQ(harness.statuses, std::vector<FrameServerStatus>{onlineNoClients()});
}

// The first failure is published at once and the retry comes at 2.00 seconds, not at 1.99. The
// retry drops peer-to-peer, which the first request had asked for.
TEST(RemoteFrameStreamServerTest, AddressInUseRetriesOnceTwoSecondsLaterWithoutPeerToPeer) {
  FrameServerHarness harness;
  harness.transport.failNextListener(addressInUseError());
  harness.startServer();
  EXPECT_EQ(harness.statuses, std::vector<FrameServerStatus>{FrameServerStatus::failed(kInUseText)});
  EXPECT_EQ(harness.statuses.back().description(), kInUseText);

  harness.scheduler.advanceBy(1.99);
  EXPECT_EQ(harness.transport.requestedListeners().size(), 1u);
  harness.scheduler.advanceBy(0.01);
  auto requested = harness.transport.requestedListeners();
  ASSERT_EQ(requested.size(), 2u);
  EXPECT_TRUE(requested[0].allowPeerToPeer);
  EXPECT_FALSE(requested[1].allowPeerToPeer);
  EXPECT_EQ(harness.statuses.back(), onlineNoClients());

  // Once the second listener is ready, no further attempt may follow.
  harness.scheduler.advanceBy(30);
  EXPECT_EQ(harness.transport.requestedListeners().size(), 2u);
}

// The first failure sets a retry for 2.0 seconds, and the second start fails at 0.5. A second
// timer would fire at 2.5 and make a fourth request; instead the total stays at three: two starts
// and one retry.
TEST(RemoteFrameStreamServerTest, APendingRetryIsNotDoubled) {
  FrameServerHarness harness;
  harness.transport.failNextListener(addressInUseError());
  harness.transport.failNextListener(addressInUseError());
  harness.startServer();
  harness.scheduler.advanceBy(0.5);
  harness.server->start(harness.handlers());  // fails again while the retry is pending
  // Brings the clock to 2.0, which shows that the second failure did not push the first retry back
  // either.
  harness.scheduler.advanceBy(1.5);
  EXPECT_EQ(harness.transport.requestedListeners().size(), 3u);
  EXPECT_EQ(harness.statuses.back(), onlineNoClients());
  harness.scheduler.advanceBy(10);
  EXPECT_EQ(harness.transport.requestedListeners().size(), 3u);
  // Requests that failed outright are not counted as listeners, so only the retry's one remains.
  EXPECT_EQ(harness.transport.listenerCount(), 1u);
}

// The start at 0.5 seconds succeeds while a retry is due at 2.0. If that retry still fired, it
// would request a third listener beside the working one.
TEST(RemoteFrameStreamServerTest, ListenerReadyCancelsAPendingRetry) {
  FrameServerHarness harness;
  harness.transport.failNextListener(addressInUseError());
  harness.startServer();
  harness.scheduler.advanceBy(0.5);
  harness.server->start(harness.handlers());
  harness.run();
  EXPECT_EQ(harness.statuses.back(), onlineNoClients());
  harness.scheduler.advanceBy(10);
  EXPECT_EQ(harness.transport.requestedListeners().size(), 2u);
  EXPECT_EQ(harness.transport.listenerCount(), 1u);
  EXPECT_FALSE(harness.transport.lastListener()->isCancelled());
}

// An address in use is handled alike in the waiting and failed states: the listener is cancelled
// and a retry follows. With other errors a waiting listener is left in place and a failed one is
// cancelled, neither with a retry. A cancellation from outside reports offline, and setup reports
// nothing.
TEST(RemoteFrameStreamServerTest, ListenerStates) {
  const TransportError denied{EACCES, "Permission denied"};
  struct Case {
    std::string name;
    TransportListenerState state;
    std::optional<TransportError> error;
    std::vector<FrameServerStatus> statuses;  // right after the state
    bool listenerCancelled;
    // Counts cancelled listeners too: 1 means there was no retry, 2 is the original plus its
    // replacement.
    std::size_t listenersAfterTenSeconds;
  };
  const std::vector<Case> cases{
      {"waiting, address in use",
       TransportListenerState::waiting,
       addressInUseError(),
       {FrameServerStatus::failed(kInUseText)},
       true,
       2},
      {"failed, address in use",
       TransportListenerState::failed,
       addressInUseError(),
       {FrameServerStatus::failed(kInUseText)},
       true,
       2},
      {"waiting, other error",
       TransportListenerState::waiting,
       denied,
       {FrameServerStatus::failed("Permission denied")},
       false,
       1},
      {"failed, other error",
       TransportListenerState::failed,
       denied,
       {FrameServerStatus::failed("Permission denied")},
       true,
       1},
      {"cancelled by the system",
       TransportListenerState::cancelled,
       std::nullopt,
       {FrameServerStatus::offline()},
       false,
       1},
      {"setup", TransportListenerState::setup, std::nullopt, {}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameServerHarness harness;
    // Keeps the ready state from publishing an online status, so the recorded statuses come from
    // the reported state alone.
    harness.transport.setListenersBecomeReady(false);
    harness.startServer();
    auto listener = harness.transport.lastListener();
    listener->reportState(c.state, c.error);
    harness.run();
    EXPECT_EQ(harness.statuses, c.statuses);
    EXPECT_EQ(listener->isCancelled(), c.listenerCancelled);
    harness.scheduler.advanceBy(10);
    EXPECT_EQ(harness.transport.listenerCount(), c.listenersAfterTenSeconds);
    if (c.listenersAfterTenSeconds == 2) {
      EXPECT_FALSE(harness.transport.requestedListeners().back().allowPeerToPeer);
    }
  }
}

// Stopping and starting again replaces the listener, and events from the replaced one must be
// ignored. Acting on this failure would publish it over the online status and set a retry, which
// would show up as a third listener within the five seconds.
TEST(RemoteFrameStreamServerTest, AnOldListenersLateEventsTouchNothing) {
  FrameServerHarness harness;
  harness.startServer();
  auto first = harness.transport.lastListener();
  harness.server->stop(std::nullopt, false);
  harness.server->start(harness.handlers());
  harness.run();
  auto second = harness.transport.lastListener();
  ASSERT_NE(first, second);
  auto before = harness.statuses;
  first->reportState(TransportListenerState::failed, addressInUseError());
  harness.run();
  EXPECT_EQ(harness.statuses, before);
  EXPECT_FALSE(second->isCancelled());
  harness.scheduler.advanceBy(5);
  EXPECT_EQ(harness.transport.listenerCount(), 2u);
}

// Stopping drops both the pending retry and the fallback that came with it: the next start asks
// for peer-to-peer again, where the retry would have gone without it.
TEST(RemoteFrameStreamServerTest, StopThenStartListensAgainWithPeerToPeer) {
  FrameServerHarness harness;
  harness.transport.failNextListener(addressInUseError());
  harness.startServer();
  harness.server->stop(std::nullopt, false);
  harness.scheduler.advanceBy(5);  // the pending retry went with the stop
  EXPECT_EQ(harness.transport.requestedListeners().size(), 1u);
  harness.server->start(harness.handlers());
  harness.run();
  auto requested = harness.transport.requestedListeners();
  ASSERT_EQ(requested.size(), 2u);
  EXPECT_TRUE(requested[1].allowPeerToPeer);
  EXPECT_EQ(harness.statuses.back(), onlineNoClients());
}

// A connection has ten seconds to send its first message. The act comes at 5 seconds, the first
// check at 9.99 and the deciding one at 10.00. A pairing request is enough to lift the limit, even
// though it does not authenticate the phone.
TEST(RemoteFrameStreamServerTest, FirstMessageTimeout) {
  struct Case {
    std::string name;
    std::function<void(FrameServerHarness&, frametest::FakePhone&)> act;  // at 5 s
    bool closedAtTenSeconds;
  };
  const std::vector<Case> cases{
      {"silent", [](FrameServerHarness&, frametest::FakePhone&) {}, true},
      {"pairing request",
       [](FrameServerHarness&, frametest::FakePhone& phone) {
         PairingRequest request{"OFFER", phone.phone.identity(), Date{1735689600.0}, "proof"};
         phone.send(TestPhone::envelopeBody(request));
       },
       false},
      {"authenticated",
       [](FrameServerHarness& harness, frametest::FakePhone& phone) {
         auto device = harness.pair("DEVICE-1", "PHONE-1", "Ada");
         phone.phone.adoptPairing(device.id, device.sharedSecret);
         phone.send(phone.authRequestBody());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameServerHarness harness;
    harness.startServer();
    auto phone = harness.connect();
    harness.scheduler.advanceBy(5);
    c.act(harness, phone);
    harness.scheduler.advanceBy(4.99);
    EXPECT_TRUE(harness.closed.empty());
    harness.scheduler.advanceBy(0.01);
    if (c.closedAtTenSeconds) {
      EXPECT_EQ(harness.closed, (Closed{{phone.id, std::nullopt, "Authentication timed out."}}));
      EXPECT_TRUE(phone.connection->isCancelled());
    } else {
      // Goes far beyond the limit, to show that the timer was dropped and not merely restarted.
      harness.scheduler.advanceBy(60);
      EXPECT_TRUE(harness.closed.empty());
    }
  }
}

// A failed or waiting transport passes its error text on as the reason; waiting counts as an end
// here, not as a pause. A cancellation, a close by the peer and a failed read give no reason.
TEST(RemoteFrameStreamServerTest, EveryWayAConnectionEndsIsReportedOnce) {
  struct Case {
    std::string name;
    std::function<void(FakeTransportConnection&)> end;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases{
      {"transport failed",
       [](FakeTransportConnection& c) {
         c.reportState(TransportConnectionState::failed, TransportError{ECONNRESET, "Connection reset by peer"});
       },
       "Connection reset by peer"},
      {"transport waiting",
       [](FakeTransportConnection& c) {
         c.reportState(TransportConnectionState::waiting, TransportError{ENETDOWN, "Network is down"});
       },
       "Network is down"},
      {"transport cancelled", [](FakeTransportConnection& c) { c.reportState(TransportConnectionState::cancelled); },
       std::nullopt},
      {"peer closed", [](FakeTransportConnection& c) { c.finishWriting(); }, std::nullopt},
      {"peer closed mid-body",
       [](FakeTransportConnection& c) {
         // The header announces ten bytes but only four follow, so the close arrives with a
         // message half read. It is reported like any other close by the peer.
         c.write(TestPhoneWire::header(10));
         c.write(asBytes("{\"ki"));
         c.finishWriting();
       },
       std::nullopt},
      {"read failed",
       [](FakeTransportConnection& c) {
         // This error text is not passed on, unlike that of a failed connection state.
         c.failReceive(TransportError{EIO, "Input/output error"});
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameServerHarness harness;
    harness.startServer();
    auto phone = harness.connect();
    c.end(*phone.connection);
    harness.run();
    // Whatever follows (the cancellation the removal causes, the timeout) reports nothing more.
    phone.connection->reportState(TransportConnectionState::cancelled);
    // Runs past the ten-second limit for a first message, so a timer left behind would add a
    // second entry to the closings.
    harness.scheduler.advanceBy(20);
    EXPECT_EQ(harness.closed, (Closed{{phone.id, std::nullopt, c.reason}}));
    EXPECT_TRUE(phone.connection->isCancelled());
    EXPECT_EQ(harness.statuses.back(), onlineNoClients());
  }
}

// Bob connects first but Alice is listed first, since the order follows names and not arrival. The
// third phone is connected yet unauthenticated, so it appears neither in the list nor in the count
// of the description.
TEST(RemoteFrameStreamServerTest, StatusFollowsConnectionsAndListsClientsByName) {
  FrameServerHarness harness;
  harness.startServer();
  auto bob = harness.pair("DEVICE-B", "PHONE-B", "bob");
  auto alice = harness.pair("DEVICE-A", "PHONE-A", "Alice");
  auto bobPhone = harness.connectAuthenticated(bob);
  auto alicePhone = harness.connectAuthenticated(alice);
  auto unauthenticated = harness.connect("192.168.1.30:40000", "PHONE-C");

  ASSERT_FALSE(harness.statuses.empty());
  // Refers into the recorded statuses, so it may dangle once another status is appended; after the
  // next event the last status is fetched anew.
  const auto& online = harness.statuses.back();
  ASSERT_EQ(online.kind, FrameServerStatus::Kind::online);
  ASSERT_EQ(online.clients.size(), 2u);
  EXPECT_EQ(online.clients[0], (ConnectedFrameClient{alicePhone.id, "Alice", "iphone"}));
  EXPECT_EQ(online.clients[1], (ConnectedFrameClient{bobPhone.id, "bob", "iphone"}));
  EXPECT_EQ(online.description(), "2 iPhone connections on port 58224.");

  // Closing the phone's side is enough to take Bob off the list, and the status that follows
  // carries Alice alone.
  bobPhone.connection->finishWriting();
  harness.run();
  EXPECT_EQ(harness.statuses.back().clients, std::vector<ConnectedFrameClient>({{alicePhone.id, "Alice", "iphone"}}));
}

}  // namespace
}  // namespace quillmere
