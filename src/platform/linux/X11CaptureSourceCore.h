#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/linux/X11CaptureDisplay.h"
#include "platform/linux/X11CaptureSource.h"

namespace quillmere {

// The source's own display connection, for the window list, the screens and stills. Stills leave
// their window redirected on it, so a later picture of a covered window is whole, until a stream
// of that window takes the redirection over.
class X11SourceCore {
 public:
  X11SourceCore(std::string displayName, X11CaptureSource::Options options)
      : displayName(std::move(displayName)), options(options) {}

  // Call with `mutex` held.
  Result<x11capture::X11CaptureDisplay*, CaptureSourceError> connection();

  // A picture of the window, once; redirects it first, for good. A window resized between reading
  // its size and its pixels is read again.
  Result<x11capture::RenderedPicture, CaptureSourceError> captureOnce(xcb_window_t window,
                                                                      const CaptureStreamConfiguration& configuration);

  // A stream of the window redirects it on its own connection now: the still's redirection goes,
  // so that the stream alone decides how the window is read, and stills taken while the stream
  // watches it leave none behind (a window kept redirected here would be composited onto the
  // screen at every paint, for nothing, while the stream reads it straight from the screen).
  void streamWatches(xcb_window_t window);
  void streamLeaves(xcb_window_t window);

  const std::string displayName;
  const X11CaptureSource::Options options;
  std::mutex mutex;
  std::unique_ptr<x11capture::X11CaptureDisplay> display;
  // Windows a still redirected on `display`.
  std::set<xcb_window_t> stilled;
  // Windows a stream watches, once per stream.
  std::multiset<xcb_window_t> streamed;
};

}  // namespace quillmere
