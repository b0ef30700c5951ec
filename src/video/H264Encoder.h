#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/Bytes.h"
#include "base/Image.h"
#include "base/Result.h"

namespace quillmere {

// The longest run of frames, and of presentation time, between two key frames of a session.
inline constexpr std::int32_t videoKeyFrameInterval = 120;
inline constexpr std::int32_t videoKeyFrameIntervalSeconds = 2;

// One side of the pictures a stream decodes to, for a session of `side` pixels: 4:2:0 H.264 crops
// only in steps of two pixels, so an odd side is padded by one.
constexpr std::int64_t h264PictureSide(std::int64_t side) { return side + (side & 1); }

// A time on the stream's clock as a rational number of seconds (value / timescale), so that frame
// times such as 1/60 s add up without rounding.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 1;  // ticks per second; must be positive

  bool isValid() const { return timescale > 0; }
  double seconds() const { return static_cast<double>(value) / static_cast<double>(timescale); }
  bool operator==(const MediaTime&) const = default;
};

// One picture to encode: 4 bytes a pixel in memory order B, G, R, A (alpha ignored), borrowed for
// the length of the encode call. `change`, when known, tells what it changed since an earlier
// picture, so that a backend that keeps its last input may prepare only those rows.
struct BgraPicture {
  const std::uint8_t* pixels = nullptr;
  std::size_t bytesPerRow = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::optional<PictureChange> change;
};

struct H264EncoderSettings {
  std::int64_t bitRate = 12'000'000;  // bits per second; positive
  double quality = 0.72;              // 0 (smallest) to 1 (best); finite
  double expectedFrameRate = 60;      // frames per second; finite and positive

  bool operator==(const H264EncoderSettings&) const = default;
};

// What a decoder needs before the first frame of a session. `width` and `height` are the size of the
// pictures a decoder produces from the stream, which may exceed the session's size (see the backend).
struct H264Format {
  std::int64_t width = 0;
  std::int64_t height = 0;
  Bytes sps;  // one NAL unit, without start code or length prefix
  Bytes pps;  // likewise

  bool operator==(const H264Format&) const = default;
};

struct H264EncodedFrame {
  // The frame's NAL units, each preceded by its length as a 4-byte big-endian number. Slices only:
  // no parameter sets, access-unit delimiters or SEI.
  Bytes data;
  bool isKeyFrame = false;  // an IDR picture: decodes with nothing but the format
  MediaTime presentationTime;
  MediaTime duration;
  // The format in force for this frame; absent when the backend cannot tell it.
  std::optional<H264Format> format;
};

enum class H264EncoderError {
  invalidArgument,      // a size, picture, time or setting out of its range
  noSession,            // encode or a setting change without a live session
  cannotCreateSession,  // the codec refused the session
  cannotEncodeFrame,    // the codec failed, or gave no output for the frame it was handed
  cannotApplySettings,  // the codec refused new settings; the old ones stay in force
};

// The platform's H.264 compression session, as the video encoder drives it: one live session at a
// time, one frame in, that frame's output back from the same call. Not thread-safe: one queue drives it.
class H264Encoder {
 public:
  virtual ~H264Encoder() = default;

  // Ends any live session and starts one for pictures of exactly width x height (any size of at
  // least 1 x 1); on failure no session is left. The session's first frame is a key frame.
  virtual Result<void, H264EncoderError> createSession(std::int32_t width, std::int32_t height,
                                                       const H264EncoderSettings& settings) = 0;
  virtual void invalidateSession() = 0;
  virtual bool hasSession() const = 0;

  // Encodes one picture of the session's size. The session also makes key frames of its own: at
  // least every `videoKeyFrameInterval` frames and whenever `videoKeyFrameIntervalSeconds` of
  // presentation time have passed since the last one.
  virtual Result<H264EncodedFrame, H264EncoderError> encode(const BgraPicture& picture, MediaTime presentationTime,
                                                            MediaTime duration, bool forceKeyFrame) = 0;

  // Take effect on the live session from the next frame on, with the same parameter sets.
  virtual Result<void, H264EncoderError> setBitRate(std::int64_t bitsPerSecond) = 0;
  virtual Result<void, H264EncoderError> setQuality(double quality) = 0;
  virtual Result<void, H264EncoderError> setExpectedFrameRate(double framesPerSecond) = 0;

 protected:
  H264Encoder() = default;
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;
};

}  // namespace quillmere
