/*
 * Turns pixels read from a window into a finished 32-bit BGRA picture of the configured size, with
 * helpers for rectangles, row spans and comparing pictures within changed areas. The main path is
 * render: it checks the configuration, works out where the content goes, takes a buffer from the
 * pool, then either copies the window in one pass or clears the buffer and places the content in
 * it. On both paths the pointer is blended in and alpha forced to opaque where needed, without
 * writing to the window's own pixels. The functions keep no state between calls: the pool and the
 * scratch bytes belong to the caller.
 */
#include "platform/linux/X11CapturePixels.h"

#include <fmt/format.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/Clock.h"

namespace quillmere::x11capture {

CaptureSourceError plainError(int code, std::string message) { return CaptureSourceError{code, std::move(message)}; }

// The comparisons are strict, so rectangles that merely share an edge do not overlap: one spanning
// 0 to 10 and one starting at 10 give false.
bool rectsOverlap(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// An empty `a` yields `b`, so a running union can start from nothing. The result is a bounding box
// and takes in the gap between the two: {0,0,10,10} and {20,5,10,10} give {0,0,30,15}.
Rect unitedRect(const std::optional<Rect>& a, const Rect& b) {
  if (!a) return b;
  const double left = std::min(a->x, b.x);
  const double top = std::min(a->y, b.y);
  const double right = std::max(a->x + a->width, b.x + b.width);
  const double bottom = std::max(a->y + a->height, b.y + b.height);
  return Rect{left, top, right - left, bottom - top};
}

// Only the origin's corner counts, not its size: a rectangle at 110,220 seen from one at 100,200
// lands at 10,20.
Rect offsetBy(const Rect& rect, const Rect& origin) {
  return Rect{rect.x - origin.x, rect.y - origin.y, rect.width, rect.height};
}

// Copies pixels with alpha set to 255. `target` may be the same address as `source`, since each
// group is read in full before it is written, but the two must not overlap in any other way.
void copyOpaque(std::uint8_t* target, const std::uint8_t* source, std::size_t bytes) {
  using Lanes = std::uint32_t __attribute__((vector_size(16)));
  constexpr Lanes kOpaque = {0xff000000u, 0xff000000u, 0xff000000u, 0xff000000u};
  std::size_t done = 0;
  for (; done + sizeof(Lanes) <= bytes; done += sizeof(Lanes)) {
    Lanes lanes;
    // Going through memcpy lets either pointer have any alignment.
    std::memcpy(&lanes, source + done, sizeof lanes);
    lanes |= kOpaque;
    std::memcpy(target + done, &lanes, sizeof lanes);
  }
  // The pixels that do not fill a 16-byte group: 24 bytes take one group and then two single
  // pixels. A remainder below 4 bytes is not copied.
  for (; done + 4 <= bytes; done += 4) {
    std::uint32_t pixel;
    std::memcpy(&pixel, source + done, 4);
    pixel |= 0xff000000u;
    std::memcpy(target + done, &pixel, 4);
  }
}

// Blends the pointer in place, moving it from root coordinates to the window's and skipping
// whatever falls outside the picture.
void drawCursor(RawPicture& picture, const Rect& windowFrame, const CursorPicture& cursor) {
  const auto originX = static_cast<std::int32_t>(windowFrame.x);
  const auto originY = static_cast<std::int32_t>(windowFrame.y);
  for (std::int32_t cy = 0; cy < cursor.height; ++cy) {
    std::int32_t y = cursor.y + cy - originY;
    if (y < 0 || y >= picture.height) continue;
    std::uint8_t* row = picture.pixels + std::size_t(y) * picture.bytesPerRow;
    for (std::int32_t cx = 0; cx < cursor.width; ++cx) {
      std::int32_t x = cursor.x + cx - originX;
      if (x < 0 || x >= picture.width) continue;
      std::uint32_t source = cursor.argb[std::size_t(cy) * cursor.width + cx];
      unsigned alpha = source >> 24;
      if (alpha == 0) continue;
      std::uint8_t* pixel = row + std::size_t(x) * 4;
      // Lowest byte first, which is the B, G, R, A order of the picture's bytes.
      const unsigned sourceChannels[4] = {source & 0xff, (source >> 8) & 0xff, (source >> 16) & 0xff, alpha};
      for (int c = 0; c < 4; ++c) {
        // The pointer's colours are already multiplied by its alpha, so only the pixel beneath is
        // weighed; 127 rounds to nearest. A channel of 100 at alpha 128 over 200 gives 100 + (200
        // * 127 + 127) / 255 = 200. Alpha goes the same way, so 255 beneath stays 255. The cap
        // keeps a colour larger than its alpha from wrapping round.
        pixel[c] = static_cast<std::uint8_t>(
            std::min(255u, sourceChannels[c] + (pixel[c] * (255 - alpha) + 127) / 255));
      }
    }
  }
}

RowSpan rowsOf(const std::vector<Rect>& changed, std::int32_t height) {
  // These starting values are inside out, so with no rectangle in range both ends clamp to
  // `height` and the span has zero rows.
  double top = height;
  double bottom = 0;
  for (const Rect& rect : changed) {
    // One wholly above or below the window (the pointer's, away from it) holds none of its rows.
    if (rect.y >= height || rect.y + rect.height <= 0) continue;
    top = std::min(top, rect.y);
    bottom = std::max(bottom, rect.y + rect.height);
  }
  // Rounds outwards so that partly touched rows are included: a rectangle at y 10.4 of height 5.2
  // gives first 10 and end 16, six rows. `first` is also the lower bound for `end`, so the count
  // cannot be negative.
  auto first = std::clamp(static_cast<std::int32_t>(std::floor(top)), 0, height);
  auto end = std::clamp(static_cast<std::int32_t>(std::ceil(bottom)), first, height);
  return RowSpan{first, end - first};
}

RowSpan unitedRows(const RowSpan& a, const RowSpan& b) {
  // An empty span is left out entirely, or its `first` would stretch the result.
  if (a.count <= 0) return b;
  if (b.count <= 0) return a;
  const std::int64_t first = std::min(a.first, b.first);
  // The sums are 64-bit so that they cannot overflow. Rows between the spans are included: 10 to
  // 15 with 30 to 40 gives 30 rows from 10.
  const std::int64_t end = std::max(std::int64_t(a.first) + a.count, std::int64_t(b.first) + b.count);
  return RowSpan{std::int32_t(first), std::int32_t(std::min<std::int64_t>(end - first, INT32_MAX))};
}

std::int32_t rowsPerBand(std::size_t rowBytes, std::int32_t height, std::size_t largestBand) {
  if (rowBytes == 0 || height <= 0) return 1;
  // The limit is applied before narrowing to 32 bits. With 7680-byte rows and a largest band of
  // 1048576 bytes this gives 136 rows. At least one row is returned, even if that row alone
  // exceeds `largestBand`.
  return std::clamp<std::int32_t>(std::int32_t(std::min<std::size_t>(largestBand / rowBytes, std::size_t(height))), 1,
                                  height);
}

// Compares the pictures only inside `changed`; differences elsewhere go unnoticed, and an empty
// list counts as the same. `sampledRowStep` affects speed, not the answer.
bool samePixelsWhere(const Image& now, const Image& before, const std::vector<Rect>& changed,
                     std::int32_t sampledRowStep) {
  if (now.width != before.width || now.height != before.height) return false;
  const std::int32_t step = std::max(sampledRowStep, 1);
  const Rect bounds{0, 0, double(now.width), double(now.height)};
  for (const Rect& area : changed) {
    // An area wholly outside would make `right - left` negative, which becomes a huge byte count.
    if (!rectsOverlap(area, bounds)) continue;
    const auto left = static_cast<std::int32_t>(std::max(0.0, std::floor(area.x)));
    const auto top = static_cast<std::int32_t>(std::max(0.0, std::floor(area.y)));
    const auto right = static_cast<std::int32_t>(std::min(bounds.width, std::ceil(area.x + area.width)));
    const auto bottom = static_cast<std::int32_t>(std::min(bounds.height, std::ceil(area.y + area.height)));
    const std::size_t bytes = std::size_t(right - left) * 4;
    auto rowDiffers = [&](std::int32_t y) {
      return std::memcmp(now.row(y) + std::size_t(left) * 4, before.row(y) + std::size_t(left) * 4, bytes) != 0;
    };
    // A sparse first pass finds most real changes early: with step 4 from row 10 it looks at 10,
    // 14, 18 and so on. The second pass compares the rows skipped here, so true still means each
    // row matched.
    for (std::int32_t y = top; y < bottom; y += step) {
      if (rowDiffers(y)) return false;
    }
    for (std::int32_t y = top; y < bottom; ++y) {
      if ((y - top) % step != 0 && rowDiffers(y)) return false;
    }
  }
  return true;
}

bool isValidConfiguration(const CaptureStreamConfiguration& configuration) {
  return configuration.width > 0 && configuration.height > 0 && configuration.width <= kLargestSide &&
         configuration.height <= kLargestSide && configuration.pixelFormat == PixelFormat::bgra32;
}

CaptureSourceError invalidConfigurationError(const CaptureStreamConfiguration& configuration) {
  // The format is looked at first, so a configuration wrong in both ways is reported as ENOTSUP.
  // Otherwise the size is taken to be at fault, so call this only after isValidConfiguration has
  // said no.
  if (configuration.pixelFormat != PixelFormat::bgra32) {
    return plainError(ENOTSUP, "Only 32-bit BGRA pictures can be produced.");
  }
  return plainError(EINVAL, fmt::format("A picture of {} x {} pixels cannot be produced.", configuration.width,
                                        configuration.height));
}

CaptureFrameInfo frameInfoFor(const Rect& windowFrame, const Rect& content, double contentScale) {
  CaptureFrameInfo info;
  info.status = static_cast<std::int64_t>(CaptureFrameStatus::complete);
  info.contentRect = content;
  info.contentScale = contentScale;
  info.scaleFactor = 1;
  info.boundingRect = content;
  info.screenRect = windowFrame;
  // The time is that of this call, when the picture is rendered, not when its pixels were read.
  info.displayTimeNanoseconds = systemClock().uptimeNanoseconds();
  return info;
}

Result<RenderedPicture, CaptureSourceError> render(const RawPicture& picture, const Rect& windowFrame,
                                                   const std::optional<CursorPicture>& cursor,
                                                   const CaptureStreamConfiguration& configuration,
                                                   FrameBufferPool& pool, std::vector<std::uint8_t>& scratch) {
  // Must come before the size arithmetic: a negative side converted to size_t would ask the pool
  // for an enormous buffer.
  if (!isValidConfiguration(configuration)) return fail(invalidConfigurationError(configuration));
  const bool opaque = !picture.hasAlpha || configuration.shouldBeOpaque;

  const std::int32_t width = configuration.width;
  const std::int32_t height = configuration.height;
  const std::size_t bytesPerRow = std::size_t(width) * 4;

  const double scaleX = double(width) / picture.width;
  const double scaleY = double(height) / picture.height;
  std::int32_t contentX = 0;
  std::int32_t contentY = 0;
  std::int32_t contentWidth = width;
  std::int32_t contentHeight = height;
  // Never scaled up: a window smaller than the picture (below the smallest configuration, or
  // while a resize waits for its new configuration) is drawn 1:1 and centred, so its frame
  // information names its true rectangle.
  double contentScale = std::min({scaleX, scaleY, 1.0});
  if (!configuration.scalesToFit) {
    // Without scaling, a larger window is cropped at its right and bottom, and a smaller one sits
    // in the top left corner.
    contentWidth = std::min(width, picture.width);
    contentHeight = std::min(height, picture.height);
    contentScale = 1;
  } else if (configuration.preservesAspectRatio) {
    // A 1600 x 900 window in an 800 x 600 picture has scale 0.5, so its content is 800 x 450 at
    // 0,75. The lower bound of 1 keeps a very thin window from rounding away to nothing.
    contentWidth = std::clamp<std::int32_t>(static_cast<std::int32_t>(std::lround(picture.width * contentScale)), 1,
                                            width);
    contentHeight = std::clamp<std::int32_t>(static_cast<std::int32_t>(std::lround(picture.height * contentScale)), 1,
                                             height);
    contentX = (width - contentWidth) / 2;
    contentY = (height - contentHeight) / 2;
  }
  auto buffer = pool.acquire(bytesPerRow * std::size_t(height));
  RawPicture target{width, height, bytesPerRow, buffer->data(), !opaque};

  // The usual case, a window the size of the picture, is one pass from the display's memory;
  // only a picture with room around the window needs clearing first.
  const bool wholePicture = picture.width == width && picture.height == height && contentWidth == width &&
                            contentHeight == height && picture.bytesPerRow == bytesPerRow;
  if (wholePicture) {
    if (opaque) {
      copyOpaque(buffer->data(), picture.pixels, buffer->size());
    } else {
      std::memcpy(buffer->data(), picture.pixels, buffer->size());
    }
    if (cursor) drawCursor(target, windowFrame, *cursor);
    RenderedPicture rendered;
    rendered.image = Image::makeBGRA(width, height, std::move(buffer));
    rendered.info = frameInfoFor(windowFrame, Rect{0, 0, double(width), double(height)}, 1);
    rendered.isWholeWindow = true;
    return rendered;
  }

  // The window's pixels stay as read, so the pointer goes into a copy of them.
  const std::uint8_t* source = picture.pixels;
  if (cursor && rectsOverlap(cursor->frame(), windowFrame)) {
    // The copy keeps the source's row length, so the calls below work on either one. Drawing
    // before scaling makes the pointer shrink along with the window.
    scratch.resize(picture.bytesPerRow * std::size_t(picture.height));
    std::memcpy(scratch.data(), picture.pixels, scratch.size());
    RawPicture drawn = picture;
    drawn.pixels = scratch.data();
    drawCursor(drawn, windowFrame, *cursor);
    source = scratch.data();
  }
  std::memset(buffer->data(), 0, buffer->size());
  // This tests the configuration rather than `opaque`: around a window without alpha the margins
  // stay transparent unless an opaque picture was asked for.
  if (configuration.shouldBeOpaque) copyOpaque(buffer->data(), buffer->data(), buffer->size());
  std::uint8_t* content = buffer->data() + std::size_t(contentY) * bytesPerRow + std::size_t(contentX) * 4;
  int status = 0;
  if (!configuration.scalesToFit) {
    status = libyuv::ARGBCopy(source, static_cast<int>(picture.bytesPerRow), content, static_cast<int>(bytesPerRow),
                              contentWidth, contentHeight);
  } else {
    status = libyuv::ARGBScale(source, static_cast<int>(picture.bytesPerRow), picture.width, picture.height, content,
                               static_cast<int>(bytesPerRow), contentWidth, contentHeight, libyuv::kFilterBox);
  }
  if (status != 0) return fail(plainError(EIO, "The window's picture could not be scaled."));
  // At equal sizes no filter has run, so the alpha is already right and needs no separate pass.
  const bool scaled = configuration.scalesToFit && (contentWidth != picture.width || contentHeight != picture.height);
  if (opaque) {
    // The window's own alpha bytes are undefined for an opaque window, and the ARGB filters weigh
    // neighbours out of 127 instead of 128, which turns an opaque 255 into 253: either would make
    // an opaque window look translucent to everything that reads its alpha.
    for (std::int32_t y = 0; y < contentHeight; ++y) {
      std::uint8_t* row = content + std::size_t(y) * bytesPerRow;
      copyOpaque(row, row, std::size_t(contentWidth) * 4);
    }
  } else if (scaled) {
    // The alpha is scaled as a plane of its own, for the same reason.
    std::vector<std::uint8_t> alpha(std::size_t(picture.width) * std::size_t(picture.height));
    std::vector<std::uint8_t> scaledAlpha(std::size_t(contentWidth) * std::size_t(contentHeight));
    // Taken from `source`, so the pointer's alpha is included when it was drawn in.
    status = libyuv::ARGBExtractAlpha(source, static_cast<int>(picture.bytesPerRow), alpha.data(), picture.width,
                                      picture.width, picture.height);
    if (status == 0) {
      libyuv::ScalePlane(alpha.data(), picture.width, picture.width, picture.height, scaledAlpha.data(), contentWidth,
                         contentWidth, contentHeight, libyuv::kFilterBilinear);
      // Replaces just the alpha bytes; the colours scaled above stay.
      status = libyuv::ARGBCopyYToAlpha(scaledAlpha.data(), contentWidth, content, static_cast<int>(bytesPerRow),
                                        contentWidth, contentHeight);
    }
    if (status != 0) return fail(plainError(EIO, "The window's picture could not be scaled."));
  }

  RenderedPicture rendered;
  rendered.image = Image::makeBGRA(width, height, std::move(buffer));
  rendered.info = frameInfoFor(windowFrame,
                               Rect{double(contentX), double(contentY), double(contentWidth), double(contentHeight)},
                               contentScale);
  return rendered;
}

}  // namespace quillmere::x11capture
