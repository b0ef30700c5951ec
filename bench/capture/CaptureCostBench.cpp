// The whole host (its own start, with its window) capturing one X11 window for a phone, on an X
// display of the benchmark's own with openbox, measured from outside as a user would:
//
//   quillmere_capture_bench --still [--size WxH] [--seconds N] [--load] [--host PATH]
//       a window that shows the same picture throughout, streamed to one phone: the CPU time of
//       the host and of the display server over N s (default 30), once the phone has its first
//       picture and the stream has settled.
//   quillmere_capture_bench --paint-to-decoded [--size WxH] [--seconds N] [--animate] [--load]
//                           [--host PATH]
//       a painter changes the colour of a square in the middle of the window at logged times,
//       about four a second at uneven spacing, for N s (default 30); the phone decodes every frame
//       and stamps the first picture that shows each new colour. From the paint (taken before its
//       request leaves) to that picture decoded. With --animate the painter also repaints a strip
//       along the bottom 60 times a second, as an application that animates does.
//
// The window is 1920x1080 unless --size says otherwise. --load runs a busy thread on every core
// the host was not given, each sweeping 64 MB of memory over and over. --host runs another build of
// the end-to-end tests' host (an earlier one, to compare). The process's CPU affinity at start
// decides where the host runs; the display, the window manager, the painter, the phone and the
// load run on the cores left out (taskset -c 6,7 leaves them the others), or with --shared-cores
// all but the load on the host's cores, for a machine whose other cores are busy with other work.

#include <fcntl.h>
#include <libyuv/convert_argb.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/BenchProcesses.h"
#include "bench/BenchSupport.h"
#include "e2e/HostProcessFixture.h"

