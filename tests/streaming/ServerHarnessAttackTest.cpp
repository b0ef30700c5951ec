// The server harness as a separate process under the loads a hostile client on the local network
// can make, over loopback: connections that announce large bodies and never send them, a phone
// that never reads, a crowd of idle connections against the descriptor limit, and large bodies
// before authentication. Each attack is bounded in count and time; the assertions are bounds on
// memory and on who gets closed, never timings.

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/DescriptorLimit.h"
#include "support/PhoneSocket.h"
#include "support/TestPhone.h"
#include "support/TestPhoneWire.h"
#include "support/harness/HarnessPhone.h"
#include "support/harness/HarnessProcess.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kMemoryBound = 64ull * 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer adds shadow memory and keeps freed blocks in quarantine, so the harness's
// resident memory says nothing about what the server holds.
constexpr bool kResidentMemoryMeans = false;
#else
constexpr bool kResidentMemoryMeans = true;
#endif

// One of the loopback addresses 127.0.2.1 to 127.0.2.250, so that attackers come from many.
std::string loopbackSource(int index) { return "127.0.2." + std::to_string(1 + index % 250); }

class ServerHarnessAttackTest : public ::testing::Test {
 protected:
  // Starts the harness with these options and pairs a phone with it.
  void startHarness(HarnessProcess::Options options) {
    options.arguments.insert(options.arguments.begin(), {"--port", "0"});
    harness_ = std::make_unique<HarnessProcess>(QUILLMERE_SERVER_HARNESS, std::move(options));
    ASSERT_TRUE(harness_->started());
    auto portText = harness_->waitForPrefix("port=");
    ASSERT_TRUE(portText) << "the harness never listened";
    port_ = static_cast<std::uint16_t>(std::stoi(*portText));
  }

  std::unique_ptr<TestPhone> pairedPhone(const std::string& id) {
    auto phone = std::make_unique<TestPhone>(LocalDeviceIdentity{id, id, QuillmereDeviceKind::iPhone, "iphone"});
    auto paired = pairWithHarness(*harness_, port_, *phone);
    EXPECT_TRUE(paired) << paired.error();
    return paired ? std::move(phone) : nullptr;
  }

  std::unique_ptr<PhoneSocket> logIn(TestPhone& phone, std::optional<int> receiveBuffer = std::nullopt,
                                     std::optional<std::chrono::seconds> patience = std::nullopt) {
    auto socket = std::make_unique<PhoneSocket>(port_, receiveBuffer);
    if (patience) socket->setReceivePatience(*patience);
    if (!socket->connected()) {
      ADD_FAILURE() << "could not connect";
      return nullptr;
    }
    auto replay = logInToHarness(*harness_, phone, *socket);
    EXPECT_TRUE(replay) << replay.error();
    return replay ? std::move(socket) : nullptr;
  }

  std::optional<std::string> closedReason(const TestPhone& phone, std::chrono::milliseconds wait) {
    const std::string prefix = "closed device=" + phone.pairID().value_or("?") + " reason=";
    return harness_->waitForPrefix(prefix, 0, wait);
  }

  // A phone that will stop reading (its receive window kept small) and one that reads, both in.
  void logInStalledAndReader() {
    stalled_ = pairedPhone("PHONE-STALLED");
    reader_ = pairedPhone("PHONE-READER");
    ASSERT_TRUE(stalled_ && reader_);
    stalledSocket_ = logIn(*stalled_, 4096);
    readerSocket_ = logIn(*reader_);
    ASSERT_TRUE(stalledSocket_ && readerSocket_);
  }

  bool readerRoundTrip(const std::string& token) {
    return handoffRoundTrip(*readerSocket_, *reader_->session(), token);
  }

  void expectPeakMemoryBelowBound() {
    if (!kResidentMemoryMeans) return;
    auto resident = harness_->residentBytes();
    ASSERT_TRUE(resident);
    EXPECT_LT(*resident, kMemoryBound) << "resident MiB: " << *resident / (1024 * 1024);
  }

