// Keeping a running stream on the right window: the retarget monitor, a capture that stopped by
// itself, an interrupted stream waiting for its application, and a developer app that was launched.
// Every look at the window list runs on the window-discovery queue; the decisions are taken back
// on the main thread, against the state as it is then.

#include <utility>

#include "control/MirrorWindowValues.h"
#include "control/RememberedWindowSizeStore.h"
#include "host/HostModel.h"

namespace quillmere {

namespace {

constexpr double kRetargetTickSeconds = 0.5;
constexpr double kInterruptedStreamTickSeconds = 1.0;
// How far (summed over edges and sizes, in points) a new window may lie from the streamed one and
// still be taken for its replacement.
constexpr double kRetargetDistance = 12;

InterruptedStreamTarget targetFrom(const MirrorWindow& window) {
  return InterruptedStreamTarget{window.applicationName, window.title.empty() ? window.applicationName : window.title,
                                 window.applicationBundleIdentifier, isSimulatorWindow(window)};
}

const MirrorWindow* findWindow(const std::vector<MirrorWindow>& windows, std::uint32_t id) {
  for (const auto& window : windows) {
    if (window.id == id) return &window;
  }
  return nullptr;
}

}  // namespace

void HostModel::cancelCaptureRetargetMonitor() {
  if (captureRetargetMonitorTask_) captureRetargetMonitorTask_->cancel();
  captureRetargetMonitorTask_.reset();
  ++captureRetargetGeneration_;
  isRetargetingLiveCapture_ = false;
  isCheckingCaptureRetarget_ = false;
  captureRetargetedTo_.reset();
}

void HostModel::startCaptureRetargetMonitor() {
  assertOnMain();
  if (captureRetargetMonitorTask_) return;
  scheduleCaptureRetargetTick();
}

void HostModel::scheduleCaptureRetargetTick() {
  captureRetargetMonitorTask_ =
      env_.machine.mainExecutor->postAfter(kRetargetTickSeconds, [weak = weak_from_this(),
                                                                  generation = captureRetargetGeneration_] {
        auto self = weak.lock();
        if (!self) return;
        self->checkCaptureRetarget();
        // The check itself never cancels the monitor, but a cancellation must not be undone here.
        if (self->captureRetargetGeneration_ == generation && self->captureRetargetMonitorTask_) {
          self->scheduleCaptureRetargetTick();
        }
      });
}

void HostModel::checkCaptureRetarget() {
  assertOnMain();
  if (!streamStatus_.isRunning() || !hasConnectedClient() || isRetargetingLiveCapture_ || isCheckingCaptureRetarget_) {
    return;
  }
  const MirrorWindow* selected = selectedWindow();
  if (!selected || isSimulatorWindow(*selected)) return;
  isCheckingCaptureRetarget_ = true;
  // Once the capture has moved to a window it stays there while that window exists: the window
  // it left is as near, and would take it back at the next look.
  const bool staysWhileItExists = captureRetargetedTo_ == selected->id;
  windowDiscoveryQueue_->post([service = discoveryService_, windowServer = env_.desktop.windowServer,
                               workspace = env_.desktop.workspace, accessibility = env_.desktop.accessibility,
                               ownProcessID = env_.machine.ownProcessID, current = *selected, staysWhileItExists,
                               generation = captureRetargetGeneration_, startedAt = env_.machine.clock.steadySeconds(),
                               hop = mainHop()] {
    std::optional<MirrorWindow> candidate;
    std::vector<MirrorWindow> sorted;
    auto entries = windowServer->copyWindowInfo(window_list::onScreenOnly | window_list::excludeDesktopElements,
                                                window_list::nullWindowID);
    if (entries) {
      ApplicationInfoCache applications;
      AccessibleWindowCache accessibleWindows;
      const auto onScreen = service->mirrorWindowsFromWindowList(*entries, ownProcessID, applications,
                                                                 accessibleWindows);
      const bool currentGone = staysWhileItExists && !findWindow(onScreen, current.id) &&
                               !service->windowExists(current.id);
      const std::string applicationKey = RememberedWindowSizeStore::applicationKey(current);
      for (const auto& window : onScreen) {
        if (staysWhileItExists && !currentGone) break;
        if (window.id != current.id && window.processID == current.processID && window.layer == current.layer &&
            !isSimulatorWindow(window) && RememberedWindowSizeStore::applicationKey(window) == applicationKey &&
            frameDistance(window.frame, current.frame) <= kRetargetDistance) {
          candidate = window;
          break;
        }
      }
      if (candidate) {
        sorted = service->discoverWindows();
        const MirrorWindow* listed = findWindow(sorted, candidate->id);
        candidate = listed ? std::optional(*listed) : std::nullopt;
      }
    }
    hop([current, candidate = std::move(candidate), sorted = std::move(sorted), generation,
         startedAt](HostModel& model) mutable {
      model.captureRetargetCandidateFound(current, std::move(candidate), std::move(sorted), generation, startedAt);
    });
  });
}

void HostModel::captureRetargetCandidateFound(const MirrorWindow& current, std::optional<MirrorWindow> candidate,
                                              std::vector<MirrorWindow> sortedWindows, std::uint64_t generation,
                                              double listedAt) {
  // A start, stop or interruption since the look cancelled the monitor, and with it this check.
  if (generation != captureRetargetGeneration_) return;
  isCheckingCaptureRetarget_ = false;
  if (!candidate || !streamStatus_.isRunning() || !hasConnectedClient() || isRetargetingLiveCapture_ ||
      selectedWindowID_ != current.id) {
    return;
  }
  const MirrorWindow target = *candidate;
  isRetargetingLiveCapture_ = true;
  liveCaptureService_->retarget(target.id, LiveCaptureMode::window, isAndroidEmulatorWindow(target),
                                [hop = mainHop(), target, generation, noted = selectedWindowID_,
                                 sorted = std::move(sortedWindows),
                                 listedAt](Result<Rect, LiveCaptureFailure> result) mutable {
                                  hop([target, generation, noted, sorted = std::move(sorted), listedAt,
                                       result = std::move(result)](HostModel& model) mutable {
                                    model.retargetFinished(target, generation, noted, std::move(sorted), listedAt,
                                                           result);
                                  });
                                });
}

void HostModel::retargetFinished(const MirrorWindow& candidate, std::uint64_t generation,
                                 std::optional<std::uint32_t> notedSelection, std::vector<MirrorWindow> sortedWindows,
                                 double listedAt, const Result<Rect, LiveCaptureFailure>& result) {
  // A start, stop or interruption since then cancelled the monitor, and with it this retarget.
  if (generation != captureRetargetGeneration_) return;
  isRetargetingLiveCapture_ = false;
  if (!result) {
    eventLog_->append(HostLogLevel::warning, HostLogCategory::app, "Capture retarget failed",
                      localizedDescription(result.error()));
    return;
  }
  if (selectedWindowID_ != notedSelection || !streamStatus_.isRunning()) return;
  // A list installed since the look is newer than the one it took.
  if (!(windowsReplacedAt_ > listedAt)) {
    assignWindows(std::move(sortedWindows));
    lastRefreshDate_ = env_.machine.clock.now();
  }
  selectedWindowID_ = candidate.id;
  captureRetargetedTo_ = candidate.id;
  latestCaptureScreenFrame_ = result.value();
  publishedStateChanged();
  publishMenuTree();
  publishDeviceControls();
  frameServer_->requestKeyFrame();
  eventLog_->append(HostLogLevel::info, HostLogCategory::app, "Capture retargeted", windowLabel(candidate));
}

void HostModel::handleCaptureStopped(const CaptureSourceError& error, const MirrorWindow& window) {
  assertOnMain();
  cancelStartupWatchdog();
  cancelCaptureRetargetMonitor();
  clearLivePreview();
  if (isPreparingForAppTermination_) {
    frameServer_->resetStream(false, RemoteAdaptiveStreamSettingsChange::Reset{});
    return;
  }
  queueWindowDiscovery(
      [weak = weak_from_this(), error, window,
       generation = streamStartupGeneration_](std::optional<std::vector<MirrorWindow>> windows, double milliseconds) {
        auto self = weak.lock();
        // A stream started or stopped since then is what counts now.
        if (!self || self->streamStartupGeneration_ != generation) return;
        self->captureStoppedWithWindows(error, window, std::move(windows), milliseconds);
      });
}

void HostModel::captureStoppedWithWindows(const CaptureSourceError& error, const MirrorWindow& window,
                                          std::optional<std::vector<MirrorWindow>> windows,
                                          double discoveryMilliseconds) {
  if (isPreparingForAppTermination_) {
    frameServer_->resetStream(false, RemoteAdaptiveStreamSettingsChange::Reset{});
    return;
  }
  // A pass overtaken by a newer list leaves that list to decide.
  if (windows) installDiscoveredWindows(std::move(*windows), discoveryMilliseconds);

  if (findWindow(windows_, window.id)) {
    const LiveCaptureFailure failure = error;
    frameServer_->resetStream(false, RemoteAdaptiveStreamSettingsChange::Reset{});
    streamFailureCode_ = captureFailureCode(failure);
    setStreamStatus(LiveStreamStatus::failed(localizedDescription(failure)));
    return;
  }
  auto replacement = findReplacementWindow(windows_, targetFrom(window));
  if (!replacement) {
    frameServer_->resetStream(false, RemoteAdaptiveStreamSettingsChange::Reset{});
    beginStreamInterruption(window);
    return;
  }
  selectedWindowID_ = replacement->id;
  publishedStateChanged();
  eventLog_->append(HostLogLevel::info, HostLogCategory::stream, "Stream target moved", windowLabel(*replacement));
  publishRemoteWindowList(false, false, std::nullopt);
  publishStreamTargetChanged(*replacement);
  bringSelectedWindowToFront();
  startStream(false);
}

std::optional<MirrorWindow> HostModel::findReplacementWindow(const std::vector<MirrorWindow>& windows,
                                                             const InterruptedStreamTarget& target) {
  if (target.isSimulator) {
    for (const auto& window : windows) {
      if (isSimulatorWindow(window)) return window;
    }
  }
  if (target.bundleIdentifier) {
    for (const auto& window : windows) {
      if (window.applicationBundleIdentifier == target.bundleIdentifier) return window;
    }
  }
  for (const auto& window : windows) {
    if (window.applicationName == target.displayName) return window;
  }
  return std::nullopt;
}

void HostModel::cancelInterruptedStreamMonitor() {
  if (interruptedStreamMonitorTask_) interruptedStreamMonitorTask_->cancel();
  interruptedStreamMonitorTask_.reset();
  clearInterruptedStreamTarget();
}

void HostModel::clearInterruptedStreamTarget() { interruptedStreamTarget_.reset(); }

void HostModel::beginStreamInterruption(const MirrorWindow& window) {
  assertOnMain();
  cancelInterruptedStreamMonitor();
  cancelCaptureRetargetMonitor();
  const InterruptedStreamTarget target = targetFrom(window);
  interruptedStreamTarget_ = target;
  eventLog_->append(HostLogLevel::warning, HostLogCategory::stream, "Stream interrupted",
                    target.displayName + " closed or changed windows. Waiting for it to return.");
  // No watchdog: the stream waits as long as the application stays away.
  setStreamStatus(LiveStreamStatus::starting(target.displayName));
  frameServer_->publish(RemoteStreamInterruptionMessage{RemoteStreamInterruptionMessage::Reason::appClosed,
                                                        target.displayName, target.windowTitle, target.bundleIdentifier,
                                                        env_.machine.clock.now()});
  publishRemoteWindowList(true, false, std::nullopt);
  scheduleInterruptedStreamTick();
}

void HostModel::scheduleInterruptedStreamTick() {
  interruptedStreamMonitorTask_ =
      env_.machine.mainExecutor->postAfter(kInterruptedStreamTickSeconds, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->interruptedStreamTarget_) return;
        self->queueWindowDiscovery([weak](std::optional<std::vector<MirrorWindow>> windows, double milliseconds) {
          auto model = weak.lock();
          if (model && windows) model->checkInterruptedStreamTarget(std::move(*windows), milliseconds);
        });
        if (self->interruptedStreamTarget_ && self->interruptedStreamMonitorTask_)
          self->scheduleInterruptedStreamTick();
      });
}

