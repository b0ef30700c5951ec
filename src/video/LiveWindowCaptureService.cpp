/*
 * Captures one window as a stream and hands its pictures to a frame handler. start finds the
 * window and makes the stream, then installs its state in a task on the output queue. Samples
 * arrive on that queue in processSample, which parks a refused one for a later retry and passes an
 * admitted one to buildFrame; simulator frames go through `simulatorGate_` before deliver.
 * Callbacks of the source post back to the queue before they change state. Late ones are
 * recognized by `streamSerial_`, which names the stream, and `configurationGeneration_`, which
 * names its current setup.
 */
#include "video/LiveWindowCaptureService.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/Localized.h"
#include "video/CaptureFrameBuilder.h"
#include "video/CapturePixels.h"

namespace quillmere {

namespace {

// The two caps work together: a square picture is limited by its area, to 2000 x 2000, and a 16:9
// one by its long side, to 2560 x 1440.
constexpr double kMaximumCapturePixels = 4'000'000;
constexpr double kMaximumCaptureLongSide = 2560;
// These minimums are applied after the caps, to each side on its own.
constexpr std::int32_t kMinimumConfigurationWidth = 320;
constexpr std::int32_t kMinimumConfigurationHeight = 240;
// Smaller size changes are rounding noise of a window that did not really resize.
constexpr double kReconfigurationThresholdPixels = 2;
// How long a held simulator frame waits before it is taken from the gate by timer; a newer frame
// cancels the wait.
constexpr double kHeldSimulatorFrameFlushSeconds = 0.25;
// How often a refused sample asks admission again: the capture's shortest frame interval.
constexpr double kRefusedSampleRetrySeconds = 1.0 / 60;

// Converting NaN or a number outside the target's range to an integer is undefined in C++, hence
// the 0 and the clamp. The fraction is cut off: 719.9 becomes 719.
std::int32_t truncatedInt(double value) {
  if (std::isnan(value)) return 0;
  value = std::clamp(value, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                     static_cast<double>(std::numeric_limits<std::int32_t>::max()));
  return static_cast<std::int32_t>(value);
}

// The larger of 1 and the two scales; values that are not numbers do not count.
double captureScale(double filterScale, double screenScale) {
  double scale = 1;
  if (filterScale > scale) scale = filterScale;
  if (screenScale > scale) scale = screenScale;
  return scale;
}

// The left and top edges belong to the rectangle, the right and bottom ones do not, so a point on
// the border of two adjoining screens lies in just one. Taking the minimum and maximum allows for
// negative sides.
bool contains(const Rect& rect, double x, double y) {
  double minX = std::min(rect.x, rect.x + rect.width);
  double maxX = std::max(rect.x, rect.x + rect.width);
  double minY = std::min(rect.y, rect.y + rect.height);
  double maxY = std::max(rect.y, rect.y + rect.height);
  return x >= minX && x < maxX && y >= minY && y < maxY;
}

// When the sample's picture was taken: the start of the source's read when it tells one on this
// clock, else the sample's arrival. The read itself, and a wait between reads, are part of the
// picture's age as a phone sees it.
std::uint64_t sampleTakenAt(const CaptureSample& sample, std::uint64_t arrival) {
  // A time later than the arrival is ignored, as the picture's age would come out negative.
  if (sample.frameInfo && sample.frameInfo->displayTimeNanoseconds &&
      *sample.frameInfo->displayTimeNanoseconds <= arrival) {
    return *sample.frameInfo->displayTimeNanoseconds;
  }
  return arrival;
}

// Returns a copy, which callers keep after the list of windows is gone.
std::optional<CaptureWindow> findWindow(const std::vector<CaptureWindow>& windows, std::uint32_t windowID) {
  auto it = std::find_if(windows.begin(), windows.end(),
                         [&](const CaptureWindow& w) { return w.windowID == windowID; });
  if (it == windows.end()) return std::nullopt;
  return *it;
}

struct WindowConfiguration {
  CaptureStreamConfiguration configuration;
  double scale = 1;
};

// The scale is the largest of 1, the filter's and that of the screen the window is on. The size
// comes from the filter's content, or from the window's frame when that is empty. A window of 800
// x 600 points at scale 2 is asked for at 1600 x 1200, within both caps.
WindowConfiguration configurationForWindow(CaptureSource& source, const CaptureWindow& window,
                                           const CaptureContentFilter& filter, bool excludesChildWindows) {
  double scale = captureScale(filter.pointPixelScale,
                              LiveWindowCaptureService::screenScale(window.frame, source.screens(),
                                                                    source.mainScreen()));
  const Rect& size = rectIsEmpty(filter.contentRect) ? window.frame : filter.contentRect;
  CaptureSize pixels = LiveWindowCaptureService::pixelSize(CaptureSize{std::abs(size.width), std::abs(size.height)},
                                                           scale);
  return WindowConfiguration{LiveWindowCaptureService::makeStreamConfiguration(excludesChildWindows, pixels), scale};
}

// Taken from the finished configuration, after truncation and minimums, so that later comparisons
// are between sizes as they are requested.
CaptureSize configuredSize(const CaptureStreamConfiguration& configuration) {
  return CaptureSize{static_cast<double>(configuration.width), static_cast<double>(configuration.height)};
}

}  // namespace

std::string localizedDescription(LiveCaptureError error) {
  switch (error) {
    case LiveCaptureError::streamUnavailable:
      return localized("There is no active capture stream to update.");
    case LiveCaptureError::windowUnavailable:
      return localized("The selected window is no longer available to ScreenCaptureKit.");
  }
  return {};
}

// The service's own errors are put into words here; an error of the capture source brings its own
// message.
std::string localizedDescription(const LiveCaptureFailure& failure) {
  if (const auto* own = std::get_if<LiveCaptureError>(&failure)) return localizedDescription(*own);
  return std::get<CaptureSourceError>(failure).message;
}

// Scales both sides by one factor, so the shape is kept but for rounding. For 1600 x 1200 points
// at scale 2, the sides are 3200 x 2400; the long side asks for a factor of 0.8, the area for
// about 0.72, and the smaller one gives 2309 x 1732.
CaptureSize LiveWindowCaptureService::pixelSize(CaptureSize points, double scale) {
  // Sizes that are not numbers count as 1 and absurd ones are bounded, so the result is always a
  // finite size within the caps.
  auto side = [](double value) { return value >= 1 ? std::min(value, 1e9) : 1.0; };
  double width = side(points.width * scale);
  double height = side(points.height * scale);
  double longSideFactor = std::min(1.0, kMaximumCaptureLongSide / std::max(1.0, std::max(width, height)));
  double areaFactor = std::sqrt(kMaximumCapturePixels / std::max(1.0, width * height));
  // The area factor exceeds 1 for small pictures, but the long side's is at most 1, so nothing is
  // enlarged. Rounding down afterwards keeps the result under both caps.
  double factor = std::min(longSideFactor, areaFactor);
  return CaptureSize{std::floor(width * factor), std::floor(height * factor)};
}

CaptureStreamConfiguration LiveWindowCaptureService::makeStreamConfiguration(bool excludesChildWindows,
                                                                             CaptureSize pixelSize) {
  CaptureStreamConfiguration configuration;
  configuration.includesChildWindows = !excludesChildWindows;
  // Each side is raised separately, so a request can differ in shape from its window: 100 x 50
  // becomes 320 x 240.
  configuration.width = std::max(kMinimumConfigurationWidth, truncatedInt(pixelSize.width));
  configuration.height = std::max(kMinimumConfigurationHeight, truncatedInt(pixelSize.height));
  // Together with the timescale, at least 1/60 s between frames. kRefusedSampleRetrySeconds
  // repeats this interval and has to follow when it changes.
  configuration.minimumFrameIntervalValue = 1;
  configuration.minimumFrameIntervalTimescale = 60;
  configuration.pixelFormat = PixelFormat::bgra32;
  configuration.queueDepth = 2;
  configuration.scalesToFit = true;
  configuration.preservesAspectRatio = true;
  configuration.showsCursor = true;
  configuration.ignoresShadowsSingleWindow = true;
  configuration.ignoresGlobalClipSingleWindow = true;
  configuration.shouldBeOpaque = false;
  return configuration;
}

// The window's centre decides, so a window across two screens takes the scale of the one that
// holds its middle. If no screen holds it, the main screen's scale is used, and without a main
// screen 1.
double LiveWindowCaptureService::screenScale(const Rect& windowFrame, const std::vector<CaptureScreen>& screens,
                                             const std::optional<CaptureScreen>& mainScreen) {
  double centreX = windowFrame.x + windowFrame.width / 2;
  double centreY = windowFrame.y + windowFrame.height / 2;
  for (const auto& screen : screens) {
    if (contains(screen.frame, centreX, centreY)) return screen.backingScaleFactor;
  }
  return mainScreen ? mainScreen->backingScaleFactor : 1.0;
}

// A sample that tells no status counts as usable; one that tells it must be complete or started.
bool LiveWindowCaptureService::isUsableFrame(const std::optional<CaptureFrameInfo>& frameInfo) {
  if (!frameInfo || !frameInfo->status) return true;
  auto status = *frameInfo->status;
  return status == static_cast<std::int64_t>(CaptureFrameStatus::complete) ||
         status == static_cast<std::int64_t>(CaptureFrameStatus::started);
}

// The service has to be owned by a shared_ptr: its callbacks hold weak_from_this(), which would be
// empty otherwise, and they would then do nothing.
std::shared_ptr<LiveWindowCaptureService> LiveWindowCaptureService::create(std::shared_ptr<CaptureSource> source,
                                                                           std::shared_ptr<Executor> outputQueue,
                                                                           Clock& clock) {
  return std::shared_ptr<LiveWindowCaptureService>(
      new LiveWindowCaptureService(std::move(source), std::move(outputQueue), clock));
}

LiveWindowCaptureService::LiveWindowCaptureService(std::shared_ptr<CaptureSource> source,
                                                   std::shared_ptr<Executor> outputQueue, Clock& clock)
    : source_(std::move(source)), outputQueue_(std::move(outputQueue)), clock_(clock) {}

LiveWindowCaptureService::~LiveWindowCaptureService() {
  cancelHeldSimulatorFrameFlush();
  dropRefusedSample();
  // Nothing else can reach the stream now; leave no capture running behind.
  if (stream_) {
    (void)stream_->removeOutput();
    // The result is ignored, as no service is left to act on it.
    stream_->stopCapture([](Result<void, CaptureSourceError>) {});
  }
}

// Looks the window up first and goes on in beginStream once the list is there. The callback holds
// the service weakly: if the service is gone by then, it ends without calling `completion`.
void LiveWindowCaptureService::start(std::uint32_t windowID, LiveCaptureMode mode, bool excludesChildWindows,
                                     ShouldProcessFrame shouldProcessFrame, FrameHandler onFrame, StopHandler onStop,
                                     std::function<void(Result<void, LiveCaptureFailure>)> completion) {
  std::weak_ptr<LiveWindowCaptureService> weak = weak_from_this();
  source_->shareableWindows(
      [weak, windowID, mode, excludesChildWindows, shouldProcessFrame = std::move(shouldProcessFrame),
       onFrame = std::move(onFrame), onStop = std::move(onStop),
       completion = std::move(completion)](Result<std::vector<CaptureWindow>, CaptureSourceError> windows) mutable {
        auto self = weak.lock();
        if (!self) return;
        if (!windows.ok()) {
          completion(fail(windows.error()));
          return;
        }
        auto window = findWindow(windows.value(), windowID);
        if (!window) {
          completion(fail(LiveCaptureError::windowUnavailable));
          return;
        }
        self->beginStream(*window, mode, excludesChildWindows, std::move(shouldProcessFrame), std::move(onFrame),
                          std::move(onStop), std::move(completion));
      });
}

void LiveWindowCaptureService::beginStream(const CaptureWindow& window, LiveCaptureMode mode, bool excludesChildWindows,
                                           ShouldProcessFrame shouldProcessFrame, FrameHandler onFrame,
                                           StopHandler onStop,
                                           std::function<void(Result<void, LiveCaptureFailure>)> completion) {
  std::weak_ptr<LiveWindowCaptureService> weak = weak_from_this();
  CaptureContentFilter filter = source_->makeWindowFilter(window);
  WindowConfiguration made = configurationForWindow(*source_, window, filter, excludesChildWindows);
  // Each stream gets its own number, which its callbacks carry. They are heeded only while
  // `streamSerial_` has the same value, so nothing from an earlier stream gets through.
  std::uint64_t serial = ++lastStreamSerial_;

  auto stream = source_->makeStream(filter, made.configuration, [weak, serial](CaptureSourceError error) {
    auto self = weak.lock();
    if (!self) return;
    // Posted so that the handler is read on the queue that also sets and clears it.
    self->outputQueue_->post([weak, serial, error = std::move(error)] {
      auto self = weak.lock();
      // The stream may have been replaced or reset between the error and this task; its end then
      // concerns nobody.
      if (!self || self->streamSerial_ != serial || !self->stopHandler_) return;
      // The call goes through a copy, which stays alive even if `stopHandler_` is replaced or
      // cleared while the handler runs.
      auto handler = self->stopHandler_;
      handler(error);
    });
  });

  // Samples are handled directly, without another post, because the stream is given the output
  // queue to deliver them on.
  auto added = stream->addOutput(outputQueue_, [weak, serial](CaptureSample sample) {
    if (auto self = weak.lock()) self->processSample(serial, std::move(sample));
  });
  // No state of the service has been replaced yet, so what was in place before this attempt stays.
  if (!added.ok()) {
    completion(fail(added.error()));
    return;
  }

  // The state is in place on the output queue before capture starts, so the first sample sees all of it.
  outputQueue_->post([weak, stream, serial, window, mode, excludesChildWindows, made,
                      shouldProcessFrame = std::move(shouldProcessFrame), onFrame = std::move(onFrame),
                      onStop = std::move(onStop), completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->stream_ = stream;
    // From here on processSample accepts this stream's samples and turns away those of the stream
    // before it.
    self->streamSerial_ = serial;
    self->shouldProcessFrame_ = std::move(shouldProcessFrame);
    self->frameHandler_ = std::move(onFrame);
    self->stopHandler_ = std::move(onStop);
    self->fallbackScreenFrame_ = window.frame;
    self->captureMode_ = mode;
    self->excludesChildWindows_ = excludesChildWindows;
    self->nativeScale_ = made.scale;
    self->configuredPixelSize_ = configuredSize(made.configuration);
    self->pendingConfigurationPixelSize_.reset();
    self->isUpdatingConfiguration_ = false;
    // Makes finishConfigurationUpdate ignore the answer to an update requested under the earlier
    // setup, which would otherwise overwrite `configuredPixelSize_`.
    ++self->configurationGeneration_;
    self->resetSimulatorState();
    self->dropRefusedSample();
    stream->startCapture([completion = std::move(completion)](Result<void, CaptureSourceError> started) {
      if (started.ok()) {
        completion({});
      } else {
        completion(fail(started.error()));
      }
    });
  });
}

// Points the running stream at another window without ending it. `stream_` and its serial are read
// together on the output queue, so they belong to each other.
void LiveWindowCaptureService::retarget(std::uint32_t windowID, LiveCaptureMode mode, bool excludesChildWindows,
                                        std::function<void(Result<Rect, LiveCaptureFailure>)> completion) {
  std::weak_ptr<LiveWindowCaptureService> weak = weak_from_this();
  outputQueue_->post([weak, windowID, mode, excludesChildWindows, completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    if (!self->stream_) {
      completion(fail(LiveCaptureError::streamUnavailable));
      return;
    }
    self->retargetStream(self->stream_, self->streamSerial_, windowID, mode, excludesChildWindows,
                         std::move(completion));
  });
}

void LiveWindowCaptureService::retargetStream(std::shared_ptr<CaptureStream> stream, std::uint64_t serial,
                                              std::uint32_t windowID, LiveCaptureMode mode, bool excludesChildWindows,
                                              std::function<void(Result<Rect, LiveCaptureFailure>)> completion) {
  using Completion = std::function<void(Result<Rect, LiveCaptureFailure>)>;
  std::weak_ptr<LiveWindowCaptureService> weak = weak_from_this();
  // Shared because several nested callbacks need the completion, and whichever of them ends the
  // operation calls it.
  auto done = std::make_shared<Completion>(std::move(completion));
  source_->shareableWindows([weak, stream, serial, windowID, mode, excludesChildWindows,
                             done](Result<std::vector<CaptureWindow>, CaptureSourceError> windows) {
    auto self = weak.lock();
    if (!self) return;
    if (!windows.ok()) {
      (*done)(fail(windows.error()));
      return;
    }
    auto found = findWindow(windows.value(), windowID);
    if (!found) {
      (*done)(fail(LiveCaptureError::windowUnavailable));
      return;
    }
    CaptureWindow window = *found;
    CaptureContentFilter filter = self->source_->makeWindowFilter(window);
    WindowConfiguration made = configurationForWindow(*self->source_, window, filter, excludesChildWindows);

    // Applied on the output queue, so a sample is handled wholly before or wholly after the change.
    auto apply = [weak, serial, window, mode, excludesChildWindows, made, done] {
      auto self = weak.lock();
      if (!self) return;
      // The stream was stopped or replaced while the source was working. Writing these values now
      // would give the new stream the old one's window.
      if (self->streamSerial_ != serial) {
        (*done)(fail(LiveCaptureError::streamUnavailable));
        return;
      }
      // Sets the same state as beginStream, except for the stream, its serial and the handlers,
      // which carry on.
      self->fallbackScreenFrame_ = window.frame;
      self->captureMode_ = mode;
      self->excludesChildWindows_ = excludesChildWindows;
      self->nativeScale_ = made.scale;
      self->configuredPixelSize_ = configuredSize(made.configuration);
      self->pendingConfigurationPixelSize_.reset();
      self->isUpdatingConfiguration_ = false;
      // An update still under way was meant for the previous window; its answer must not count for
      // this one.
      ++self->configurationGeneration_;
      self->resetSimulatorState();
      // A parked sample shows the previous window and would otherwise be delivered with the new
      // window's settings.
      self->dropRefusedSample();
      (*done)(window.frame);
    };

    // Filter, configuration and the service's own state follow one another, each step starting
    // when the one before has succeeded. An error in either of the first two leaves the members
    // describing the former window.
    stream->updateContentFilter(filter, [weak, stream, made, apply, done](Result<void, CaptureSourceError> filtered) {
      if (!filtered.ok()) {
        (*done)(fail(filtered.error()));
        return;
      }
      stream->updateConfiguration(made.configuration, [weak, apply, done](Result<void, CaptureSourceError> configured) {
        if (!configured.ok()) {
          (*done)(fail(configured.error()));
          return;
        }
        if (auto self = weak.lock()) self->outputQueue_->post(apply);
      });
    });
  });
}

// Without a stream, `completion` runs at once. Otherwise capture ends first, then the output is
// removed, then the state is reset in another task on the queue, and `completion` comes last, so a
// caller that waits for it finds the reset done.
void LiveWindowCaptureService::stop(std::function<void()> completion) {
  std::weak_ptr<LiveWindowCaptureService> weak = weak_from_this();
  outputQueue_->post([weak, completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self || !self->stream_) {
      completion();
      return;
    }
    auto stream = self->stream_;
    std::uint64_t serial = self->streamSerial_;
    // The callback holds the stream itself, so that it can still remove the output when the
    // service is gone.
    stream->stopCapture(
        [weak, stream, serial, completion = std::move(completion)](Result<void, CaptureSourceError>) mutable {
          (void)stream->removeOutput();
          auto self = weak.lock();
          if (!self) {
            completion();
            return;
          }
          // The reset runs on the output queue, after every sample the stream delivered.
          self->outputQueue_->post([weak, serial, completion = std::move(completion)] {
            auto self = weak.lock();
            // If another stream was installed while this one was stopping, the state is the new
            // stream's and stays. The caller is told in either case.
            if (self && self->streamSerial_ == serial) self->resetStreamState();
            completion();
          });
        });
  });
}

