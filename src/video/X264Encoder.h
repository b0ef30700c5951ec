#pragma once

#include <cstdint>
#include <vector>

#include "video/H264Encoder.h"
#include "video/I420Picture.h"

struct x264_t;
struct x264_param_t;
struct x264_picture_t;

namespace quillmere {

// Quality target to x264 rate factor (CRF), linear through two fixed points:
//   quality 0.76 -> rate factor 20 (the best quality the adaptive stream asks for)
//   quality 0.30 -> rate factor 34 (the lowest)
//   rate factor = 34 - (quality - 0.3) * 14 / 0.46
// so the initial 0.72 gives about 21.2. Quality is clamped to 0...1 first (rate factors 43.1 to 12.7).
double rateFactorForQuality(double quality);

// The x264 parameters a session opens with for pictures of exactly `width` x `height` (callers
// pad odd sizes) and the given settings, as described below. False when x264 refuses the preset
// or profile.
bool makeX264SessionParameters(x264_param_t& param, std::int32_t width, std::int32_t height,
                               const H264EncoderSettings& settings);

// An x264 input picture over an I420 picture's three planes (chroma rows half as long as luma's).
void makeX264I420Picture(x264_picture_t& picture, std::uint8_t* luma, std::uint8_t* cb, std::uint8_t* cr,
                         int lumaStride);

// H.264 Main profile through x264, tuned for interactive streaming:
// - preset "superfast", tune "zerolatency": no B-frames, no lookahead, threads split each frame
//   into slices, so a frame's output comes back from its own encode call. "superfast" keeps a
//   2560 x 1600 window within a 60 fps frame time on two cores, where "veryfast" does not.
//   Pictures of up to 1280 x 800 are encoded on one thread, where a second costs more CPU than
//   the latency it saves is worth; larger ones with one slice thread a core, at most two: more
//   cost CPU and bits without making frames come sooner.
//   Sub-pixel refinement and weighted prediction are off: on window content they cost CPU for
//   no measurable quality.
// - constant frame rate input, since variable-rate timestamps cost a frame of delay in x264. x264
//   keeps the frame rate it was opened with, so a later expected frame rate is applied by scaling
//   the VBV rate: x264 budgets each frame at rate / opened frame rate.
// - rate control: CRF from the quality target, capped by VBV at the target bit rate with a buffer
//   of four frame times at the expected frame rate, so no frame takes much longer than that to
//   cross a link of that rate. Both take effect live through x264_encoder_reconfig, which plain ABR
//   would not offer for quality; VBV is on from the start because x264 cannot switch it on later.
// - Main profile at the level x264 picks from the size, frame rate and VBV at creation; the VUI
//   names the BT.601 matrix, the one libyuv's conversion applies.
// - pictures of odd width or height are padded to even by repeating the last column or row: 4:2:0
//   H.264 can only crop in steps of two pixels, so the decoded picture is the padded size, which
//   the format reports.
// - a picture that says which rows it changed since the one before it is converted only there;
//   x264 copies its input, so the last one is still whole.
class X264Encoder final : public H264Encoder {
 public:
  X264Encoder();
  ~X264Encoder() override;

  Result<void, H264EncoderError> createSession(std::int32_t width, std::int32_t height,
                                               const H264EncoderSettings& settings) override;
  void invalidateSession() override;
  bool hasSession() const override { return encoder_ != nullptr; }

  Result<H264EncodedFrame, H264EncoderError> encode(const BgraPicture& picture, MediaTime presentationTime,
                                                    MediaTime duration, bool forceKeyFrame) override;

  Result<void, H264EncoderError> setBitRate(std::int64_t bitsPerSecond) override;
  Result<void, H264EncoderError> setQuality(double quality) override;
  Result<void, H264EncoderError> setExpectedFrameRate(double framesPerSecond) override;

 private:
  Result<void, H264EncoderError> reconfigure(const H264EncoderSettings& settings);

  x264_t* encoder_ = nullptr;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  H264EncoderSettings settings_;
  double sessionFrameRate_ = 0;  // the frame rate x264 was opened with
  H264Format format_;
  // The picture handed to x264, kept for the next: a picture that tells which rows it changed
  // since is converted only there.
  I420Picture input_;
  std::int64_t frameIndex_ = 0;
  bool hasKeyFrame_ = false;
  MediaTime lastKeyFrameTime_;
};

}  // namespace quillmere
