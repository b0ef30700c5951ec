/*
 * Turns BGRA pictures into cropped, premultiplied or scaled-down copies, and does the rectangle
 * arithmetic these need. The picture functions ask isReadableBGRA before they touch pixels, so the
 * pointer arithmetic after it can rely on the rows being there. A preview runs from makeFrameImage
 * either straight back to the caller, through redrawPixels, or through one or two libyuv scaling
 * passes. Failure is reported as an empty optional. Nothing is kept between calls but the buffers
 * a caller passes in as PreviewBuffers.
 */
#include "video/CapturePixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

namespace quillmere {

namespace {

// Sets every pixel's fourth byte: a picture without alpha reaches a screen toolkit only so.
void setOpaque(std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 3; i < bytes.size(); i += 4) bytes[i] = 255;
}

// The same area with sides that are not negative: x 10 and width -4 become x 6 and width 4.
// Callers reject values that are not finite first, and then take x and y as the smaller edges.
Rect standardized(const Rect& rect) {
  Rect result = rect;
  if (result.width < 0) {
    result.x += result.width;
    result.width = -result.width;
  }
  if (result.height < 0) {
    result.y += result.height;
    result.height = -result.height;
  }
  return result;
}

bool isFiniteRect(const Rect& rect) {
  return std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.width) && std::isfinite(rect.height);
}

// Bytes of a tightly packed BGRA picture, or nothing when that does not fit in memory's sizes.
std::optional<std::size_t> packedByteCount(std::int32_t width, std::int32_t height) {
  // Must come before the casts: a negative side would wrap to a huge unsigned number.
  if (width <= 0 || height <= 0) return std::nullopt;
  auto row = static_cast<std::size_t>(width) * 4;
  // Divides instead of multiplying, so that the test itself cannot overflow.
  if (row > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(height)) return std::nullopt;
  return row * static_cast<std::size_t>(height);
}

// Takes over the bytes by move. A `bytesPerRow` of 0 stands for tightly packed rows of 4 x width
// bytes.
Image packedImage(std::int32_t width, std::int32_t height, std::vector<std::uint8_t> bytes, AlphaInfo alpha,
                  PixelFormat format = PixelFormat::bgra32, std::size_t bytesPerRow = 0) {
  Image image;
  image.width = width;
  image.height = height;
  image.bytesPerRow = bytesPerRow != 0 ? bytesPerRow : static_cast<std::size_t>(width) * 4;
  image.format = format;
  image.alpha = alpha;
  image.pixels = PixelBytes::of(std::move(bytes));
  return image;
}

}  // namespace

// A negative side is not empty, since standardized can turn it round. NaN and infinity count as
// empty, which keeps them out of the rounding and the integer casts further on.
bool rectIsEmpty(const Rect& rect) { return !isFiniteRect(rect) || rect.width == 0 || rect.height == 0; }

Rect rectIntegral(const Rect& rect) {
  if (rectIsEmpty(rect)) return Rect{rect.x, rect.y, 0, 0};
  Rect r = standardized(rect);
  // The edges are rounded, not the size: x 1.6 with width 2.5 ends at 4.1, so the result runs from
  // 1 to 5. Rounding up the width alone would give 3 and lose the right end.
  double minX = std::floor(r.x);
  double minY = std::floor(r.y);
  double maxX = std::ceil(r.x + r.width);
  double maxY = std::ceil(r.y + r.height);
  return Rect{minX, minY, maxX - minX, maxY - minY};
}

Rect rectIntersection(const Rect& a, const Rect& b) {
  if (rectIsEmpty(a) || rectIsEmpty(b)) return Rect{};
  Rect ra = standardized(a);
  Rect rb = standardized(b);
  double minX = std::max(ra.x, rb.x);
  double minY = std::max(ra.y, rb.y);
  double maxX = std::min(ra.x + ra.width, rb.x + rb.width);
  double maxY = std::min(ra.y + ra.height, rb.y + rb.height);
  // Rectangles that merely touch along an edge have nothing in common either.
  if (maxX <= minX || maxY <= minY) return Rect{};
  return Rect{minX, minY, maxX - minX, maxY - minY};
}

// A difference of exactly 1 is too much, and a NaN anywhere makes the answer false. The sides are
// compared as given, without standardizing them first.
bool rectsNearlyEqual(const Rect& a, const Rect& b) {
  return std::abs(a.x - b.x) < 1 && std::abs(a.y - b.y) < 1 && std::abs(a.width - b.width) < 1 &&
         std::abs(a.height - b.height) < 1;
}

