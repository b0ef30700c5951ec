// The video pipeline paced as a window is, measured as a phone feels it.
//
//   quillmere_bench --paced [--seconds N] [--sizes 720,1080,1440] [--sources x11,synthetic]
//                           [--phones 1,4] [--memory-seconds N | --no-memory] [--x264-threads]
//                           [--load N [--load-cores LIST]] [--helper-cores LIST]
//
// Frames arrive 60 times a second, from the X11 capture of a window under an Xvfb the benchmark
// starts (a painter process draws the synthetic desktop into it, one frame a tick) and from the
// same synthetic content handed to the capture service directly. They go through the host's own
// capture service, stream server (admission, intake, encoder, frame queues, sealing) and x264 to
// one or four phones that authenticate over loopback TCP. For each frame: from when its picture was
// taken (the start of the X11 read; for the synthetic source, its arrival at the capture service)
// to the last byte at the last phone. Beside it, bare libyuv + x264 on the same frames at
// the same pace, before and after the pipeline's runs of a size. CPU time per frame is the host
// side's: the process's time less the threads that stand in for the display and the phones.
//
// The process's CPU affinity at start decides where the host side runs. When it leaves cores out
// (taskset -c 0,1), the display (Xvfb, the painter), the synthetic source's drawing and the phones
// run on the cores left out, so that only the host side competes for the cores it was given
// (--helper-cores keeps them to some of those). With --load, every row is measured twice, without
// and with a fixed background load on the helpers' cores (or --load-cores); see BackgroundLoad.h.

#include "bench/PacedPipelineBench.h"
#include "base/QueueLabels.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "bench/BackgroundLoad.h"
#include "bench/BareX264.h"
#include "bench/BenchProcesses.h"
#include "bench/BenchSupport.h"
#include "pairing/RemoteSessionCryptoBox.h"
#include "platform/linux/X11CaptureSource.h"
#include "platform/sim/SimulatedCaptureSource.h"
#include "protocol/RemoteClientEnvelope.h"
#include "streaming/AsioStreamTransport.h"
#include "streaming/RemoteFrameStreamServer.h"
#include "streaming/RemotePackets.h"
#include "support/ChildProcess.h"
#include "support/PhoneSocket.h"
#include "support/XvfbServer.h"
#include "video/LiveWindowCaptureService.h"
#include "video/X264Encoder.h"

namespace quillmere::bench {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr double kFrameRate = 60;
// Frames of the first moments (authentication, the first key frames, the encoder's start) are
// left out of the figures.
constexpr double kWarmUpSeconds = 1.5;
// What is still on its way when the source stops may take this long to arrive.
constexpr auto kDrainTime = 700ms;
constexpr auto kPatience = 20s;
// Xvfb's screen: room for a 2560 x 1440 window.
constexpr const char* kScreen = "2600x1500x24";

struct Size {
  int width = 0;
  int height = 0;
};

// ---------------------------------------------------------------------------------------------
// The display: an Xvfb, and a painter process that draws the synthetic desktop into a window of
// it, a new frame every tick.

class Painter {
 public:
  static std::unique_ptr<Painter> start(const test::XvfbServer& display, Size size, std::string& problem) {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
      problem = "no pipe";
      return nullptr;
    }
    std::unique_ptr<Painter> painter(new Painter);
    painter->pid_ = test::spawnChild({selfExecutable(), "--paint", display.name(), std::to_string(size.width),
                                      std::to_string(size.height)},
                                     environmentWith({"XAUTHORITY=" + display.authority().string()}),
                                     {-1, output[1], STDERR_FILENO});
    ::close(output[1]);
    cores().pinProcessToHelpers(painter->pid_);
    std::string ready = test::readLine(output[0]);
    painter->counter_ = std::make_unique<PaintCounter>(output[0]);
    std::istringstream words(ready);
    std::string word;
    words >> word >> painter->window_;
    if (word != "ready" || painter->window_ == 0) {
      problem = "the painter did not start";
      return nullptr;
    }
    return painter;
  }

  ~Painter() {
    test::stopChild(pid_, SIGTERM);
    counter_.reset();
  }

  std::uint32_t window() const { return window_; }
  long painted() const { return counter_->painted(); }

 private:
  Painter() = default;
  pid_t pid_ = -1;
  std::uint32_t window_ = 0;
  std::unique_ptr<PaintCounter> counter_;
};

// ---------------------------------------------------------------------------------------------
// What the host side and the phones record, frame by frame

struct FrameTimes {
  std::uint64_t arrivalNs = 0;
  std::uint64_t encodeStartNs = 0;
  std::uint64_t encodeEndNs = 0;
  std::size_t bytes = 0;
  bool measured = false;  // a first encode of a captured picture (not a recovery re-encode)
};

std::int64_t timeKey(double seconds) { return std::llround(seconds * 1e9); }

// When each captured picture was taken (the start of its frame's timing), and which encode it became.
class FrameLog {
 public:
  void arrived(const std::uint8_t* pixels, std::uint64_t arrivalNs) {
    std::lock_guard lock(mutex_);
    arrivals_[pixels] = arrivalNs;
  }

  void encoded(const std::uint8_t* pixels, double presentationTime, std::uint64_t start, std::uint64_t end,
               std::size_t bytes) {
    std::lock_guard lock(mutex_);
    FrameTimes times;
    times.encodeStartNs = start;
    times.encodeEndNs = end;
    times.bytes = bytes;
    // A picture's first encode takes its arrival along; a repeat (key-frame recovery) has none.
    if (auto found = arrivals_.find(pixels); found != arrivals_.end()) {
      times.arrivalNs = found->second;
      times.measured = true;
      arrivals_.erase(found);
    }
    frames_[timeKey(presentationTime)] = times;
  }

  std::map<std::int64_t, FrameTimes> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<const std::uint8_t*, std::uint64_t> arrivals_;
  std::map<std::int64_t, FrameTimes> frames_;
};

// The server's codec: x264 as the host runs it, with each encode noted in the log.
class LoggedX264 final : public H264Encoder {
 public:
  explicit LoggedX264(std::shared_ptr<FrameLog> log) : log_(std::move(log)) {}

