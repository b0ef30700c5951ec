/*
 * Draws window-like pictures, encodes them and checks the H.264 stream, mostly by decoding it
 * again with a separate decoder and measuring the loss against the source. The encoder needs a
 * successful createSession before encode or a live setter. Each encoded frame carries its
 * parameter sets beside the slices, and a decoder made from the first frame's sets must be fed the
 * following frames in order, since delta frames build on earlier ones. The helpers report a
 * failure and return an empty value, so the tests check that value before they go on. The pictures
 * are computed from the frame number alone, which makes runs repeatable.
 */
#include "video/X264Encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/H264Decoder.h"

namespace quillmere {
namespace {

// Loss allowed for the pattern below at the initial quality with a generous bit rate, which gives
// 33 to 38 dB; a swapped channel or a misread stride falls far below.
constexpr double kMinimumEncoderPsnr = 30.0;
// A rate whose four frame times of buffer hold even a 2560 x 1600 key frame of that pattern (its
// glyph strokes are noise, which x264 cannot compress much), so that the loss measured is the
// coding's, not the rate control's.
constexpr std::int64_t kGenerousBitRate = 200'000'000;

struct SourcePicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;

  // The view points into `bgra` without copying, so the picture must outlive it and must not be
  // resized meanwhile. The last member says which rows changed; leaving it empty hands over a
  // picture without that knowledge.
  BgraPicture view() const { return {bgra.data(), std::size_t(width) * 4, width, height, std::nullopt}; }
};

// Scrambles the bits of a number so that neighbouring inputs give unrelated outputs. It has no
// state, so the same pixel and frame give the same value in each run. Unsigned arithmetic wraps
// around, which the multiplications rely on, and 0 stays 0.
std::uint32_t mixBits(std::uint32_t value) {
  value ^= value >> 16;
  value *= 0x7feb352dU;
  value ^= value >> 15;
  value *= 0x846ca68bU;
  value ^= value >> 16;
  return value;
}

// A window-like picture: flat background, a title-bar gradient, a sidebar gradient, lines of
// glyph-like strokes that scroll with `frame`, and an accent button that moves with it. With
// `noisyPanel`, a corner shows fresh noise every frame, like a playing video. Edges between
// colours fall on even pixels, so that 4:2:0 sampling itself loses little and the PSNR bound
// measures the coding.
SourcePicture desktopPicture(int width, int height, int frame, bool noisyPanel = false) {
  SourcePicture picture{width, height, std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 4)};
  // Clearing the lowest bit keeps both borders on even pixels: 101 x 51 gives a title bar of 4
  // rows and a sidebar of 20 columns. A picture one or two rows high is all title bar, and one
  // narrower than 10 pixels has no sidebar.
  int titleBar = std::max(2, (height / 12) & ~1);
  int sidebar = (width / 5) & ~1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t b = 236, g = 236, r = 236;
      if (y < titleBar) {
        // The shade stays below 240 and so fits a byte: with a bar of 30 rows it runs from 200 in
        // row 0 to 238 in row 29.
        std::uint8_t shade = std::uint8_t(200 + 40 * y / titleBar);
        b = g = r = shade;
      } else if (x < sidebar) {
        b = std::uint8_t(180 + 60 * y / height);
        g = std::uint8_t(120 + 50 * x / std::max(1, sidebar));
        r = 60;
      } else {
        int line = (y - titleBar) / 16;
        int lineY = (y - titleBar) % 16;
        // Adding to the text column moves the strokes 3 pixels to the left per frame. The sum
        // cannot be negative here, because x is at least `sidebar` and the frame numbers in use
        // start at 0, so division and remainder behave as expected.
        int textX = x - sidebar + frame * 3;
        int cell = textX / 8;
        int cellX = textX % 8;
        // Strokes fill at most 6 of 8 columns and 10 of 16 rows, which leaves gaps between letters
        // and lines. The hash of line and cell blanks about one cell in five, like the spaces
        // between words.
        bool inGlyph = lineY >= 3 && lineY < 13 && cellX < 6 && (mixBits(std::uint32_t(line * 1000 + cell)) % 5) != 0;
        // About a quarter of the pixels in a cell become dark. The hash takes the position within
        // the cell, not the frame, so a letter keeps its shape while it scrolls.
        if (inGlyph && (mixBits(std::uint32_t(line * 7919 + cell * 131 + cellX * 17 + lineY)) & 3) == 0) {
          b = g = r = 24;
        }
        // The button moves 6 pixels per frame and jumps back after half the width. At width 640 it
        // starts at 128 + 10 = 138; in frame 54 the offset is 324 % 320 = 4, so it stands at 142.
        int buttonX = (sidebar + 10 + (frame * 6) % std::max(1, width / 2)) & ~1;
        int buttonY = std::max(0, height - 40) & ~1;
        if (x >= buttonX && x < buttonX + 60 && y >= buttonY && y < buttonY + 24) {
          b = 230;
          g = 120;
          r = 30;
        }
      }
      if (noisyPanel && x >= width / 2 && y >= height / 2) {
        // The frame number goes into the hash, so no panel can be predicted from the one before
        // and the encoder has to spend bits on it in each frame.
        std::uint32_t noise = mixBits(std::uint32_t(frame * 104729 + y * 7907 + x));
        b = std::uint8_t(noise);
        g = std::uint8_t(noise >> 8);
        r = std::uint8_t(noise >> 16);
      }
      std::uint8_t* pixel = &picture.bgra[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
      pixel[0] = b;
      pixel[1] = g;
      pixel[2] = r;
      pixel[3] = 255;
    }
  }
  return picture;
}

