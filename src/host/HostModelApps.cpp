// Searching the installed applications for a client, launching one, and waiting for the launched
// application's first window to stream it. The wait looks for the process and the window on the
// discovery queue, and its time-outs run on the steady clock.

#include <cmath>
#include <set>
#include <utility>

#include "base/Localized.h"
#include "base/Utf8.h"
#include "control/MirrorWindowValues.h"
#include "host/HostModel.h"

namespace quillmere {

namespace {

// Whole seconds between two dates, the fraction dropped; 0 when they give no finite span.
std::int64_t wholeSecondsFrom(Date from, Date to) {
  // Truncation goes toward zero, so 12.9 s gives 12 and -0.5 s gives 0; a clock set back by more
  // than a second gives a negative count.
  const double span = std::trunc(to.secondsSince1970 - from.secondsSince1970);
  // The limit of 9.0e18 lies just under the largest std::int64_t, about 9.22e18, so the cast below
  // stays defined. NaN and infinity are caught by isfinite.
  if (!std::isfinite(span) || std::fabs(span) > 9.0e18) return 0;
  return static_cast<std::int64_t>(span);
}

}  // namespace

// Gathers what it needs from the model on the main executor, then searches in the background. The
// answer repeats the query and its sequence number. An empty query, or a host without a catalog,
// is answered at once with an empty list.
void HostModel::searchInstalledApps(const control::SearchInstalledApps& message) {
  assertOnMain();
  const std::string query = message.query;
  const std::uint64_t sequenceNumber = message.sequenceNumber;
  if (query.empty() || !installedApplicationCatalog_) {
    frameServer_->publish(RemoteInstalledAppsMessage{query, {}, sequenceNumber});
    return;
  }
  // Apps whose windows the client can already pick are not offered again.
  std::set<std::string, std::less<>> listed;
  // Windows without a bundle identifier add nothing here, so their applications can still turn up
  // in the results.
  for (const auto& window : windows_) {
    if (window.applicationBundleIdentifier) listed.insert(*window.applicationBundleIdentifier);
  }
  // The task captures values and no model, so it can run off the main executor. It holds the
  // server weakly: when the server is gone by the time the search ends, the answer is dropped.
  backgroundExecutor_->post([catalog = installedApplicationCatalog_, applications = env_.desktop.installedApplications,
                             query, listed = std::move(listed),
                             server = std::weak_ptr<RemoteFrameStreamServer>(frameServer_), sequenceNumber] {
    RemoteInstalledAppsMessage answer{query, {}, sequenceNumber};
    for (const auto& entry : catalog->search(query, listed, kInstalledAppSearchLimit)) {
      // An entry without a picture is still listed, just without an icon.
      std::optional<Bytes> icon;
      if (auto picture = applications->applicationIcon(entry, WindowDiscoveryService::iconSide)) {
        icon = WindowDiscoveryService::iconPNGData(*picture);
      }
      answer.apps.push_back(RemoteInstalledAppSummary{entry.bundleIdentifier, entry.name, std::move(icon)});
    }
    if (auto alive = server.lock()) alive->publish(std::move(answer));
  });
}

// Takes the target as a parameter instead of reading appLaunchTarget_, because callers send the
// final status after cancelAppLaunchMonitor has cleared that field.
void HostModel::sendAppLaunchStatus(const AppLaunchTarget& target, RemoteAppLaunchStatusMessage::Status status,
                                    std::optional<std::string> detail) {
  frameServer_->publish(RemoteAppLaunchStatusMessage{target.bundleIdentifier, target.name, status, std::move(detail),
                                                     target.sequenceNumber});
}

// Starts a launch and the wait for its window. The result of opening arrives in
// appLaunchCompleted, while the timer runs checkLaunchedApp independently of it. A new launch
// replaces the wait for an earlier one.
void HostModel::launchApp(const control::LaunchApp& message) {
  assertOnMain();
  std::optional<InstalledApplication> entry;
  if (message.bundleIdentifier && installedApplicationCatalog_) {
    // The client's identifier only selects a catalog entry; the location opened below comes from
    // that entry and not from the message.
    for (auto& candidate : installedApplicationCatalog_->currentEntries()) {
      if (candidate.bundleIdentifier == *message.bundleIdentifier) {
        entry = std::move(candidate);
        break;
      }
    }
  }
  // This path returns before the cancel below, so a request for an unknown app leaves an earlier
  // launch's wait running. The identifier stands in for the name, and both are empty when the
  // message had none.
  if (!entry) {
    const std::string requested = message.bundleIdentifier.value_or("");
    eventLog_->append(HostLogLevel::warning, HostLogCategory::app, "App launch failed", "Unknown app " + requested);
    AppLaunchTarget unknown;
    unknown.bundleIdentifier = requested;
    unknown.name = requested;
    unknown.sequenceNumber = message.sequenceNumber;
    sendAppLaunchStatus(unknown, RemoteAppLaunchStatusMessage::Status::failed,
                        localized("The app is no longer installed."));
    return;
  }

  stopWaitingForOtherTargets();
  cancelAppLaunchMonitor();
  eventLog_->append(HostLogLevel::info, HostLogCategory::app, "App launch requested", entry->name);
  // The number ties later answers to this launch. If launch 1 opens slowly and launch 2 has
  // replaced it, the answer numbered 1 no longer matches the target and is dropped.
  const std::uint64_t number = ++appLaunchCount_;
  // Starting a program reads the disk; the answer comes back to the main executor.
  backgroundExecutor_->post(
      [applications = env_.desktop.installedApplications, location = entry->url, number, hop = mainHop()] {
        auto launched = applications->openApplication(location);
        hop([launched = std::move(launched), number](HostModel& model) mutable {
          model.appLaunchCompleted(std::move(launched), number);
        });
      });
  AppLaunchTarget target;
  target.bundleIdentifier = entry->bundleIdentifier;
  target.name = entry->name;
  // Two start times are kept: this date serves the reported duration, while the steady reading
  // below serves the time-out, which a change of the system's date must not shorten or stretch.
  target.startedAt = env_.machine.clock.now();
  target.sequenceNumber = message.sequenceNumber;
  target.isBackgroundOnly = entry->isBackgroundOnly;
  target.windowClass = entry->windowClass;
  target.startedAtSteadySeconds = env_.machine.clock.steadySeconds();
  target.number = number;
  appLaunchTarget_ = std::move(target);
  scheduleAppLaunchCheck();
}

// Each tick posts the next one, so a single call keeps the checks going until
// cancelAppLaunchMonitor cancels the pending task. The weak reference keeps a waiting tick from
// holding the model alive.
void HostModel::scheduleAppLaunchCheck() {
  appLaunchMonitorTask_ = env_.machine.mainExecutor->postAfter(kAppLaunchCheckSeconds, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // The next tick is due before this check runs, so that a check that ends the wait cancels it.
    self->scheduleAppLaunchCheck();
    self->checkLaunchedApp();
  });
}

