#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/Bytes.h"
#include "base/Result.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace quillmere {

// One decoded picture as tightly packed I420 planes.
struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool isKeyFrame = false;
  std::vector<std::uint8_t> y;  // width x height
  std::vector<std::uint8_t> u;  // (width + 1) / 2 x (height + 1) / 2
  std::vector<std::uint8_t> v;

  // B, G, R, A in memory (alpha 255), width * 4 bytes a row.
  std::vector<std::uint8_t> toBgra() const;
};

// Decodes length-prefixed (4-byte) H.264 access units, the form a client receives, with libavcodec
// given the stream's SPS and PPS as avcC extradata. Decoding is strict: a damaged or undecodable
// access unit is an error, and each decoded picture comes out of the call that fed it.
class H264Decoder {
 public:
  // Nothing when libavcodec refuses the parameter sets.
  static std::unique_ptr<H264Decoder> create(ByteView sps, ByteView pps);
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // The picture of this access unit, nothing when the decoder held it back (for example a frame
  // that refers to pictures the decoder never had), or libavcodec's negative error code.
  Result<std::optional<DecodedPicture>, int> decode(ByteView accessUnit);

 private:
  H264Decoder() = default;

  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// The avcC record (ISO/IEC 14496-15) for one SPS and one PPS with 4-byte NAL lengths.
Bytes avcDecoderConfiguration(ByteView sps, ByteView pps);

// Peak signal-to-noise ratio in dB over the B, G and R samples of the top-left width x height area
// of both pictures (alpha ignored); infinity when they are equal.
double psnrBgra(const std::uint8_t* expected, std::size_t expectedBytesPerRow, const std::uint8_t* actual,
                std::size_t actualBytesPerRow, int width, int height);
// The decoded picture against a BGRA source of width x height, which must not exceed the picture.
double psnrAgainstBgra(const DecodedPicture& picture, const std::uint8_t* bgra, std::size_t bytesPerRow, int width,
                       int height);

}  // namespace quillmere
