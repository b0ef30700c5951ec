// Operations of features that are not built yet. Each one reports its call through
// Environment::unbuiltOperation and does nothing else: nothing is sent to a client, so no client
// is told that something happened. Building a feature replaces its operations here with the real
// ones in a file of their own.

#include <fmt/format.h>

#include "host/HostModel.h"

namespace quillmere {

void HostModel::reportUnbuilt(std::string_view operation, std::string_view detail) const {
  if (env_.unbuiltOperation) env_.unbuiltOperation(operation, detail);
}

// The stream-quality log.
void HostModel::logAdaptiveStreamSettingsChange(const RemoteAdaptiveStreamSettingsChange&) {
  reportUnbuilt("logAdaptiveStreamSettingsChange");
}

// Away handoff.
void HostModel::handlePushRegistration(const PairedDevice& device, const RemotePushRegistrationMessage&) {
  reportUnbuilt("handlePushRegistration", device.id);
}
void HostModel::handleHandoffResolve(const std::string& connectionID, const std::string&) {
  reportUnbuilt("handleHandoffResolve", connectionID);
}
void HostModel::registerHandoffHotKey() { reportUnbuilt("registerHandoffHotKey"); }
void HostModel::startHandoffWarmTimer() { reportUnbuilt("startHandoffWarmTimer"); }
void HostModel::warmUpHandoffRelayIfNeeded() { reportUnbuilt("warmUpHandoffRelayIfNeeded"); }

// The idle live-view timeout.
void HostModel::updateIdleLiveViewTimer() { reportUnbuilt("updateIdleLiveViewTimer"); }
void HostModel::cancelIdleLiveViewTimer() { reportUnbuilt("cancelIdleLiveViewTimer"); }
void HostModel::scheduleIdleLiveViewTimer() { reportUnbuilt("scheduleIdleLiveViewTimer"); }

// Window resize for the phone.
void HostModel::restoreChangedWindowSizes(const std::string& reason) { reportUnbuilt("restoreChangedWindowSizes", reason); }
void HostModel::applyRememberedWindowSize(const MirrorWindow& window) {
  reportUnbuilt("applyRememberedWindowSize", std::to_string(window.id));
}

// Interrupted streams. Until they exist none is ever waited for, so the query reports nothing.
void HostModel::handleDeveloperAppLaunched(const DeveloperActivityEvent& event) {
  reportUnbuilt("handleDeveloperAppLaunched", event.id);
}
bool HostModel::hasInterruptedStreamTarget() const { return false; }
void HostModel::clearInterruptedStreamTarget() {}
void HostModel::refreshWindowsAndPublish(std::optional<std::vector<MirrorWindow>> windows, double) {
  reportUnbuilt("refreshWindowsAndPublish", windows ? "list" : "none");
}

// Stream start.
void HostModel::startStream(bool cellular) { reportUnbuilt("startStream", cellular ? "cellular" : "standard"); }

// Window resize for the phone.
void HostModel::handleResizeWindowRequest(const RemoteControlMessage& message) {
  reportUnbuilt("handleResizeWindowRequest", std::to_string(message.sequenceNumber));
}
void HostModel::handleRestoreWindowSizeRequest() { reportUnbuilt("handleRestoreWindowSizeRequest"); }

}  // namespace quillmere
