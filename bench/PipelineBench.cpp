// The video pipeline end to end on synthetic desktop content at full throughput: capture frame
// building, the video encoder on its queue (BGRA to I420 and x264), frame packets, sealing per
// connection and a send over loopback TCP to one and to four clients, beside bare x264 on the same
// frames. Every frame waits behind the one before, so this measures throughput; the paced mode
// (PacedPipelineBench.cpp) measures latency as a phone feels it.
//
//   quillmere_bench [--frames N]          the throughput tables (Markdown)
//   quillmere_bench --paced [options]     the paced tables (see PacedPipelineBench.cpp)
//   quillmere_bench --micro [flags]       the registered micro-benchmarks (Google Benchmark flags)
//   quillmere_bench --x264-settings       x264 settings: CPU, bits and quality (see X264SettingsBench.cpp)
//   quillmere_bench --background-load LIST N   N busy threads on each core of LIST (see BackgroundLoad.h)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libyuv/convert.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

extern "C" {
#include <x264.h>
}

#include "base/Base64.h"
#include "base/Clock.h"
#include "base/FrameMemory.h"
#include "base/QueueLabels.h"
#include "base/SerialQueue.h"
#include "bench/BackgroundLoad.h"
#include "bench/BareX264.h"
#include "bench/BenchSupport.h"
#include "bench/PacedPipelineBench.h"
#include "pairing/RemoteSessionCryptoBox.h"
#include "streaming/AsioStreamTransport.h"
#include "streaming/RemotePackets.h"
#include "video/CaptureFrameBuilder.h"
#include "video/RemoteVideoEncoder.h"
#include "video/X264Encoder.h"

namespace quillmere {
namespace {

using bench::connectLoopback;
using bench::DesktopScene;
using bench::mix;
using bench::msBetween;
using bench::nowNs;
using bench::randomText;
using bench::readExact;
using bench::Samples;

// The encoder's starting targets, which every run keeps.
constexpr std::int64_t kTargetBitRate = 12'000'000;
// Used twice over: the encoder is set up for this rate, and the report turns bytes per frame into
// bits per second with it.
constexpr double kTargetFrameRate = 60;
// Sets the length of the per-client arrays in FrameRecord, so a run must not be started with more
// clients than this.
constexpr int kMaxClients = 4;
// Bounds on waiting for the pipeline, so a stuck run ends with a message instead of hanging.
constexpr auto kStallTimeout = std::chrono::seconds(20);

// ---------------------------------------------------------------------------------------------
// Figures

enum Stage {
  // These values index RunResult::stages and kStageNames, and their order is the row order of the
  // printed table. A new stage needs a name at the same position, and kStageCount has to stay
  // last.
  captureBuild,
  captureHold,
  encoderQueueWait,
  bgraToI420,
  x264Encode,
  encoderStage,
  handBack,
  packetBuild,
  sealOne,
  sealAll,
  serverWork,
  sendOne,
  deliveryOne,
  endToEnd,
  kStageCount
};

// The array takes its length from kStageCount, so a name left out would compile and leave the last
// row blank, with the names after the gap shifted by one.
constexpr std::array<std::string_view, kStageCount> kStageNames{
    "capture frame build (private copy)",
    "waiting for the encoder (built to hand-over)",
    "encoder queue wait",
    "BGRA to I420 (libyuv)",
    "x264 encode",
    "encoder stage (BGRA to I420 + x264)",
    "hand-back to server queue",
    "frame packet build",
    "seal (per client)",
    "seal (all clients, per frame)",
    "server queue work per frame",
    "send to completion (per client)",
    "delivery to client (per client)",
    "end to end (arrival to last client)",
};

// Holds the figures of one bare or pipeline run. Both kinds fill the same type, and a stage that a
// run doesn't measure keeps an empty sample list, which the table prints as a dash.
struct RunResult {
  std::string label;
  std::array<Samples, kStageCount> stages;
  int framesHandedOver = 0;
  std::vector<std::size_t> frameBytes;  // H.264 data of each encoded frame, in order
  int keyFrames = 0;
  std::uint64_t dropped = 0;
  double seconds = 0;  // wall time from the first arrival to the last frame out
  // Stays 0 in the bare run, where the summary then shows a dash instead of a percentage.
  double encoderBusySeconds = 0;
  std::uint64_t wireBytes = 0;
  std::string problem;  // empty when the run went through and every check held
  // What client 1 counted when it opened the records, plus a note if the frame sizes match the
  // bare run. The summary shows it only when `problem` is empty.
  std::string check;