namespace quillmere::bench {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Room for the window beside the host's own windows, which open at the top left.
constexpr const char* kCaptureScreen = "4600x1600x24";
constexpr int kCaptureScreenWidth = 4600;
constexpr double kAnimationRate = 60;
// After the first picture: the host's window settles, the encoder's first key frames go by.
constexpr auto kSettling = 5s;

// Where the display, the window manager, the painter and the phone run: the cores the host was not
// given, or with --shared-cores the host's own.
Cores& placement() {
  static Cores placed = cores();
  return placed;
}

struct Options {
  enum class Mode { still, paintToDecoded } mode = Mode::still;
  int width = 1920;
  int height = 1080;
  double seconds = 30;
  bool animate = false;
  bool load = false;
  bool sharedCores = false;
  std::string host;
};

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// One busy thread on each of the helpers' cores, each reading and writing a buffer of its own
// that no cache holds.
class BackgroundLoad {
 public:
  BackgroundLoad() {
    const cpu_set_t& helpers = cores().helpers;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &helpers)) continue;
      threads_.emplace_back([this, cpu] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        std::vector<std::uint64_t> memory((std::size_t{64} << 20) / sizeof(std::uint64_t), 1);
        for (std::uint64_t round = 0; !stopping_; ++round) {
          for (std::size_t i = 0; i < memory.size() && !stopping_; i += 8) memory[i] = memory[i] * 31 + round;
        }
      });
    }
  }
  ~BackgroundLoad() {
    stopping_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// The colours the square takes in turn, far apart once turned into video; enough of them that a
// picture late by a few seconds is not taken for a new one.
constexpr Colour kStampColours[] = {{230, 40, 40},   {40, 200, 60},  {40, 80, 230},   {240, 220, 40},
                                    {200, 40, 200},  {40, 210, 220}, {250, 140, 30},  {120, 60, 20},
                                    {250, 250, 250}, {20, 20, 20},   {130, 130, 250}, {120, 220, 140}};
constexpr std::size_t kStampColourCount = std::size(kStampColours);

std::uint32_t pixelWord(Colour colour) {
  return (std::uint32_t(colour.r) << 16) | (std::uint32_t(colour.g) << 8) | colour.b;
}

// The painted window on a connection of its own, made as an application makes its window so that
// the host lists it; shows the desktop scene with a square in the middle.
class PaintedWindow {
 public:
  PaintedWindow(const std::string& display, int width, int height) : width_(width), height_(height) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, std::uint16_t(width),
                      std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
    setText("WM_NAME", "STRING", "Colour stamps");
    setText("_NET_WM_NAME", "UTF8_STRING", "Colour stamps");
    setText("WM_CLASS", "STRING", std::string("stamps\0Stamps", 13));
    const std::uint32_t pid = std::uint32_t(::getpid());
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                        &pid);
    xcb_map_window(connection_, window_);
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, window_, 0, nullptr);
    sync();
  }
  ~PaintedWindow() { xcb_disconnect(connection_); }

  bool ok() const { return screen_ && !xcb_connection_has_error(connection_); }
  std::uint32_t window() const { return window_; }

  // The scene's first frame, in bands that fit a request, and the square in its first colour.
  void paintBackground() {
    DesktopScene scene(width_, height_);
    std::vector<std::uint8_t> pixels(scene.byteCount());
    scene.render(0, pixels.data());
    constexpr int kBandRows = 32;
    const std::size_t rowBytes = std::size_t(width_) * 4;
    for (int top = 0; top < height_; top += kBandRows) {
      const int rows = std::min(kBandRows, height_ - top);
      xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, std::uint16_t(width_), std::uint16_t(rows), 0,
                    std::int16_t(top), 0, screen_->root_depth, std::uint32_t(rowBytes * std::size_t(rows)),
                    pixels.data() + rowBytes * std::size_t(top));
    }
    stamp(0);
  }

  // Fills the square with colour `index`; returns once the display has drawn it.
  void stamp(std::size_t index) {
    fill(Rect{width_ * 3 / 8.0, height_ * 3 / 8.0, width_ / 4.0, height_ / 4.0},
         pixelWord(kStampColours[index % kStampColourCount]));
    sync();
  }

  // Bars moving along a strip at the bottom, one step a call.
  void animate(int step) {
    const int barWidth = std::max(width_ / 32, 8);
    const double top = height_ * 7 / 8.0;
    for (int x = -barWidth * 2 + (step * 4) % (barWidth * 2); x < width_; x += barWidth * 2) {
      fill(Rect{double(x), top, double(barWidth), height_ / 8.0}, 0x303030);
      fill(Rect{double(x + barWidth), top, double(barWidth), height_ / 8.0}, 0xd0d0d0);
    }
    sync();
  }

 private:
  xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(connection_,
                                        xcb_intern_atom(connection_, 0, std::uint16_t(name.size()), name.data()),
                                        nullptr);
    xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }
  void setText(const std::string& property, const std::string& type, const std::string& text) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom(property), atom(type), 8,
                        std::uint32_t(text.size()), text.data());
  }
  void fill(Rect area, std::uint32_t pixel) {
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t rectangle{std::int16_t(std::max(area.x, 0.0)), std::int16_t(area.y),
                                    std::uint16_t(area.width + std::min(area.x, 0.0)), std::uint16_t(area.height)};
    xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &rectangle);
  }
  void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

  int width_;
  int height_;
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
};

// Moves a top-level window's frame (the window manager's parent of it) so that the window's
// top-left corner lands near (x, y).
void moveClient(const std::string& display, std::uint32_t window, int x, int y) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (!xcb_connection_has_error(connection)) {
    const std::uint32_t place[] = {std::uint32_t(x), std::uint32_t(y)};
    xcb_configure_window(connection, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  }
  xcb_disconnect(connection);
}

// The display, the window manager, the host with its window, and one phone that has selected the
// painted window.
struct Stage {
  std::unique_ptr<test::XvfbServer> display;
  pid_t windowManager = -1;
  std::unique_ptr<PaintedWindow> painted;
  std::unique_ptr<test::StandInLoginManager> loginManager;
  std::unique_ptr<e2etest::HostHome> home;
  std::unique_ptr<e2etest::HostProcess> host;
  std::uint16_t port = 0;
  TestPhone phone{LocalDeviceIdentity{"BENCH-PHONE", "Bench phone", QuillmereDeviceKind::iPhone, "iphone"}};
  std::unique_ptr<PhoneSocket> socket;
  TestPhoneCrypto* session = nullptr;

