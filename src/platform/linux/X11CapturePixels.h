#pragma once

// The pixel work of X11 capture, apart from the display: copying a window's pixels into a frame,
// drawing the pointer in, rendering a picture as a stream's configuration asks, planning which
// rows a read takes, and telling whether a picture changed where the window was drawn into.
// Every function here works only on its arguments.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/FrameMemory.h"
#include "base/Image.h"
#include "platform/CaptureSource.h"

namespace quillmere::x11capture {

// Pictures and windows beyond this are refused rather than allocated; no real one comes near.
constexpr std::int64_t kLargestSide = 16384;

CaptureSourceError plainError(int code, std::string message);

bool rectsOverlap(const Rect& a, const Rect& b);
// The smallest rectangle holding both; `b` alone when there is no `a`.
Rect unitedRect(const std::optional<Rect>& a, const Rect& b);
// `rect` in coordinates whose origin is `origin`'s corner.
Rect offsetBy(const Rect& rect, const Rect& origin);

// Rows [first, first + count) of a window's pixels.
struct RowSpan {
  std::int32_t first = 0;
  std::int32_t count = 0;

  bool operator==(const RowSpan&) const = default;
};

// A window's pixels as read, 4 bytes a pixel in memory order B, G, R, A (or X). `pixels` is the
// first of `rows`, the rows held: all of them, but for a band (see X11CaptureDisplay::grab).
struct RawPicture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t bytesPerRow = 0;
  std::uint8_t* pixels = nullptr;
  bool hasAlpha = false;
  RowSpan rows{0, height};
};

// The pointer's picture, premultiplied ARGB words, placed by its top-left corner in root coordinates.
struct CursorPicture {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint32_t> argb;
  std::uint32_t serial = 0;  // changes with the pointer's shape

  bool sameAs(const CursorPicture& other) const {
    return x == other.x && y == other.y && width == other.width && height == other.height && serial == other.serial;
  }
  Rect frame() const { return Rect{double(x), double(y), double(width), double(height)}; }
};

// Copies `bytes` of pixels (whole pixels) with every alpha made opaque, 16 bytes at a time: the
// one pass a picture of an opaque window takes between the display's memory and its frame.
// `target` may be `source`.
void copyOpaque(std::uint8_t* target, const std::uint8_t* source, std::size_t bytes);

// Draws the pointer over the pixels of a window whose frame is `windowFrame` (root coordinates),
// where the two overlap.
void drawCursor(RawPicture& picture, const Rect& windowFrame, const CursorPicture& cursor);

// The band of whole rows of a window `height` rows high that holds every changed rectangle (what of
// them lies in the window).
RowSpan rowsOf(const std::vector<Rect>& changed, std::int32_t height);

// The band of rows that holds both; an empty one adds nothing.
RowSpan unitedRows(const RowSpan& a, const RowSpan& b);

// How many rows of `rowBytes` a read through a segment of at most `largestBand` bytes takes at a
// time, for a window `height` rows high: at least one, at most all.
std::int32_t rowsPerBand(std::size_t rowBytes, std::int32_t height, std::size_t largestBand);

// Whether `now` holds the same pixels as `before` in every changed rectangle (pictures of one
// size). A change is rarely a single row, so every `sampledRowStep`-th row is compared first, which
// finds most changes after a fraction of the comparison; the rows between only when those match.
bool samePixelsWhere(const Image& now, const Image& before, const std::vector<Rect>& changed,
                     std::int32_t sampledRowStep);

bool isValidConfiguration(const CaptureStreamConfiguration& configuration);
CaptureSourceError invalidConfigurationError(const CaptureStreamConfiguration& configuration);

struct RenderedPicture {
  Image image;
  CaptureFrameInfo info;
  bool isWholeWindow = false;  // the picture is the window's pixels 1:1, nothing around them
};

// The frame information of a complete picture of a window at `windowFrame` whose content lies at
// `content` in the picture, taken now.
CaptureFrameInfo frameInfoFor(const Rect& windowFrame, const Rect& content, double contentScale);

// The window's pixels rendered as the configuration asks, into a buffer from `pool`; `picture`
// is only read. `scratch` holds the window with the pointer drawn in when a picture is scaled.
Result<RenderedPicture, CaptureSourceError> render(const RawPicture& picture, const Rect& windowFrame,
                                                   const std::optional<CursorPicture>& cursor,
                                                   const CaptureStreamConfiguration& configuration,
                                                   FrameBufferPool& pool, std::vector<std::uint8_t>& scratch);

}  // namespace quillmere::x11capture
