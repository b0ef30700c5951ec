#pragma once

// What window capture needs of the platform: the list of capturable windows, a capture stream of
// one window that delivers samples onto a queue of the caller's choosing, and single screenshots.
//
// Threads: every operation of a source or stream may be called from any thread. Every completion
// and the stop callback may run on any thread, including the caller's own thread before the call
// that started them returns; callers never hold a lock across a call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "base/Image.h"
#include "base/Json.h"
#include "base/Result.h"

namespace quillmere {

// A failure reported by the capture backend, passed on unchanged to whoever started the work.
// `code` is the backend's own (an X error code, an errno value, ...); `message` is its text.
struct CaptureSourceError {
  std::int64_t code = 0;
  std::string message;

  bool operator==(const CaptureSourceError&) const = default;
};

// A width and height; pixels or points as the field says.
struct CaptureSize {
  double width = 0;
  double height = 0;

  bool operator==(const CaptureSize&) const = default;
};

// One window that can be captured. `frame` is in points of the global display space.
struct CaptureWindow {
  std::uint32_t windowID = 0;
  Rect frame;

  bool operator==(const CaptureWindow&) const = default;
};

// One display: its frame in the same space as window frames, and its pixels per point.
struct CaptureScreen {
  Rect frame;
  double backingScaleFactor = 1;

  bool operator==(const CaptureScreen&) const = default;
};

// What a stream or screenshot shows: exactly one window, without the desktop around it.
// `contentRect` is the window's content in points (may be empty: callers then use the window's
// frame); `pointPixelScale` is the pixels per point of the window's content.
struct CaptureContentFilter {
  std::uint32_t windowID = 0;
  Rect contentRect;
  double pointPixelScale = 1;

  bool operator==(const CaptureContentFilter&) const = default;
};

// How a stream or screenshot renders the window. The backend honours every field:
// - `width` x `height`: the size of each delivered picture in pixels (both positive);
// - `scalesToFit` with `preservesAspectRatio`: a window larger than that size is scaled down into
//   it keeping its aspect ratio, a smaller one is drawn 1:1 (never scaled up); either way it is
//   centred, the unused part of the picture is transparent, and the frame info's content
//   rectangle tells where the window landed;
// - `minimumFrameInterval`: at most one sample per `value / timescale` seconds;
// - `queueDepth`: at most this many samples delivered to the output queue and not yet handled;
//   when the consumer falls behind, newer pictures are skipped, never queued up;
// - `includesChildWindows`: the window's child and transient windows are part of the picture;
// - `showsCursor`: the pointer is drawn in when it is over the window;
// - `ignoresShadowsSingleWindow`, `ignoresGlobalClipSingleWindow`: no shadow; a window partly off
//   screen or covered by others is still captured whole;
// - `shouldBeOpaque`: false keeps the window's own alpha in the picture.
struct CaptureStreamConfiguration {
  bool includesChildWindows = true;
  std::int32_t width = 320;
  std::int32_t height = 240;
  std::int64_t minimumFrameIntervalValue = 1;
  std::int32_t minimumFrameIntervalTimescale = 60;
  PixelFormat pixelFormat = PixelFormat::bgra32;
  std::int32_t queueDepth = 2;
  bool scalesToFit = true;
  bool preservesAspectRatio = true;
  bool showsCursor = true;
  bool ignoresShadowsSingleWindow = true;
  bool ignoresGlobalClipSingleWindow = true;
  bool shouldBeOpaque = false;

  bool operator==(const CaptureStreamConfiguration&) const = default;
};

// The state of the picture a sample carries. Only `complete` and `started` carry a usable picture.
enum class CaptureFrameStatus : std::int64_t {
  complete = 0,   // a new picture
  idle = 1,       // nothing changed since the last sample
  blank = 2,      // the window shows nothing
  suspended = 3,  // capture is paused
  started = 4,    // the first picture of the stream
  stopped = 5,    // the stream has stopped
};

// What a backend tells about one sample. Every entry is optional: an absent entry is unknown.
// `status` is the raw integer (a backend may report a value outside CaptureFrameStatus).
// Rectangles: `contentRect` is where the window's content lies in the picture, in points of the
// picture (its pixels divided by `scaleFactor`), and `contentScale` is the factor by which that
// content was scaled to fit the picture; `scaleFactor` is the pixels per point of the window's
// display; `boundingRect` is the extent of everything captured (the window with its child windows),
// in points of the picture; `screenRect` is the window's rectangle on screen in points of the
// global display space. `displayTimeNanoseconds` is when the picture was taken: the start of the
// read that made it (monotonic clock, as systemClock's uptime).
struct CaptureFrameInfo {
  std::optional<std::int64_t> status;
  std::optional<Rect> contentRect;
  std::optional<double> contentScale;
  std::optional<double> scaleFactor;
  std::optional<Rect> boundingRect;
  std::optional<Rect> screenRect;
  std::optional<std::uint64_t> displayTimeNanoseconds;
  // What the picture changed since the stream's picture before it, when the source knows.
  std::optional<PictureChange> change;

