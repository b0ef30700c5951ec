#pragma once

#include <optional>

#include "base/Image.h"
#include "base/Json.h"

namespace quillmere {

// Per-stage cost of building one captured frame, in milliseconds of uptime.
struct LiveCaptureFrameTiming {
  double cgImageMilliseconds = 0;      // converting the sample's buffer into an image; 0 without conversion
  double cropMilliseconds = 0;         // cutting the crop out of the image; 0 when no crop was attempted
  double materializeMilliseconds = 0;  // producing the frame's own pixels (redraw or background clearing)
  double totalMilliseconds = 0;        // from the start of the read that took the picture (else the
                                       // sample's arrival) to the finished frame
  bool usesDirectPixelBuffer = false;  // the frame carries `pixelBuffer` rather than `image`

  bool operator==(const LiveCaptureFrameTiming&) const = default;
};

// One captured picture of the streamed window. A frame carries exactly one of `image` (it went
// through image conversion, cropping or redrawing) and `pixelBuffer` (the capture buffer, taken
// as it came; capture sources never write into a buffer they handed out).
struct LiveCaptureFrame {
  std::optional<Image> image;
  std::optional<Image> pixelBuffer;
  // Where the content lies on screen, in points of the global display space.
  Rect screenFrame;
  LiveCaptureFrameTiming timing;
  // What `pixelBuffer` changed since an earlier picture of the stream, as its source told.
  std::optional<PictureChange> change;
};

}  // namespace quillmere