  std::unique_ptr<HarnessProcess> harness_;
  std::uint16_t port_ = 0;
  std::unique_ptr<TestPhone> stalled_;
  std::unique_ptr<TestPhone> reader_;
  std::unique_ptr<PhoneSocket> stalledSocket_;
  std::unique_ptr<PhoneSocket> readerSocket_;
};

// A header is all it takes to make a host reserve the body it announces, unless the buffer grows
// with what arrives and bodies before authentication are small.
TEST_F(ServerHarnessAttackTest, ConnectionsThatAnnounceBodiesAndSendNoneCostLittle) {
  ASSERT_NO_FATAL_FAILURE(startHarness({}));
  auto phone = pairedPhone("PHONE-ATTACK-1");
  ASSERT_TRUE(phone);

  // 1,000 announce the largest frame there is: each is refused at its header.
  std::vector<std::unique_ptr<PhoneSocket>> largest;
  for (int i = 0; i < 1000; ++i) {
    largest.push_back(std::make_unique<PhoneSocket>(port_, std::nullopt, loopbackSource(i).c_str()));
    ASSERT_TRUE(largest.back()->connected()) << i;
    ASSERT_TRUE(largest.back()->write(TestPhoneWire::header(1'048'600)));
  }
  // 1,000 more announce the largest frame allowed before authentication and send a little of it.
  std::vector<std::unique_ptr<PhoneSocket>> allowed;
  const Bytes start = [] {
    Bytes bytes = TestPhoneWire::header(65'536);
    bytes.resize(bytes.size() + 100, '{');
    return bytes;
  }();
  for (int i = 0; i < 1000; ++i) {
    allowed.push_back(std::make_unique<PhoneSocket>(port_, std::nullopt, loopbackSource(i).c_str()));
    ASSERT_TRUE(allowed.back()->connected()) << i;
    ASSERT_TRUE(allowed.back()->write(start));
  }
  for (auto& socket : largest) EXPECT_TRUE(socket->closedByHost());
  expectPeakMemoryBelowBound();

  // No announced body was ever taken in, and a paired phone gets in and talks. The host may still
  // be closing the crowd (seconds under the sanitizers on a busy machine), so the phone waits longer.
  auto socket = logIn(*phone, std::nullopt, 60s);
  ASSERT_TRUE(socket);
  EXPECT_TRUE(handoffRoundTrip(*socket, *phone->session(), "after-the-crowd"));
  EXPECT_TRUE(harness_->linesStartingWith("closed device=- reason=Invalid client message.").empty());
  expectPeakMemoryBelowBound();
}

// A phone that asks for window lists without end and never reads is closed once it has taken
// nothing for the stalled time (shortened here); the other phone's round trip goes on throughout.
TEST_F(ServerHarnessAttackTest, APhoneThatNeverReadsIsClosedWhileAnotherKeepsItsRoundTrip) {
  ASSERT_NO_FATAL_FAILURE(startHarness({{"--stalled-seconds", "3"}, std::nullopt}));
  ASSERT_NO_FATAL_FAILURE(logInStalledAndReader());

  std::atomic<bool> done{false};
  std::thread writer([&] {
    const std::string request = controlEnvelopeBody(RemoteControlMessage::Kind::requestWindowList);
    while (!done && stalledSocket_->write(TestPhoneWire::sealedFrame(*stalled_->session(), request))) {
    }
  });
  const auto deadline = SteadyClock::now() + 30s;
  int trips = 0;
  std::optional<std::string> reason;
  while (!reason && SteadyClock::now() < deadline) {
    ASSERT_TRUE(readerRoundTrip("trip-" + std::to_string(trips))) << trips;
    ++trips;
    expectPeakMemoryBelowBound();
    reason = closedReason(*stalled_, 50ms);
  }
  done = true;
  ::shutdown(stalledSocket_->fd(), SHUT_RDWR);
  writer.join();

  EXPECT_EQ(reason, "Client stopped taking data.");
  EXPECT_GE(trips, 10);
  EXPECT_TRUE(readerRoundTrip("after"));
  EXPECT_FALSE(closedReason(*reader_, 0ms));
}

// Run by hand for the figures (--gtest_also_run_disabled_tests): the same flood with the server's
// own stalled time, watched until the phone is closed. It states no bounds.
TEST_F(ServerHarnessAttackTest, DISABLED_WindowListFloodWithoutReadingFigures) {
  ASSERT_NO_FATAL_FAILURE(startHarness({}));
  ASSERT_NO_FATAL_FAILURE(logInStalledAndReader());
  const auto startResident = harness_->residentBytes();
  ASSERT_TRUE(startResident);

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> written{0};
  std::thread writer([&] {
    const std::string request = controlEnvelopeBody(RemoteControlMessage::Kind::requestWindowList);
    while (!done && stalledSocket_->write(TestPhoneWire::sealedFrame(*stalled_->session(), request))) ++written;
  });
  const auto start = SteadyClock::now();
  std::uint64_t peakResident = *startResident;
  int trips = 0;
  int failedTrips = 0;
  std::optional<std::string> reason;
  while (!reason && SteadyClock::now() - start < 60s) {
    if (readerRoundTrip("trip-" + std::to_string(trips))) {
      ++trips;
    } else {
      ++failedTrips;
    }
    if (auto resident = harness_->residentBytes()) peakResident = std::max(peakResident, *resident);
    reason = closedReason(*stalled_, 50ms);
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  done = true;
  ::shutdown(stalledSocket_->fd(), SHUT_RDWR);
  writer.join();
  std::cout << "[ figures  ] window-list flood without reading: " << written.load() << " requests written in "
            << seconds << " s; resident memory " << *startResident / (1024 * 1024) << " MiB at start, peak "
            << peakResident / (1024 * 1024) << " MiB; closed: " << reason.value_or("no") << "; other phone: " << trips
            << " round trips, " << failedTrips << " failed\n";
}

// Data of a kind that is never replaced piles up for a phone that never reads, until more than
// 16 MiB waits; a phone that reads takes the same data and stays.
TEST_F(ServerHarnessAttackTest, APhoneThatNeverReadsIsClosedOnceTooMuchWaits) {
  ASSERT_NO_FATAL_FAILURE(startHarness({}));
  ASSERT_NO_FATAL_FAILURE(logInStalledAndReader());

  // One megabyte at a time, each taken by the reader before the next is published.
  std::optional<std::string> reason;
  for (int i = 0; i < 30 && !reason; ++i) {
    ASSERT_TRUE(harness_->command("flood 1 1000000 activity"));
    ASSERT_TRUE(harness_->waitForPrefix("flooded ", static_cast<std::size_t>(i)));
    ASSERT_TRUE(readerRoundTrip("trip-" + std::to_string(i))) << i;
    expectPeakMemoryBelowBound();
    reason = closedReason(*stalled_, 0ms);
  }
  EXPECT_EQ(reason, "Too much data waiting for the client.");
  EXPECT_TRUE(readerRoundTrip("after"));
  EXPECT_FALSE(closedReason(*reader_, 0ms));
}

// The harness starts with the usual soft limit of 1,024 descriptors and raises it, as the host
// does; idle connections beyond the caps make room for a phone that authenticates at once. The
// crowd opens connections faster than one address may, so the rate is lifted for this test.
TEST_F(ServerHarnessAttackTest, APairedPhoneLogsInWhileIdleConnectionsPressOnTheDescriptorLimit) {
  raiseDescriptorLimit();
  rlimit ours{};
  ::getrlimit(RLIMIT_NOFILE, &ours);
  if (ours.rlim_cur < 2000) GTEST_SKIP() << "this process cannot hold the crowd";

  ASSERT_NO_FATAL_FAILURE(startHarness({{"--connections-per-second", "0"}, 1024}));
  auto limit = harness_->descriptorLimit();
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->rlim_cur, limit->rlim_max);
  auto phone = pairedPhone("PHONE-PRESSED");
  ASSERT_TRUE(phone);

  // Idle attempts from the phone's own address and from many others.
  std::vector<std::unique_ptr<PhoneSocket>> idle;
  for (int i = 0; i < 1200; ++i) {
    const std::string source = i % 2 ? loopbackSource(i) : std::string("127.0.0.1");
    idle.push_back(std::make_unique<PhoneSocket>(port_, std::nullopt, source.c_str()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  for (int login = 0; login < 11; ++login) {
    SCOPED_TRACE(login);
    for (int i = 0; i < 40; ++i) {
      idle.push_back(std::make_unique<PhoneSocket>(port_));
      ASSERT_TRUE(idle.back()->connected());
    }
    // The host may still be taking in the crowd (seconds under the sanitizers on a busy machine).
    auto socket = logIn(*phone, std::nullopt, 60s);
    ASSERT_TRUE(socket);
    EXPECT_TRUE(handoffRoundTrip(*socket, *phone->session(), "login-" + std::to_string(login)));
  }
  EXPECT_FALSE(
      harness_->linesStartingWith("closed device=- reason=Too many connections waiting to authenticate.").empty());
}

// A body's length before authentication and then nothing, or a byte a second: the connection is
// closed for the body's deadline (2 s from its length), not left for the first message's 10 s.
TEST_F(ServerHarnessAttackTest, ABodyThatNeverComesInFullIsClosedAtItsDeadline) {
  ASSERT_NO_FATAL_FAILURE(startHarness({}));
  PhoneSocket silent(port_, std::nullopt, loopbackSource(0).c_str());
  PhoneSocket trickling(port_, std::nullopt, loopbackSource(1).c_str());
  ASSERT_TRUE(silent.connected() && trickling.connected());
  ASSERT_TRUE(silent.write(TestPhoneWire::header(300)));
  ASSERT_TRUE(trickling.write(TestPhoneWire::header(300)));
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int i = 0; i < 15 && !done; ++i) {
      std::this_thread::sleep_for(1s);
      if (!done && !trickling.write(Bytes{'{'})) break;
    }
  });
  const std::string notInTime = "closed device=- reason=Unauthenticated message not read in time.";
  EXPECT_TRUE(harness_->waitForLine([&](const std::string& line) { return line == notInTime; }, 20s, 1));
  done = true;
  trickle.join();
  EXPECT_TRUE(silent.closedByHost());
  EXPECT_TRUE(trickling.closedByHost());
  EXPECT_TRUE(harness_->linesStartingWith("closed device=- reason=Authentication timed out.").empty());
}

// Bodies of 1 MiB before authentication are refused at their header, so none of them is read or
// parsed, and an authenticated phone keeps its round trip meanwhile.
TEST_F(ServerHarnessAttackTest, LargeBodiesBeforeAuthenticationAreRefusedAtTheirHeader) {
  ASSERT_NO_FATAL_FAILURE(startHarness({}));
  auto phone = pairedPhone("PHONE-ROUNDTRIP");
  ASSERT_TRUE(phone);
  auto socket = logIn(*phone);
  ASSERT_TRUE(socket);

  const std::string prefix = R"({"kind":"control","padding":")";
  const Bytes frame = TestPhoneWire::frame(prefix + std::string(1'048'600 - prefix.size() - 2, 'x') + "\"}");
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 8; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < 5; ++i) {
        PhoneSocket sender(port_, std::nullopt, loopbackSource(s).c_str());
        if (!sender.connected()) continue;
        sender.write(frame);
        if (sender.closedByHost()) ++refused;
      }
    });
  }
  for (int trip = 0; trip < 20; ++trip) {
    EXPECT_TRUE(handoffRoundTrip(*socket, *phone->session(), "trip-" + std::to_string(trip)));
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(refused.load(), 40);
  EXPECT_TRUE(harness_->linesStartingWith("closed device=- reason=Unauthenticated control message.").empty());
}

}  // namespace
}  // namespace quillmere
