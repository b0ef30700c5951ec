// Searching the installed applications for a phone, launching one, and waiting for the launched
// application's first window. The wait looks for the process and the window on the discovery
// queue, and its time-outs run on the steady clock.

#include "host/RemoteAppLauncher.h"

#include <cmath>
#include <set>
#include <utility>

#include "base/Localized.h"
#include "base/Utf8.h"
#include "control/WindowDiscoveryService.h"
#include "protocol/ControlCommands.h"

namespace quillmere {

namespace {

// Whole seconds between two dates, the fraction dropped; 0 when they give no finite span.
std::int64_t wholeSecondsFrom(Date from, Date to) {
  const double span = std::trunc(to.secondsSince1970 - from.secondsSince1970);
  if (!std::isfinite(span) || std::fabs(span) > 9.0e18) return 0;
  return static_cast<std::int64_t>(span);
}

}  // namespace

std::shared_ptr<RemoteAppLauncher> RemoteAppLauncher::create(Environment environment, Context& context) {
  return std::make_shared<RemoteAppLauncher>(PassKey{}, std::move(environment), context);
}

RemoteAppLauncher::RemoteAppLauncher(PassKey, Environment environment, Context& context)
    : env_(std::move(environment)), context_(context) {
  if (env_.installedApplications) {
    catalog_ = std::make_shared<InstalledApplicationCatalog>(env_.installedApplications, env_.clock);
  }
}

RemoteAppLauncher::~RemoteAppLauncher() {
  if (monitorTask_) monitorTask_->cancel();
}

std::function<void(std::function<void(RemoteAppLauncher&)>)> RemoteAppLauncher::mainHop() {
  return [weak = weak_from_this(), main = env_.mainExecutor](std::function<void(RemoteAppLauncher&)> body) {
    main->post([weak, body = std::move(body)] {
      if (auto self = weak.lock()) body(*self);
    });
  };
}

void RemoteAppLauncher::search(const control::SearchInstalledApps& message) {
  const std::string query = message.query;
  const std::uint64_t sequenceNumber = message.sequenceNumber;
  if (query.empty() || !catalog_) {
    env_.publishSearchAnswer(RemoteInstalledAppsMessage{query, {}, sequenceNumber});
    return;
  }
  // Apps whose windows the client can already pick are not offered again.
  std::set<std::string, std::less<>> listed;
  for (const auto& window : env_.selection.windows()) {
    if (window.applicationBundleIdentifier) listed.insert(*window.applicationBundleIdentifier);
  }
  env_.backgroundExecutor->post([catalog = catalog_, applications = env_.installedApplications, query,
                                 listed = std::move(listed), publish = env_.publishSearchAnswer, sequenceNumber] {
    RemoteInstalledAppsMessage answer{query, {}, sequenceNumber};
    for (const auto& entry : catalog->search(query, listed, kInstalledAppSearchLimit)) {
      std::optional<Bytes> icon;
      if (auto picture = applications->applicationIcon(entry, WindowDiscoveryService::iconSide)) {
        icon = WindowDiscoveryService::iconPNGData(*picture);
      }
      answer.apps.push_back(RemoteInstalledAppSummary{entry.bundleIdentifier, entry.name, std::move(icon)});
    }
    publish(std::move(answer));
  });
}

void RemoteAppLauncher::sendStatus(const Target& target, RemoteAppLaunchStatusMessage::Status status,
                                   std::optional<std::string> detail) {
  context_.publishAppLaunchStatus(RemoteAppLaunchStatusMessage{target.bundleIdentifier, target.name, status,
                                                               std::move(detail), target.sequenceNumber});
}

void RemoteAppLauncher::launch(const control::LaunchApp& message) {
  std::optional<InstalledApplication> entry;
  if (message.bundleIdentifier && catalog_) entry = catalog_->entryFor(*message.bundleIdentifier);
  if (!entry) {
    const std::string requested = message.bundleIdentifier.value_or("");
    context_.log(HostLogLevel::warning, HostLogCategory::app, "App launch failed", "Unknown app " + requested);
    Target unknown;
    unknown.bundleIdentifier = requested;
    unknown.name = requested;
    unknown.sequenceNumber = message.sequenceNumber;
    sendStatus(unknown, RemoteAppLaunchStatusMessage::Status::failed, localized("The app is no longer installed."));
    return;
  }

  context_.appLaunchStarting();
  cancel();
  context_.log(HostLogLevel::info, HostLogCategory::app, "App launch requested", entry->name);
  const std::uint64_t number = ++launchCount_;
  // Starting a program reads the disk; the answer comes back to the main executor.
  env_.backgroundExecutor->post(
      [applications = env_.installedApplications, location = entry->url, number, hop = mainHop()] {
        auto launched = applications->openApplication(location);
        hop([launched = std::move(launched), number](RemoteAppLauncher& launcher) mutable {
          launcher.launchCompleted(std::move(launched), number);
        });
      });
  Target target;
  target.bundleIdentifier = entry->bundleIdentifier;
  target.name = entry->name;
  target.startedAt = env_.clock.now();
  target.sequenceNumber = message.sequenceNumber;
  target.isBackgroundOnly = entry->isBackgroundOnly;
  target.windowClass = entry->windowClass;
  for (const auto& window : env_.selection.windows()) target.listedBefore.insert(window.id);
  target.startedAtSteadySeconds = env_.clock.steadySeconds();
  target.number = number;
  target_ = std::move(target);
  scheduleCheck();
}

void RemoteAppLauncher::scheduleCheck() {
  monitorTask_ = env_.mainExecutor->postAfter(kAppLaunchCheckSeconds, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // The next tick is due before this check runs, so that a check that ends the wait cancels it.
    self->scheduleCheck();
    self->check();
  });
}