  int framesOut() const { return int(frameBytes.size()); }
  double sustainedFps() const { return seconds > 0 ? framesOut() / seconds : 0; }
  // The stream's bit rate at the frame rate it is timed for.
  double streamMbps() const {
    // Takes the mean frame size times 60 frames, however fast the run really went. For example,
    // 240 frames of 4,800,000 bytes in total average 20,000 bytes, which is 20,000 * 8 * 60 = 9.6
    // Mbit/s.
    if (frameBytes.empty()) return 0;
    double bytes = 0;
    for (std::size_t b : frameBytes) bytes += double(b);
    return bytes * 8 * kTargetFrameRate / double(frameBytes.size()) / 1e6;
  }
  // The largest one-second stretch of stream time.
  double peakSecondMbps() const {
    // A sliding sum over 60 consecutive frames. A run shorter than that has no full window, so it
    // falls back to the mean rate.
    std::size_t window = std::size_t(kTargetFrameRate);
    if (frameBytes.size() < window) return streamMbps();
    double sum = 0, peak = 0;
    for (std::size_t i = 0; i < frameBytes.size(); ++i) {
      sum += double(frameBytes[i]);
      // From frame 60 on, the frame that left the window is taken off: at i = 60 that is frame 0,
      // leaving frames 1 to 60.
      if (i >= window) sum -= double(frameBytes[i - window]);
      // The first full window is complete at i = 59. Sums before that cover less than a second and
      // don't count.
      if (i + 1 >= window) peak = std::max(peak, sum);
    }
    return peak * 8 / 1e6;
  }
};

// ---------------------------------------------------------------------------------------------
// Bare x264: libyuv and libx264 called directly with the settings the backend opens a session with.

RunResult runBareX264(const DesktopScene& scene, int frames) {
  // Runs on the calling thread alone, with no queues, packets or sockets, so each frame costs only
  // its conversion and its encode. It renders the same frame indices as the pipeline run, which
  // makes the two lists of frame sizes comparable.
  RunResult result;
  result.label = "bare x264";
  bench::BareX264 encoder(scene.width(), scene.height());
  if (!encoder.isOpen()) {
    result.problem = "x264 refused the session";
    return result;
  }
  std::vector<std::uint8_t> bgra(scene.byteCount());
  double busy = 0;
  for (int i = 0; i < frames; ++i) {
    scene.render(i, bgra.data());
    auto frame = encoder.encode(bgra.data(), i);
    if (!frame) {
      // The frames already encoded stay in the result, but the problem text makes the whole
      // benchmark return failure.
      result.problem = fmt::format("x264 gave no output for frame {}", i);
      break;
    }
    result.frameBytes.push_back(frame->bytes);
    if (frame->isKeyFrame) ++result.keyFrames;
    ++result.framesHandedOver;
    result.stages[bgraToI420].add(frame->convertMilliseconds);
    result.stages[x264Encode].add(frame->encodeMilliseconds);
    result.stages[encoderStage].add(frame->convertMilliseconds + frame->encodeMilliseconds);
    busy += (frame->convertMilliseconds + frame->encodeMilliseconds) / 1000;
  }
  // Summed conversion and encode time, not wall time: drawing the scene between frames is left
  // out, so the sustained rate is what the encoder alone could reach.
  result.seconds = busy;
  return result;
}

// ---------------------------------------------------------------------------------------------
// The pipeline

// The secrets and nonces of one bench session; both ends derive their boxes from them.
struct SessionMaterial {
  // The values are drawn once per object, so boxes that are to understand each other must come
  // from the same SessionMaterial.
  std::string pairID = randomText(16);
  std::string peerDeviceID = randomText(16);
  std::string sharedSecret = randomText(32);
  std::string clientNonce = randomText(16);
  std::string serverNonce = randomText(16);

  // Each call builds a separate box. The server takes one per connection, so that the record
  // sequence of one client doesn't move with that of another.
  std::unique_ptr<RemoteSessionCryptoBox> box(RemoteSessionCryptoBox::Direction direction) const {
    return std::make_unique<RemoteSessionCryptoBox>(direction, pairID, peerDeviceID, sharedSecret, clientNonce,
                                                    serverNonce);
  }
};

// The life of one frame, filled in by several threads in turn: the capture thread writes the
// arrival and build fields before it posts the frame, the server queue writes the hand-over,
// output and sealing fields, and send completions write `sendDoneNs`. The figures are read only
// once the queues have stopped. A zero `handOverNs` means the encoder never got the frame.
struct FrameRecord {
  std::uint64_t arrivalNs = 0;
  std::uint64_t handOverNs = 0;
  std::uint64_t builtNs = 0;
  double captureBuildMs = 0;
  bool encoded = false;
  bool isKeyFrame = false;
  std::size_t h264Bytes = 0;
  double queueWaitMs = 0;
  double encodeMs = 0;
  std::uint64_t outputNs = 0;
  double packetMs = 0;
  double serverWorkMs = 0;
  std::array<double, kMaxClients> sealMs{};
  std::array<std::uint64_t, kMaxClients> record{};  // the record's sequence number on that connection
  std::array<std::uint64_t, kMaxClients> sendStartNs{};
  std::array<std::uint64_t, kMaxClients> sendDoneNs{};
};

// A phone that reads every record as it comes; the first one also opens and checks them all.
struct BenchClient {
  // Closed only after the reader thread has been joined, so the descriptor can't be reused while
  // that thread still reads from it.
  int fd = -1;
  // Null for every client but the first; a reader without it only takes times and counts.
  std::unique_ptr<RemoteSessionCryptoBox> opener;
  std::vector<std::uint64_t> receiptNs;  // by record sequence number
  // The one figure the main thread polls while the reader is still running, hence atomic. The
  // others belong to the reader until it is joined.
  std::atomic<std::uint64_t> records{0};
  std::uint64_t framesOpened = 0;
  std::uint64_t formatsOpened = 0;
  std::uint64_t refused = 0;
  std::thread reader;
};

// Body of a client's reader thread. A record is a 4-byte big-endian length followed by that many
// bytes. The loop has no stop flag: it ends when a read fails, which runPipeline brings about by
// shutting the socket down.
void readRecords(BenchClient& client) {
  Bytes body;
  for (;;) {
    std::uint8_t prefix[4];
    if (!readExact(client.fd, prefix, sizeof prefix)) return;
    // For example, the prefix 00 01 00 04 gives 65536 + 4 = 65540 bytes.
    std::uint32_t length = std::uint32_t(prefix[0]) << 24 | std::uint32_t(prefix[1]) << 16 |
                           std::uint32_t(prefix[2]) << 8 | std::uint32_t(prefix[3]);
    body.resize(length);
    if (!readExact(client.fd, body.data(), length)) return;
    // Taken before the record is opened, so a record's delivery time doesn't include its own
    // decryption. One entry is added per record, in order of arrival, which lets the sequence
    // number serve as index later.
    client.receiptNs.push_back(nowNs());
    client.records.fetch_add(1, std::memory_order_release);
    if (!client.opener) continue;
    // A record that can't be opened and one whose payload doesn't parse both leave `view` empty
    // and count as refused.
    auto plain = client.opener->open(body);
    auto view = plain ? parseHostPayload(*plain) : std::nullopt;
    if (!view) {
      ++client.refused;
    } else if (view->kind == RemotePacketKind::videoFrame && RemoteVideoFrameMessage::fromBinaryPayload(view->body)) {
      ++client.framesOpened;
    } else if (view->kind == RemotePacketKind::videoFormat) {
      ++client.formatsOpened;
    } else {
      // Video frames whose body doesn't parse end up here too, along with records of any other
      // kind.
      ++client.refused;
    }
  }
}

// What the server queue, the encoder and the main thread share during one run.
struct PipelineRun {
  // `records` gets its full length here and must not be resized afterwards: onOutput passes
  // pointers to its elements on to send completions that run later.
  explicit PipelineRun(int frames, int clientCount) : records(std::size_t(frames)), clientCount(clientCount) {}

