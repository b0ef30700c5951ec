// What the concern objects the model owns ask of it, and the requests the model hands to them.

#include <utility>

#include "control/MirrorWindowValues.h"
#include "host/HostModel.h"
#include "host/HostSettings.h"

namespace quillmere {

void HostModel::log(HostLogLevel level, HostLogCategory category, std::string title,
                    std::optional<std::string> detail) {
  eventLog_->append(level, category, std::move(title), std::move(detail));
}

void HostModel::sessionStatusChanged() { publishedStateChanged(); }

void HostModel::publishHostSessionStatus(const RemoteHostSessionStatusMessage& status) {
  frameServer_->publish(status);
}

void HostModel::publishUnlockResult(const RemoteUnlockResultMessage& result) { frameServer_->publish(result); }

bool HostModel::hasConnectedClient() const {
  return frameServerStatus_.kind == FrameServerStatus::Kind::online && !frameServerStatus_.clients.empty();
}

void HostModel::idleStopDateChanged() { publishedStateChanged(); }

void HostModel::idleTimeoutReached() {
  if (settings::restoresWindowSizesOnDisconnect(*env_.machine.settings))
    windowSizes_->restoreChangedWindowSizes("idle timeout");
  stopStream();
}

void HostModel::captureRetargeted(const MirrorWindow& window, Rect screenFrame, std::vector<MirrorWindow> listedWindows,
                                  double listedAt) {
  // A list installed since the look is newer than the one it took.
  if (!windowList_->windowsReplacedSince(listedAt)) replaceWindows(std::move(listedWindows));
  selectedWindowID_ = window.id;
  latestCaptureScreenFrame_ = screenFrame;
  publishedStateChanged();
  publishMenuTree();
  publishDeviceControls();
  frameServer_->requestKeyFrame();
}

void HostModel::streamInterrupted(const std::string& displayName, const RemoteStreamInterruptionMessage& message) {
  setStreamStatus(LiveStreamStatus::starting(displayName));
  frameServer_->publish(message);
  publishRemoteWindowList(true, false, std::nullopt);
}

void HostModel::replaceWindows(std::vector<MirrorWindow> windows) {
  assignWindows(std::move(windows));
  lastRefreshDate_ = env_.machine.clock.now();
}

void HostModel::publishWindowList(bool sendIcons, std::optional<double> discoveryMilliseconds) {
  publishRemoteWindowList(sendIcons, false, discoveryMilliseconds);
}

void HostModel::streamTargetReturned(const MirrorWindow& window, double discoveryMilliseconds) {
  selectedWindowID_ = window.id;
  publishRemoteWindowList(true, false, discoveryMilliseconds);
  publishStreamTargetChanged(window);
  bringSelectedWindowToFront();
  startStream(false);
}

std::int64_t HostModel::connectedClientCount() const {
  const bool online = frameServerStatus_.kind == FrameServerStatus::Kind::online;
  return static_cast<std::int64_t>(online ? frameServerStatus_.clients.size() : 0);
}

void HostModel::sendWindowList(RemoteWindowListMessage message) { frameServer_->publish(std::move(message)); }

std::vector<RemoteHubDevice> HostModel::hubDevices(const MirrorWindow& window) {
  return deviceHubControlService_->hubDevices(window);
}

void HostModel::watchHubDevices(std::function<void()> republish) {
  if (!deviceHubControlService_->simulatorCatalog().hasOnChange()) {
    deviceHubControlService_->simulatorCatalog().setOnChange(republish);
  }
  if (!deviceHubControlService_->hasOnDevicesChange()) deviceHubControlService_->setOnDevicesChange(republish);
}

void HostModel::handleResizeWindowRequest(const control::ResizeWindow& message) {
  assertOnMain();
  windowSizes_->resizeSelectedWindow(message.scales, message.rememberWindowSize);
}

void HostModel::handleRestoreWindowSizeRequest() {
  assertOnMain();
  windowSizes_->restoreSelectedWindow();
}

void HostModel::refreshWindowsThenSendList() {
  assertOnMain();
  queueWindowDiscovery(
      [weak = weak_from_this()](std::optional<std::vector<MirrorWindow>> windows, double milliseconds) {
        if (auto self = weak.lock()) self->refreshWindowsAndPublish(std::move(windows), milliseconds);
      });
}

void HostModel::publishAppLaunchStatus(const RemoteAppLaunchStatusMessage& status) { frameServer_->publish(status); }

void HostModel::appLaunchStarting() { stopWaitingForOtherTargets(); }

void HostModel::launchedAppWindowFound(std::optional<std::vector<MirrorWindow>> windows, std::uint32_t windowID) {
  if (windows) assignWindows(std::move(*windows));
  lastRefreshDate_ = env_.machine.clock.now();
  selectedWindowID_ = windowID;
  streamStartedByRemoteLaunch_ = true;
  publishRemoteWindowList(true, false, std::nullopt);
  if (const MirrorWindow* window = selectedWindow()) {
    eventLog_->append(HostLogLevel::success, HostLogCategory::app, "Launched app selected", windowLabel(*window));
  }
  bringSelectedWindowToFront();
  startStream(false);
}

void HostModel::handoffStateChanged() { publishedStateChanged(); }

const std::vector<PairedDevice>& HostModel::pairedDevices() const { return pairingManager_->pairedDevices(); }

std::string HostModel::hostDisplayName() const { return pairingManager_->localIdentity().displayName; }

void HostModel::streamHandedOffWindow(std::uint32_t windowNumber) {
  if (streamStatus_.isRunning() && selectedWindowID_ == windowNumber) return;

  // Whatever waited for another stream target gives way to the handed-off window.
  stopWaitingForOtherTargets();
  cancelAppLaunchMonitor();

  refreshWindowsNow(false, [windowNumber](HostModel& model) {
    const MirrorWindow* window = nullptr;
    for (const MirrorWindow& candidate : model.windows_) {
      if (candidate.id == windowNumber) {
        window = &candidate;
        break;
      }
    }
    if (!window) return;

    model.selectedWindowID_ = windowNumber;
    model.publishedStateChanged();
    model.publishRemoteWindowList(true, false, std::nullopt);
    model.eventLog_->append(HostLogLevel::info, HostLogCategory::stream, "Handoff stream prepared",
                            windowLabel(*window));
    model.startStream(false);
  });
}

void HostModel::runAmongControlAnswers(std::function<void()> work) { runInOrder(std::move(work)); }

void HostModel::holdControlAnswers() { holdControlMessages(); }

void HostModel::releaseControlAnswers() { releaseControlMessages(); }

void HostModel::publishHandoffTarget(RemoteHandoffTargetMessage message, const std::string& connectionID) {
  frameServer_->publishHandoffTarget(std::move(message), connectionID);
}

}  // namespace quillmere
