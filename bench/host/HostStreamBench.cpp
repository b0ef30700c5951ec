// The whole host (its own start, with its window) streaming a painted window to test phones over
// loopback, on an X display of the benchmark's own with openbox, measured from outside as a user
// would: frames at the phones, the host's CPU time and resident memory, and the display server's
// CPU time.
//
//   quillmere_host_bench --memory [--size WxH] [--seconds N] [--idle-seconds N]
//       1 phone, then 4 phones, for N s each (default 120), each phone starting the stream as it
//       joins, as the phone app does (the host starts it anew); then the phones leave and the host
//       stops the stream after its idle timeout (1 minute); resident memory is sampled ten times a
//       second throughout, and read again N s (default 30) after the stream stopped.
//   quillmere_host_bench --versus-ffmpeg [--size WxH] [--seconds N] [--rounds N]
//       what a user would run instead (it needs ffmpeg, Debian's package ffmpeg):
//         ffmpeg -f x11grab -framerate 60 -video_size WxH -i :N+X,Y -fps_mode passthrough
//                -c:v libx264 -preset ultrafast -tune zerolatency -f mpegts tcp://127.0.0.1:P
//       on the same window, its frames counted as they reach the loopback listener; then the
//       host streaming the same window to one phone, its frames counted at the phone. Each for
//       N s (default 20), in one run; with --rounds, that many pairs, alternating which goes
//       first, and the median of their ratios and the ratio of their means (the speed of a
//       shared machine drifts more between minutes than the two differ).
//   quillmere_host_bench --typing [--rounds N]
//       one phone selects a recording window of the test X client and types a text into it while
//       the focus goes to another window (activated as a click does, or by XSetInputFocus, once or
//       twice 0.15 s apart), or while a third window takes the focus every 10 ms: the letters each
//       window got, N rounds (default 3) of each; with --load, all again under the load.
//
// Host options (every mode): --host test (the default) runs the end-to-end tests' host, which is
// paired and approved through a control channel on its standard input; --host desktop runs the
// desktop application as a user does: this build's quillmere-host installed into a prefix of the
// benchmark's own, started with its window shown, each phone paired through the code that its
// pairing window (opened with Ctrl+P in the host window) shows on the screen and approved there
// with Return, all in a network of the benchmark's own (it needs root). --program PATH runs that
// program instead (the other build of a before-and-after comparison). With --profile-display (and
// perf, Debian's linux-perf, as root) each run of --versus-ffmpeg tells the share of the display
// server's CPU samples under fbComposite; every run tells how much of it some client kept the
// window redirected.
//
// Load options (every mode; see BackgroundLoad.h): --load N runs a fixed background load of N busy
// threads per core on the display's cores (or --load-cores LIST): --memory adds a phase of 4 phones
// under it, --versus-ffmpeg runs each round again under it; --helper-cores LIST keeps the display,
// the painter and the phones to those cores.
//
// The window (default 2560x1440 for --memory, 1280x720 for --versus-ffmpeg) shows the synthetic
// desktop, repainted 60 times a second by the paced benchmark's painter; for --versus-ffmpeg it is
// moved clear of where the host's own windows open, so that nothing covers it in either run. The process's CPU
// affinity at start decides where the host (or ffmpeg) runs; the display, the window manager, the
// painter and the phones run on the cores left out (taskset -c 0,1 leaves them the others).

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/HostMenuCommands.h"
#include "bench/BackgroundLoad.h"
#include "bench/BenchProcesses.h"
#include "bench/BenchSupport.h"
#include "bench/host/DesktopPerson.h"
#include "protocol/VideoMessages.h"
#include "protocol/WindowListMessages.h"
#include "support/ChildProcess.h"
#include "support/PhoneSocket.h"
#include "support/PhoneVisits.h"
#include "support/StandInLoginManager.h"
#include "support/TempFolder.h"
#include "support/TestPhone.h"
#include "support/X11RecordingWindow.h"
#include "support/X11Redirection.h"
#include "support/XvfbServer.h"

namespace quillmere::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kScreen = "2600x1500x24";
constexpr int kScreenWidth = 2600;
constexpr double kFrameRate = 60;
// The start of a stream (the first key frames, the encoder's start) is left out of the figures.
constexpr auto kWarmUp = 3s;

struct Size {
  int width = 0;
  int height = 0;
};

void sleepSeconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// ---------------------------------------------------------------------------------------------
// The display: Xvfb, openbox, and the painter's window

class Display {
 public:
  static std::unique_ptr<Display> start(Size size, std::string& problem) {
    std::unique_ptr<Display> display(new Display);
    display->server_ = test::XvfbServer::start(kScreen, problem);
    if (!display->server_) return nullptr;
    cores().pinProcessToHelpers(display->server_->processID());
    std::string openbox = test::findProgram("openbox");
    if (openbox.empty()) {
      problem = "openbox is needed";
      return nullptr;
    }
    int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    display->windowManager_ = test::spawnChild({openbox, "--sm-disable"}, display->environment(),
                                               {nullFd, nullFd, nullFd});
    cores().pinProcessToHelpers(display->windowManager_);
    sleepSeconds(1);

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return nullptr;
    display->painter_ = test::spawnChild({QUILLMERE_PAINTER, "--paint", display->name(), std::to_string(size.width),
                                          std::to_string(size.height)},
                                         display->environment(), {nullFd, output[1], STDERR_FILENO});
    ::close(output[1]);
    ::close(nullFd);
    cores().pinProcessToHelpers(display->painter_);
    std::string ready = test::readLine(output[0]);
    display->painted_ = std::make_unique<PaintCounter>(output[0]);
    if (std::sscanf(ready.c_str(), "ready %u", &display->window_) != 1) {
      problem = "the painter did not start";
      return nullptr;
    }
    return display;
  }

  ~Display() {
    test::stopChild(painter_, SIGTERM);
    painted_.reset();
    test::stopChild(windowManager_, SIGTERM);
  }

  const std::string& name() const { return server_->name(); }
  std::string authority() const { return server_->authority().string(); }
  pid_t serverProcess() const { return server_->processID(); }
  std::uint32_t window() const { return window_; }
  long painted() const { return painted_ ? painted_->painted() : 0; }

  std::vector<std::string> environment() const {
    return environmentWith({"DISPLAY=" + name(), "XAUTHORITY=" + authority()});
  }

  // Moves the painted window's frame so that its top-left corner is at (x, y) on the screen, and
  // waits until the window manager has moved it.
  void movePaintedWindow(int x, int y) const {
    const auto before = windowOrigin();
    ::setenv("XAUTHORITY", authority().c_str(), 1);
    xcb_connection_t* connection = xcb_connect(name().c_str(), nullptr);
    if (!xcb_connection_has_error(connection)) {
      const std::uint32_t place[] = {std::uint32_t(x), std::uint32_t(y)};
      xcb_configure_window(connection, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
      xcb_flush(connection);
    }
    xcb_disconnect(connection);
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (windowOrigin() != before) return;
      sleepSeconds(0.05);
    }
  }

  // The painted window's top-left corner in root coordinates (inside the window manager's frame).
  std::optional<std::pair<int, int>> windowOrigin() const {
    ::setenv("XAUTHORITY", authority().c_str(), 1);
    xcb_connection_t* connection = xcb_connect(name().c_str(), nullptr);
    std::optional<std::pair<int, int>> origin;
    if (!xcb_connection_has_error(connection)) {
      xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
      auto* reply = xcb_translate_coordinates_reply(connection,
                                                    xcb_translate_coordinates(connection, window_, root, 0, 0),
                                                    nullptr);
      if (reply) origin = std::pair<int, int>{reply->dst_x, reply->dst_y};
      std::free(reply);
    }
    xcb_disconnect(connection);
    return origin;
  }