// Returns to the state without a stream; must run on the output queue. Clearing the handlers also
// lets go of whatever they had captured.
void LiveWindowCaptureService::resetStreamState() {
  stream_.reset();
  // 0 stands for no stream: processSample and retryRefusedSample both turn back on it.
  streamSerial_ = 0;
  shouldProcessFrame_ = nullptr;
  frameHandler_ = nullptr;
  stopHandler_ = nullptr;
  fallbackScreenFrame_.reset();
  captureMode_ = LiveCaptureMode::window;
  excludesChildWindows_ = false;
  nativeScale_ = 1;
  configuredPixelSize_ = CaptureSize{};
  pendingConfigurationPixelSize_.reset();
  isUpdatingConfiguration_ = false;
  ++configurationGeneration_;
  resetSimulatorState();
  dropRefusedSample();
}

// Takes a single picture without a stream or a service object. Simulator mode gets nothing, and so
// does a missing source, a window that is not in the list or a capture that fails; the caller sees
// no difference between these.
void LiveWindowCaptureService::captureStillFrame(std::shared_ptr<CaptureSource> source, const MirrorWindow& window,
                                                 LiveCaptureMode mode, bool excludesChildWindows,
                                                 std::function<void(std::optional<LiveCaptureFrame>)> completion) {
  if (mode == LiveCaptureMode::simulator || !source) {
    completion(std::nullopt);
    return;
  }
  std::uint32_t windowID = window.id;
  // The lambda's capture moves `source` away in the same expression, so the call is made through a
  // plain pointer. The lambda then keeps the source alive for the steps inside it.
  auto* sourcePointer = source.get();
  sourcePointer->shareableWindows(
      [source = std::move(source), windowID, excludesChildWindows,
       completion = std::move(completion)](Result<std::vector<CaptureWindow>, CaptureSourceError> windows) mutable {
        if (!windows.ok()) {
          completion(std::nullopt);
          return;
        }
        auto found = findWindow(windows.value(), windowID);
        if (!found) {
          completion(std::nullopt);
          return;
        }
        CaptureContentFilter filter = source->makeWindowFilter(*found);
        WindowConfiguration made = configurationForWindow(*source, *found, filter, excludesChildWindows);
        source->captureImage(filter, made.configuration,
                             [screenFrame = found->frame,
                              completion = std::move(completion)](Result<Image, CaptureSourceError> image) {
                               if (!image.ok()) {
                                 completion(std::nullopt);
                                 return;
                               }
                               // The timing keeps its zeros and `change` stays absent, as this
                               // picture belongs to no stream.
                               LiveCaptureFrame frame;
                               frame.image = image.value();
                               frame.screenFrame = screenFrame;
                               completion(std::move(frame));
                             });
      });
}

