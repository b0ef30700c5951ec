#pragma once

#include <cstdint>
#include <vector>

#include "video/H264Encoder.h"

namespace quillmere {

// A BGRA picture converted to I420 with libyuv's ARGBToI420 (BT.601) at its H.264 size: an odd side
// is padded by repeating the last column or row. The planes stay from one picture to the next, so
// that a picture that tells what it changed since the one converted last is converted only in
// those rows, in whole pairs of rows as the chroma planes take them.
class I420Picture {
 public:
  // Planes for pictures of `width` x `height`, holding no picture yet. False when the memory
  // cannot be had.
  bool resize(std::int32_t width, std::int32_t height);
  // Lets the planes go.
  void clear();

  // Converts `picture`, of the size given to resize. False for a picture of another size or one
  // libyuv refuses; the planes then hold no picture.
  bool convert(const BgraPicture& picture);

  std::uint8_t* luma() { return planes_.data(); }
  std::uint8_t* cb() { return luma() + std::size_t(paddedWidth_) * std::size_t(paddedHeight_); }
  std::uint8_t* cr() { return cb() + std::size_t(paddedWidth_ / 2) * std::size_t(paddedHeight_ / 2); }
  // Bytes a row of luma; a chroma row takes half.
  std::int32_t lumaStride() const { return paddedWidth_; }
  // The rows the last convert wrote: all, some, or none when it held that picture already.
  std::int32_t rowsConverted() const { return rowsConverted_; }

 private:
  // Converts rows [first, end) of `picture`, `first` even, and pads them.
  bool convertRows(const BgraPicture& picture, std::int32_t first, std::int32_t end);

  std::vector<std::uint8_t> planes_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t paddedWidth_ = 0;
  std::int32_t paddedHeight_ = 0;
  // The serial of the picture the planes hold; 0 when none known.
  std::uint64_t heldSerial_ = 0;
  std::int32_t rowsConverted_ = 0;
};

}  // namespace quillmere
