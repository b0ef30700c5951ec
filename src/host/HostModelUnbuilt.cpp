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

}  // namespace quillmere
