// Keeping a running stream on the right window: a capture that stopped by itself, the window list
// installed, and a developer app that was launched. Every look at the window list runs on the
// window-discovery queue; the decisions are taken back on the main thread, against the state as it
// is then.

#include <utility>

#include "control/MirrorWindowValues.h"
#include "host/HostModel.h"
#include "host/SelectedApplicationIcon.h"
#include "host/StreamWindowFollower.h"

namespace quillmere {

// A capture that ends by itself leads to a fresh look at the windows, and
// captureStoppedWithWindows then reports a failure, moves the stream to a replacement window or
// hands the wait to streamFollower_. The stream's generation number travels with the lookup: if it
// was 7 when the capture stopped and is 8 when the windows arrive, the result is dropped.
// installDiscoveredWindows is the shared step that replaces the list, settles the selection and
// publishes both. A launched developer app takes the same care for order: the windows are
// refreshed first, then selectDeveloperApp picks one and restarts a running stream.
void HostModel::handleCaptureStopped(const CaptureSourceError& error, const MirrorWindow& window) {
  assertOnMain();
  cancelStartupWatchdog();
  streamFollower_->cancelRetargetMonitor();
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
  // Checked again because termination may have begun while the lookup was queued; no stream may be
  // restarted then.
  if (isPreparingForAppTermination_) {
    frameServer_->resetStream(false, RemoteAdaptiveStreamSettingsChange::Reset{});
    return;
  }
  // A pass overtaken by a newer list leaves that list to decide.
  if (windows) installDiscoveredWindows(std::move(*windows), discoveryMilliseconds);

  // The window is still there, so the capture itself failed and looking for another window would
  // not help. If the lookup gave no list, this searches the list already held.
  if (findWindow(windowSelection_.windows(), window.id)) {
    const LiveCaptureFailure failure = error;
    frameServer_->resetStream(false, RemoteAdaptiveStreamSettingsChange::Reset{});
    // Set before the status, because the change to failed runs streamStopped, which reads this
    // code for its analytics event and clears it.
    streamFailureCode_ = captureFailureCode(failure);
    setStreamStatus(LiveStreamStatus::failed(localizedDescription(failure)));
    return;
  }
  auto replacement = StreamWindowFollower::findReplacementWindow(windowSelection_.windows(),
                                                                 StreamWindowFollower::targetFrom(window));
  if (!replacement) {
    // No window fits yet, so the stream is reset without being marked as failed, and the follower
    // takes over with the lost window.
    frameServer_->resetStream(false, RemoteAdaptiveStreamSettingsChange::Reset{});
    streamFollower_->beginInterruption(window);
    return;
  }
  // The selection moves first: the steps below publish it, bring it to the front and start the
  // stream on it.
  windowSelection_.select(replacement->id);
  publishedStateChanged();
  eventLog_->append(HostLogLevel::info, HostLogCategory::stream, "Stream target moved", windowLabel(*replacement));
  publishRemoteWindowList(false, false, std::nullopt);
  publishStreamTargetChanged(*replacement);
  bringSelectedWindowToFront();
  startStream(false);
}

// A window without a title is announced under its application's name.
void HostModel::publishStreamTargetChanged(const MirrorWindow& window) {
  frameServer_->publish(RemoteStreamInterruptionMessage{RemoteStreamInterruptionMessage::Reason::windowChanged,
                                                        window.applicationName,
                                                        window.title.empty() ? window.applicationName : window.title,
                                                        window.applicationBundleIdentifier, env_.machine.clock.now()});
}

void HostModel::installDiscoveredWindows(std::vector<MirrorWindow> windows, double discoveryMilliseconds) {
  assertOnMain();
  // Copied before assign replaces the list, because keepStreamedWindow needs the windows as they
  // were.
  std::vector<MirrorWindow> previous = windowSelection_.windows();
  windowSelection_.assign(std::move(windows));
  selectedIcon_->reread();
  windowSelection_.markRefreshed();
  // Comes before the default choice below, which applies only if no window is selected after this
  // step.
  keepStreamedWindow(previous);
  if (!windowSelection_.selectedWindowID()) {
    // The first simulator window wins, otherwise the first window in the list. An empty list
    // leaves nothing selected.
    const MirrorWindow* chosen = nullptr;
    for (const auto& window : windowSelection_.windows()) {
      if (isSimulatorWindow(window)) {
        chosen = &window;
        break;
      }
    }
    if (!chosen && !windowSelection_.windows().empty()) chosen = &windowSelection_.windows().front();
    if (chosen) windowSelection_.select(chosen->id);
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
    // Without a new list the clients get the one already held, with no lookup time.
    publishRemoteWindowList(false, false, std::nullopt);
  }
}

void HostModel::handleDeveloperAppLaunched(const DeveloperActivityEvent& event) {
  assertOnMain();
  // Whatever follows, the launch ends any wait for an interrupted stream.
  streamFollower_->cancelInterruptedStreamMonitor();
  // The event is copied into the callback, so it does not depend on the caller's object.
  refreshWindowsNow(false, [event](HostModel& model) { model.selectDeveloperApp(event); });
}

// Prefers the window of the launched process, and falls back to a simulator window only for a
// simulator launch.
void HostModel::selectDeveloperApp(const DeveloperActivityEvent& event) {
  const MirrorWindow* found = nullptr;
  if (auto processID = launchedProcessID(event)) {
    for (const auto& window : windowSelection_.windows()) {
      if (window.processID == *processID) {
        found = &window;
        break;
      }
    }
  }
  // An app in the simulator is drawn in the Simulator's own window, which belongs to another
  // process, so matching by process can find nothing.
  if (!found && event.platform == "simulator") {
    for (const auto& window : windowSelection_.windows()) {
      if (isSimulatorWindow(window)) {
        found = &window;
        break;
      }
    }
  }
  // Without a match the selection and any running stream stay as they are.
  if (!found) return;
  windowSelection_.select(found->id);
  publishedStateChanged();
  publishRemoteWindowList(true, false, std::nullopt);
  // Only a running stream is restarted on the new window; otherwise the launch just changes the
  // selection.
  if (streamStatus_.isRunning()) startStream(false);
}

}  // namespace quillmere
