// The encoder over the x264 backend, with its output read back by libavcodec as a client would.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/VirtualScheduler.h"
#include "support/H264Decoder.h"
#include "video/RemoteVideoEncoder.h"
#include "video/X264Encoder.h"

namespace quillmere {
namespace {

// Well above what a damaged or misplaced picture gives, well below what these scenes get.
constexpr double kMinimumPsnr = 30.0;

// Scrambles a number with shifts and multiplications that wrap around in 32 bits. The result
// depends on the input alone, so the noise is the same in every run.
std::uint32_t mix(std::uint32_t value) {
  value ^= value >> 16;
  value *= 0x7feb352dU;
  value ^= value >> 15;
  value *= 0x846ca68bU;
  value ^= value >> 16;
  return value;
}

// A window-like scene: a gradient, stripes that scroll with `frame` and a moving block; with
// `noisy`, the lower right quarter shows fresh noise every frame, which no bit rate cap lets
// through at full quality.
Image scene(std::int32_t width, std::int32_t height, int frame, bool noisy = false) {
  std::vector<std::uint8_t> bytes(std::size_t(width) * std::size_t(height) * 4);
  // The arithmetic is done before the & and the last bit is then cleared, so the block starts on
  // an even column: at width 102, frame 9 gives 54 % 51 = 3, then 2. The lower limit of 2 avoids a
  // division by zero at width 1.
  int blockX = (frame * 6) % std::max(2, width / 2) & ~1;
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = &bytes[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
      // Runs from 120 at the top to at most 219, so the cast to a byte loses nothing; the red
      // channel below stays between 60 and 209.
      pixel[0] = std::uint8_t(120 + 100 * y / height);
      // Stripes are 8 pixels wide and move 2 pixels each frame, so a column changes colour every
      // four frames.
      pixel[1] = std::uint8_t(((x + frame * 2) / 8) % 2 == 0 ? 210 : 90);
      pixel[2] = std::uint8_t(60 + 150 * x / width);
      pixel[3] = 255;
      if (x >= blockX && x < blockX + 24 && y >= height / 4 && y < height / 4 + 16) {
        pixel[0] = 30;
        pixel[1] = 40;
        pixel[2] = 230;
      }
      if (noisy && x >= width / 2 && y >= height / 2) {
        // The rows are 7907 apart, more than any width used here, so no two pixels of one frame
        // share an input.
        std::uint32_t noise = mix(std::uint32_t(frame * 104729 + y * 7907 + x));
        pixel[0] = std::uint8_t(noise);
        pixel[1] = std::uint8_t(noise >> 8);
        pixel[2] = std::uint8_t(noise >> 16);
      }
    }
  }
  return Image::makeBGRA(width, height, std::move(bytes));
}

// The types of the NAL units in length-prefixed frame data; empty when the prefixes do not add up.
std::vector<int> nalTypes(const Bytes& data) {
  std::vector<int> types;
  std::size_t offset = 0;
  while (offset < data.size()) {
    // Four bytes of length and at least one byte of NAL unit have to be left.
    if (offset + 5 > data.size()) return {};
    // The length is big-endian and does not count its own four bytes: 00 00 00 05 is followed by
    // five bytes.
    std::size_t length = (std::size_t(data[offset]) << 24) | (std::size_t(data[offset + 1]) << 16) |
                         (std::size_t(data[offset + 2]) << 8) | std::size_t(data[offset + 3]);
    if (length == 0 || offset + 4 + length > data.size()) return {};
    // The type is in the low five bits of the first byte: 0x65 gives 5, an IDR slice, and 0x41
    // gives 1.
    types.push_back(data[offset + 4] & 0x1F);
    offset += 4 + length;
  }
  return types;
}

// Frame data is slices only: IDR slices in key frames, plain slices otherwise, and no SPS, PPS,
// SEI or delimiter.
void expectSlicesOnly(const RemoteVideoFrameMessage& frame) {
  std::vector<int> types = nalTypes(frame.data);
  // Empty data fails here too. The assertion leaves only this function, so the calling test goes
  // on.
  ASSERT_FALSE(types.empty()) << "malformed frame data";
  for (int type : types) EXPECT_EQ(type, frame.isKeyFrame ? 5 : 1);
}

struct Stream {
  // Runs after the members below are initialized, so the scheduler and the queue are ready. The
  // scheduler has to stay declared ahead of the queue it makes.
  Stream() { encoder = RemoteVideoEncoder::create(std::make_unique<X264Encoder>(), encoderQueue, scheduler.clock()); }