// Well-formed length-prefixed slices only: no SPS, PPS, access-unit delimiter or SEI, and IDR
// slices exactly in key frames.
void expectSlicesOnly(const H264EncodedFrame& frame) {
  const Bytes& data = frame.data;
  ASSERT_FALSE(data.empty());
  std::size_t offset = 0;
  while (offset < data.size()) {
    // Four length bytes and at least the NAL header byte must remain. An ASSERT leaves only this
    // function; the calling test goes on and is marked as failed.
    ASSERT_LE(offset + 5, data.size());
    // The length is big-endian and does not count its own four bytes: 0, 0, 1, 2 stands for 258
    // bytes.
    std::size_t length = (std::size_t(data[offset]) << 24) | (std::size_t(data[offset + 1]) << 16) |
                         (std::size_t(data[offset + 2]) << 8) | std::size_t(data[offset + 3]);
    ASSERT_GT(length, 0u);
    ASSERT_LE(offset + 4 + length, data.size());
    // The low five bits of the header hold the NAL type: 1 is a slice of a delta frame, 5 an IDR
    // slice, 6 SEI, 7 SPS, 8 PPS and 9 the access-unit delimiter.
    int type = data[offset + 4] & 0x1F;
    EXPECT_TRUE(type != 6 && type != 7 && type != 8 && type != 9) << "NAL type " << type;
    if (type == 1 || type == 5) {
      EXPECT_EQ(type == 5, frame.isKeyFrame);
    }
    // The length was checked to be above zero and within the data, so the loop moves forward each
    // time and must end exactly at the end of the data.
    offset += 4 + length;
  }
}

// Encodes one picture and checks what should hold for any frame: times handed back unchanged, a
// format present, and nothing but slices in the data. ASSERT macros need a void function, so an
// error is recorded with ADD_FAILURE and an empty frame returned, whose missing format stops the
// caller at its next check.
H264EncodedFrame encodeOrFail(H264Encoder& encoder, const SourcePicture& picture, MediaTime time, MediaTime duration,
                              bool forceKeyFrame = false) {
  auto result = encoder.encode(picture.view(), time, duration, forceKeyFrame);
  if (!result) {
    ADD_FAILURE() << "encode failed with error " << int(result.error());
    return {};
  }
  EXPECT_EQ(result->presentationTime, time);
  EXPECT_EQ(result->duration, duration);
  EXPECT_TRUE(result->format.has_value());
  expectSlicesOnly(*result);
  return std::move(result).value();
}

std::unique_ptr<H264Decoder> decoderFor(const H264EncodedFrame& frame) {
  // Passes an earlier encoding failure on as a null decoder, which the tests catch with ASSERT_NE.
  if (!frame.format) return nullptr;
  return H264Decoder::create(frame.format->sps, frame.format->pps);
}