void RemoteAppLauncher::cancel() {
  if (monitorTask_) {
    monitorTask_->cancel();
    monitorTask_.reset();
  }
  target_.reset();
}

void RemoteAppLauncher::track(const Target& target, const std::string& outcome) {
  context_.capture("app_launched_remotely",
                   {{"application_name", target.name},
                    {"application_bundle_identifier", target.bundleIdentifier},
                    {"outcome", outcome},
                    {"seconds_to_outcome", wholeSecondsFrom(target.startedAt, env_.clock.now())}});
}

void RemoteAppLauncher::launchCompleted(Result<LaunchedApplication, std::string> launched, std::uint64_t launchNumber) {
  if (!target_ || target_->number != launchNumber) return;
  using Status = RemoteAppLaunchStatusMessage::Status;
  if (!launched) {
    const Target target = *target_;
    context_.log(HostLogLevel::warning, HostLogCategory::app, "App launch failed",
                 target.name + ": " + launched.error());
    cancel();
    sendStatus(target, Status::failed, launched.error());
    track(target, "failed");
    return;
  }
  target_->runningProcessID = launched->processID;
  target_->startupID = launched->startupID;
  const Target target = *target_;
  if (target.isBackgroundOnly) {
    context_.log(HostLogLevel::warning, HostLogCategory::app, "App runs in the background",
                 target.name + " has no windows to stream.");
    cancel();
    sendStatus(target, Status::backgroundOnly, std::nullopt);
    track(target, "backgroundOnly");
    return;
  }
  context_.log(HostLogLevel::info, HostLogCategory::app, "App launched", target.name + ", waiting for a window");
  sendStatus(target, Status::running, std::nullopt);
  check();
}

void RemoteAppLauncher::check() {
  if (!target_) return;
  // One look at a time. A check while one is under way minds only the time-out; otherwise the
  // look's answer decides, so that a process that quit is not taken for a slow one.
  if (target_->isLookingForWindow) {
    endIfTimedOut();
    return;
  }
  target_->isLookingForWindow = true;
  // On the desktop, finding a process's application reads the window list.
  env_.windowDiscoveryQueue->post(
      [workspace = env_.workspace, process = target_->runningProcessID, number = target_->number, hop = mainHop()] {
        std::optional<RunningApplication> running;
        if (process) running = workspace->runningApplication(*process);
        hop([number, asked = process.has_value(), running = std::move(running)](RemoteAppLauncher& launcher) {
          launcher.processFound(number, asked, running);
        });
      });
}