// What counts is that the list could be read; an empty one is a yes too.
void LiveWindowCaptureService::canReadShareableContent(CaptureSource& source, std::function<void(bool)> completion) {
  source.shareableWindows(
      [completion = std::move(completion)](Result<std::vector<CaptureWindow>, CaptureSourceError> windows) {
        completion(windows.ok());
      });
}

void LiveWindowCaptureService::processSample(std::uint64_t serial, CaptureSample sample) {
  // Read before anything else, so that the time spent in the admission callback counts towards the
  // frame's age.
  const std::uint64_t arrival = clock_.uptimeNanoseconds();
  // A sample of a stream that was stopped or replaced meanwhile belongs to nobody.
  if (serial == 0 || serial != streamSerial_) return;
  if (!sample.imageBuffer || !isUsableFrame(sample.frameInfo)) return;
  // A newer sample takes the held one's place, and what that one changed goes with it.
  if (refusedSample_ && refusedSample_->frameInfo && sample.frameInfo) {
    // Joined before admission is asked, so that the changes add up over a run of refusals: if A is
    // refused, then B, the sample that replaces both carries what A and B changed as well as its
    // own.
    sample.frameInfo->change = changeAcross(refusedSample_->frameInfo->change, sample.frameInfo->change);
  }
  // Without an admission function, each usable sample is taken.
  if (shouldProcessFrame_ && !shouldProcessFrame_()) {
    holdRefusedSample(std::move(sample));
    return;
  }
  // The sample parked earlier is older than this one; its retry would deliver it after the newer
  // picture.
  dropRefusedSample();
  buildFrame(sample, sampleTakenAt(sample, arrival));
}