  Result<void, H264EncoderError> createSession(std::int32_t width, std::int32_t height,
                                               const H264EncoderSettings& settings) override {
    return inner_.createSession(width, height, settings);
  }
  void invalidateSession() override { inner_.invalidateSession(); }
  bool hasSession() const override { return inner_.hasSession(); }
  Result<H264EncodedFrame, H264EncoderError> encode(const BgraPicture& picture, MediaTime presentationTime,
                                                    MediaTime duration, bool forceKeyFrame) override {
    std::uint64_t start = nowNs();
    auto encoded = inner_.encode(picture, presentationTime, duration, forceKeyFrame);
    if (encoded) log_->encoded(picture.pixels, presentationTime.seconds(), start, nowNs(), encoded->data.size());
    return encoded;
  }
  Result<void, H264EncoderError> setBitRate(std::int64_t bitsPerSecond) override {
    return inner_.setBitRate(bitsPerSecond);
  }
  Result<void, H264EncoderError> setQuality(double quality) override { return inner_.setQuality(quality); }
  Result<void, H264EncoderError> setExpectedFrameRate(double framesPerSecond) override {
    return inner_.setExpectedFrameRate(framesPerSecond);
  }

 private:
  std::shared_ptr<FrameLog> log_;
  X264Encoder inner_;
};

// ---------------------------------------------------------------------------------------------
// A phone: authenticates as a paired device, then reads every record, opens it and notes when
// each video frame's last byte arrived.

struct PhoneIdentity {
  PairedDevice device;
  std::string clientNonce;
};

PhoneIdentity makePhoneIdentity(int index) {
  PhoneIdentity identity;
  identity.device.id = fmt::format("BENCH-DEVICE-{}", index);
  identity.device.peerDeviceID = fmt::format("BENCH-PHONE-{}", index);
  identity.device.displayName = fmt::format("Bench phone {}", index);
  identity.device.kind = QuillmereDeviceKind::iPhone;
  identity.device.symbolName = "iphone";
  identity.device.sharedSecret = randomText(32);
  identity.clientNonce = randomText(16);
  return identity;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    ssize_t count = ::send(fd, data, length, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    data += count;
    length -= std::size_t(count);
  }
  return true;
}

std::optional<Bytes> readFrame(int fd) {
  std::uint8_t prefix[4];
  if (!readExact(fd, prefix, sizeof prefix)) return std::nullopt;
  std::uint32_t length = std::uint32_t(prefix[0]) << 24 | std::uint32_t(prefix[1]) << 16 |
                         std::uint32_t(prefix[2]) << 8 | std::uint32_t(prefix[3]);
  Bytes body(length);
  if (!readExact(fd, body.data(), length)) return std::nullopt;
  return body;
}

class Phone {
 public:
  explicit Phone(PhoneIdentity identity) : identity_(std::move(identity)) {}
  ~Phone() { stop(); }

  bool connect(std::uint16_t port, std::string& problem) {
    fd_ = connectLoopback(port);
    if (fd_ < 0) {
      problem = "a phone could not connect";
      return false;
    }
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    auto challengeFrame = readFrame(fd_);
    auto challengeView = challengeFrame ? parseHostPayload(*challengeFrame) : std::nullopt;
    if (!challengeView || challengeView->kind != RemotePacketKind::authChallenge) {
      problem = "no challenge";
      return false;
    }
    auto challenge = decodeJson<PairingAuthChallenge>(
        std::string_view(reinterpret_cast<const char*>(challengeView->body.data()), challengeView->body.size()));
    if (!challenge) {
      problem = "an unreadable challenge";
      return false;
    }
    RemoteClientEnvelope envelope;
    envelope.kind = RemoteClientEnvelope::Kind::authRequest;
    // The bench's coordinator knows its phones and does not check proofs.
    envelope.authRequest = PairingAuthRequest{identity_.device.id, identity_.device.peerDeviceID, identity_.clientNonce,
                                              challenge->serverNonce, "bench"};
    auto text = encodeJson(envelope);
    if (!text) {
      problem = "the request could not be written";
      return false;
    }
    Bytes frame{std::uint8_t(text->size() >> 24), std::uint8_t(text->size() >> 16), std::uint8_t(text->size() >> 8),
                std::uint8_t(text->size())};
    frame.insert(frame.end(), text->begin(), text->end());
    if (!writeAll(fd_, frame.data(), frame.size())) {
      problem = "the request could not be sent";
      return false;
    }
    auto statusFrame = readFrame(fd_);
    auto statusView = statusFrame ? parseHostPayload(*statusFrame) : std::nullopt;
    if (!statusView || statusView->kind != RemotePacketKind::authStatus) {
      problem = "no authentication status";
      return false;
    }
    opener_ = std::make_unique<RemoteSessionCryptoBox>(RemoteSessionCryptoBox::Direction::clientToHost,
                                                       identity_.device.id, identity_.device.peerDeviceID,
                                                       identity_.device.sharedSecret, identity_.clientNonce,
                                                       challenge->serverNonce);
    timeval forever{0, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
    reader_ = std::thread([this] {
      cores().pinThisThreadToHelpers();
      read();
    });
    return true;
  }

  void stop() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  double cpuSeconds() { return reader_.joinable() ? threadCpuSeconds(reader_.native_handle()) : 0; }

  std::map<std::int64_t, std::uint64_t> receipts() const {
    std::lock_guard lock(mutex_);
    return receipts_;
  }
  int refused() const { return refused_; }
  std::optional<RemoteStreamDiagnosticsMessage> lastDiagnostics() const {
    std::lock_guard lock(mutex_);
    return lastDiagnostics_;
  }

 private:
  void read() {
    for (;;) {
      auto record = readFrame(fd_);
      if (!record) return;
      std::uint64_t receipt = nowNs();
      auto plain = opener_->open(*record);
      auto view = plain ? parseHostPayload(*plain) : std::nullopt;
      if (!view) {
        ++refused_;
        continue;
      }
      if (view->kind == RemotePacketKind::videoFrame && view->body.size() >= RemoteVideoFrameMessage::kHeaderSize) {
        std::uint64_t bits = 0;
        for (int i = 1; i <= 8; ++i) bits = bits << 8 | view->body[std::size_t(i)];
        std::lock_guard lock(mutex_);
        receipts_[timeKey(std::bit_cast<double>(bits))] = receipt;
      } else if (view->kind == RemotePacketKind::streamDiagnostics) {
        auto message = decodeJson<RemoteStreamDiagnosticsMessage>(
            std::string_view(reinterpret_cast<const char*>(view->body.data()), view->body.size()));
        std::lock_guard lock(mutex_);
        if (message) lastDiagnostics_ = *message;
      }
    }
  }

  PhoneIdentity identity_;
  int fd_ = -1;
  std::unique_ptr<RemoteSessionCryptoBox> opener_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::uint64_t> receipts_;
  std::optional<RemoteStreamDiagnosticsMessage> lastDiagnostics_;
  std::atomic<int> refused_{0};
};

// ---------------------------------------------------------------------------------------------
// Figures of one run

struct RunFigures {
  std::string label;
  Samples latency;  // ms, picture taken to the last byte at the last phone (bare: to x264's output)
  Samples encode;   // ms, the encode call (pipeline) or conversion + x264 (bare)
  double cpuMsPerFrame = 0;
  double displayCpuMsPerFrame = -1;  // Xvfb's, when there is one
  int framesMeasured = 0;
  int framesMissing = 0;      // encoded in the window but not received by every phone
  int framesOffered = 0;      // pictures the source made in the window
  int framesTaken = 0;        // frames the capture service built (admitted)
  int admissionRefusals = 0;  // times admission said no
  double seconds = 0;
  int lowered = 0;                 // adaptive steps down, warm-up included
  int raised = 0;                  // and up
  std::vector<std::string> steps;  // each step down: when, to what, and why
  double lastTargetFps = 0;
  double bitRateMbps = 0;             // the stream's configured rate at the end
  std::size_t largestFrame = 0;       // bytes of the largest frame encoded in the window
  double largestFrameDeliveryMs = 0;  // its encode end to the last byte at the last phone
  std::int64_t droppedFrames = 0;
  std::string problem;
  bool loaded = false;  // measured beside the background load

