#pragma once

// Which windows of the window list a client may watch: ordinary application windows, simulators
// and the devices windows that embed a device screen, each as a MirrorWindow.
//
// A window whose process the window list does not know (a client of another machine) is offered
// as an application of its own under its owner's name, with process id kNoProcessID: it can be
// watched and driven, and what needs a process (accessibility, icons, launches) passes it by.
//
// Stateless and synchronous: every pass asks the running applications and the accessibility
// trees again, with caches that live for that pass only, so each process costs one application
// lookup and one accessibility read per pass (backends may keep what has not changed between
// passes). Concurrent passes are independent.
//
// Threads: any thread, as its backends allow; the host runs passes on its window-discovery queue.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "base/Image.h"
#include "control/DeviceHubWindowClassifier.h"
#include "platform/AccessibilityTree.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"
#include "protocol/MirrorWindow.h"

namespace quillmere {

// What one pass learned about a process's application.
struct DiscoveredApplicationInfo {
  std::string name;
  std::optional<std::string> bundleIdentifier;
  bool isRegularApplication = false;
  bool isHidden = false;
  // Never filled by discovery; icons are made separately.
  std::optional<Bytes> iconPNGData;
};

// One accessibility window of a process, with a frame that could be read.
struct AccessibleWindowInfo {
  AXElement element;
  std::string title;
  Rect frame;
  std::string role;
  std::string subrole;
};

// The per-pass caches: made empty at the start of a pass and dropped at its end.
using ApplicationInfoCache = std::map<std::int32_t, DiscoveredApplicationInfo>;
using AccessibleWindowCache = std::map<std::int32_t, std::vector<AccessibleWindowInfo>>;

class WindowDiscoveryService final {
 public:
  // Messaging timeout for each application asked for its windows, so that an unresponsive one
  // holds a pass up only briefly.
  static constexpr float axMessagingTimeout = 0.25f;
  // Windows smaller than this (in points) are not offered.
  static constexpr double minimumWidth = 120;
  static constexpr double minimumHeight = 80;
  // How far (summed over edges and sizes) an accessibility window may lie from a listed window and
  // still be taken for it.
  static constexpr double nearDistance = 12;
  // Icons are drawn at this many points square.
  static constexpr std::int32_t iconSide = 64;
  // The process id of a window whose process is not known.
  static constexpr std::int32_t kNoProcessID = 0;

  WindowDiscoveryService(WindowServer& windowServer, Workspace& workspace, AccessibilityTree& accessibility,
                         std::shared_ptr<DeviceHubWindowClassifier> deviceHubClassifier, std::int32_t ownProcessID);

  // The classifier shared with the rest of the host.
  const std::shared_ptr<DeviceHubWindowClassifier> deviceHubClassifier;

  // The window of one window-list entry, or nothing when the entry is not one to offer.
  std::optional<MirrorWindow> makeWindow(const WindowListEntry& entry, std::int32_t ownProcessID,
                                         ApplicationInfoCache& applications, AccessibleWindowCache& accessibleWindows);
  // The accepted windows of a list, in the list's order.
  std::vector<MirrorWindow> mirrorWindowsFromWindowList(const std::vector<WindowListEntry>& entries,
                                                        std::int32_t ownProcessID, ApplicationInfoCache& applications,
                                                        AccessibleWindowCache& accessibleWindows);

  // One pass over the whole list (desktop elements left out, windows off screen kept), sorted with
  // sortsBefore; empty when the list cannot be read.
  std::vector<MirrorWindow> discoverWindows();
  // The first acceptable on-screen window of the process.
  std::optional<MirrorWindow> firstWindow(std::int32_t processID);
  // Whether the window server still lists a window with that number.
  bool windowExists(std::uint32_t windowNumber);
  // The window to hand off: the front acceptable window of the application in front, unless that
  // is this host itself; else the front acceptable on-screen window of any other application.
  std::optional<MirrorWindow> frontmostWindow();

  // The window list's order: simulator windows first, then by owner name, then by title (the
  // application name standing in for an empty title), letter case aside.
  static bool sortsBefore(const MirrorWindow& a, const MirrorWindow& b);

  // The icon drawn at 64 x 64 as PNG; nothing when it cannot be drawn.
  static std::optional<Bytes> iconPNGData(const Image& icon);

 private:
  const DiscoveredApplicationInfo& applicationInfo(std::int32_t processID, const std::string& ownerName,
                                                   ApplicationInfoCache& applications);
  const std::vector<AccessibleWindowInfo>& accessibleWindows(std::int32_t processID, AccessibleWindowCache& cache);
  // The first acceptable on-screen window, of that process only when one is given.
  std::optional<MirrorWindow> firstOnScreenWindow(std::optional<std::int32_t> processID);
  bool matchesAccessibleWindow(const std::vector<AccessibleWindowInfo>& windows, const Rect& bounds,
                               const std::string& title, bool isOnScreen, bool applicationIsHidden) const;

  WindowServer& windowServer_;
  Workspace& workspace_;
  AccessibilityTree& accessibility_;
  std::int32_t ownProcessID_;
};

// The service with the backends it reads by reference, all held: work that captures this on
// another queue may outlast whoever made the service.
// A waiter for the window list of a discovery pass, which the main thread runs: none when a newer
// list was installed first.
using WindowListWaiter =
    std::function<void(std::optional<std::vector<MirrorWindow>> windows, double discoveryMilliseconds)>;

struct HeldWindowDiscovery {
  std::shared_ptr<WindowDiscoveryService> service;
  std::shared_ptr<WindowServer> windowServer;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<AccessibilityTree> accessibility;
};

// Titles agree when, trimmed of white space, either is empty or they are equal letter case aside.
bool titlesAgree(const std::string& a, const std::string& b);

}  // namespace quillmere
