#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace quillmere {

// How a picture's pixels carry alpha; pictures here are always 4 bytes a pixel in memory order
// B, G, R, A (or B, G, R, X when there is no alpha).
enum class AlphaInfo { none, premultipliedFirst, premultipliedLast, first, last, noneSkipFirst, noneSkipLast };

enum class PixelFormat {
  bgra32,  // 4 bytes a pixel: blue, green, red, alpha
  other,   // any layout the host does not read (stands in for planar and 10-bit formats)
};

// A picture's bytes: a vector's, or memory lent by whoever made the picture (a frame buffer the
// display reads into), which the owner held here keeps alive.
class PixelBytes {
 public:
  PixelBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  static std::shared_ptr<const PixelBytes> of(std::vector<std::uint8_t> bytes) {
    return of(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
  }
  static std::shared_ptr<const PixelBytes> of(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    const std::uint8_t* data = bytes->data();
    const std::size_t size = bytes->size();
    return std::make_shared<const PixelBytes>(std::move(bytes), data, size);
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }

  friend bool operator==(const PixelBytes& a, const PixelBytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_;
  std::size_t size_;
};

// A picture in memory, shared without copying between capture, preview and the encoder.
struct Image {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t bytesPerRow = 0;
  PixelFormat format = PixelFormat::bgra32;
  AlphaInfo alpha = AlphaInfo::premultipliedFirst;
  std::shared_ptr<const PixelBytes> pixels;

  bool isEmpty() const { return width <= 0 || height <= 0 || !pixels; }
  const std::uint8_t* row(std::int32_t y) const { return pixels->data() + static_cast<std::size_t>(y) * bytesPerRow; }
  bool hasAlpha() const {
    return alpha == AlphaInfo::premultipliedFirst || alpha == AlphaInfo::premultipliedLast ||
           alpha == AlphaInfo::first || alpha == AlphaInfo::last;
  }
  // True when the buffer holds every row the sizes promise.
  bool isWellFormed() const {
    return width > 0 && height > 0 && pixels && bytesPerRow >= static_cast<std::size_t>(width) * 4 &&
           pixels->size() >= bytesPerRow * static_cast<std::size_t>(height);
  }

  static Image makeBGRA(std::int32_t width, std::int32_t height, std::vector<std::uint8_t> bytes,
                        AlphaInfo alpha = AlphaInfo::premultipliedFirst) {
    return makeBGRA(width, height, PixelBytes::of(std::move(bytes)), alpha);
  }
  static Image makeBGRA(std::int32_t width, std::int32_t height, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                        AlphaInfo alpha = AlphaInfo::premultipliedFirst) {
    return makeBGRA(width, height, PixelBytes::of(std::move(bytes)), alpha);
  }
  // Over a shared buffer, such as one a frame pool takes back once nothing holds it.
  static Image makeBGRA(std::int32_t width, std::int32_t height, std::shared_ptr<const PixelBytes> bytes,
                        AlphaInfo alpha = AlphaInfo::premultipliedFirst) {
    Image image;
    image.width = width;
    image.height = height;
    image.bytesPerRow = static_cast<std::size_t>(width) * 4;
    image.alpha = alpha;
    image.pixels = std::move(bytes);
    return image;
  }
};

// How a picture of a stream follows an earlier one: it is picture `serial`, and holds the same
// pixels as picture `since`, of its size, outside rows [firstRow, firstRow + rowCount). `since` 0:
// no earlier picture is known to match. No two pictures of the process share a serial.
struct PictureChange {
  std::uint64_t serial = 0;
  std::uint64_t since = 0;
  std::int32_t firstRow = 0;
  std::int32_t rowCount = 0;

  bool operator==(const PictureChange&) const = default;

  static std::uint64_t newSerial() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }
};

// What `later` changed since the picture `earlier` changed from, when `later` follows `earlier`:
// a picture that replaced one nobody took follows what was taken before that one.
inline std::optional<PictureChange> changeAcross(const std::optional<PictureChange>& earlier,
                                                 const std::optional<PictureChange>& later) {
  if (!later || !earlier || later->since == 0 || later->since != earlier->serial) return later;
  PictureChange across = *later;
  across.since = earlier->since;
  if (earlier->rowCount > 0 && later->rowCount > 0) {
    const std::int64_t end = std::max(std::int64_t(earlier->firstRow) + earlier->rowCount,
                                      std::int64_t(later->firstRow) + later->rowCount);
    across.firstRow = std::min(earlier->firstRow, later->firstRow);
    across.rowCount = std::int32_t(std::min<std::int64_t>(end - across.firstRow, INT32_MAX));
  } else if (later->rowCount <= 0) {
    across.firstRow = earlier->firstRow;
    across.rowCount = earlier->rowCount;
  }
  return across;
}

}  // namespace quillmere