// Keeps two failures apart in the log: the decoder reporting an error, and the decoder accepting
// the data without giving a picture. The caller gets an empty optional either way.
std::optional<DecodedPicture> decodeOrFail(H264Decoder& decoder, const H264EncodedFrame& frame) {
  auto result = decoder.decode(frame.data);
  if (!result) {
    ADD_FAILURE() << "decoding failed with libavcodec error " << result.error();
    return std::nullopt;
  }
  if (!result->has_value()) ADD_FAILURE() << "the decoder gave no picture for the frame";
  return *result;
}

H264EncoderSettings settings(std::int64_t bitRate, double quality, double frameRate) {
  return {bitRate, quality, frameRate};
}

TEST(X264EncoderTest, OutputDecodesToTheReportedSizeWithBoundedLoss) {
  struct Case {
    int width;
    int height;
  };
  // The sizes mix ordinary windows with odd, very small and large ones, and they go up and down,
  // so a buffer left over from the session before would be too small or too large for the next.
  const std::vector<Case> cases = {{640, 360}, {2529, 1581}, {101, 51}, {1, 1}, {3, 1}, {64, 17}, {2560, 1600}};
  X264Encoder encoder;  // one encoder throughout: each case replaces the previous session
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    ASSERT_TRUE(encoder.createSession(c.width, c.height, settings(kGenerousBitRate, 0.72, 60)));
    std::unique_ptr<H264Decoder> decoder;
    std::optional<H264Format> firstFormat;
    // Three frames cover a key frame and the delta frames that follow it, all through one decoder,
    // because the later frames cannot be decoded without the first.
    for (int index = 0; index < 3; ++index) {
      SourcePicture source = desktopPicture(c.width, c.height, index);
      H264EncodedFrame frame = encodeOrFail(encoder, source, {index, 60}, {1, 60});
      ASSERT_TRUE(frame.format);
      if (index == 0) {
        EXPECT_TRUE(frame.isKeyFrame);
        firstFormat = frame.format;
        // 4:2:0 chroma covers two by two pixels, so odd sides are rounded up: 2529 x 1581 is
        // reported as 2530 x 1582, and 1 x 1 as 2 x 2.
        EXPECT_EQ(frame.format->width, c.width + c.width % 2);
        EXPECT_EQ(frame.format->height, c.height + c.height % 2);
        ASSERT_GE(frame.format->sps.size(), 4u);
        EXPECT_EQ(frame.format->sps[0] & 0x1F, 7);
        EXPECT_EQ(frame.format->sps[1], 77) << "Main profile";
        ASSERT_FALSE(frame.format->pps.empty());
        EXPECT_EQ(frame.format->pps[0] & 0x1F, 8);
        decoder = decoderFor(frame);
        ASSERT_NE(decoder, nullptr);
      } else {
        // The parameter sets must stay the same within a session, since the decoder was set up
        // from those of frame 0 only.
        EXPECT_EQ(frame.format, firstFormat);
      }
      std::optional<DecodedPicture> picture = decodeOrFail(*decoder, frame);
      ASSERT_TRUE(picture);
      EXPECT_EQ(picture->width, frame.format->width);
      EXPECT_EQ(picture->height, frame.format->height);
      // Only the source's own width and height are compared; the added column and row have a test
      // of their own.
      EXPECT_GE(psnrAgainstBgra(*picture, source.bgra.data(), std::size_t(c.width) * 4, c.width, c.height),
                kMinimumEncoderPsnr);
    }
  }
}