  double fps() const { return seconds > 0 ? framesMeasured / seconds : 0; }
};

// One step down as a row tells it: when (seconds since the stream started, warm-up included), to
// what, and why. A phone that keeps up takes each frame within a frame interval; a frame that met
// a waiting one while the send before it had been under way for less than two intervals came too
// soon after it, which is the host's doing, not the phone's.
std::string describeStepDown(const RemoteAdaptiveStreamSettingsChange& change, double seconds, int phones) {
  const auto& step = std::get<RemoteAdaptiveStreamSettingsChange::Congestion>(change.reason);
  std::string why;
  if (step.droppedFrames > 0) {
    const bool behind = step.longestSendMilliseconds >= 2 * 1000 / change.previous.frameRate;
    why = fmt::format("{} frame{} met a waiting one at {} of {} phones, a send under way up to {:.0f} ms: {}",
                      step.droppedFrames, step.droppedFrames == 1 ? "" : "s", step.congestedConnections, phones,
                      step.longestSendMilliseconds, behind ? "a phone fell behind" : "frames came too close");
  } else {
    why = fmt::format("send ratio {:.2f} with {} of {} phones ready", step.sendRatio, step.readyConnections, phones);
  }
  return fmt::format("at {:.1f} s to {:.0f} fps: {}", seconds, change.current.frameRate, why);
}

// ---------------------------------------------------------------------------------------------
// The synthetic source: draws frame i of the desktop scene at tick i into a buffer no earlier
// sample still holds, and hands it to the stream as a capture backend would.

class SyntheticPacer {
 public:
  using Deliver = std::function<bool(Image)>;

  SyntheticPacer(Size size, Deliver deliver) : scene_(size.width, size.height), deliver_(std::move(deliver)) {}
  ~SyntheticPacer() { stop(); }

  void start(SteadyClock::time_point first) {
    thread_ = std::thread([this, first] {
      cores().pinThisThreadToHelpers();
      run(first);
    });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double cpuSeconds() { return thread_.joinable() ? threadCpuSeconds(thread_.native_handle()) : 0; }
  int offered() const { return offered_; }
  int refused() const { return refused_; }

 private:
  void run(SteadyClock::time_point first) {
    for (int tick = 0; !stopping_; ++tick) {
      std::this_thread::sleep_until(first + std::chrono::nanoseconds(std::int64_t(tick * 1e9 / kFrameRate)));
      std::shared_ptr<std::vector<std::uint8_t>> buffer;
      for (auto& candidate : pool_) {
        if (candidate.use_count() == 1) {
          buffer = candidate;
          break;
        }
      }
      if (!buffer) {
        buffer = std::make_shared<std::vector<std::uint8_t>>(scene_.byteCount());
        pool_.push_back(buffer);
      }
      scene_.render(tick, buffer->data());
      ++offered_;
      if (!deliver_(packedImage(scene_.width(), scene_.height(), buffer))) ++refused_;
    }
  }

  DesktopScene scene_;
  Deliver deliver_;
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> pool_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> offered_{0};
  std::atomic<int> refused_{0};
};

// ---------------------------------------------------------------------------------------------
// One run of the host side

struct PipelineSetup {
  Size size;
  int phones = 1;
  double seconds = 10;
  // X11: the display and the painter; null for the synthetic source.
  const test::XvfbServer* display = nullptr;
  const Painter* painter = nullptr;
};

template <class Predicate>
bool waitUntil(std::mutex& mutex, std::condition_variable& changed, Predicate predicate) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, kPatience, predicate);
}

std::string pipelineLabel(bool x11, int phones) {
  return fmt::format("{}, {} phone{}", x11 ? "X11 capture" : "synthetic", phones, phones == 1 ? "" : "s");
}

