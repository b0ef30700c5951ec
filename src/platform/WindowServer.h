#pragma once

// The window server's list of windows, front to back, each entry a dictionary keyed by the
// window-list keys below. Backends fill in what their desktop knows; readers check each value's
// type, so a missing or mistyped value is an ordinary case, not an error.
//
// Coordinates: bounds are in global points with the origin at the top-left corner of the primary
// display and y growing downwards; a window's bounds are its client area (without the frame a
// window manager draws), the same rectangle that capture and input use.
//
// Threads: any thread. topmostWindowAt, raiseWindow and holdsKeyboardFocus are meant for the input
// path: raiseWindow waits (briefly, bounded) for the desktop to have done it, so it is not for the
// main thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/Json.h"
#include "platform/Geometry.h"

namespace quillmere {

// Options of a window-list request; combine with |.
namespace window_list {
inline constexpr std::uint32_t onScreenOnly = 1;
// Just the window given as the relative window.
inline constexpr std::uint32_t includingWindow = 8;
inline constexpr std::uint32_t excludeDesktopElements = 16;
// No relative window.
inline constexpr std::uint32_t nullWindowID = 0;

// Keys of an entry and their value types.
inline constexpr std::string_view number = "kCGWindowNumber";          // integer, unsigned 32-bit
inline constexpr std::string_view ownerName = "kCGWindowOwnerName";    // text
inline constexpr std::string_view ownerPID = "kCGWindowOwnerPID";      // integer, signed 32-bit
inline constexpr std::string_view layer = "kCGWindowLayer";            // integer
inline constexpr std::string_view bounds = "kCGWindowBounds";          // dictionary with X, Y, Width, Height
inline constexpr std::string_view alpha = "kCGWindowAlpha";            // double, 0 to 1
inline constexpr std::string_view name = "kCGWindowName";              // text
inline constexpr std::string_view isOnscreen = "kCGWindowIsOnscreen";  // Boolean
// The startup-notification id of the launch that opened the window; text, only where it has one.
inline constexpr std::string_view startupID = "kQuillmereWindowStartupID";

// Window layers the backends report: ordinary windows sit on layer 0.
inline constexpr std::int64_t normalLayer = 0;
inline constexpr std::int64_t floatingLayer = 3;
inline constexpr std::int64_t dockLayer = 20;
inline constexpr std::int64_t statusLayer = 25;
inline constexpr std::int64_t popUpMenuLayer = 101;
inline constexpr std::int64_t desktopLayer = -2147483623;
}  // namespace window_list

// A bounds dictionary: "X", "Y", "Width" and "Height".
using WindowBoundsDictionary = std::map<std::string, double>;

using WindowListValue = std::variant<std::int64_t, double, bool, std::string, WindowBoundsDictionary>;
using WindowListEntry = std::map<std::string, WindowListValue, std::less<>>;

inline WindowBoundsDictionary boundsDictionary(const Rect& rect) {
  return {{"X", rect.x}, {"Y", rect.y}, {"Width", rect.width}, {"Height", rect.height}};
}

// The rectangle of a bounds dictionary; nothing unless all four members are there and finite.
std::optional<Rect> rectFromBoundsDictionary(const WindowBoundsDictionary& dictionary);

// A value of the entry when it has type T, else null.
template <class T>
const T* windowListValue(const WindowListEntry& entry, std::string_view key) {
  auto found = entry.find(key);
  return found == entry.end() ? nullptr : std::get_if<T>(&found->second);
}

// An integer value of the entry when it fits the type wanted.
template <class T>
std::optional<T> windowListInteger(const WindowListEntry& entry, std::string_view key) {
  const std::int64_t* value = windowListValue<std::int64_t>(entry, key);
  if (!value || !std::in_range<T>(*value)) return std::nullopt;
  return static_cast<T>(*value);
}

// The entry's bounds; nothing when they are missing, mistyped or not finite.
inline std::optional<Rect> windowListBounds(const WindowListEntry& entry) {
  const WindowBoundsDictionary* bounds = windowListValue<WindowBoundsDictionary>(entry, window_list::bounds);
  return bounds ? rectFromBoundsDictionary(*bounds) : std::nullopt;
}

// The window that takes a click at a point.
struct WindowAtPoint {
  std::uint32_t number = 0;
  // Nothing for a window whose process is not known.
  std::optional<std::int32_t> processID;
  Rect bounds;
  bool operator==(const WindowAtPoint&) const = default;
};

class WindowServer {
 public:
  // How long raiseWindow waits for the window to be in front.
  static constexpr double raisePatience = 0.25;

  virtual ~WindowServer() = default;

  // The windows the options select, front to back (every window, off screen too, unless
  // `onScreenOnly`); nothing when the request fails.
  virtual std::optional<std::vector<WindowListEntry>> copyWindowInfo(std::uint32_t options,
                                                                     std::uint32_t relativeToWindow) = 0;

  // The frontmost on-screen window of the normal layer with some opacity whose bounds hold the
  // point, windows of `excludedProcessID` left out; nothing when none does or the list cannot be
  // read. This reads the whole list; a backend that knows the stacking order answers from it.
  virtual std::optional<WindowAtPoint> topmostWindowAt(Point point, std::int32_t excludedProcessID);

  // Activates the window itself and brings it above the others, then waits at most raisePatience
  // for it to be so. True once no other window stands above it; false when that could not be seen
  // (a backend that cannot raise single windows does nothing and answers false).
  virtual bool raiseWindow(std::uint32_t windowNumber);
  // Whether keys posted now go to the window: the keyboard focus is on it or on a window inside it.
  // Nothing when the backend cannot tell (this default).
  virtual std::optional<bool> holdsKeyboardFocus(std::uint32_t windowNumber);
};

}  // namespace quillmere
