// What the concern objects the model owns ask of it, and the requests the model hands to them.

#include <utility>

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

}  // namespace quillmere