void LiveWindowCaptureService::holdRefusedSample(CaptureSample sample) {
  refusedSample_ = std::move(sample);
  // A retry that is already waiting keeps its time. Starting it anew with each sample would put it
  // off for as long as samples keep coming faster than the interval.
  if (!refusedSampleRetry_) scheduleRefusedSampleRetry();
}

void LiveWindowCaptureService::scheduleRefusedSampleRetry() {
  std::weak_ptr<LiveWindowCaptureService> weak = weak_from_this();
  refusedSampleRetry_ = outputQueue_->postAfter(kRefusedSampleRetrySeconds, [weak] {
    if (auto self = weak.lock()) self->retryRefusedSample();
  });
}

void LiveWindowCaptureService::retryRefusedSample() {
  // This timer has fired. Were it kept, holdRefusedSample would take it for one still waiting and
  // schedule no other.
  refusedSampleRetry_.reset();
  if (!refusedSample_ || streamSerial_ == 0) return;
  // Taken up now; its frame's timings still start when its picture was taken, wait included.
  const std::uint64_t arrival = clock_.uptimeNanoseconds();
  // Still refused: the sample stays where it is and the next attempt follows after the same
  // interval.
  if (shouldProcessFrame_ && !shouldProcessFrame_()) {
    scheduleRefusedSampleRetry();
    return;
  }
  // Moved out before the frame is built, so the slot is already empty when the frame handler runs.
  CaptureSample sample = std::move(*refusedSample_);
  refusedSample_.reset();
  buildFrame(sample, sampleTakenAt(sample, arrival));
}