 private:
  Display() = default;
  std::unique_ptr<test::XvfbServer> server_;
  pid_t windowManager_ = -1;
  pid_t painter_ = -1;
  std::unique_ptr<PaintCounter> painted_;
  std::uint32_t window_ = 0;
};

// Starts a child on the host's cores; everything else the benchmark starts runs on the helpers'.
pid_t spawnOnHostCores(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                       std::vector<int> fds) {
  cores().pinThisThreadToHost();
  pid_t pid = test::spawnChild(argv, environment, std::move(fds));
  cores().pinThisThreadToHelpers();
  return pid;
}

// ---------------------------------------------------------------------------------------------
// The host: the end-to-end tests' launcher of the host's own start, answering on its standard
// input and output where a person would click; or the desktop application as a user runs it,
// installed, its window shown, and paired through the code its pairing window shows.

enum class HostKind { test, desktop };

struct HostProgram {
  HostKind kind = HostKind::test;
  std::string path;
};

// The port the installed host listens on: the release port, in the benchmark's own network.
constexpr std::uint16_t kDesktopHostPort = 58224;

// The host every run starts (see main).
HostProgram& hostProgram() {
  static HostProgram program;
  return program;
}

std::string hostDescription() {
  const HostProgram& program = hostProgram();
  if (program.kind == HostKind::test) {
    return fmt::format("the end-to-end tests' host ({}), paired and approved through its control channel",
                       program.path);
  }
  return fmt::format(
      "the desktop application as a user runs it ({}), its window shown, paired through the code that its pairing "
      "window shows and approved there with Return, in a network of the benchmark's own",
      program.path);
}

class Host {
 public:
  Host(const Display& display, const std::string& bus, std::uint16_t port, const HostProgram& program)
      : kind_(program.kind), port_(port) {
    for (const char* sub : {"home", "config", "data", "cache", "runtime", "config/Quillmere"}) {
      fs::create_directories(home_.path / sub);
      fs::permissions(home_.path / sub, fs::perms::owner_all);
    }
    // The shortest idle time-out, so the stream stops a minute after the phones leave.
    std::ofstream(home_.path / "config/Quillmere/Settings.json") << R"({"idleLiveViewTimeoutMinutes": 1})";
    std::vector<std::string> variables{
        "HOME=" + (home_.path / "home").string(),
        "XDG_CONFIG_HOME=" + (home_.path / "config").string(),
        "XDG_DATA_HOME=" + (home_.path / "data").string(),
        "XDG_CACHE_HOME=" + (home_.path / "cache").string(),
        "XDG_RUNTIME_DIR=" + (home_.path / "runtime").string(),
        "DISPLAY=" + display.name(),
        "XAUTHORITY=" + display.authority(),
        "DBUS_SYSTEM_BUS_ADDRESS=" + bus,
        "DBUS_SESSION_BUS_ADDRESS=" + bus,
        "XDG_SESSION_ID=" + std::string(test::StandInLoginManager::kSessionID),
        "LANG=C.UTF-8",
    };
    if (kind_ == HostKind::test) variables.push_back("QUILLMERE_TEST_STREAM_PORT=" + std::to_string(port));
    int log = ::open((home_.path / "host.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (kind_ == HostKind::desktop) {
      int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      pid_ = spawnOnHostCores({program.path}, environmentWith(variables), {nullFd, log, log});
      ::close(nullFd);
      ::close(log);
      person_ = std::make_unique<DesktopPerson>(display.name(), display.authority());
      return;
    }
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    pid_ = spawnOnHostCores({program.path}, environmentWith(variables), {input[0], output[1], log});
    ::close(input[0]);
    ::close(output[1]);
    ::close(log);
    input_ = input[1];
    output_ = output[0];
  }
  ~Host() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    test::stopChild(pid_, SIGTERM);
  }

  pid_t processID() const { return pid_; }

