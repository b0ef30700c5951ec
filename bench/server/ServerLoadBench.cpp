// The stream server under hostile load, measured against the server harness process over
// loopback: what idle and half-sent connections cost before authentication, what a phone that
// never reads costs, whether a paired phone still gets in while idle connections press on the
// descriptor limit, and what large unauthenticated bodies do to an authenticated phone's round
// trip, and whether a paired phone authenticates while a crowd from many addresses fills the cap of
// connections waiting to authenticate. Prints one line of figures per scenario.
//
//   quillmere_server_load_bench [header|stall|clipboard|logins|cpu|admission|admission-other]...
//   (all when none is named)

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "protocol/RemoteControlMessage.h"
#include "support/LoopbackCrowd.h"
#include "support/PhoneSocket.h"
#include "support/TestPhone.h"
#include "support/TestPhoneWire.h"
#include "support/harness/HarnessPhone.h"
#include "support/harness/HarnessProcess.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

double mebibytes(std::optional<std::uint64_t> bytes) { return bytes ? static_cast<double>(*bytes) / 1048576.0 : -1; }

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// The harness with phones paired to it.
class Bench {
 public:
  explicit Bench(std::optional<rlim_t> descriptorSoftLimit = std::nullopt)
      : harness_(QUILLMERE_SERVER_HARNESS, {{"--port", "0"}, descriptorSoftLimit}) {
    auto portText = harness_.waitForPrefix("port=");
    if (portText) port_ = static_cast<std::uint16_t>(std::stoi(*portText));
  }

  bool ready() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  HarnessProcess& harness() { return harness_; }

  std::unique_ptr<TestPhone> pairedPhone(const std::string& id) {
    auto phone = std::make_unique<TestPhone>(LocalDeviceIdentity{id, id, QuillmereDeviceKind::iPhone, "iphone"});
    auto paired = pairWithHarness(harness_, port_, *phone);
    if (!paired) {
      std::fprintf(stderr, "pairing failed: %s\n", paired.error().c_str());
      return nullptr;
    }
    return phone;
  }

  // A logged-in connection of the phone, or nothing.
  std::unique_ptr<PhoneSocket> logIn(TestPhone& phone, std::optional<int> receiveBuffer = std::nullopt) {
    auto socket = std::make_unique<PhoneSocket>(port_, receiveBuffer);
    if (!socket->connected()) return nullptr;
    auto replay = logInToHarness(harness_, phone, *socket);
    if (!replay) {
      std::fprintf(stderr, "log-in failed: %s\n", replay.error().c_str());
      return nullptr;
    }
    return socket;
  }

  // The harness's line reporting the device's connection closed, with its reason.
  std::optional<std::string> closedLine(const TestPhone& phone, std::chrono::milliseconds wait) {
    const std::string prefix = "closed device=" + phone.pairID().value_or("?") + " ";
    return harness_.waitForLine([&](const std::string& line) { return line.starts_with(prefix); }, wait);
  }

 private:
  HarnessProcess harness_;
  std::uint16_t port_ = 0;
};

// Milliseconds of one round trip of the phone's own.
std::optional<double> roundTrip(PhoneSocket& socket, TestPhoneCrypto& session, int serial) {
  auto start = SteadyClock::now();
  if (!handoffRoundTrip(socket, session, fmt::format("rt-{}", serial))) return std::nullopt;
  return secondsSince(start) * 1000.0;
}

std::string source(int index) { return fmt::format("127.0.{}.{}", 2 + index / 250, 1 + index % 250); }

