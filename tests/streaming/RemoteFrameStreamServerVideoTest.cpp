// Video delivery on virtual time with the fake codec and fake connections whose sends the tests
// hold back: admission, intake and the mask, per-connection queues, key-frame recovery, resets
// and sealing.

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/FrameServerTestHarness.h"
#include "streaming/RemoteFrameStreamServer.h"
#include "support/ManualExecutor.h"

namespace quillmere {
namespace {

using frametest::controlEnvelope;
using frametest::FrameServerHarness;

using Reset = RemoteAdaptiveStreamSettingsChange::Reset;
using InitialProfile = RemoteAdaptiveStreamSettingsChange::InitialProfile;

// A frame as the fake codec made it: its session, its index in that session, and its kind.
struct SeenFrame {
  std::int64_t session = 0;
  std::int64_t index = 0;
  bool isKeyFrame = false;
  bool operator==(const SeenFrame&) const = default;
};

void PrintTo(const SeenFrame& frame, std::ostream* out) {
  *out << "{session " << frame.session << ", #" << frame.index << (frame.isKeyFrame ? ", key}" : "}");
}

std::int64_t bigEndian64(const Bytes& bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[offset + i];
  return static_cast<std::int64_t>(value);
}

std::vector<SeenFrame> framesIn(const std::vector<HostPacket>& packets) {
  std::vector<SeenFrame> frames;
  for (const auto& packet : packets) {
    if (packet.kind != 4) continue;
    auto message = RemoteVideoFrameMessage::fromBinaryPayload(packet.body);
    // The fake codec's frame: a 4-byte length, the NAL header, session and index.
    if (!message || message->data.size() != 21) {
      ADD_FAILURE() << "unreadable frame packet";
      continue;
    }
    frames.push_back({bigEndian64(message->data, 5), bigEndian64(message->data, 13), message->isKeyFrame});
  }
  return frames;
}

std::vector<int> packetKinds(const std::vector<HostPacket>& packets) {
  std::vector<int> kinds;
  for (const auto& packet : packets) kinds.push_back(packet.readable ? packet.kind : -1);
  return kinds;
}

std::vector<HostPacket> ofKind(const std::vector<HostPacket>& packets, int kind) {
  std::vector<HostPacket> found;
  for (const auto& packet : packets) {
    if (packet.kind == kind) found.push_back(packet);
  }
  return found;
}

// Width and height from a PNG's header chunk.
std::pair<std::int64_t, std::int64_t> pngSize(const Bytes& png) {
  if (png.size() < 24) return {0, 0};
  auto readU32 = [&](std::size_t offset) {
    return std::int64_t(png[offset]) << 24 | std::int64_t(png[offset + 1]) << 16 | std::int64_t(png[offset + 2]) << 8 |
           std::int64_t(png[offset + 3]);
  };
  return {readU32(16), readU32(20)};
}

// A captured picture: opaque, or with its top-left pixel transparent.
LiveCaptureFrame capturedVideoFrame(std::int32_t width = 64, std::int32_t height = 48, bool transparentCorner = false) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 200);
  for (std::size_t alpha = 3; alpha < pixels.size(); alpha += 4) pixels[alpha] = 255;
  if (transparentCorner) pixels[0] = pixels[1] = pixels[2] = pixels[3] = 0;
  LiveCaptureFrame frame;
  frame.pixelBuffer = Image::makeBGRA(width, height, std::move(pixels));
  frame.timing.usesDirectPixelBuffer = true;
  return frame;
}

LiveCaptureFrame asImage(LiveCaptureFrame frame, AlphaInfo alpha) {
  frame.image = std::move(frame.pixelBuffer);
  frame.pixelBuffer.reset();
  frame.image->alpha = alpha;
  frame.timing.usesDirectPixelBuffer = false;
  return frame;
}

class VideoDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { harness.startServer(); }

  void submit(LiveCaptureFrame frame = capturedVideoFrame(), bool sendsMask = true) {
    harness.server->submitFrame(std::move(frame), sendsMask, true);
    harness.run();
  }

  std::vector<bool> forcedKeyFrames() const {
    std::vector<bool> forced;
    for (const auto& call : harness.videoCodec->calls(FakeH264Encoder::CallKind::encode)) {
      forced.push_back(call.forceKeyFrame);
    }
    return forced;
  }

  std::size_t encodeCalls() const { return harness.videoCodec->calls(FakeH264Encoder::CallKind::encode).size(); }

  FrameServerHarness harness;
  PairedDevice ada = harness.pair("DEVICE-1", "PHONE-1", "Ada");
  PairedDevice bob = harness.pair("DEVICE-2", "PHONE-2", "Bob");
  PairedDevice cyd = harness.pair("DEVICE-3", "PHONE-3", "Cyd");
};

// Samples offered 240 times a second for two seconds from now; how many were taken per second.
double admittedPerSecond(FrameServerHarness& harness) {
  int admitted = 0;
  const double start = harness.scheduler.clock().steadySeconds();
  for (int i = 0; i < 480; ++i) {
    harness.scheduler.advanceTo(start + i / 240.0);
    if (harness.server->admitFrame()) ++admitted;
  }
  return admitted / 2.0;
}

TEST(RemoteFrameStreamServerVideoTest, AdmissionAt60FramesPerSecond) {
  FrameServerHarness harness;
  harness.makeServer();
  // Interval 1/60 s, slack a quarter of it; each due time follows from the row before.
  const double interval = 1.0 / 60;
  const double slack = interval / 4;
  struct Case {
    std::string name;
    double at;
    bool admitted;
  };
  const double firstDue = 10 + interval - slack;
  const double secondDue = firstDue + interval;
  const double afterPause = secondDue + 2;
  const std::vector<Case> cases{
      {"the first sample", 10, true},
      {"5 ms before its due time", firstDue - 0.005, false},
      {"3 ms before its due time", firstDue - 0.003, true},
      {"the next, 5 ms early", secondDue - 0.005, false},
      {"the next, on time", secondDue, true},
      {"after a 2-second pause", afterPause, true},
      {"then due one interval less the slack later: 5 ms early", afterPause + interval - slack - 0.005, false},
      {"3 ms early", afterPause + interval - slack - 0.003, true},
  };
  for (const auto& c : cases) {
    harness.scheduler.advanceTo(c.at);
    EXPECT_EQ(harness.server->admitFrame(), c.admitted) << c.name;
  }
}