TEST(X264EncoderTest, PaddingRepeatsTheLastColumnAndRow) {
  X264Encoder encoder;
  ASSERT_TRUE(encoder.createSession(101, 51, settings(20'000'000, 0.76, 60)));
  SourcePicture source = desktopPicture(101, 51, 0);
  H264EncodedFrame frame = encodeOrFail(encoder, source, {0, 60}, {1, 60});
  auto decoder = decoderFor(frame);
  ASSERT_NE(decoder, nullptr);
  std::optional<DecodedPicture> picture = decodeOrFail(*decoder, frame);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width, 102);
  ASSERT_EQ(picture->height, 52);
  // Compare the padded picture with the source widened by repetition, over the whole padded area.
  std::vector<std::uint8_t> widened(102 * 52 * 4);
  for (int y = 0; y < 52; ++y) {
    for (int x = 0; x < 102; ++x) {
      // Limiting the coordinates to 100 and 50 repeats the last source column and row, which is
      // the padding expected from the encoder.
      const std::uint8_t* from = &source.bgra[(std::size_t(std::min(y, 50)) * 101 + std::size_t(std::min(x, 100))) * 4];
      std::copy(from, from + 4, &widened[(std::size_t(y) * 102 + std::size_t(x)) * 4]);
    }
  }
  std::vector<std::uint8_t> decoded = picture->toBgra();
  EXPECT_GE(psnrBgra(widened.data(), 102 * 4, decoded.data(), 102 * 4, 102, 52), kMinimumEncoderPsnr);
  // The padding alone: last column and last row.
  std::vector<std::uint8_t> expectedEdge, decodedEdge;
  for (int y = 0; y < 52; ++y) {
    for (int x = 0; x < 102; ++x) {
      // Keeps column 101 and row 51, with the corner once: 52 + 102 - 1 = 153 pixels. They are
      // only a small part of the 5304 in the whole picture, where wrong padding could disappear in
      // the average.
      if (x != 101 && y != 51) continue;
      std::size_t at = (std::size_t(y) * 102 + std::size_t(x)) * 4;
      expectedEdge.insert(expectedEdge.end(), &widened[at], &widened[at] + 4);
      decodedEdge.insert(decodedEdge.end(), &decoded[at], &decoded[at] + 4);
    }
  }
  int edgePixels = int(expectedEdge.size() / 4);
  // The collected pixels are compared as a picture one row high, so the row length is the size of
  // the whole buffer.
  EXPECT_GE(psnrBgra(expectedEdge.data(), expectedEdge.size(), decodedEdge.data(), decodedEdge.size(), edgePixels, 1),
            30.0);
}

// The band of rows in which two pictures of one size differ.
PictureChange changeBetween(const SourcePicture& before, const SourcePicture& after, std::uint64_t serial) {
  const std::size_t rowBytes = std::size_t(after.width) * 4;
  // These start values mean that no difference was found. If rows 12 to 16 differ, `first` ends as
  // 12 and `end` as 17, which gives a band of 5 rows.
  int first = after.height, end = 0;
  for (int y = 0; y < after.height; ++y) {
    if (std::memcmp(&before.bgra[std::size_t(y) * rowBytes], &after.bgra[std::size_t(y) * rowBytes], rowBytes) != 0) {
      first = std::min(first, y);
      end = y + 1;
    }
  }
  // The change names the serial of the new picture, the serial of the one it is compared with, the
  // first row and the number of rows. For equal pictures `first` is still the height and `end` 0,
  // and the two limits turn that into row 0 with 0 rows.
  return PictureChange{serial, serial - 1, std::min(first, end), std::max(0, end - first)};
}

TEST(X264EncoderTest, PicturesThatTellWhatChangedEncodeAsWholePicturesWould) {
  // A still window with a band that moves down and changes, at an odd size; the fourth picture
  // comes twice, as a key-frame recovery hands it over again.
  const SourcePicture still = desktopPicture(101, 51, 0);
  std::vector<SourcePicture> pictures;
  for (int frame = 0; frame < 6; ++frame) {
    SourcePicture picture = still;
    const SourcePicture moved = desktopPicture(101, 51, frame + 1);
    const std::size_t rowBytes = 101 * 4;
    // The bands start at rows 3, 12, 21, 30, 39 and 48; the last has only 3 rows left. Each
    // picture is made from the still one, so the change to the next covers both the band that goes
    // back and the new one.
    const int first = 3 + 9 * frame;
    const int rows = std::min(5, 51 - first);
    std::copy(moved.bgra.begin() + std::ptrdiff_t(first * rowBytes),
              moved.bgra.begin() + std::ptrdiff_t((first + rows) * rowBytes),
              picture.bgra.begin() + std::ptrdiff_t(first * rowBytes));
    pictures.push_back(std::move(picture));
  }
  pictures.insert(pictures.begin() + 4, pictures[3]);
  X264Encoder told, whole;
  ASSERT_TRUE(told.createSession(101, 51, settings(20'000'000, 0.76, 60)));
  ASSERT_TRUE(whole.createSession(101, 51, settings(20'000'000, 0.76, 60)));
  std::uint64_t serial = 500;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE(i);
    BgraPicture view = pictures[i].view();
    if (i == 4) {
      // The repeated picture keeps serial 503 and claims no changed rows. The picture after it
      // then has serial 504 and names 503 as its predecessor, so the chain is unbroken.
      view.change = PictureChange{serial, serial - 1, 0, 0};
    } else if (i > 0) {
      view.change = changeBetween(pictures[i - 1], pictures[i], ++serial);
    } else {
      // The first picture names 0 as its predecessor and no changed rows, yet nothing has been
      // encoded before it, so the encoder has to read it completely in spite of that.
      view.change = PictureChange{serial, 0, 0, 0};
    }
    const MediaTime time{std::int64_t(i), 60};
    auto fromTold = told.encode(view, time, {1, 60}, false);
    auto fromWhole = whole.encode(pictures[i].view(), time, {1, 60}, false);
    ASSERT_TRUE(fromTold);
    ASSERT_TRUE(fromWhole);
    // Both encoders have the same settings and see the same pixels, so a row that the first
    // wrongly took as unchanged would show up as different bytes.
    EXPECT_EQ(fromTold->data, fromWhole->data);
  }
}

