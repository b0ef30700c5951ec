// The host as a process under the loads one hostile phone, a program on the desktop or a crowd on
// the local network can make: a paired phone that taps far faster than anyone can, a window with a
// 64 MiB icon, and a crowd that opens connections as fast as it can before authenticating. Each
// load is bounded in count and time; the bounds are generous limits that show the host keeps up,
// or ratios to the display's own answers where the display decides, and the figures are printed
// for comparison. The longer figure runs are bench/host/HostLoadBench's.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/HostUnderLoad.h"
#include "protocol/RemoteControlMessage.h"
#include "support/PhoneVisits.h"
#include "support/TestPhone.h"
#include "support/TestPhoneWire.h"
#include "support/harness/HarnessPhone.h"

namespace quillmere {
namespace {

using namespace e2etest;

constexpr std::uint64_t kMemoryGrowthBound = 64ull * 1024 * 1024;

RemoteControlMessage floodPointerMessage(RemoteControlMessage::Kind kind, std::uint64_t sequence) {
  RemoteControlMessage message;
  message.kind = kind;
  message.normalizedX = 0.5;
  message.normalizedY = 0.5;
  message.sequenceNumber = sequence;
  return message;
}

// What a tap flood did to the host, and how another phone fared meanwhile.
struct TapFloodFigures : RoundTripFigures {
  std::uint64_t sent = 0;
  // The flooding phone's writes failed before the test let it go.
  bool cutOff = false;
  // From the flooding phone's last tap to the answer to its own request after it; only when asked
  // for.
  std::optional<double> drainMilliseconds;

