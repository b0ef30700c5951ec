// Stream start, the start-up watchdog and stop.

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "base/Localized.h"
#include "control/MirrorWindowValues.h"
#include "host/HostModel.h"
#include "host/IdleStreamStop.h"
#include "host/LiveFramePreviewScheduler.h"
#include "host/StreamWindowFollower.h"
#include "host/WindowSizeKeeper.h"
#include "video/CapturePixels.h"

namespace quillmere {

struct HostModel::CaptureTask {
  bool cellular = false;
  MirrorWindow window;
  LiveCaptureMode mode = LiveCaptureMode::window;
  std::uint64_t generation = 0;
};

namespace {

constexpr double kStartupWatchdogSeconds = 10;
// The host window's preview is a few hundred points wide: a picture scaled down to the room it
// has, on the capture queue, spares the main thread copying and scaling whole frames, and memory
// holding them (a 16:9 preview stays under the size that the allocator maps afresh, see
// FrameMemory.h).
constexpr std::int32_t kPreviewLongestSide = 640;
// Previews alive at once: the one on its way to the main thread, the model's, and the one the host
// window still shows until it takes the model's.
constexpr std::size_t kPreviewBuffers = 3;

PreviewBounds previewBounds(const std::atomic<std::uint64_t>& room) {
  const std::uint64_t packed = room.load(std::memory_order_relaxed);
  auto side = [](std::uint64_t value) {
    return value == 0 ? kPreviewLongestSide : std::min(std::int32_t(value), kPreviewLongestSide);
  };
  return {side(packed >> 32), side(packed & 0xffffffffu)};
}

std::string streamDisplayName(const MirrorWindow& window) {
  return window.title.empty() ? window.applicationName : window.title;
}

// Made once: the text stays the same for the life of the process.
const std::string& startupTimeoutText() {
  static const std::string text = localized(
      "The host could not produce video frames. If this computer is locked, asleep, or just woke up, log in on it "
      "and try again.");
  return text;
}

}  // namespace

std::string HostModel::captureFailureCode(const LiveCaptureFailure& failure) {
  if (const auto* own = std::get_if<LiveCaptureError>(&failure)) {
    return fmt::format("LiveCaptureError:{}", static_cast<int>(*own));
  }
  return fmt::format("CaptureSourceError:{}", std::get<CaptureSourceError>(failure).code);
}

void HostModel::clearLivePreview() {
  liveFramePreviewScheduler_->reset();
  liveFrame_.reset();
  latestCaptureScreenFrame_.reset();
  publishedStateChanged();
}

void HostModel::cancelStartupWatchdog() {
  if (streamStartupWatchdogTask_) streamStartupWatchdogTask_->cancel();
  streamStartupWatchdogTask_.reset();
}

void HostModel::startStream(bool cellular) {
  assertOnMain();
  const MirrorWindow* selected = selectedWindow();
  if (!selected) {
    eventLog_->append(HostLogLevel::error, HostLogCategory::stream, "Stream start failed", "No app was selected.");
    streamFailureCode_ = "no_window_selected";
    setStreamStatus(LiveStreamStatus::failed(localized("Select a window first.")));
    return;
  }
  const MirrorWindow window = *selected;
  streamFollower_->cancelRetargetMonitor();
  windowSizes_->applyRememberedWindowSize(window);
  const std::string name = streamDisplayName(window);
  setStreamStatus(LiveStreamStatus::starting(name));
  CaptureTask task{cellular, window, isSimulatorWindow(window) ? LiveCaptureMode::simulator : LiveCaptureMode::window,
                   armStartupWatchdog(name)};
  liveFramePreviewScheduler_->reset();
  publishMenuTree();
  publishDeviceControls();
  sendDesktopPicture(window);

  env_.machine.mainExecutor->post([weak = weak_from_this(), task = std::move(task)] {
    auto self = weak.lock();
    if (!self) return;
    self->liveCaptureService_->stop(
        [hop = self->mainHop(), task] { hop([task](HostModel& model) { model.captureTaskStopped(task); }); });
  });
}

// Each step of the capture task first checks that no newer start or a stop has overtaken it: an
// overtaken task would otherwise start capturing the window of an earlier start after the newer
// one, or revive a stream that was stopped meanwhile.
void HostModel::captureTaskStopped(const CaptureTask& task) {
  if (task.generation != streamStartupGeneration_) return;
  // The new stream's still and frames wait until the server and the encoder have let go of the old
  // stream's pictures: the two streams' frames (15 MB each at 1440p) are never held at once, however
  // late those queues run.
  frameServer_->resetStream(task.cellular,
                            RemoteAdaptiveStreamSettingsChange::InitialProfile{
                                task.cellular ? RemoteNetworkProfile::cellular : RemoteNetworkProfile::standard},
                            [hop = mainHop(), task] {
                              hop([task](HostModel& model) { model.captureTaskReleased(task); });
                            });
}

void HostModel::captureTaskReleased(const CaptureTask& task) {
  if (task.generation != streamStartupGeneration_) return;
  LiveWindowCaptureService::captureStillFrame(env_.desktop.captureSource, task.window, task.mode,
                                              isAndroidEmulatorWindow(task.window),
                                              [hop = mainHop(), task](std::optional<LiveCaptureFrame> frame) {
                                                hop([task, frame = std::move(frame)](HostModel& model) mutable {
                                                  model.captureTaskStillFrame(task, std::move(frame));
                                                });
                                              });
}

void HostModel::captureTaskStillFrame(const CaptureTask& task, std::optional<LiveCaptureFrame> frame) {
  if (task.generation != streamStartupGeneration_) return;
  if (frame) {
    liveFrame_ = makePreviewImage(*frame, previewBounds(*livePreviewRoom_));
    latestCaptureScreenFrame_ = frame->screenFrame;
    publishedStateChanged();
    frameServer_->submitFrame(*frame, true, false);
    cancelStartupWatchdog();
    setStreamStatus(LiveStreamStatus::live(streamDisplayName(task.window)));
  }

  std::weak_ptr<RemoteFrameStreamServer> server = frameServer_;
  auto shouldProcessFrame = [server] {
    auto strong = server.lock();
    return strong && strong->admitFrame();
  };
  auto onFrame = [server, scheduler = liveFramePreviewScheduler_,
                  previewBuffers = std::make_shared<PreviewBuffers>(kPreviewBuffers), room = livePreviewRoom_,
                  weak = weak_from_this(), main = env_.machine.mainExecutor, clock = &env_.machine.clock,
                  name = streamDisplayName(task.window), generation = task.generation](const LiveCaptureFrame& frame) {
    auto strong = server.lock();
    if (!strong) return;
    strong->submitFrame(frame, true, true);
    const auto work = scheduler->beginPreview(frame, clock->steadySeconds());
    if (work == LiveFramePreviewScheduler::Work::none) return;
    std::optional<Image> image;
    if (work == LiveFramePreviewScheduler::Work::picture) {
      image = makePreviewImage(frame, previewBounds(*room), previewBuffers.get());
    }
    main->post([weak, scheduler, image = std::move(image), screenFrame = frame.screenFrame, name, generation] {
      auto self = weak.lock();
      if (self) self->previewArrived(image, screenFrame, name, generation);
      const std::optional<Rect> movedTo = scheduler->previewShown();
      if (self && movedTo) self->latestCaptureScreenFrame_ = *movedTo;
    });
  };
  auto onStop = [hop = mainHop(), window = task.window, generation = task.generation](const CaptureSourceError& error) {
    hop([error, window, generation](HostModel& model) {
      // A start or stop made before this report arrived owns the stream now.
      if (model.streamStartupGeneration_ == generation) model.handleCaptureStopped(error, window);
    });
  };
  liveCaptureService_->start(task.window.id, task.mode, isAndroidEmulatorWindow(task.window),
                             std::move(shouldProcessFrame), std::move(onFrame), std::move(onStop),
                             [hop = mainHop(), task](Result<void, LiveCaptureFailure> result) {
                               hop([task, result = std::move(result)](HostModel& model) {
                                 model.captureTaskStarted(task, result);
                               });
                             });
}

void HostModel::captureTaskStarted(const CaptureTask& task, const Result<void, LiveCaptureFailure>& result) {
  // A newer start stops this capture itself; its failure is no longer this stream's.
  if (task.generation != streamStartupGeneration_) return;
  if (result) {
    streamFollower_->startRetargetMonitor();
    setPermissions(HostPermissionState{true, env_.desktop.accessibility->readsWindowContents()});
    return;
  }
  const LiveCaptureFailure& failure = result.error();
  const std::string description = localizedDescription(failure);
  cancelStartupWatchdog();
  streamFollower_->cancelRetargetMonitor();
  clearLivePreview();
  frameServer_->resetStream(false, RemoteAdaptiveStreamSettingsChange::Reset{});
  refreshPermissions();
  eventLog_->append(HostLogLevel::error, HostLogCategory::stream, "Stream start failed", description);
  streamFailureCode_ = captureFailureCode(failure);
  setStreamStatus(LiveStreamStatus::failed(description));
}

void HostModel::previewArrived(std::optional<Image> image, Rect screenFrame, const std::string& displayName,
                               std::uint64_t generation) {
  latestCaptureScreenFrame_ = screenFrame;
  // Without a picture (the host window does not show it) the host window has nothing new to show.
  if (image) {
    liveFrame_ = std::move(image);
    publishedStateChanged();
  }
  if (streamStartupGeneration_ == generation) {
    cancelStartupWatchdog();
    if (LiveStreamStatus live = LiveStreamStatus::live(displayName); streamStatus_ != live) setStreamStatus(live);
  }
}

void HostModel::setLivePreviewRoom(std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) {
    liveFramePreviewScheduler_->setShown(false);
    return;
  }
  auto side = [](std::int32_t value) { return std::uint64_t(value); };
  livePreviewRoom_->store(side(width) << 32 | side(height), std::memory_order_relaxed);
  auto held = liveFramePreviewScheduler_->setShown(true);
  if (!held) return;
  // The picture the window missed while hidden, made off the main thread.
  backgroundExecutor_->post([weak = weak_from_this(), main = env_.machine.mainExecutor, frame = std::move(*held),
                             bounds = previewBounds(*livePreviewRoom_), generation = streamStartupGeneration_] {
    main->post([weak, image = makePreviewImage(frame, bounds), generation] {
      auto self = weak.lock();
      if (!self || !image || self->streamStartupGeneration_ != generation) return;
      self->liveFrame_ = image;
      self->publishedStateChanged();
    });
  });
}