RunFigures runPipeline(const PipelineSetup& setup) {
  RunFigures figures;
  figures.label = pipelineLabel(setup.display != nullptr, setup.phones);
  auto log = std::make_shared<FrameLog>();
  std::vector<PhoneIdentity> identities;
  for (int i = 0; i < setup.phones; ++i) identities.push_back(makePhoneIdentity(i + 1));

  auto serverQueue = std::make_shared<SerialQueue>(queue_labels::frameServer);
  AsioStreamTransport transport(*serverQueue);
  const std::uint16_t port = freeLoopbackPort();
  RemoteFrameStreamServer::Configuration configuration;
  configuration.bundleIdentifier = "com.tarbowick.Quillmere.dev";
  configuration.developmentStreamPort = [port] { return std::int64_t(port); };
  configuration.hostInfo = [] {
    HostInfoInputs inputs;
    inputs.hostName = "bench.local";
    return inputs;
  };
  configuration.bindAddress = "127.0.0.1";
  configuration.makeVideoCodec = [log] { return std::make_unique<LoggedX264>(log); };
  auto server = RemoteFrameStreamServer::create(serverQueue, transport, systemClock(), configuration);

  std::mutex mutex;
  std::condition_variable changed;
  bool online = false;
  int authenticated = 0;
  int lowered = 0, raised = 0;
  std::vector<std::string> steps;
  std::uint64_t streamStart = nowNs();
  RemoteFrameStreamServer::Handlers handlers;
  handlers.statusHandler = [&](const FrameServerStatus& status) {
    std::lock_guard lock(mutex);
    online = online || status.kind == FrameServerStatus::Kind::online;
    changed.notify_all();
  };
  handlers.controlHandler = [](const std::string&, const RemoteControlMessage&,
                               RemoteFrameStreamServer::ControlCompletion done) { done(); };
  handlers.clipboardHandler = [](const RemoteClipboardMessage&, RemoteFrameStreamServer::ClipboardCompletion done) {
    done();
  };
  handlers.unlockHandler = [](const RemoteUnlockRequestMessage&, RemoteFrameStreamServer::MessageCompletion) {};
  handlers.pairingRequestHandler = [](const std::string&, const PairingRequest&, const std::optional<std::string>&,
                                      RemoteFrameStreamServer::MessageCompletion) {};
  handlers.authRequestHandler = [&identities](const PairingAuthRequest& request, const std::optional<std::string>&,
                                              RemoteFrameStreamServer::AuthRequestCompletion answer) {
    for (const auto& identity : identities) {
      if (identity.device.id == request.pairID) {
        answer(identity.device);
        return;
      }
    }
    answer(std::nullopt);
  };
  handlers.connectionAuthenticatedHandler = [&](const std::string&, const PairedDevice&,
                                                const std::optional<std::string>&) {
    std::lock_guard lock(mutex);
    ++authenticated;
    changed.notify_all();
  };
  handlers.connectionClosedHandler = [](const std::string&, const std::optional<PairedDevice>&,
                                        const std::optional<std::string>&) {};
  handlers.adaptiveStreamSettingsChangedHandler = [&](const RemoteAdaptiveStreamSettingsChange& change) {
    std::lock_guard lock(mutex);
    if (std::holds_alternative<RemoteAdaptiveStreamSettingsChange::Recovery>(change.reason)) ++raised;
    if (!std::holds_alternative<RemoteAdaptiveStreamSettingsChange::Congestion>(change.reason)) return;
    ++lowered;
    steps.push_back(describeStepDown(change, msBetween(streamStart, nowNs()) / 1000, setup.phones));
  };
  server->start(handlers);

  std::vector<std::unique_ptr<Phone>> phones;
  auto finish = [&](std::string problem) {
    for (auto& phone : phones) phone->stop();
    server->stop(std::nullopt, true);
    server.reset();
    serverQueue->shutdown();
    figures.problem = std::move(problem);
    return figures;
  };
  if (!waitUntil(mutex, changed, [&] { return online; })) return finish("the server did not come online");
  for (int i = 0; i < setup.phones; ++i) {
    auto phone = std::make_unique<Phone>(identities[std::size_t(i)]);
    std::string problem;
    if (!phone->connect(port, problem)) return finish(problem);
    phones.push_back(std::move(phone));
  }
  if (!waitUntil(mutex, changed, [&] { return authenticated == setup.phones; })) {
    return finish("the phones were not authenticated");
  }
  {
    std::lock_guard lock(mutex);
    streamStart = nowNs();
  }
  server->resetStream(false, RemoteAdaptiveStreamSettingsChange::InitialProfile{RemoteNetworkProfile::standard});

  // The capture service, as the coordinator wires it to the server.
  std::shared_ptr<CaptureSource> source;
  std::shared_ptr<SimulatedCaptureSource> simulated;
  const std::uint32_t windowID = setup.display ? setup.painter->window() : 1;
  if (setup.display) {
    ::setenv("XAUTHORITY", setup.display->authority().c_str(), 1);
    source = std::make_shared<X11CaptureSource>(setup.display->name());
  } else {
    simulated = std::make_shared<SimulatedCaptureSource>();
    Rect frame{0, 0, double(setup.size.width), double(setup.size.height)};
    simulated->setScreens({CaptureScreen{frame, 1}}, CaptureScreen{frame, 1});
    simulated->addWindow(CaptureWindow{windowID, frame});
    source = simulated;
  }
  auto captureQueue = std::make_shared<SerialQueue>(LiveWindowCaptureService::kQueueLabel);
  auto capture = LiveWindowCaptureService::create(source, captureQueue, systemClock());
  std::weak_ptr<RemoteFrameStreamServer> weakServer = server;
  std::promise<bool> started;
  // What admission answered the capture service (a refused sample is asked again until a newer
  // one replaces it), and the frames it built.
  auto refusals = std::make_shared<std::atomic<long>>(0);
  auto taken = std::make_shared<std::atomic<long>>(0);
  capture->start(
      windowID, LiveCaptureMode::window, false,
      [weakServer, refusals] {
        auto strong = weakServer.lock();
        const bool admitted = strong && strong->admitFrame();
        if (!admitted) ++*refusals;
        return admitted;
      },
      [weakServer, log, taken](const LiveCaptureFrame& frame) {
        ++*taken;
        const Image* picture = frame.pixelBuffer ? &*frame.pixelBuffer : frame.image ? &*frame.image : nullptr;
        if (picture && picture->pixels) {
          log->arrived(picture->pixels->data(), nowNs() - std::uint64_t(frame.timing.totalMilliseconds * 1e6));
        }
        if (auto strong = weakServer.lock()) strong->submitFrame(frame, true, true);
      },
      [](const CaptureSourceError&) {},
      [&started](Result<void, LiveCaptureFailure> result) { started.set_value(result.ok()); });
  auto startedFuture = started.get_future();
  if (startedFuture.wait_for(kPatience) != std::future_status::ready || !startedFuture.get()) {
    return finish("the capture did not start");
  }

  std::unique_ptr<SyntheticPacer> pacer;
  if (simulated) {
    Rect frame{0, 0, double(setup.size.width), double(setup.size.height)};
    pacer = std::make_unique<SyntheticPacer>(setup.size, [simulated, frame](Image image) {
      CaptureFrameInfo info;
      info.status = std::int64_t(CaptureFrameStatus::complete);
      info.contentRect = frame;
      info.boundingRect = frame;
      info.contentScale = 1;
      info.scaleFactor = 1;
      info.screenRect = frame;
      auto stream = simulated->lastStream();
      return stream && stream->deliver(CaptureSample{std::move(image), info});
    });
    pacer->start(SteadyClock::now());
  }

  // The measured window, after the warm-up.
  auto helperCpu = [&] {
    double seconds = threadCpuSeconds(pthread_self());
    for (auto& phone : phones) seconds += phone->cpuSeconds();
    if (pacer) seconds += pacer->cpuSeconds();
    return seconds;
  };
  pid_t display = setup.display ? setup.display->processID() : -1;
  std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
  const std::uint64_t windowStart = nowNs();
  const double cpuStart = processCpuSeconds() - helperCpu();
  const double displayStart = display > 0 ? otherProcessCpuSeconds(display) : 0;
  const long offeredStart = pacer ? pacer->offered() : setup.painter ? setup.painter->painted() : 0;
  const long refusedStart = *refusals, takenStart = *taken;
  std::this_thread::sleep_for(std::chrono::duration<double>(setup.seconds));
  const std::uint64_t windowEnd = nowNs();
  const double cpuEnd = processCpuSeconds() - helperCpu();
  const double displayEnd = display > 0 ? otherProcessCpuSeconds(display) : 0;
  const long offeredEnd = pacer ? pacer->offered() : setup.painter ? setup.painter->painted() : 0;
  const long refusedEnd = *refusals, takenEnd = *taken;

  if (pacer) pacer->stop();
  std::promise<void> stopped;
  capture->stop([&stopped] { stopped.set_value(); });
  stopped.get_future().wait_for(kPatience);
  std::this_thread::sleep_for(kDrainTime);

  std::vector<std::map<std::int64_t, std::uint64_t>> receipts;
  for (auto& phone : phones) receipts.push_back(phone->receipts());
  std::optional<RemoteStreamDiagnosticsMessage> diagnostics = phones.front()->lastDiagnostics();
  int refused = 0;
  for (auto& phone : phones) refused += phone->refused();

  int encodedInWindow = 0;
  for (const auto& [key, times] : log->frames()) {
    if (times.encodeEndNs >= windowStart && times.encodeEndNs < windowEnd) ++encodedInWindow;
    if (!times.measured || times.arrivalNs < windowStart || times.arrivalNs >= windowEnd) continue;
    std::uint64_t last = 0;
    bool everyPhone = true;
    for (const auto& phoneReceipts : receipts) {
      auto found = phoneReceipts.find(key);
      if (found == phoneReceipts.end()) {
        everyPhone = false;
        break;
      }
      last = std::max(last, found->second);
    }
    if (!everyPhone) {
      ++figures.framesMissing;
      continue;
    }
    figures.latency.add(msBetween(times.arrivalNs, last));
    if (times.bytes > figures.largestFrame) {
      figures.largestFrame = times.bytes;
      figures.largestFrameDeliveryMs = msBetween(times.encodeEndNs, last);
    }
    figures.encode.add(msBetween(times.encodeStartNs, times.encodeEndNs));
    ++figures.framesMeasured;
  }
  figures.seconds = msBetween(windowStart, windowEnd) / 1000;
  figures.cpuMsPerFrame = encodedInWindow > 0 ? (cpuEnd - cpuStart) * 1000 / encodedInWindow : 0;
  if (display > 0 && encodedInWindow > 0)
    figures.displayCpuMsPerFrame = (displayEnd - displayStart) * 1000 / encodedInWindow;
  figures.framesOffered = int(offeredEnd - offeredStart);
  figures.framesTaken = int(takenEnd - takenStart);
  figures.admissionRefusals = int(refusedEnd - refusedStart);
  {
    std::lock_guard lock(mutex);
    figures.lowered = lowered;
    figures.raised = raised;
    figures.steps = steps;
  }
  if (diagnostics) {
    figures.lastTargetFps = diagnostics->targetFPS;
    figures.bitRateMbps = diagnostics->configuredBitrateMbps;
    figures.droppedFrames = diagnostics->droppedFrames;
  }
  capture.reset();
  captureQueue->shutdown();
  auto result = finish(refused > 0 ? fmt::format("{} records did not open", refused) : std::string());
  result.label = figures.label;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Bare libyuv + x264 on the same frames at the same pace: the pacer draws frame i at tick i, and
// an encoder thread on the host's cores converts and encodes the newest frame waiting.

constexpr const char* kBareLabel = "bare libyuv + x264";
constexpr const char* kBareAgainLabel = "bare libyuv + x264, again";

RunFigures runBare(Size size, double seconds, std::optional<int> threads = std::nullopt) {
  RunFigures figures;
  figures.label = threads ? fmt::format("bare, {} x264 thread{}", *threads, *threads == 1 ? "" : "s")
                          : std::string(kBareLabel);
  BareX264 encoder(size.width, size.height, threads);
  if (!encoder.isOpen()) {
    figures.problem = "x264 refused the session";
    return figures;
  }
  struct Waiting {
    std::shared_ptr<const PixelBytes> pixels;
    std::uint64_t arrivalNs = 0;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Waiting> waiting;
  bool done = false;
  int skipped = 0;
  std::vector<std::pair<std::uint64_t, std::pair<double, double>>> results;  // arrival, (latency, encode)

  std::thread encoderThread([&] {
    for (std::int64_t index = 0;; ++index) {
      Waiting frame;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return waiting || done; });
        if (!waiting) return;
        frame = std::move(*waiting);
        waiting.reset();
      }
      auto encoded = encoder.encode(frame.pixels->data(), index);
      std::uint64_t end = nowNs();
      std::lock_guard lock(mutex);
      if (encoded) {
        results.push_back(
            {frame.arrivalNs,
             {msBetween(frame.arrivalNs, end), encoded->convertMilliseconds + encoded->encodeMilliseconds}});
      }
    }
  });

  SyntheticPacer pacer(size, [&](Image image) {
    std::lock_guard lock(mutex);
    if (waiting) ++skipped;
    waiting = Waiting{image.pixels, nowNs()};
    changed.notify_all();
    return true;
  });
  pacer.start(SteadyClock::now());
  std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
  auto helperCpu = [&] { return threadCpuSeconds(pthread_self()) + pacer.cpuSeconds(); };
  const std::uint64_t windowStart = nowNs();
  const double cpuStart = processCpuSeconds() - helperCpu();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t windowEnd = nowNs();
  const double cpuEnd = processCpuSeconds() - helperCpu();
  pacer.stop();
  {
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  }
  encoderThread.join();

  int encodedInWindow = 0;
  for (const auto& [arrival, times] : results) {
    if (arrival < windowStart || arrival >= windowEnd) continue;
    figures.latency.add(times.first);
    figures.encode.add(times.second);
    ++encodedInWindow;
  }
  figures.framesMeasured = encodedInWindow;
  figures.seconds = msBetween(windowStart, windowEnd) / 1000;
  figures.cpuMsPerFrame = encodedInWindow > 0 ? (cpuEnd - cpuStart) * 1000 / encodedInWindow : 0;
  figures.droppedFrames = skipped;
  return figures;
}

