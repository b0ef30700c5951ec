#pragma once

// The loads the host-under-load tests and the host load benchmark put on the host as a process: a
// core shared with busy threads, another paired phone that keeps asking for the window list, a
// plain X client beside it as the yardstick of the display's own answers, and a crowd that
// connects before authenticating.

#include <sched.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "e2e/HostProcessFixture.h"
#include "protocol/RemoteControlMessage.h"
#include "streaming/ConnectionLimits.h"
#include "support/LoopbackCrowd.h"
#include "support/PhoneSocket.h"
#include "support/PhoneVisits.h"
#include "support/TestPhone.h"
#include "support/TestPhoneWire.h"

namespace quillmere::e2etest {

using SteadyClock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
// Shadow memory and the quarantine of freed blocks make resident memory say nothing about what
// the host holds, and every step is several times slower.
inline constexpr bool kLoadResidentMemoryMeans = false;
inline constexpr double kLoadSlowdown = 4;
#else
inline constexpr bool kLoadResidentMemoryMeans = true;
inline constexpr double kLoadSlowdown = 1;
#endif

// A phone gives up on an answer after this long.
inline constexpr double kRoundTripPatienceMilliseconds = 5000;

inline double millisecondsSinceUnderLoad(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

inline double percentileUnderLoad(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// One phone's request and the host's answer to it, on the phone's connection.
inline std::optional<double> timedWindowListRoundTrip(PhoneSocket& socket, TestPhoneCrypto& session) {
  RemoteControlMessage request;
  request.kind = RemoteControlMessage::Kind::requestWindowList;
  const auto start = SteadyClock::now();
  if (!sendControl(socket, session, request) || !nextOfKind(socket, &session, 2)) return std::nullopt;
  return millisecondsSinceUnderLoad(start);
}

// What a plain X client takes to read a window's title, as `xprop -id WINDOW _NET_WM_NAME` does:
// a connection of its own, the names looked up, the property read. The display's own answer time,
// beside which the host's answers are judged.
inline std::optional<double> timedPlainXClientRead(const std::string& display, std::uint32_t window) {
  const auto start = SteadyClock::now();
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  bool read = false;
  if (!xcb_connection_has_error(connection)) {
    auto intern = [&](const char* name) {
      return xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    };
    auto nameCookie = intern("_NET_WM_NAME");
    auto utf8Cookie = intern("UTF8_STRING");
    auto* name = xcb_intern_atom_reply(connection, nameCookie, nullptr);
    auto* utf8 = xcb_intern_atom_reply(connection, utf8Cookie, nullptr);
    if (name && utf8) {
      auto* title = xcb_get_property_reply(connection,
                                           xcb_get_property(connection, 0, window, name->atom, utf8->atom, 0, 1024),
                                           nullptr);
      read = title != nullptr;
      std::free(title);
    }
    std::free(name);
    std::free(utf8);
  }
  xcb_disconnect(connection);
  if (!read) return std::nullopt;
  return millisecondsSinceUnderLoad(start);
}

// One core of the caller's for the host, shared with threads that keep it busy, so that the host
// gets a share of one core however idle the machine is. The caller's own threads keep off that
// core while it has others.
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
  BusyCore(const BusyCore&) = delete;
  BusyCore& operator=(const BusyCore&) = delete;

  // Runs `start` with the calling thread on the core, so that a process it starts (and every
  // thread of that process) stays there, or a thread it starts begins there.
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

// The plain X client's reads of a window's title, made from a thread on a core while a load runs.
class PlainXClientReads {
 public:
  // Reads every 20 ms, with the thread begun on `core` when one is given.
  PlainXClientReads(std::string display, std::uint32_t window, BusyCore* core)
      : display_(std::move(display)), window_(window) {
    auto read = [this] {
      while (reading_) {
        if (auto took = timedPlainXClientRead(display_, window_)) {
          std::lock_guard guard(lock_);
          reads_.push_back(*took);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    if (core) {
      core->onTheCore([&] { reader_ = std::thread(read); });
    } else {
      reader_ = std::thread(read);
    }
  }
  ~PlainXClientReads() { stop(); }
  PlainXClientReads(const PlainXClientReads&) = delete;
  PlainXClientReads& operator=(const PlainXClientReads&) = delete;

  // The reads' times in milliseconds, once they have stopped.
  std::vector<double> stop() {
    reading_ = false;
    if (reader_.joinable()) reader_.join();
    std::lock_guard guard(lock_);
    return reads_;
  }

 private:
  const std::string display_;
  const std::uint32_t window_;
  std::atomic<bool> reading_{true};
  std::mutex lock_;
  std::vector<double> reads_;
  std::thread reader_;
};

inline std::string plainXClientText(const std::vector<double>& reads) {
  return fmt::format("plain X client: {} reads of the title, p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms", reads.size(),
                     percentileUnderLoad(reads, 0.5), percentileUnderLoad(reads, 0.99),
                     percentileUnderLoad(reads, 1.0));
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
inline std::optional<double> processCpuSeconds(pid_t pid) {
  return statCpuSeconds("/proc/" + std::to_string(pid) + "/stat");
}

// The phone's authentications while the crowd knocks, `attempts` of them, begun `spacing` apart
// from half a second into the crowd, and the first one within a second after it left.
inline CrowdFigures authenticateThroughACrowd(std::uint16_t port, TestPhone& phone, pid_t host,
                                              test::LoopbackCrowd::Shape shape, int attempts,
                                              std::chrono::seconds patience, std::chrono::milliseconds spacing) {
  CrowdFigures figures;
  figures.attempts = attempts;
  const auto cpuBefore = processCpuSeconds(host);
  test::LoopbackCrowd crowd(port, std::move(shape));
  const auto crowdStart = SteadyClock::now();
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::this_thread::sleep_until(crowdStart + std::chrono::milliseconds(500) + attempt * spacing);
    auto took = test::timedLoopbackAuthentication(port, phone, patience);
    figures.inTime += took ? 1 : 0;
    figures.times.push_back(took ? fmt::format("{:.0f} ms", took->count()) : std::string("none"));
  }
  figures.crowdSeconds = millisecondsSinceUnderLoad(crowdStart) / 1000;
  figures.connectionsPerSecond = static_cast<double>(crowd.stop()) / figures.crowdSeconds;
  const auto cpuAfter = processCpuSeconds(host);
  if (cpuBefore && cpuAfter) figures.hostCpuSeconds = *cpuAfter - *cpuBefore;

  // After the crowd: attempts until one is accepted within a second, however long that takes.
  const auto afterStart = SteadyClock::now();
  while (!figures.firstAfterMilliseconds && SteadyClock::now() - afterStart < std::chrono::seconds(60)) {
    if (test::timedLoopbackAuthentication(port, phone, std::chrono::seconds(static_cast<int>(kLoadSlowdown)))) {
      figures.firstAfterMilliseconds = millisecondsSinceUnderLoad(afterStart);
    }
  }
  return figures;
}

// A JSON body of exactly `size` bytes: `object` with a member of many small objects added, the
// kind of text that costs a parser the most per byte.
inline Bytes paddedJsonFrame(std::string object, std::size_t size) {
  std::string padding = R"(,"padding":[)";
  object.pop_back();
  while (object.size() + padding.size() + 10 < size) padding += padding.back() == '[' ? R"({"a":0})" : R"(,{"a":0})";
  padding += "]}";
  object += padding;
  object.resize(size, ' ');
  return TestPhoneWire::frame(std::string_view(object));
}

// Eight addresses, each opening connections at the rate one address may and sending the largest
// body allowed before authenticating, and holding each connection `hold`.
inline test::LoopbackCrowd::Shape largeBodyCrowd(TestPhone& phone, std::chrono::milliseconds hold) {
  const std::size_t size = ConnectionLimits{}.maximumUnauthenticatedFrameLength;
  return {
      .addresses = test::loopbackCrowdAddresses(8),
      .frames = {paddedJsonFrame(TestPhone::envelopeBody(
                                     phone.pairingRequest(systemClock().now(), TestPhone::Proof::wrongSecret)),
                                 size),
                 paddedJsonFrame(R"({"kind":"authRequest"})", size)},
      .perSenderPerSecond = static_cast<int>(ConnectionLimits{}.connectionsPerSecondPerAddress),
      .hold = hold,
  };
}

// The host as a process with two paired phones: one that selects a window, and another that asks
// for the window list again and again while a load runs.
class HostUnderLoad : public HostProcessTest {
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

  // The window lists the other phone asked for while the selected window (a 4096-pixel icon, its
  // title written again every 50 ms) stood for `duration`, with the host on a busy core; and the
  // plain X client's reads of that window's title from the same core meanwhile.
  void windowListsBesideAHugeIcon(std::chrono::seconds duration, RoundTripFigures& figures,
                                  std::vector<double>& plainReads) {
    BusyCore busy(2);
    busy.onTheCore([&] { startWithTwoPhones(kHugeIconWindow); });
    if (::testing::Test::HasFatalFailure()) return;
    const auto startResident = host_->residentBytes();
    ASSERT_TRUE(startResident);
    figures.startResident = figures.peakResident = *startResident;
    PlainXClientReads plain(display_->name(), tapped_->windows().front(), &busy);
    const auto until = SteadyClock::now() + duration;
    watchTheOtherPhone([&] { return SteadyClock::now() < until; }, figures);
    plainReads = plain.stop();
  }

  static constexpr const char* kHugeIconWindow =
      "title=Huge,class=huge.Huge,x=700,y=150,w=300,h=200,icon=4096,touch=50";

  std::unique_ptr<test::TestXClient> tapped_;
  TestPhone other_{LocalDeviceIdentity{"PHONE-2", "Grace's iPhone", QuillmereDeviceKind::iPhone, "iphone"}};
  std::unique_ptr<PhoneSocket> otherSocket_;
  TestPhoneCrypto* otherSession_ = nullptr;
};

}  // namespace quillmere::e2etest
