/*
 * Describes, activates and finds icons for processes through the client windows that X11Desktop
 * reports for them. Each request asks the desktop anew; only names_, guarded by namesLock_, lasts
 * between calls, so that a repeated request can skip the entry search. frontmostApplication turns
 * the active window into a process ID and hands over to runningApplication.
 */
#include "platform/linux/X11Workspace.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>

namespace quillmere {

std::vector<xcb_window_t> x11WindowsOfProcess(X11Desktop& desktop, std::int32_t processID) {
  std::vector<xcb_window_t> windows;
  for (const X11ClientFacts& facts : desktop.clientsOfProcess(processID, x11_facts::process)) {
    windows.push_back(facts.window);
  }
  return windows;
}

// Signal 0 sends nothing and only checks the target. EPERM means that the process is there but may
// not be signalled by us. IDs of 0 and below are ruled out first, because kill takes them as
// groups of processes.
bool processExists(std::int32_t processID) { return processID > 0 && (::kill(processID, 0) == 0 || errno == EPERM); }

X11Workspace::X11Workspace(std::shared_ptr<X11Desktop> desktop, std::shared_ptr<DesktopEntryIndex> entries,
                           std::shared_ptr<ThemeIcons> themeIcons)
    : desktop_(std::move(desktop)), entries_(std::move(entries)), themeIcons_(std::move(themeIcons)) {}

std::optional<RunningApplication> X11Workspace::runningApplication(std::int32_t processID) {
  auto windows = desktop_->clientsOfProcess(processID, x11_facts::identity | x11_facts::kind);
  if (windows.empty()) {
    {
      std::lock_guard guard(namesLock_);
      // A process seen without windows loses its kept name, so windows it shows later are searched
      // afresh.
      names_.erase(processID);
    }
    if (!processExists(processID)) return std::nullopt;
    return RunningApplication{processID, std::nullopt, std::nullopt, ActivationPolicy::prohibited, false};
  }
  // Starts as accessory and hidden; one ordinary taskbar window makes it regular and one window
  // that is not hidden makes it visible, whatever the others are.
  RunningApplication application{processID, std::nullopt, std::nullopt, ActivationPolicy::accessory, true};
  // The classes the process shows, front to back: its name comes from the first a desktop entry
  // knows.
  std::vector<WindowIdentity> identities;
  for (const X11ClientFacts& facts : windows) {
    bool ordinary = facts.type == X11WindowType::normal || facts.type == X11WindowType::dialog;
    if (ordinary && !facts.isSkipTaskbar) application.activationPolicy = ActivationPolicy::regular;
    if (!facts.isHidden) application.isHidden = false;
    WindowIdentity identity{facts.instanceName, facts.className, facts.gtkApplicationID};
    if (std::find(identities.begin(), identities.end(), identity) == identities.end()) {
      identities.push_back(std::move(identity));
    }
  }
  std::lock_guard guard(namesLock_);
  auto named = names_.find(processID);
  // The comparison counts order too: classes A, B that come back as B, A after a restack are
  // searched again, as the name may now come from B. A search without a match is kept as well.
  if (named == names_.end() || named->second.identities != identities) {
    ApplicationName name{identities, std::nullopt, std::nullopt};
    for (const WindowIdentity& identity : identities) {
      if (auto entry = entries_->entryForWindow(identity.instanceName, identity.className, identity.gtkApplicationID)) {
        name.localizedName = entry->name;
        name.bundleIdentifier = entry->id;
        break;
      }
    }
    // Processes come and go; what is kept of them stays bounded.
    if (names_.size() >= kNamedProcessLimit) names_.clear();
    // An entry with outdated identities may still be there, so it is replaced. Assigning named
    // also renews the iterator, which clear() would have left invalid.
    named = names_.insert_or_assign(processID, std::move(name)).first;
  }
  application.localizedName = named->second.localizedName;
  application.bundleIdentifier = named->second.bundleIdentifier;
  return application;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication() {
  auto active = desktop_->activeWindow();
  if (!active) return std::nullopt;
  auto facts = desktop_->facts(*active, x11_facts::process);
  if (!facts.exists || !facts.processID) return std::nullopt;
  return runningApplication(*facts.processID);
}

bool X11Workspace::activate(std::int32_t processID, std::uint32_t options) {
  auto windows = x11WindowsOfProcess(*desktop_, processID);
  if (windows.empty()) return false;
  // The list is not empty here; resize(1) on an empty one would add a window of value 0.
  if (!(options & activation::allWindows)) windows.resize(1);
  // Back to front, so that the frontmost ends up in front with the focus.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) desktop_->activate(*it);
  return true;
}

std::optional<Image> X11Workspace::applicationIcon(std::int32_t processID) {
  constexpr std::int32_t kIconSide = 64;
  auto windows = x11WindowsOfProcess(*desktop_, processID);
  for (xcb_window_t window : windows) {
    if (auto icon = desktop_->icon(window, kIconSide)) return icon;
  }
  if (!themeIcons_ || windows.empty()) return std::nullopt;
  for (const X11ClientFacts& facts : desktop_->facts(windows, x11_facts::identity)) {
    if (!facts.exists) continue;
    auto entry = entries_->entryForWindow(facts.instanceName, facts.className, facts.gtkApplicationID);
    if (entry && entry->icon) return themeIcons_->icon(*entry->icon, kIconSide);
  }
  return std::nullopt;
}

}  // namespace quillmere