void HostModel::checkInterruptedStreamTarget(std::vector<MirrorWindow> windows, double discoveryMilliseconds) {
  assertOnMain();
  if (!interruptedStreamTarget_) return;
  assignWindows(std::move(windows));
  lastRefreshDate_ = env_.machine.clock.now();
  auto replacement = findReplacementWindow(windows_, *interruptedStreamTarget_);
  if (!replacement) {
    publishRemoteWindowList(false, false, discoveryMilliseconds);
    return;
  }
  selectedWindowID_ = replacement->id;
  cancelInterruptedStreamMonitor();
  eventLog_->append(HostLogLevel::success, HostLogCategory::stream, "Stream target returned",
                    windowLabel(*replacement));
  publishRemoteWindowList(true, false, discoveryMilliseconds);
  publishStreamTargetChanged(*replacement);
  bringSelectedWindowToFront();
  startStream(false);
}

void HostModel::publishStreamTargetChanged(const MirrorWindow& window) {
  frameServer_->publish(RemoteStreamInterruptionMessage{RemoteStreamInterruptionMessage::Reason::windowChanged,
                                                        window.applicationName,
                                                        window.title.empty() ? window.applicationName : window.title,
                                                        window.applicationBundleIdentifier, env_.machine.clock.now()});
}

void HostModel::installDiscoveredWindows(std::vector<MirrorWindow> windows, double discoveryMilliseconds) {
  assertOnMain();
  std::vector<MirrorWindow> previous = windows_;
  assignWindows(std::move(windows));
  lastRefreshDate_ = env_.machine.clock.now();
  keepStreamedWindow(previous);
  if (!selectedWindowID_) {
    const MirrorWindow* chosen = nullptr;
    for (const auto& window : windows_) {
      if (isSimulatorWindow(window)) {
        chosen = &window;
        break;
      }
    }
    if (!chosen && !windows_.empty()) chosen = &windows_.front();
    if (chosen) selectedWindowID_ = chosen->id;
  }
  publishedStateChanged();
  publishRemoteWindowList(false, false, discoveryMilliseconds);
}