  std::string text() const {
    return fmt::format("{} messages sent; backlog drained in {}; {}", sent,
                       drainMilliseconds ? fmt::format("{:.0f} ms", *drainMilliseconds) : std::string("-"),
                       RoundTripFigures::text());
  }
};

// The other phone was answered throughout, at least `trips` times, each within 250 ms but for one
// in a hundred, and the host's memory stayed bounded.
void expectAnsweredThroughout(const RoundTripFigures& figures, std::size_t trips) {
  EXPECT_EQ(figures.timeouts, 0);
  EXPECT_GE(figures.trips.size(), trips);
  EXPECT_LT(percentileUnderLoad(figures.trips, 0.99), 250 * kLoadSlowdown);
  if (kLoadResidentMemoryMeans) {
    EXPECT_LT(figures.peakResident - figures.startResident, kMemoryGrowthBound);
  }
}

class HostUnderLoadTest : public HostUnderLoad {
 protected:
  // The phone on `socket_` taps (a press and a release) `tapsPerSecond` times a second for
  // `floodTime` and reads nothing, while the other phone asks for the window list every 20 ms and
  // the host's memory is watched: through the flood and `after` it, or, with `awaitDrain`, until
  // the flooding phone's own request after its last tap is answered.
  TapFloodFigures floodWithTaps(int tapsPerSecond, std::chrono::seconds floodTime, std::chrono::seconds after,
                                bool awaitDrain) {
    TapFloodFigures figures;
    const auto startResident = host_->residentBytes();
    if (!startResident) {
      ADD_FAILURE() << "the host's memory cannot be read";
      return figures;
    }
    figures.startResident = figures.peakResident = *startResident;
    const int messagesPerSecond = 2 * tapsPerSecond;
    std::atomic<bool> flooding{true};
    // Set before the test shuts the socket down under a writer that TCP holds back.
    std::atomic<bool> lettingGo{false};
    std::atomic<bool> cutOff{false};
    std::atomic<std::uint64_t> sent{0};
    std::optional<double> drain;
    if (awaitDrain) {
      // What the phone's own kernel holds back is the phone's delay, not the host's: kept small,
      // so that the drain is what the host took in.
      int sendBuffer = 64 * 1024;
      ::setsockopt(socket_->fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    }
    std::thread tapper([&] {
      const auto start = SteadyClock::now();
      std::uint64_t sequence = 0;
      while (flooding && SteadyClock::now() - start < floodTime) {
        // Paced in batches: as many as are due by now.
        const auto due = static_cast<std::uint64_t>(millisecondsSinceUnderLoad(start) * messagesPerSecond / 1000);
        // The figures run stops on time even within a batch that TCP held back.
        while (sequence < due && flooding && (!awaitDrain || SteadyClock::now() - start < floodTime)) {
          auto kind = sequence % 2 ? RemoteControlMessage::Kind::pointerUp : RemoteControlMessage::Kind::pointerDown;
          if (!send(floodPointerMessage(kind, sequence))) {
            cutOff = !lettingGo;
            flooding = false;
            break;
          }
          ++sequence;
          sent = sequence;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (awaitDrain && !cutOff) {
        // Answered only once everything the phone sent before it has been handled.
        const auto lastTap = SteadyClock::now();
        socket_->setReceivePatience(std::chrono::seconds(60));
        if (handoffRoundTrip(*socket_, *session_, "after-the-taps")) drain = millisecondsSinceUnderLoad(lastTap);
      }
      flooding = false;
    });

    const auto measureUntil = SteadyClock::now() + floodTime + after;
    watchTheOtherPhone([&] { return awaitDrain ? flooding.load() : SteadyClock::now() < measureUntil; }, figures);
    flooding = false;
    // A writer held back by TCP is let go.
    lettingGo = true;
    ::shutdown(socket_->fd(), SHUT_RDWR);
    tapper.join();
    figures.sent = sent;
    figures.cutOff = cutOff;
    figures.drainMilliseconds = drain;
    return figures;
  }
};

// A paired phone that taps 10,000 times a second for four seconds and never reads: what waits
// for the host's main thread stays bounded (TCP holds the rest back on the phone), so the host's
// memory barely grows, and another phone's requests are answered quickly throughout.
TEST_F(HostUnderLoadTest, ATapFloodLeavesMemoryBoundedAndAnotherPhoneAnswered) {
  ASSERT_NO_FATAL_FAILURE(startWithTwoPhones());
  const TapFloodFigures figures = floodWithTaps(10'000, std::chrono::seconds(4), std::chrono::seconds(2), false);
  std::cout << "[ figures  ] tap flood for 4 s: " << figures.text() << "\n";
  expectAnsweredThroughout(figures, 20);
  // The flooding phone was held back, not cut off, and the host quits cleanly.
  EXPECT_FALSE(figures.cutOff);
  EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
}

// A program whose window carries a 4096-pixel icon (64 MiB) and writes its title again every 50 ms,
// for five seconds, while the host has a share of one core: another phone's window lists are all
// answered, in about the time a plain X client on that core takes to read the window's title, and
// the host barely grows. Under the program's writes the display itself answers slowly on a busy
// machine, so the host's answers are judged beside the display's own, not by the clock.
TEST_F(HostUnderLoadTest, AHugeWindowIconLeavesWindowListsAnswered) {
  RoundTripFigures figures;
  std::vector<double> plainReads;
  ASSERT_NO_FATAL_FAILURE(windowListsBesideAHugeIcon(std::chrono::seconds(5), figures, plainReads));
  std::cout << "[ figures  ] window lists during a 4096-pixel icon for 5 s: " << figures.text() << "; "
            << plainXClientText(plainReads) << "\n";
  EXPECT_EQ(figures.timeouts, 0);
  ASSERT_FALSE(figures.trips.empty());
  ASSERT_FALSE(plainReads.empty());
  // Both wait for turns on the same busy core and for the same display; four times the plain
  // client's time leaves room for a busy machine's scheduling (and the sanitizers' slowdown of the
  // host's own work).
  for (double fraction : {0.5, 0.99}) {
    EXPECT_LE(percentileUnderLoad(figures.trips, fraction),
              4 * kLoadSlowdown * percentileUnderLoad(plainReads, fraction))
        << "at the " << fraction * 100 << "th percentile";
  }
  if (kLoadResidentMemoryMeans) {
    EXPECT_LT(figures.peakResident - figures.startResident, kMemoryGrowthBound);
  }
  EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
}

// Run by hand for the full figures (--gtest_also_run_disabled_tests): ten seconds of the flood,
// watched until the host has handled all the flooding phone sent. It states no bounds.
TEST_F(HostUnderLoadTest, DISABLED_TapFloodFiguresForTenSeconds) {
  ASSERT_NO_FATAL_FAILURE(startWithTwoPhones());
  const TapFloodFigures figures = floodWithTaps(10'000, std::chrono::seconds(10), std::chrono::seconds(0), true);
  std::cout << "[ figures  ] tap flood for 10 s: " << figures.text() << (figures.cutOff ? "; cut off" : "") << "\n";
  EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
}

// A paired phone authenticates within 3 s while a crowd knocks about 6,000 times a second, from
// one address and from eight, and at once when the crowd has gone.
TEST_F(HostUnderLoadTest, APairedPhoneAuthenticatesWhileACrowdKnocks) {
  ASSERT_NO_FATAL_FAILURE(startWithAuthenticatedPhone());
  socket_.reset();
  std::vector<Bytes> bodies{
      TestPhoneWire::frame(
          TestPhone::envelopeBody(phone_.pairingRequest(systemClock().now(), TestPhone::Proof::wrongSecret))),
      TestPhoneWire::frame(
          TestPhone::envelopeBody(phone_.authRequest("bm90LXRoZS1jaGFsbGVuZ2U", TestPhone::Proof::wrongSecret))),
      TestPhoneWire::frame(std::string_view("knock knock")),
  };

  struct CrowdShape {
    const char* name;
    std::vector<std::string> addresses;
  };
  // Eight senders either way.
  const std::vector<CrowdShape> shapes{
      {"one address", std::vector<std::string>(8, "127.0.0.2")},
      {"eight addresses", test::loopbackCrowdAddresses(8)},
  };
  const auto patience = std::chrono::seconds(static_cast<int>(3 * kLoadSlowdown));
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const CrowdFigures figures = authenticateThroughACrowd(port_, phone_, host_->pid(),
                                                           {.addresses = shape.addresses,
                                                            .frames = bodies,
                                                            .perSenderPerSecond = 750,
                                                            .hold = std::chrono::milliseconds(0)},
                                                           6, patience, std::chrono::milliseconds(100));
    std::cout << "[ figures  ] crowd from " << shape.name << ": " << figures.text(patience) << "\n";
    EXPECT_GE(figures.inTime, 5);
    ASSERT_TRUE(figures.firstAfterMilliseconds);
    EXPECT_LT(*figures.firstAfterMilliseconds, 3000 * kLoadSlowdown);
  }
  EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
}

// Eight addresses, each opening connections at the rate one address may and sending the largest
// body allowed before authenticating, for six seconds, to a host that has a share of one core: a
// paired phone still authenticates within 3 s, and at once when the crowd has gone.
TEST_F(HostUnderLoadTest, APairedPhoneAuthenticatesWhileACrowdSendsLargeBodiesToAHostShortOfProcessor) {
  BusyCore busy(2);
  busy.onTheCore([&] { startWithAuthenticatedPhone(); });
  if (HasFatalFailure()) return;
  socket_.reset();
  const auto patience = std::chrono::seconds(static_cast<int>(3 * kLoadSlowdown));
  const CrowdFigures figures = authenticateThroughACrowd(port_, phone_, host_->pid(),
                                                         largeBodyCrowd(phone_, std::chrono::milliseconds(0)), 6,
                                                         patience, std::chrono::seconds(1));
  std::cout << "[ figures  ] large bodies from eight addresses, host on one busy core: " << figures.text(patience)
            << "\n";
  EXPECT_GE(figures.inTime, 5);
  ASSERT_TRUE(figures.firstAfterMilliseconds);
  EXPECT_LT(*figures.firstAfterMilliseconds, 1000 * kLoadSlowdown);
  EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
}

}  // namespace
}  // namespace quillmere
