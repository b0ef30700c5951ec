// The whole host (the end-to-end tests' start of it, on their X display with openbox and their
// phones) under loads a program on the desktop or a crowd on the network can make, measured from
// outside; the figures the end-to-end tests leave to a benchmark:
//
//   quillmere_host_load_bench --icon-windows [--count N] [--seconds N] [--icon-side N] [--headless]
//                             [--host PATH]
//       N windows (default 6) one after another, each with a 4096-pixel icon (64 MiB; --icon-side
//       gives another side, a small one for comparison) and each closed before the next, while a
//       paired phone asks for the window list every 20 ms: the host's resident size (and the part
//       of it that no file backs) at the start and after each window, once it is closed, and its
//       peak. Each window stands N s (default 10); the host shows its window unless --headless.
//   quillmere_host_load_bench --huge-icon [--seconds N] [--host PATH]
//       a window with a 4096-pixel icon that writes its title again every 50 ms, selected by one
//       phone, while another asks for the window list every 20 ms for N s (default 5), the host on
//       a core shared with two busy threads: the round trips of those requests, and beside them a
//       plain X client's reads of the window's title from the same core (the display's own answer
//       time), and the host's growth.
//   quillmere_host_load_bench --large-body-crowd [--host PATH]
//       eight addresses, each opening connections at the rate one address may and sending the
//       largest body allowed before authenticating, for fifteen seconds, while a paired phone
//       begins an authentication each second, the host on a core shared with two busy threads;
//       once with the crowd leaving each connection at once and once holding each for 3 s: the
//       phone's authentications within 3 s, the first one after the crowd left, the host's CPU time.
//
// --host runs another build of the end-to-end tests' host (an earlier one, to compare). The
// process's CPU affinity at start decides where all of it runs (taskset -c 6,7 ...); --huge-icon
// and --large-body-crowd put the host on the last of those cores with the busy threads, and the
// rest on the others.

#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/BenchProcesses.h"
#include "e2e/HostUnderLoad.h"