TEST(RemoteFrameStreamServerVideoTest, AdmissionFollowsTheProfileAfterEveryResetAndStop) {
  FrameServerHarness harness;
  harness.startServer();
  struct Case {
    std::string name;
    std::function<void()> act;
    double framesPerSecond;
    std::size_t changesAfter;
  };
  auto reset = [&](bool cellular, RemoteAdaptiveStreamSettingsChange::Reason reason) {
    return [&harness, cellular, reason] { harness.server->resetStream(cellular, reason); };
  };
  const std::vector<Case> cases{
      {"a new server", [] {}, 60, 0},
      {"a cellular stream", reset(true, InitialProfile{RemoteControlMessage::NetworkProfile::cellular}), 30, 1},
      // The settings stay as they are, and so must admission.
      {"a second cellular stream", reset(true, InitialProfile{RemoteControlMessage::NetworkProfile::cellular}), 30, 1},
      {"a standard stream", reset(false, InitialProfile{RemoteControlMessage::NetworkProfile::standard}), 60, 2},
      {"a cellular stream, then stop",
       [&] {
         harness.server->resetStream(true, InitialProfile{RemoteControlMessage::NetworkProfile::cellular});
         harness.run();
         harness.server->stop(std::nullopt, false);
       },
       60, 4},
      {"a plain reset", reset(false, Reset{}), 60, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    harness.run();
    EXPECT_NEAR(admittedPerSecond(harness), c.framesPerSecond, 1.0);
    EXPECT_EQ(harness.adaptiveChanges.size(), c.changesAfter);
  }
}

TEST(RemoteFrameStreamServerVideoTest, UnadmittedSubmissionsGoThroughAdmission) {
  FrameServerHarness harness;
  harness.startServer();
  harness.scheduler.advanceTo(10);
  for (int i = 0; i < 3; ++i) harness.server->submitFrame(capturedVideoFrame(), true, false);
  harness.run();
  // Three frames at one instant: only the first is due.
  EXPECT_EQ(harness.videoCodec->calls(FakeH264Encoder::CallKind::encode).size(), 1u);
}

TEST_F(VideoDeliveryTest, FramesWithoutPixelsAreDroppedUntouched) {
  auto phone = harness.connectAuthenticated(ada);
  LiveCaptureFrame noPicture;
  LiveCaptureFrame emptyImage = asImage(capturedVideoFrame(), AlphaInfo::premultipliedFirst);
  emptyImage.image->width = 0;
  LiveCaptureFrame flatBuffer = capturedVideoFrame();
  flatBuffer.pixelBuffer->height = 0;
  // An image decides alone, even with a usable pixel buffer beside it.
  LiveCaptureFrame emptyImageWithBuffer = capturedVideoFrame();
  emptyImageWithBuffer.image = Image{};
  for (const auto& frame : {noPicture, emptyImage, flatBuffer, emptyImageWithBuffer}) submit(frame);
  EXPECT_EQ(encodeCalls(), 0u);
  EXPECT_TRUE(phone.newPackets().empty());
}

TEST_F(VideoDeliveryTest, TheMaskFollowsTheWindowSize) {
  auto phone = harness.connectAuthenticated(ada);
  phone.newPackets();
  enum class Mask { none, empty, real };
  struct Step {
    std::string name;
    LiveCaptureFrame frame;
    bool sendsMask;
    Mask sent;
  };
  // Odd sizes are padded to even in the video, and the mask has the video's size: its padding
  // column or row is transparent, so even an opaque window of odd size has a mask.
  const std::vector<Step> steps{
      {"an opaque window", capturedVideoFrame(64, 48), true, Mask::empty},
      {"the same size again", capturedVideoFrame(64, 48), true, Mask::none},
      {"transparency at the same size", capturedVideoFrame(64, 48, true), true, Mask::none},
      {"two pixels wider, transparent", capturedVideoFrame(66, 48, true), true, Mask::real},
      {"the same again", capturedVideoFrame(66, 48, true), true, Mask::none},
      {"two pixels taller, opaque", capturedVideoFrame(66, 50), true, Mask::empty},
      {"one pixel wider, opaque", capturedVideoFrame(67, 50), true, Mask::real},
      {"one pixel taller, opaque", capturedVideoFrame(68, 51), true, Mask::real},
      {"an image with alpha", asImage(capturedVideoFrame(70, 50, true), AlphaInfo::premultipliedFirst), true,
       Mask::real},
      {"an image without alpha", asImage(capturedVideoFrame(72, 50, true), AlphaInfo::noneSkipFirst), true,
       Mask::empty},
      {"an odd image without alpha", asImage(capturedVideoFrame(73, 50, true), AlphaInfo::noneSkipFirst), true,
       Mask::real},
      {"straight alpha", asImage(capturedVideoFrame(74, 50, true), AlphaInfo::last), true, Mask::real},
      {"no mask wanted", capturedVideoFrame(74, 50, true), false, Mask::empty},
      {"no mask wanted, none in force", capturedVideoFrame(74, 50, true), false, Mask::none},
      {"a mask wanted again", capturedVideoFrame(74, 50, true), true, Mask::real},
  };
  RemoteVideoFormatMessage format;  // the latest one
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    submit(step.frame, step.sendsMask);
    auto packets = phone.newPackets();
    auto masks = ofKind(packets, 5);
    ASSERT_EQ(masks.size(), step.sent == Mask::none ? 0u : 1u);
    if (step.sent != Mask::none) {
      EXPECT_TRUE(masks[0].sealed);
      EXPECT_EQ(masks[0].body.empty(), step.sent == Mask::empty);
      // The mask comes ahead of the frame it belongs to.
      EXPECT_EQ(packets.front().kind, 5);
    }
    for (const auto& packet : ofKind(packets, 3))
      format = decodeJson<RemoteVideoFormatMessage>(packet.text()).valueOr({});
    if (step.sent == Mask::real) {
      const Image& picture = step.frame.image ? *step.frame.image : *step.frame.pixelBuffer;
      EXPECT_EQ(pngSize(masks[0].body), std::make_pair(format.width, format.height));
      EXPECT_EQ(format.width, picture.width + picture.width % 2);
      EXPECT_EQ(format.height, picture.height + picture.height % 2);
    }
    EXPECT_EQ(framesIn(packets).size(), 1u);
  }

  // A client that arrives now is given the mask in force.
  auto late = harness.connectAuthenticated(bob, "192.168.1.21:50000");
  auto masks = ofKind(late.all, 5);
  ASSERT_EQ(masks.size(), 1u);
  EXPECT_FALSE(masks[0].body.empty());
}

