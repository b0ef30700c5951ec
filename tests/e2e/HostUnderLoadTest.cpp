// The host as a process under the loads one hostile phone or a crowd on the local network can
// make: a paired phone that taps far faster than anyone can, and a crowd that opens connections
// as fast as it can before authenticating. Each load is bounded in count and time; the bounds are
// generous limits that show the host keeps up, and the figures are printed for comparison.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "e2e/HostProcessFixture.h"
#include "protocol/RemoteControlMessage.h"
#include "streaming/ConnectionLimits.h"
#include "support/PhoneSocket.h"
#include "support/PhoneVisits.h"
#include "support/TestPhone.h"
#include "support/TestPhoneWire.h"
#include "support/harness/HarnessPhone.h"

namespace quillmere {
namespace {

using namespace e2etest;
using SteadyClock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
// Shadow memory and the quarantine of freed blocks make resident memory say nothing about what
// the host holds, and every step is several times slower.
constexpr bool kLoadResidentMemoryMeans = false;
constexpr double kLoadSlowdown = 4;
#else
constexpr bool kLoadResidentMemoryMeans = true;
constexpr double kLoadSlowdown = 1;
#endif

constexpr std::uint64_t kMemoryGrowthBound = 64ull * 1024 * 1024;
// A phone gives up on an answer after this long.
constexpr double kRoundTripPatienceMilliseconds = 5000;

double millisecondsSinceUnderLoad(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

double percentileUnderLoad(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

const std::vector<std::string> kEightCrowdAddresses{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                                    "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};

RemoteControlMessage floodPointerMessage(RemoteControlMessage::Kind kind, std::uint64_t sequence) {
  RemoteControlMessage message;
  message.kind = kind;
  message.normalizedX = 0.5;
  message.normalizedY = 0.5;
  message.sequenceNumber = sequence;
  return message;
}

// One phone's request and the host's answer to it, on the phone's connection.
std::optional<double> timedWindowListRoundTrip(PhoneSocket& socket, TestPhoneCrypto& session) {
  RemoteControlMessage request;
  request.kind = RemoteControlMessage::Kind::requestWindowList;
  const auto start = SteadyClock::now();
  if (!sendControl(socket, session, request) || !nextOfKind(socket, &session, 2)) return std::nullopt;
  return millisecondsSinceUnderLoad(start);
}

// One core of the test's for the host, shared with threads that keep it busy, so that the host
// gets a share of one core however idle the machine is. The test's own threads keep off that core
// while it has others.
class BusyCore {
 public:
  explicit BusyCore(int spinners) {
    ::sched_getaffinity(0, sizeof original_, &original_);
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
      if (CPU_ISSET(cpu, &original_)) {
        core_ = cpu;
        break;
      }
    }
    for (int i = 0; i < spinners; ++i) {
      spinners_.emplace_back([this] {
        pinTo(core_);
        while (spinning_) {
        }
      });
    }
    cpu_set_t others = original_;
    if (CPU_COUNT(&others) > 1) CPU_CLR(core_, &others);
    ::sched_setaffinity(0, sizeof others, &others);
  }
  ~BusyCore() {
    spinning_ = false;
    for (auto& spinner : spinners_) spinner.join();
    ::sched_setaffinity(0, sizeof original_, &original_);
  }

  // Runs `start` with the calling thread on the core, so that a process it starts (and every
  // thread of that process) stays there.
  void onTheCore(const std::function<void()>& start) {
    cpu_set_t current;
    ::sched_getaffinity(0, sizeof current, &current);
    pinTo(core_);
    start();
    ::sched_setaffinity(0, sizeof current, &current);
  }

  int core() const { return core_; }

 private:
  static void pinTo(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }

  cpu_set_t original_{};
  int core_ = 0;
  std::atomic<bool> spinning_{true};
  std::vector<std::thread> spinners_;
};

// How another phone's requests fared during a load, and what the host's memory did.
struct RoundTripFigures {
  std::uint64_t startResident = 0;
  std::uint64_t peakResident = 0;
  std::vector<double> trips;
  int timeouts = 0;

  std::string text() const {
    return fmt::format(
        "resident memory {:.1f} MiB at start, growth {:.1f} MiB; other phone: {} round trips, p50 {:.1f} ms, p99 "
        "{:.1f} ms, max {:.1f} ms, {} timed out",
        static_cast<double>(startResident) / (1024.0 * 1024.0),
        static_cast<double>(peakResident - startResident) / (1024.0 * 1024.0), trips.size(),
        percentileUnderLoad(trips, 0.5), percentileUnderLoad(trips, 0.99), percentileUnderLoad(trips, 1.0), timeouts);
  }
};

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

class HostUnderLoadTest : public HostProcessTest {
 protected:
  // A headless host with a window selected by the phone on `socket_`, and another paired phone
  // authenticated on `otherSocket_`.
  void startWithTwoPhones(const std::string& selectedWindow = "title=Tapped,x=150,y=150,w=400,h=300") {
    std::string problem;
    tapped_ = display_->launch({selectedWindow}, problem);
    ASSERT_TRUE(tapped_) << problem;
    ASSERT_NO_FATAL_FAILURE(startWithAuthenticatedPhone());
    ASSERT_NO_FATAL_FAILURE(selectFromTheList(tapped_->windows().front()));
    ASSERT_NO_FATAL_FAILURE(pair(*host_, port_, other_, 1));
    otherSocket_ = std::make_unique<PhoneSocket>(port_);
    otherSession_ = authenticate(*otherSocket_, other_);
    ASSERT_TRUE(otherSession_);
    otherSocket_->setReceivePatience(std::chrono::seconds(5));
    ASSERT_TRUE(timedWindowListRoundTrip(*otherSocket_, *otherSession_));
  }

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

  // The other phone asks for the window list every 20 ms while `goOn` holds, and the host's memory
  // is watched meanwhile.
  void watchTheOtherPhone(const std::function<bool()>& goOn, RoundTripFigures& figures) {
    while (goOn()) {
      auto trip = timedWindowListRoundTrip(*otherSocket_, *otherSession_);
      if (trip) figures.trips.push_back(*trip);
      // Other packets keep coming meanwhile, so a late answer shows as a long trip, not a failed read.
      if (!trip || *trip > kRoundTripPatienceMilliseconds) ++figures.timeouts;
      if (auto resident = host_->residentBytes()) figures.peakResident = std::max(figures.peakResident, *resident);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::unique_ptr<test::TestXClient> tapped_;
  TestPhone other_{LocalDeviceIdentity{"PHONE-2", "Grace's iPhone", QuillmereDeviceKind::iPhone, "iphone"}};
  std::unique_ptr<PhoneSocket> otherSocket_;
  TestPhoneCrypto* otherSession_ = nullptr;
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
// for five seconds, while the host has a share of one core: another phone's window lists, each
// followed by the applications' icons, still come within 250 ms, and the host barely grows.
TEST_F(HostUnderLoadTest, AHugeWindowIconLeavesWindowListsAnswered) {
  BusyCore busy(2);
  busy.onTheCore([&] { startWithTwoPhones("title=Huge,class=huge.Huge,x=700,y=150,w=300,h=200,icon=4096,touch=50"); });
  if (HasFatalFailure()) return;
  RoundTripFigures figures;
  const auto startResident = host_->residentBytes();
  ASSERT_TRUE(startResident);
  figures.startResident = figures.peakResident = *startResident;
  const auto until = SteadyClock::now() + std::chrono::seconds(5);
  watchTheOtherPhone([&] { return SteadyClock::now() < until; }, figures);
  std::cout << "[ figures  ] window lists during a 4096-pixel icon for 5 s: " << figures.text() << "\n";
  expectAnsweredThroughout(figures, 10);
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

// Connections from `sources` (sender i uses source i modulo their number): each of `senders` opens
// `perSenderPerSecond` a second, sends one of the frames before authenticating, and leaves at once
// or, with a `hold`, keeps the connection open that long, reading nothing.
class KnockingCrowd {
 public:
  struct Shape {
    std::vector<std::string> sources;
    std::vector<Bytes> frames;
    int senders = 8;
    int perSenderPerSecond = 750;
    std::chrono::milliseconds hold{0};
  };

  KnockingCrowd(std::uint16_t port, Shape shape) : port_(port), shape_(std::move(shape)) {
    for (int sender = 0; sender < shape_.senders; ++sender) senders_.emplace_back([this, sender] { knock(sender); });
  }
  ~KnockingCrowd() { stop(); }

  // The connections made, once the crowd has left.
  std::uint64_t stop() {
    knocking_ = false;
    for (auto& sender : senders_) {
      if (sender.joinable()) sender.join();
    }
    return connections_;
  }

 private:
  void knock(int sender) {
    const std::string& source = shape_.sources[static_cast<std::size_t>(sender) % shape_.sources.size()];
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = SteadyClock::now();
    std::uint64_t made = 0;
    std::deque<std::pair<int, SteadyClock::time_point>> held;
    auto letGo = [&](bool all) {
      while (!held.empty() && (all || SteadyClock::now() - held.front().second >= shape_.hold)) {
        ::close(held.front().first);
        held.pop_front();
      }
    };
    while (knocking_) {
      letGo(false);
      const auto due = static_cast<std::uint64_t>(millisecondsSinceUnderLoad(start) * shape_.perSenderPerSecond / 1000);
      if (made >= due) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      // The port is picked at connect, where loopback may reuse ports still in their closing wait.
      ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      timeval patience{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const Bytes& frame = shape_.frames[made % shape_.frames.size()];
        (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ++connections_;
      }
      if (shape_.hold.count() > 0) {
        held.emplace_back(fd, SteadyClock::now());
      } else {
        ::close(fd);
      }
      ++made;
    }
    letGo(true);
  }

  const std::uint16_t port_;
  const Shape shape_;
  std::atomic<bool> knocking_{true};
  std::atomic<std::uint64_t> connections_{0};
  std::vector<std::thread> senders_;
};

// How long the phone took to be accepted on a new connection; nothing when it was not within
// `patience`.
std::optional<double> timedAuthenticationUnderLoad(std::uint16_t port, TestPhone& phone,
                                                   std::chrono::seconds patience) {
  const auto start = SteadyClock::now();
  PhoneSocket socket(port);
  if (!socket.connected()) return std::nullopt;
  socket.setReceivePatience(patience);
  auto challenge = nextOfKind(socket, nullptr, 14);
  if (!challenge) return std::nullopt;
  auto nonce = decodeJson<PairingAuthChallenge>(challenge->text());
  if (!nonce) return std::nullopt;
  if (!socket.write(TestPhoneWire::frame(TestPhone::envelopeBody(phone.authRequest(nonce->serverNonce))))) {
    return std::nullopt;
  }
  auto status = nextOfKind(socket, nullptr, 12);
  if (!status || status->text() != R"({"status":"accepted"})") return std::nullopt;
  phone.beginSession();
  const double took = millisecondsSinceUnderLoad(start);
  if (took > std::chrono::duration<double, std::milli>(patience).count()) return std::nullopt;
  return took;
}

// What a crowd did to a paired phone's authentications, and what it cost the host.
struct CrowdFigures {
  double connectionsPerSecond = 0;
  int attempts = 0;
  int inTime = 0;
  std::vector<std::string> times;
  // From the crowd's leaving to the end of the phone's first authentication after it that took at
  // most a second; nothing when none came.
  std::optional<double> firstAfterMilliseconds;
  std::optional<double> hostCpuSeconds;
  double crowdSeconds = 0;

  std::string text(std::chrono::seconds patience) const {
    return fmt::format(
        "{:.0f} connections a second for {:.1f} s; {} of {} authentications within {} s ({}); first "
        "authentication within 1 s after the crowd left: {}; host CPU during the crowd: {}",
        connectionsPerSecond, crowdSeconds, inTime, attempts, patience.count(), fmt::join(times, ", "),
        firstAfterMilliseconds ? fmt::format("{:.0f} ms", *firstAfterMilliseconds) : std::string("none in 60 s"),
        hostCpuSeconds ? fmt::format("{:.1f} s", *hostCpuSeconds) : std::string("-"));
  }
};

// The processor time the process has used so far.
std::optional<double> processCpuSeconds(pid_t pid) {
  const std::string stat = test::readText("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which is in parentheses and may hold blanks.
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  unsigned long long user = 0;
  unsigned long long system = 0;
  // state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) user = std::stoull(field);
    if (index == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The phone's authentications while the crowd knocks, `attempts` of them, begun `spacing` apart
// from half a second into the crowd, and the first one within a second after it left.
CrowdFigures authenticateThroughACrowd(std::uint16_t port, TestPhone& phone, pid_t host, KnockingCrowd::Shape shape,
                                       int attempts, std::chrono::seconds patience, std::chrono::milliseconds spacing) {
  CrowdFigures figures;
  figures.attempts = attempts;
  const auto cpuBefore = processCpuSeconds(host);
  KnockingCrowd crowd(port, std::move(shape));
  const auto crowdStart = SteadyClock::now();
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::this_thread::sleep_until(crowdStart + std::chrono::milliseconds(500) + attempt * spacing);
    auto took = timedAuthenticationUnderLoad(port, phone, patience);
    figures.inTime += took ? 1 : 0;
    figures.times.push_back(took ? fmt::format("{:.0f} ms", *took) : std::string("none"));
  }
  figures.crowdSeconds = millisecondsSinceUnderLoad(crowdStart) / 1000;
  figures.connectionsPerSecond = static_cast<double>(crowd.stop()) / figures.crowdSeconds;
  const auto cpuAfter = processCpuSeconds(host);
  if (cpuBefore && cpuAfter) figures.hostCpuSeconds = *cpuAfter - *cpuBefore;

  // After the crowd: attempts until one is accepted within a second, however long that takes.
  const auto afterStart = SteadyClock::now();
  while (!figures.firstAfterMilliseconds && SteadyClock::now() - afterStart < std::chrono::seconds(60)) {
    if (timedAuthenticationUnderLoad(port, phone, std::chrono::seconds(static_cast<int>(kLoadSlowdown)))) {
      figures.firstAfterMilliseconds = millisecondsSinceUnderLoad(afterStart);
    }
  }
  return figures;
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
    std::vector<std::string> sources;
  };
  const std::vector<CrowdShape> shapes{
      {"one address", {"127.0.0.2"}},
      {"eight addresses", kEightCrowdAddresses},
  };
  const auto patience = std::chrono::seconds(static_cast<int>(3 * kLoadSlowdown));
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const CrowdFigures figures = authenticateThroughACrowd(port_, phone_, host_->pid(),
                                                           {.sources = shape.sources, .frames = bodies}, 6, patience,
                                                           std::chrono::milliseconds(100));
    std::cout << "[ figures  ] crowd from " << shape.name << ": " << figures.text(patience) << "\n";
    EXPECT_GE(figures.inTime, 5);
    ASSERT_TRUE(figures.firstAfterMilliseconds);
    EXPECT_LT(*figures.firstAfterMilliseconds, 3000 * kLoadSlowdown);
  }
  EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
}

// A JSON body of exactly `size` bytes: `object` with a member of many small objects added, the
// kind of text that costs a parser the most per byte.
Bytes paddedJsonFrame(std::string object, std::size_t size) {
  std::string padding = R"(,"padding":[)";
  object.pop_back();
  while (object.size() + padding.size() + 10 < size) padding += padding.back() == '[' ? R"({"a":0})" : R"(,{"a":0})";
  padding += "]}";
  object += padding;
  object.resize(size, ' ');
  return TestPhoneWire::frame(std::string_view(object));
}

KnockingCrowd::Shape largeBodyCrowd(TestPhone& phone, std::chrono::milliseconds hold) {
  const std::size_t size = ConnectionLimits{}.maximumUnauthenticatedFrameLength;
  return {
      .sources = kEightCrowdAddresses,
      .frames = {paddedJsonFrame(TestPhone::envelopeBody(
                                     phone.pairingRequest(systemClock().now(), TestPhone::Proof::wrongSecret)),
                                 size),
                 paddedJsonFrame(R"({"kind":"authRequest"})", size)},
      .senders = static_cast<int>(kEightCrowdAddresses.size()),
      .perSenderPerSecond = static_cast<int>(ConnectionLimits{}.connectionsPerSecondPerAddress),
      .hold = hold,
  };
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

// Run by hand for the figures (--gtest_also_run_disabled_tests), with the host on the last core of
// the test's and that core busy: fifteen seconds of the large-body crowd, an authentication begun
// each second, with the crowd leaving each connection at once and holding each for 3 s.
TEST_F(HostUnderLoadTest, DISABLED_LargeBodyCrowdFiguresForFifteenSeconds) {
  BusyCore busy(2);
  busy.onTheCore([&] { startWithAuthenticatedPhone(); });
  if (HasFatalFailure()) return;
  socket_.reset();
  const auto patience = std::chrono::seconds(3);
  for (auto hold : {std::chrono::milliseconds(0), std::chrono::milliseconds(3000)}) {
    const CrowdFigures figures = authenticateThroughACrowd(port_, phone_, host_->pid(), largeBodyCrowd(phone_, hold),
                                                           15, patience, std::chrono::seconds(1));
    std::cout << "[ figures  ] large bodies from eight addresses, connections held " << hold.count()
              << " ms, host on core " << busy.core() << " with two busy threads: " << figures.text(patience) << "\n";
  }
  EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
}

}  // namespace
}  // namespace quillmere