  bool operator==(const CaptureFrameInfo&) const = default;
};

// One sample of a stream. `imageBuffer` is the picture (BGRA, any bytes per row; the consumer may
// keep it as long as it likes, so the backend never writes into it afterwards, and may reuse its
// memory only once every copy of the Image is gone); absent when the sample carries no picture.
// A backend may have only so many pictures of a stream at once: while the consumer holds all of
// them, newer pictures are skipped, as when the queue is full, until one is let go.
// `frameInfo` is absent when the backend attached no information.
struct CaptureSample {
  std::optional<Image> imageBuffer;
  std::optional<CaptureFrameInfo> frameInfo;
};

// One capture stream of one window, made by CaptureSource::makeStream. Operations may be called
// from any thread; each completion is called exactly once.
class CaptureStream {
 public:
  using Completion = std::function<void(Result<void, CaptureSourceError>)>;
  using SampleHandler = std::function<void(CaptureSample)>;

  virtual ~CaptureStream() = default;

  // Installs the one screen-sample output: every sample is handed to `handler` by a task posted
  // to `queue`, in capture order. A sample counts against the queue depth from its posting until
  // the handler returns. Fails when an output is already installed.
  virtual Result<void, CaptureSourceError> addOutput(std::shared_ptr<Executor> queue, SampleHandler handler) = 0;
  // Removes the output; samples already posted to the queue still run. Fails when none is installed.
  virtual Result<void, CaptureSourceError> removeOutput() = 0;

  // Starts producing samples. Fails when the window cannot be captured (gone, not redirectable).
  virtual void startCapture(Completion completion) = 0;
  // Stops producing samples; the completion comes after the last sample was posted. The stop
  // callback of makeStream is not called for a stop asked for here.
  virtual void stopCapture(Completion completion) = 0;

  // Switches the running stream to another window without interrupting it.
  virtual void updateContentFilter(CaptureContentFilter filter, Completion completion) = 0;
  // Applies a new configuration to the running stream; samples after the completion use it.
  // On failure the stream goes on with the configuration it had.
  virtual void updateConfiguration(CaptureStreamConfiguration configuration, Completion completion) = 0;
};

class CaptureSource {
 public:
  using StopHandler = std::function<void(CaptureSourceError)>;

  virtual ~CaptureSource() = default;

  // Every capturable window, on screen or not (minimised, on another workspace), in the system's
  // stacking order, desktop and root windows left out. Fails when the list cannot be read (no
  // display connection, capture not permitted).
  virtual void shareableWindows(
      std::function<void(Result<std::vector<CaptureWindow>, CaptureSourceError>)> completion) = 0;

  // The displays in the system's order, and the main one (absent when there is no display).
  virtual std::vector<CaptureScreen> screens() = 0;
  virtual std::optional<CaptureScreen> mainScreen() = 0;

  // The single-window filter for a window of the latest list.
  virtual CaptureContentFilter makeWindowFilter(const CaptureWindow& window) = 0;

  // A stream of the filter's window, not yet started; never null. `didStopWithError` is called at
  // most once, when the stream stops by itself (the window was destroyed, the display connection
  // was lost).
  virtual std::shared_ptr<CaptureStream> makeStream(const CaptureContentFilter& filter,
                                                    const CaptureStreamConfiguration& configuration,
                                                    StopHandler didStopWithError) = 0;

  // One picture of the filter's window rendered as the configuration says (queue depth and frame
  // interval do not apply).
  virtual void captureImage(const CaptureContentFilter& filter, const CaptureStreamConfiguration& configuration,
                            std::function<void(Result<Image, CaptureSourceError>)> completion) = 0;
};

}  // namespace quillmere
