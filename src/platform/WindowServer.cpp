/*
 * Turns a bounds dictionary into a rectangle and finds the window at a point by walking the window
 * list in its given order, returning the first match. The answer is therefore topmost only if
 * copyWindowInfo lists windows front to back. The last two methods give fixed answers: false, and
 * no value.
 */
#include "platform/WindowServer.h"

#include <cmath>

namespace quillmere {

std::optional<Rect> rectFromBoundsDictionary(const WindowBoundsDictionary& dictionary) {
  double values[4];
  const char* keys[4] = {"X", "Y", "Width", "Height"};
  for (int i = 0; i < 4; ++i) {
    auto found = dictionary.find(keys[i]);
    if (found == dictionary.end() || !std::isfinite(found->second)) return std::nullopt;
    values[i] = found->second;
  }
  return Rect{values[0], values[1], values[2], values[3]};
}

std::optional<WindowAtPoint> WindowServer::topmostWindowAt(Point point, std::int32_t excludedProcessID) {
  auto entries = copyWindowInfo(window_list::onScreenOnly | window_list::excludeDesktopElements,
                                window_list::nullWindowID);
  if (!entries) return std::nullopt;
  for (const WindowListEntry& entry : *entries) {
    auto number = windowListInteger<std::uint32_t>(entry, window_list::number);
    const std::int64_t* layer = windowListValue<std::int64_t>(entry, window_list::layer);
    auto bounds = windowListBounds(entry);
    if (!number || !layer || !bounds) continue;
    // A window without a process still takes clicks; one whose process is not a process id takes part in
    // nothing.
    auto processID = windowListInteger<std::int32_t>(entry, window_list::ownerPID);
    // An entry with no owner key passes with an empty processID; one whose owner key yields no
    // 32-bit integer is dropped.
    if (!processID && entry.count(window_list::ownerPID)) continue;
    const double* alpha = windowListValue<double>(entry, window_list::alpha);
    // A missing alpha counts as visible, while zero, negative and NaN are skipped. An empty
    // processID never equals excludedProcessID, so a window without an owner can still match.
    if (*layer != window_list::normalLayer || (alpha && !(*alpha > 0)) || processID == excludedProcessID) continue;
    if (containsPoint(*bounds, point)) return WindowAtPoint{*number, processID, *bounds};
  }
  return std::nullopt;
}

bool WindowServer::raiseWindow(std::uint32_t) { return false; }

std::optional<bool> WindowServer::holdsKeyboardFocus(std::uint32_t) { return std::nullopt; }

}  // namespace quillmere