namespace quillmere::bench {
namespace {

using namespace std::chrono_literals;
using e2etest::SteadyClock;

struct Options {
  enum class Mode { iconWindows, hugeIcon, largeBodyCrowd } mode = Mode::iconWindows;
  int count = 6;
  int iconSide = 4096;
  std::optional<double> seconds;
  bool headless = false;
  std::string host;
};

double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// A field of another process's /proc status in bytes ("VmRSS", "RssAnon", "VmHWM"); nothing once it
// has ended.
std::optional<std::uint64_t> processMemoryBytes(pid_t pid, const std::string& field) {
  const std::string status = test::readText("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find(field + ":");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(status.c_str() + at + field.size() + 1, nullptr, 10) * 1024;
}

// The end-to-end tests' stage, run outside a test: a failed step prints GoogleTest's message and
// the run ends.
class Stage : public e2etest::HostUnderLoad {
 public:
  explicit Stage(const Options& options) : options_(options) { hostProgram_ = options.host; }
  void TestBody() override {}

  bool ready() {
    SetUp();
    if (!display_) fmt::print(stderr, "no test display: {}\n", test::X11TestDisplay::problem());
    return display_ && !failed();
  }

  int runIconWindows() {
    startWithAuthenticatedPhone(options_.headless ? std::vector<std::string>{"--headless"}
                                                  : std::vector<std::string>{});
    if (failed()) return 1;
    socket_->setReceivePatience(5s);
    const auto standing = std::chrono::duration<double>(options_.seconds.value_or(10));
    askForWindowLists(2s);
    const auto start = residentFigures();
    if (!start) return 1;
    fmt::print(
        "{} windows with a {}-pixel icon, one after another, each standing {:.0f} s ({}host{}, load average "
        "{}):\n  host resident at the start {}\n",
        options_.count, options_.iconSide, standing.count(), options_.headless ? "headless " : "",
        options_.host.empty() ? "" : " " + options_.host, loadAverage(), *start);
    for (int window = 1; window <= options_.count; ++window) {
      std::string problem;
      auto client =
          display_->launch({fmt::format("title=Icon {0},class=icon{0}.Icon{0},x=700,y=150,w=300,h=200,icon={1}", window,
                                        options_.iconSide)},
                           problem);
      if (!client) {
        fmt::print(stderr, "the window did not open: {}\n", problem);
        return 1;
      }
      askForWindowLists(standing);
      const auto open = residentFigures();
      client.reset();
      askForWindowLists(2s);
      const auto closed = residentFigures();
      const auto peak = processMemoryBytes(host_->pid(), "VmHWM");
      if (!open || !closed || !peak) return 1;
      fmt::print("  window {}: host resident {} while it stood, {} after it closed; peak so far {:.1f} MiB\n", window,
                 *open, *closed, mebibytes(*peak));
      std::fflush(stdout);
    }
    return stopHost();
  }

  int runHugeIcon() {
    const auto duration = std::chrono::duration<double>(options_.seconds.value_or(5));
    e2etest::RoundTripFigures figures;
    std::vector<double> plainReads;
    windowListsBesideAHugeIcon(std::chrono::duration_cast<std::chrono::seconds>(duration), figures, plainReads);
    if (failed()) return 1;
    fmt::print(
        "window lists during a 4096-pixel icon for {:.0f} s, host on a busy core ({}load average {}):\n  {}\n  "
        "{}\n",
        duration.count(), options_.host.empty() ? "" : "host " + options_.host + ", ", loadAverage(), figures.text(),
        e2etest::plainXClientText(plainReads));
    return stopHost();
  }

  int runLargeBodyCrowd() {
    e2etest::BusyCore busy(2);
    busy.onTheCore([&] { startWithAuthenticatedPhone(); });
    if (failed()) return 1;
    socket_.reset();
    const auto patience = 3s;
    for (auto hold : {0ms, 3000ms}) {
      const e2etest::CrowdFigures figures = e2etest::authenticateThroughACrowd(port_, phone_, host_->pid(),
                                                                               e2etest::largeBodyCrowd(phone_, hold),
                                                                               15, patience, 1s);
      fmt::print(
          "large bodies from eight addresses, connections held {} ms, host on core {} with two busy threads "
          "({}load average {}): {}\n",
          hold.count(), busy.core(), options_.host.empty() ? "" : "host " + options_.host + ", ", loadAverage(),
          figures.text(patience));
      std::fflush(stdout);
    }
    return stopHost();
  }

 private:
  static bool failed() { return ::testing::Test::HasFailure(); }

  // The host's resident size, and the part of it that no file backs.
  std::optional<std::string> residentFigures() const {
    const auto resident = processMemoryBytes(host_->pid(), "VmRSS");
    const auto anonymous = processMemoryBytes(host_->pid(), "RssAnon");
    if (!resident || !anonymous) return std::nullopt;
    return fmt::format("{:.1f} MiB ({:.1f} MiB anonymous)", mebibytes(*resident), mebibytes(*anonymous));
  }

  // The phone on `socket_` asks for the window list every 20 ms, as a phone's picker does, for
  // that long.
  void askForWindowLists(std::chrono::duration<double> during) {
    const auto until = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(during);
    while (SteadyClock::now() < until) {
      e2etest::timedWindowListRoundTrip(*socket_, *session_);
      std::this_thread::sleep_for(20ms);
    }
  }

  int stopHost() {
    const auto status = host_->stop(SIGTERM);
    if (status == 0) return 0;
    fmt::print(stderr, "the host did not quit cleanly: {}\n", host_->log());
    return 1;
  }

  const Options options_;
};

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  bool moded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--icon-windows" || argument == "--huge-icon" || argument == "--large-body-crowd") {
      options.mode = argument == "--icon-windows" ? Options::Mode::iconWindows
                     : argument == "--huge-icon"  ? Options::Mode::hugeIcon
                                                  : Options::Mode::largeBodyCrowd;
      moded = true;
    } else if (argument == "--count" && hasValue) {
      options.count = std::atoi(argv[++i]);
    } else if (argument == "--icon-side" && hasValue) {
      options.iconSide = std::atoi(argv[++i]);
    } else if (argument == "--seconds" && hasValue) {
      options.seconds = std::atof(argv[++i]);
    } else if (argument == "--headless") {
      options.headless = true;
    } else if (argument == "--host" && hasValue) {
      options.host = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  if (!moded || options.count < 1 || options.iconSide < 1 || options.iconSide > 4096 ||
      (options.seconds && *options.seconds < 1)) {
    return std::nullopt;
  }
  return options;
}

int run(const Options& options) {
  Stage stage(options);
  if (!stage.ready()) return 1;
  switch (options.mode) {
    case Options::Mode::iconWindows:
      return stage.runIconWindows();
    case Options::Mode::hugeIcon:
      return stage.runHugeIcon();
    case Options::Mode::largeBodyCrowd:
      return stage.runLargeBodyCrowd();
  }
  return 2;
}

}  // namespace
}  // namespace quillmere::bench

int main(int argc, char** argv) {
  using namespace quillmere::bench;
  std::signal(SIGPIPE, SIG_IGN);
  auto options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s --icon-windows [--count N] [--seconds N] [--icon-side N] [--headless] [--host PATH]\n"
                 "       %s --huge-icon [--seconds N] [--host PATH]\n"
                 "       %s --large-body-crowd [--host PATH]\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  return run(*options);
}