CaptureSize framePixelSize(const LiveCaptureFrame& frame) {
  if (frame.image)
    return CaptureSize{static_cast<double>(frame.image->width), static_cast<double>(frame.image->height)};
  if (frame.pixelBuffer) {
    return CaptureSize{static_cast<double>(frame.pixelBuffer->width), static_cast<double>(frame.pixelBuffer->height)};
  }
  return CaptureSize{};
}

bool isReadableBGRA(const Image& image) { return image.format == PixelFormat::bgra32 && image.isWellFormed(); }

// Accepts other formats than BGRA too; for those the row length is checked against the buffer's
// size but not against the width.
bool pixelBufferHoldsItsRows(const Image& buffer) {
  if (buffer.width <= 0 || buffer.height <= 0 || !buffer.pixels || buffer.bytesPerRow == 0) return false;
  auto height = static_cast<std::size_t>(buffer.height);
  // Keeps the product on the next line from overflowing and passing for a small size.
  if (buffer.bytesPerRow > std::numeric_limits<std::size_t>::max() / height) return false;
  if (buffer.pixels->size() < buffer.bytesPerRow * height) return false;
  return buffer.format != PixelFormat::bgra32 || buffer.bytesPerRow >= static_cast<std::size_t>(buffer.width) * 4;
}

std::optional<Image> makeImageFromPixelBuffer(const Image& buffer) {
  if (!isReadableBGRA(buffer)) return std::nullopt;
  return buffer;
}

