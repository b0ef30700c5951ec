// What a connection may cost the host: caps on unauthenticated connections, and the bound on
// what waits for a client that does not read.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/ConnectionLimits.h"
#include "streaming/FrameServerTestHarness.h"
#include "streaming/RemoteFrameStreamServer.h"

namespace quillmere {
namespace {

using frametest::Closed;
using frametest::FakePhone;
using frametest::FrameServerHarness;
using frametest::kindsOf;

const std::string kEvicted = "Too many connections waiting to authenticate.";
const std::string kStalled = "Client stopped taking data.";
const std::string kTooMuch = "Too much data waiting for the client.";

TEST(ConnectionLimitsTest, WhichUnauthenticatedConnectionsMakeRoom) {
  // Small caps show the rule: 4 in all, 2 from one address. Ids name address and accept order.
  ConnectionLimits limits;
  limits.maximumUnauthenticatedConnections = 4;
  limits.maximumUnauthenticatedConnectionsPerAddress = 2;
  auto from = [](std::string address, std::uint64_t serial, bool evictable = true) {
    return UnauthenticatedConnection{address + std::to_string(serial), address, serial, evictable};
  };
  struct Case {
    std::string name;
    std::vector<UnauthenticatedConnection> connections;  // the new one included
    std::string newAddress;
    std::vector<std::string> evicted;
  };
  const std::vector<Case> cases{
      {"within both caps", {from("a", 1), from("b", 2), from("a", 3)}, "a", {}},
      {"third from one address: its oldest goes", {from("a", 1), from("b", 2), from("a", 3), from("a", 4)}, "a", {"a1"}},
      {"a pairing connection is never the one", {from("a", 1, false), from("a", 2), from("a", 3)}, "a", {"a2"}},
      {"the newest goes when all others wait for pairing",
       {from("a", 1, false), from("a", 2, false), from("a", 3)},
       "a",
       {"a3"}},
      {"fifth in all: the oldest of the address holding the most",
       {from("a", 1), from("b", 2), from("b", 3), from("c", 4), from("d", 5)},
       "d",
       {"b2"}},
      {"fifth in all, addresses level: the oldest of them",
       {from("c", 1), from("a", 2), from("b", 3), from("c", 4), from("a", 5)},
       "a",
       {"c1"}},
      {"per address first, then the total holds",
       {from("a", 1), from("b", 2), from("b", 3), from("a", 4), from("a", 5)},
       "a",
       {"a1"}},
      {"the address holding the most waits only for pairing",
       {from("b", 1, false), from("b", 2, false), from("a", 3), from("c", 4), from("d", 5)},
       "d",
       {"a3"}},
      {"unknown addresses form one group", {from("", 1), from("", 2), from("", 3)}, "", {"1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connectionsToEvict(c.connections, c.newAddress, limits), c.evicted);
  }
}

TEST(ConnectionLimitsTest, AddressOfAnEndpoint) {
  EXPECT_EQ(addressOfEndpoint("192.168.1.20:50512"), "192.168.1.20");
  EXPECT_EQ(addressOfEndpoint("fe80::1%en0:50512"), "fe80::1%en0");
  EXPECT_EQ(addressOfEndpoint("2001:db8::7:443"), "2001:db8::7");
  EXPECT_EQ(addressOfEndpoint(""), "");
}

TEST(RemoteFrameStreamServerLimitsTest, ANewConnectionOverTheCapClosesTheOldestStaleAttempt) {
  FrameServerHarness harness;
  harness.startServer();
  auto device = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  const std::string address = "192.168.1.20";
  int port = 40000;
  auto next = [&] { return address + ":" + std::to_string(port++); };

  // The oldest waits for a pairing approval; fifteen more just sit there.
  FakePhone pairing = harness.connect(next(), "PHONE-9");
  pairing.send(TestPhone::envelopeBody(PairingRequest{"OFFER-1", pairing.phone.identity(), Date{1735689600.0}, "p"}));
  std::vector<FakePhone> stale;
  for (int i = 0; i < 15; ++i) stale.push_back(harness.connect(next(), "PHONE-" + std::to_string(10 + i)));
  harness.run();
  ASSERT_EQ(harness.pairingRequests.size(), 1u);
  EXPECT_TRUE(harness.closed.empty());
  // Other addresses have caps of their own.
  FakePhone elsewhere = harness.connect("192.168.1.77:40000", "PHONE-77");
  EXPECT_TRUE(harness.closed.empty());

  // A phone that authenticates at once is the seventeenth from the address: the oldest stale
  // attempt makes room, and the phone, once in, no longer counts.
  FakePhone phone = harness.connectAuthenticated(device, next());
  EXPECT_EQ(harness.closed, (Closed{{stale[0].id, std::nullopt, kEvicted}}));
  FakePhone later = harness.connect(next(), "PHONE-40");
  EXPECT_EQ(harness.closed.size(), 1u);
  FakePhone latest = harness.connect(next(), "PHONE-41");
  EXPECT_EQ(harness.closed, (Closed{{stale[0].id, std::nullopt, kEvicted}, {stale[1].id, std::nullopt, kEvicted}}));
  EXPECT_TRUE(stale[0].connection->isCancelled());
  EXPECT_FALSE(pairing.connection->isCancelled());
  EXPECT_FALSE(phone.connection->isCancelled());
  EXPECT_FALSE(elsewhere.connection->isCancelled());
}

TEST(RemoteFrameStreamServerLimitsTest, AllUnauthenticatedConnectionsAreCappedAtSixtyFour) {
  FrameServerHarness harness;
  harness.startServer();
  std::vector<FakePhone> phones;
  // Sixteen from each of four addresses, then one from a fifth.
  for (int i = 0; i < 64; ++i) {
    phones.push_back(harness.connect("10.0.0." + std::to_string(1 + i % 4) + ":" + std::to_string(40000 + i),
                                     "PHONE-" + std::to_string(i)));
  }
  EXPECT_TRUE(harness.closed.empty());
  phones.push_back(harness.connect("10.0.0.9:40000", "PHONE-X"));
  EXPECT_EQ(harness.closed, (Closed{{phones[0].id, std::nullopt, kEvicted}}));
}

RemoteWindowListMessage windowList(int version) {
  RemoteWindowListMessage list;
  RemoteWindowSummary window;
  window.id = static_cast<std::uint32_t>(version);
  window.title = "Window " + std::to_string(version);
  list.windows = {window};
  return list;
}

RemoteClipboardMessage clipboard(int version, std::size_t size = 8) {
  return RemoteClipboardMessage{RemoteClipboardMessage::ContentKind::plainText,
                                std::to_string(version) + std::string(size, 'c'), static_cast<std::uint64_t>(version)};
}

DeveloperActivityEvent activity(int version, std::size_t size = 8) {
  DeveloperActivityEvent event;
  event.id = "EVENT-" + std::to_string(version);
  event.kind = "buildFinished";
  event.message = std::string(size, 'm');
  return event;
}

Image wallpaper(int version) {
  const int side = 4 * version;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side * side * 4), 0x80);
  return Image::makeBGRA(side, side, std::move(pixels), AlphaInfo::noneSkipFirst);
}

// Packet kind and body, as a phone reads them.
std::pair<int, Bytes> contentOf(const std::optional<Packet>& packet) {
  if (!packet || packet->size() < 5) return {-1, {}};
  return {(*packet)[4], Bytes(packet->begin() + 5, packet->end())};
}

// Two authenticated phones: one that falls behind, one that keeps up.
struct TwoPhones {
  TwoPhones() {
    harness.startServer();
    auto ada = harness.pair("DEVICE-1", "PHONE-1", "Ada");
    auto bob = harness.pair("DEVICE-2", "PHONE-2", "Bob");
    behind.emplace(harness.connectAuthenticated(ada));
    reader.emplace(harness.connectAuthenticated(bob, "192.168.1.21:50000"));
    behind->newPackets();
    reader->newPackets();
  }

