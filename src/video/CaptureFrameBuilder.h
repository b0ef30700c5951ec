#pragma once

// Turns one admitted capture sample into a LiveCaptureFrame. The builders use only their
// arguments; the capture service passes in the few pieces of its state they need.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/Clock.h"
#include "base/Image.h"
#include "base/Json.h"
#include "platform/CaptureSource.h"
#include "video/LiveCaptureFrame.h"
#include "video/LiveCaptureMode.h"

namespace quillmere {

// Where the sample's picture lies on screen: the sample's own screen rectangle, else `fallback`,
// else (0, 0, width, height).
Rect sampleScreenRect(const std::optional<CaptureFrameInfo>& frameInfo, const std::optional<Rect>& fallback,
                      std::int32_t width, std::int32_t height);

// The scales that may map `rect` (points) onto the picture `bounds` (pixels), largest first.
std::vector<double> cropScaleCandidates(const Rect& rect, const Rect& bounds, double contentScale, double scaleFactor);

// The part of the picture the window's content covers, when that is not the whole picture: the
// content rectangle (else the bounding rectangle) at the largest candidate scale that keeps it
// within the picture's size and leaves some of it in the picture.
std::optional<Rect> contentRectCrop(const CaptureFrameInfo& frameInfo, const Rect& bounds);

// Window mode: the sample's buffer, taken as it is and shared. Nothing in simulator mode, when the
// frame information asks for a crop, or when the buffer does not hold its rows.
std::optional<LiveCaptureFrame> makeWindowFrame(const Image& pixelBuffer,
                                                const std::optional<CaptureFrameInfo>& frameInfo,
                                                const std::optional<Rect>& fallbackScreenFrame, LiveCaptureMode mode,
                                                std::uint64_t arrivalNanoseconds, const Clock& clock);

// The image path: crops (simulator analyses first in simulator mode, then the content rectangle),
// cuts, and redraws or clears the background; the screen rectangle, which tells where the
// window's content lies on screen, follows the crop.
LiveCaptureFrame makeImageFrame(const Image& image, const std::optional<CaptureFrameInfo>& frameInfo,
                                const std::optional<Rect>& fallbackScreenFrame, LiveCaptureMode mode,
                                CaptureSize lastPublishedSimulatorSize, double cgImageMilliseconds,
                                std::uint64_t arrivalNanoseconds, const Clock& clock);

}  // namespace quillmere