TEST_F(VideoDeliveryTest, ANewClientGetsTheFormatMaskAndTheLastKeyFrame) {
  auto first = harness.connectAuthenticated(ada);
  submit(capturedVideoFrame(64, 48, true));
  submit(capturedVideoFrame(64, 48, true));
  EXPECT_EQ(framesIn(first.newPackets()), (std::vector<SeenFrame>{{1, 0, true}, {1, 1, false}}));

  // The last frame is a delta: the newcomer waits for the next key frame, which recovery makes
  // from the last picture, and which every client then gets.
  auto second = harness.connectAuthenticated(bob, "192.168.1.21:50000");
  auto kinds = packetKinds(second.all);
  EXPECT_EQ(kinds, (std::vector<int>{14, 12, 9, 3, 5}));
  EXPECT_TRUE(framesIn(second.all).empty());
  harness.scheduler.advanceBy(RemoteFrameStreamServer::kKeyFrameRecoveryIntervalSeconds);
  EXPECT_EQ(framesIn(second.newPackets()), (std::vector<SeenFrame>{{1, 2, true}}));
  EXPECT_EQ(framesIn(first.newPackets()), (std::vector<SeenFrame>{{1, 2, true}}));

  // Now the last frame is a key frame: the next newcomer gets it at once, after format and mask.
  auto third = harness.connectAuthenticated(cyd, "192.168.1.22:50000");
  EXPECT_EQ(packetKinds(third.all), (std::vector<int>{14, 12, 9, 3, 5, 4}));
  EXPECT_EQ(framesIn(third.all), (std::vector<SeenFrame>{{1, 2, true}}));
  // Every arrival also asked the encoder for a key frame.
  submit(capturedVideoFrame(64, 48, true));
  EXPECT_EQ(forcedKeyFrames(), (std::vector<bool>{true, false, true, true}));
}