  // The behind phone stops taking data with the hand-off amount already on its way.
  void fallBehind() {
    behind->connection->holdSends();
    server().publish(activity(0, ConnectionOutbox::kHandOffBytes));
    harness.run();
  }
  void catchUp() {
    behind->connection->releaseSends();
    harness.run();
  }

  RemoteFrameStreamServer& server() { return *harness.server; }

  FrameServerHarness harness;
  std::optional<FakePhone> behind;
  std::optional<FakePhone> reader;
};

TEST(RemoteFrameStreamServerLimitsTest, AWaitingStatePacketIsReplacedByItsNewerVersion) {
  struct Case {
    std::string name;
    std::function<void(RemoteFrameStreamServer&, int)> publish;
    std::function<std::optional<Packet>(int)> packet;
  };
  const std::vector<Case> cases{
      {"window list", [](auto& s, int v) { s.publish(windowList(v)); },
       [](int v) { return makeMessagePacket(RemotePacketKind::windowList, windowList(v)); }},
      {"host session status",
       [](auto& s, int v) { s.publish(RemoteHostSessionStatusMessage{v == 2, true, false, std::nullopt}); },
       [](int v) {
         return makeMessagePacket(RemotePacketKind::hostSessionStatus,
                                  RemoteHostSessionStatusMessage{v == 2, true, false, std::nullopt});
       }},
      {"focused input",
       [](auto& s, int v) {
         RemoteFocusedInputMessage input;
         input.windowID = static_cast<std::uint32_t>(v);
         s.publish(input);
       },
       [](int v) {
         RemoteFocusedInputMessage input;
         input.windowID = static_cast<std::uint32_t>(v);
         return makeMessagePacket(RemotePacketKind::focusedInput, input);
       }},
      {"menu tree",
       [](auto& s, int v) {
         RemoteMenuTreeMessage tree;
         tree.generation = static_cast<std::uint64_t>(v);
         s.publish(tree);
       },
       [](int v) {
         RemoteMenuTreeMessage tree;
         tree.generation = static_cast<std::uint64_t>(v);
         return makeMessagePacket(RemotePacketKind::menuTree, tree);
       }},
      {"device controls",
       [](auto& s, int v) {
         RemoteDeviceControlsMessage controls;
         controls.generation = static_cast<std::uint64_t>(v);
         s.publish(controls);
       },
       [](int v) {
         RemoteDeviceControlsMessage controls;
         controls.generation = static_cast<std::uint64_t>(v);
         return makeMessagePacket(RemotePacketKind::deviceControls, controls);
       }},
      {"clipboard", [](auto& s, int v) { s.publish(clipboard(v)); },
       [](int v) { return makeMessagePacket(RemotePacketKind::clipboard, clipboard(v)); }},
      {"wallpaper", [](auto& s, int v) { s.publishWallpaper(wallpaper(v)); },
       [](int v) { return makeImagePacket(RemotePacketKind::wallpaper, wallpaper(v)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoPhones phones;
    phones.fallBehind();
    c.publish(phones.server(), 1);
    c.publish(phones.server(), 2);
    phones.harness.run();
    phones.catchUp();
    auto packets = phones.behind->newPackets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].kind, 7);
    EXPECT_EQ(std::pair(static_cast<int>(packets[1].kind), packets[1].body), contentOf(c.packet(2)));
    // A phone that keeps up gets both.
    EXPECT_EQ(kindsOf(phones.reader->newPackets()), (std::vector<int>{7, packets[1].kind, packets[1].kind}));
  }
}

TEST(RemoteFrameStreamServerLimitsTest, PacketsKeepTheirOrderAndOnlyStateIsReplaced) {
  TwoPhones phones;
  phones.fallBehind();
  RemoteFrameStreamServer& server = phones.server();
  server.publish(windowList(1));
  server.publish(clipboard(1));
  server.publish(windowList(2));
  server.publish(clipboard(2));
  server.publish(RemoteInstalledAppsMessage{});
  server.publish(activity(1));
  server.publish(activity(2));
  server.publish(windowList(3));
  phones.harness.run();
  phones.catchUp();
  auto packets = phones.behind->newPackets();
  // What waits goes out before anything published after it; the newest window list waited at the
  // place of the first one.
  ASSERT_EQ(kindsOf(packets), (std::vector<int>{7, 2, 13, 22, 7, 7, 2}));
  EXPECT_EQ(packets[1].body, contentOf(makeMessagePacket(RemotePacketKind::windowList, windowList(2))).second);
  EXPECT_EQ(packets[2].body, contentOf(makeMessagePacket(RemotePacketKind::clipboard, clipboard(2))).second);
  EXPECT_EQ(packets[6].body, contentOf(makeMessagePacket(RemotePacketKind::windowList, windowList(3))).second);
  EXPECT_EQ(kindsOf(phones.reader->newPackets()), (std::vector<int>{7, 2, 13, 2, 13, 22, 7, 7, 2}));
  EXPECT_TRUE(phones.harness.closed.empty());
}

TEST(RemoteFrameStreamServerLimitsTest, MoreThanSixteenMebibytesWaitingClosesTheConnection) {
  TwoPhones phones;
  RemoteFrameStreamServer& server = phones.server();
  // State packets cannot pile up: each takes the place of the waiting one.
  phones.behind->connection->holdSends();
  for (int i = 0; i < 40; ++i) server.publish(clipboard(i, 1'000'000));
  phones.harness.run();
  EXPECT_TRUE(phones.harness.closed.empty());
  phones.catchUp();
  EXPECT_EQ(kindsOf(phones.behind->newPackets()), (std::vector<int>{13, 13}));

  // Other kinds add up until more than 16 MiB waits: sixteen of a little over 1 MiB.
  phones.behind->connection->holdSends();
  for (int i = 0; i < 15; ++i) server.publish(activity(i, 1024 * 1024));
  phones.harness.run();
  EXPECT_TRUE(phones.harness.closed.empty());
  server.publish(activity(15, 1024 * 1024));
  phones.harness.run();
  EXPECT_EQ(phones.harness.closed, (Closed{{phones.behind->id, "DEVICE-1", kTooMuch}}));
  EXPECT_TRUE(phones.behind->connection->isCancelled());
  EXPECT_FALSE(phones.reader->connection->isCancelled());
}

TEST(RemoteFrameStreamServerLimitsTest, AClientThatTakesNothingForThirtySecondsIsClosed) {
  TwoPhones phones;
  FrameServerHarness& harness = phones.harness;
  // Nothing waits: an idle client stays, however long.
  harness.scheduler.advanceBy(120);
  EXPECT_TRUE(harness.closed.empty());

  // Data waits for both from now; the second takes part of it after 20 s, then nothing more.
  phones.behind->connection->holdSends();
  phones.reader->connection->holdSends();
  phones.server().publish(windowList(1));
  phones.server().publish(activity(1));
  harness.scheduler.advanceBy(20);
  phones.reader->connection->releaseOldestSend();
  harness.scheduler.advanceBy(9.9);
  EXPECT_TRUE(harness.closed.empty());
  harness.scheduler.advanceBy(0.2);
  EXPECT_EQ(harness.closed, (Closed{{phones.behind->id, "DEVICE-1", kStalled}}));
  harness.scheduler.advanceBy(19.7);
  EXPECT_EQ(harness.closed.size(), 1u);
  harness.scheduler.advanceBy(0.4);
  EXPECT_EQ(harness.closed,
            (Closed{{phones.behind->id, "DEVICE-1", kStalled}, {phones.reader->id, "DEVICE-2", kStalled}}));
}

}  // namespace
}  // namespace quillmere