  // Encodes one picture; what it gave, in order.
  std::vector<RemoteVideoEncoderOutput> encode(const Image& picture) {
    std::vector<RemoteVideoEncoderOutput> outputs;
    // The completion refers to a local list, which works because the queue is drained before this
    // function returns.
    encoder->encodePixelBuffer(picture, [&outputs](RemoteVideoEncoderOutput& output) { outputs.push_back(output); });
    scheduler.runUntilIdle();
    return outputs;
  }

  VirtualScheduler scheduler;
  std::shared_ptr<Executor> encoderQueue = scheduler.makeQueue("video-encoder");
  std::shared_ptr<RemoteVideoEncoder> encoder;
};

// Tells a decoder error from a decode that gave no picture. Both record a failure and return an
// empty value, so callers assert on the result before using it.
std::optional<DecodedPicture> decodeOrFail(H264Decoder& decoder, const RemoteVideoFrameMessage& frame) {
  auto result = decoder.decode(frame.data);
  if (!result) {
    ADD_FAILURE() << "libavcodec error " << result.error();
    return std::nullopt;
  }
  if (!result->has_value()) ADD_FAILURE() << "no picture for the frame";
  return *result;
}

TEST(RemoteVideoEncoderX264Test, SessionFirstFramesAndRequestedKeyFramesDecodeOnTheirOwn) {
  enum class Before { nothing, keyFrameRequest, reset };
  struct Step {
    std::int32_t width;
    std::int32_t height;
    Before before;
    bool expectFormat;
    bool expectKeyFrame;
  };
  // All steps share one stream, so each expectation depends on the ones before it. A format is
  // expected only where a session starts: at the beginning, after the reset and when the size
  // changes.
  const std::vector<Step> steps = {
      {640, 360, Before::nothing, true, true},
      {640, 360, Before::nothing, false, false},
      {640, 360, Before::nothing, false, false},
      {640, 360, Before::keyFrameRequest, false, true},
      {640, 360, Before::nothing, false, false},
      {640, 360, Before::reset, true, true},
      {640, 360, Before::nothing, false, false},
      {101, 51, Before::nothing, true, true},  // odd sizes come out padded to even
      {101, 51, Before::nothing, false, false},
      {101, 51, Before::keyFrameRequest, false, true},
  };

  Stream stream;
  // Kept between steps, since a requested key frame comes without a format and is checked against
  // the last one.
  std::optional<RemoteVideoFormatMessage> format;
  std::unique_ptr<H264Decoder> running;  // fed every frame, as a client is
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const Step& step = steps[index];
    SCOPED_TRACE("frame " + std::to_string(index));
    // Only queued here; it runs ahead of the picture when encode drains the queue.
    if (step.before == Before::keyFrameRequest) stream.encoder->requestKeyFrame();
    if (step.before == Before::reset) stream.encoder->reset();
    Image source = scene(step.width, step.height, int(index));
    auto outputs = stream.encode(source);
    ASSERT_EQ(outputs.size(), step.expectFormat ? 2u : 1u);
    if (step.expectFormat) {
      ASSERT_NE(outputs[0].format(), nullptr);
      format = *outputs[0].format();
      // 101x51 is expected as 102x52, and even sizes are unchanged.
      EXPECT_EQ(format->width, step.width + step.width % 2);
      EXPECT_EQ(format->height, step.height + step.height % 2);
      // A new format replaces the decoder, so no reference picture of the old session is left to
      // help.
      running = H264Decoder::create(format->sps, format->pps);
      ASSERT_NE(running, nullptr);
    }
    const auto* frame = outputs.back().frame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->message.isKeyFrame, step.expectKeyFrame);
    expectSlicesOnly(frame->message);
    auto picture = decodeOrFail(*running, frame->message);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, format->width);
    EXPECT_EQ(picture->height, format->height);
    // Measured over the source size, so the added column and row of an odd picture do not count.
    EXPECT_GE(psnrAgainstBgra(*picture, source.pixels->data(), source.bytesPerRow, step.width, step.height),
              kMinimumPsnr);

    if (step.expectKeyFrame) {
      // A decoder that has seen nothing can show the frame only if it depends on no earlier one.
      auto fresh = H264Decoder::create(format->sps, format->pps);
      ASSERT_NE(fresh, nullptr);
      auto alone = decodeOrFail(*fresh, frame->message);
      ASSERT_TRUE(alone);
      EXPECT_TRUE(alone->isKeyFrame);
      EXPECT_GE(psnrAgainstBgra(*alone, source.pixels->data(), source.bytesPerRow, step.width, step.height),
                kMinimumPsnr);
    }
  }
}

