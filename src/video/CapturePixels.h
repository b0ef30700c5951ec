#pragma once

// Rectangle arithmetic and picture copies shared by capture frame building and the simulator
// analyses. Pictures are BGRA Images; rectangles are in pixels with the origin at the top left.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/FrameMemory.h"
#include "base/Image.h"
#include "base/Json.h"
#include "platform/CaptureSource.h"
#include "video/LiveCaptureFrame.h"

namespace quillmere {

bool rectIsEmpty(const Rect& rect);
// The smallest rectangle with whole-number edges that holds `rect`; empty stays empty.
Rect rectIntegral(const Rect& rect);
// The common part; empty (width and height 0) when there is none.
Rect rectIntersection(const Rect& a, const Rect& b);
// Origin and size each differ by less than one pixel.
bool rectsNearlyEqual(const Rect& a, const Rect& b);

// The width and height of the frame's image, else of its pixel buffer, else 0 by 0.
CaptureSize framePixelSize(const LiveCaptureFrame& frame);

// True when the picture is BGRA and holds every row its sizes promise.
bool isReadableBGRA(const Image& image);

// True when a sample's buffer holds every row its sizes promise (for BGRA: rows of at least
// 4 x width bytes).
bool pixelBufferHoldsItsRows(const Image& buffer);
// The sample's buffer as an image, sharing its pixels; nothing when it is not readable BGRA.
std::optional<Image> makeImageFromPixelBuffer(const Image& buffer);
// A private, tightly packed copy with premultiplied alpha (opaque when the source has no alpha).
std::optional<Image> redrawImage(const Image& image);
// The bytes of that copy, for callers that go on changing them.
std::optional<std::vector<std::uint8_t>> redrawPixels(const Image& image);
// A private copy of the part of the picture inside `rect` made integral; nothing when that part is
// empty or the picture is not readable.
std::optional<Image> cropImage(const Image& image, const Rect& rect);

// The frame's picture as an image: its image, else its pixel buffer when that is BGRA.
std::optional<Image> makeFrameImage(const LiveCaptureFrame& frame);
// The largest picture a preview may be, in pixels.
struct PreviewBounds {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The buffers previews are made in, reused so that a preview a few times a second costs no
// allocation: the previews themselves, and the halved picture a large reduction passes through.
struct PreviewBuffers {
  explicit PreviewBuffers(std::size_t keptPreviews) : previews(keptPreviews) {}
  FrameBufferPool previews;
  FrameBufferPool halves{1};
};

// The frame's picture for a preview on screen: scaled down, keeping its aspect ratio, to fit
// `bounds`, in a buffer of its own (from `buffers` when given); a picture that fits already is
// shared as it is, but for one without alpha, whose fourth bytes a copy sets. A reduction of 2x to 8x averages every
// source pixel, so that text and fine lines do not break up.
std::optional<Image> makePreviewImage(const LiveCaptureFrame& frame, PreviewBounds bounds,
                                      PreviewBuffers* buffers = nullptr);

}  // namespace quillmere
