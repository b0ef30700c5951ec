#pragma once

// Window capture on an X11 display through XCB.
//
// Windows: the client windows the window manager lists (_NET_CLIENT_LIST_STACKING, else
// _NET_CLIENT_LIST), topmost first, desktop-type windows left out; without such a list, the mapped
// top-level InputOutput windows that are not override-redirect (or the client inside each, found by
// WM_STATE). A window's ID is its X window ID and its frame is its inside in root coordinates; one
// point is one pixel. Screens are the RandR monitors (the primary one is the main screen), or the
// whole root window when RandR has none.
//
// Pictures come from the window's own pixmap: the window is redirected (automatic Composite
// redirection), so parts covered by other windows or off screen are captured too. Keeping a window
// redirected costs the display a copy of everything it draws, so a stream reads a window that
// repaints nearly every frame straight from the screen while nothing covers it and it lies wholly
// on screen, and redirects it again as soon as that changes or its repainting stops; what it
// draws while covered before that comes back with its next repaint. Pixels are read through a
// MIT-SHM segment, or with plain GetImage where shared memory is unavailable (a remote display).
// Windows of depth 32 keep their alpha; depth 24 windows are opaque. Other depths and pixel
// layouts are refused with an error.
//
// Streams: a stream's operations run on its own worker thread, which also reads the window, each
// with its own display connection; samples are posted to the output queue from that thread. The
// worker waits on that connection for events: Damage (what was drawn into the window), the
// structure of the window and of the top-level windows (moves, resizes, maps, restacking), and,
// when the pointer is drawn, the pointer's moves over the window, its crossings of the window's
// edge and its changes of shape. It reads when an event tells of a change: at once, or about one
// frame interval after the last read when that is later (at most 60 reads a second on average), so
// a change is read soon after it lands and nothing is asked of the display while nothing happens.
// What changed comes from Damage: only the rows drawn into are read again (all of them without
// shared memory), and without Damage the window is read every frame interval. A sample is delivered
// only when the picture, the window's position or the pointer over it changed since the last sample
// handed to the output (comparing only what was drawn into); a picture skipped because the consumer
// is behind is delivered once the consumer takes one. A sample's `displayTimeNanoseconds` is when
// the read that made it began. Its picture is a frame buffer of the stream's own, reused once every
// copy of the sample's Image is gone. At most eight exist at once: while all of them are held, the
// stream reads nothing, and what changed meanwhile is read once one comes back. A second of
// stillness lets go of the buffers kept for reuse, and so does stopping the stream. A destroyed
// window, or a lost display connection, stops the stream and is reported once through the stop
// callback. A window that is unmapped (minimised) yields no samples until it is shown again; a
// still of it fails.
//
// Limits of X11 against the CaptureSource contract:
// - `includesChildWindows`: the window's X subwindows are always part of its picture (they are its
//   content); its transient windows (dialogs, menus) are separate top-level windows and are never
//   drawn in. `boundingRect` therefore equals `contentRect`.
// - `showsCursor` needs the XFIXES extension; without it the pointer is not drawn. The pointer's
//   moves over a subwindow that takes its own motion events, or over a window that covers the
//   window, raise no event here: the pointer drawn in follows them with the next change.
// - `ignoresShadowsSingleWindow` has nothing to do: the client window carries no shadow or frame.
// - `queueDepth` is held to 1 or 2.
// - Without a compositing manager, a window redirected for the first time while covered shows its
//   background where it was covered until its application repaints (it is sent Expose events at
//   once). A still keeps the window redirected for the life of the source (one redirection, however
//   many stills), so later stills and a stream started after it are whole; a stream of the window
//   takes that redirection over.

#include <memory>
#include <string>

#include "platform/CaptureSource.h"

namespace quillmere {

class SerialQueue;
class X11SourceCore;

class X11CaptureSource final : public CaptureSource {
 public:
  struct Options {
    // False reads every picture with GetImage; tests use it to cover that path.
    bool useSharedMemory = true;
  };

  // `displayName` as for XOpenDisplay; empty means $DISPLAY.
  explicit X11CaptureSource(std::string displayName = {});
  X11CaptureSource(std::string displayName, Options options);
  ~X11CaptureSource() override;

  X11CaptureSource(const X11CaptureSource&) = delete;
  X11CaptureSource& operator=(const X11CaptureSource&) = delete;

  // Completions run on the source's own thread.
  void shareableWindows(
      std::function<void(Result<std::vector<CaptureWindow>, CaptureSourceError>)> completion) override;
  std::vector<CaptureScreen> screens() override;
  std::optional<CaptureScreen> mainScreen() override;
  CaptureContentFilter makeWindowFilter(const CaptureWindow& window) override;
  std::shared_ptr<CaptureStream> makeStream(const CaptureContentFilter& filter,
                                            const CaptureStreamConfiguration& configuration,
                                            StopHandler didStopWithError) override;
  void captureImage(const CaptureContentFilter& filter, const CaptureStreamConfiguration& configuration,
                    std::function<void(Result<Image, CaptureSourceError>)> completion) override;

 private:
  std::shared_ptr<X11SourceCore> core_;
  // Last, so it is shut down (and its pending completions run) before the core goes.
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace quillmere