// ---------------------------------------------------------------------------------------------
// Report

std::string ms(double value) {
  if (std::isnan(value)) return "–";
  return value < 10 ? fmt::format("{:.2f}", value) : fmt::format("{:.1f}", value);
}

// `bareCpuMsPerFrame`: what the bare runs that bracket this one cost, for the CPU ratio.
void printRunRow(const std::string& size, const RunFigures& run, const RunFigures* bare, double bareCpuMsPerFrame = 0) {
  std::string ratio = "–";
  if (bare && !bare->latency.values.empty() && !run.latency.values.empty() && run.label != bare->label) {
    ratio = fmt::format("{:.2f}", run.latency.percentile(95) / bare->latency.percentile(95));
  }
  std::string cpuRatio = "–";
  if (bareCpuMsPerFrame > 0 && run.cpuMsPerFrame > 0)
    cpuRatio = fmt::format("{:.2f}", run.cpuMsPerFrame / bareCpuMsPerFrame);
  std::string notes;
  if (run.framesMissing > 0) notes += fmt::format("{} not at every phone; ", run.framesMissing);
  if (run.droppedFrames > 0) notes += fmt::format("{} dropped; ", run.droppedFrames);
  if (run.lowered > 0) {
    std::string steps;
    for (const auto& step : run.steps) steps += (steps.empty() ? "" : "; ") + step;
    notes += fmt::format("{} step{} down ({}), {:.0f} fps target at the end; ", run.lowered,
                         run.lowered == 1 ? "" : "s", steps, run.lastTargetFps);
  }
  if (run.raised > 0) notes += fmt::format("{} step{} up; ", run.raised, run.raised == 1 ? "" : "s");
  if (run.framesOffered > 0 && run.seconds > 0) {
    notes += fmt::format("{} {:.1f}/s; ", run.displayCpuMsPerFrame >= 0 ? "painted" : "drawn",
                         run.framesOffered / run.seconds);
  }
  if (run.framesTaken > 0 && run.seconds > 0) {
    notes += fmt::format("taken {:.1f}/s, admission said no {:.1f}/s; ", run.framesTaken / run.seconds,
                         run.admissionRefusals / run.seconds);
  }
  if (run.displayCpuMsPerFrame >= 0) notes += fmt::format("Xvfb {:.2f} ms CPU/frame; ", run.displayCpuMsPerFrame);
  if (run.largestFrame > 0 && run.bitRateMbps > 0) {
    notes += fmt::format("largest frame {:.0f} KB: {:.0f} ms at {:.1f} Mbit/s, {:.1f} ms here to the last phone; ",
                         double(run.largestFrame) / 1024, double(run.largestFrame) * 8 / (run.bitRateMbps * 1e3),
                         run.bitRateMbps, run.largestFrameDeliveryMs);
  }
  if (!run.problem.empty()) notes += run.problem;
  if (!notes.empty() && notes.back() == ' ') notes.resize(notes.size() - 2);
  // What reached every phone of what the source made in the same window of time.
  const std::string delivered = run.framesOffered > 0
                                    ? fmt::format("{:.3f}", double(run.framesMeasured) / run.framesOffered)
                                    : "–";
  fmt::print("| {} | {} | {} ({:.1f}/s) | {} | {} | {} | {} | {} | {:.2f} | {} | {} / {} | {} |\n", size, run.label,
             run.framesMeasured, run.fps(), delivered, ms(run.latency.percentile(50)), ms(run.latency.percentile(95)),
             ms(run.latency.percentile(99)), ratio, run.cpuMsPerFrame, cpuRatio, ms(run.encode.percentile(50)),
             ms(run.encode.percentile(95)), notes.empty() ? "–" : notes);
}