// Drops the sample and its timer together; a timer left over would hinder nothing but a newly
// parked sample's full wait.
void LiveWindowCaptureService::dropRefusedSample() {
  refusedSample_.reset();
  if (refusedSampleRetry_) {
    refusedSampleRetry_->cancel();
    refusedSampleRetry_.reset();
  }
}

// Makes a frame of an admitted sample and passes it on. `arrival` is here the time sampleTakenAt
// found, which may lie before the sample reached the service. Window mode tries makeWindowFrame
// first; when that gives nothing, and in simulator mode, the buffer is turned into an image.
void LiveWindowCaptureService::buildFrame(const CaptureSample& sample, std::uint64_t arrival) {
  updateConfigurationIfNeeded(sample.frameInfo);

  if (captureMode_ == LiveCaptureMode::window) {
    if (auto frame = makeWindowFrame(*sample.imageBuffer, sample.frameInfo, fallbackScreenFrame_, captureMode_, arrival,
                                     clock_)) {
      deliver(*frame);
      return;
    }
  }

  std::uint64_t conversionStart = clock_.uptimeNanoseconds();
  auto image = makeImageFromPixelBuffer(*sample.imageBuffer);
  std::uint64_t conversionEnd = clock_.uptimeNanoseconds();
  if (!image) return;
  // The times are unsigned, so a clock that went back would give a huge difference; that case
  // counts as 0. Nanoseconds become milliseconds: 2,500,000 is 2.5.
  double cgImageMilliseconds = conversionEnd >= conversionStart
                                   ? static_cast<double>(conversionEnd - conversionStart) / 1'000'000.0
                                   : 0.0;

  bool simulator = captureMode_ == LiveCaptureMode::simulator;
  // In simulator mode the builder is also told the size last published; for an ordinary window it
  // gets 0 by 0.
  LiveCaptureFrame frame = makeImageFrame(*image, sample.frameInfo, fallbackScreenFrame_, captureMode_,
                                          simulator ? simulatorGate_.lastPublishedSize() : CaptureSize{},
                                          cgImageMilliseconds, arrival, clock_);
  if (!simulator) {
    deliver(frame);
    return;
  }
  // Has to be asked before the next line, which moves the frame away.
  bool larger = simulatorGate_.isLarger(frame);
  publishSimulatorFrame(std::move(frame), larger);
}

