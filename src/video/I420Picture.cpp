/*
 * Holds one I420 picture in a single buffer, luma first, then cb, then cr, all at padded size.
 * After resize, convert compares the serials in a picture's change with `heldSerial_` to choose
 * between no rows, some rows and all of them, and convertRows writes those and their padding.
 */
#include "video/I420Picture.h"

#include <libyuv/convert.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace quillmere {

bool I420Picture::resize(std::int32_t width, std::int32_t height) {
  // Done first, so that each early return leaves sizes of 0.
  clear();
  if (width < 1 || height < 1) return false;
  const std::int64_t paddedWidth = h264PictureSide(width);
  const std::int64_t paddedHeight = h264PictureSide(height);
  if (paddedWidth > INT_MAX || paddedHeight > INT_MAX) return false;
  // Both padded sides are even, so each chroma plane is exactly a quarter of luma: 5 x 3 is padded
  // to 6 x 4, which takes 24 + 6 + 6 = 36 bytes.
  const std::size_t lumaSize = std::size_t(paddedWidth) * std::size_t(paddedHeight);
  try {
    planes_.assign(lumaSize + lumaSize / 2, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  width_ = width;
  height_ = height;
  paddedWidth_ = std::int32_t(paddedWidth);
  paddedHeight_ = std::int32_t(paddedHeight);
  return true;
}

void I420Picture::clear() {
  planes_ = {};
  width_ = height_ = paddedWidth_ = paddedHeight_ = 0;
  heldSerial_ = 0;
  rowsConverted_ = 0;
}

bool I420Picture::convert(const BgraPicture& picture) {
  rowsConverted_ = 0;
  if (picture.pixels == nullptr || picture.width != width_ || picture.height != height_ ||
      picture.bytesPerRow < std::size_t(width_) * 4 || picture.bytesPerRow > INT_MAX) {
    heldSerial_ = 0;
    return false;
  }
  const auto& change = picture.change;
  std::int32_t first = 0;
  std::int32_t end = height_;
  // The planes hold this very picture, so the range stays empty. A serial of 0 means unknown and
  // matches nothing.
  if (change && change->serial != 0 && change->serial == heldSerial_) {
    end = first;
  } else if (change && change->since != 0 && change->since == heldSerial_) {
    // The clamps keep a range that reaches beyond the picture inside it.
    first = std::clamp(change->firstRow, 0, height_);
    end = std::clamp(first + std::clamp(change->rowCount, 0, height_ - first), first, height_);
    // A chroma row belongs to a pair of rows: a changed row brings its partner along.
    first &= ~1;
    // With 10 rows, a change of rows 3 and 4 becomes the range 2 to 6. An odd end at the last row
    // stays, as that row has no partner.
    if (end > first && end < height_ && (end & 1) != 0) ++end;
  }
  // Forgotten before writing: if the conversion fails halfway, the next picture is converted
  // whole.
  heldSerial_ = 0;
  if (end > first && !convertRows(picture, first, end)) return false;
  rowsConverted_ = end - first;
  heldSerial_ = change ? change->serial : 0;
  return true;
}

bool I420Picture::convertRows(const BgraPicture& picture, std::int32_t first, std::int32_t end) {
  const std::size_t lumaStride = std::size_t(paddedWidth_);
  const std::size_t chromaStride = lumaStride / 2;
  std::uint8_t* lumaRows = luma() + lumaStride * std::size_t(first);
  // libyuv's "ARGB" is B, G, R, A in memory; odd sizes get their last chroma sample from the lone
  // column or row, which is what padding by repetition would give.
  if (libyuv::ARGBToI420(picture.pixels + picture.bytesPerRow * std::size_t(first), int(picture.bytesPerRow), lumaRows,
                         int(lumaStride), cb() + chromaStride * std::size_t(first / 2), int(chromaStride),
                         cr() + chromaStride * std::size_t(first / 2), int(chromaStride), width_, end - first) != 0) {
    return false;
  }
  if (paddedWidth_ != width_) {
    for (std::int32_t y = first; y < end; ++y) {
      std::uint8_t* row = luma() + std::size_t(y) * lumaStride;
      row[width_] = row[width_ - 1];
    }
  }
  // Comes after the column padding, so the copied row has its last sample already. If the last row
  // was not converted, its earlier copy still holds.
  if (paddedHeight_ != height_ && end == height_) {
    std::memcpy(luma() + std::size_t(height_) * lumaStride, luma() + std::size_t(height_ - 1) * lumaStride, lumaStride);
  }
  return true;
}

}  // namespace quillmere
