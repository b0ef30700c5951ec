/*
 * Imitates window capture with scripted windows, screenshots and failures held in the source, and
 * with streams that pass on the samples handed to deliver. A stream asks its source for a scripted
 * failure or update mode first and then changes its own state, so the source's lock and the
 * stream's are never held together. Completions and handlers are called after the locks are
 * released, which lets them call back into the same object. For samples to flow, a stream needs
 * both addOutput and a successful startCapture, in either order.
 */
#include "platform/sim/SimulatedCaptureSource.h"

#include <algorithm>
#include <utility>

namespace quillmere {

namespace {

// Turns an optional failure into the result a completion takes: no failure means success.
Result<void, CaptureSourceError> outcome(const std::optional<CaptureSourceError>& failure) {
  if (failure) return fail(*failure);
  return {};
}

}  // namespace

// Stream

SimulatedCaptureStream::SimulatedCaptureStream(SimulatedCaptureSource& source, CaptureContentFilter filter,
                                               CaptureStreamConfiguration configuration,
                                               CaptureSource::StopHandler didStopWithError)
    : source_(source), filter_(filter), configuration_(configuration), didStopWithError_(std::move(didStopWithError)) {}

Result<void, CaptureSourceError> SimulatedCaptureStream::addOutput(std::shared_ptr<Executor> queue,
                                                                   SampleHandler handler) {
  // A scripted failure is used up before the output check, so it is spent even when the stream
  // already has an output. takeFailure gets the slot by reference and reads it under the source's
  // lock.
  if (auto failure = source_.takeFailure(source_.addOutputFailure_)) return fail(*failure);
  std::lock_guard lock(mutex_);
  if (handler_) return fail(CaptureSourceError{1, "The stream already has an output."});
  queue_ = std::move(queue);
  handler_ = std::move(handler);
  return {};
}

Result<void, CaptureSourceError> SimulatedCaptureStream::removeOutput() {
  std::lock_guard lock(mutex_);
  if (!handler_) return fail(CaptureSourceError{2, "The stream has no output."});
  // Samples already posted carry their own copy of the handler and still reach it after this.
  handler_ = nullptr;
  queue_.reset();
  return {};
}

void SimulatedCaptureStream::startCapture(Completion completion) {
  auto failure = source_.takeFailure(source_.startCaptureFailure_);
  {
    std::lock_guard lock(mutex_);
    // Counts the attempt whether or not it fails; a failed start leaves capturing_ as it was.
    ++startCount_;
    if (!failure) capturing_ = true;
  }
  completion(outcome(failure));
}

void SimulatedCaptureStream::stopCapture(Completion completion) {
  auto failure = source_.takeFailure(source_.stopCaptureFailure_);
  {
    std::lock_guard lock(mutex_);
    ++stopCount_;
    // Cleared even when a failure is scripted: the completion reports the error, yet deliver
    // refuses samples from here on.
    capturing_ = false;
  }
  completion(outcome(failure));
}

void SimulatedCaptureStream::updateContentFilter(CaptureContentFilter filter, Completion completion) {
  auto failure = source_.takeFailure(source_.contentFilterFailure_);
  if (!failure) {
    std::lock_guard lock(mutex_);
    filter_ = filter;
  }
  completion(outcome(failure));
}

void SimulatedCaptureStream::updateConfiguration(CaptureStreamConfiguration configuration, Completion completion) {
  SimulatedCaptureSource::ConfigurationUpdates mode;
  CaptureSourceError error;
  {
    // The mode and error are copied out so that the source's lock is released before the stream's
    // is taken.
    std::lock_guard sourceLock(source_.mutex_);
    mode = source_.configurationUpdates_;
    error = source_.configurationUpdateError_;
  }
  {
    std::lock_guard lock(mutex_);
    requestedConfigurations_.push_back(configuration);
    switch (mode) {
      case SimulatedCaptureSource::ConfigurationUpdates::apply:
        configuration_ = configuration;
        break;
      case SimulatedCaptureSource::ConfigurationUpdates::fail:
        break;
      case SimulatedCaptureSource::ConfigurationUpdates::hold:
        // The completion is stored and not called; completeHeldConfigurationUpdate calls it later.
        // Until then configuration_ keeps its old value, although the request is already in
        // requestedConfigurations_.
        heldUpdates_.push_back(HeldUpdate{configuration, std::move(completion)});
        return;
    }
  }
  if (mode == SimulatedCaptureSource::ConfigurationUpdates::fail) {
    completion(fail(error));
  } else {
    completion({});
  }
}

bool SimulatedCaptureStream::deliver(CaptureSample sample) {
  std::shared_ptr<Executor> queue;
  SampleHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!capturing_ || !handler_ || !queue_) return false;
    // A depth below 1 counts as 1. With queueDepth 3, a fourth sample is refused while three are
    // still waiting or being handled.
    if (*waiting_ >= static_cast<std::size_t>(std::max(1, configuration_.queueDepth))) return false;
    // Raised under the lock, so two threads delivering at once cannot both take the last place.
    ++*waiting_;
    queue = queue_;
    handler = handler_;
  }
  // Posted outside the lock, as an executor that runs the task at once may let the handler call
  // back into the stream. The task owns its handler and sample, shares the counter and does not
  // touch the stream.
  queue->post([waiting = waiting_, handler = std::move(handler), sample = std::move(sample)]() mutable {
    handler(std::move(sample));
    // The place is given back only after the handler returns, so a sample being handled still
    // counts.
    --*waiting;
  });
  return true;
}