  ~Stage() {
    socket.reset();
    host.reset();
    test::stopChild(windowManager, SIGTERM);
  }

  bool start(const Options& options, std::string& problem) {
    display = test::XvfbServer::start(kCaptureScreen, problem);
    if (!display) return false;
    placement().pinProcessToHelpers(display->processID());
    ::setenv("XAUTHORITY", display->authority().c_str(), 1);
    const std::string openbox = test::findProgram("openbox");
    if (openbox.empty()) {
      problem = "openbox is needed";
      return false;
    }
    const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    windowManager = test::spawnChild({openbox, "--sm-disable"}, environmentWith({"DISPLAY=" + display->name()}),
                                     {quiet, quiet, quiet});
    ::close(quiet);
    placement().pinProcessToHelpers(windowManager);
    std::this_thread::sleep_for(1s);
    painted = std::make_unique<PaintedWindow>(display->name(), options.width, options.height);
    if (!painted->ok()) {
      problem = "the painted window could not be made";
      return false;
    }
    painted->paintBackground();
    moveClient(display->name(), painted->window(), kCaptureScreenWidth - options.width - 40, 120);

    std::string error;
    bool missing = false;
    loginManager = std::make_unique<test::StandInLoginManager>(error, missing);
    if (!error.empty()) {
      problem = "no login manager: " + error;
      return false;
    }
    home = std::make_unique<e2etest::HostHome>();
    port = freeLoopbackPort();
    placement().pinThisThreadToHost();
    host = std::make_unique<e2etest::HostProcess>(*home, display->name(), loginManager->address(), port,
                                                  std::vector<std::string>{}, "host.log", std::vector<std::string>{},
                                                  options.host);
    placement().pinThisThreadToHelpers();
    if (!host->serverOnline()) {
      problem = "the host did not come online: " + host->log();
      return false;
    }
    return pairAndSelect(problem);
  }

  bool pairAndSelect(std::string& problem) {
    auto link = host->command("code");
    if (!link || link->rfind("link ", 0) != 0 || !phone.scan(link->substr(5))) {
      problem = "no pairing code";
      return false;
    }
    auto pairing = sendPairingRequest(port, phone);
    if (!pairing || !e2etest::eventually(
                        [&] { return host->command("status").value_or("").find("pending=1") != std::string::npos; })) {
      problem = "the pairing request did not arrive";
      return false;
    }
    host->command("approve");
    if (!receivePairing(*pairing, phone)) {
      problem = "the pairing was not accepted";
      return false;
    }
    socket = std::make_unique<PhoneSocket>(port);
    session = authenticate(*socket, phone);
    if (!session) {
      problem = "the phone was not accepted";
      return false;
    }
    selectFromTheList(*socket, *session, painted->window());
    if (::testing::Test::HasFailure()) {
      problem = "the painted window could not be selected";
      return false;
    }
    socket->setReceivePatience(3600s);
    return true;
  }
};

// The phone's video: decodes every frame and hands the picture's colour in the middle, with the
// time it was decoded, to `seen`; stops when the connection ends.
void watchVideo(Stage& stage, const std::function<void(Colour, SteadyClock::time_point)>& seen) {
  std::unique_ptr<H264Decoder> decoder;
  while (auto packet = stage.socket->nextPacket(stage.session)) {
    if (packet->kind == 8) decoder.reset();
    if (packet->kind == 3) {
      auto format = decodeJson<RemoteVideoFormatMessage>(packet->text());
      decoder = format ? H264Decoder::create(format->sps, format->pps) : nullptr;
    }
    if (packet->kind != 4 || !decoder) continue;
    auto frame = RemoteVideoFrameMessage::fromBinaryPayload(packet->body);
    if (!frame) continue;
    auto picture = decoder->decode(frame->data);
    if (!picture || !*picture) continue;
    const DecodedPicture& decoded = **picture;
    const int x = (decoded.width / 2) & ~1, y = (decoded.height / 2) & ~1;
    const int chromaStride = (decoded.width + 1) / 2;
    const std::size_t chroma = std::size_t(y / 2) * std::size_t(chromaStride) + std::size_t(x / 2);
    std::uint8_t bgra[2 * 2 * 4];
    libyuv::I420ToARGB(decoded.y.data() + std::size_t(y) * std::size_t(decoded.width) + std::size_t(x), decoded.width,
                       decoded.u.data() + chroma, chromaStride, decoded.v.data() + chroma, chromaStride, bgra, 8, 2, 2);
    seen(Colour{bgra[2], bgra[1], bgra[0]}, SteadyClock::now());
  }
}