std::optional<std::vector<std::uint8_t>> redrawPixels(const Image& image) {
  // libyuv takes strides as int, so a longer row could not be handed to it.
  if (!isReadableBGRA(image) || image.bytesPerRow > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  auto count = packedByteCount(image.width, image.height);
  // The packed stride, 4 x width, has to fit an int as well.
  if (!count || image.width > std::numeric_limits<int>::max() / 4) return std::nullopt;
  std::vector<std::uint8_t> bytes(*count);
  int dstStride = image.width * 4;
  auto srcStride = static_cast<int>(image.bytesPerRow);
  const std::uint8_t* src = image.pixels->data();
  // These two alpha kinds have colours not yet multiplied by alpha. ARGBAttenuate does that: a
  // colour of 200 with alpha 128 becomes about 100. The other kinds are copied as they are, and
  // those without alpha then get 255.
  if (image.alpha == AlphaInfo::first || image.alpha == AlphaInfo::last) {
    libyuv::ARGBAttenuate(src, srcStride, bytes.data(), dstStride, image.width, image.height);
  } else {
    libyuv::ARGBCopy(src, srcStride, bytes.data(), dstStride, image.width, image.height);
    if (!image.hasAlpha()) setOpaque(bytes);
  }
  return bytes;
}

std::optional<Image> redrawImage(const Image& image) {
  auto bytes = redrawPixels(image);
  if (!bytes) return std::nullopt;
  // The label holds for a source without alpha too: its fourth bytes are 255 by now, and
  // multiplying by full alpha changes no colour.
  return packedImage(image.width, image.height, std::move(*bytes), AlphaInfo::premultipliedFirst);
}

std::optional<Image> cropImage(const Image& image, const Rect& rect) {
  if (!isReadableBGRA(image)) return std::nullopt;
  // Rounded outward first, then clipped to the picture: in one 100 wide, x 95.5 with width 10
  // becomes 95 to 106 and then 95 to 100, five columns. Clipping also brings the values into the
  // range of the casts below.
  Rect cut = rectIntersection(rectIntegral(rect),
                              Rect{0, 0, static_cast<double>(image.width), static_cast<double>(image.height)});
  if (rectIsEmpty(cut)) return std::nullopt;
  auto x = static_cast<std::int32_t>(cut.x);
  auto y = static_cast<std::int32_t>(cut.y);
  auto width = static_cast<std::int32_t>(cut.width);
  auto height = static_cast<std::int32_t>(cut.height);
  auto rowBytes = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> bytes(rowBytes * static_cast<std::size_t>(height));
  // Copied row by row because the source's rows may be longer than their pixels, while the copy is
  // packed.
  for (std::int32_t row = 0; row < height; ++row) {
    std::memcpy(bytes.data() + static_cast<std::size_t>(row) * rowBytes,
                image.row(y + row) + static_cast<std::size_t>(x) * 4, rowBytes);
  }
  return packedImage(width, height, std::move(bytes), image.alpha);
}

std::optional<Image> makeFrameImage(const LiveCaptureFrame& frame) {
  if (frame.image) return frame.image;
  if (frame.pixelBuffer) return makeImageFromPixelBuffer(*frame.pixelBuffer);
  return std::nullopt;
}

std::optional<Image> makePreviewImage(const LiveCaptureFrame& frame, PreviewBounds bounds, PreviewBuffers* buffers) {
  auto image = makeFrameImage(frame);
  // With bounds below 1, or a picture that cannot be read as BGRA, whatever makeFrameImage gave
  // goes back unscaled.
  if (!image || !isReadableBGRA(*image) || bounds.width < 1 || bounds.height < 1) return image;
  if (image->width <= bounds.width && image->height <= bounds.height) {
    if (image->hasAlpha()) return image;
    // The shared pixels must not be written to, so the opaque bytes go into a copy.
    auto bytes = redrawPixels(*image);
    if (!bytes) return std::nullopt;
    return packedImage(image->width, image->height, std::move(*bytes), image->alpha);
  }
  // The smaller ratio makes both sides fit: 3000 x 1000 within 1000 x 1000 gives a third, so 1000
  // x 333.
  const double scale = std::min(double(bounds.width) / image->width, double(bounds.height) / image->height);
  // The lower limit matters for very thin pictures: 4000 x 1 within 400 x 400 would round to a
  // height of 0.
  const auto width = std::clamp<std::int32_t>(static_cast<std::int32_t>(std::lround(image->width * scale)), 1,
                                              bounds.width);
  const auto height = std::clamp<std::int32_t>(static_cast<std::int32_t>(std::lround(image->height * scale)), 1,
                                               bounds.height);
  if (image->bytesPerRow > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  // Without a pool, each call allocates a fresh buffer.
  auto acquire = [](FrameBufferPool* pool, std::size_t size) {
    return pool ? pool->acquire(size) : std::make_shared<std::vector<std::uint8_t>>(size);
  };
  // libyuv averages whole boxes only when it halves or quarters a picture exactly; at other ratios
  // it samples, so that a 2.2x reduction drops whole columns of text. A reduction of 2x or more
  // therefore first halves or quarters the picture, and the rest, less than 2x for windows up to
  // eight times the preview, is interpolated.
  std::int32_t factor = 1;
  while (factor < 4 && image->width / (factor * 2) >= width && image->height / (factor * 2) >= height) factor *= 2;
  // For example, 4400 x 2200 within 1000 x 1000 aims at 1000 x 500. Halving leaves 2200 x 1100 and
  // quartering 1100 x 550, both still large enough, so the factor is 4 and the second pass goes
  // from 1100 x 550 to 1000 x 500.
  const std::int32_t reducedWidth = image->width / factor;
  const std::int32_t reducedHeight = image->height / factor;
  // True only with a factor above 1, as a picture that gets here exceeds the bounds on at least
  // one side. One of the two passes below therefore writes the result in every case.
  const bool exact = reducedWidth == width && reducedHeight == height;
  std::shared_ptr<std::vector<std::uint8_t>> bytes = acquire(buffers ? &buffers->previews : nullptr,
                                                             std::size_t(width) * std::size_t(height) * 4);
  const std::uint8_t* source = image->pixels->data();
  auto sourceStride = static_cast<int>(image->bytesPerRow);
  std::shared_ptr<std::vector<std::uint8_t>> reduced;
  if (factor > 1) {
    // When the box pass already hits the final size, it writes straight into the result and needs
    // no buffer in between.
    reduced = exact ? bytes
                    : acquire(buffers ? &buffers->halves : nullptr,
                              std::size_t(reducedWidth) * std::size_t(reducedHeight) * 4);
    if (libyuv::ARGBScale(source, sourceStride, image->width, image->height, reduced->data(), reducedWidth * 4,
                          reducedWidth, reducedHeight, libyuv::kFilterBox) != 0) {
      return std::nullopt;
    }
    // The second pass reads the reduced picture from here on, whose rows are packed.
    source = reduced->data();
    sourceStride = reducedWidth * 4;
  }
  if (!exact && libyuv::ARGBScale(source, sourceStride, reducedWidth, reducedHeight, bytes->data(), width * 4, width,
                                  height, libyuv::kFilterBilinear) != 0) {
    return std::nullopt;
  }
  if (!image->hasAlpha()) setOpaque(*bytes);
  return Image::makeBGRA(width, height, std::shared_ptr<const std::vector<std::uint8_t>>(std::move(bytes)),
                         image->alpha);
}

}  // namespace quillmere