// Compares the content's size on screen with the size last configured and asks the stream for a
// new one when they differ. If a window at scale 2 grows from 800 x 600 to 900 x 600 points, 1800
// x 1200 is wanted against 1600 x 1200, and the 200 extra pixels trigger an update. The current
// sample is still processed as it came.
void LiveWindowCaptureService::updateConfigurationIfNeeded(const std::optional<CaptureFrameInfo>& frameInfo) {
  if (!stream_ || !frameInfo || !frameInfo->screenRect) return;
  const Rect& screenRect = *frameInfo->screenRect;
  // Written as a negation so that NaN ends here too.
  if (!(screenRect.width > 0 && screenRect.height > 0)) return;

  CaptureStreamConfiguration configuration =
      makeStreamConfiguration(excludesChildWindows_,
                              pixelSize(CaptureSize{screenRect.width, screenRect.height}, nativeScale_));
  CaptureSize wanted = configuredSize(configuration);
  // Both sides must be within the threshold; a real change in one of them is enough to go on.
  if (std::abs(wanted.width - configuredPixelSize_.width) < kReconfigurationThresholdPixels &&
      std::abs(wanted.height - configuredPixelSize_.height) < kReconfigurationThresholdPixels) {
    return;
  }
  pendingConfigurationPixelSize_ = wanted;
  // One update runs at a time. A size that changes meanwhile is only noted, and a sample after the
  // answer compares again.
  if (isUpdatingConfiguration_) return;
  isUpdatingConfiguration_ = true;

  std::weak_ptr<LiveWindowCaptureService> weak = weak_from_this();
  // Remembered now, so that the answer can be told from one that arrives after a retarget, a stop
  // or a new start.
  std::uint64_t generation = configurationGeneration_;
  stream_->updateConfiguration(configuration, [weak, generation, wanted](Result<void, CaptureSourceError> result) {
    auto self = weak.lock();
    if (!self) return;
    bool succeeded = result.ok();
    self->outputQueue_->post([weak, generation, wanted, succeeded] {
      if (auto self = weak.lock()) self->finishConfigurationUpdate(generation, wanted, succeeded);
    });
  });
}