// Ends the wait without telling the client. It also clears the target, so callers that still need
// its data copy it first. Calling it with nothing under way does nothing.
void HostModel::cancelAppLaunchMonitor() {
  if (appLaunchMonitorTask_) {
    appLaunchMonitorTask_->cancel();
    appLaunchMonitorTask_.reset();
  }
  // With the target gone, answers still on their way from other queues find nothing to act on.
  appLaunchTarget_.reset();
}

void HostModel::trackAppLaunchedRemotely(const AppLaunchTarget& target, const std::string& outcome) {
  capture("app_launched_remotely",
          {{"application_name", target.name},
           {"application_bundle_identifier", target.bundleIdentifier},
           {"outcome", outcome},
           {"seconds_to_outcome", wholeSecondsFrom(target.startedAt, env_.machine.clock.now())}});
}

// Takes the result of opening: an error ends the wait, and success may come with or without a
// process ID.
void HostModel::appLaunchCompleted(Result<std::optional<std::int32_t>, std::string> launched,
                                   std::uint64_t launchNumber) {
  assertOnMain();
  if (!appLaunchTarget_ || appLaunchTarget_->number != launchNumber) return;
  using Status = RemoteAppLaunchStatusMessage::Status;
  if (!launched) {
    const AppLaunchTarget target = *appLaunchTarget_;
    eventLog_->append(HostLogLevel::warning, HostLogCategory::app, "App launch failed",
                      target.name + ": " + launched.error());
    cancelAppLaunchMonitor();
    sendAppLaunchStatus(target, Status::failed, launched.error());
    trackAppLaunchedRemotely(target, "failed");
    return;
  }
  // Without an ID the process cannot be looked up, so the wait then ends only by a window, the
  // time-out or a newer launch, not because the process quit.
  appLaunchTarget_->runningProcessID = *launched;
  const AppLaunchTarget target = *appLaunchTarget_;
  // Such an application is not waited for, even though it opened successfully.
  if (target.isBackgroundOnly) {
    eventLog_->append(HostLogLevel::warning, HostLogCategory::app, "App runs in the background",
                      target.name + " has no windows to stream.");
    cancelAppLaunchMonitor();
    sendAppLaunchStatus(target, Status::backgroundOnly, std::nullopt);
    trackAppLaunchedRemotely(target, "backgroundOnly");
    return;
  }
  eventLog_->append(HostLogLevel::info, HostLogCategory::app, "App launched", target.name + ", waiting for a window");
  sendAppLaunchStatus(target, Status::running, std::nullopt);
  // Looks at once instead of waiting for the next tick. If a tick has already begun a look, this
  // call only checks the time-out.
  checkLaunchedApp();
}