void RemoteAppLauncher::processFound(std::uint64_t launchNumber, bool asked,
                                     const std::optional<RunningApplication>& running) {
  if (!target_ || target_->number != launchNumber) return;
  if (asked && !running) {
    // From now on the wait is for a window of the application alone, as for a launch that started
    // no process of ours.
    target_->processEnded = true;
    target_->runningProcessID.reset();
  }
  if (running) target_->isAccessory = running->activationPolicy == ActivationPolicy::accessory;
  if (endIfTimedOut()) return;
  context_.queueWindowDiscovery(
      [weak = weak_from_this(), launchNumber](std::optional<std::vector<MirrorWindow>> windows, double) {
        if (auto self = weak.lock()) self->lookForWindow(launchNumber, std::move(windows));
      });
}

bool RemoteAppLauncher::endIfTimedOut() {
  const Target target = *target_;
  const double waited = env_.clock.steadySeconds() - target.startedAtSteadySeconds;
  if (waited <= (target.isAccessory ? kAccessoryLaunchTimeoutSeconds : kRegularLaunchTimeoutSeconds)) return false;
  if (target.processEnded) {
    context_.log(HostLogLevel::warning, HostLogCategory::app, "App launch failed",
                 target.name + " quit before showing a window.");
    cancel();
    sendStatus(target, RemoteAppLaunchStatusMessage::Status::failed, localized("It quit before showing a window."));
    track(target, "failed");
    return true;
  }
  context_.log(HostLogLevel::warning, HostLogCategory::app, "App launch timed out", target.name + " showed no window.");
  cancel();
  sendStatus(target, RemoteAppLaunchStatusMessage::Status::noWindow,
             target.isAccessory ? std::optional(localized("It runs in the menu bar and did not open a window."))
                                : std::nullopt);
  track(target, "noWindow");
  return true;
}

bool RemoteAppLauncher::isWindowOfLaunchedApp(const MirrorWindow& window, const Target& target) {
  if (window.applicationBundleIdentifier) return *window.applicationBundleIdentifier == target.bundleIdentifier;
  // A window whose application is not known goes by its class: the entry's StartupWMClass, else
  // by custom the identity or its last dotted part; letter case aside, as classes are capitalised
  // at will.
  const std::string owner = lowercased(window.ownerName);
  if (owner.empty()) return false;
  if (target.windowClass) return owner == lowercased(*target.windowClass);
  const std::string identity = lowercased(target.bundleIdentifier);
  const std::size_t dot = identity.rfind('.');
  return owner == identity || (dot != std::string::npos && owner == identity.substr(dot + 1));
}

std::optional<std::uint32_t> RemoteAppLauncher::launchedWindow(const std::vector<MirrorWindow>& windows,
                                                               const Target& target) const {
  auto isNew = [&](const MirrorWindow& window) { return !target.listedBefore.count(window.id); };
  // The id is the launch's own, whichever application the window says it is of (a wrapper's
  // program may call itself something else).
  if (target.startupID) {
    for (const auto& window : windows) {
      if (window.startupID == target.startupID && isNew(window)) return window.id;
    }
  }
  std::optional<std::uint32_t> first;
  for (const auto& window : windows) {
    if (!isWindowOfLaunchedApp(window, target)) continue;
    if (isNew(window)) return window.id;
    if (!first) first = window.id;
  }
  const double waited = env_.clock.steadySeconds() - target.startedAtSteadySeconds;
  if (waited < kNewWindowPatienceSeconds) return std::nullopt;
  return first;
}

void RemoteAppLauncher::lookForWindow(std::uint64_t launchNumber, std::optional<std::vector<MirrorWindow>> windows) {
  if (!target_ || target_->number != launchNumber || !target_->isLookingForWindow) return;
  target_->isLookingForWindow = false;
  const Target target = *target_;
  // A list installed while the pass ran is newer than what the pass saw.
  const std::vector<MirrorWindow>& found = windows ? *windows : env_.selection.windows();
  std::optional<std::uint32_t> windowID = launchedWindow(found, target);
  if (!windowID) return;
  track(target, "selected");
  cancel();
  context_.launchedAppWindowFound(std::move(windows), *windowID);
}

}  // namespace quillmere
