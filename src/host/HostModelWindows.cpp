// The window list for clients: discovery on the discovery queue (one pass at a time, shared by
// everyone who waits; the main thread never asks the window server for the list itself),
// installing a list without losing the streamed window, the selection, the message to the
// clients, the application icons after it and the performance entries of both.

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/Utf8.h"
#include "control/MirrorWindowValues.h"
#include "host/HostModel.h"

namespace quillmere {

namespace {

constexpr std::string_view kOwnBundleIdentifierPrefix = "com.brevon7.quillmere";
constexpr std::string_view kOwnOwnerNamePrefix = "Quillmere";

bool hasPrefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A window of this host itself (or of another copy of it), which clients are never offered.
bool isOwnWindow(const MirrorWindow& window) {
  if (window.applicationBundleIdentifier)
    return hasPrefix(*window.applicationBundleIdentifier, kOwnBundleIdentifierPrefix);
  return hasPrefix(window.ownerName, kOwnOwnerNamePrefix);
}

// One icon per application: its bundle identifier, else its name in lower case.
std::string applicationKey(const MirrorWindow& window) {
  return window.applicationBundleIdentifier ? *window.applicationBundleIdentifier : lowercased(window.applicationName);
}

// The same performance entry as the last one, written less than the repeat interval ago.
bool repeatsRecentEntry(const std::optional<std::string>& lastSignature, const std::optional<Date>& lastDate,
                        const std::string& signature, Date now) {
  return lastSignature == signature && lastDate &&
         now.secondsSince1970 - lastDate->secondsSince1970 < HostModel::kPerformanceLogRepeatSeconds;
}

double millisecondsSince(const Clock& clock, double startSeconds) {
  return (clock.steadySeconds() - startSeconds) * 1000;
}

}  // namespace

std::string HostModel::formatMilliseconds(double milliseconds) {
  if (!std::isfinite(milliseconds)) milliseconds = 0;
  if (milliseconds >= 100) return fmt::format("{} ms", std::llround(milliseconds));
  return fmt::format("{:.1f} ms", milliseconds);
}

void HostModel::assignWindows(std::vector<MirrorWindow> windows) {
  windows_ = std::move(windows);
  windowsReplacedAt_ = env_.machine.clock.steadySeconds();
  publishedStateChanged();
}

void HostModel::refreshWindowsNow(bool force, std::function<void(HostModel&)> then) {
  assertOnMain();
  queueWindowDiscovery([weak = weak_from_this(), force,
                        then = std::move(then)](std::optional<std::vector<MirrorWindow>> windows, double milliseconds) {
    auto self = weak.lock();
    if (!self) return;
    // A pass overtaken by a newer list leaves that list in place.
    self->applyDiscoveredWindows(std::move(windows), force, milliseconds);
    if (then) then(*self);
  });
}

void HostModel::queueWindowDiscovery(WindowDiscoveryWaiter waiter) {
  assertOnMain();
  windowDiscoveryWaiters_.push_back(std::move(waiter));
  if (!isDiscoveringWindows_) refreshWindows();
}

HostModel::DiscoveryBackends HostModel::discoveryBackends() const {
  return DiscoveryBackends{discoveryService_, env_.desktop.windowServer, env_.desktop.workspace,
                           env_.desktop.accessibility};
}

void HostModel::refreshWindows() {
  assertOnMain();
  isDiscoveringWindows_ = true;
  auto waiters = std::exchange(windowDiscoveryWaiters_, {});
  const double started = env_.machine.clock.steadySeconds();
  // The streamed window, which the list may lack for a moment (while it is moved, say) although
  // the window server still has it: the pass asks about it alone, too.
  const std::optional<std::uint32_t> streamed = streamStatus_.isRunning() && selectedWindow() ? selectedWindowID_
                                                                                              : std::nullopt;
  // The pass holds what the discovery service reads, so that it may outlast the model.
  windowDiscoveryQueue_->post([service = discoveryService_, windowServer = env_.desktop.windowServer,
                               workspace = env_.desktop.workspace, accessibility = env_.desktop.accessibility,
                               &clock = env_.machine.clock, main = env_.machine.mainExecutor, weak = weak_from_this(),
                               started, streamed, waiters = std::move(waiters)]() mutable {
    std::vector<MirrorWindow> found = service->discoverWindows();
    std::optional<std::pair<std::uint32_t, bool>> streamedWindow;
    if (streamed) {
      const bool listed = std::any_of(found.begin(), found.end(),
                                      [&](const MirrorWindow& window) { return window.id == *streamed; });
      streamedWindow.emplace(*streamed, listed || service->windowExists(*streamed));
    }
    const double milliseconds = millisecondsSince(clock, started);
    main->post([weak, started, milliseconds, found = std::move(found), streamedWindow,
                waiters = std::move(waiters)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      // A list installed while this pass ran is newer than what the pass saw.
      std::optional<std::vector<MirrorWindow>> result;
      if (!(self->windowsReplacedAt_ > started)) result = std::move(found);
      self->passStreamedWindow_ = streamedWindow;
      for (auto& waiter : waiters) waiter(result, milliseconds);
      self->passStreamedWindow_.reset();
      if (!self->windowDiscoveryWaiters_.empty()) {
        self->refreshWindows();
      } else {
        self->isDiscoveringWindows_ = false;
      }
    });
  });
}

void HostModel::applyDiscoveredWindows(std::optional<std::vector<MirrorWindow>> windows, bool force,
                                       std::optional<double> discoveryMilliseconds) {
  assertOnMain();
  if (!windows) {
    publishRemoteWindowList(true, force, std::nullopt);
    return;
  }
  std::vector<MirrorWindow> previous = windows_;
  assignWindows(std::move(*windows));
  lastRefreshDate_ = env_.machine.clock.now();
  keepStreamedWindow(previous);
  chooseWindowSelection();
  publishRemoteWindowList(true, force, discoveryMilliseconds);
}

void HostModel::keepStreamedWindow(const std::vector<MirrorWindow>& previous) {
  if (!selectedWindowID_ || !streamStatus_.isRunning() || selectedWindow()) return;
  const MirrorWindow* streamed = selectedWindowIn(previous);
  if (!streamed) return;
  // A window briefly missing from the list (while it is being moved between spaces, say) stays as
  // long as the window server still knows it. The pass asked; a stream that began while it ran
  // keeps its window until the next pass tells.
  if (passStreamedWindow_ && passStreamedWindow_->first == streamed->id && !passStreamedWindow_->second) return;
  windows_.push_back(*streamed);
  windowsReplacedAt_ = env_.machine.clock.steadySeconds();
  publishedStateChanged();
}

void HostModel::chooseWindowSelection() {
  if (selectedWindow()) return;
  std::optional<std::uint32_t> choice;
  for (const auto& window : windows_) {
    if (isSimulatorWindow(window)) {
      choice = window.id;
      break;
    }
  }
  if (!choice && !windows_.empty()) choice = windows_.front().id;
  if (choice != selectedWindowID_) {
    selectedWindowID_ = choice;
    publishedStateChanged();
  }
}

std::vector<RemoteWindowSummary> HostModel::remoteWindowSummaries(const std::vector<MirrorWindow>& windows) {
  std::vector<RemoteWindowSummary> summaries;
  summaries.reserve(windows.size());
  for (const auto& window : windows) {
    RemoteWindowSummary summary;
    summary.id = window.id;
    summary.title = displayTitle(window);
    summary.subtitle = sizeDescription(window);
    summary.isSelected = selectedWindowID_ == window.id;
    summary.isSimulator = isSimulatorWindow(window);
    summary.isAndroidEmulator = isAndroidEmulatorWindow(window);
    summary.appName = window.applicationName;
    summary.appBundleIdentifier = window.applicationBundleIdentifier;
    if (window.hostsDeviceContent) summary.devices = deviceHubControlService_->hubDevices(window);
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

void HostModel::publishRemoteWindowList(bool sendIcons, bool force, std::optional<double> discoveryMilliseconds) {
  assertOnMain();
  const bool online = frameServerStatus_.kind == FrameServerStatus::Kind::online;
  const auto clients = static_cast<std::int64_t>(online ? frameServerStatus_.clients.size() : 0);
  if (!force && clients == 0) return;

  auto republish = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->publishRemoteWindowList(false, false, std::nullopt);
  };
  if (!deviceHubControlService_->simulatorCatalog().hasOnChange()) {
    deviceHubControlService_->simulatorCatalog().setOnChange(republish);
  }
  if (!deviceHubControlService_->hasOnDevicesChange()) deviceHubControlService_->setOnDevicesChange(republish);

  const double started = env_.machine.clock.steadySeconds();
  std::vector<MirrorWindow> kept;
  for (const auto& window : windows_) {
    if (!isOwnWindow(window)) kept.push_back(window);
  }
  RemoteWindowListMessage message{remoteWindowSummaries(kept)};
  const std::size_t count = message.windows.size();
  frameServer_->publish(std::move(message));
  const double buildMilliseconds = millisecondsSince(env_.machine.clock, started);
  logWindowListPerformance(count, discoveryMilliseconds, buildMilliseconds, sendIcons,
                           force && clients == 0 ? 1 : clients);
  if (sendIcons) sendApplicationIcons(kept);
}

void HostModel::logWindowListPerformance(std::size_t count, std::optional<double> discoveryMilliseconds,
                                         double buildMilliseconds, bool icons, std::int64_t clients) {
  // Whether icons follow is left out: a phone that polls gets them on every other answer (the
  // others come from the list of the last second), and the entry is to stand for both.
  const std::string signature =
      fmt::format("{}|{}|{}", count, selectedWindowID_ ? std::to_string(*selectedWindowID_) : std::string("none"),
                  clients);
  const double total = buildMilliseconds + discoveryMilliseconds.value_or(0);
  const bool slow = total >= kSlowWindowListMilliseconds;
  const Date now = env_.machine.clock.now();
  if (!slow &&
      repeatsRecentEntry(lastWindowListPerformanceSignature_, lastWindowListPerformanceLogDate_, signature, now)) {
    return;
  }
  lastWindowListPerformanceLogDate_ = now;
  lastWindowListPerformanceSignature_ = signature;
  std::string detail = fmt::format("{} apps, {} client{}, {}, build {}", count, clients, clients == 1 ? "" : "s",
                                   icons ? "icons queued" : "icons skipped", formatMilliseconds(buildMilliseconds));
  if (discoveryMilliseconds) detail += ", discover " + formatMilliseconds(*discoveryMilliseconds);
  eventLog_->append(slow ? HostLogLevel::warning : HostLogLevel::info, HostLogCategory::performance, "App list sent",
                    std::move(detail));
}

void HostModel::sendApplicationIcons(const std::vector<MirrorWindow>& windows) {
  std::map<std::string, MirrorWindow> representatives;
  for (const auto& window : windows) representatives.try_emplace(applicationKey(window), window);
  if (representatives.empty()) return;
  const double started = env_.machine.clock.steadySeconds();
  backgroundExecutor_->post([representatives = std::move(representatives), workspace = env_.desktop.workspace,
                             server = std::weak_ptr<RemoteFrameStreamServer>(frameServer_), &clock = env_.machine.clock,
                             main = env_.machine.mainExecutor, weak = weak_from_this(), started] {
    std::size_t count = 0;
    auto alive = server.lock();
    for (const auto& [key, window] : representatives) {
      auto icon = workspace->applicationIcon(window.processID);
      if (!icon) continue;
      auto png = WindowDiscoveryService::iconPNGData(*icon);
      if (!png) continue;
      ++count;
      if (alive) alive->publishAppIcon(key, std::move(*png));
    }
    const double elapsed = millisecondsSince(clock, started);
    main->post([weak, count, elapsed] {
      if (auto self = weak.lock()) self->logApplicationIconPerformance(count, elapsed);
    });
  });
}

void HostModel::logApplicationIconPerformance(std::size_t count, double elapsedMilliseconds) {
  if (count == 0) return;
  const bool slow = elapsedMilliseconds >= kSlowWindowListMilliseconds;
  const std::string signature = std::to_string(count);
  const Date now = env_.machine.clock.now();
  if (!slow && repeatsRecentEntry(lastApplicationIconPerformanceSignature_, lastApplicationIconPerformanceLogDate_,
                                  signature, now)) {
    return;
  }
  lastApplicationIconPerformanceLogDate_ = now;
  lastApplicationIconPerformanceSignature_ = signature;
  eventLog_->append(slow ? HostLogLevel::warning : HostLogLevel::info, HostLogCategory::performance, "App icons sent",
                    fmt::format("{} icons, {}", count, formatMilliseconds(elapsedMilliseconds)));
}

}  // namespace quillmere