void LiveWindowCaptureService::finishConfigurationUpdate(std::uint64_t generation, CaptureSize requested,
                                                         bool succeeded) {
  // Leaves `isUpdatingConfiguration_` alone as well: it was reset along with the generation and
  // may by now stand for a newer update.
  if (generation != configurationGeneration_) return;
  isUpdatingConfiguration_ = false;
  // After a failure the old size stays, so the next sample that tells its screen rectangle finds
  // the difference again and repeats the request.
  if (succeeded) configuredPixelSize_ = requested;
  // A size that still differs is asked for again by the next sample, not from here.
  if (pendingConfigurationPixelSize_ && *pendingConfigurationPixelSize_ == requested) {
    pendingConfigurationPixelSize_.reset();
  }
}

// The gate decides whether a frame goes out now, waits or is dropped. The timer of an earlier held
// frame is cancelled first, so it cannot fire for a frame this one has overtaken.
void LiveWindowCaptureService::publishSimulatorFrame(LiveCaptureFrame frame, bool larger) {
  cancelHeldSimulatorFrameFlush();
  switch (simulatorGate_.offer(frame, larger, clock_.steadySeconds())) {
    case SimulatorFrameGate::Outcome::published:
      deliver(frame);
      break;
    case SimulatorFrameGate::Outcome::held: {
      std::weak_ptr<LiveWindowCaptureService> weak = weak_from_this();
      // Should no further frame come, the timer delivers the held one; otherwise a window that has
      // stopped changing would never show its last picture.
      heldSimulatorFrameFlush_ = outputQueue_->postAfter(kHeldSimulatorFrameFlushSeconds, [weak] {
        if (auto self = weak.lock()) self->flushHeldSimulatorFrame();
      });
      break;
    }
    case SimulatorFrameGate::Outcome::dropped:
      break;
  }
}

void LiveWindowCaptureService::flushHeldSimulatorFrame() {
  // The timer has fired, so there is nothing left to cancel. The gate may have no frame to give,
  // and then nothing is delivered.
  heldSimulatorFrameFlush_.reset();
  if (auto frame = simulatorGate_.takeHeldFrame(clock_.steadySeconds())) deliver(*frame);
}

void LiveWindowCaptureService::cancelHeldSimulatorFrameFlush() {
  if (heldSimulatorFrameFlush_) {
    heldSimulatorFrameFlush_->cancel();
    heldSimulatorFrameFlush_.reset();
  }
}

// The timer goes before the gate is cleared, so that no flush is left waiting for a frame of the
// former window.
void LiveWindowCaptureService::resetSimulatorState() {
  cancelHeldSimulatorFrameFlush();
  simulatorGate_.reset();
}

// The handler is absent until a stream is installed and again after resetStreamState.
void LiveWindowCaptureService::deliver(const LiveCaptureFrame& frame) {
  if (frameHandler_) frameHandler_(frame);
}

}  // namespace quillmere
