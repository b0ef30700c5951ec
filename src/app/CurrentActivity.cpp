/*
 * Derives the Current Activity panel from the stream status and the window list. mirroredWindow
 * picks the window, and its optional result decides between the real texts and the "No App
 * Selected" ones in the header and the empty preview. The status row depends on the stream alone.
 */
#include "app/CurrentActivity.h"

#include <algorithm>

#include "app/AppLocale.h"
#include "app/ShownName.h"
#include "base/Localized.h"
#include "control/MirrorWindowValues.h"

namespace quillmere {

std::optional<MirrorWindow> mirroredWindow(const LiveStreamStatus& stream, const std::vector<MirrorWindow>& windows,
                                           std::optional<std::uint32_t> selectedWindowID) {
  // A selection alone is not enough: without a running stream no window counts as mirrored.
  if (!stream.isRunning() || !selectedWindowID) return std::nullopt;
  if (const MirrorWindow* window = findWindow(windows, *selectedWindowID)) return *window;
  return std::nullopt;
}

CurrentActivityHeader currentActivityHeader(const std::optional<MirrorWindow>& window, bool hasApplicationIcon) {
  if (!window)
    return {false, "macwindow", localized("No App Selected"), localized("Choose an app from a paired device.")};
  // A window without a title is headed by its application's name.
  return {hasApplicationIcon, isSimulatorWindow(*window) ? "iphone" : "macwindow",
          shownName(window->title.empty() ? window->applicationName : window->title),
          shownText(listLabel(*window), kShownSentenceCharacters)};
}

EmptyPreview emptyPreview(const std::optional<MirrorWindow>& window) {
  if (!window) {
    return {"macwindow.badge.plus", localized("No App Selected"), localized("Choose an app from a paired device.")};
  }
  return {"camera.viewfinder", localized("Preview Unavailable"), localized("The connection is active.")};
}

// stream.text is shown as a name while starting or live, but as a whole message after a failure,
// hence the different length limits.
ReadinessRow liveViewStatusRow(const LiveStreamStatus& stream) {
  switch (stream.kind) {
    case LiveStreamStatus::Kind::starting:
      return {localized("Starting Live View"), localizedWithArgument("Preparing %@.", shownName(stream.text)),
              "dot.radiowaves.left.and.right", NamedColor::orange};
    case LiveStreamStatus::Kind::live:
      return {localized("Live"), localizedWithArgument("%@ is available on connected devices.", shownName(stream.text)),
              "checkmark.circle.fill", NamedColor::green};
    case LiveStreamStatus::Kind::failed:
      return {localized("Live View Failed"), shownText(stream.text, kShownSentenceCharacters),
              "exclamationmark.triangle.fill", NamedColor::red};
    case LiveStreamStatus::Kind::idle:
      break;
  }
  return {localized("Live View Idle"), localized("No app is currently being mirrored."), "viewfinder",
          NamedColor::secondary};
}

Rect fittedPreviewRect(Size picture, Size area, double inset) {
  double width = area.width - 2 * inset;
  double height = area.height - 2 * inset;
  // Negated comparisons also reject NaN, and this guards the divisions below against zero sizes.
  if (!(picture.width > 0) || !(picture.height > 0) || !(width > 0) || !(height > 0)) return {};
  // The tighter side sets the scale. A 1920 by 1080 picture in a 500 by 320 area with inset 10 has
  // 480 by 300 to fill: the scale is 0.25, the size 480 by 270, the position 10, 25.
  double scale = std::min(width / picture.width, height / picture.height);
  Size fitted{picture.width * scale, picture.height * scale};
  return {inset + (width - fitted.width) / 2, inset + (height - fitted.height) / 2, fitted.width, fitted.height};
}

}  // namespace quillmere