// Begins one look, which passes through launchedAppProcessFound and then lookForLaunchedAppWindow.
// Ticks may come before the application has finished opening; the look then runs without a process
// ID.
void HostModel::checkLaunchedApp() {
  assertOnMain();
  if (!appLaunchTarget_) return;
  // One look at a time. A check while one is under way minds only the time-out; otherwise the
  // look's answer decides, so that a process that quit is not taken for a slow one.
  if (appLaunchTarget_->isLookingForWindow) {
    endAppLaunchIfTimedOut();
    return;
  }
  // Stays set across both queue trips until lookForLaunchedAppWindow clears it, or until the whole
  // target is dropped.
  appLaunchTarget_->isLookingForWindow = true;
  // On the desktop, finding a process's application reads the window list.
  windowDiscoveryQueue_->post([workspace = env_.desktop.workspace, process = appLaunchTarget_->runningProcessID,
                               number = appLaunchTarget_->number, hop = mainHop()] {
    std::optional<RunningApplication> running;
    if (process) running = workspace->runningApplication(*process);
    // The asked flag tells "no process ID yet" from "ID known, but no such application running";
    // running is empty in both cases.
    hop([number, asked = process.has_value(), running = std::move(running)](HostModel& model) {
      model.launchedAppProcessFound(number, asked, running);
    });
  });
}

void HostModel::launchedAppProcessFound(std::uint64_t launchNumber, bool asked,
                                        const std::optional<RunningApplication>& running) {
  assertOnMain();
  if (!appLaunchTarget_ || appLaunchTarget_->number != launchNumber) return;
  // Comes before the time-out test, so a process that quit is reported as failed even when the
  // limit has passed as well.
  if (asked && !running) {
    const AppLaunchTarget target = *appLaunchTarget_;
    eventLog_->append(HostLogLevel::warning, HostLogCategory::app, "App launch failed",
                      target.name + " quit before showing a window.");
    cancelAppLaunchMonitor();
    sendAppLaunchStatus(target, RemoteAppLaunchStatusMessage::Status::failed,
                        localized("It quit before showing a window."));
    trackAppLaunchedRemotely(target, "failed");
    return;
  }
  // Decides which of the two time limits applies; the last known value stays when there was no
  // process to ask about.
  if (running) appLaunchTarget_->isAccessory = running->activationPolicy == ActivationPolicy::accessory;
  if (endAppLaunchIfTimedOut()) return;
  queueWindowDiscovery(
      [weak = weak_from_this(), launchNumber](std::optional<std::vector<MirrorWindow>> windows, double) {
        if (auto self = weak.lock()) self->lookForLaunchedAppWindow(launchNumber, std::move(windows));
      });
}