TEST_F(VideoDeliveryTest, ACongestedClientLosesDeltasUntilAKeyFrame) {
  auto phone = harness.connectAuthenticated(ada);
  phone.newPackets();
  phone.connection->holdSends();

  submit();  // #0, a key frame: in flight
  submit();  // #1: pending
  submit();  // #2 meets the pending #1: dropped; the client now waits for a key frame
  submit();  // #3, forced key frame: replaces #1
  submit();  // #4 meets the pending #3: dropped; no second key-frame request within the second
  submit();  // #5: dropped while the client waits
  EXPECT_EQ(forcedKeyFrames(), (std::vector<bool>{true, false, false, true, false, false}));

  phone.connection->releaseSends();
  harness.run();
  EXPECT_EQ(framesIn(phone.newPackets()), (std::vector<SeenFrame>{{1, 0, true}, {1, 3, true}}));

  submit();  // #6: still waiting
  EXPECT_TRUE(framesIn(phone.newPackets()).empty());
  // Recovery encodes the last picture again as a key frame, and stops once it is queued.
  harness.scheduler.advanceBy(RemoteFrameStreamServer::kKeyFrameRecoveryIntervalSeconds);
  EXPECT_EQ(framesIn(phone.newPackets()), (std::vector<SeenFrame>{{1, 7, true}}));
  harness.scheduler.advanceBy(3);
  EXPECT_EQ(encodeCalls(), 8u);
  // The next frame closes the window, which counts the drops and the key-frame requests.
  submit();
  auto packets = phone.newPackets();
  EXPECT_EQ(framesIn(packets), (std::vector<SeenFrame>{{1, 8, false}}));
  auto diagnostics = ofKind(packets, 6);
  ASSERT_EQ(diagnostics.size(), 1u);
  auto message = decodeJson<RemoteStreamDiagnosticsMessage>(diagnostics[0].text());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->droppedFrames, 5);          // #1 replaced, #2, #4, #5, #6
  EXPECT_EQ(message->backpressureKeyFrames, 2);  // after #2, and the recovery tick
  ASSERT_FALSE(harness.adaptiveChanges.empty());
  auto* congestion = std::get_if<RemoteAdaptiveStreamSettingsChange::Congestion>(
      &harness.adaptiveChanges.back().reason);
  ASSERT_TRUE(congestion);
  EXPECT_EQ(congestion->droppedFrames, 3);  // the drops that met a pending frame
}

// When the server's queue runs late, a send's completion and the frames the encoder handed over
// meanwhile wait together: the completion is taken first, so those frames find the phone caught
// up instead of behind.
TEST(RemoteFrameStreamServerVideoTest, ASendsCompletionComesBeforeTheFramesEncodedMeanwhile) {
  FrameServerHarness harness;
  auto encoder = std::make_shared<test::ManualExecutor>();
  harness.configuration.videoEncoderQueue = encoder;
  harness.startServer();
  auto phone = harness.connectAuthenticated(harness.pair("DEVICE-1", "PHONE-1", "Ada"));
  phone.newPackets();
  phone.connection->holdSends();
  for (int i = 0; i < 2; ++i) {  // #0 in flight, #1 waiting
    harness.server->submitFrame(capturedVideoFrame(), true, true);
    harness.run();
    encoder->runAll();
    harness.run();
  }
  harness.server->submitFrame(capturedVideoFrame(), true, true);
  harness.run();
  // #0 arrives, and its completion is queued (the format and the mask go before it)...
  std::vector<SeenFrame> frames;
  while (frames.empty() && phone.connection->sendsInFlight() > 0) {
    phone.connection->releaseOldestSend();
    frames = framesIn(phone.newPackets());
  }
  ASSERT_EQ(frames, (std::vector<SeenFrame>{{1, 0, true}}));
  encoder->runAll();  // ...and #2 behind it
  harness.run();
  phone.connection->releaseSends();
  harness.run();
  EXPECT_EQ(framesIn(phone.newPackets()), (std::vector<SeenFrame>{{1, 1, false}, {1, 2, false}}));
  EXPECT_TRUE(
      harness.adaptiveChanges.empty() ||
      !std::holds_alternative<RemoteAdaptiveStreamSettingsChange::Congestion>(harness.adaptiveChanges.back().reason));
}