// Item 1: connections that announce the largest body and send nothing more.
void headerOnly(int connections, int addresses) {
  Bench bench;
  if (!bench.ready()) return;
  std::this_thread::sleep_for(300ms);
  auto before = bench.harness().residentBytes();
  const Bytes header = TestPhoneWire::header(1'048'600);
  auto start = SteadyClock::now();
  std::vector<std::unique_ptr<PhoneSocket>> sockets;
  for (int i = 0; i < connections; ++i) {
    std::string from = addresses <= 1 ? "127.0.0.1" : source(i % addresses);
    sockets.push_back(std::make_unique<PhoneSocket>(bench.port(), std::nullopt, from.c_str()));
    if (sockets.back()->connected()) sockets.back()->write(header);
  }
  int challenged = 0;
  for (auto& socket : sockets) {
    auto challenge = socket->nextPacket(nullptr);
    if (challenge && challenge->kind == 14) ++challenged;
  }
  const double seconds = secondsSince(start);
  std::this_thread::sleep_for(1s);
  auto after = bench.harness().residentBytes();
  int open = 0;
  for (auto& socket : sockets) {
    pollfd fd{socket->fd(), POLLIN, 0};
    if (::poll(&fd, 1, 0) == 0) ++open;
  }
  std::printf(
      "header-only connections=%d addresses=%d challenged=%d seconds=%.2f per_second=%.0f rss_before_mib=%.1f "
      "rss_after_mib=%.1f still_open=%d\n",
      connections, addresses, challenged, seconds, challenged / seconds, mebibytes(before), mebibytes(after), open);
}