// Needs a target, which both callers have checked for. When it returns true the target has been
// cleared, so the caller must not touch it again.
bool HostModel::endAppLaunchIfTimedOut() {
  assertOnMain();
  const AppLaunchTarget target = *appLaunchTarget_;
  const double waited = env_.machine.clock.steadySeconds() - target.startedAtSteadySeconds;
  // A wait of exactly the limit still goes on; only a longer one ends.
  if (waited <= (target.isAccessory ? kAccessoryLaunchTimeoutSeconds : kRegularLaunchTimeoutSeconds)) return false;
  eventLog_->append(HostLogLevel::warning, HostLogCategory::app, "App launch timed out",
                    target.name + " showed no window.");
  cancelAppLaunchMonitor();
  sendAppLaunchStatus(target, RemoteAppLaunchStatusMessage::Status::noWindow,
                      target.isAccessory
                          ? std::optional(localized("It runs in the menu bar and did not open a window."))
                          : std::nullopt);
  trackAppLaunchedRemotely(target, "noWindow");
  return true;
}

// A known bundle identifier decides alone and must match exactly, letter case included; the class
// is tried only when there is none.
bool HostModel::isWindowOfLaunchedApp(const MirrorWindow& window, const AppLaunchTarget& target) {
  if (window.applicationBundleIdentifier) return *window.applicationBundleIdentifier == target.bundleIdentifier;
  // A window whose application is not known goes by its class: the entry's StartupWMClass, else
  // by custom the identity or its last dotted part; letter case aside, as classes are capitalised
  // at will.
  const std::string owner = lowercased(window.ownerName);
  // An empty owner name must match nothing; it would otherwise equal the empty last part of an
  // identity that ends in a dot.
  if (owner.empty()) return false;
  if (target.windowClass) return owner == lowercased(*target.windowClass);
  const std::string identity = lowercased(target.bundleIdentifier);
  const std::size_t dot = identity.rfind('.');
  // For "org.example.Editor" the last dot is at 11, so the part from 12 on is "editor"; owners
  // "Editor" and "org.example.editor" match, "example" does not.
  return owner == identity || (dot != std::string::npos && owner == identity.substr(dot + 1));
}

// Ends a look. A matching window becomes the selected one and is streamed; otherwise the target
// stays and a later tick looks again.
void HostModel::lookForLaunchedAppWindow(std::uint64_t launchNumber, std::optional<std::vector<MirrorWindow>> windows) {
  assertOnMain();
  if (!appLaunchTarget_ || appLaunchTarget_->number != launchNumber || !appLaunchTarget_->isLookingForWindow) return;
  // Cleared before the search, so that a look without a match does not block the next one.
  appLaunchTarget_->isLookingForWindow = false;
  const AppLaunchTarget target = *appLaunchTarget_;
  // A list installed while the pass ran is newer than what the pass saw.
  const std::vector<MirrorWindow>& found = windows ? *windows : windows_;
  std::optional<std::uint32_t> windowID;
  for (const auto& window : found) {
    if (isWindowOfLaunchedApp(window, target)) {
      windowID = window.id;
      break;
    }
  }
  if (!windowID) return;
  trackAppLaunchedRemotely(target, "selected");
  cancelAppLaunchMonitor();
  // The list is moved from here, so found must not be read after this line; windowID is a copy and
  // stays valid.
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

}  // namespace quillmere
