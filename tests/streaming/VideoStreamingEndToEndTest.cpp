// End to end over loopback TCP: a simulated window is captured, encoded with x264 and streamed by
// the real server on the real transport to two test phones, one of which reads slowly through a
// small receive buffer. Bounded to a few seconds of real time; the timing checks are generous.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/QueueLabels.h"
#include "base/SerialQueue.h"
#include "platform/sim/SimulatedCaptureSource.h"
#include "streaming/AsioStreamTransport.h"
#include "streaming/FrameServerTestHarness.h"
#include "streaming/RemoteFrameStreamServer.h"
#include "support/H264Decoder.h"
#include "support/PhoneSocket.h"
#include "video/LiveWindowCaptureService.h"

namespace quillmere {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::int32_t kWidth = 480;
constexpr std::int32_t kHeight = 320;
constexpr std::uint32_t kWindowID = 7;
// The solid right quarter of every picture, which the phones check in what they decode.
constexpr std::uint8_t kSolidB = 200, kSolidG = 80, kSolidR = 40;

// Noise on the left, which makes every frame expensive, and a solid colour on the right.
std::vector<Image> makePictures(int count) {
  std::mt19937 random(20250101);
  std::vector<Image> pictures;
  for (int n = 0; n < count; ++n) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (std::int32_t y = 0; y < kHeight; ++y) {
      for (std::int32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* p = bytes.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
        if (x >= kWidth * 3 / 4) {
          p[0] = kSolidB;
          p[1] = kSolidG;
          p[2] = kSolidR;
        } else {
          std::uint32_t r = random();
          p[0] = static_cast<std::uint8_t>(r);
          p[1] = static_cast<std::uint8_t>(r >> 8);
          p[2] = static_cast<std::uint8_t>(r >> 16);
        }
        p[3] = 255;
      }
    }
    pictures.push_back(Image::makeBGRA(kWidth, kHeight, std::move(bytes)));
  }
  return pictures;
}

// Mean distance of the solid area's colour from the captured one.
double solidAreaError(const DecodedPicture& picture) {
  std::vector<std::uint8_t> bgra = picture.toBgra();
  double error = 0;
  int samples = 0;
  for (int y = kHeight / 2 - 20; y < kHeight / 2 + 20; ++y) {
    for (int x = kWidth * 7 / 8 - 20; x < kWidth * 7 / 8 + 20; ++x) {
      const std::uint8_t* p = bgra.data() + (static_cast<std::size_t>(y) * picture.width + x) * 4;
      error += std::abs(p[0] - kSolidB) + std::abs(p[1] - kSolidG) + std::abs(p[2] - kSolidR);
      samples += 3;
    }
  }
  return error / samples;
}

// A phone on a loopback socket. After authenticating it reads on its own thread, decodes every
// frame it gets and checks that it never gets a delta frame after a gap.
class Phone {
 public:
  struct Report {
    int frames = 0;
    int decodedPictures = 0;
    int decodeErrors = 0;
    int framesBeforeFormat = 0;
    // Delta frames that do not continue the frame before them: a decoder could not use them.
    int deltasAfterAGap = 0;
    // Key frames after frames were lost: where the phone caught up.
    int keyFramesAfterAGap = 0;
    int unsealedOrUnreadable = 0;
    int streamResets = 0;
    double worstSolidAreaError = 0;
    std::vector<std::pair<double, RemoteStreamDiagnosticsMessage>> diagnostics;  // seconds since start
    bool goodbye = false;
  };

  Phone(std::uint16_t port, std::optional<int> receiveBuffer, SteadyClock::time_point start) : start_(start) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Before connecting, so the small window is what the host sees from the start.
    if (receiveBuffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receiveBuffer, sizeof *receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Phone() {
    stopReading();
    ::close(fd_);
  }
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  // Answers the challenge; true once the host accepted.
  bool authenticate(TestPhone& phone) {
    auto challenge = nextPacketBlocking(nullptr);
    if (!connected_ || !challenge || challenge->kind != 14) return false;
    auto nonce = decodeJson<PairingAuthChallenge>(challenge->text());
    if (!nonce) return false;
    Bytes request = TestPhoneWire::frame(TestPhone::envelopeBody(phone.authRequest(nonce->serverNonce)));
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    auto status = nextPacketBlocking(nullptr);
    if (!status || status->kind != 12 || status->text() != R"({"status":"accepted"})") return false;
    session_ = &phone.beginSession();
    return true;
  }

  void startReading(bool throttled) {
    throttled_ = throttled;
    reader_ = std::thread([this] { readLoop(); });
  }
  void setThrottled(bool throttled) { throttled_ = throttled; }
  void stopReading() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  // Seconds since the start at which the last packet came in.
  double lastPacketAt() const { return lastPacketAt_.load(); }
  bool ended() const { return ended_.load(); }

  Report report() {
    std::lock_guard lock(mutex_);
    return report_;
  }
  int frames() {
    std::lock_guard lock(mutex_);
    return report_.frames;
  }

 private:
  std::optional<HostPacket> nextPacketBlocking(TestPhoneCrypto* session) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    while (SteadyClock::now() < deadline) {
      if (auto packet = wire_.next(session)) return packet;
      std::uint8_t buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return std::nullopt;
      if (n > 0) wire_.append(ByteView(buffer, static_cast<std::size_t>(n)));
    }
    return std::nullopt;
  }