bool looksLike(Colour seen, Colour expected) {
  return std::abs(seen.r - expected.r) <= 28 && std::abs(seen.g - expected.g) <= 28 &&
         std::abs(seen.b - expected.b) <= 28;
}

std::string conditions(const Options& options) {
  const std::string load = options.load ? ", load on cores " + Cores::list(cores().helpers) : "";
  return fmt::format("window {}x{}, host on cores {}, display and phone on cores {}{}{}, load average {}",
                     options.width, options.height, Cores::list(cores().host), Cores::list(placement().helpers), load,
                     options.host.empty() ? "" : ", host " + options.host, loadAverage());
}

int runStill(const Options& options) {
  Stage stage;
  std::string problem;
  if (!stage.start(options, problem)) {
    fmt::print(stderr, "{}\n", problem);
    return 1;
  }
  std::atomic<long> frames{0};
  std::thread phone([&] {
    placement().pinThisThreadToHelpers();
    watchVideo(stage, [&](Colour, SteadyClock::time_point) { ++frames; });
  });
  const auto deadline = SteadyClock::now() + 30s;
  while (frames == 0 && SteadyClock::now() < deadline) std::this_thread::sleep_for(50ms);
  bool ok = frames > 0;
  if (ok) {
    std::this_thread::sleep_for(kSettling);
    std::optional<BackgroundLoad> load;
    if (options.load) load.emplace();
    const long framesBefore = frames;
    const double hostBefore = otherProcessCpuSeconds(stage.host->pid());
    const double displayBefore = otherProcessCpuSeconds(stage.display->processID());
    const auto start = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    const double elapsed = secondsSince(start);
    const double host = (otherProcessCpuSeconds(stage.host->pid()) - hostBefore) / elapsed * 100;
    const double display = (otherProcessCpuSeconds(stage.display->processID()) - displayBefore) / elapsed * 100;
    const double rate = double(frames - framesBefore) / elapsed;
    load.reset();
    fmt::print(
        "still window, {:.0f} s ({}):\n  host {:.2f} % of a core, display server {:.2f} %, together "
        "{:.2f} %; {:.2f} frames a second at the phone\n",
        elapsed, conditions(options), host, display, host + display, rate);
  } else {
    fmt::print(stderr, "no picture reached the phone: {}\n", stage.host->log());
  }
  ::shutdown(stage.socket->fd(), SHUT_RDWR);
  phone.join();
  return ok ? 0 : 1;
}