void SimulatedCaptureStream::stopWithError(CaptureSourceError error) {
  CaptureSource::StopHandler handler;
  {
    std::lock_guard lock(mutex_);
    capturing_ = false;
    handler = std::move(didStopWithError_);
    // A moved-from function has no guaranteed state; clearing it makes sure a second report finds
    // nothing to call.
    didStopWithError_ = nullptr;
  }
  if (handler) handler(std::move(error));
}

bool SimulatedCaptureStream::completeHeldConfigurationUpdate(std::optional<CaptureSourceError> error) {
  Completion completion;
  {
    std::lock_guard lock(mutex_);
    if (heldUpdates_.empty()) return false;
    HeldUpdate update = std::move(heldUpdates_.front());
    heldUpdates_.pop_front();
    // Updates complete in the order they were asked for: with A and B held, the first call settles
    // A and the second B. With an error the configuration in force stays.
    if (!error) configuration_ = update.configuration;
    completion = std::move(update.completion);
  }
  completion(outcome(error));
  return true;
}

CaptureContentFilter SimulatedCaptureStream::filter() const {
  std::lock_guard lock(mutex_);
  return filter_;
}

CaptureStreamConfiguration SimulatedCaptureStream::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

std::vector<CaptureStreamConfiguration> SimulatedCaptureStream::requestedConfigurations() const {
  std::lock_guard lock(mutex_);
  return requestedConfigurations_;
}

std::size_t SimulatedCaptureStream::heldConfigurationUpdateCount() const {
  std::lock_guard lock(mutex_);
  return heldUpdates_.size();
}

bool SimulatedCaptureStream::isCapturing() const {
  std::lock_guard lock(mutex_);
  return capturing_;
}

bool SimulatedCaptureStream::hasOutput() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(handler_);
}

std::size_t SimulatedCaptureStream::samplesWaiting() const {
  std::lock_guard lock(mutex_);
  return *waiting_;
}

int SimulatedCaptureStream::startCount() const {
  std::lock_guard lock(mutex_);
  return startCount_;
}

int SimulatedCaptureStream::stopCount() const {
  std::lock_guard lock(mutex_);
  return stopCount_;
}

// Source

void SimulatedCaptureSource::addWindow(CaptureWindow window, std::optional<Rect> contentRect, double pointPixelScale) {
  std::lock_guard lock(mutex_);
  Window entry{window, contentRect, pointPixelScale};
  // A window with a known ID is replaced in place and keeps its position in the list; a new one
  // goes to the end.
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const Window& w) { return w.window.windowID == window.windowID; });
  if (it != windows_.end()) {
    *it = entry;
  } else {
    windows_.push_back(entry);
  }
}

void SimulatedCaptureSource::removeWindow(std::uint32_t windowID) {
  std::lock_guard lock(mutex_);
  std::erase_if(windows_, [&](const Window& w) { return w.window.windowID == windowID; });
}

void SimulatedCaptureSource::setWindowFrame(std::uint32_t windowID, Rect frame) {
  std::lock_guard lock(mutex_);
  for (auto& w : windows_) {
    if (w.window.windowID == windowID) w.window.frame = frame;
  }
}

void SimulatedCaptureSource::setScreens(std::vector<CaptureScreen> screens, std::optional<CaptureScreen> mainScreen) {
  std::lock_guard lock(mutex_);
  screens_ = std::move(screens);
  mainScreen_ = mainScreen;
}

void SimulatedCaptureSource::setScreenshot(std::uint32_t windowID, Image image) {
  std::lock_guard lock(mutex_);
  screenshots_[windowID] = std::move(image);
}

void SimulatedCaptureSource::setShareableWindowsError(std::optional<CaptureSourceError> error) {
  std::lock_guard lock(mutex_);
  shareableWindowsError_ = std::move(error);
}

// A second call before the failure is used replaces the first; failures do not queue up.
void SimulatedCaptureSource::failNextAddOutput(CaptureSourceError error) {
  std::lock_guard lock(mutex_);
  addOutputFailure_ = std::move(error);
}