void HostModel::refreshWindowsAndPublish(std::optional<std::vector<MirrorWindow>> windows,
                                         double discoveryMilliseconds) {
  assertOnMain();
  if (windows) {
    installDiscoveredWindows(std::move(*windows), discoveryMilliseconds);
  } else {
    publishRemoteWindowList(false, false, std::nullopt);
  }
}

void HostModel::handleDeveloperAppLaunched(const DeveloperActivityEvent& event) {
  assertOnMain();
  // Whatever follows, the launch ends any wait for an interrupted stream.
  cancelInterruptedStreamMonitor();
  refreshWindowsNow(false, [event](HostModel& model) { model.selectDeveloperApp(event); });
}

void HostModel::selectDeveloperApp(const DeveloperActivityEvent& event) {
  const MirrorWindow* found = nullptr;
  if (auto processID = launchedProcessID(event)) {
    for (const auto& window : windows_) {
      if (window.processID == *processID) {
        found = &window;
        break;
      }
    }
  }
  if (!found && event.platform == "simulator") {
    for (const auto& window : windows_) {
      if (isSimulatorWindow(window)) {
        found = &window;
        break;
      }
    }
  }
  if (!found) return;
  selectedWindowID_ = found->id;
  publishedStateChanged();
  publishRemoteWindowList(true, false, std::nullopt);
  if (streamStatus_.isRunning()) startStream(false);
}

}  // namespace quillmere