// Item 2: a paired phone that asks for window lists without end and never reads, beside one that
// keeps its round trip.
void stalledPhone(int seconds) {
  Bench bench;
  if (!bench.ready()) return;
  auto stalled = bench.pairedPhone("PHONE-STALLED");
  auto reader = bench.pairedPhone("PHONE-READER");
  if (!stalled || !reader) return;
  auto stalledSocket = bench.logIn(*stalled, 4096);
  auto readerSocket = bench.logIn(*reader);
  if (!stalledSocket || !readerSocket) return;

  auto start = SteadyClock::now();
  std::atomic<bool> done{false};
  std::atomic<long> requests{0};
  std::thread writer([&] {
    const std::string body = controlEnvelopeBody(RemoteControlMessage::Kind::requestWindowList);
    while (!done) {
      if (!stalledSocket->write(TestPhoneWire::sealedFrame(*stalled->session(), body))) break;
      ++requests;
    }
  });
  std::vector<double> roundTrips;
  int failures = 0;
  std::vector<std::string> samples;
  auto nextSample = start;
  int serial = 0;
  std::optional<double> closedAt;
  while (secondsSince(start) < seconds) {
    if (!closedAt && bench.closedLine(*stalled, 0ms)) closedAt = secondsSince(start);
    if (SteadyClock::now() >= nextSample) {
      samples.push_back(fmt::format("{:.0f}", mebibytes(bench.harness().residentBytes())));
      nextSample += 5s;
    }
    auto rtt = roundTrip(*readerSocket, *reader->session(), ++serial);
    if (rtt) {
      roundTrips.push_back(*rtt);
    } else {
      ++failures;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  auto closed = bench.closedLine(*stalled, 0ms);
  done = true;
  ::shutdown(stalledSocket->fd(), SHUT_RDWR);
  writer.join();
  std::printf(
      "stalled-phone seconds=%d requests=%ld rss_mib_every_5s=[%s] stalled_closed_at=%s \"%s\" reader_rtt_ms "
      "median=%.2f p95=%.2f max=%.2f failures=%d\n",
      seconds, requests.load(), fmt::format("{}", fmt::join(samples, ",")).c_str(),
      closedAt ? fmt::format("{:.1f}", *closedAt).c_str() : "never", closed ? closed->c_str() : "",
      percentile(roundTrips, 0.5), percentile(roundTrips, 0.95), percentile(roundTrips, 1.0), failures);
}

// Item 2, the clipboard case: two phones that never read while the host publishes clipboard
// texts of 200 kB ten times a second; memory after 30 s and at the end.
void stalledClipboard(int seconds) {
  Bench bench;
  if (!bench.ready()) return;
  auto first = bench.pairedPhone("PHONE-STALLED-1");
  auto second = bench.pairedPhone("PHONE-STALLED-2");
  if (!first || !second) return;
  auto firstSocket = bench.logIn(*first, 4096);
  auto secondSocket = bench.logIn(*second, 4096);
  if (!firstSocket || !secondSocket) return;
  std::this_thread::sleep_for(300ms);
  auto before = bench.harness().residentBytes();
  auto start = SteadyClock::now();
  std::optional<double> firstClosedAt;
  std::optional<double> secondClosedAt;
  std::optional<std::uint64_t> at30;
  while (secondsSince(start) < seconds) {
    if (!at30 && secondsSince(start) >= 30) at30 = bench.harness().residentBytes();
    bench.harness().command("flood 1 200000");
    if (!firstClosedAt && bench.closedLine(*first, 0ms)) firstClosedAt = secondsSince(start);
    if (!secondClosedAt && bench.closedLine(*second, 0ms)) secondClosedAt = secondsSince(start);
    std::this_thread::sleep_for(100ms);
  }
  auto after = bench.harness().residentBytes();
  std::printf(
      "stalled-clipboard seconds=%d rss_before_mib=%.1f rss_at_30s_mib=%.1f rss_end_mib=%.1f first_closed_at=%s "
      "second_closed_at=%s\n",
      seconds, mebibytes(before), mebibytes(at30), mebibytes(after),
      firstClosedAt ? fmt::format("{:.1f}", *firstClosedAt).c_str() : "never",
      secondClosedAt ? fmt::format("{:.1f}", *secondClosedAt).c_str() : "never");
}

// Item 3: a paired phone logs in again and again while idle connections press on a descriptor
// limit of 1,024, half of them from the phone's own address. Idle connections the host closes are
// opened again at once, at most 200 a second.
void loginsUnderPress(int idle, int logins) {
  Bench bench(1024);
  if (!bench.ready()) return;
  auto limit = bench.harness().descriptorLimit();
  auto phone = bench.pairedPhone("PHONE-PRESSED");
  if (!phone) return;

  std::atomic<bool> done{false};
  std::atomic<long> reopened{0};
  std::thread presser([&] {
    std::vector<std::unique_ptr<PhoneSocket>> sockets;
    auto open = [&](int i) {
      const std::string from = i % 2 ? source(i % 100) : std::string("127.0.0.1");
      return std::make_unique<PhoneSocket>(bench.port(), std::nullopt, from.c_str());
    };
    for (int i = 0; i < idle; ++i) sockets.push_back(open(i));
    while (!done) {
      std::vector<pollfd> fds;
      for (auto& socket : sockets) fds.push_back({socket->fd(), POLLIN, 0});
      ::poll(fds.data(), fds.size(), 0);
      int budget = 20;
      for (std::size_t i = 0; i < fds.size() && budget > 0; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[512];
        if (::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) continue;  // the challenge
        sockets[i] = open(static_cast<int>(i));
        ++reopened;
        --budget;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(2s);

  int succeeded = 0;
  std::vector<double> times;
  for (int i = 0; i < logins; ++i) {
    auto start = SteadyClock::now();
    if (bench.logIn(*phone)) {
      ++succeeded;
      times.push_back(secondsSince(start) * 1000.0);
    }
    std::this_thread::sleep_for(500ms);
  }
  done = true;
  presser.join();
  std::printf(
      "logins-under-press idle=%d harness_soft_limit=%lld logins=%d succeeded=%d within_5s=%ld login_ms median=%.1f "
      "max=%.1f idle_reopened=%ld\n",
      idle, limit ? static_cast<long long>(limit->rlim_cur) : -1LL, logins, succeeded,
      static_cast<long>(std::count_if(times.begin(), times.end(), [](double ms) { return ms <= 5000; })),
      percentile(times, 0.5), percentile(times, 1.0), reopened.load());
}

// Item 4: eight senders of 1 MiB JSON bodies before authentication, and the round trip of an
// authenticated phone meanwhile.
void largeBodies(int senders, int trips) {
  Bench bench;
  if (!bench.ready()) return;
  auto phone = bench.pairedPhone("PHONE-ROUNDTRIP");
  if (!phone) return;
  auto socket = bench.logIn(*phone);
  if (!socket) return;

  int serial = 0;
  auto measure = [&] {
    std::vector<double> values;
    for (int i = 0; i < trips; ++i) {
      auto rtt = roundTrip(*socket, *phone->session(), ++serial);
      if (rtt) values.push_back(*rtt);
      std::this_thread::sleep_for(10ms);
    }
    return values;
  };
  std::vector<double> quiet = measure();

  const std::string prefix = R"({"kind":"control","padding":")";
  std::string body = prefix + std::string(1'048'600 - prefix.size() - 2, 'x') + "\"}";
  const Bytes frame = TestPhoneWire::frame(body);
  std::atomic<bool> done{false};
  std::atomic<long> sent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back([&] {
      while (!done) {
        PhoneSocket sender(bench.port());
        if (!sender.connected()) continue;
        if (sender.write(frame)) ++sent;
        sender.closedByHost();
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  std::vector<double> loaded = measure();
  done = true;
  for (auto& thread : threads) thread.join();
  std::printf(
      "large-bodies senders=%d quiet_rtt_ms median=%.2f p95=%.2f loaded_rtt_ms median=%.2f p95=%.2f "
      "loaded_trips=%zu/%d bodies_sent=%ld\n",
      senders, percentile(quiet, 0.5), percentile(quiet, 0.95), percentile(loaded, 0.5), percentile(loaded, 0.95),
      loaded.size(), trips, sent.load());
}

// A crowd from `addresses` addresses (127.0.0.2 on) that fills the cap of connections waiting to
// authenticate: each address opens connections as fast as the host admits them, sends `frame` on
// each at once and holds each 3 s. A paired phone tries to authenticate once a second, `tries`
// times; how many were accepted within 3 s, and how long each took.
void crowdAdmission(const char* name, int addresses, const Bytes& frame, int tries) {
  Bench bench;
  if (!bench.ready()) return;
  auto phone = bench.pairedPhone("PHONE-ADMITTED");
  if (!phone) return;
  test::LoopbackCrowd crowd(bench.port(), {.addresses = test::loopbackCrowdAddresses(addresses), .frames = {frame}});
  const auto start = SteadyClock::now();
  int inTime = 0;
  std::vector<std::string> times;
  for (int attempt = 0; attempt < tries; ++attempt) {
    std::this_thread::sleep_until(start + 500ms + attempt * 1s);
    auto took = test::timedLoopbackAuthentication(bench.port(), *phone, 3s);
    inTime += took ? 1 : 0;
    times.push_back(took ? fmt::format("{:.0f}", took->count()) : "-");
  }
  const double seconds = secondsSince(start);
  const auto connections = crowd.stop();
  std::printf("crowd-admission crowd=\"%s\" addresses=%d hold_s=3 connections_per_s=%.0f within_3s=%d/%d ms=[%s]\n",
              name, addresses, static_cast<double>(connections) / seconds, inTime, tries,
              fmt::format("{}", fmt::join(times, ",")).c_str());
}

int run(int argc, char** argv) {
  std::set<std::string> chosen(argv + 1, argv + argc);
  auto wants = [&](const char* name) { return chosen.empty() || chosen.contains(name); };
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::signal(SIGPIPE, SIG_IGN);

  if (wants("header")) {
    headerOnly(1000, 1);
    headerOnly(1000, 50);
  }
  if (wants("stall")) stalledPhone(40);
  if (wants("clipboard")) stalledClipboard(40);
  if (wants("logins")) loginsUnderPress(1200, 11);
  if (wants("cpu")) largeBodies(8, 200);
  const Bytes fourKilobytes = TestPhoneWire::frame(test::noRequestOfSize(4096));
  if (wants("admission")) {
    crowdAdmission("4,096 bytes of no request", 64, fourKilobytes, 17);
    crowdAdmission("4,096 bytes of no request", 100, fourKilobytes, 17);
  }
  if (wants("admission-other")) {
    crowdAdmission("nothing", 100, {}, 17);
    crowdAdmission("failing authentication requests", 100, TestPhoneWire::frame(test::strangersAuthRequestBody()), 17);
    crowdAdmission("1,024 bytes of no request", 100, TestPhoneWire::frame(test::noRequestOfSize(1024)), 17);
  }
  return 0;
}

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) { return quillmere::run(argc, argv); }