TEST(RemoteVideoEncoderX264Test, ALowerBitRateTakesEffectWithoutANewFormat) {
  constexpr int kFramesEachSide = 40;
  Stream stream;
  // Set before the first frame, so the session starts with this rate; the later change meets a
  // running one.
  stream.encoder->updateSettings(20'000'000, 0.72, 60);
  std::unique_ptr<H264Decoder> decoder;
  std::vector<std::size_t> sizes;
  int formats = 0;
  for (int index = 0; index < 2 * kFramesEachSide; ++index) {
    SCOPED_TRACE("frame " + std::to_string(index));
    if (index == kFramesEachSide) stream.encoder->updateSettings(600'000, 0.72, 60);
    // The noise keeps every frame expensive, so the bit rate and not the content decides the size.
    auto outputs = stream.encode(scene(320, 240, index, true));
    ASSERT_FALSE(outputs.empty());
    for (const auto& output : outputs) {
      if (const auto* format = output.format()) {
        ++formats;
        decoder = H264Decoder::create(format->sps, format->pps);
        ASSERT_NE(decoder, nullptr);
      }
    }
    const auto* frame = outputs.back().frame();
    ASSERT_NE(frame, nullptr);
    if (index == 0) {
      EXPECT_TRUE(frame->message.isKeyFrame);
    }
    expectSlicesOnly(frame->message);
    // Decoding continues with the first parameter sets, which shows they remain valid after the
    // change.
    ASSERT_TRUE(decodeOrFail(*decoder, frame->message));
    sizes.push_back(frame->message.data.size());
  }
  EXPECT_EQ(formats, 1);  // the session and its parameter sets stay
  // The second half of each side, after the key frame and the rate control have settled.
  auto mean = [&sizes](int from, int to) {
    double total = 0;
    for (int index = from; index < to; ++index) total += double(sizes[std::size_t(index)]);
    return total / double(to - from);
  };
  // Frames 20 to 39, and 60 to 79 in the line below.
  double before = mean(kFramesEachSide / 2, kFramesEachSide);
  double after = mean(kFramesEachSide + kFramesEachSide / 2, 2 * kFramesEachSide);
  // At 60 fps the two rates allow about 41,667 and 1,250 bytes for each frame, some 3 percent; a
  // limit of a quarter leaves room for rate control.
  EXPECT_LE(after, before * 0.25) << "before " << before << " after " << after;
}

TEST(RemoteVideoEncoderX264Test, KeyFramesComeAtLeastEvery120FramesAndTwoSeconds) {
  struct Case {
    double framesPerSecond;
    int frameCount;
    std::set<int> expectedKeyFrames;
  };
  // At 60 fps, 120 frames last exactly two seconds; at 20 fps two seconds are over after 40
  // frames.
  const std::vector<Case> cases = {
      {60, 250, {0, 120, 240}},  // the frame count comes first
      {20, 90, {0, 40, 80}},     // two seconds come first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.framesPerSecond);
    Stream stream;
    stream.encoder->updateSettings(4'000'000, 0.72, c.framesPerSecond);
    // One unchanging picture, so no change of scene can cause a key frame and only the interval
    // does.
    Image still = scene(96, 64, 0);
    std::set<int> keyFrames;
    std::optional<double> lastKeyTime;
    int lastKeyIndex = 0;
    for (int index = 0; index < c.frameCount; ++index) {
      auto outputs = stream.encode(still);
      ASSERT_FALSE(outputs.empty());
      const auto* frame = outputs.back().frame();
      ASSERT_NE(frame, nullptr);
      expectSlicesOnly(frame->message);
      // Times count from the start of the stream and do not restart at a key frame.
      EXPECT_DOUBLE_EQ(frame->message.presentationTime, index / c.framesPerSecond);
      if (!frame->message.isKeyFrame) continue;
      keyFrames.insert(index);
      // The first key frame has none before it to measure from.
      if (lastKeyTime) {
        EXPECT_LE(index - lastKeyIndex, videoKeyFrameInterval);
        // The small allowance covers rounding when two times are subtracted as doubles.
        EXPECT_LE(frame->message.presentationTime - *lastKeyTime, 2.0 + 1e-9);
      }
      lastKeyTime = frame->message.presentationTime;
      lastKeyIndex = index;
    }
    // The limits above allow key frames to come early; this exact comparison does not.
    EXPECT_EQ(keyFrames, c.expectedKeyFrames);
  }
}

}  // namespace
}  // namespace quillmere