int runPaintToDecoded(const Options& options) {
  Stage stage;
  std::string problem;
  if (!stage.start(options, problem)) {
    fmt::print(stderr, "{}\n", problem);
    return 1;
  }
  std::mutex mutex;
  // The colour last painted, when, and whether a picture has shown it yet.
  std::size_t painted = 0;
  SteadyClock::time_point paintedAt;
  bool shown = true;
  bool measuring = false;
  Samples latencies;
  std::atomic<long> frames{0};
  std::thread phone([&] {
    placement().pinThisThreadToHelpers();
    watchVideo(stage, [&](Colour colour, SteadyClock::time_point decoded) {
      ++frames;
      std::lock_guard lock(mutex);
      if (shown || !looksLike(colour, kStampColours[painted % kStampColourCount])) return;
      shown = true;
      if (measuring) latencies.add(std::chrono::duration<double, std::milli>(decoded - paintedAt).count());
    });
  });

  const auto deadline = SteadyClock::now() + 30s;
  while (frames == 0 && SteadyClock::now() < deadline) std::this_thread::sleep_for(50ms);
  bool ok = frames > 0;
  long stamps = 0;
  if (ok) {
    std::optional<BackgroundLoad> load;
    if (options.load) load.emplace();
    placement().pinThisThreadToHelpers();
    std::mt19937 random(38);
    std::uniform_real_distribution<double> spacing(0.2, 0.3);
    const auto begin = SteadyClock::now();
    const auto measureFrom = begin + kSettling;
    const auto end = measureFrom + std::chrono::duration<double>(options.seconds);
    auto nextStamp = begin + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(0.25));
    const auto tick = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(1 / kAnimationRate));
    auto nextFrame = begin;
    for (int step = 0; SteadyClock::now() < end;) {
      const auto now = SteadyClock::now();
      if (now >= nextStamp) {
        {
          std::lock_guard lock(mutex);
          ++painted;
          paintedAt = SteadyClock::now();
          shown = false;
          measuring = paintedAt >= measureFrom;
        }
        stage.painted->stamp(painted);
        stamps += measuring ? 1 : 0;
        nextStamp = now +
                    std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(spacing(random)));
      }
      if (options.animate && now >= nextFrame) {
        stage.painted->animate(step++);
        nextFrame += tick;
      }
      std::this_thread::sleep_until(options.animate ? std::min(nextStamp, nextFrame) : nextStamp);
    }
    std::this_thread::sleep_for(500ms);
    load.reset();
  }
  ::shutdown(stage.socket->fd(), SHUT_RDWR);
  phone.join();
  if (!ok) {
    fmt::print(stderr, "no picture reached the phone: {}\n", stage.host->log());
    return 1;
  }
  std::lock_guard lock(mutex);
  fmt::print(
      "paint to decoded picture, {}{:.0f} s ({}):\n  {} of {} colour changes seen; median {:.1f} ms, p95 "
      "{:.1f} ms, p99 {:.1f} ms, best {:.1f} ms, worst {:.1f} ms\n",
      options.animate ? "animated window, " : "", options.seconds, conditions(options), latencies.values.size(), stamps,
      latencies.percentile(50), latencies.percentile(95), latencies.percentile(99), latencies.percentile(0),
      latencies.percentile(100));
  return 0;
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  bool moded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--still" || argument == "--paint-to-decoded") {
      options.mode = argument == "--still" ? Options::Mode::still : Options::Mode::paintToDecoded;
      moded = true;
    } else if (argument == "--size" && hasValue) {
      if (std::sscanf(argv[++i], "%dx%d", &options.width, &options.height) != 2) return std::nullopt;
    } else if (argument == "--seconds" && hasValue) {
      options.seconds = std::atof(argv[++i]);
    } else if (argument == "--host" && hasValue) {
      options.host = argv[++i];
    } else if (argument == "--animate") {
      options.animate = true;
    } else if (argument == "--load") {
      options.load = true;
    } else if (argument == "--shared-cores") {
      options.sharedCores = true;
    } else {
      return std::nullopt;
    }
  }
  if (!moded || options.width < 64 || options.height < 64 || options.width > kCaptureScreenWidth - 80 ||
      options.height > 1440 || options.seconds <= 0) {
    return std::nullopt;
  }
  return options;
}

}  // namespace
}  // namespace quillmere::bench

int main(int argc, char** argv) {
  using namespace quillmere::bench;
  std::signal(SIGPIPE, SIG_IGN);
  auto options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s --still|--paint-to-decoded [--size WxH] [--seconds N] [--animate] [--load] "
                 "[--shared-cores] [--host PATH]\n",
                 argv[0]);
    return 2;
  }
  if (options->sharedCores) placement().helpers = placement().host;
  placement().pinThisThreadToHelpers();
  return options->mode == Options::Mode::still ? runStill(*options) : runPaintToDecoded(*options);
}