void printHeader() {
  fmt::print(
      "| size | run | frames (rate) | delivered ÷ painted | median | p95 | p99 | p95 ÷ bare p95 | CPU ms/frame | CPU ÷ "
      "bare | encode median / p95 | notes |\n|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
}

// Peak resident memory of a child process that runs the host side with four phones on a window
// of `size` under its own Xvfb for `seconds`.
std::optional<long> measurePeakMemory(Size size, double seconds, std::string& problem) {
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return std::nullopt;
  pid_t child = test::spawnChild({selfExecutable(), "--paced-memory-child", std::to_string(size.width),
                                  std::to_string(size.height), fmt::format("{}", seconds)},
                                 environmentWith({}), {-1, output[1], STDERR_FILENO});
  ::close(output[1]);
  std::string line;
  char buffer[512];
  for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) line.append(buffer, std::size_t(got));
  ::close(output[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    problem = "the memory run failed: " + line;
    return std::nullopt;
  }
  problem = line;
  return usage.ru_maxrss;  // kilobytes
}

std::vector<Size> parseSizes(const std::string& text) {
  std::vector<Size> sizes;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    if (item == "720") sizes.push_back({1280, 720});
    if (item == "1080") sizes.push_back({1920, 1080});
    if (item == "1440") sizes.push_back({2560, 1440});
  }
  return sizes;
}

