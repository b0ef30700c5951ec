// Published state and the reactions to the stream, server and permission status.

#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/Localized.h"
#include "control/MirrorWindowValues.h"
#include "host/HostModel.h"
#include "host/HostSettings.h"
#include "host/IdleStreamStop.h"
#include "host/SelectedApplicationIcon.h"
#include "host/WindowSizeKeeper.h"
#include "pairing/HostNetworkAddressService.h"

namespace quillmere {

namespace {

// Whole seconds from `from` to `to`, the fraction dropped. Dates that give no finite span (a
// broken clock) count as none, so that no conversion to an integer sees them.
std::int64_t wholeSecondsBetween(const std::optional<Date>& from, Date to) {
  // Without a start date the span is 0, as for a client whose connection time was not recorded.
  if (!from) return 0;
  // Truncation goes toward zero: 12.9 gives 12, and a clock set back by 3.7 seconds gives -3.
  // Negative spans are passed on.
  const double span = std::trunc(to.secondsSince1970 - from->secondsSince1970);
  if (!std::isfinite(span)) return 0;
  // Just below the largest 64-bit integer, about 9.22e18. Converting a double beyond that range is
  // undefined behaviour, so longer spans are cut to this limit.
  constexpr double kLimit = 9.0e18;
  if (span >= kLimit) return static_cast<std::int64_t>(kLimit);
  if (span <= -kLimit) return -static_cast<std::int64_t>(kLimit);
  return static_cast<std::int64_t>(span);
}

// substr shortens the count to the text's length, so a text shorter than the prefix simply
// compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The kind is read from the start of the client's symbol name, in lower case; anything else is
// reported as "other".
std::string clientKind(const ConnectedFrameClient& client) {
  if (startsWith(client.symbolName, "ipad")) return "ipad";
  if (startsWith(client.symbolName, "iphone")) return "iphone";
  return "other";
}

const std::vector<ConnectedFrameClient>& clientsOf(const FrameServerStatus& status) {
  // A static list, because the function returns a reference and the empty case needs an object
  // that outlives the call.
  static const std::vector<ConnectedFrameClient> kNone;
  return status.kind == FrameServerStatus::Kind::online ? status.clients : kNone;
}

std::string displayName(const MirrorWindow& window) {
  return window.title.empty() ? window.applicationName : window.title;
}

}  // namespace

// The new status is stored and published before the reactions run, so whatever they call already
// sees it in streamStatus_.
void HostModel::setStreamStatus(LiveStreamStatus status) {
  assertOnMain();
  LiveStreamStatus old = std::exchange(streamStatus_, std::move(status));
  publishedStateChanged();
  // The second argument refers to the member itself, so the reactions must not set the stream
  // status while they are still reading it.
  streamStatusChanged(old, streamStatus_);
}

void HostModel::setFrameServerStatus(FrameServerStatus status) {
  assertOnMain();
  // Same order as in setStreamStatus: the old value is taken out, the new one stored and
  // published, then the two are compared.
  FrameServerStatus old = std::exchange(frameServerStatus_, std::move(status));
  publishedStateChanged();
  frameServerStatusChanged(old, frameServerStatus_);
}

void HostModel::setPermissions(HostPermissionState permissions) {
  assertOnMain();
  permissions_ = permissions;
  publishedStateChanged();
  permissionsChanged();
}

void HostModel::permissionsChanged() {
  auto reported = env_.machine.shell.checkIn.lastReportedPermissions();
  // Checks in only when an earlier report exists and differs from the current state. Setting the
  // same permissions again therefore sends nothing once they have been reported.
  if (reported && *reported != permissions_) env_.machine.shell.checkIn.performHostCheckIn("permissions_changed");
}

void HostModel::raiseAlert(std::string title, std::string systemImage, HostSecurityAlert::Tint tint) {
  env_.machine.shell.securityAlerts.enqueue(HostSecurityAlert{std::move(title), std::move(systemImage), tint});
}

void HostModel::capture(const std::string& event, const AnalyticsProperties& properties) {
  env_.machine.shell.analytics.capture(event, properties);
}

const MirrorWindow* HostModel::selectedWindow() const { return selectedWindowIn(windowSelection_.windows()); }

// With no window, or one that is neither a simulator nor an emulator, the mode is "window".
std::string HostModel::captureMode(const MirrorWindow* window) const {
  if (!window) return "window";
  if (isSimulatorWindow(*window)) return "simulator";
  if (isAndroidEmulatorWindow(*window)) return "android_emulator";
  return "window";
}

std::optional<Image> HostModel::selectedApplicationIcon() const {
  const MirrorWindow* window = selectedWindow();
  if (!window) return std::nullopt;
  return selectedIcon_->iconFor(window->processID);
}

// The selected window gives the label if there is one. Otherwise the name is matched against
// window titles and application names, and is used unchanged if nothing fits.
std::string HostModel::streamTargetLabel(const std::string& name) const {
  if (const MirrorWindow* window = selectedWindow()) return windowLabel(*window);
  for (const auto& window : windowSelection_.windows()) {
    if (displayName(window) == name || window.applicationName == name) return windowLabel(window);
  }
  return name;
}

std::string HostModel::streamFailureLabel(const std::string& text) const {
  if (const MirrorWindow* window = selectedWindow()) return windowLabel(*window) + ": " + text;
  return text;
}

void HostModel::streamStatusChanged(const LiveStreamStatus& old, const LiveStreamStatus& now) {
  // A status equal to the old one is not logged again, and going idle has no entry here.
  if (now.kind != LiveStreamStatus::Kind::idle && now != old) {
    switch (now.kind) {
      case LiveStreamStatus::Kind::starting:
        eventLog_->append(HostLogLevel::info, HostLogCategory::stream, "Stream preparing", streamTargetLabel(now.text));
        break;
      case LiveStreamStatus::Kind::live:
        eventLog_->append(HostLogLevel::success, HostLogCategory::stream, "Stream live", streamTargetLabel(now.text));
        break;
      case LiveStreamStatus::Kind::failed:
        eventLog_->append(HostLogLevel::error, HostLogCategory::stream, "Stream failed", streamFailureLabel(now.text));
        break;
      case LiveStreamStatus::Kind::idle:
        break;
    }
  }
  // From here on only runs count. A failure that follows a status which was not running is logged
  // above but ends no run, so it raises no alert and sends no analytics event.
  if (!old.isRunning() && !now.isRunning()) return;
  if (old.isRunning() && !now.isRunning()) {
    streamStopped(old, now);
    return;
  }
  // Reached also when a running stream changes from one running status to another; streamRunning
  // sorts out the repeats.
  streamRunning(now);
}

void HostModel::streamRunning(const LiveStreamStatus& now) {
  // Comes before the early return, so the idle stop is updated even when the application stays the
  // same.
  idleStop_->update();
  const MirrorWindow* window = selectedWindow();
  const std::string name = window ? window->applicationName : now.text;
  // The same application name means that the run continues. Its start time is kept, and the alert
  // and the event are not repeated when, say, the stream moves to another window of that
  // application.
  if (activeStreamingApplicationName_ == name) return;
  const std::string mode = captureMode(window);
  activeStreamingApplicationName_ = name;
  activeStreamingStartedAt_ = env_.machine.clock.now();
  activeStreamingCaptureMode_ = mode;
  raiseAlert(localized("Started streaming ") + name, "record.circle", HostSecurityAlert::Tint::accent);

  AnalyticsProperties properties{
      {"application_name", name},
      {"application_bundle_identifier",
       window && window->applicationBundleIdentifier ? *window->applicationBundleIdentifier : std::string()},
      {"capture_mode", mode},
      {"connected_clients", static_cast<std::int64_t>(clientsOf(frameServerStatus_).size())},
      {"launched_remotely", streamStartedByRemoteLaunch_},
  };
  // front() needs a list that is not empty. The first recent event supplies the app's identifier,
  // and the property is left out if that is missing or empty.
  if (window && isSimulatorWindow(*window) && !developerActivity_.recentEvents.empty()) {
    const auto& bundleID = developerActivity_.recentEvents.front().bundleID;
    if (bundleID && !bundleID->empty()) properties.emplace("simulator_app_bundle_identifier", *bundleID);
  }
  capture("mirroring_started", std::move(properties));
  // Cleared once reported, so a remote launch is credited to one start and not to the next.
  streamStartedByRemoteLaunch_ = false;
}

void HostModel::streamStopped(const LiveStreamStatus& old, const LiveStreamStatus& now) {
  idleStop_->cancel();
  const MirrorWindow* window = selectedWindow();
  std::string name;
  // The name noted at the start comes first, because the selection may have moved to another
  // application since. The selected window and then the old status text stand in when none was
  // noted.
  if (activeStreamingApplicationName_ && !activeStreamingApplicationName_->empty()) {
    name = *activeStreamingApplicationName_;
  } else if (window) {
    name = window->applicationName;
  } else {
    name = old.text;
  }
  const std::string mode = activeStreamingCaptureMode_ && !activeStreamingCaptureMode_->empty()
                               ? *activeStreamingCaptureMode_
                               : captureMode(window);
  AnalyticsProperties properties{
      {"application_name", name},
      {"capture_mode", mode},
      {"duration_seconds", wholeSecondsBetween(activeStreamingStartedAt_, env_.machine.clock.now())},
  };
  activeStreamingApplicationName_.reset();
  activeStreamingStartedAt_.reset();
  activeStreamingCaptureMode_.reset();
  raiseAlert(localized("Stopped streaming ") + name, "stop.circle", HostSecurityAlert::Tint::gray);

  if (now.kind == LiveStreamStatus::Kind::failed) {
    properties.emplace("reason", now.text);
    // captureStoppedWithWindows stores this code just before it sets the failed status. A failure
    // without one is reported as "unknown".
    properties.emplace("error_code", streamFailureCode_ && !streamFailureCode_->empty() ? *streamFailureCode_
                                                                                        : std::string("unknown"));
    capture("mirroring_failed", std::move(properties));
    // Cleared so that a later failure from another cause does not carry this code.
    streamFailureCode_.reset();
  } else {
    capture("mirroring_stopped", std::move(properties));
  }
}

void HostModel::frameServerStatusChanged(const FrameServerStatus& old, const FrameServerStatus& now) {
  using Kind = FrameServerStatus::Kind;
  // Logs only real transitions. A repeated failure with the same text is skipped, while one with a
  // new text is logged again.
  if (now.kind == Kind::online && old.kind != Kind::online) {
    eventLog_->append(HostLogLevel::success, HostLogCategory::connection, "Remote service online",
                      fmt::format("Listening on port {}.", now.port));
  } else if (now.kind == Kind::failed && !(old.kind == Kind::failed && old.failureText == now.failureText)) {
    eventLog_->append(HostLogLevel::error, HostLogCategory::connection, "Remote service failed", now.failureText);
  } else if (now.kind == Kind::offline && old.kind == Kind::online) {
    eventLog_->append(HostLogLevel::warning, HostLogCategory::connection, "Remote service offline");
  }

  // Clients count only while the server is online, so leaving that state makes all the old ones
  // appear as disconnected in the loops below.
  const auto& oldClients = clientsOf(old);
  const auto& newClients = clientsOf(now);
  // The two sets let each loop find what the other list lacks. With a and b before and b and c
  // now, c has connected, a has disconnected, and both events report 2 connected clients.
  std::set<std::string> oldIDs;
  std::set<std::string> newIDs;
  for (const auto& client : oldClients) oldIDs.insert(client.id);
  for (const auto& client : newClients) newIDs.insert(client.id);
  const auto connectedCount = static_cast<std::int64_t>(newClients.size());

  bool added = false;
  for (const auto& client : newClients) {
    if (oldIDs.contains(client.id)) continue;
    added = true;
    eventLog_->append(HostLogLevel::success, HostLogCategory::connection, "Client connected", client.displayName);
    raiseAlert(client.displayName + localized(" connected"), client.symbolName, HostSecurityAlert::Tint::green);
    // Noted per client so that the disconnection below can report how long it lasted.
    clientConnectedAt_[client.id] = env_.machine.clock.now();
    capture("client_connected", {{"client_kind", clientKind(client)}, {"connected_clients", connectedCount}});
  }
  for (const auto& client : oldClients) {
    if (newIDs.contains(client.id)) continue;
    eventLog_->append(HostLogLevel::warning, HostLogCategory::connection, "Client disconnected", client.displayName);
    raiseAlert(client.displayName + localized(" disconnected"), client.symbolName, HostSecurityAlert::Tint::orange);
    std::optional<Date> connectedAt;
    // A client without a noted time is reported with 0 seconds. Erasing the entry keeps the map
    // from collecting clients that have left.
    if (auto found = clientConnectedAt_.find(client.id); found != clientConnectedAt_.end()) {
      connectedAt = found->second;
      clientConnectedAt_.erase(found);
    }
    capture("client_disconnected", {{"client_kind", clientKind(client)},
                                    {"connected_seconds", wholeSecondsBetween(connectedAt, env_.machine.clock.now())},
                                    {"connected_clients", connectedCount}});
  }

  // Runs only when the last client leaves. Without the check on the old clients, each later status
  // change with nobody connected would restore the sizes again.
  if (newClients.empty() && !oldClients.empty() && settings::restoresWindowSizesOnDisconnect(*env_.machine.settings)) {
    windowSizes_->restoreChangedWindowSizes("last client disconnected");
  }
  // Done once after the loop, however many clients joined, and only for a stream that is running
  // with a window selected.
  if (added && streamStatus_.isRunning()) {
    if (const MirrorWindow* window = selectedWindow()) windowSizes_->applyRememberedWindowSize(*window);
  }
  idleStop_->update();
}

void HostModel::refreshConnectionHints() {
  assertOnMain();
  if (frameServerStatus_.kind == FrameServerStatus::Kind::online) {
    // The hints are built for the port the server listens on, so there are none unless it is
    // online. Clearing them keeps a new pairing code from offering addresses where nobody answers.
    connectionHints_ = networkAddressService_->connectionHints(frameServerStatus_.port);
  } else {
    connectionHints_.clear();
  }
  publishedStateChanged();
}

std::string HostModel::menuBarStatusText(const LiveStreamStatus& status) {
  switch (status.kind) {
    case LiveStreamStatus::Kind::starting:
      return localized("Preparing ") + status.text + ".";
    case LiveStreamStatus::Kind::live:
      return status.text + localized(" is available on connected devices.");
    case LiveStreamStatus::Kind::failed:
      // The failure text is shown as it is, without the "Preparing" or availability wording of the
      // other states.
      return status.text;
    case LiveStreamStatus::Kind::idle:
      break;
  }
  // Only the idle state gets this far.
  return localized("No app is currently being mirrored.");
}

}  // namespace quillmere
