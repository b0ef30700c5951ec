#pragma once

// The Current Activity panel of the Connect tab without its widgets: which window it shows, its
// header, the empty preview, the live-view status row and where the preview picture goes.

#include <optional>
#include <string>
#include <vector>

#include "app/ReadinessRow.h"
#include "host/HostCoordinator.h"
#include "platform/Geometry.h"

namespace quillmere {

// The window being streamed: the first listed window with the selected id while the stream is
// starting or live; none otherwise, or when that window is no longer listed.
std::optional<MirrorWindow> mirroredWindow(const LiveStreamStatus& stream, const std::vector<MirrorWindow>& windows,
                                           std::optional<std::uint32_t> selectedWindowID);

struct CurrentActivityHeader {
  // The application's icon takes the symbol's place when there is one.
  bool showsApplicationIcon = false;
  std::string systemImage;
  std::string title;
  std::string subtitle;

  bool operator==(const CurrentActivityHeader&) const = default;
};
CurrentActivityHeader currentActivityHeader(const std::optional<MirrorWindow>& window, bool hasApplicationIcon);

// What the preview area shows without a picture.
struct EmptyPreview {
  std::string systemImage;
  std::string title;
  std::string detail;

  bool operator==(const EmptyPreview&) const = default;
};
EmptyPreview emptyPreview(const std::optional<MirrorWindow>& window);

ReadinessRow liveViewStatusRow(const LiveStreamStatus& stream);

// The preview's frame and the picture's place in it, in points.
inline constexpr double kPreviewCornerRadius = 8;
inline constexpr double kPreviewPictureCornerRadius = 6;
inline constexpr double kPreviewPictureInset = 10;
inline constexpr double kEmptyPreviewInset = 16;
inline constexpr double kCurrentActivityMinimumHeight = 500;
inline constexpr double kPreviewAreaMinimumHeight = 320;

// The picture scaled up or down to fit `area` less the inset on every side, keeping its aspect
// ratio, centred; relative to the area's top-left corner. Empty when nothing fits.
Rect fittedPreviewRect(Size picture, Size area, double inset = kPreviewPictureInset);

}  // namespace quillmere
