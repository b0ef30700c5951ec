#pragma once

// libyuv and libx264 called directly, with the session parameters the host's x264 backend opens
// with: the reference the pipeline is measured against.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <libyuv/convert.h>

extern "C" {
#include <x264.h>
}

#include "bench/BenchSupport.h"
#include "video/X264Encoder.h"

namespace quillmere::bench {

class BareX264 {
 public:
  struct Frame {
    double convertMilliseconds = 0;
    double encodeMilliseconds = 0;
    std::size_t bytes = 0;  // slice data, as a frame's data would carry it
    bool isKeyFrame = false;
  };

  // `threads` replaces the backend's slice-thread count when given.
  BareX264(int width, int height, std::optional<int> threads = std::nullopt)
      : width_(width), height_(height), planes_(std::size_t(width) * std::size_t(height) * 3 / 2) {
    x264_param_t param;
    if (!makeX264SessionParameters(param, width, height, H264EncoderSettings{})) return;
    if (threads) param.i_threads = *threads;
    encoder_ = x264_encoder_open(&param);
  }
  ~BareX264() {
    if (encoder_) x264_encoder_close(encoder_);
  }
  BareX264(const BareX264&) = delete;
  BareX264& operator=(const BareX264&) = delete;

  bool isOpen() const { return encoder_ != nullptr; }

  // Frame `index` of a stream from tightly packed BGRA; a key frame every key-frame interval.
  std::optional<Frame> encode(const std::uint8_t* bgra, std::int64_t index) {
    std::uint8_t* luma = planes_.data();
    std::uint8_t* cb = luma + std::size_t(width_) * height_;
    std::uint8_t* cr = cb + std::size_t(width_ / 2) * (height_ / 2);
    std::uint64_t start = nowNs();
    libyuv::ARGBToI420(bgra, width_ * 4, luma, width_, cb, width_ / 2, cr, width_ / 2, width_, height_);
    std::uint64_t converted = nowNs();
    x264_picture_t input;
    makeX264I420Picture(input, luma, cb, cr, width_);
    input.i_type = index % videoKeyFrameInterval == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    input.i_pts = index;
    x264_picture_t output;
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    int size = x264_encoder_encode(encoder_, &nals, &nalCount, &input, &output);
    std::uint64_t encoded = nowNs();
    if (size <= 0) return std::nullopt;
    Frame frame{msBetween(start, converted), msBetween(converted, encoded), 0, output.b_keyframe != 0};
    for (int n = 0; n < nalCount; ++n) {
      int type = nals[n].i_type;
      if (type != NAL_SEI && type != NAL_SPS && type != NAL_PPS && type != NAL_AUD)
        frame.bytes += std::size_t(nals[n].i_payload);
    }
    return frame;
  }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> planes_;
  x264_t* encoder_ = nullptr;
};

}  // namespace quillmere::bench