void SimulatedCaptureSource::failNextStartCapture(CaptureSourceError error) {
  std::lock_guard lock(mutex_);
  startCaptureFailure_ = std::move(error);
}

void SimulatedCaptureSource::failNextStopCapture(CaptureSourceError error) {
  std::lock_guard lock(mutex_);
  stopCaptureFailure_ = std::move(error);
}

void SimulatedCaptureSource::failNextContentFilterUpdate(CaptureSourceError error) {
  std::lock_guard lock(mutex_);
  contentFilterFailure_ = std::move(error);
}

void SimulatedCaptureSource::setConfigurationUpdates(ConfigurationUpdates mode, CaptureSourceError error) {
  std::lock_guard lock(mutex_);
  configurationUpdates_ = mode;
  configurationUpdateError_ = std::move(error);
}

std::vector<std::shared_ptr<SimulatedCaptureStream>> SimulatedCaptureSource::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::shared_ptr<SimulatedCaptureStream> SimulatedCaptureSource::lastStream() const {
  std::lock_guard lock(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

int SimulatedCaptureSource::shareableWindowsCount() const {
  std::lock_guard lock(mutex_);
  return shareableWindowsCount_;
}

std::optional<std::pair<CaptureContentFilter, CaptureStreamConfiguration>>
SimulatedCaptureSource::lastScreenshotRequest() const {
  std::lock_guard lock(mutex_);
  return lastScreenshotRequest_;
}

void SimulatedCaptureSource::shareableWindows(
    std::function<void(Result<std::vector<CaptureWindow>, CaptureSourceError>)> completion) {
  std::optional<CaptureSourceError> error;
  std::vector<CaptureWindow> windows;
  {
    std::lock_guard lock(mutex_);
    // Requests that fail are counted too.
    ++shareableWindowsCount_;
    error = shareableWindowsError_;
    for (const auto& w : windows_) windows.push_back(w.window);
  }
  if (error) {
    completion(fail(*error));
  } else {
    completion(std::move(windows));
  }
}

std::vector<CaptureScreen> SimulatedCaptureSource::screens() {
  std::lock_guard lock(mutex_);
  return screens_;
}

std::optional<CaptureScreen> SimulatedCaptureSource::mainScreen() {
  std::lock_guard lock(mutex_);
  return mainScreen_;
}

CaptureContentFilter SimulatedCaptureSource::makeWindowFilter(const CaptureWindow& window) {
  std::lock_guard lock(mutex_);
  // These values stand for a window that is not in the script: a frame at (100, 50) of 800 by 600
  // gives the rectangle (0, 0, 800, 600) at scale 1. The size comes from the window passed in, not
  // from the stored one, so a caller's older copy gives its older size.
  CaptureContentFilter filter{window.windowID, Rect{0, 0, window.frame.width, window.frame.height}, 1};
  for (const auto& w : windows_) {
    if (w.window.windowID != window.windowID) continue;
    if (w.contentRect) filter.contentRect = *w.contentRect;
    filter.pointPixelScale = w.pointPixelScale;
  }
  return filter;
}

std::shared_ptr<CaptureStream> SimulatedCaptureSource::makeStream(const CaptureContentFilter& filter,
                                                                  const CaptureStreamConfiguration& configuration,
                                                                  StopHandler didStopWithError) {
  // The stream's constructor is private and open to the source as a friend; make_shared could not
  // reach it. The stream keeps a plain reference to the source, so the source has to outlive the
  // stream's use of it.
  std::shared_ptr<SimulatedCaptureStream> stream(
      new SimulatedCaptureStream(*this, filter, configuration, std::move(didStopWithError)));
  std::lock_guard lock(mutex_);
  // The source shares ownership, so a stream can still be inspected after the caller drops it.
  streams_.push_back(stream);
  return stream;
}

void SimulatedCaptureSource::captureImage(const CaptureContentFilter& filter,
                                          const CaptureStreamConfiguration& configuration,
                                          std::function<void(Result<Image, CaptureSourceError>)> completion) {
  std::optional<Image> image;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so a request that fails is remembered too.
    lastScreenshotRequest_ = std::make_pair(filter, configuration);
    auto it = screenshots_.find(filter.windowID);
    if (it != screenshots_.end()) image = it->second;
  }
  if (image) {
    completion(std::move(*image));
  } else {
    completion(fail(CaptureSourceError{3, "The window could not be captured."}));
  }
}

std::optional<CaptureSourceError> SimulatedCaptureSource::takeFailure(std::optional<CaptureSourceError>& slot) {
  std::lock_guard lock(mutex_);
  // Moving out of an optional leaves it engaged, so the reset is what makes the failure happen
  // only once.
  auto failure = std::move(slot);
  slot.reset();
  return failure;
}

}  // namespace quillmere