TEST(X264EncoderTest, FirstAndForcedKeyFramesDecodeOnTheirOwn) {
  X264Encoder encoder;
  ASSERT_TRUE(encoder.createSession(640, 360, settings(12'000'000, 0.72, 60)));
  std::vector<SourcePicture> sources;
  std::vector<H264EncodedFrame> frames;
  for (int index = 0; index < 8; ++index) {
    // Steps of 7 frames scroll the text by 21 pixels between pictures, so the delta frames carry
    // real changes.
    sources.push_back(desktopPicture(640, 360, index * 7));
    frames.push_back(encodeOrFail(encoder, sources.back(), {index, 60}, {1, 60}, index == 5));
  }
  for (int index = 0; index < 8; ++index) {
    EXPECT_EQ(frames[index].isKeyFrame, index == 0 || index == 5) << "frame " << index;
  }
  for (int index : {0, 5}) {
    SCOPED_TRACE("key frame " + std::to_string(index));
    // A new decoder knows nothing of the frames before, so frame 5 decodes only if it refers to
    // none of them.
    auto fresh = decoderFor(frames[index]);
    ASSERT_NE(fresh, nullptr);
    std::optional<DecodedPicture> picture = decodeOrFail(*fresh, frames[index]);
    ASSERT_TRUE(picture);
    EXPECT_TRUE(picture->isKeyFrame);
    EXPECT_GE(psnrAgainstBgra(*picture, sources[index].bgra.data(), 640 * 4, 640, 360), kMinimumEncoderPsnr);
  }
  // A delta frame alone gives no clean picture, so the key frames above stand on their own merit.
  auto fresh = decoderFor(frames[6]);
  ASSERT_NE(fresh, nullptr);
  auto alone = fresh->decode(frames[6].data);
  EXPECT_TRUE(!alone || !alone->has_value());
}

TEST(X264EncoderTest, KeyFramesComeEvery120FramesAndEveryTwoSecondsOfPresentationTime) {
  struct Case {
    std::string name;
    std::int32_t framesPerSecond;  // also the timescale
    int frameCount;
    std::set<int> forced;
    std::set<int> expectedKeyFrames;
  };
  const std::vector<Case> cases = {
      {"120 frames within 2 s", 100, 250, {}, {0, 120, 240}},
      {"2 s within 120 frames", 10, 45, {}, {0, 20, 40}},
      {"2 s counted from a forced key frame", 10, 45, {7}, {0, 7, 27}},
      {"120 frames counted from a forced key frame", 100, 200, {30}, {0, 30, 150}},
  };
  // A still picture gives the encoder no reason of its own for a key frame, which leaves the two
  // limits and the forced frames.
  SourcePicture still = desktopPicture(96, 64, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X264Encoder encoder;
    ASSERT_TRUE(encoder.createSession(96, 64, settings(4'000'000, 0.72, c.framesPerSecond)));
    std::set<int> keyFrames;
    for (int index = 0; index < c.frameCount; ++index) {
      // The time is index / framesPerSecond seconds. At 100 frames a second, 120 frames pass after
      // 1.2 s and the frame count decides; at 10, two seconds pass after 20 frames and the time
      // decides.
      H264EncodedFrame frame = encodeOrFail(encoder, still, {index, c.framesPerSecond}, {1, c.framesPerSecond},
                                            c.forced.count(index) > 0);
      if (frame.isKeyFrame) keyFrames.insert(index);
    }
    // Comparing whole sets also catches key frames that come too often. A forced frame restarts
    // both counts: forced at 7, the next is due at 27, and the one after that, at 47, lies beyond
    // the 45 frames.
    EXPECT_EQ(keyFrames, c.expectedKeyFrames);
  }
}