int usage() {
  std::fprintf(stderr,
               "usage: quillmere_bench --paced [--seconds N] [--sizes 720,1080,1440] [--sources x11,synthetic]\n"
               "                               [--phones 1,4] [--memory-seconds N | --no-memory] [--x264-threads]\n"
               "                               [--load N [--load-cores LIST]] [--helper-cores LIST]\n");
  return 2;
}

}  // namespace

int runPacedBench(const std::vector<std::string>& arguments) {
  double seconds = 10;
  double memorySeconds = 60;
  std::vector<Size> sizes = parseSizes("720,1080,1440");
  bool x11 = true, synthetic = true, threadsTable = false;
  std::vector<int> phoneCounts{1, 4};
  LoadOptions load;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    bool hasValue = i + 1 < arguments.size();
    if (argument == "--seconds" && hasValue) {
      seconds = std::stod(arguments[++i]);
    } else if (argument == "--sizes" && hasValue) {
      sizes = parseSizes(arguments[++i]);
    } else if (argument == "--sources" && hasValue) {
      const std::string& list = arguments[++i];
      x11 = list.find("x11") != std::string::npos;
      synthetic = list.find("synthetic") != std::string::npos;
    } else if (argument == "--phones" && hasValue) {
      phoneCounts.clear();
      std::stringstream list(arguments[++i]);
      for (std::string item; std::getline(list, item, ',');) phoneCounts.push_back(std::atoi(item.c_str()));
    } else if (argument == "--memory-seconds" && hasValue) {
      memorySeconds = std::stod(arguments[++i]);
    } else if (argument == "--no-memory") {
      memorySeconds = 0;
    } else if (argument == "--x264-threads") {
      threadsTable = true;
    } else if (bool valid = true; load.take(arguments, i, valid)) {
      if (!valid) return usage();
    } else {
      return usage();
    }
  }
  if (sizes.empty() || !(seconds > 0) ||
      std::any_of(phoneCounts.begin(), phoneCounts.end(), [](int count) { return count < 1 || count > 16; })) {
    return usage();
  }
  std::signal(SIGPIPE, SIG_IGN);
  // The server's log lines would interleave with the tables.
  setSystemLogSink([](std::string_view) {});

  const Cores& where = cores();
  // The host picks the slice threads by picture size.
  auto sliceThreads = [](int width, int height) {
    x264_param_t probe;
    makeX264SessionParameters(probe, width, height, H264EncoderSettings{});
    return probe.i_threads == X264_THREADS_AUTO ? std::string("automatic") : std::to_string(probe.i_threads);
  };
  fmt::print("## Video pipeline, paced at {:.0f} frames a second\n\n", kFrameRate);
  fmt::print(
      "Host side on cores {} ({} of {}); display and phones on {}. x264 build {}, preset superfast, tune zerolatency, "
      "slice threads {} at 720p, {} at 1080p and above; {} s measured per run after {:.1f} s of warm-up. Load "
      "average at start: {}.\n\n",
      Cores::list(where.host), CPU_COUNT(&where.host), sysconf(_SC_NPROCESSORS_ONLN),
      where.separate ? Cores::list(where.helpers) : "the same cores", X264_BUILD, sliceThreads(1280, 720),
      sliceThreads(1920, 1080), seconds, kWarmUpSeconds, loadAverage());
  if (load.enabled()) {
    fmt::print("Rows under load ran beside a background load: {}.\n\n", load.describe());
  }

  if (threadsTable) {
    fmt::print("### x264 slice threads, bare conversion + x264 paced at 60 fps (ms)\n\n");
    printHeader();
    for (Size size : sizes) {
      for (int threads : {1, 2, 3, 4, 6, 8}) {
        std::fprintf(stderr, "%dx%d: bare with %d x264 threads\n", size.width, size.height, threads);
        printRunRow(fmt::format("{}×{}", size.width, size.height), runBare(size, seconds, threads), nullptr);
      }
    }
    fmt::print("\n");
  }

  std::unique_ptr<test::XvfbServer> display;
  if (x11) {
    std::string problem;
    display = test::XvfbServer::start(kScreen, problem);
    if (!display) {
      std::fprintf(stderr, "no X11 source: %s\n", problem.c_str());
      x11 = false;
    } else {
      where.pinProcessToHelpers(display->processID());
    }
  }

  fmt::print(
      "### From the picture taken (the start of the X11 read; the synthetic source's arrival) to the last byte at "
      "the last phone (ms)\n\n");
  printHeader();
  bool ok = true;
  // Without the load, and then with it when asked: each run of a row is measured in both
  // conditions one after the other, so that the machine's drift falls on both alike.
  std::vector<bool> conditions{false};
  if (load.enabled()) conditions.push_back(true);
  // `label` names the row when it could not run.
  auto measure = [&](bool loaded, const std::string& label, const std::function<RunFigures()>& run) {
    auto background = load.startIf(loaded, selfExecutable());
    RunFigures figures;
    if (background && !background->ready()) {
      figures.label = label;
      figures.problem = "not measured: the background load did not start";
    } else {
      figures = run();
    }
    figures.loaded = loaded;
    if (loaded) figures.label += ", under load";
    ok = ok && figures.problem.empty();
    return figures;
  };
  for (Size size : sizes) {
    const std::string name = fmt::format("{}×{}", size.width, size.height);
    std::map<bool, RunFigures> bare, bareAfter;
    for (bool loaded : conditions) {
      std::fprintf(stderr, "%s: bare%s\n", name.c_str(), loaded ? ", under load" : "");
      bare[loaded] = measure(loaded, kBareLabel, [&] { return runBare(size, seconds); });
    }
    std::vector<RunFigures> runs;
    if (synthetic) {
      for (int phones : phoneCounts) {
        for (bool loaded : conditions) {
          std::fprintf(stderr, "%s: synthetic, %d phone(s)%s\n", name.c_str(), phones, loaded ? ", under load" : "");
          runs.push_back(measure(loaded, pipelineLabel(false, phones), [&] {
            return runPipeline({size, phones, seconds});
          }));
        }
      }
    }
    std::string painterProblem;
    if (x11) {
      auto painter = Painter::start(*display, size, painterProblem);
      if (painter) {
        for (int phones : phoneCounts) {
          for (bool loaded : conditions) {
            std::fprintf(stderr, "%s: X11 capture, %d phone(s)%s\n", name.c_str(), phones,
                         loaded ? ", under load" : "");
            runs.push_back(measure(loaded, pipelineLabel(true, phones), [&] {
              return runPipeline({size, phones, seconds, display.get(), painter.get()});
            }));
          }
        }
      }
    }
    // Bare again after the pipeline: a shared machine's speed drifts over the minutes a size takes,
    // so the CPU ratio is to the mean of the bare runs on either side.
    for (bool loaded : conditions) {
      std::fprintf(stderr, "%s: bare again%s\n", name.c_str(), loaded ? ", under load" : "");
      bareAfter[loaded] = measure(loaded, kBareAgainLabel, [&] {
        RunFigures again = runBare(size, seconds);
        again.label = kBareAgainLabel;
        return again;
      });
    }
    for (bool loaded : conditions) printRunRow(name, bare[loaded], nullptr);
    for (const RunFigures& run : runs) {
      // A bare run that was not measured leaves the ratio to the other.
      const double before = bare[run.loaded].cpuMsPerFrame, after = bareAfter[run.loaded].cpuMsPerFrame;
      const double bareCpu = before > 0 && after > 0 ? (before + after) / 2 : std::max(before, after);
      printRunRow(name, run, &bare[run.loaded], bareCpu);
    }
    if (!painterProblem.empty()) {
      fmt::print("| {} | X11 capture | – | – | – | – | – | – | – | – | – | {} |\n", name, painterProblem);
      ok = false;
    }
    for (bool loaded : conditions) printRunRow(name, bareAfter[loaded], nullptr);
    std::fflush(stdout);
  }
  fmt::print("\nLoad average at the end: {}.\n", loadAverage());
  display.reset();

  if (memorySeconds > 0) {
    std::fprintf(stderr, "peak memory: 4 phones at 2560x1440 for %.0f s\n", memorySeconds);
    std::string report;
    auto peak = measurePeakMemory({2560, 1440}, memorySeconds, report);
    if (peak) {
      fmt::print(
          "\n### Peak resident memory\n\nHost side (capture service on the X11 capture, stream server, encoder) with 4 "
          "phones at 2560×1440 for {:.0f} s: **{:.1f} MB** peak resident ({}).\n",
          memorySeconds, double(*peak) / 1024, report);
    } else {
      fmt::print("\nPeak memory run failed: {}\n", report);
      ok = false;
    }
  }
  return ok ? 0 : 1;
}