  std::vector<FrameRecord> records;
  const int clientCount;

  // Server queue only.
  std::vector<std::unique_ptr<RemoteSessionCryptoBox>> boxes;
  // In order of acceptance. Index c means the same client here, in `boxes` and in the per-client
  // arrays of FrameRecord.
  std::vector<std::shared_ptr<TransportConnection>> connections;
  std::uint64_t wireBytes = 0;
  std::shared_ptr<RemoteVideoEncoder> encoder;
  std::shared_ptr<Executor> serverQueue;
  // Set from the hand-over of a frame until its encoded output is handled on the server queue, not
  // merely until the encoder has finished.
  bool encoderBusy = false;
  // Room for a single frame. The capture thread holds back the next one until this one has gone to
  // the encoder.
  std::optional<std::pair<int, Image>> pending;

  // Guards the members from here to `failure`, which the main thread waits on while the server
  // queue changes them.
  std::mutex mutex;
  std::condition_variable changed;
  int framesOut = 0;
  int framesHandedOver = 0;
  std::uint64_t sendsIssued = 0;
  std::uint64_t sendsDone = 0;
  int accepted = 0;
  std::string failure;

  // Returns false if the predicate still doesn't hold after kStallTimeout. The predicate runs with
  // the mutex held, so it reads `failure` and the counters directly; calling failed() or update()
  // from it would deadlock.
  template <class Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kStallTimeout, predicate);
  }
  // Applies the change under the mutex and wakes the waiters after letting go of it. The change
  // must not call update(), fail() or failed() itself, because the mutex isn't recursive.
  void update(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
  bool failed() {
    std::lock_guard lock(mutex);
    return !failure.empty();
  }
  void fail(std::string what) {
    update([&] {
      // The first failure is kept, since later ones are often just its consequences.
      if (failure.empty()) failure = std::move(what);
    });
  }

  // On the server queue: seals the packet for every connection and hands it to the transport.
  void sendToAll(const Packet& packet, FrameRecord* frame, const std::shared_ptr<PipelineRun>& self) {
    // `frame` is null for a format packet, which is sent and counted but has no timings of its
    // own. `self` is captured by the completions, so the run and its records outlive the sends.
    for (int c = 0; c < clientCount; ++c) {
      std::uint64_t sealStart = nowNs();
      // Has to be read before sealing, which uses the number up. The figures look up the receipt
      // time of this record with it.
      std::uint64_t sequence = boxes[std::size_t(c)]->nextOutboundSequence();
      auto bytes = prepareOutboundPacket(packet, boxes[std::size_t(c)].get(), true);
      std::uint64_t sealed = nowNs();
      if (!bytes) {
        fail("sealing refused a packet");
        continue;
      }
      wireBytes += bytes->size();
      if (frame) {
        frame->sealMs[std::size_t(c)] = msBetween(sealStart, sealed);
        frame->record[std::size_t(c)] = sequence;
        frame->sendStartNs[std::size_t(c)] = sealed;
      }
      // Counted before the send starts. Otherwise a quick completion could push `sendsDone` past
      // `sendsIssued`.
      update([&] { ++sendsIssued; });
      connections[std::size_t(c)]->send(std::move(*bytes), [self, frame, c](std::optional<TransportError> error) {
        if (frame) frame->sendDoneNs[std::size_t(c)] = nowNs();
        // A failed send still counts as done below, so the two counters can meet again after an
        // error.
        if (error) self->fail("send failed: " + error->description);
        self->update([&] { ++self->sendsDone; });
      });
    }
  }

  // On the server queue: a built frame from capture. The encoder gets it at once when it is idle,
  // else when the frame before it is out, so it always has the next frame to hand.
  void admit(int index, Image frame, const std::shared_ptr<PipelineRun>& self) {
    // With frame i admitted, frames up to i - 1 have been handed over, because the capture thread
    // waited for exactly that before posting. The slot is therefore free, and finding it taken
    // means that order was broken.
    if (encoderBusy) {
      if (pending) fail("capture handed over a frame while another was waiting");
      pending.emplace(index, std::move(frame));
    } else {
      handOver(index, std::move(frame), self);
    }
  }

  // Gives one frame to the encoder, from admit() when it is idle or from onOutput() when a frame
  // was waiting. Runs on the server queue in both cases.
  void handOver(int index, Image frame, const std::shared_ptr<PipelineRun>& self) {
    FrameRecord& record = records[std::size_t(index)];
    record.handOverNs = nowNs();
    encoderBusy = true;
    encoder->encodePixelBuffer(std::move(frame), [self, index](RemoteVideoEncoderOutput& output) {
      // The callback only posts: `encoderBusy`, `pending` and the boxes belong to the server
      // queue. The output is copied into the task because the callback gets it by reference.
      self->serverQueue->post([self, index, output] { self->onOutput(index, output, self); });
    });
    // Releases the capture thread, which may now post the next frame.
    update([&] { ++framesHandedOver; });
  }

  // On the server queue, for each output of frame `index`.
  void onOutput(int index, const RemoteVideoEncoderOutput& output, const std::shared_ptr<PipelineRun>& self) {
    // A format is sent on without ending the frame: `encoderBusy` stays set until the output that
    // carries the frame itself arrives.
    if (const auto* format = output.format()) {
      auto packet = makeMessagePacket(RemotePacketKind::videoFormat, *format);
      if (!packet) return fail("the format packet could not be built");
      sendToAll(*packet, nullptr, self);
      return;
    }
    const auto* frame = output.frame();
    FrameRecord& record = records[std::size_t(index)];
    std::uint64_t start = nowNs();
    record.outputNs = start;
    encoderBusy = false;
    // The waiting frame goes to the encoder before this one is packed and sealed, so encoding runs
    // alongside the server's work instead of after it.
    if (pending) {
      auto next = std::move(*pending);
      pending.reset();
      handOver(next.first, std::move(next.second), self);
    }
    // A second start time, so that the packet build doesn't include the hand-over above.
    // `serverWorkMs` counts from `start` and does include it.
    std::uint64_t packetStart = nowNs();
    record.encoded = true;
    record.isKeyFrame = frame->message.isKeyFrame;
    record.h264Bytes = frame->message.data.size();
    record.queueWaitMs = frame->timing.queueWaitMilliseconds;
    record.encodeMs = frame->timing.encodeMilliseconds;
    auto packet = makeFramePacket(frame->message);
    record.packetMs = msBetween(packetStart, nowNs());
    if (!packet) {
      fail("the frame packet could not be built");
    } else {
      sendToAll(*packet, &record, self);
    }
    // Covers the hand-over, the packet build, sealing for every client and the calls to send(),
    // but not the time until those sends complete.
    record.serverWorkMs = msBetween(start, nowNs());
    // Raised last, and even if the packet failed. Once the main thread sees every frame out, the
    // sends of those frames are already in `sendsIssued`.
    update([&] { ++framesOut; });
  }
};

// One complete run: it sets up the queues, encoder, listener and clients, plays the capture side
// on the calling thread, waits until everything is encoded, sent and received, takes the parts
// down in order and only then reads the records. Errors end up in `result.problem`; nothing is
// thrown for them here.
RunResult runPipeline(const DesktopScene& scene, int frames, int clientCount) {
  RunResult result;
  result.label = clientCount == 1 ? "pipeline, 1 client" : fmt::format("pipeline, {} clients", clientCount);
  auto run = std::make_shared<PipelineRun>(frames, clientCount);
  SessionMaterial session;
  for (int c = 0; c < clientCount; ++c)
    run->boxes.push_back(session.box(RemoteSessionCryptoBox::Direction::hostToClient));

  auto serverQueue = std::make_shared<SerialQueue>(queue_labels::frameServer);
  auto encoderQueue = std::make_shared<SerialQueue>(RemoteVideoEncoder::kQueueLabel);
  auto encoder = RemoteVideoEncoder::create(std::make_unique<X264Encoder>(), encoderQueue, systemClock());
  // The report header in runPipelineTables repeats the quality 0.72 as plain text, so the two must
  // change together.
  encoder->updateSettings(kTargetBitRate, 0.72, kTargetFrameRate);
  run->encoder = encoder;
  run->serverQueue = serverQueue;

  AsioStreamTransport transport(*serverQueue);
  TransportListenerOptions options;
  // Port 0 lets the system choose a free port; the real one comes from boundPort() once the
  // listener is ready.
  options.port = 0;
  options.bindAddress = "127.0.0.1";
  options.serviceName = "bench";
  auto made = transport.makeListener(options);
  if (!made) {
    result.problem = "no listener: " + made.error().description;
    return result;
  }
  std::shared_ptr<TransportListener> listener = *made;
  auto portPromise = std::make_shared<std::promise<std::uint16_t>>();
  auto portFuture = portPromise->get_future();
  listener->start(
      [listener = listener.get(), portPromise, answered = false](TransportListenerState state,
                                                                 std::optional<TransportError>) mutable {
        // A promise can be set only once, so later state changes are ignored. Port 0 reports a
        // listener that failed.
        if (answered || (state != TransportListenerState::ready && state != TransportListenerState::failed)) return;
        answered = true;
        portPromise->set_value(state == TransportListenerState::ready ? listener->boundPort() : 0);
      },
      [run](std::shared_ptr<TransportConnection> connection) {
        connection->start([](TransportConnectionState, std::optional<TransportError>) {});
        run->connections.push_back(std::move(connection));
        // Counted after the connection is stored, so a client that sees the count knows its
        // connection is in the list.
        run->update([&] { ++run->accepted; });
      });

  std::vector<std::unique_ptr<BenchClient>> clients;
  // A timeout and a failed listener both come out as port 0.
  std::uint16_t port = portFuture.wait_for(kStallTimeout) == std::future_status::ready ? portFuture.get() : 0;
  if (port == 0) run->fail("the listener did not become ready");
  // One at a time, so that connection c on the server is the socket of client c.
  for (int c = 0; c < clientCount && !run->failed(); ++c) {
    auto client = std::make_unique<BenchClient>();
    client->fd = connectLoopback(port);
    // For c = 2 this waits until the server has accepted three connections before the fourth
    // client may connect.
    if (client->fd < 0 || !run->waitFor([&] { return run->accepted == c + 1; })) {
      if (client->fd >= 0) ::close(client->fd);
      run->fail("a client could not connect");
      break;
    }
    // The client's end takes the opposite direction to the server's boxes. One checking client is
    // enough, as all of them are sent the same packets.
    if (c == 0) client->opener = session.box(RemoteSessionCryptoBox::Direction::clientToHost);
    // Space for two records per frame and a few more, 496 for 240 frames, so that the list needn't
    // grow while times are being taken.
    client->receiptNs.reserve(std::size_t(frames) * 2 + 16);
    // The thread keeps a reference to the client. Moving the unique_ptr into `clients` below
    // leaves the object itself where it is.
    client->reader = std::thread(readRecords, std::ref(*client));
    clients.push_back(std::move(client));
  }

  // This thread is the capture queue. Frame i arrives once frame i - 1 has reached the encoder;
  // it is built while that one encodes and waits on the server queue until it is out. So the
  // encoder always has its next frame, never has to replace a waiting one, and encodes every frame
  // the bare run encodes.
  CaptureFrameInfo info;
  info.status = std::int64_t(CaptureFrameStatus::complete);
  info.contentRect = Rect{0, 0, double(scene.width()), double(scene.height())};
  info.contentScale = 1;
  info.scaleFactor = 1;
  info.screenRect = Rect{80, 60, double(scene.width()), double(scene.height())};
  std::uint64_t firstArrival = 0;
  std::shared_ptr<std::vector<std::uint8_t>> sampleBuffer;
  int framesBuilt = 0;
  for (int i = 0; i < frames && !run->failed(); ++i) {
    // The capture backend's work, not timed. Its buffer is reused once frame building has let go
    // of it, so that drawing the content takes as little as possible from the pipeline's cores.
    if (!sampleBuffer || sampleBuffer.use_count() > 1) {
      sampleBuffer = std::make_shared<std::vector<std::uint8_t>>(scene.byteCount());
    }
    scene.render(i, sampleBuffer->data());
    Image sample = bench::packedImage(scene.width(), scene.height(), sampleBuffer);
    // Frame 0 passes at once; frame 5 waits until frames 0 to 4 have been handed over.
    if (!run->waitFor([&] { return run->framesHandedOver >= i; })) {
      run->fail(fmt::format("frame {} never reached the encoder", i - 1));
      break;
    }
    // Taken after the wait, so the time this thread was held back isn't part of the latency. The
    // time the built frame then spends waiting for the encoder is.
    std::uint64_t arrival = nowNs();
    if (i == 0) firstArrival = arrival;
    auto built = makeWindowFrame(sample, info, std::nullopt, LiveCaptureMode::window, arrival, systemClock());
    if (!built || !built->pixelBuffer) {
      run->fail("capture frame building refused the sample");
      break;
    }
    // All of this thread's fields are written before the post below; from then on the record
    // belongs to the server queue.
    FrameRecord& record = run->records[std::size_t(i)];
    record.arrivalNs = arrival;
    record.builtNs = nowNs();
    record.captureBuildMs = built->timing.totalMilliseconds;
    serverQueue->post(
        [run, i, frame = std::move(*built->pixelBuffer)]() mutable { run->admit(i, std::move(frame), run); });
    // The waits and figures below go by this count and not by `frames`, because the loop can end
    // early.
    ++framesBuilt;
  }

  // First every built frame must be out or dropped, then every send issued for them must be done.
  // The order matters, because sends are still being issued while frames come out. A recorded
  // failure ends both waits early without being called a stall.
  if (!run->waitFor(
          [&] { return !run->failure.empty() || run->framesOut + int(encoder->droppedFrameCount()) >= framesBuilt; }) ||
      !run->waitFor([&] { return !run->failure.empty() || run->sendsDone == run->sendsIssued; })) {
    run->fail("the pipeline stalled");
  }
  std::uint64_t expected = 0;
  {
    std::lock_guard lock(run->mutex);
    // Each packet goes to every client, so the quotient is the number of records per client: 240
    // frames and one format to four clients make 964 sends, or 241 records each.
    expected = clientCount > 0 ? run->sendsIssued / std::uint64_t(clientCount) : 0;
    result.framesHandedOver = run->framesHandedOver;
  }
  // A completed send doesn't mean that the client has read the data, so the receivers are checked
  // separately.
  auto allDelivered = [&] {
    for (const auto& client : clients) {
      if (client->records.load(std::memory_order_acquire) < expected) return false;
    }
    return true;
  };
  // The readers don't signal the condition variable, hence the polling with a deadline of its own.
  auto deadline = std::chrono::steady_clock::now() + kStallTimeout;
  while (!allDelivered() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!allDelivered()) run->fail("the clients did not receive every record");
  result.dropped = encoder->droppedFrameCount();

  // Connections and the listener go on their own queue, before the queues stop.
  std::promise<void> closed;
  // `closed` is captured by reference, which holds because this thread waits for the task before
  // going on.
  serverQueue->post([run, listener = std::move(listener), &closed]() mutable {
    run->encoder.reset();
    for (auto& connection : run->connections) connection->cancel();
    run->connections.clear();
    listener->cancel();
    listener.reset();
    closed.set_value();
  });
  closed.get_future().wait();
  // Makes a reader that is blocked in a read return, so that the joins below can finish.
  for (auto& client : clients) ::shutdown(client->fd, SHUT_RDWR);
  for (auto& client : clients) {
    client->reader.join();
    ::close(client->fd);
  }
  encoder.reset();
  // The encoder queue stops first, since its callbacks post to the server queue.
  encoderQueue->shutdown();
  serverQueue->shutdown();

  // Figures, now that every thread that wrote them has stopped.
  std::uint64_t lastReceipt = 0;
  for (int i = 0; i < framesBuilt; ++i) {
    const FrameRecord& record = run->records[std::size_t(i)];
    result.stages[captureBuild].add(record.captureBuildMs);
    if (record.handOverNs != 0) result.stages[captureHold].add(msBetween(record.builtNs, record.handOverNs));
    // Frames that were dropped or never came out add only to the capture stages above.
    if (!record.encoded) continue;
    result.frameBytes.push_back(record.h264Bytes);
    if (record.isKeyFrame) ++result.keyFrames;
    result.stages[encoderQueueWait].add(record.queueWaitMs);
    result.stages[encoderStage].add(record.encodeMs);
    result.encoderBusySeconds += record.encodeMs / 1000;
    // What remains of the round trip after the encoder's own times. If the output is handled 7.0
    // ms after the hand-over, with 0.1 ms of queue wait and 6.5 ms of encoding, the hand-back took
    // 0.4 ms.
    result.stages[handBack].add(msBetween(record.handOverNs, record.outputNs) - record.queueWaitMs - record.encodeMs);
    result.stages[packetBuild].add(record.packetMs);
    result.stages[serverWork].add(record.serverWorkMs);
    std::uint64_t lastClient = 0;
    double sealTotal = 0;
    for (int c = 0; c < int(clients.size()); ++c) {
      const auto& receipts = clients[std::size_t(c)]->receiptNs;
      std::uint64_t sequence = record.record[std::size_t(c)];
      // The client never received this record, which can happen when a run fails, so there is no
      // receipt time to use.
      if (sequence >= receipts.size()) continue;
      std::uint64_t receipt = receipts[sequence];
      // The frame counts as delivered when the slowest client has it.
      lastClient = std::max(lastClient, receipt);
      result.stages[sealOne].add(record.sealMs[std::size_t(c)]);
      sealTotal += record.sealMs[std::size_t(c)];
      result.stages[sendOne].add(msBetween(record.sendStartNs[std::size_t(c)], record.sendDoneNs[std::size_t(c)]));
      result.stages[deliveryOne].add(msBetween(record.sendStartNs[std::size_t(c)], receipt));
    }
    result.stages[sealAll].add(sealTotal);
    if (lastClient != 0) result.stages[endToEnd].add(msBetween(record.arrivalNs, lastClient));
    lastReceipt = std::max(lastReceipt, lastClient);
  }
  // Runs from the arrival of frame 0 to the last frame receipt at any client, so the drain at the
  // end is included but setup and teardown aren't.
  result.seconds = msBetween(firstArrival, lastReceipt) / 1000;
  result.wireBytes = run->wireBytes;

  result.problem = run->failure;
  if (!clients.empty()) {
    // Three things must hold: nothing was refused, every encoded frame was opened, and frames and
    // formats together make up all the records sent to one client.
    const BenchClient& checker = *clients.front();
    bool allOpened = checker.refused == 0 && checker.framesOpened == std::uint64_t(result.framesOut()) &&
                     checker.formatsOpened + checker.framesOpened == expected;
    result.check = fmt::format("client 1 opened {} frames and {} formats, refused {}", checker.framesOpened,
                               checker.formatsOpened, checker.refused);
    // An earlier problem is kept, as it usually explains why the check failed too.
    if (!allOpened && result.problem.empty()) result.problem = "client check failed: " + result.check;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Report

std::string milliseconds(double value) {
  // Times under a millisecond get three decimals and longer ones two: 0.0456 prints as 0.046 and
  // 7.256 as 7.26.
  if (std::isnan(value)) return "–";
  return value < 1 ? fmt::format("{:.3f}", value) : fmt::format("{:.2f}", value);
}

// Prints one column per run and one row per stage, leaving out stages that no run measured.
void printStageTable(const DesktopScene& scene, int frames, const std::vector<RunResult>& runs) {
  fmt::print("\n### {}×{} ({} frames; milliseconds, median / p95)\n\n", scene.width(), scene.height(), frames);
  fmt::print("| stage |");
  for (const RunResult& run : runs) fmt::print(" {} |", run.label);
  fmt::print("\n|---|");
  for (std::size_t i = 0; i < runs.size(); ++i) fmt::print("---:|");
  fmt::print("\n");
  for (int stage = 0; stage < kStageCount; ++stage) {
    bool any = false;
    for (const RunResult& run : runs) any = any || !run.stages[std::size_t(stage)].values.empty();
    if (!any) continue;
    fmt::print("| {} |", kStageNames[std::size_t(stage)]);
    for (const RunResult& run : runs) {
      const Samples& samples = run.stages[std::size_t(stage)];
      // The bare run has no queue, packet or send figures, and the pipeline runs have no split
      // between conversion and x264. The encoder stage row is where the two can be compared.
      if (samples.values.empty()) {
        fmt::print(" – |");
      } else {
        fmt::print(" {} / {} |", milliseconds(samples.percentile(50)), milliseconds(samples.percentile(95)));
      }
    }
    fmt::print("\n");
  }
}

struct SummaryRow {
  std::string size;
  RunResult run;
};

void printSummary(const std::vector<SummaryRow>& rows) {
  fmt::print("\n### Throughput and bit rate (target {:.1f} Mbit/s at {:.0f} fps)\n\n", kTargetBitRate / 1e6,
             kTargetFrameRate);
  fmt::print(
      "| size | run | sustained fps | encoder busy | frames out / in | dropped | key frames | mean KB/frame | largest "
      "KB | "
      "Mbit/s at 60 fps | of target | peak 1 s Mbit/s | wire MB | status |\n");
  fmt::print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
  for (const SummaryRow& row : rows) {
    const RunResult& run = row.run;
    // Turns the bit rate back into a frame size: 9.6 Mbit/s at 60 fps is 20 KB per frame, with 1
    // KB as 1000 bytes.
    double meanKB = run.frameBytes.empty() ? 0 : run.streamMbps() * 1e6 / 8 / kTargetFrameRate / 1000;
    std::size_t largest = run.frameBytes.empty() ? 0 : *std::max_element(run.frameBytes.begin(), run.frameBytes.end());
    // The share of the run's wall time that the encoder spent encoding. A figure near 100% means
    // that the encoder sets the pace.
    std::string busy = run.encoderBusySeconds > 0 && run.seconds > 0
                           ? fmt::format("{:.0f}%", run.encoderBusySeconds / run.seconds * 100)
                           : "–";
    fmt::print(
        "| {} | {} | {:.1f} | {} | {} / {} | {} | {} | {:.1f} | {:.1f} | {:.2f} | {:.0f}% | {:.2f} | {} | {} |\n",
        row.size, run.label, run.sustainedFps(), busy, run.framesOut(), run.framesHandedOver, run.dropped,
        run.keyFrames, meanKB, double(largest) / 1000, run.streamMbps(),
        run.streamMbps() * 1e6 / double(kTargetBitRate) * 100, run.peakSecondMbps(),
        run.wireBytes ? fmt::format("{:.1f}", run.wireBytes / 1e6) : "–",
        run.problem.empty() ? (run.check.empty() ? "ok" : "ok (" + run.check + ")") : run.problem);
  }
}

// Runs the three sizes, each with bare x264 and then the pipeline with one and with four clients.
// The result is the exit code: 1 if any run reported a problem.
int runPipelineTables(int frames) {
  // Writing to a socket whose other end is gone would otherwise kill the process; ignored, it
  // comes back as an ordinary send error.
  std::signal(SIGPIPE, SIG_IGN);
  const std::array<std::pair<int, int>, 3> sizes{{{1280, 720}, {1920, 1080}, {2560, 1440}}};
  fmt::print("## Video pipeline benchmark\n\n");
  fmt::print(
      "{} cores; x264 build {}, preset superfast, tune zerolatency, Main profile; CRF from quality 0.72, VBV {:.0f} "
      "Mbit/s with 1 s of buffer; key frame every {} frames. Loopback TCP on 127.0.0.1.\n",
      std::thread::hardware_concurrency(), X264_BUILD, kTargetBitRate / 1e6, videoKeyFrameInterval);
  std::vector<SummaryRow> summary;
  for (auto [width, height] : sizes) {
    DesktopScene scene(width, height);
    std::vector<RunResult> runs;
    // Progress goes to stderr, so stdout holds just the Markdown.
    std::fprintf(stderr, "%dx%d: bare x264\n", width, height);
    runs.push_back(runBareX264(scene, frames));
    for (int clients : {1, kMaxClients}) {
      std::fprintf(stderr, "%dx%d: pipeline with %d client(s)\n", width, height, clients);
      runs.push_back(runPipeline(scene, frames, clients));
    }
    // Pipeline runs first in the table; bare x264 is the reference on the right.
    std::rotate(runs.begin(), runs.begin() + 1, runs.end());
    // Compares sizes and not contents, frame by frame against the bare run, which is now last.
    // Equal lists suggest that the pipeline fed x264 the same pictures and settings.
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
      if (!runs[i].frameBytes.empty() && runs[i].frameBytes == runs.back().frameBytes) {
        runs[i].check += "; every frame the same size as bare x264's";
      }
    }
    printStageTable(scene, frames, runs);
    // Moves the runs away, so it has to come after the stage table is printed.
    for (RunResult& run : runs) summary.push_back({fmt::format("{}×{}", width, height), std::move(run)});
  }
  printSummary(summary);
  bool ok = std::all_of(summary.begin(), summary.end(), [](const SummaryRow& row) { return row.run.problem.empty(); });
  return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Micro-benchmarks

void BM_SealFramePacket(benchmark::State& state) {
  SessionMaterial session;
  auto box = session.box(RemoteSessionCryptoBox::Direction::hostToClient);
  Bytes body(std::size_t(state.range(0)));
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = std::uint8_t(mix(i));
  auto packet = makePacket(RemotePacketKind::videoFrame, body);
  for (auto _ : state) {
    // Every iteration seals the same packet again with the same box, whose sequence moves on each
    // time, as it does on a live connection.
    auto sealed = prepareOutboundPacket(*packet, box.get(), true);
    benchmark::DoNotOptimize(sealed);
  }
  // Counts the body alone, without the bytes that packing and sealing add.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealFramePacket)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10);

void BM_ArgbToI420(benchmark::State& state) {
  int width = int(state.range(0)), height = int(state.range(1));
  DesktopScene scene(width, height);
  std::vector<std::uint8_t> bgra(scene.byteCount());
  scene.render(0, bgra.data());
  // One full-size luma plane and two chroma planes of a quarter the size: 921,600 + 2 * 230,400 =
  // 1,382,400 bytes for 1280×720. The halving assumes even dimensions.
  std::vector<std::uint8_t> planes(std::size_t(width) * height * 3 / 2);
  std::uint8_t* cb = planes.data() + std::size_t(width) * height;
  std::uint8_t* cr = cb + std::size_t(width / 2) * (height / 2);
  for (auto _ : state) {
    // libyuv names the format by its little-endian word, so its ARGB is B, G, R, A in memory,
    // which is what the scene renders.
    libyuv::ARGBToI420(bgra.data(), width * 4, planes.data(), width, cb, width / 2, cr, width / 2, width, height);
    benchmark::ClobberMemory();
  }
  // The rate is given in BGRA input bytes, four per pixel.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bgra.size()));
}
BENCHMARK(BM_ArgbToI420)->Args({1280, 720})->Args({1920, 1080})->Args({2560, 1440});

}  // namespace
}  // namespace quillmere

// The modes in the first block count only as the first argument and take everything after them.
// --frames and --micro are handled in the loop below. Bad usage returns 2, and a failed run of the
// tables returns 1.
int main(int argc, char** argv) {
  // Every mode measures the host's pipeline, so it allocates as the host does.
  quillmere::returnLargeFramesToSystem();
  int frames = 240;
  if (argc >= 2) {
    std::string_view mode = argv[1];
    std::vector<std::string> rest(argv + 2, argv + argc);
    if (mode == "--paced") return quillmere::bench::runPacedBench(rest);
    if (mode == "--paint") return quillmere::bench::runPainter(rest);
    if (mode == "--x264-settings") return quillmere::bench::runX264SettingsBench(rest);
    if (mode == "--paced-memory-child") return quillmere::bench::runMemoryChild(rest);
    if (mode == "--background-load") return quillmere::bench::runBackgroundLoad(rest);
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--micro") {
      // Google Benchmark expects a regular argument vector, so the program name goes first and
      // everything after --micro follows.
      std::vector<char*> rest{argv[0]};
      for (int j = i + 1; j < argc; ++j) rest.push_back(argv[j]);
      int count = int(rest.size());
      benchmark::Initialize(&count, rest.data());
      if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 2;
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      return 0;
    }
    if (argument == "--frames" && i + 1 < argc) {
      // atoi gives 0 for text that isn't a number, which the check after the loop turns away.
      frames = std::atoi(argv[++i]);
      continue;
    }
    // Also reached when --frames is the last argument and has no value.
    std::fprintf(stderr,
                 "usage: %s [--frames N] | --micro [benchmark flags] | --paced [options] | --x264-settings [options]\n",
                 argv[0]);
    return 2;
  }
  if (frames < 1) {
    std::fprintf(stderr, "--frames needs a positive number\n");
    return 2;
  }
  return quillmere::runPipelineTables(frames);
}