TEST(X264EncoderTest, TwoSecondRuleComparesTimesOfDifferentTimescalesExactly) {
  // Times with different timescales, exactly 2 s apart and just under: 1/3 s then 7/3 s is due;
  // 1/3 s then 2,333,332/1,000,000 s is not.
  SourcePicture still = desktopPicture(96, 64, 0);
  struct Case {
    MediaTime first;
    MediaTime second;
    bool secondIsKey;
  };
  // The third pair is less than a millionth of a second over the limit, and the last crosses zero,
  // from -1/2 s to 3/2 s, which is exactly 2 s.
  const std::vector<Case> cases = {
      {{1, 3}, {7, 3}, true},
      {{1, 3}, {2'333'332, 1'000'000}, false},
      {{1, 3}, {2'333'334, 1'000'000}, true},
      {{-1, 2}, {3, 2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.second.value) + "/" + std::to_string(c.second.timescale));
    X264Encoder encoder;
    ASSERT_TRUE(encoder.createSession(96, 64, settings(4'000'000, 0.72, 60)));
    EXPECT_TRUE(encodeOrFail(encoder, still, c.first, {1, 60}).isKeyFrame);
    EXPECT_EQ(encodeOrFail(encoder, still, c.second, {1, 60}).isKeyFrame, c.secondIsKey);
  }
}

// Averages the frames from `from` up to but not including `to`; the range must not be empty, since
// its length is the divisor.
double meanSize(const std::vector<H264EncodedFrame>& frames, std::size_t from, std::size_t to) {
  double total = 0;
  for (std::size_t index = from; index < to; ++index) total += double(frames[index].data.size());
  return total / double(to - from);
}

