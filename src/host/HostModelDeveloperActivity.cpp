// The developer-activity feed: agent events kept for the window and sent to the clients.

#include <utility>

#include "host/HostModel.h"

namespace quillmere {

void HostModel::recordDeveloperActivity(DeveloperActivityEvent event) {
  assertOnMain();
  developerActivity_.record(event);
  publishedStateChanged();
  const bool appLaunched = isAppLaunchedEvent(event);
  frameServer_->publish(event);
  if (appLaunched) handleDeveloperAppLaunched(event);
}

}  // namespace quillmere
