// The windowed host's single-instance socket as any program of the user can reach it: one that
// sends request after request on one connection, and one that holds many connections open while
// the user starts the host again.

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/HostProcessFixture.h"
#include "support/LocalSocketPeer.h"

namespace quillmere {
namespace {

using namespace e2etest;
using FloodClock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
// Shadow memory and the quarantine of freed blocks make resident memory say nothing of what the
// host holds.
constexpr bool kFloodResidentMemoryMeans = false;
#else
constexpr bool kFloodResidentMemoryMeans = true;
#endif

constexpr char kBroughtForward[] =
    "quillmere-host: a Quillmere host already runs for this user; its window was brought forward.";

std::string focusLines(int count) {
  std::string lines;
  lines.reserve(static_cast<std::size_t>(count) * 6);
  for (int i = 0; i < count; ++i) lines += "focus\n";
  return lines;
}

// The processor time the process's main thread has had, in seconds.
std::optional<double> mainThreadSeconds(pid_t pid) {
  return statCpuSeconds(fmt::format("/proc/{}/task/{}/stat", pid, pid));
}

std::string loadAverage() {
  std::istringstream text(test::readText("/proc/loadavg"));
  std::string one, five, fifteen;
  text >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

class SingleInstanceSocketTest : public HostProcessTest {
 protected:
  static fs::path hostSocket(const HostHome& home) {
    return home.folder.path / "runtime" / "quillmere" / "host.socket";
  }
  fs::path hostSocket() const { return hostSocket(home_); }

  // Written in full, or as much as the host takes before it closes the connection or `patience`
  // passes; what the host answered meanwhile is read.
  static std::size_t flood(test::LocalSocketPeer& peer, const std::string& lines, std::chrono::seconds patience) {
    const auto until = FloodClock::now() + patience;
    std::size_t written = 0;
    while (written < lines.size() && !peer.ended() && FloodClock::now() < until) {
      written += peer.writeSome(std::string_view(lines).substr(written));
      peer.read(std::chrono::milliseconds(written < lines.size() ? 5 : 0));
    }
    return written;
  }

  // Its answer, once the host has closed the connection within `patience`.
  static std::optional<std::string> answer(test::LocalSocketPeer& peer, std::chrono::seconds patience) {
    const auto until = FloodClock::now() + patience;
    while (!peer.ended() && FloodClock::now() < until) peer.read(std::chrono::milliseconds(100));
    if (!peer.ended()) return std::nullopt;
    return peer.received();
  }
};

// Ten thousand requests on one connection bring the window forward once: the connection is closed
// after the one answer, the host's main thread is idle again right after it and its memory has not
// grown. Then a hundred connections that send nothing do not keep a second start from bringing the
// window forward, and the host closes them all.
TEST_F(SingleInstanceSocketTest, NeitherAFloodNorIdleConnectionsKeepASecondLaunchOut) {
  auto first = launch({}, freeLoopbackPort(), "first.log");
  ASSERT_TRUE(first->serverOnline()) << first->log();
  ASSERT_TRUE(eventually([&] { return activeWindowTitle(display_->name()) == "Quillmere Host"; })) << first->log();
  // The follow-ups of its own first focus are over.
  std::this_thread::sleep_for(1s);
  const auto startResident = first->residentBytes();
  ASSERT_TRUE(startResident);

  auto flooding = test::LocalSocketPeer::connect(hostSocket());
  ASSERT_TRUE(flooding);
  const std::size_t written = flood(*flooding, focusLines(10'000), 5s);
  EXPECT_EQ(answer(*flooding, 10s), "shown\n");
  // Nothing else is left for its main thread: it answers the next task posted to it at once, and
  // the bring-forward's follow-ups were over before its answer.
  EXPECT_EQ(first->command("status"), "status server=online pending=0 paired=0");
  const auto busy = mainThreadSeconds(first->pid());
  std::this_thread::sleep_for(1s);
  const auto stillBusy = mainThreadSeconds(first->pid());
  const auto resident = first->residentBytes();
  ASSERT_TRUE(busy && stillBusy && resident);
  std::cout << fmt::format(
      "[ figures  ] 10,000 requests on one connection: {} bytes taken; main thread {:.2f} s in the second after the "
      "answer; resident memory {:.1f} -> {:.1f} MiB; load {}\n",
      written, *stillBusy - *busy, mebibytes(*startResident), mebibytes(*resident), loadAverage());
  EXPECT_LT(*stillBusy - *busy, 0.25);
  if (kFloodResidentMemoryMeans) {
    EXPECT_LT(static_cast<double>(*resident) - static_cast<double>(*startResident), 8.0 * 1024 * 1024);
  }

  std::string problem;
  auto other = display_->launch({"title=Elsewhere,x=200,y=200,w=400,h=300"}, problem);
  ASSERT_TRUE(other) << problem;
  ASSERT_TRUE(eventually([&] { return activeWindowTitle(display_->name()) == "Elsewhere"; }));
  std::vector<std::unique_ptr<test::LocalSocketPeer>> idle;
  ASSERT_TRUE(eventually([&] {
    while (idle.size() < 100) {
      auto peer = test::LocalSocketPeer::connect(hostSocket());
      if (!peer) return false;
      idle.push_back(std::move(peer));
    }
    return true;
  }));
  auto second = launch({}, freeLoopbackPort(), "second.log");
  EXPECT_EQ(second->line(), kBroughtForward) << first->log();
  EXPECT_EQ(second->waitForExit(), 0);
  EXPECT_EQ(activeWindowTitle(display_->name()), "Quillmere Host");
  EXPECT_TRUE(eventually([&] {
    for (auto& peer : idle) peer->read();
    return std::all_of(idle.begin(), idle.end(), [](const auto& peer) { return peer->ended(); });
  }));
  EXPECT_EQ(first->stop(SIGTERM), 0) << first->log();
}

// Run by hand for the figures (--gtest_also_run_disabled_tests): the installed host, on the last
// two processors the test may use, takes 10,000 and then 200,000 requests on one connection; its
// main thread's processor time and its memory are watched until the main thread rests (or for four
// minutes). It states no bounds. QUILLMERE_FIGURES_BUILD_TREE names another build tree to install
// the host from, to compare two builds.
TEST_F(SingleInstanceSocketTest, DISABLED_FloodFiguresOfTheInstalledHost) {
  if (!privateNetworksWork()) GTEST_SKIP() << "no private network namespace to start the host in";
  const char* otherTree = std::getenv("QUILLMERE_FIGURES_BUILD_TREE");
  const std::string tree = otherTree && *otherTree ? otherTree : QUILLMERE_BUILD_TREE;
  const fs::path prefix = home_.folder.path / "prefix";
  ASSERT_EQ(runToEnd({QUILLMERE_CMAKE, "--install", tree, "--prefix", prefix.string()}), 0);
  const auto argv = inPrivateNetwork({(prefix / "bin" / "quillmere-host").string()});
  for (int lines : {10'000, 200'000}) {
    SCOPED_TRACE(lines);
    cpu_set_t allowed;
    cpu_set_t pinned;
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    CPU_ZERO(&pinned);
    for (int cpu = CPU_SETSIZE - 1, taken = 0; cpu >= 0 && taken < 2; --cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &pinned);
        ++taken;
      }
    }
    // A home of its own, so that the host opens its window as at a first start.
    HostHome home;
    ::sched_setaffinity(0, sizeof pinned, &pinned);
    auto host = std::make_unique<HostProcess>(home, display_->name(), loginManager_->address(), 0,
                                              std::vector<std::string>(argv.begin() + 1, argv.end()), "installed.log",
                                              hostEnvironment_, argv.front());
    ::sched_setaffinity(0, sizeof allowed, &allowed);
    ASSERT_TRUE(eventually([&] { return activeWindowTitle(display_->name()) == "Quillmere Host"; })) << host->log();
    std::this_thread::sleep_for(2s);
    const std::string startLoad = loadAverage();
    const auto startResident = host->residentBytes();
    const auto startBusy = mainThreadSeconds(host->pid());
    ASSERT_TRUE(startResident && startBusy);

    const auto start = FloodClock::now();
    auto peer = test::LocalSocketPeer::connect(hostSocket(home));
    ASSERT_TRUE(peer);
    const std::size_t written = flood(*peer, focusLines(lines), 30s);
    const auto answered = answer(*peer, 10s);
    const double answeredAfter = std::chrono::duration<double>(FloodClock::now() - start).count();
    // Resting: less than a twentieth of a second's work in the last second.
    std::vector<double> busy{*startBusy};
    std::uint64_t peakResident = *startResident;
    while (FloodClock::now() - start < 240s) {
      std::this_thread::sleep_for(250ms);
      auto now = mainThreadSeconds(host->pid());
      auto resident = host->residentBytes();
      ASSERT_TRUE(now && resident);
      busy.push_back(*now);
      peakResident = std::max(peakResident, *resident);
      if (busy.size() > 5 && busy.back() - busy[busy.size() - 5] < 0.05) break;
    }
    const double busyFor = std::chrono::duration<double>(FloodClock::now() - start).count() - 1.0;
    const auto endResident = host->residentBytes().value_or(0);
    std::cout << fmt::format(
        "[ figures  ] {} requests on one connection: {} of {} bytes taken, answer {} after {:.1f} s; main thread "
        "{:.2f} s of processor time, busy for {:.1f} s; resident memory {:.1f} -> {:.1f} MiB (peak {:.1f}); load {} "
        "at the start, {} at the end\n",
        lines, written, lines * 6, answered ? fmt::format("\"{}\"", answered->substr(0, answered->find('\n'))) : "none",
        answeredAfter, busy.back() - *startBusy, busyFor, mebibytes(*startResident), mebibytes(endResident),
        mebibytes(peakResident), startLoad, loadAverage());
    EXPECT_EQ(host->stop(SIGTERM), 0) << host->log();
  }
}

}  // namespace
}  // namespace quillmere