TEST(X264EncoderTest, LiveSettingsTakeEffectWithoutNewParameterSets) {
  struct Case {
    std::string name;
    H264EncoderSettings initial;
    std::function<Result<void, H264EncoderError>(H264Encoder&)> change;
    // Mean frame size after the change divided by the mean before: at most (or at least) this.
    double ratioBound;
    bool expectSmaller;
  };
  const std::vector<Case> cases = {
      {"bit rate down", settings(20'000'000, 0.76, 60), [](H264Encoder& e) { return e.setBitRate(600'000); }, 0.25,
       true},
      {"quality down", settings(20'000'000, 0.76, 60), [](H264Encoder& e) { return e.setQuality(0.3); }, 0.5, true},
      // The bit rate is spread over fewer frames, so each may be larger.
      {"expected frame rate down", settings(1'000'000, 0.76, 60),
       [](H264Encoder& e) { return e.setExpectedFrameRate(12); }, 2.0, false},
  };
  // The 80 frames of a case last about 1.3 s, so neither the limit of 120 frames nor that of two
  // seconds is reached, and a key frame after the first could only come from the settings change.
  constexpr int kFramesEachSide = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X264Encoder encoder;
    ASSERT_TRUE(encoder.createSession(320, 240, c.initial));
    std::vector<H264EncodedFrame> frames;
    std::unique_ptr<H264Decoder> decoder;
    for (int index = 0; index < 2 * kFramesEachSide; ++index) {
      if (index == kFramesEachSide) {
        ASSERT_TRUE(c.change(encoder));
      }
      // The noisy panel keeps the encoder short of bits; a picture that is easy to code might stay
      // small whatever the settings are.
      SourcePicture source = desktopPicture(320, 240, index, true);
      frames.push_back(encodeOrFail(encoder, source, {index, 60}, {1, 60}));
      ASSERT_TRUE(frames.back().format);
      if (index == 0) {
        decoder = decoderFor(frames.back());
        ASSERT_NE(decoder, nullptr);
      } else {
        EXPECT_EQ(frames.back().format, frames.front().format);
        EXPECT_FALSE(frames.back().isKeyFrame) << "frame " << index;
      }
      // The decoder made from frame 0 runs on across the change, which proves that the old
      // parameter sets still describe the stream.
      ASSERT_TRUE(decodeOrFail(*decoder, frames.back())) << "frame " << index;
    }
    // Skip the first half of each side, where the key frame and the VBV buffer settle.
    double before = meanSize(frames, kFramesEachSide / 2, kFramesEachSide);
    // Frames 60 to 79 are compared with frames 20 to 39. For the last case, 1,000,000 bits per
    // second allow about 2083 bytes a frame at 60 frames a second and 10,416 at 12, so a factor of
    // 2 leaves plenty of room.
    double after = meanSize(frames, kFramesEachSide + kFramesEachSide / 2, 2 * kFramesEachSide);
    if (c.expectSmaller) {
      EXPECT_LE(after, before * c.ratioBound) << "before " << before << " after " << after;
    } else {
      EXPECT_GE(after, before * c.ratioBound) << "before " << before << " after " << after;
    }
  }
}

// However much of the window changes, no frame outgrows the rate control's buffer of four frame
// times at the target rate, so none holds the link much longer than that; after a change of the
// expected frame rate too, when the buffer is as many of the new, longer frames.
TEST(X264EncoderTest, NoFrameOutgrowsFourFrameTimesOfTheBitRate) {
  struct Case {
    std::string name;
    H264EncoderSettings initial;
    std::optional<double> laterFrameRate;
  };
  const std::vector<Case> cases = {
      {"60 frames a second", settings(3'000'000, 0.76, 60), std::nullopt},
      {"30 frames a second", settings(3'000'000, 0.76, 30), std::nullopt},
      {"60, then 30 frames a second", settings(3'000'000, 0.76, 60), 30.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X264Encoder encoder;
    ASSERT_TRUE(encoder.createSession(640, 480, c.initial));
    double frameRate = c.initial.expectedFrameRate;
    for (int index = 0; index < 30; ++index) {
      if (index == 10 && c.laterFrameRate) {
        ASSERT_TRUE(encoder.setExpectedFrameRate(*c.laterFrameRate));
        // The limit below has to follow the encoder's new rate from this frame on, which is also a
        // forced key frame and thus a hard case for the new buffer.
        frameRate = *c.laterFrameRate;
      }
      // Key frames, the picture scrolling, and a quarter of fresh noise in every frame.
      H264EncodedFrame frame = encodeOrFail(encoder, desktopPicture(640, 480, index * 7, true), {index, 60}, {1, 60},
                                            index % 10 == 0);
      // Four frame times in bytes: 3,000,000 * 4 / 60 / 8 = 25,000 at 60 frames a second and
      // 50,000 at 30. The check allows ten percent more.
      const double bufferBytes = double(c.initial.bitRate) * 4 / frameRate / 8;
      EXPECT_LE(double(frame.data.size()), bufferBytes * 1.1) << "frame " << index;
    }
  }
}

TEST(X264EncoderTest, RefusesWhatItCannotEncode) {
  SourcePicture picture = desktopPicture(64, 48, 0);
  SourcePicture other = desktopPicture(64, 50, 0);
  using Action = std::function<std::optional<H264EncoderError>(X264Encoder&)>;
  // Reduces results of different value types to an optional error, so that session, setter and
  // encode calls fit one table. Empty means the call succeeded, which fails the case.
  auto errorOf = [](const auto& result) -> std::optional<H264EncoderError> {
    if (result) return std::nullopt;
    return result.error();
  };
  struct Case {
    std::string name;
    bool withSession;
    Action action;
    H264EncoderError expected;
  };
  const H264EncoderSettings good = settings(1'000'000, 0.72, 60);
  // Comparisons with NaN are false, so a plain range check can let it through; it needs a case of
  // its own.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"encode without session", false,
       [&](X264Encoder& e) {
         return errorOf(e.encode(picture.view(), {0, 60}, {1, 60}, false));
       },
       H264EncoderError::noSession},
      {"setter without session", false, [&](X264Encoder& e) { return errorOf(e.setBitRate(1'000'000)); },
       H264EncoderError::noSession},
      {"zero width", false, [&](X264Encoder& e) { return errorOf(e.createSession(0, 10, good)); },
       H264EncoderError::invalidArgument},
      {"negative height", false, [&](X264Encoder& e) { return errorOf(e.createSession(10, -2, good)); },
       H264EncoderError::invalidArgument},
      {"zero bit rate", false, [&](X264Encoder& e) { return errorOf(e.createSession(10, 10, settings(0, 0.72, 60))); },
       H264EncoderError::invalidArgument},
      {"quality not a number", false,
       [&](X264Encoder& e) { return errorOf(e.createSession(10, 10, settings(1'000'000, nan, 60))); },
       H264EncoderError::invalidArgument},
      {"infinite frame rate", false,
       [&](X264Encoder& e) { return errorOf(e.createSession(10, 10, settings(1'000'000, 0.72, infinity))); },
       H264EncoderError::invalidArgument},
      {"picture of another size", true,
       [&](X264Encoder& e) {
         return errorOf(e.encode(other.view(), {0, 60}, {1, 60}, false));
       },
       H264EncoderError::invalidArgument},
      {"rows shorter than the width", true,
       [&](X264Encoder& e) {
         BgraPicture view = picture.view();
         // A row of 64 pixels needs 256 bytes. With 252, reading the last row would run past the
         // end of the buffer.
         view.bytesPerRow = 63 * 4;
         return errorOf(e.encode(view, {0, 60}, {1, 60}, false));
       },
       H264EncoderError::invalidArgument},
      {"no pixels", true,
       [&](X264Encoder& e) {
         BgraPicture view = picture.view();
         view.pixels = nullptr;
         return errorOf(e.encode(view, {0, 60}, {1, 60}, false));
       },
       H264EncoderError::invalidArgument},
      {"time without timescale", true,
       [&](X264Encoder& e) {
         return errorOf(e.encode(picture.view(), {0, 0}, {1, 60}, false));
       },
       H264EncoderError::invalidArgument},
      {"zero bit rate live", true, [&](X264Encoder& e) { return errorOf(e.setBitRate(0)); },
       H264EncoderError::invalidArgument},
      {"negative frame rate live", true, [&](X264Encoder& e) { return errorOf(e.setExpectedFrameRate(-30)); },
       H264EncoderError::invalidArgument},
      {"encode after invalidating", true,
       [&](X264Encoder& e) {
         e.invalidateSession();
         return errorOf(e.encode(picture.view(), {0, 60}, {1, 60}, false));
       },
       H264EncoderError::noSession},
      {"a refused session leaves none", true,
       [&](X264Encoder& e) {
         // The encoder had a working 64 x 48 session before this call. The encode that follows
         // must find none, so a failed createSession also ends the session it was meant to
         // replace.
         EXPECT_FALSE(e.createSession(0, 0, good));
         return errorOf(e.encode(picture.view(), {0, 60}, {1, 60}, false));
       },
       H264EncoderError::noSession},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new encoder for each case, so that a session ended or refused in one cannot affect the
    // next.
    X264Encoder encoder;
    if (c.withSession) {
      ASSERT_TRUE(encoder.createSession(64, 48, good));
    }
    std::optional<H264EncoderError> error = c.action(encoder);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, c.expected);
  }
}

TEST(X264EncoderTest, RateFactorFollowsTheDocumentedLine) {
  struct Case {
    double quality;
    double rateFactor;
  };
  // The first two points fix the line, a slope of -14 / 0.46 or about -30.43, and 0.72 gives 20 +
  // 0.04 * 30.43 = 21.2174. Qualities outside 0 to 1 are limited first: 1.5 gives the value for 1,
  // and -1 the value for 0.
  const std::vector<Case> cases = {{0.76, 20.0}, {0.3, 34.0}, {0.72, 21.2174}, {1.5, 12.6957}, {-1, 43.1304}};
  for (const Case& c : cases) {
    EXPECT_NEAR(rateFactorForQuality(c.quality), c.rateFactor, 1e-4) << "quality " << c.quality;
  }
}

}  // namespace
}  // namespace quillmere