  double secondsSinceStart() const { return std::chrono::duration<double>(SteadyClock::now() - start_).count(); }

  void readLoop() {
    std::vector<std::uint8_t> buffer(1 << 16);
    while (!stop_) {
      const std::size_t chunk = throttled_ ? 2048 : buffer.size();
      ssize_t n = ::recv(fd_, buffer.data(), chunk, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        break;
      }
      wire_.append(ByteView(buffer.data(), static_cast<std::size_t>(n)));
      while (auto packet = wire_.next(session_)) {
        lastPacketAt_ = secondsSinceStart();
        handle(*packet);
      }
      if (throttled_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ended_ = true;
  }

  void handle(const HostPacket& packet) {
    std::lock_guard lock(mutex_);
    if (!packet.sealed || !packet.readable) {
      ++report_.unsealedOrUnreadable;
      return;
    }
    switch (packet.kind) {
      case 3: {
        auto format = decodeJson<RemoteVideoFormatMessage>(packet.text());
        decoder_ = format ? H264Decoder::create(format->sps, format->pps) : nullptr;
        if (!decoder_) ++report_.decodeErrors;
        lastFrame_.reset();
        return;
      }
      case 4:
        handleFrame(packet.body);
        return;
      case 6:
        if (auto message = decodeJson<RemoteStreamDiagnosticsMessage>(packet.text())) {
          report_.diagnostics.emplace_back(secondsSinceStart(), *message);
        }
        return;
      case 8:
        ++report_.streamResets;
        decoder_.reset();
        lastFrame_.reset();
        return;
      case 17:
        report_.goodbye = true;
        return;
      default:
        return;
    }
  }

  void handleFrame(const Bytes& body) {
    auto frame = RemoteVideoFrameMessage::fromBinaryPayload(body);
    if (!frame) {
      ++report_.decodeErrors;
      return;
    }
    ++report_.frames;
    // Presentation times advance by one frame duration per encoded frame, so a lost frame shows.
    const bool continues = lastFrame_ &&
                           std::abs(frame->presentationTime - (lastFrame_->first + lastFrame_->second)) < 1e-6;
    if (!frame->isKeyFrame && !continues) ++report_.deltasAfterAGap;
    if (frame->isKeyFrame && lastFrame_ && !continues) ++report_.keyFramesAfterAGap;
    lastFrame_ = std::pair(frame->presentationTime, frame->duration);
    if (!decoder_) {
      ++report_.framesBeforeFormat;
      return;
    }
    auto decoded = decoder_->decode(frame->data);
    if (!decoded) {
      ++report_.decodeErrors;
      return;
    }
    if (!*decoded) return;
    ++report_.decodedPictures;
    if ((*decoded)->width != kWidth || (*decoded)->height != kHeight) {
      ++report_.decodeErrors;
      return;
    }
    report_.worstSolidAreaError = std::max(report_.worstSolidAreaError, solidAreaError(**decoded));
  }

  const SteadyClock::time_point start_;
  int fd_ = -1;
  bool connected_ = false;
  TestPhoneWire wire_;
  TestPhoneCrypto* session_ = nullptr;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> throttled_{false};
  std::atomic<double> lastPacketAt_{0};
  std::atomic<bool> ended_{false};

  std::mutex mutex_;
  Report report_;
  std::unique_ptr<H264Decoder> decoder_;
  std::optional<std::pair<double, double>> lastFrame_;  // presentation time and duration
};

TEST(VideoStreamingEndToEndTest, ASlowPhoneLosesOnlyDeltasAndNeverHoldsBackAFastOne) {
  const auto start = SteadyClock::now();
  const std::uint16_t port = freeLoopbackPort();
  ASSERT_NE(port, 0);

  auto queue = std::make_shared<SerialQueue>(queue_labels::frameServer);
  auto transport = std::make_unique<AsioStreamTransport>(*queue);
  RemoteFrameStreamServer::Configuration configuration;
  configuration.bundleIdentifier = "com.tarbowick.Quillmere.dev";
  configuration.developmentStreamPort = [port] { return std::int64_t{port}; };
  configuration.bindAddress = "127.0.0.1";
  configuration.hostInfo = [] {
    HostInfoInputs inputs;
    inputs.hostName = "studio.local";
    return inputs;
  };
  // The production codec and encoder thread: x264 on the server's own encoder queue.
  auto server = RemoteFrameStreamServer::create(queue, *transport, systemClock(), configuration);

  const PairedDevice fastDevice = frametest::makePairedDevice("DEVICE-1", "PHONE-1", "Ada", "c2VjcmV0LW9uZQ");
  const PairedDevice slowDevice = frametest::makePairedDevice("DEVICE-2", "PHONE-2", "Bob", "c2VjcmV0LXR3bw");
  std::mutex mutex;
  std::condition_variable changed;
  bool online = false;
  std::vector<RemoteAdaptiveStreamSettingsChange> changes;
  frametest::FrameServerHarness shapes;
  auto handlers = shapes.handlers();
  handlers.statusHandler = [&](const FrameServerStatus& status) {
    std::lock_guard lock(mutex);
    online = online || status == FrameServerStatus::online(port, {});
    changed.notify_all();
  };
  handlers.authRequestHandler = [&](const PairingAuthRequest& request, const std::optional<std::string>&,
                                    RemoteFrameStreamServer::AuthRequestCompletion answer) {
    for (const PairedDevice* device : {&fastDevice, &slowDevice}) {
      if (request.pairID == device->id &&
          request.proof == TestPhoneCrypto::authRequestProof(device->sharedSecret, request.pairID, request.peerDeviceID,
                                                             request.nonce, request.serverNonce)) {
        answer(*device);
        return;
      }
    }
    answer(std::nullopt);
  };
  handlers.adaptiveStreamSettingsChangedHandler = [&](const RemoteAdaptiveStreamSettingsChange& change) {
    std::lock_guard lock(mutex);
    changes.push_back(change);
  };
  server->start(handlers);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return online; }));
  }

  TestPhone fastIdentity(LocalDeviceIdentity{"PHONE-1", "Ada", QuillmereDeviceKind::iPhone, "iphone"});
  fastIdentity.adoptPairing(fastDevice.id, fastDevice.sharedSecret);
  TestPhone slowIdentity(LocalDeviceIdentity{"PHONE-2", "Bob", QuillmereDeviceKind::iPhone, "iphone"});
  slowIdentity.adoptPairing(slowDevice.id, slowDevice.sharedSecret);
  Phone fast(port, std::nullopt, start);
  Phone slow(port, 4096, start);
  ASSERT_TRUE(fast.authenticate(fastIdentity));
  ASSERT_TRUE(slow.authenticate(slowIdentity));
  fast.startReading(false);
  slow.startReading(true);

  // The coordinator's part: a new stream, and the capture's two closures.
  server->resetStream(false, RemoteAdaptiveStreamSettingsChange::InitialProfile{});
  auto captureQueue = std::make_shared<SerialQueue>(LiveWindowCaptureService::kQueueLabel);
  auto source = std::make_shared<SimulatedCaptureSource>();
  source->setScreens({CaptureScreen{Rect{0, 0, 1920, 1080}, 1}}, CaptureScreen{Rect{0, 0, 1920, 1080}, 1});
  source->addWindow(CaptureWindow{kWindowID, Rect{100, 100, kWidth, kHeight}});
  auto capture = LiveWindowCaptureService::create(source, captureQueue, systemClock());
  std::weak_ptr<RemoteFrameStreamServer> weakServer = server;
  std::promise<bool> started;
  capture->start(
      kWindowID, LiveCaptureMode::window, false,
      [weakServer] {
        auto strong = weakServer.lock();
        return strong && strong->admitFrame();
      },
      [weakServer](const LiveCaptureFrame& frame) {
        if (auto strong = weakServer.lock()) strong->submitFrame(frame, true, true);
      },
      [](const CaptureSourceError&) {},
      [&started](Result<void, LiveCaptureFailure> result) { started.set_value(result.ok()); });
  ASSERT_TRUE(started.get_future().get());

  // About 2.5 seconds of a window changing sixty times a second, while the slow phone reads
  // through its small buffer; then it reads at full speed and catches up.
  const std::vector<Image> pictures = makePictures(6);
  CaptureFrameInfo info;
  info.status = 0;
  info.screenRect = Rect{100, 100, kWidth, kHeight};
  auto tick = SteadyClock::now();
  for (int i = 0; i < 150; ++i) {
    source->lastStream()->deliver(CaptureSample{pictures[static_cast<std::size_t>(i) % pictures.size()], info});
    tick += std::chrono::microseconds(16'667);
    std::this_thread::sleep_until(tick);
  }
  const int fastFramesWhileSlowWasThrottled = fast.frames();
  const int slowFramesWhileThrottled = slow.frames();
  slow.setThrottled(false);

  // Once both phones have been quiet for half a second the stream is over.
  const auto giveUp = SteadyClock::now() + std::chrono::seconds(5);
  while (SteadyClock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double now = std::chrono::duration<double>(SteadyClock::now() - start).count();
    if (now - fast.lastPacketAt() > 0.5 && now - slow.lastPacketAt() > 0.5) break;
  }

  std::promise<void> captureStopped;
  capture->stop([&captureStopped] { captureStopped.set_value(); });
  captureStopped.get_future().wait();
  server->stop("The Mac host is quitting.", true);
  const auto closedBy = SteadyClock::now() + std::chrono::seconds(5);
  while ((!fast.ended() || !slow.ended()) && SteadyClock::now() < closedBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fast.stopReading();
  slow.stopReading();

  const Phone::Report fastReport = fast.report();
  const Phone::Report slowReport = slow.report();
  for (const auto* report : {&fastReport, &slowReport}) {
    SCOPED_TRACE(report == &fastReport ? "fast phone" : "slow phone");
    EXPECT_EQ(report->unsealedOrUnreadable, 0);
    EXPECT_EQ(report->decodeErrors, 0);
    EXPECT_EQ(report->framesBeforeFormat, 0);
    EXPECT_EQ(report->deltasAfterAGap, 0);
    EXPECT_GT(report->decodedPictures, 0);
    EXPECT_LT(report->worstSolidAreaError, 12);
    EXPECT_EQ(report->streamResets, 1);
    EXPECT_TRUE(report->goodbye);
  }

  // The slow phone lost frames and caught up on key frames; the fast one was served throughout.
  EXPECT_GE(slowReport.keyFramesAfterAGap, 1);
  EXPECT_LT(slowReport.frames, fastReport.frames);
  // Measured against the slow phone rather than as a rate: on a loaded machine the encoder itself
  // may deliver fewer frames, and that must not read as the slow phone holding the fast one back.
  EXPECT_GE(fastFramesWhileSlowWasThrottled, 15);
  EXPECT_GE(fastFramesWhileSlowWasThrottled, 2 * slowFramesWhileThrottled) << "slow phone " << slowFramesWhileThrottled;
  EXPECT_GE(fastReport.decodedPictures, 30);

  // Diagnostics about once a second, showing the settings coming down under the congestion.
  const auto& diagnostics = fastReport.diagnostics;
  ASSERT_GE(diagnostics.size(), 2u);
  EXPECT_LE(diagnostics.size(), 8u);
  // Spaced on average, as they are read on arrival: on a busy machine one that comes late makes
  // the gap to the next one short.
  const double span = diagnostics.back().first - diagnostics.front().first;
  EXPECT_GE(span / static_cast<double>(diagnostics.size() - 1), 0.5) << diagnostics.size() << " in " << span << " s";
  EXPECT_EQ(diagnostics.front().second.configuredBitrateMbps, 12);
  double lowestBitRate = 12;
  double lowestFrameRate = 60;
  std::int64_t dropped = 0;
  for (const auto& [at, message] : diagnostics) {
    lowestBitRate = std::min(lowestBitRate, message.configuredBitrateMbps);
    lowestFrameRate = std::min(lowestFrameRate, message.targetFPS);
    dropped += message.droppedFrames;
    EXPECT_EQ(message.codec, "H.264");
    EXPECT_EQ(message.encodedWidth, kWidth);
  }
  EXPECT_LT(lowestBitRate, 12);
  EXPECT_LT(lowestFrameRate, 60);
  EXPECT_GT(dropped, 0);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), [](const RemoteAdaptiveStreamSettingsChange& change) {
      return std::holds_alternative<RemoteAdaptiveStreamSettingsChange::Congestion>(change.reason);
    }));
  }

  capture.reset();
  captureQueue->shutdown();
  server.reset();
  queue->shutdown();
  transport.reset();
}

}  // namespace
}  // namespace quillmere
