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

// Control messages from clients.
void HostModel::handleControlMessage(const RemoteControlMessage& message) {
  reportUnbuilt("handleControlMessage", caseName(message.kind));
}

// Clipboard exchange.
void HostModel::applyRemoteClipboard(const std::string&) { reportUnbuilt("applyRemoteClipboard"); }

// The stream-quality log.
void HostModel::logAdaptiveStreamSettingsChange(const RemoteAdaptiveStreamSettingsChange&) {
  reportUnbuilt("logAdaptiveStreamSettingsChange");
}

// The window list for clients. A queued discovery is answered at once without a list, as a
// discovery overtaken by a newer list would be.
void HostModel::queueWindowDiscovery(WindowDiscoveryWaiter waiter) {
  reportUnbuilt("queueWindowDiscovery");
  waiter(std::nullopt, 0);
}
void HostModel::applyDiscoveredWindows(std::optional<std::vector<MirrorWindow>> windows, bool force,
                                       std::optional<double>) {
  reportUnbuilt("applyDiscoveredWindows", fmt::format("windows={} force={}", windows ? "list" : "none", force));
}

// Menus and device controls.
void HostModel::publishMenuTree() { reportUnbuilt("publishMenuTree"); }
void HostModel::publishDeviceControls() { reportUnbuilt("publishDeviceControls"); }

// The idle live-view timeout.
void HostModel::updateIdleLiveViewTimer() { reportUnbuilt("updateIdleLiveViewTimer"); }
void HostModel::cancelIdleLiveViewTimer() { reportUnbuilt("cancelIdleLiveViewTimer"); }
void HostModel::scheduleIdleLiveViewTimer() { reportUnbuilt("scheduleIdleLiveViewTimer"); }

// Permissions refresh.
void HostModel::refreshPermissions() { reportUnbuilt("refreshPermissions"); }

// Window resize for the phone.
void HostModel::restoreChangedWindowSizes(const std::string& reason) { reportUnbuilt("restoreChangedWindowSizes", reason); }
void HostModel::applyRememberedWindowSize(const MirrorWindow& window) {
  reportUnbuilt("applyRememberedWindowSize", std::to_string(window.id));
}

// The synchronous window-list refresh and publication.
void HostModel::refreshWindowsNow(bool force) { reportUnbuilt("refreshWindowsNow", fmt::format("force={}", force)); }
void HostModel::publishRemoteWindowList(bool sendIcons, bool force, std::optional<double> discoveryMilliseconds) {
  reportUnbuilt("publishRemoteWindowList", fmt::format("icons={} force={} discovery={}", sendIcons, force,
                                                       discoveryMilliseconds ? "given" : "none"));
}

// Stream start.
void HostModel::startStream(bool cellular) { reportUnbuilt("startStream", fmt::format("cellular={}", cellular)); }

// Remote app launch.
void HostModel::cancelAppLaunchMonitor() { reportUnbuilt("cancelAppLaunchMonitor"); }

// Interrupted streams.
void HostModel::handleDeveloperAppLaunched(const DeveloperActivityEvent& event) {
  reportUnbuilt("handleDeveloperAppLaunched", event.id);
}

}  // namespace quillmere
