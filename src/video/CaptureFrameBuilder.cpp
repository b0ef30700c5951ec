#include "video/CaptureFrameBuilder.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "video/CapturePixels.h"
#include "video/SimulatorFrameAnalysis.h"

namespace quillmere {

namespace {

double millisecondsBetween(std::uint64_t start, std::uint64_t end) {
  return end >= start ? static_cast<double>(end - start) / 1'000'000.0 : 0.0;
}

// Where the frame information puts the window's content in the picture, in pixels, before it is
// cut to the picture: the content rectangle (else the bounding rectangle) at the largest candidate
// scale that leaves some of it in the picture. The content is never larger than the picture it
// was captured into, so a scale that would make it so (the other side's ratio of content
// letterboxed in the picture) is passed over, unless no scale gives content that fits.
std::optional<Rect> placedContent(const CaptureFrameInfo& frameInfo, const Rect& bounds) {
  double contentScale = frameInfo.contentScale.value_or(1);
  double scaleFactor = frameInfo.scaleFactor.value_or(1);
  // Content rectangles are in points of the picture: one that lies within the picture at its own
  // scale is where it says. A window smaller than the picture, drawn 1:1 and centred, would
  // otherwise be taken at the scale that stretches it to the picture's edges.
  if (const auto& content = frameInfo.contentRect; content && std::isfinite(scaleFactor) && scaleFactor > 0) {
    Rect scaled{content->x * scaleFactor, content->y * scaleFactor, content->width * scaleFactor,
                content->height * scaleFactor};
    if (scaled.width > 0 && scaled.height > 0 && scaled.x > -1 && scaled.y > -1 &&
        scaled.x + scaled.width - bounds.width < 1 && scaled.y + scaled.height - bounds.height < 1) {
      return rectIntegral(scaled);
    }
  }
  for (const auto& candidate : {frameInfo.contentRect, frameInfo.boundingRect}) {
    if (!candidate) continue;
    const Rect& r = *candidate;
    std::optional<Rect> oversized;
    for (double s : cropScaleCandidates(r, bounds, contentScale, scaleFactor)) {
      Rect scaled{r.x * s, r.y * s, r.width * s, r.height * s};
      Rect placed = rectIntegral(scaled);
      Rect crop = rectIntersection(placed, bounds);
      if (!(crop.width > 0) || !(crop.height > 0)) continue;
      bool fits = std::abs(scaled.width) - bounds.width < 1 && std::abs(scaled.height) - bounds.height < 1;
      if (fits) return placed;
      if (!oversized) oversized = placed;
    }
    if (oversized) return oversized;
  }
  return std::nullopt;
}

}  // namespace

Rect sampleScreenRect(const std::optional<CaptureFrameInfo>& frameInfo, const std::optional<Rect>& fallback,
                      std::int32_t width, std::int32_t height) {
  if (frameInfo && frameInfo->screenRect) return *frameInfo->screenRect;
  if (fallback) return *fallback;
  return Rect{0, 0, static_cast<double>(width), static_cast<double>(height)};
}

std::vector<double> cropScaleCandidates(const Rect& rect, const Rect& bounds, double contentScale, double scaleFactor) {
  std::vector<double> values{contentScale, scaleFactor};
  if (rect.width > 0) values.push_back(bounds.width / rect.width);
  if (rect.height > 0) values.push_back(bounds.height / rect.height);
  values.push_back(1);
  std::erase_if(values, [](double value) { return !std::isfinite(value) || !(value > 0); });
  std::sort(values.begin(), values.end(), std::greater<>());
  std::vector<double> kept;
  for (double value : values) {
    bool duplicate = std::any_of(kept.begin(), kept.end(), [&](double k) { return std::abs(k - value) < 0.001; });
    if (!duplicate) kept.push_back(value);
  }
  return kept;
}

std::optional<Rect> contentRectCrop(const CaptureFrameInfo& frameInfo, const Rect& bounds) {
  auto content = placedContent(frameInfo, bounds);
  if (!content) return std::nullopt;
  Rect crop = rectIntersection(*content, bounds);
  if (rectsNearlyEqual(crop, bounds)) return std::nullopt;
  return crop;
}

std::optional<LiveCaptureFrame> makeWindowFrame(const Image& pixelBuffer,
                                                const std::optional<CaptureFrameInfo>& frameInfo,
                                                const std::optional<Rect>& fallbackScreenFrame, LiveCaptureMode mode,
                                                std::uint64_t arrivalNanoseconds, const Clock& clock) {
  if (mode == LiveCaptureMode::simulator) return std::nullopt;
  Rect screenFrame = sampleScreenRect(frameInfo, fallbackScreenFrame, pixelBuffer.width, pixelBuffer.height);
  Rect bounds{0, 0, static_cast<double>(pixelBuffer.width), static_cast<double>(pixelBuffer.height)};
  if (frameInfo && contentRectCrop(*frameInfo, bounds)) return std::nullopt;

  // The sample's buffer becomes the frame's as it is: a capture source never writes into a buffer
  // it has handed out, and the encoder reads any row length, so a copy would only cost time.
  if (!pixelBufferHoldsItsRows(pixelBuffer)) return std::nullopt;

  LiveCaptureFrame frame;
  frame.pixelBuffer = pixelBuffer;
  frame.screenFrame = screenFrame;
  if (frameInfo) frame.change = frameInfo->change;
  frame.timing.totalMilliseconds = millisecondsBetween(arrivalNanoseconds, clock.uptimeNanoseconds());
  frame.timing.usesDirectPixelBuffer = true;
  return frame;
}

LiveCaptureFrame makeImageFrame(const Image& image, const std::optional<CaptureFrameInfo>& frameInfo,
                                const std::optional<Rect>& fallbackScreenFrame, LiveCaptureMode mode,
                                CaptureSize lastPublishedSimulatorSize, double cgImageMilliseconds,
                                std::uint64_t arrivalNanoseconds, const Clock& clock) {
  const std::int32_t width = image.width;
  const std::int32_t height = image.height;
  const Rect bounds{0, 0, static_cast<double>(width), static_cast<double>(height)};
  const bool simulator = mode == LiveCaptureMode::simulator;

  LiveCaptureFrame frame;
  frame.screenFrame = sampleScreenRect(frameInfo, fallbackScreenFrame, width, height);
  frame.timing.cgImageMilliseconds = cgImageMilliseconds;

  std::optional<Rect> crop;
  if (simulator) crop = findSimulatorCrop(image);
  if (!crop && frameInfo) crop = contentRectCrop(*frameInfo, bounds);

  if (!crop) {
    std::uint64_t redrawStart = clock.uptimeNanoseconds();
    frame.image = redrawImage(image).value_or(image);
    std::uint64_t end = clock.uptimeNanoseconds();
    frame.timing.materializeMilliseconds = millisecondsBetween(redrawStart, end);
    frame.timing.totalMilliseconds = millisecondsBetween(arrivalNanoseconds, end);
    return frame;
  }

  Rect chosen = simulator ? snapSimulatorCrop(*crop, lastPublishedSimulatorSize, width, height) : *crop;
  std::uint64_t cutStart = clock.uptimeNanoseconds();
  Rect cutRect = rectIntersection(rectIntegral(chosen), bounds);
  auto cut = cropImage(image, cutRect);
  std::uint64_t cutEnd = clock.uptimeNanoseconds();

  if (cut) {
    frame.timing.cropMilliseconds = millisecondsBetween(cutStart, cutEnd);
    std::uint64_t materializeStart = clock.uptimeNanoseconds();
    auto finished = simulator ? clearLightBackground(*cut) : redrawImage(*cut);
    frame.image = finished ? std::move(*finished) : std::move(*cut);
    std::uint64_t end = clock.uptimeNanoseconds();
    frame.timing.materializeMilliseconds = millisecondsBetween(materializeStart, end);

    // The screen rectangle (points) is where the window's content lies on screen, unless it is
    // only the picture's own size; the crop (pixels) is mapped through the part of the picture it
    // covers. A letterboxed or scaled-down picture (a small window, a resize not yet applied to
    // the capture) thus still maps onto the window's true rectangle.
    const Rect screen = frame.screenFrame;
    const bool screenIsThePicture = !(frameInfo && frameInfo->screenRect) && !fallbackScreenFrame;
    std::optional<Rect> content = frameInfo ? placedContent(*frameInfo, bounds) : std::nullopt;
    const Rect area = screenIsThePicture || !content ? bounds : *content;
    auto pixelsPerPoint = [](double pixels, double points) {
      double scale = points > 0 ? pixels / points : 1.0;
      return std::isfinite(scale) && scale > 0 ? scale : 1.0;
    };
    const double sx = pixelsPerPoint(area.width, screen.width);
    const double sy = pixelsPerPoint(area.height, screen.height);
    frame.screenFrame = Rect{screen.x + (cutRect.x - area.x) / sx, screen.y + (cutRect.y - area.y) / sy,
                             cutRect.width / sx, cutRect.height / sy};
    frame.timing.totalMilliseconds = millisecondsBetween(arrivalNanoseconds, end);
    return frame;
  }

  frame.image = redrawImage(image).value_or(image);
  std::uint64_t end = clock.uptimeNanoseconds();
  frame.timing.cropMilliseconds = millisecondsBetween(cutStart, end);
  frame.timing.materializeMilliseconds = millisecondsBetween(cutEnd, end);
  frame.timing.totalMilliseconds = millisecondsBetween(arrivalNanoseconds, end);
  return frame;
}

}  // namespace quillmere
