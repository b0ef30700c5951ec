/*
 * Builds the list of windows that can be mirrored by joining each window server entry with what
 * the workspace knows of its application and what accessibility reports about that application's
 * windows. Listings and first-window lookups both pass their entries through makeWindow, so they
 * accept the same windows. Each discovery call starts with empty caches that carry an
 * application's answers from entry to entry, sparing repeated queries without keeping results for
 * the next call. Full discovery sorts its result, while first-window lookups depend on the order
 * in which the server lists the entries.
 */
#include "control/WindowDiscoveryService.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/Utf8.h"
#include "control/LocalizedText.h"
#include "control/MirrorWindowValues.h"
#include "control/PNGImage.h"

namespace quillmere {
namespace {

constexpr std::string_view kWindowServerOwnerName = "Window Server";

}  // namespace

// A blank title agrees with anything, since a missing title is no evidence of a different window.
// Otherwise case and outer whitespace are ignored: " Notes" agrees with "notes", but "Notes" does
// not agree with "Mail".
bool titlesAgree(const std::string& a, const std::string& b) {
  std::string left = trimWhitespaceAndNewlines(a);
  std::string right = trimWhitespaceAndNewlines(b);
  return left.empty() || right.empty() || localizedCaseInsensitiveCompare(left, right) == 0;
}

WindowDiscoveryService::WindowDiscoveryService(WindowServer& windowServer, Workspace& workspace,
                                               AccessibilityTree& accessibility,
                                               std::shared_ptr<DeviceHubWindowClassifier> deviceHubClassifier,
                                               std::int32_t ownProcessID)
    : deviceHubClassifier(std::move(deviceHubClassifier)),
      windowServer_(windowServer),
      workspace_(workspace),
      accessibility_(accessibility),
      ownProcessID_(ownProcessID) {}

std::optional<MirrorWindow> WindowDiscoveryService::makeWindow(const WindowListEntry& entry, std::int32_t ownProcessID,
                                                               ApplicationInfoCache& applications,
                                                               AccessibleWindowCache& accessibleWindowCache) {
  auto number = windowListInteger<std::uint32_t>(entry, window_list::number);
  const std::string* ownerName = windowListValue<std::string>(entry, window_list::ownerName);
  auto processID = windowListInteger<std::int32_t>(entry, window_list::ownerPID);
  // A window whose process is not known is still offered; one whose process is not a process id
  // is not.
  const bool knowsProcess = entry.count(window_list::ownerPID) > 0;
  const std::int64_t* layer = windowListValue<std::int64_t>(entry, window_list::layer);
  const WindowBoundsDictionary* boundsDictionary = windowListValue<WindowBoundsDictionary>(entry, window_list::bounds);
  // These fields are required, while the ones read below have fallbacks. Testing for the key
  // separately tells an absent process id, which is accepted, from one that is present but
  // unusable, which is not.
  if (!number || !ownerName || (knowsProcess && !processID) || !layer || !boundsDictionary) return std::nullopt;
  auto bounds = rectFromBoundsDictionary(*boundsDictionary);
  if (!bounds) return std::nullopt;

  const double* alphaValue = windowListValue<double>(entry, window_list::alpha);
  // A missing alpha counts as opaque, whereas a missing on-screen flag below counts as off screen.
  double alpha = alphaValue ? *alphaValue : 1;
  const std::string* nameValue = windowListValue<std::string>(entry, window_list::name);
  std::string title = nameValue ? *nameValue : std::string();
  const bool* onScreenValue = windowListValue<bool>(entry, window_list::isOnscreen);
  bool isOnScreen = onScreenValue && *onScreenValue;
  const std::string* startupID = windowListValue<std::string>(entry, window_list::startupID);

  if (*layer != window_list::normalLayer) return std::nullopt;
  // Written as a negation so that a NaN alpha is rejected too; a test for alpha <= 0 would let it
  // through.
  if (!(alpha > 0)) return std::nullopt;
  // An empty process id never equals a number, so an entry without a process passes this test.
  if (processID == ownProcessID) return std::nullopt;
  if (bounds->width < minimumWidth || bounds->height < minimumHeight) return std::nullopt;
  if (*ownerName == kWindowServerOwnerName) return std::nullopt;

  // Without a process the window is an application of its own, named by its owner, with no
  // accessibility windows to match: hidden while the window is not on screen.
  const DiscoveredApplicationInfo unknownProcess{*ownerName, std::nullopt, true, !isOnScreen, std::nullopt};
  // Refers to the cached entry or to the local above without copying. Nothing else is inserted
  // into this cache before the function returns, so the reference stays valid.
  const DiscoveredApplicationInfo& application = processID ? applicationInfo(*processID, *ownerName, applications)
                                                           : unknownProcess;
  // Also drops a process the workspace does not know, because its cached info starts out as not
  // regular.
  if (!application.isRegularApplication) return std::nullopt;

  static const std::vector<AccessibleWindowInfo> kNoAccessibleWindows;
  // Reading these windows means querying another application, so it waits until the tests on the
  // entry and its application have passed.
  const std::vector<AccessibleWindowInfo>& windows = processID ? accessibleWindows(*processID, accessibleWindowCache)
                                                               : kNoAccessibleWindows;
  if (!matchesAccessibleWindow(windows, *bounds, title, isOnScreen, application.isHidden)) return std::nullopt;

  bool hostsDeviceContent = false;
  // This application's windows are offered only when the classifier confirms device content, so
  // without a classifier none of them are. The candidates include every accessible window with a
  // frame, not just the standard ones that the match above considers.
  if (application.bundleIdentifier == kDeviceHubBundleIdentifier) {
    std::vector<WindowCandidate> candidates;
    for (const AccessibleWindowInfo& window : windows)
      candidates.push_back(WindowCandidate{window.element, window.frame});
    if (!deviceHubClassifier || !deviceHubClassifier->hostsDeviceContent(*number, candidates, *bounds)) {
      return std::nullopt;
    }
    hostsDeviceContent = true;
  }

  return MirrorWindow{*number,
                      application.name,
                      application.bundleIdentifier,
                      std::nullopt,
                      *ownerName,
                      title,
                      processID.value_or(kNoProcessID),
                      *bounds,
                      *layer,
                      isOnScreen,
                      hostsDeviceContent,
                      startupID ? std::optional(*startupID) : std::nullopt};
}

const DiscoveredApplicationInfo& WindowDiscoveryService::applicationInfo(std::int32_t processID,
                                                                         const std::string& ownerName,
                                                                         ApplicationInfoCache& applications) {
  auto found = applications.find(processID);
  if (found != applications.end()) return found->second;
  // These values stay when the workspace has no such application. They are cached like a real
  // answer, so the lookup is not repeated for that process's other windows.
  DiscoveredApplicationInfo info{ownerName, std::nullopt, false, false, std::nullopt};
  if (auto running = workspace_.runningApplication(processID)) {
    info.name = running->localizedName.value_or(ownerName);
    info.bundleIdentifier = running->bundleIdentifier;
    info.isRegularApplication = running->activationPolicy == ActivationPolicy::regular;
    info.isHidden = running->isHidden;
  }
  return applications.emplace(processID, std::move(info)).first->second;
}

// Returns a reference into the cache, so the caller must keep the cache alive while using the
// list. The first request for a process reads its windows; later ones reuse the result.
const std::vector<AccessibleWindowInfo>& WindowDiscoveryService::accessibleWindows(std::int32_t processID,
                                                                                   AccessibleWindowCache& cache) {
  auto found = cache.find(processID);
  if (found != cache.end()) return found->second;
  std::vector<AccessibleWindowInfo> windows;
  AXElement application = accessibility_.applicationElement(processID);
  (void)accessibility_.setMessagingTimeout(application, axMessagingTimeout);
  if (auto elements = DeviceHubAccessibility::elementsAttribute(accessibility_, ax::windows, application)) {
    for (const AXElement& element : *elements) {
      auto frame = DeviceHubAccessibility::frame(accessibility_, element);
      // Matching is by distance between frames, so a window without one could never be matched.
      if (!frame) continue;
      auto text = [&](std::string_view attribute) {
        return DeviceHubAccessibility::stringAttribute(accessibility_, attribute, element).value_or(std::string());
      };
      // Missing texts become empty strings: an empty role or subrole keeps the window from
      // counting as standard, while an empty title agrees with any other.
      windows.push_back(AccessibleWindowInfo{element, text(ax::title), *frame, text(ax::role), text(ax::subrole)});
    }
  }
  // An empty list is cached as well, so an application that fails to answer is queried once per
  // cache and not again for each of its windows.
  return cache.emplace(processID, std::move(windows)).first->second;
}

// Accepts an entry when a standard accessible window lies close to its bounds. Off screen the
// titles must agree as well: an off-screen "Mail" at the frame of a window titled "Notes" is
// refused, though on screen it would be accepted.
bool WindowDiscoveryService::matchesAccessibleWindow(const std::vector<AccessibleWindowInfo>& windows,
                                                     const Rect& bounds, const std::string& title, bool isOnScreen,
                                                     bool applicationIsHidden) const {
  bool anyStandard = false;
  for (const AccessibleWindowInfo& window : windows) {
    if (window.role != ax::windowRole || window.subrole != ax::standardWindowSubrole) continue;
    anyStandard = true;
    // The negated comparison also skips a window whose distance is NaN.
    if (!(frameDistance(window.frame, bounds) <= nearDistance)) continue;
    if (isOnScreen || titlesAgree(title, window.title)) return true;
  }
  // If standard windows exist but none matched, the entry is refused. If there are none to compare
  // with, an on-screen entry is accepted, and an off-screen one only when its application is
  // hidden, which explains why it is not showing.
  return !anyStandard && (isOnScreen || applicationIsHidden);
}

std::vector<MirrorWindow> WindowDiscoveryService::mirrorWindowsFromWindowList(
    const std::vector<WindowListEntry>& entries, std::int32_t ownProcessID, ApplicationInfoCache& applications,
    AccessibleWindowCache& accessibleWindowCache) {
  std::vector<MirrorWindow> windows;
  // Rejected entries are skipped and the rest keep the server's order, which the stable sort in
  // discoverWindows relies on for ties.
  for (const WindowListEntry& entry : entries) {
    if (auto window = makeWindow(entry, ownProcessID, applications, accessibleWindowCache)) {
      windows.push_back(std::move(*window));
    }
  }
  return windows;
}

std::vector<MirrorWindow> WindowDiscoveryService::discoverWindows() {
  auto entries = windowServer_.copyWindowInfo(window_list::excludeDesktopElements, window_list::nullWindowID);
  // A failed listing looks the same to the caller as one without eligible windows.
  if (!entries) return {};
  ApplicationInfoCache applications;
  AccessibleWindowCache accessibleWindowCache;
  auto windows = mirrorWindowsFromWindowList(*entries, ownProcessID_, applications, accessibleWindowCache);
  // Stable, so windows that compare as equal stay in the order the server listed them.
  std::stable_sort(windows.begin(), windows.end(), sortsBefore);
  return windows;
}

std::optional<MirrorWindow> WindowDiscoveryService::firstWindow(std::int32_t processID) {
  return firstOnScreenWindow(processID);
}

// With a process id, considers only that process's windows; without one, those of any process. The
// first entry that makeWindow accepts is returned, so later entries cost no queries.
std::optional<MirrorWindow> WindowDiscoveryService::firstOnScreenWindow(std::optional<std::int32_t> processID) {
  auto entries = windowServer_.copyWindowInfo(window_list::onScreenOnly | window_list::excludeDesktopElements,
                                              window_list::nullWindowID);
  if (!entries) return std::nullopt;
  ApplicationInfoCache applications;
  AccessibleWindowCache accessibleWindowCache;
  for (const WindowListEntry& entry : *entries) {
    // Tested before makeWindow to avoid querying unrelated applications. An entry without a usable
    // process id differs from every requested one and is skipped.
    if (processID && windowListInteger<std::int32_t>(entry, window_list::ownerPID) != *processID) continue;
    if (auto window = makeWindow(entry, ownProcessID_, applications, accessibleWindowCache)) return window;
  }
  return std::nullopt;
}

// Applies none of makeWindow's filters, so a window that is hidden, transparent or too small to be
// offered still counts as existing.
bool WindowDiscoveryService::windowExists(std::uint32_t windowNumber) {
  auto entries = windowServer_.copyWindowInfo(window_list::includingWindow, windowNumber);
  if (!entries) return false;
  // Looks for the number itself instead of taking a non-empty list as proof.
  return std::any_of(entries->begin(), entries->end(), [&](const WindowListEntry& entry) {
    return windowListInteger<std::uint32_t>(entry, window_list::number) == windowNumber;
  });
}

// Puts simulator windows first, then orders by owner name and, within one owner, by title. An
// untitled window sorts under its application's name: with the same owner, an untitled window of
// "Archive" comes before one titled "Budget".
bool WindowDiscoveryService::sortsBefore(const MirrorWindow& a, const MirrorWindow& b) {
  bool aSimulator = isSimulatorWindow(a);
  bool bSimulator = isSimulatorWindow(b);
  if (aSimulator != bSimulator) return aSimulator;
  if (a.ownerName == b.ownerName) {
    const std::string& aTitle = a.title.empty() ? a.applicationName : a.title;
    const std::string& bTitle = b.title.empty() ? b.applicationName : b.title;
    return localizedCaseInsensitiveCompare(aTitle, bTitle) < 0;
  }
  return localizedCaseInsensitiveCompare(a.ownerName, b.ownerName) < 0;
}

std::optional<Bytes> WindowDiscoveryService::iconPNGData(const Image& icon) {
  return scaledPNGData(icon, iconSide, iconSide);
}

std::optional<MirrorWindow> WindowDiscoveryService::frontmostWindow() {
  auto application = workspace_.frontmostApplication();
  // The own process is passed over here because makeWindow would reject its windows anyway.
  if (application && application->processIdentifier != ownProcessID_) {
    if (auto window = firstWindow(application->processIdentifier)) return window;
  }
  // Reached when there is no frontmost application, when it is this process, or when it has no
  // eligible window. The first eligible on-screen window of any other application is taken
  // instead.
  return firstOnScreenWindow(std::nullopt);
}

}  // namespace quillmere