// The painter: a window of the given size on the display, showing frame i of the desktop scene at
// tick i through a shared-memory image, until it is stopped. It writes its count of frames
// painted, one line a frame.
int runPainter(const std::vector<std::string>& arguments) {
  if (arguments.size() != 3) return 2;
  const std::string& name = arguments[0];
  const int width = std::stoi(arguments[1]), height = std::stoi(arguments[2]);
  xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  xcb_window_t window = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, std::uint16_t(width),
                    std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  // Named as an application's window is, so that the host lists it.
  const std::string title = "Painted desktop";
  const char wmClass[] = "painter\0Painter";
  auto utf8 = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 11, "UTF8_STRING"), nullptr);
  auto netName = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 12, "_NET_WM_NAME"), nullptr);
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      std::uint32_t(title.size()), title.data());
  if (utf8 && netName) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, netName->atom, utf8->atom, 8,
                        std::uint32_t(title.size()), title.data());
  }
  auto netPid = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 11, "_NET_WM_PID"), nullptr);
  const std::uint32_t pid = std::uint32_t(::getpid());
  if (netPid)
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, netPid->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
  std::free(utf8);
  std::free(netName);
  std::free(netPid);
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      std::uint32_t(sizeof wmClass), wmClass);
  xcb_map_window(connection, window);
  xcb_gcontext_t gc = xcb_generate_id(connection);
  xcb_create_gc(connection, gc, window, 0, nullptr);

  const std::size_t bytes = std::size_t(width) * std::size_t(height) * 4;
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return 1;
  auto* memory = static_cast<std::uint8_t*>(shmat(id, nullptr, 0));
  xcb_shm_seg_t segment = xcb_generate_id(connection);
  xcb_void_cookie_t attached = xcb_shm_attach_checked(connection, segment, std::uint32_t(id), 0);
  xcb_generic_error_t* error = xcb_request_check(connection, attached);
  shmctl(id, IPC_RMID, nullptr);
  if (error) return 1;

  DesktopScene scene(width, height);
  // Whoever started it may stop reading its count.
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("ready %u\n", window);
  std::fflush(stdout);
  const auto first = SteadyClock::now();
  for (int tick = 0;; ++tick) {
    scene.render(tick, memory);
    xcb_shm_put_image(connection, window, gc, std::uint16_t(width), std::uint16_t(height), 0, 0, std::uint16_t(width),
                      std::uint16_t(height), 0, 0, screen->root_depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment, 0);
    // The server has read the segment once this round trip is back; only then is it drawn again.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    if (xcb_connection_has_error(connection)) return 0;
    std::printf("%d\n", tick + 1);
    std::fflush(stdout);
    std::this_thread::sleep_until(first + std::chrono::nanoseconds(std::int64_t((tick + 1) * 1e9 / kFrameRate)));
  }
}

// The memory run in a process of its own: its own Xvfb and painter, the host side with four
// phones; what it prints goes to the report, and the parent reads its peak from wait4.
int runMemoryChild(const std::vector<std::string>& arguments) {
  if (arguments.size() != 3) return 2;
  Size size{std::stoi(arguments[0]), std::stoi(arguments[1])};
  double seconds = std::stod(arguments[2]);
  std::signal(SIGPIPE, SIG_IGN);
  setSystemLogSink([](std::string_view) {});
  std::string problem;
  auto display = test::XvfbServer::start(kScreen, problem);
  if (!display) {
    std::printf("%s", problem.c_str());
    return 1;
  }
  cores().pinProcessToHelpers(display->processID());
  auto painter = Painter::start(*display, size, problem);
  if (!painter) {
    std::printf("%s", problem.c_str());
    return 1;
  }
  RunFigures run = runPipeline({size, 4, seconds, display.get(), painter.get()});
  std::printf("%d frames at %.1f a second to each phone, p95 %.1f ms%s%s", run.framesMeasured, run.fps(),
              run.latency.percentile(95), run.problem.empty() ? "" : "; ", run.problem.c_str());
  return run.problem.empty() ? 0 : 1;
}

}  // namespace quillmere::bench
