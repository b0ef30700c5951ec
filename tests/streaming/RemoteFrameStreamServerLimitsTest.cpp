// What a connection may cost the host: the rate of new connections from one address, caps on
// unauthenticated connections, the bound on what a connection's messages may hold waiting for the
// coordinator, and the bound on what waits for a client that does not read.

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/ConnectionLimits.h"
#include "streaming/FrameServerTestHarness.h"
#include "streaming/RemoteFrameStreamServer.h"
#include "support/LoopbackCrowd.h"

namespace quillmere {
namespace {

using frametest::Closed;
using frametest::FakePhone;
using frametest::FrameServerHarness;
using frametest::kindsOf;

const std::string kEvicted = "Too many connections waiting to authenticate.";
const std::string kStalled = "Client stopped taking data.";
const std::string kTooMuch = "Too much data waiting for the client.";
const std::string kNotReadInTime = "Unauthenticated message not read in time.";
const std::string kInvalidMessage = "Invalid client message.";

// A JSON body of exactly `length` bytes: `object` with a member of many small objects added.
std::string paddedBody(std::string object, std::size_t length) {
  std::string padding = R"(,"padding":[{"a":0})";
  while (object.size() + padding.size() + 16 < length) padding += R"(,{"a":0})";
  object.pop_back();
  object += padding + "]}";
  object.resize(length, ' ');
  return object;
}

TEST(ConnectionLimitsTest, WhichUnauthenticatedConnectionsMakeRoom) {
  // Small caps show the rule: 4 in all, 2 from one address. Ids name address and accept order.
  ConnectionLimits limits;
  limits.maximumUnauthenticatedConnections = 4;
  limits.maximumUnauthenticatedConnectionsPerAddress = 2;
  auto from = [](std::string address, std::uint64_t serial, bool evictable = true, std::size_t knocking = 0) {
    return UnauthenticatedConnection{address + std::to_string(serial), address, serial, evictable, knocking};
  };
  struct Case {
    std::string name;
    std::vector<UnauthenticatedConnection> connections;  // the new one included
    std::string newAddress;
    std::vector<std::string> evicted;
  };
  const std::vector<Case> cases{
      {"within both caps", {from("a", 1), from("b", 2), from("a", 3)}, "a", {}},
      {"third from one address: its oldest goes",
       {from("a", 1), from("b", 2), from("a", 3), from("a", 4)},
       "a",
       {"a1"}},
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
      // A crowd of many addresses holding one each, and a phone that knocked once: the crowd makes
      // room among its own, the newest of it included.
      {"fifth in all: the address knocking hardest, though another holds more",
       {from("p", 1), from("b", 2, true, 6), from("c", 3, true, 5), from("c", 4, true, 5), from("d", 5, true, 5)},
       "d",
       {"b2"}},
      {"fifth in all, the phone the oldest: the crowd's oldest",
       {from("p", 1), from("b", 2, true, 7), from("c", 3, true, 7), from("d", 4, true, 7), from("e", 5, true, 7)},
       "e",
       {"b2"}},
      {"fifth in all, the crowd's only connection the newest: it goes",
       {from("p", 1), from("q", 2), from("r", 3), from("s", 4), from("e", 5, true, 1)},
       "e",
       {"e5"}},
      {"knocking alike: the address holding the most",
       {from("p", 1, true, 2), from("b", 2, true, 2), from("b", 3, true, 2), from("c", 4), from("d", 5)},
       "d",
       {"b2"}},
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

TEST(ConnectionLimitsTest, WhomAnAddressCountsAs) {
  struct Case {
    std::string address;
    std::string peer;
  };
  const std::vector<Case> cases{
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%en0", "fe80::%en0/64"},
      {"fe80::2%en1", "fe80::%en1/64"},
      {"::1", "::/64"},
      {"", ""},
      {"studio.local", "studio.local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(peerOfAddress(c.address), c.peer);
  }
}

TEST(ConnectionRateLimiterTest, EachAddressHasABurstAndARate) {
  ConnectionLimits limits;
  limits.connectionBurstPerAddress = 3;
  limits.connectionsPerSecondPerAddress = 2;
  struct Attempt {
    std::string address;
    double time;
    bool admitted;
  };
  const std::vector<Attempt> attempts{
      {"a", 0, true},     {"a", 0, true},   {"a", 0, true},    {"a", 0, false},   // the burst, then nothing
      {"b", 0, true},                                                             // another address has its own
      {"a", 0.25, false}, {"a", 0.5, true}, {"a", 0.5, false},                    // one more each half second
      {"a", 10, true},    {"a", 10, true},  {"a", 10, true},   {"a", 10, false},  // refilled to the burst, no more
  };
  ConnectionRateLimiter limiter(limits);
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(limiter.admit(attempts[i].address, attempts[i].time), attempts[i].admitted);
  }

  limits.connectionsPerSecondPerAddress = 0;
  ConnectionRateLimiter unlimited(limits);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(unlimited.admit("a", 0));
}

// How hard an address knocks: every connection it opens or tries to open, fading at one a second,
// beyond the last one. A phone that connects once a second or less never knocks harder than none.
TEST(ConnectionRateLimiterTest, AnAddressKnocksHarderTheFasterItConnects) {
  ConnectionLimits limits;
  ConnectionRateLimiter limiter(limits);
  struct Knocker {
    std::string address;
    double perSecond;
  };
  const std::vector<Knocker> knockers{{"phone", 1}, {"slow", 0.5}, {"twice", 2}, {"crowd", 1000}};
  struct Expected {
    double time;
    std::vector<std::size_t> knocking;
  };
  // Those that open more than one a second climb by the excess each second, up to 31 (the burst of 32, less one).
  const std::vector<Expected> expected{{1.25, {0, 0, 0, 31}}, {5.25, {0, 0, 4, 31}}, {10.25, {0, 0, 9, 31}}};
  std::vector<double> nextOpen(knockers.size(), 0);
  std::size_t checked = 0;
  for (double time = 0; checked < expected.size(); time += 0.001) {
    for (std::size_t k = 0; k < knockers.size(); ++k) {
      if (time + 1e-9 < nextOpen[k]) continue;
      limiter.admit(knockers[k].address, time);
      nextOpen[k] += 1 / knockers[k].perSecond;
    }
    if (time + 1e-9 >= expected[checked].time) {
      SCOPED_TRACE(expected[checked].time);
      for (std::size_t k = 0; k < knockers.size(); ++k) {
        EXPECT_EQ(limiter.knocking(knockers[k].address, time), expected[checked].knocking[k]) << knockers[k].address;
      }
      ++checked;
    }
  }
  // Once the crowd has gone, its knocking fades.
  const double end = expected.back().time;
  EXPECT_EQ(limiter.knocking("crowd", end + 19.5), 11u);
  EXPECT_EQ(limiter.knocking("crowd", end + 40), 0u);
  EXPECT_EQ(limiter.knocking("never", end), 0u);
}

// Addresses whose bucket has refilled are forgotten, so a crowd of ever new addresses keeps the
// table small; an address still short of shares is remembered.
TEST(ConnectionRateLimiterTest, RefilledAddressesAreForgotten) {
  ConnectionLimits limits;
  limits.connectionBurstPerAddress = 2;
  limits.connectionsPerSecondPerAddress = 1;
  ConnectionRateLimiter limiter(limits);
  // 2,000 new addresses a second for five seconds, each taking one share.
  for (int i = 0; i < 10'000; ++i) {
    const double time = i * 0.0005;
    EXPECT_TRUE(limiter.admit("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), time));
    if (i == 5000) {
      EXPECT_TRUE(limiter.admit("held", time));
      EXPECT_TRUE(limiter.admit("held", time));
    }
    if (i == 6800) {
      EXPECT_FALSE(limiter.admit("held", time));
    }
  }
  EXPECT_LT(limiter.trackedAddresses(), 5000u);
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
       [](auto& s, int v) {
         s.publish(RemoteHostSessionStatusMessage{v == 2, true, false, std::nullopt});
       },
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

// Inbound flow: what a connection's messages may hold waiting for the coordinator.

std::string flowControlBody(const RemoteControlMessage& message) {
  RemoteClientEnvelope envelope;
  envelope.kind = RemoteClientEnvelope::Kind::control;
  envelope.control = message;
  return frametest::bodyOf(envelope);
}

RemoteControlMessage flowMessage(RemoteControlMessage::Kind kind, std::uint64_t sequence, double x = 0.5) {
  RemoteControlMessage message;
  message.kind = kind;
  message.normalizedX = x;
  message.sequenceNumber = sequence;
  return message;
}

// A coordinator that holds on to every control message's completion, as one that types a text
// does until the typing is over; it starts the harness's server with the limits configured.
struct HeldControls {
  explicit HeldControls(FrameServerHarness& harness) {
    harness.makeServer();
    auto handlers = harness.handlers();
    handlers.controlHandler = [this](const std::string& id, const RemoteControlMessage& message,
                                     RemoteFrameStreamServer::ControlCompletion done) {
      handed.push_back({id, message});
      held.push_back(std::move(done));
    };
    harness.server->start(std::move(handlers));
    harness.run();
  }
  // Completes the oldest held message.
  void finishOne() {
    auto done = std::move(held.front());
    held.pop_front();
    done();
  }
  // Completes one at a time, letting the server go on after each, until none is held.
  void finishAll(FrameServerHarness& harness) {
    while (!held.empty()) {
      finishOne();
      harness.run();
    }
  }
  std::vector<std::uint64_t> sequencesOf(const std::string& id) const {
    std::vector<std::uint64_t> sequences;
    for (const auto& [from, message] : handed) {
      if (from == id) sequences.push_back(message.sequenceNumber);
    }
    return sequences;
  }

  std::vector<std::pair<std::string, RemoteControlMessage>> handed;
  std::deque<RemoteFrameStreamServer::ControlCompletion> held;
};

TEST(RemoteFrameStreamServerLimitsTest, AConnectionAtItsWaitingBoundIsNotReadUntilItsMessagesAreDone) {
  FrameServerHarness harness;
  harness.configuration.limits.maximumWaitingMessages = 6;
  harness.configuration.limits.maximumHandedMessages = 2;
  HeldControls coordinator(harness);
  auto ada = harness.connectAuthenticated(harness.pair("DEVICE-1", "PHONE-1", "Ada"));
  auto bob = harness.connectAuthenticated(harness.pair("DEVICE-2", "PHONE-2", "Bob"), "192.168.1.21:50000");

  for (std::uint64_t i = 0; i < 10; ++i) {
    auto kind = i % 2 ? RemoteControlMessage::Kind::pointerUp : RemoteControlMessage::Kind::pointerDown;
    ada.sendSealed(flowControlBody(flowMessage(kind, i)));
  }
  harness.run();
  // Two in the coordinator's hands, four waiting in the server: Ada is not read any more.
  EXPECT_EQ(coordinator.sequencesOf(ada.id), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_FALSE(ada.connection->isServerReading());

  // Bob is read and handed over meanwhile.
  bob.sendSealed(flowControlBody(flowMessage(RemoteControlMessage::Kind::requestWindowList, 100)));
  harness.run();
  EXPECT_EQ(coordinator.sequencesOf(bob.id), (std::vector<std::uint64_t>{100}));
  EXPECT_TRUE(bob.connection->isServerReading());

  // Each completion, from whichever thread, hands over the next one and lets one more be read.
  std::thread([&coordinator] { coordinator.finishOne(); }).join();
  harness.run();
  EXPECT_EQ(coordinator.sequencesOf(ada.id), (std::vector<std::uint64_t>{0, 1, 2}));
  coordinator.finishAll(harness);
  EXPECT_EQ(coordinator.sequencesOf(ada.id), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(ada.connection->isServerReading());
  EXPECT_TRUE(harness.closed.empty());
}

TEST(RemoteFrameStreamServerLimitsTest, WaitingMovesAndScrollsMergeWhilePressesKeysAndTextKeepTheirPlace) {
  FrameServerHarness harness;
  harness.configuration.limits.maximumHandedMessages = 1;
  HeldControls coordinator(harness);
  auto ada = harness.connectAuthenticated(harness.pair("DEVICE-1", "PHONE-1", "Ada"));

  using Kind = RemoteControlMessage::Kind;
  RemoteControlMessage scrollBy = flowMessage(Kind::scroll, 0);
  scrollBy.scrollPhase = RemoteControlMessage::ScrollPhase::changed;
  scrollBy.scrollDeltaY = 3;
  RemoteControlMessage typing = flowMessage(Kind::textInput, 9);
  typing.text = "hello";
  std::vector<RemoteControlMessage> sent{flowMessage(Kind::pointerDown, 1, 0.1), flowMessage(Kind::pointerMove, 2, 0.2),
                                         flowMessage(Kind::pointerMove, 3, 0.3), flowMessage(Kind::pointerMove, 4, 0.4),
                                         flowMessage(Kind::pointerUp, 5, 0.4)};
  for (std::uint64_t i = 6; i < 9; ++i) {
    scrollBy.sequenceNumber = i;
    sent.push_back(scrollBy);
  }
  sent.push_back(typing);
  sent.push_back(flowMessage(Kind::pointerMove, 10, 0.9));
  for (const auto& message : sent) ada.sendSealed(flowControlBody(message));
  harness.run();
  coordinator.finishAll(harness);

  RemoteControlMessage scrolled = scrollBy;
  scrolled.scrollDeltaY = 9;
  std::vector<RemoteControlMessage> handed;
  for (const auto& [id, message] : coordinator.handed) handed.push_back(message);
  EXPECT_EQ(handed, (std::vector<RemoteControlMessage>{flowMessage(Kind::pointerDown, 1, 0.1),
                                                       flowMessage(Kind::pointerMove, 4, 0.4),
                                                       flowMessage(Kind::pointerUp, 5, 0.4), scrolled, typing,
                                                       flowMessage(Kind::pointerMove, 10, 0.9)}));
}

// Unlock requests, clipboard texts, push registrations, handoff resolutions and pairing requests
// wait for the coordinator as control messages do, and count the same way.
TEST(RemoteFrameStreamServerLimitsTest, EveryMessageForTheCoordinatorCountsUntilItsHandlerIsDone) {
  using Done = RemoteFrameStreamServer::MessageCompletion;
  struct Case {
    std::string name;
    std::string body;
    bool authenticated;
    // A clipboard text is applied before anything after it is read; pairing requests reach the
    // coordinator one at a time from all connections.
    std::size_t handedAtOnce;
  };
  const std::vector<Case> cases{
      {"unlock request", R"({"kind":"unlockRequest","unlockRequest":{"password":"pw","sequenceNumber":1}})", true, 3},
      {"push registration", R"({"kind":"pushRegistration","pushRegistration":{}})", true, 3},
      {"handoff resolution",
       R"({"kind":"control","control":{"kind":"resolveHandoff","normalizedX":0,"normalizedY":0,)"
       R"("sequenceNumber":1,"scrollDeltaX":0,"scrollDeltaY":0,"handoffToken":"T"}})",
       true, 3},
      {"clipboard text", R"({"kind":"clipboard","clipboard":{"kind":"plainText","text":"x","sequenceNumber":1}})", true,
       1},
      {"pairing request", "", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameServerHarness harness;
    harness.configuration.limits.maximumWaitingMessages = 3;
    harness.makeServer();
    std::deque<Done> held;
    auto hold = [&held](Done done) { held.push_back(std::move(done)); };
    auto handlers = harness.handlers();
    handlers.unlockHandler = [&](const RemoteUnlockRequestMessage&, Done done) { hold(std::move(done)); };
    handlers.clipboardHandler = [&](const RemoteClipboardMessage&, Done done) { hold(std::move(done)); };
    handlers.pairingRequestHandler = [&](const std::string&, const PairingRequest&, const std::optional<std::string>&,
                                         Done done) { hold(std::move(done)); };
    harness.server->start(handlers);
    harness.server->setPushHandlers([&](const PairedDevice&, const RemotePushRegistrationMessage&,
                                        Done done) { hold(std::move(done)); },
                                    [&](const std::string&, const std::string&, Done done) { hold(std::move(done)); });
    harness.run();
    auto phone = c.authenticated ? harness.connectAuthenticated(harness.pair("DEVICE-1", "PHONE-1", "Ada"))
                                 : harness.connect("192.168.1.30:40000", "PHONE-9");
    for (int i = 0; i < 5; ++i) {
      if (c.authenticated) {
        phone.sendSealed(c.body);
      } else {
        phone.send(TestPhone::envelopeBody(PairingRequest{"OFFER-1", phone.phone.identity(), Date{1735689600.0}, "p"}));
      }
    }
    harness.run();
    EXPECT_EQ(held.size(), c.handedAtOnce);
    EXPECT_FALSE(phone.connection->isServerReading());
    held.pop_front();  // dropped uncalled: done as well
    harness.run();
    EXPECT_EQ(held.size(), c.handedAtOnce);
    while (!held.empty()) {
      held.front()();
      held.pop_front();
      harness.run();
    }
    EXPECT_TRUE(phone.connection->isServerReading());
    EXPECT_TRUE(harness.closed.empty());
  }
}

TEST(RemoteFrameStreamServerLimitsTest, MessagesStillWaitingWhenThePhoneLeavesAreDropped) {
  FrameServerHarness harness;
  harness.configuration.limits.maximumHandedMessages = 1;
  HeldControls coordinator(harness);
  auto ada = harness.connectAuthenticated(harness.pair("DEVICE-1", "PHONE-1", "Ada"));
  for (std::uint64_t i = 0; i < 5; ++i) {
    ada.sendSealed(flowControlBody(flowMessage(RemoteControlMessage::Kind::pointerMove, i)));
  }
  ada.sendSealed(flowControlBody(flowMessage(RemoteControlMessage::Kind::pointerDown, 5)));
  ada.connection->finishWriting();
  harness.run();
  ASSERT_EQ(harness.closed.size(), 1u);
  // Nobody is left to act for; the completion that comes late changes nothing.
  coordinator.finishOne();
  harness.run();
  EXPECT_EQ(coordinator.sequencesOf(ada.id), (std::vector<std::uint64_t>{0}));
}

// Anyone may ask to pair, so a crowd's pairing requests wait in the server, a few at a time in
// the coordinator's hands, and only a request the coordinator keeps for the person at the
// computer protects its connection from being closed to make room.
TEST(RemoteFrameStreamServerLimitsTest, PairingRequestsReachTheCoordinatorAFewAtATime) {
  using Done = RemoteFrameStreamServer::MessageCompletion;
  FrameServerHarness harness;
  harness.configuration.limits.maximumHandedPairingRequests = 2;
  harness.makeServer();
  std::vector<std::string> handed;
  std::deque<Done> held;
  auto handlers = harness.handlers();
  handlers.pairingRequestHandler = [&](const std::string& id, const PairingRequest&, const std::optional<std::string>&,
                                       Done done) {
    handed.push_back(id);
    held.push_back(std::move(done));
  };
  harness.server->start(handlers);
  harness.run();
  auto ada = harness.pair("DEVICE-1", "PHONE-1", "Ada");

  std::vector<FakePhone> crowd;
  for (int i = 0; i < 5; ++i) {
    crowd.push_back(harness.connect("10.0.0." + std::to_string(1 + i) + ":40000", "PHONE-" + std::to_string(10 + i)));
    crowd.back().send(
        TestPhone::envelopeBody(PairingRequest{"OFFER-1", crowd.back().phone.identity(), Date{1735689600.0}, "p"}));
  }
  harness.run();
  EXPECT_EQ(handed, (std::vector<std::string>{crowd[0].id, crowd[1].id}));
  // A paired phone's authentication does not wait for them.
  auto phone = harness.connectAuthenticated(ada, "192.168.1.20:50000");
  EXPECT_FALSE(harness.authenticatedReports.empty());

  // The coordinator answered the first at once; the second it keeps.
  harness.server->sendPairingResponse(crowd[0].id, PairingResponse{});
  held.front()();
  held.pop_front();
  held.front()();
  held.pop_front();
  harness.run();
  EXPECT_EQ(handed, (std::vector<std::string>{crowd[0].id, crowd[1].id, crowd[2].id, crowd[3].id}));

  // Sixteen newer connections from the address of a kept request and of one still in the
  // coordinator's hands: the one in hands may go, the kept one stays.
  for (const std::string address : {"10.0.0.2", "10.0.0.3"}) {
    for (int i = 0; i < 16; ++i) harness.connect(address + ":" + std::to_string(41000 + i), "PHONE-X");
  }
  EXPECT_FALSE(harness.closedReportFor(crowd[1].id));
  auto evicted = harness.closedReportFor(crowd[2].id);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->reason, kEvicted);
}

// A crowd from more addresses than the cap of connections waiting to authenticate (made 16 here,
// with 4 from one address, and 25 addresses, so that the test runs quickly): each address opens
// connections as fast as it may, sends `frame` on each at once (or nothing) and holds it for 3 s,
// while a paired phone from an address of its own connects once a second and authenticates. How
// long each of the phone's authentications took, in virtual seconds.
std::vector<double> authenticateThroughACrowdOfAddresses(const Bytes& frame) {
  FrameServerHarness harness;
  harness.configuration.limits.maximumUnauthenticatedConnections = 16;
  harness.configuration.limits.maximumUnauthenticatedConnectionsPerAddress = 4;
  harness.startServer();
  auto ada = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  auto listener = harness.transport.lastListener();
  std::deque<std::pair<std::shared_ptr<FakeTransportConnection>, double>> held;
  std::vector<std::optional<FakePhone>> phones;
  std::vector<double> began;
  std::vector<double> took;
  const int ticksPerSecond = 32;
  for (int tick = 0; tick < 4 * ticksPerSecond; ++tick) {
    const double time = harness.scheduler.clock().steadySeconds();
    // Twice what an address may open a second, so that it opens all it may.
    for (int address = 0; address < 25; ++address) {
      auto connection = listener->connect("10.1.0." + std::to_string(1 + address) + ":" + std::to_string(1024 + tick));
      if (!frame.empty()) connection->write(frame);
      held.emplace_back(std::move(connection), time);
    }
    while (!held.empty() && held.front().second + 3 <= time) {
      held.front().first->finishWriting();
      held.pop_front();
    }
    if (tick % ticksPerSecond == 0 && tick > 0) {
      phones.emplace_back(harness.connect("192.168.1.20:" + std::to_string(50000 + tick), ada.peerDeviceID));
      phones.back()->phone.adoptPairing(ada.id, ada.sharedSecret);
      phones.back()->send(phones.back()->authRequestBody());
      began.push_back(time);
    }
    harness.scheduler.advanceBy(1.0 / ticksPerSecond);
    for (std::size_t i = 0; i < phones.size(); ++i) {
      if (!phones[i]) continue;
      const bool in = std::any_of(harness.authenticatedReports.begin(), harness.authenticatedReports.end(),
                                  [&](const auto& report) { return report.id == phones[i]->id; });
      if (in) took.push_back(harness.scheduler.clock().steadySeconds() - began[i]);
      if (in || phones[i]->connection->isCancelled()) phones[i].reset();
    }
  }
  return took;
}

// However the crowd fills the cap, the phone's connection is not the one closed: the crowd makes
// room among its own, and the phone's short request goes ahead of longer bodies, or among the
// crowd's short ones in turn.
TEST(RemoteFrameStreamServerLimitsTest, APairedPhoneAuthenticatesWhileMoreAddressesThanTheCapFillIt) {
  struct Crowd {
    std::string name;
    Bytes frame;
  };
  const std::vector<Crowd> crowds{
      {"4,096 bytes that are no request", TestPhoneWire::frame(test::noRequestOfSize(4096))},
      {"nothing", {}},
      {"an authentication request that fails", TestPhoneWire::frame(test::strangersAuthRequestBody())},
      {"the longest short body",
       TestPhoneWire::frame(test::noRequestOfSize(ConnectionLimits{}.smallUnauthenticatedBodyLength))},
  };
  for (const auto& crowd : crowds) {
    SCOPED_TRACE(crowd.name);
    const std::vector<double> took = authenticateThroughACrowdOfAddresses(crowd.frame);
    EXPECT_EQ(took.size(), 3u);
    for (double seconds : took) EXPECT_LT(seconds, 0.25);
  }
}

// Connection rate: an address that opens connections faster than a phone does.

TEST(RemoteFrameStreamServerLimitsTest, ConnectionsBeyondAnAddresssRateAreClosedBeforeAnyWork) {
  FrameServerHarness harness;
  harness.configuration.limits.connectionBurstPerAddress = 3;
  harness.configuration.limits.connectionsPerSecondPerAddress = 2;
  harness.startServer();
  const auto statusesBefore = harness.statuses.size();
  std::vector<FakePhone> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(harness.connect("192.168.1.50:" + std::to_string(40000 + i), "PHONE-1"));
  FakePhone refused = harness.connect("192.168.1.50:40003", "PHONE-2");
  FakePhone elsewhere = harness.connect("192.168.1.51:40000", "PHONE-3");

  for (auto& phone : taken) EXPECT_EQ(kindsOf(phone.all), (std::vector<int>{14}));
  EXPECT_EQ(kindsOf(elsewhere.all), (std::vector<int>{14}));
  // No challenge, no report, no status: the refused connection cost nothing but its closing.
  EXPECT_TRUE(refused.connection->isCancelled());
  EXPECT_TRUE(refused.all.empty());
  EXPECT_TRUE(harness.closed.empty());
  EXPECT_EQ(harness.statuses.size(), statusesBefore);

  harness.scheduler.advanceBy(0.5);
  FakePhone later = harness.connect("192.168.1.50:40004", "PHONE-4");
  EXPECT_EQ(kindsOf(later.all), (std::vector<int>{14}));
}

// One machine may take any number of the addresses of its IPv6 network: they share one allowance
// and one cap.
TEST(RemoteFrameStreamServerLimitsTest, TheAddressesOfOneIPv6NetworkShareTheLimitsOfOneAddress) {
  FrameServerHarness harness;
  harness.configuration.limits.connectionBurstPerAddress = 3;
  harness.configuration.limits.connectionsPerSecondPerAddress = 2;
  harness.configuration.limits.maximumUnauthenticatedConnectionsPerAddress = 2;
  harness.startServer();
  std::vector<FakePhone> taken;
  for (const char* address : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff::3"}) {
    taken.push_back(harness.connect(std::string(address) + ":40000", "PHONE-X"));
  }
  FakePhone refused = harness.connect("2001:db8:1:2::4:40000", "PHONE-X");
  FakePhone otherNetwork = harness.connect("2001:db8:1:3::1:40000", "PHONE-X");

  EXPECT_TRUE(refused.connection->isCancelled());
  EXPECT_TRUE(refused.all.empty());
  EXPECT_EQ(kindsOf(otherNetwork.all), (std::vector<int>{14}));
  // Two of the network's at once: the third made the first go.
  EXPECT_EQ(harness.closed, (Closed{{taken[0].id, std::nullopt, kEvicted}}));
}

// A crowd that sends and leaves while the host is behind: a connection whose peer has left before
// it is taken costs nothing but its closing.
TEST(RemoteFrameStreamServerLimitsTest, AConnectionWhosePeerLeftBeforeItWasTakenIsClosedBeforeAnyWork) {
  FrameServerHarness harness;
  harness.startServer();
  const auto statusesBefore = harness.statuses.size();
  auto gone = harness.transport.lastListener()->connect("192.168.1.50:40000");
  gone->write(TestPhoneWire::frame(std::string_view("{}")));
  gone->finishWriting();
  harness.run();
  EXPECT_TRUE(gone->isCancelled());
  EXPECT_TRUE(gone->takeReceived().empty());
  EXPECT_TRUE(harness.closed.empty());
  EXPECT_EQ(harness.statuses.size(), statusesBefore);
}

// Only a change of the clients reaches the coordinator: connections that come and go without
// authenticating leave the status as it was.
TEST(RemoteFrameStreamServerLimitsTest, UnauthenticatedConnectionsComingAndGoingLeaveTheStatusAlone) {
  FrameServerHarness harness;
  harness.startServer();
  const auto statusesBefore = harness.statuses.size();
  for (int i = 0; i < 3; ++i) {
    auto phone = harness.connect("192.168.1.60:" + std::to_string(40000 + i), "PHONE-" + std::to_string(i));
    phone.connection->finishWriting();
    harness.run();
  }
  EXPECT_EQ(harness.closed.size(), 3u);
  EXPECT_EQ(harness.statuses.size(), statusesBefore);
  auto ada = harness.connectAuthenticated(harness.pair("DEVICE-1", "PHONE-1", "Ada"));
  ASSERT_EQ(harness.statuses.size(), statusesBefore + 1);
  EXPECT_EQ(harness.statuses.back().clients.size(), 1u);
}

// Bodies of unauthenticated connections: decoded in turn within a budget, short ones first.

// A server whose unauthenticated bodies may cost `longBodies` of the longest a second.
void startSpendingLongBodies(FrameServerHarness& harness, std::size_t longBodies) {
  harness.configuration.limits.unauthenticatedBodyBytesPerSecond =
      longBodies * harness.configuration.limits.maximumUnauthenticatedFrameLength;
  harness.startServer();
}

// `count` connections from as many addresses, each sending the longest body: `object` of its phone, padded.
std::vector<FakePhone> sendLongBodies(FrameServerHarness& harness, int count,
                                      const std::function<std::string(FakePhone&)>& object) {
  std::vector<FakePhone> crowd;
  for (int i = 0; i < count; ++i) {
    crowd.push_back(harness.connect("10.0.0." + std::to_string(1 + i) + ":40000", "PHONE-" + std::to_string(10 + i)));
    crowd.back().send(paddedBody(object(crowd.back()), harness.configuration.limits.maximumUnauthenticatedFrameLength));
  }
  return crowd;
}

std::string noMessage(FakePhone&) { return R"({"kind":"nothing"})"; }

TEST(RemoteFrameStreamServerLimitsTest, UnauthenticatedBodiesAreDecodedWithinABudgetAndAnAuthenticationGoesFirst) {
  FrameServerHarness harness;
  // Two long bodies at once, then one every half second.
  startSpendingLongBodies(harness, 2);
  auto ada = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  sendLongBodies(harness, 6, noMessage);
  harness.run();
  auto decoded = [&] {
    return std::count_if(harness.closed.begin(), harness.closed.end(),
                         [](const auto& report) { return report.reason == kInvalidMessage; });
  };
  EXPECT_EQ(decoded(), 2);

  // The phone's request, short, waits only for its own share.
  FakePhone phone = harness.connect("192.168.1.20:50000", ada.peerDeviceID);
  phone.phone.adoptPairing(ada.id, ada.sharedSecret);
  phone.send(phone.authRequestBody());
  harness.scheduler.advanceBy(0.01);
  ASSERT_EQ(harness.authenticatedReports.size(), 1u);
  EXPECT_EQ(decoded(), 2);

  harness.scheduler.advanceBy(0.5);
  EXPECT_EQ(decoded(), 3);
  harness.scheduler.advanceBy(0.5);
  EXPECT_EQ(decoded(), 4);
}

TEST(RemoteFrameStreamServerLimitsTest, AWaitingBodyWhosePeerLeftIsDroppedUndecoded) {
  FrameServerHarness harness;
  startSpendingLongBodies(harness, 1);
  auto crowd = sendLongBodies(harness, 3, [](FakePhone& phone) {
    return TestPhone::envelopeBody(PairingRequest{"OFFER-1", phone.phone.identity(), Date{1735689600.0}, "p"});
  });
  // The second leaves while its body waits for its turn.
  crowd[1].connection->finishWriting();
  harness.scheduler.advanceBy(1);
  harness.scheduler.advanceBy(1);

  ASSERT_EQ(harness.pairingRequests.size(), 2u);
  EXPECT_EQ(harness.pairingRequests[0].id, crowd[0].id);
  EXPECT_EQ(harness.pairingRequests[1].id, crowd[2].id);
  EXPECT_EQ(harness.closed, (Closed{{crowd[1].id, std::nullopt, std::nullopt}}));
}

// A body whose turn has come is read within what is left of its deadline: a peer that sends the
// length and then nothing, or a byte a second, is closed 2 s after the length came, not when the
// first message's time is up.
TEST(RemoteFrameStreamServerLimitsTest, ABodyBeingReadKeepsTheDeadlineOfItsLength) {
  struct Case {
    std::string name;
    // The budget has just been spent on another body, so this one waits a second for its turn.
    bool waitsForItsTurn;
    bool trickles;
  };
  const std::vector<Case> cases{
      {"the length and nothing more", false, false},
      {"a byte a second", false, true},
      {"its turn a second after its length, then nothing", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameServerHarness harness;
    startSpendingLongBodies(harness, 1);
    const std::size_t length = harness.configuration.limits.maximumUnauthenticatedFrameLength;
    if (c.waitsForItsTurn) sendLongBodies(harness, 1, noMessage);
    FakePhone slow = harness.connect("192.168.1.30:40000", "PHONE-SLOW");
    slow.connection->write(TestPhoneWire::header(static_cast<std::uint32_t>(length)));
    for (int tenth = 1; tenth <= 25; ++tenth) {
      if (c.trickles && tenth % 10 == 0) slow.connection->write(Bytes{'{'});
      harness.scheduler.advanceBy(0.1);
      const bool closed = slow.connection->isCancelled();
      // Checked a tenth of a second either side of the deadline, not on it.
      if (tenth == 19) {
        EXPECT_FALSE(closed);
      } else if (tenth == 21) {
        EXPECT_TRUE(closed);
      }
    }
    auto report = harness.closedReportFor(slow.id);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->reason, kNotReadInTime);
  }
}

TEST(RemoteFrameStreamServerLimitsTest, ABodyStillWaitingAtItsDeadlineIsDroppedWithItsConnection) {
  FrameServerHarness harness;
  startSpendingLongBodies(harness, 1);
  auto crowd = sendLongBodies(harness, 4, noMessage);
  harness.scheduler.advanceBy(3);
  // One a second: at 0 and 1; at 2 the deadline of the other two has come.
  EXPECT_EQ(harness.closed, (Closed{{crowd[0].id, std::nullopt, kInvalidMessage},
                                    {crowd[1].id, std::nullopt, kInvalidMessage},
                                    {crowd[2].id, std::nullopt, kNotReadInTime},
                                    {crowd[3].id, std::nullopt, kNotReadInTime}}));
}

}  // namespace
}  // namespace quillmere