  std::optional<std::string> command(const std::string& line) {
    std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) != ssize_t(text.size())) return std::nullopt;
    auto deadline = SteadyClock::now() + 10s;
    for (;;) {
      if (auto end = unread_.find('\n'); end != std::string::npos) {
        std::string answer = unread_.substr(0, end);
        unread_.erase(0, end + 1);
        return answer;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      pollfd entry{output_, POLLIN, 0};
      if (left <= 0 || ::poll(&entry, 1, int(left)) <= 0) return std::nullopt;
      char buffer[512];
      ssize_t count = ::read(output_, buffer, sizeof buffer);
      if (count <= 0) return std::nullopt;
      unread_.append(buffer, std::size_t(count));
    }
  }

  // The server takes phones; the desktop application's window is up too, in front.
  bool online() {
    auto deadline = SteadyClock::now() + 30s;
    while (SteadyClock::now() < deadline) {
      if (kind_ == HostKind::test) {
        auto status = command("status");
        if (status && status->find("server=online") != std::string::npos) return true;
      } else if (auto window = person_->windowTitled(std::string(kHostWindowTitle));
                 window && person_->isActive(*window) && PhoneSocket(port_).connected()) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // A pairing link, as the host's code offers it: for the desktop application, the code that the
  // pairing window, opened with its shortcut in the host window, shows on the screen.
  std::optional<std::string> pairingLink() {
    if (kind_ == HostKind::test) {
      auto link = command("code");
      if (!link || link->rfind("link ", 0) != 0) return std::nullopt;
      return link->substr(5);
    }
    auto window = person_->windowTitled(std::string(kHostWindowTitle));
    if (!window) return std::nullopt;
    const auto deadline = SteadyClock::now() + 20s;
    std::optional<SteadyClock::time_point> asked;
    while (SteadyClock::now() < deadline) {
      // The last phone's pairing window may still be closing, or show its spent code: only a code
      // not read before will do, and the shortcut is pressed again while none shows.
      pairingWindow_ = person_->windowTitled(std::string(kPairingWindowTitle));
      if (!pairingWindow_ || (asked && SteadyClock::now() - *asked > 2s)) {
        if (!person_->isActive(*window)) {
          person_->bringForward(*window);
          std::this_thread::sleep_for(200ms);
          continue;
        }
        person_->chord({test::virtual_key::control}, test::virtual_key::keyP);
        asked = SteadyClock::now();
        std::this_thread::sleep_for(500ms);
        continue;
      }
      if (!asked) asked = SteadyClock::now();
      // In front, where the host window may have covered it.
      if (!person_->isActive(*pairingWindow_)) {
        person_->bringForward(*pairingWindow_);
        std::this_thread::sleep_for(200ms);
      }
      auto codes = person_->qrCodesOnScreen();
      if (codes.size() == 1 && codes.front() != lastLink_) {
        lastLink_ = codes.front();
        return lastLink_;
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  // Approves the pairing request that came: with the command, or as a person does once the
  // pairing window shows the request (it grows to show it), with Return on its default button.
  bool approvePending() {
    const auto deadline = SteadyClock::now() + 10s;
    if (kind_ == HostKind::test) {
      while (command("status").value_or("").find("pending=1") == std::string::npos) {
        if (SteadyClock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
      }
      return command("approve") == "approved 1";
    }
    if (!pairingWindow_) return false;
    while (person_->height(*pairingWindow_) != kPairingContentPendingHeight || !person_->isActive(*pairingWindow_)) {
      if (SteadyClock::now() > deadline) return false;
      if (!person_->isActive(*pairingWindow_)) person_->bringForward(*pairingWindow_);
      std::this_thread::sleep_for(100ms);
    }
    // The card settles before a person's key reaches it.
    std::this_thread::sleep_for(300ms);
    person_->chord({}, kReturnKey);
    return true;
  }

  std::string log() const { return test::readText(home_.path / "host.log"); }

  // The entries of the host's event log with that title, their details (it writes the log at most
  // a second after an entry).
  std::vector<std::string> logged(const std::string& title) const {
    std::vector<std::string> details;
    auto entries = nlohmann::json::parse(test::readText(home_.path / "data/Quillmere/HostLog.json"), nullptr, false);
    if (!entries.is_array()) return details;
    for (const auto& entry : entries) {
      if (entry.value("title", "") == title) details.push_back(entry.value("detail", ""));
    }
    return details;
  }

  // The host's steps down of the stream, as its event log tells them.
  std::vector<std::string> stepsDown() const { return logged("Stream quality reduced"); }

 private:
  static constexpr std::uint16_t kReturnKey = 36;

  const HostKind kind_;
  const std::uint16_t port_;
  test::TempFolder home_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string unread_;
  std::unique_ptr<DesktopPerson> person_;
  std::optional<xcb_window_t> pairingWindow_;
  // The last code read off the screen.
  std::string lastLink_;
};

// ---------------------------------------------------------------------------------------------
// A phone: pairs through the host's code, authenticates, and counts the video frames it receives.

class Phone {
 public:
  explicit Phone(int index)
      : phone_(LocalDeviceIdentity{fmt::format("BENCH-PHONE-{}", index), fmt::format("Bench phone {}", index),
                                   QuillmereDeviceKind::iPhone, "iphone"}) {}
  ~Phone() { leave(); }

  bool pair(Host& host, std::uint16_t port, std::string& problem) {
    auto link = host.pairingLink();
    if (!link || !phone_.scan(*link)) {
      problem = "no pairing code";
      return false;
    }
    PhoneSocket socket(port);
    if (!socket.connected() || !nextOfKind(socket, nullptr, 14) ||
        !socket.write(TestPhoneWire::frame(TestPhone::envelopeBody(phone_.pairingRequest(systemClock().now()))))) {
      problem = "the pairing request was not taken";
      return false;
    }
    if (!host.approvePending()) {
      problem = "the pairing request was not approved";
      return false;
    }
    auto reply = nextOfKind(socket, nullptr, 11);
    if (!reply) {
      problem = "no answer to the pairing request";
      return false;
    }
    auto response = decodeJson<PairingResponse>(reply->text());
    if (!response || !phone_.completePairing(*response)) {
      problem = "the pairing was not accepted";
      return false;
    }
    return true;
  }

  bool authenticate(std::uint16_t port, std::string& problem) {
    socket_ = std::make_unique<PhoneSocket>(port);
    auto challenge = socket_->connected() ? nextOfKind(*socket_, nullptr, 14) : std::nullopt;
    if (!challenge) {
      problem = "no challenge";
      return false;
    }
    auto nonce = decodeJson<PairingAuthChallenge>(challenge->text());
    if (!nonce ||
        !socket_->write(TestPhoneWire::frame(TestPhone::envelopeBody(phone_.authRequest(nonce->serverNonce))))) {
      problem = "no challenge";
      return false;
    }
    auto status = nextOfKind(*socket_, nullptr, 12);
    if (!status || status->text() != R"({"status":"accepted"})") {
      problem = "the host did not accept the phone";
      return false;
    }
    session_ = &phone_.beginSession();
    return true;
  }

  // Asks for the window list and selects the window once the list names it.
  bool select(std::uint32_t windowID, std::string& problem) {
    RemoteControlMessage request;
    request.kind = RemoteControlMessage::Kind::requestWindowList;
    if (!sendControl(*socket_, *session_, request)) return false;
    for (bool listed = false; !listed;) {
      auto packet = nextOfKind(*socket_, session_, 2);
      if (!packet) {
        problem = "no window list naming the painted window";
        return false;
      }
      auto list = decodeJson<RemoteWindowListMessage>(packet->text());
      if (!list) {
        problem = "no window list naming the painted window";
        return false;
      }
      for (const auto& summary : list->windows) listed = listed || summary.id == windowID;
    }
    RemoteControlMessage select;
    select.kind = RemoteControlMessage::Kind::selectWindow;
    select.windowID = windowID;
    return sendControl(*socket_, *session_, select);
  }

  bool send(const RemoteControlMessage& message) { return sendControl(*socket_, *session_, message); }

  // Starts the stream of the selected window, as the phone app does as it opens the stream.
  bool startStream() {
    RemoteControlMessage start;
    start.kind = RemoteControlMessage::Kind::startStream;
    return sendControl(*socket_, *session_, start);
  }

  // Reads everything the host sends on a thread of the helpers' cores.
  void watch() {
    socket_->setReceivePatience(3600s);
    reader_ = std::thread([this] {
      cores().pinThisThreadToHelpers();
      while (auto packet = socket_->nextPacket(session_)) {
        if (packet->kind == 4) {
          frames_++;
          bytes_ += packet->body.size();
          std::size_t size = packet->body.size();
          if (size > largestFrame_) largestFrame_ = size;
        } else if (packet->kind == 6) {
          auto message = decodeJson<RemoteStreamDiagnosticsMessage>(packet->text());
          std::lock_guard lock(mutex_);
          if (message) diagnostics_ = *message;
        }
      }
    });
  }

  void leave() {
    if (socket_) ::shutdown(socket_->fd(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    socket_.reset();
  }

  long frames() const { return frames_; }
  std::size_t largestFrame() const { return largestFrame_; }
  std::optional<RemoteStreamDiagnosticsMessage> diagnostics() const {
    std::lock_guard lock(mutex_);
    return diagnostics_;
  }

 private:
  TestPhone phone_;
  std::unique_ptr<PhoneSocket> socket_;
  TestPhoneCrypto* session_ = nullptr;
  std::thread reader_;
  std::atomic<long> frames_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> largestFrame_{0};
  mutable std::mutex mutex_;
  std::optional<RemoteStreamDiagnosticsMessage> diagnostics_;
};

// ---------------------------------------------------------------------------------------------
// Resident memory of the host, sampled ten times a second on a thread of its own

class MemorySampler {
 public:
  explicit MemorySampler(pid_t pid) : pid_(pid) {
    thread_ = std::thread([this] {
      cores().pinThisThreadToHelpers();
      while (!stopping_) {
        long resident = processMemoryKilobytes(pid_, "VmRSS");
        {
          std::lock_guard lock(mutex_);
          peak_ = std::max(peak_, resident);
          last_ = resident;
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~MemorySampler() {
    stopping_ = true;
    thread_.join();
  }
  // The peak since the last call, in megabytes.
  double takePeak() {
    std::lock_guard lock(mutex_);
    double peak = double(peak_) / 1024;
    peak_ = last_;
    return peak;
  }

 private:
  pid_t pid_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  long peak_ = 0;
  long last_ = 0;
};

double residentMegabytes(pid_t pid) { return double(processMemoryKilobytes(pid, "VmRSS")) / 1024; }

// ---------------------------------------------------------------------------------------------
// One host run: the host started, phones paired; the first phone selects the window, and each
// starts the stream as it joins.

struct HostRun {
  std::unique_ptr<test::StandInLoginManager> loginManager;
  std::unique_ptr<Host> host;
  std::vector<std::unique_ptr<Phone>> phones;
  std::uint16_t port = 0;

  bool start(const Display& display, int phoneCount, std::string& problem) {
    std::string error;
    bool missing = false;
    loginManager = std::make_unique<test::StandInLoginManager>(error, missing);
    if (!error.empty()) {
      problem = "no login manager: " + error;
      return false;
    }
    port = hostProgram().kind == HostKind::desktop ? kDesktopHostPort : freeLoopbackPort();
    host = std::make_unique<Host>(display, loginManager->address(), port, hostProgram());
    if (!host->online()) {
      problem = "the host did not come online: " + host->log();
      return false;
    }
    for (int i = 0; i < phoneCount; ++i) {
      auto phone = std::make_unique<Phone>(i + 1);
      if (!phone->pair(*host, port, problem)) return false;
      phones.push_back(std::move(phone));
    }
    return true;
  }

  // Authenticates phones [from, to), the first of all selecting the window, and lets them watch;
  // each starts the stream as it joins, as the phone app does.
  bool join(std::size_t from, std::size_t to, std::uint32_t window, std::string& problem) {
    for (std::size_t i = from; i < to; ++i) {
      if (!phones[i]->authenticate(port, problem)) return false;
      if (i == 0 && !phones[i]->select(window, problem)) return false;
      if (!phones[i]->startStream()) {
        problem = "the stream could not be started";
        return false;
      }
      phones[i]->watch();
    }
    return true;
  }
};

struct Span {
  SteadyClock::time_point start;
  double hostCpu = 0;
  double displayCpu = 0;
  std::vector<long> frames;
  std::map<std::string, double> threads;

  template <class Frames>
  static Span begin(pid_t host, pid_t display, const Frames& phones) {
    Span span{SteadyClock::now(),
              otherProcessCpuSeconds(host),
              otherProcessCpuSeconds(display),
              {},
              threadCpuSecondsByName(host)};
    for (const auto& phone : phones) span.frames.push_back(phone->frames());
    return span;
  }
};

std::string phoneFigures(const Span& from, const std::vector<std::unique_ptr<Phone>>& phones, std::size_t count,
                         double seconds) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    long frames = phones[i]->frames() - (i < from.frames.size() ? from.frames[i] : 0);
    text += fmt::format("{}{:.1f}", text.empty() ? "" : ", ", double(frames) / seconds);
  }
  return text;
}

Size parseSize(const std::string& text) {
  Size size;
  if (std::sscanf(text.c_str(), "%dx%d", &size.width, &size.height) != 2) return {};
  return size;
}

// ---------------------------------------------------------------------------------------------
// --memory

int runMemory(Size size, double seconds, double idleSeconds, const LoadOptions& load) {
  std::string problem;
  auto display = Display::start(size, problem);
  if (!display) {
    std::fprintf(stderr, "no display: %s\n", problem.c_str());
    return 1;
  }
  HostRun run;
  if (!run.start(*display, 4, problem)) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  const pid_t host = run.host->processID();
  MemorySampler memory(host);
  fmt::print(
      "## The host streaming a {}×{} window, resident memory\n\nHost on cores {}, the rest on {}. Load "
      "average at start: {}.\n\nThe host: {}.\n\n",
      size.width, size.height, Cores::list(cores().host), Cores::list(cores().helpers), loadAverage(),
      hostDescription());
  if (load.enabled()) fmt::print("The phase under load runs beside a background load: {}.\n\n", load.describe());
  fmt::print(
      "| phase | seconds | frames/s at each phone | host CPU ms/frame | peak resident MB | resident MB at the "
      "end |\n|---|---:|---|---:|---:|---:|\n");
  std::fflush(stdout);
  sleepSeconds(1);
  const double idleResident = residentMegabytes(host);
  memory.takePeak();
  fmt::print("| host started, 4 phones paired, no stream | – | – | – | – | {:.1f} |\n", idleResident);

  auto phase = [&](const char* name, std::size_t from, std::size_t to) {
    if (!run.join(from, to, display->window(), problem)) return false;
    std::this_thread::sleep_for(kWarmUp);
    Span span = Span::begin(host, display->serverProcess(), run.phones);
    sleepSeconds(seconds);
    double elapsed = std::chrono::duration<double>(SteadyClock::now() - span.start).count();
    long frames = run.phones[0]->frames() - span.frames[0];
    double cpu = otherProcessCpuSeconds(host) - span.hostCpu;
    fmt::print("| {} | {:.0f} | {} | {:.2f} | {:.1f} | {:.1f} |\n", name, elapsed,
               phoneFigures(span, run.phones, to, elapsed), frames > 0 ? cpu * 1000 / double(frames) : 0.0,
               memory.takePeak(), residentMegabytes(host));
    std::fflush(stdout);
    return true;
  };
  if (!phase("1 phone", 0, 1) || !phase("4 phones", 1, 4)) {
    std::fprintf(stderr, "%s\n%s\n", problem.c_str(), run.host->log().c_str());
    return 1;
  }
  if (load.enabled()) {
    auto background = load.startIf(true, QUILLMERE_PAINTER);
    if (!background->ready() || !phase("4 phones, under load", 4, 4)) {
      std::fprintf(stderr, "%s\n%s\n", background->ready() ? problem.c_str() : "the background load did not start",
                   run.host->log().c_str());
      return 1;
    }
  }
  std::size_t largest = 0;
  for (const auto& phone : run.phones) largest = std::max(largest, phone->largestFrame());
  for (auto& phone : run.phones) phone->leave();
  sleepSeconds(5);
  fmt::print("| phones left, stream still running | 5 | – | – | {:.1f} | {:.1f} |\n", memory.takePeak(),
             residentMegabytes(host));
  // The idle time-out of one minute stops the stream.
  sleepSeconds(60);
  sleepSeconds(idleSeconds);
  fmt::print("| {:.0f} s after the idle stop | – | – | – | {:.1f} | {:.1f} |\n", idleSeconds, memory.takePeak(),
             residentMegabytes(host));
  fmt::print(
      "\nHigh-water mark of the host's resident memory (VmHWM): {:.1f} MB. Largest video frame: {:.0f} KB. "
      "Load average at the end: {}.\n",
      double(processMemoryKilobytes(host, "VmHWM")) / 1024, double(largest) / 1024, loadAverage());
  const std::vector<std::string> steps = run.host->stepsDown();
  fmt::print("\nSteps down of the stream: {}.\n", steps.empty() ? "none" : fmt::format("{}", fmt::join(steps, "; ")));
  fmt::print("Streams the host started (its event log's \"Stream preparing\"): {}.\n",
             run.host->logged("Stream preparing").size());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// --versus-ffmpeg

// A loopback listener that takes one connection and reads it to its end: ffmpeg's MPEG transport
// stream, whose video frames it counts as they arrive, each by the start of its PES packet.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this] {
      cores().pinThisThreadToHelpers();
      int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::vector<std::uint8_t> pending;
      std::uint8_t buffer[65536];
      for (ssize_t got; (got = ::read(connection, buffer, sizeof buffer)) > 0;) {
        bytes_ += std::size_t(got);
        pending.insert(pending.end(), buffer, buffer + got);
        std::size_t at = 0;
        for (; pending.size() - at >= kPacketBytes; at += kPacketBytes) take(pending.data() + at);
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(at));
      }
      ::close(connection);
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t bytes() const { return bytes_; }
  long frames() const { return frames_; }

 private:
  static constexpr std::size_t kPacketBytes = 188;
  static constexpr int kNoPID = -1;

  // One transport packet: the program tables lead to the H.264 stream's PID, whose packets that
  // start a PES packet each start a frame.
  void take(const std::uint8_t* packet) {
    if (packet[0] != 0x47) return;
    const int pid = (packet[1] & 0x1f) << 8 | packet[2];
    const bool unitStart = packet[1] & 0x40;
    if (!unitStart) return;
    if (pid == videoPID_) {
      ++frames_;
      return;
    }
    if (pid != 0 && pid != programMapPID_) return;
    std::size_t at = 4;
    if (packet[3] & 0x20) at += 1 + packet[4];  // adaptation field
    if (at >= kPacketBytes) return;
    at += 1 + packet[at];  // pointer field
    if (at + 8 > kPacketBytes) return;
    const std::uint8_t* section = packet + at;
    const std::size_t end = std::min(kPacketBytes - at, std::size_t(3 + ((section[1] & 0x0f) << 8 | section[2])) - 4);
    if (pid == 0 && section[0] == 0x00 && end >= 12) {
      programMapPID_ = (section[10] & 0x1f) << 8 | section[11];
    } else if (pid == programMapPID_ && section[0] == 0x02 && end >= 12) {
      std::size_t entry = 12 + ((section[10] & 0x0f) << 8 | section[11]);
      for (; entry + 5 <= end; entry += 5 + ((section[entry + 3] & 0x0f) << 8 | section[entry + 4])) {
        if (section[entry] == 0x1b) videoPID_ = (section[entry + 1] & 0x1f) << 8 | section[entry + 2];
      }
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<long> frames_{0};
  int programMapPID_ = kNoPID;
  int videoPID_ = kNoPID;
};

// How often some client keeps the painted window redirected: looked at ten times a second, on a
// thread of the helpers' cores, until taken. A redirected window costs the display a composite of
// each of its paints onto the screen beside the paint itself.
class RedirectionWatch {
 public:
  explicit RedirectionWatch(const Display& display) {
    ::setenv("XAUTHORITY", display.authority().c_str(), 1);
    thread_ = std::thread([this, name = display.name(), window = display.window()] {
      cores().pinThisThreadToHelpers();
      xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
      while (!stopping_ && !xcb_connection_has_error(connection)) {
        ++looks_;
        if (test::isRedirected(connection, window)) ++redirected_;
        std::this_thread::sleep_for(100ms);
      }
      xcb_disconnect(connection);
    });
  }
  ~RedirectionWatch() { take(); }

  // The share of the looks that found the window redirected.
  double take() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return looks_ > 0 ? double(redirected_) / double(looks_) : 0;
  }

 private:
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> looks_{0};
  std::atomic<long> redirected_{0};
};

// Where the display server's time goes over a span, from perf's samples of the helpers' cores
// (perf attaches here only to whole cores, which takes root): the share of the display's samples
// under fbComposite, its composite of redirected windows onto the screen.
class DisplayProfile {
 public:
  static bool& wanted() {
    static bool asked = false;
    return asked;
  }

  // Samples for `seconds` from now.
  DisplayProfile(pid_t display, double seconds) : display_(display) {
    const std::string perf = test::findProgram("perf");
    if (!wanted() || perf.empty()) return;
    int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    recorder_ = test::spawnChild({perf, "record", "--all-cpus", "--cpu", Cores::list(cores().helpers), "--freq", "250",
                                  "--call-graph", "dwarf,8192", "--output", data_.string(), "--", "sleep",
                                  fmt::format("{:.1f}", seconds)},
                                 environmentWith({}), {nullFd, nullFd, nullFd});
    ::close(nullFd);
  }

  // The share, once the span is over; nothing without perf or its samples.
  std::optional<double> compositeShare() {
    if (recorder_ < 0) return std::nullopt;
    int status = 0;
    ::waitpid(recorder_, &status, 0);
    recorder_ = -1;
    auto shareOf = [&](const std::vector<std::string>& arguments, const std::string& symbol) {
      double share = 0;
      std::istringstream lines(report(arguments));
      for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#' || line.find('%') == std::string::npos) continue;
        // "  26.53%   0.10%  [.] fbComposite  ...": the symbol follows its kind in brackets.
        if (auto kind = line.find("] "); !symbol.empty()) {
          std::istringstream rest(kind == std::string::npos ? std::string() : line.substr(kind + 2));
          std::string name;
          if (!(rest >> name) || name != symbol) continue;
        }
        share += std::atof(line.c_str() + line.find_first_not_of(' '));
      }
      return share;
    };
    const std::string pid = std::to_string(display_);
    const double all = shareOf({"--pid", pid, "--sort", "pid"}, "");
    const double composite = shareOf({"--pid", pid, "--children", "--sort", "symbol"}, "fbComposite");
    if (!(all > 0)) return std::nullopt;
    return composite / all;
  }

 private:
  std::string report(std::vector<std::string> arguments) {
    std::vector<std::string> argv{test::findProgram("perf"),
                                  "report",
                                  "--input",
                                  data_.string(),
                                  "--stdio",
                                  "--no-inline",
                                  "--call-graph",
                                  "none",
                                  "--percentage",
                                  "absolute"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return {};
    int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t reporter = test::spawnChild(argv, environmentWith({}), {nullFd, output[1], nullFd});
    ::close(nullFd);
    ::close(output[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(got));
    ::close(output[0]);
    int status = 0;
    ::waitpid(reporter, &status, 0);
    return text;
  }

  pid_t display_;
  test::TempFolder folder_;
  fs::path data_ = folder_.path / "perf.data";
  pid_t recorder_ = -1;
};

struct Figures {
  double fps = 0;
  double cpuMsPerFrame = 0;
  double displayMsPerFrame = 0;
  // The share of the span in which the window was redirected, and of the display's samples under
  // fbComposite (when profiled).
  double redirected = 0;
  std::optional<double> composite;
  std::string notes;
  std::string threads;  // CPU ms per frame of each of the host's threads
};

// The two shares of a span as the tables show them.
std::string redirectionFigures(const Figures& figures) {
  return fmt::format("{:.0f} % | {}", figures.redirected * 100,
                     figures.composite ? fmt::format("{:.1f} %", *figures.composite * 100) : std::string("–"));
}

// ffmpeg as a user would run it, the window's region grabbed 60 times a second and every grab
// encoded once (without -fps_mode passthrough, ffmpeg's default for some outputs duplicates and
// drops frames by their times to keep a constant rate), sent as an MPEG transport stream to a
// loopback listener that counts the frames as they arrive. Stopped as a user stops it.
Figures runFfmpeg(const Display& display, Size size, double seconds, std::string& problem) {
  std::string ffmpeg = test::findProgram("ffmpeg");
  auto origin = display.windowOrigin();
  if (ffmpeg.empty() || !origin) {
    problem = ffmpeg.empty() ? "ffmpeg is not installed (Debian's package ffmpeg)" : "the window has no place";
    return {};
  }
  Sink sink;
  int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = spawnOnHostCores({ffmpeg,
                                "-nostdin",
                                "-f",
                                "x11grab",
                                "-framerate",
                                "60",
                                "-video_size",
                                fmt::format("{}x{}", size.width, size.height),
                                "-i",
                                fmt::format("{}+{},{}", display.name(), origin->first, origin->second),
                                "-fps_mode",
                                "passthrough",
                                "-c:v",
                                "libx264",
                                "-preset",
                                "ultrafast",
                                "-tune",
                                "zerolatency",
                                "-f",
                                "mpegts",
                                fmt::format("tcp://127.0.0.1:{}", sink.port())},
                               display.environment(), {nullFd, nullFd, nullFd});
  ::close(nullFd);
  std::this_thread::sleep_for(kWarmUp);
  const auto start = SteadyClock::now();
  const long framesStart = sink.frames();
  const long paintedStart = display.painted();
  const double cpuStart = otherProcessCpuSeconds(pid);
  const double displayStart = otherProcessCpuSeconds(display.serverProcess());
  RedirectionWatch redirection(display);
  DisplayProfile profile(display.serverProcess(), seconds);
  sleepSeconds(seconds);
  const long frames = sink.frames() - framesStart;
  const long painted = display.painted() - paintedStart;
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const double cpu = otherProcessCpuSeconds(pid) - cpuStart;
  const double displayCpu = otherProcessCpuSeconds(display.serverProcess()) - displayStart;
  test::stopChild(pid, SIGINT);
  Figures figures;
  figures.redirected = redirection.take();
  figures.composite = profile.compositeShare();
  figures.fps = double(frames) / elapsed;
  figures.cpuMsPerFrame = frames > 0 ? cpu * 1000 / double(frames) : 0;
  figures.displayMsPerFrame = frames > 0 ? displayCpu * 1000 / double(frames) : 0;
  figures.notes = fmt::format("painted {:.1f}/s; {:.1f} MB of MPEG-TS to the listener", double(painted) / elapsed,
                              double(sink.bytes()) / 1e6);
  if (frames == 0) problem = "no frame reached the listener";
  return figures;
}

Figures runHostStream(const Display& display, double seconds, std::string& problem) {
  HostRun run;
  if (!run.start(display, 1, problem) || !run.join(0, 1, display.window(), problem)) return {};
  const pid_t host = run.host->processID();
  std::this_thread::sleep_for(kWarmUp);
  Span span = Span::begin(host, display.serverProcess(), run.phones);
  const long paintedStart = display.painted();
  RedirectionWatch redirection(display);
  DisplayProfile profile(display.serverProcess(), seconds);
  sleepSeconds(seconds);
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - span.start).count();
  const long frames = run.phones[0]->frames() - span.frames[0];
  const long painted = display.painted() - paintedStart;
  const double cpu = otherProcessCpuSeconds(host) - span.hostCpu;
  const double displayCpu = otherProcessCpuSeconds(display.serverProcess()) - span.displayCpu;
  Figures figures;
  figures.redirected = redirection.take();
  figures.composite = profile.compositeShare();
  for (const auto& [name, cpuSeconds] : threadCpuSecondsByName(host)) {
    double before = span.threads.count(name) ? span.threads.at(name) : 0;
    double share = frames > 0 ? (cpuSeconds - before) * 1000 / double(frames) : 0;
    if (share >= 0.05) figures.threads += fmt::format("{}{} {:.2f}", figures.threads.empty() ? "" : ", ", name, share);
  }
  figures.fps = double(frames) / elapsed;
  figures.cpuMsPerFrame = frames > 0 ? cpu * 1000 / double(frames) : 0;
  figures.displayMsPerFrame = frames > 0 ? displayCpu * 1000 / double(frames) : 0;
  figures.notes = fmt::format("painted {:.1f}/s", double(painted) / elapsed);
  if (auto diagnostics = run.phones[0]->diagnostics()) {
    figures.notes += fmt::format("; last diagnostics: {:.1f} fps encoded, target {:.0f} fps, {:.1f} Mbit/s",
                                 diagnostics->encodedFPS, diagnostics->targetFPS, diagnostics->bitrateMbps);
  }
  sleepSeconds(1.5);
  for (const auto& step : run.host->stepsDown()) figures.notes += "; stepped down: " + step;
  return figures;
}

double ratio(double numerator, double denominator) { return denominator > 0 ? numerator / denominator : 0.0; }

int runVersusFfmpeg(Size size, double seconds, int rounds, const LoadOptions& load) {
  std::string problem;
  auto display = Display::start(size, problem);
  if (!display) {
    std::fprintf(stderr, "no display: %s\n", problem.c_str());
    return 1;
  }
  fmt::print(
      "## The host against ffmpeg x11grab + libx264, a {}×{} window repainted {:.0f} times a second\n\n"
      "Measured process on cores {}, display and phone on {}; {:.0f} s each after {} s of warm-up, {} round{}. "
      "Load average at start: {}.\n\n",
      size.width, size.height, kFrameRate, Cores::list(cores().host), Cores::list(cores().helpers), seconds,
      std::chrono::duration<double>(kWarmUp).count(), rounds, rounds == 1 ? "" : "s", loadAverage());
  if (load.enabled()) fmt::print("Each round runs again beside a background load: {}.\n\n", load.describe());
  fmt::print("The host: {}.\n\n", hostDescription());
  fmt::print(
      "\"Redirected\": the share of the run in which some client kept the window redirected, so that the display "
      "composited each of its paints onto the screen once more (looked at ten times a second). \"fbComposite\": the "
      "share of the display's CPU samples spent under fbComposite, {}.\n\n",
      DisplayProfile::wanted() ? "from perf's samples of the display's cores" : "measured with --profile-display");
  fmt::print(
      "| round | run | frames/s | CPU ms/frame | Xvfb CPU ms/frame | redirected | fbComposite | notes |\n"
      "|---:|---|---:|---:|---:|---:|---:|---|\n");
  std::fflush(stdout);
  // Clear of where the host's own windows open (its main window at the bottom left, its small
  // window at the top right), so that nothing covers the window for either run.
  display->movePaintedWindow(std::max(0, kScreenWidth - size.width - 40), 120);
  struct Round {
    Figures host, ffmpeg;
    int number = 0;
    bool loaded = false;
  };
  std::vector<Round> done;
  std::vector<bool> conditions{false};
  if (load.enabled()) conditions.push_back(true);
  for (int round = 1; round <= rounds; ++round) {
    for (bool loaded : conditions) {
      Round& pair = done.emplace_back();
      pair.number = round;
      pair.loaded = loaded;
      // Every other round runs the host first, so that a machine that speeds up or slows down over
      // the run does not favour one side.
      for (bool hostTurn : {round % 2 == 0, round % 2 != 0}) {
        Figures& shown = hostTurn ? pair.host : pair.ffmpeg;
        auto background = load.startIf(loaded, QUILLMERE_PAINTER);
        if (background && !background->ready()) problem = "the background load did not start";
        if (problem.empty()) {
          shown = hostTurn ? runHostStream(*display, seconds, problem) : runFfmpeg(*display, size, seconds, problem);
        }
        if (!problem.empty()) {
          std::fprintf(stderr, "%s\n", problem.c_str());
          return 1;
        }
        fmt::print("| {}{} | {} | {:.1f} | {:.2f} | {:.2f} | {} | {} |\n", round, loaded ? ", under load" : "",
                   hostTurn ? "the host, one phone" : "ffmpeg x11grab, libx264 ultrafast, zerolatency", shown.fps,
                   shown.cpuMsPerFrame, shown.displayMsPerFrame, redirectionFigures(shown), shown.notes);
        std::fflush(stdout);
      }
    }
  }
  // Host ÷ ffmpeg of one figure in one condition: each round's, and that of its means over the rounds.
  struct Ratios {
    Samples rounds;
    double ofMeans = 0;
  };
  auto ratios = [&done](bool loaded, double Figures::*figure) {
    Ratios out;
    double host = 0, ffmpeg = 0;
    for (const Round& pair : done) {
      if (pair.loaded != loaded) continue;
      out.rounds.add(ratio(pair.host.*figure, pair.ffmpeg.*figure));
      host += pair.host.*figure;
      ffmpeg += pair.ffmpeg.*figure;
    }
    out.ofMeans = ratio(host, ffmpeg);
    return out;
  };
  fmt::print("\n");
  for (const Round& pair : done) {
    fmt::print(
        "Round {}{}: the host's threads, CPU ms per frame: {}. Host ÷ ffmpeg: CPU per frame {:.2f}, Xvfb per frame "
        "{:.2f}.\n",
        pair.number, pair.loaded ? " under load" : "", pair.host.threads,
        ratio(pair.host.cpuMsPerFrame, pair.ffmpeg.cpuMsPerFrame),
        ratio(pair.host.displayMsPerFrame, pair.ffmpeg.displayMsPerFrame));
  }
  for (bool loaded : conditions) {
    if (rounds < 2) break;
    const Ratios cpu = ratios(loaded, &Figures::cpuMsPerFrame), xvfb = ratios(loaded, &Figures::displayMsPerFrame);
    const Ratios fps = ratios(loaded, &Figures::fps);
    fmt::print(
        "\nHost ÷ ffmpeg over {} rounds{}: CPU per frame median {:.2f} (range {:.2f}-{:.2f}), of the means {:.2f}; "
        "Xvfb per frame median {:.2f} (range {:.2f}-{:.2f}), of the means {:.2f}; frames a second median {:.2f}.\n",
        rounds, loaded ? " under load" : " without load", cpu.rounds.percentile(50), cpu.rounds.percentile(0),
        cpu.rounds.percentile(100), cpu.ofMeans, xvfb.rounds.percentile(50), xvfb.rounds.percentile(0),
        xvfb.rounds.percentile(100), xvfb.ofMeans, fps.rounds.percentile(50));
  }
  fmt::print("\nLoad average at the end: {}.\n", loadAverage());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// --typing

// Windows of the test X client that print each key they get ("key-press WINDOW KEYCODE KEYSYM
// ..."), read as they come so that the client never waits, and counted by window.
class KeyRecorder {
 public:
  static std::unique_ptr<KeyRecorder> start(const Display& display, const std::vector<std::string>& windows,
                                            std::string& problem) {
    std::vector<std::string> argv{QUILLMERE_TEST_X_CLIENT};
    for (const auto& window : windows) {
      argv.push_back("--window");
      argv.push_back(window + ",record");
    }
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return nullptr;
    std::unique_ptr<KeyRecorder> recorder(new KeyRecorder(display));
    recorder->pid_ = test::spawnChild(argv, display.environment(), {input[0], output[1], STDERR_FILENO});
    ::close(input[0]);
    ::close(output[1]);
    recorder->input_ = input[1];
    cores().pinProcessToHelpers(recorder->pid_);
    std::istringstream ready(test::readLine(output[0]));
    std::string word;
    ready >> word;
    for (std::uint32_t window = 0; ready >> window;) recorder->windows_.push_back(window);
    if (word != "ready" || recorder->windows_.size() != windows.size()) {
      problem = "the test X client did not start";
      ::close(output[0]);
      return nullptr;
    }
    recorder->reader_ = std::thread([recorder = recorder.get(), fd = output[0]] { recorder->read(fd); });
    // The window manager maps and focuses the new windows in its own time.
    sleepSeconds(1);
    return recorder;
  }
  ~KeyRecorder() {
    ::close(input_);  // the client ends when its standard input closes
    test::stopChild(pid_, SIGTERM);
    if (reader_.joinable()) reader_.join();
  }
  KeyRecorder(const KeyRecorder&) = delete;
  KeyRecorder& operator=(const KeyRecorder&) = delete;

  const std::vector<std::uint32_t>& windows() const { return windows_; }
  std::size_t presses() const { return total_; }

  // The presses each window got, counted once a marker sent through the server behind everything
  // it handled before comes back; nothing when it does not come within ten seconds.
  std::optional<std::map<std::uint32_t, std::size_t>> pressesUntilMarked(std::uint32_t window) {
    std::unique_lock lock(mutex_);
    const int marked = markers_;
    lock.unlock();
    ::setenv("XAUTHORITY", authority_.c_str(), 1);
    test::X11RecordingWindow::sendMarker(display_, window);
    lock.lock();
    if (!marked_.wait_for(lock, 10s, [&] { return markers_ > marked; })) return std::nullopt;
    return presses_;
  }

 private:
  explicit KeyRecorder(const Display& display) : display_(display.name()), authority_(display.authority()) {}

  void read(int fd) {
    cores().pinThisThreadToHelpers();
    std::string pending;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, std::size_t(got));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::istringstream line(pending.substr(0, end));
        pending.erase(0, end + 1);
        std::string kind;
        std::string keysym;
        std::uint32_t window = 0;
        std::uint32_t keyCode = 0;
        if (!(line >> kind >> window >> keyCode >> keysym) || kind != "key-press") continue;
        std::lock_guard lock(mutex_);
        if (test::X11RecordingWindow::isMarkerKey(keyCode, keysym)) {
          ++markers_;
          marked_.notify_all();
        } else {
          ++presses_[window];
          ++total_;
        }
      }
    }
    ::close(fd);
  }

  const std::string display_;
  const std::string authority_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::vector<std::uint32_t> windows_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable marked_;
  int markers_ = 0;
  std::map<std::uint32_t, std::size_t> presses_;
  std::atomic<std::size_t> total_{0};
};

// How the focus leaves the selected window while the phone's text is typed into it.
struct FocusMove {
  const char* name;
  enum class By { activation, setInputFocus, thief } by;
  int moves;
  std::size_t letters;
};

constexpr FocusMove kFocusMoves[] = {
    {"a thief takes the focus every 10 ms", FocusMove::By::thief, 0, 500},
    {"activated once, 1 s in", FocusMove::By::activation, 1, 20'000},
    {"XSetInputFocus once, 1 s in", FocusMove::By::setInputFocus, 1, 20'000},
    {"activated twice, 0.15 s apart", FocusMove::By::activation, 2, 20'000},
};

// One phone types a text into "Type One" while the focus goes elsewhere: how many letters went
// where. Empty with `problem` set when the run could not be made.
std::optional<std::string> typeWhileTheFocusMoves(const Display& display, Phone& phone, const FocusMove& move,
                                                  const std::string& label, std::string& problem) {
  std::vector<std::string> windows{"title=Type One,x=100,y=700,w=400,h=300", "title=Type Two,x=700,y=700,w=400,h=300"};
  auto recorder = KeyRecorder::start(display, windows, problem);
  std::unique_ptr<KeyRecorder> thief;
  if (recorder && move.by == FocusMove::By::thief) {
    thief = KeyRecorder::start(display, {"title=Thief,x=1300,y=700,w=300,h=200,steal=10"}, problem);
  }
  if (!recorder || (move.by == FocusMove::By::thief && !thief)) return std::nullopt;
  const std::uint32_t one = recorder->windows()[0];
  const std::uint32_t two = recorder->windows()[1];
  if (!phone.select(one, problem)) return std::nullopt;
  DesktopPerson person(display.name(), display.authority());

  RemoteControlMessage typing;
  typing.kind = RemoteControlMessage::Kind::textInput;
  typing.text = std::string(move.letters, 'a');
  const auto start = SteadyClock::now();
  if (!phone.send(typing)) {
    problem = "the text could not be sent";
    return std::nullopt;
  }
  for (int moved = 0; moved < move.moves; ++moved) {
    std::this_thread::sleep_until(start + 1000ms + moved * 150ms);
    if (move.by == FocusMove::By::activation) {
      person.bringForward(two);
    } else {
      xcb_set_input_focus(person.connection(), XCB_INPUT_FOCUS_PARENT, two, XCB_CURRENT_TIME);
      xcb_flush(person.connection());
    }
  }
  // Typed once no letter has come for two seconds.
  auto counted = [&] { return recorder->presses() + (thief ? thief->presses() : 0); };
  std::size_t seen = counted();
  auto lastChange = SteadyClock::now();
  while (seen < move.letters && SteadyClock::now() - lastChange < 2s) {
    std::this_thread::sleep_for(50ms);
    if (counted() != seen) {
      seen = counted();
      lastChange = SteadyClock::now();
    }
  }
  const double seconds = std::chrono::duration<double>(lastChange - start).count();
  auto presses = recorder->pressesUntilMarked(one);
  std::optional<std::map<std::uint32_t, std::size_t>> stolen;
  if (thief) stolen = thief->pressesUntilMarked(thief->windows()[0]);
  if (!presses || (thief && !stolen)) {
    problem = "the key recorder's marker did not come back";
    return std::nullopt;
  }
  const std::size_t elsewhere = thief ? (*stolen)[thief->windows()[0]] : (*presses)[two];
  return fmt::format("| {} | {} of {} | {} | {:.2f} |", label, elsewhere, move.letters, (*presses)[one], seconds);
}

int runTyping(Size size, int rounds, const LoadOptions& load) {
  std::string problem;
  auto display = Display::start(size, problem);
  if (!display) {
    std::fprintf(stderr, "no display: %s\n", problem.c_str());
    return 1;
  }
  HostRun run;
  if (!run.start(*display, 1, problem) || !run.phones[0]->authenticate(run.port, problem)) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  Phone& phone = *run.phones[0];
  fmt::print(
      "## A phone's text into the window it chose while the focus goes elsewhere\n\nHost on cores {}, the rest "
      "on {}. Load average at start: {}.\n\nThe host: {}.\n\nThe phone selects \"Type One\" (a recording window "
      "of the test X client) and sends a text of that many letters; the focus is moved to \"Type Two\" as "
      "the row says, or a third window takes it every 10 ms. Letters are counted where the windows got them; "
      "seconds are from the send to the last letter.\n\n",
      Cores::list(cores().host), Cores::list(cores().helpers), loadAverage(), hostDescription());
  if (load.enabled()) fmt::print("Rows marked \"under load\" run beside a background load: {}.\n\n", load.describe());
  fmt::print("| focus moved | letters elsewhere | letters in the selected window | seconds |\n|---|---:|---:|---:|\n");
  std::fflush(stdout);
  auto pass = [&](const char* suffix) {
    for (int round = 1; round <= rounds; ++round) {
      for (const FocusMove& move : kFocusMoves) {
        auto row = typeWhileTheFocusMoves(*display, phone, move,
                                          fmt::format("{}{}, round {}", move.name, suffix, round), problem);
        if (!row) return false;
        fmt::print("{}\n", *row);
        std::fflush(stdout);
      }
    }
    return true;
  };
  bool done = pass("");
  if (done && load.enabled()) {
    auto background = load.startIf(true, QUILLMERE_PAINTER);
    done = background->ready() && pass(", under load");
  }
  if (!done) {
    std::fprintf(stderr, "%s\n%s\n", problem.c_str(), run.host->log().c_str());
    return 1;
  }
  fmt::print("\nLoad average at the end: {}.\n", loadAverage());
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: quillmere_host_bench --memory [--size WxH] [--seconds N] [--idle-seconds N] [host options] "
               "[load options]\n"
               "       quillmere_host_bench --versus-ffmpeg [--size WxH] [--seconds N] [--rounds N] "
               "[--profile-display] [host options] [load options]\n"
               "       quillmere_host_bench --typing [--rounds N] [host options] [load options]\n"
               "host options: [--host test|desktop] [--program PATH]\n"
               "load options: [--load N [--load-cores LIST]] [--helper-cores LIST]\n"
               "--versus-ffmpeg needs ffmpeg (Debian's package ffmpeg); --profile-display needs perf (linux-perf) "
               "and root.\n");
  return 2;
}

// The desktop application listens on every address of its network: the benchmark makes a network
// of its own, with only a loopback device, for itself and all it starts, before anything starts.
bool enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &loopback) == 0;
  loopback.ifr_flags = short(loopback.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0;
  if (fd >= 0) ::close(fd);
  return up;
}

// The desktop application as `cmake --install` lays it out from this build, in a prefix that lasts
// as long as the benchmark; empty when the install fails.
std::string installedHost() {
  static test::TempFolder prefix;
  const std::string cmake = QUILLMERE_CMAKE;
  int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t installer = test::spawnChild({cmake, "--install", QUILLMERE_BUILD_TREE, "--prefix", prefix.path.string()},
                                     environmentWith({}), {nullFd, nullFd, STDERR_FILENO});
  ::close(nullFd);
  int status = 0;
  if (::waitpid(installer, &status, 0) != installer || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return (prefix.path / "bin" / "quillmere-host").string();
}

}  // namespace
}  // namespace quillmere::bench

int main(int argc, char** argv) {
  using namespace quillmere::bench;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return usage();
  const std::string mode = arguments[0];
  int rounds = 1;
  const bool memory = mode == "--memory";
  const bool typing = mode == "--typing";
  if (!memory && !typing && mode != "--versus-ffmpeg") return usage();
  Size size = memory ? Size{2560, 1440} : typing ? Size{640, 360} : Size{1280, 720};
  if (typing) rounds = 3;
  double seconds = memory ? 120 : 20;
  double idleSeconds = 30;
  LoadOptions load;
  if (auto flag = std::find(arguments.begin(), arguments.end(), "--profile-display"); flag != arguments.end()) {
    DisplayProfile::wanted() = true;
    arguments.erase(flag);
  }
  HostProgram& program = hostProgram();
  for (std::size_t i = 1; i + 1 < arguments.size(); i += 2) {
    if (bool valid = true; load.take(arguments, i, valid)) {
      if (!valid) return usage();
      --i;
    } else if (arguments[i] == "--size") {
      size = parseSize(arguments[i + 1]);
    } else if (arguments[i] == "--seconds") {
      seconds = std::atof(arguments[i + 1].c_str());
    } else if (arguments[i] == "--idle-seconds") {
      idleSeconds = std::atof(arguments[i + 1].c_str());
    } else if (arguments[i] == "--rounds" && !memory) {
      rounds = std::atoi(arguments[i + 1].c_str());
    } else if (arguments[i] == "--host" && (arguments[i + 1] == "test" || arguments[i + 1] == "desktop")) {
      program.kind = arguments[i + 1] == "desktop" ? HostKind::desktop : HostKind::test;
    } else if (arguments[i] == "--program") {
      program.path = arguments[i + 1];
    } else {
      return usage();
    }
  }
  if (arguments.size() % 2 == 0 || size.width <= 0 || size.height <= 0 || !(seconds > 1) || rounds < 1) return usage();
  std::signal(SIGPIPE, SIG_IGN);
  if (program.kind == HostKind::desktop && !enterPrivateNetwork()) {
    std::fprintf(stderr,
                 "the desktop application needs a network of the benchmark's own, which this machine "
                 "does not allow (it takes root, or user namespaces)\n");
    return 1;
  }
  if (program.path.empty()) program.path = program.kind == HostKind::test ? QUILLMERE_END_TO_END_HOST : installedHost();
  if (program.path.empty()) {
    std::fprintf(stderr, "the host could not be installed from this build\n");
    return 1;
  }
  // The host and ffmpeg keep the cores this process started with; everything else moves off them.
  cores();
  cores().pinThisThreadToHelpers();
  if (typing) return runTyping(size, rounds, load);
  return memory ? runMemory(size, seconds, idleSeconds, load) : runVersusFfmpeg(size, seconds, rounds, load);
}