// A reset tells when the old stream's pictures are let go: only once the encoder has taken up the
// ones handed to it and ended its session, and the server keeps none either, so that a new stream
// allocates its frames after the old ones are gone.
TEST(RemoteFrameStreamServerVideoTest, AResetTellsWhenTheOldStreamsPicturesAreLetGo) {
  FrameServerHarness harness;
  auto encoder = std::make_shared<test::ManualExecutor>();
  harness.configuration.videoEncoderQueue = encoder;
  harness.startServer();
  std::weak_ptr<const PixelBytes> pixels;
  {
    LiveCaptureFrame frame = capturedVideoFrame();
    pixels = frame.pixelBuffer->pixels;
    harness.server->submitFrame(std::move(frame), true, true);
  }
  harness.run();
  bool released = false;
  harness.server->resetStream(false, RemoteAdaptiveStreamSettingsChange::Reset{}, [&] { released = true; });
  harness.run();
  EXPECT_FALSE(released);
  EXPECT_FALSE(pixels.expired());
  encoder->runAll();
  ASSERT_TRUE(released);
  EXPECT_TRUE(pixels.expired());
}

TEST_F(VideoDeliveryTest, ASlowClientNeverHoldsBackAnother) {
  auto fast = harness.connectAuthenticated(ada);
  auto slow = harness.connectAuthenticated(bob, "192.168.1.21:50000");
  slow.connection->holdSends();
  for (int i = 0; i < 6; ++i) submit();
  EXPECT_EQ(framesIn(fast.newPackets()).size(), 6u);
  EXPECT_TRUE(framesIn(slow.newPackets()).empty());
  slow.connection->releaseSends();
  harness.run();
  auto frames = framesIn(slow.newPackets());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (SeenFrame{1, 0, true}));
  EXPECT_TRUE(frames[1].isKeyFrame);
}

TEST_F(VideoDeliveryTest, KeyFrameRecoveryStopsAfterSixTries) {
  auto phone = harness.connectAuthenticated(ada);  // waits for a key frame; recovery is scheduled
  harness.videoCodec->failNextEncode();
  submit();
  for (int i = 0; i < RemoteFrameStreamServer::kMaximumKeyFrameRecoveryAttempts; ++i) {
    harness.videoCodec->failNextEncode();
    harness.scheduler.advanceBy(RemoteFrameStreamServer::kKeyFrameRecoveryIntervalSeconds);
  }
  EXPECT_EQ(encodeCalls(), 7u);
  harness.scheduler.advanceBy(5);
  EXPECT_EQ(encodeCalls(), 7u);
  EXPECT_TRUE(framesIn(phone.newPackets()).empty());

  // A client's request starts recovery again from its first try.
  phone.sendSealed(controlEnvelope(RemoteControlMessage::Kind::requestKeyFrame));
  harness.run();
  harness.scheduler.advanceBy(RemoteFrameStreamServer::kKeyFrameRecoveryIntervalSeconds);
  auto frames = framesIn(phone.newPackets());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].isKeyFrame);
  harness.scheduler.advanceBy(3);
  EXPECT_EQ(encodeCalls(), 8u);
}

TEST(RemoteFrameStreamServerVideoTest, KeyFrameRecoveryNeedsAPictureOfThisStream) {
  struct Case {
    std::string name;
    bool frameBeforeReset;
  };
  for (const auto& c :
       std::vector<Case>{{"no picture yet", false}, {"the last picture is from before a reset", true}}) {
    SCOPED_TRACE(c.name);
    FrameServerHarness harness;
    harness.startServer();
    auto phone = harness.connectAuthenticated(harness.pair("DEVICE-1", "PHONE-1", "Ada"));
    if (c.frameBeforeReset) {
      harness.server->submitFrame(capturedVideoFrame(), true, true);
      harness.run();
      harness.server->resetStream(false, Reset{});
      harness.run();
    }
    const std::size_t before = harness.videoCodec->calls(FakeH264Encoder::CallKind::encode).size();
    phone.sendSealed(controlEnvelope(RemoteControlMessage::Kind::requestKeyFrame));
    harness.run();
    harness.scheduler.advanceBy(3);
    EXPECT_EQ(harness.videoCodec->calls(FakeH264Encoder::CallKind::encode).size(), before);
  }
}