void HostModel::stopStream() {
  assertOnMain();
  if (streamStatus_.isRunning()) {
    const MirrorWindow* window = selectedWindow();
    eventLog_->append(HostLogLevel::info, HostLogCategory::stream, "Stopping stream",
                      window ? std::optional(windowLabel(*window)) : std::nullopt);
  }
  idleStop_->cancel();
  cancelStartupWatchdog();
  streamFollower_->cancelRetargetMonitor();
  // Ends the current start, so that its capture task and previews still under way change nothing.
  const std::uint64_t generation = ++streamStartupGeneration_;
  liveCaptureService_->stop([self = shared_from_this(), main = env_.machine.mainExecutor, generation] {
    main->post([self, generation] {
      // A start made while the capture stopped owns the stream now.
      if (self->streamStartupGeneration_ != generation) return;
      self->clearLivePreview();
      self->frameServer_->resetStream(false, RemoteAdaptiveStreamSettingsChange::Reset{});
      self->setStreamStatus(LiveStreamStatus::idle());
    });
  });
}

std::uint64_t HostModel::armStartupWatchdog(const std::string& displayName) {
  assertOnMain();
  cancelStartupWatchdog();
  const std::uint64_t generation = ++streamStartupGeneration_;
  streamStartupWatchdogTask_ = env_.machine.mainExecutor->postAfter(kStartupWatchdogSeconds, [weak = weak_from_this(),
                                                                                              displayName, generation] {
    if (auto self = weak.lock()) self->startupWatchdogFired(displayName, generation);
  });
  return generation;
}

void HostModel::startupWatchdogFired(const std::string& displayName, std::uint64_t generation) {
  if (streamStartupGeneration_ != generation || streamStatus_ != LiveStreamStatus::starting(displayName)) return;
  streamStartupWatchdogTask_.reset();
  liveCaptureService_->stop([self = shared_from_this(), main = env_.machine.mainExecutor, generation] {
    main->post([self, generation] {
      if (self->streamStartupGeneration_ != generation) return;
      self->clearLivePreview();
      self->frameServer_->resetStream(false, RemoteAdaptiveStreamSettingsChange::Reset{});
      self->streamFailureCode_ = "startup_timeout";
      self->setStreamStatus(LiveStreamStatus::failed(startupTimeoutText()));
    });
  });
}

}  // namespace quillmere