TEST_F(VideoDeliveryTest, AResetSendsStreamResetEmptyMaskAndThenANewFormat) {
  auto phone = harness.connectAuthenticated(ada);
  phone.newPackets();
  submit();
  EXPECT_EQ(packetKinds(phone.newPackets()), (std::vector<int>{5, 3, 4, 6}));

  harness.server->resetStream(false, Reset{});
  harness.run();
  auto packets = phone.newPackets();
  ASSERT_EQ(packetKinds(packets), (std::vector<int>{8, 5}));
  EXPECT_TRUE(packets[0].body.empty());
  EXPECT_TRUE(packets[1].body.empty());
  EXPECT_TRUE(harness.adaptiveChanges.empty());  // the standard settings were in force already

  // The outputs of a frame handed over before a reset never reach a client.
  harness.server->submitFrame(capturedVideoFrame(), true, true);
  harness.server->resetStream(false, Reset{});
  harness.run();
  EXPECT_EQ(packetKinds(phone.newPackets()), (std::vector<int>{5, 8, 5}));

  submit();
  packets = phone.newPackets();
  ASSERT_EQ(packetKinds(packets), (std::vector<int>{5, 3, 4, 6}));
  auto format = decodeJson<RemoteVideoFormatMessage>(packets[1].text());
  ASSERT_TRUE(format);
  const H264Format expected = FakeH264Encoder::formatFor(64, 48);
  EXPECT_EQ(*format, (RemoteVideoFormatMessage{expected.width, expected.height, expected.sps, expected.pps}));
  auto frames = framesIn(packets);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].index, 0);
  EXPECT_TRUE(frames[0].isKeyFrame);
  EXPECT_EQ(harness.videoCodec->sessionsCreated(), 3);
}

TEST_F(VideoDeliveryTest, NoVideoPacketLeavesUnsealed) {
  auto phone = harness.connectAuthenticated(ada);
  auto stranger = harness.connect("192.168.1.40:40000", "PHONE-9");
  submit(capturedVideoFrame(64, 48, true));
  submit(capturedVideoFrame(64, 48, true));
  harness.server->resetStream(false, Reset{});
  harness.run();
  submit(capturedVideoFrame(64, 48, true));
  phone.newPackets();
  for (const auto& packet : phone.all) {
    if (packet.kind == 11 || packet.kind == 12 || packet.kind == 14) continue;
    EXPECT_TRUE(packet.sealed && packet.readable) << "kind " << int(packet.kind);
  }
  EXPECT_EQ(packetKinds(stranger.newPackets()), std::vector<int>{});
  EXPECT_EQ(packetKinds(stranger.all), std::vector<int>{14});

  // A stop takes the session ciphers while a final packet is still on its way: the frames that
  // follow find no cipher and are not sent at all.
  phone.connection->holdSends();
  harness.server->stop("The Mac host is quitting.", false);
  harness.run();
  submit();
  submit();
  phone.connection->releaseSends();
  harness.run();
  auto last = phone.newPackets();
  ASSERT_EQ(packetKinds(last), std::vector<int>{17});
  EXPECT_TRUE(last[0].sealed);
}

TEST_F(VideoDeliveryTest, AFailedFrameSendRemovesTheConnection) {
  auto phone = harness.connectAuthenticated(ada);
  submit();
  EXPECT_EQ(framesIn(phone.newPackets()).size(), 1u);
  phone.connection->failNextSend(TransportError{ECONNRESET, "Connection reset by peer"});
  submit();
  ASSERT_EQ(harness.closed.size(), 1u);
  EXPECT_EQ(harness.closed[0], (frametest::ClosedReport{phone.id, "DEVICE-1", "Connection reset by peer"}));
  submit();
  EXPECT_TRUE(phone.newPackets().empty());
}

}  // namespace
}  // namespace quillmere
