/*
 * Builds window lists, finds the window under a point and passes raise and focus requests on, all
 * from facts the X desktop gives about its client windows. copyWindowInfo and topmostWindowAt walk
 * the clients through visitClients, whose callback returns true to go on and false to stop. Both
 * rely on layerOf, the first to report a layer and the second to decide which windows count.
 * Nothing is kept between calls.
 */
#include "platform/linux/X11WindowServer.h"

#include <algorithm>

namespace quillmere {

X11WindowServer::X11WindowServer(std::shared_ptr<X11Desktop> desktop, std::shared_ptr<X11InputConnection> keys)
    : desktop_(std::move(desktop)), keys_(std::move(keys)) {}

// Also decides what topmostWindowAt can find: a type moved into or out of the normal layer here
// changes hit testing as well as the list.
std::int64_t X11WindowServer::layerOf(X11WindowType type) {
  switch (type) {
    case X11WindowType::normal:
    case X11WindowType::dialog:
    case X11WindowType::splash:
      return window_list::normalLayer;
    case X11WindowType::utility:
    case X11WindowType::toolbar:
    case X11WindowType::menu:
      return window_list::floatingLayer;
    case X11WindowType::dock:
      return window_list::dockLayer;
    case X11WindowType::notification:
      return window_list::statusLayer;
    case X11WindowType::popup:
      return window_list::popUpMenuLayer;
    case X11WindowType::desktop:
      return window_list::desktopLayer;
  }
  return window_list::normalLayer;
}

// Nothing is returned when the desktop cannot list its clients; an empty list means that it could
// but no window passed the options.
std::optional<std::vector<WindowListEntry>> X11WindowServer::copyWindowInfo(std::uint32_t options,
                                                                            std::uint32_t relativeToWindow) {
  constexpr unsigned kListedFacts = x11_facts::process | x11_facts::identity | x11_facts::kind | x11_facts::place |
                                    x11_facts::launch;
  std::vector<WindowListEntry> entries;
  // Filters one window and appends its entry. Process, title and startup ID are left out when
  // unknown, so readers must expect those keys to be missing, while an unknown opacity is listed
  // as 1.
  auto add = [&](const X11ClientFacts& facts) {
    bool isOnScreen = facts.isViewable && !facts.isHidden;
    if ((options & window_list::onScreenOnly) && !isOnScreen) return;
    if ((options & window_list::excludeDesktopElements) && facts.type == X11WindowType::desktop) return;
    WindowListEntry entry;
    entry.emplace(window_list::number, std::int64_t{facts.window});
    entry.emplace(window_list::ownerName, x11OwnerName(facts));
    if (facts.processID) entry.emplace(window_list::ownerPID, std::int64_t{*facts.processID});
    entry.emplace(window_list::layer, layerOf(facts.type));
    entry.emplace(window_list::bounds, boundsDictionary(facts.frame));
    entry.emplace(window_list::alpha, facts.opacity.value_or(1.0));
    if (facts.title) entry.emplace(window_list::name, *facts.title);
    entry.emplace(window_list::isOnscreen, isOnScreen);
    if (facts.startupID) entry.emplace(window_list::startupID, *facts.startupID);
    entries.push_back(std::move(entry));
  };
  if (options & window_list::includingWindow) {
    auto clients = desktop_->clientWindows();
    if (!clients) return std::nullopt;
    // A window that is not among the clients gives an empty list, not a failure. One that is still
    // has to pass the other options in add, so a minimised window asked for with onScreenOnly
    // gives an empty list too.
    if (std::find(clients->begin(), clients->end(), relativeToWindow) == clients->end()) return entries;
    X11ClientFacts facts = desktop_->facts(relativeToWindow, kListedFacts);
    if (facts.exists) add(facts);
    return entries;
  }
  bool listed = desktop_->visitClients(kListedFacts, [&](const X11ClientFacts& facts) {
    add(facts);
    return true;
  });
  if (!listed) return std::nullopt;
  return entries;
}

std::optional<WindowAtPoint> X11WindowServer::topmostWindowAt(Point point, std::int32_t excludedProcessID) {
  std::optional<WindowAtPoint> found;
  bool listed =
      desktop_->visitClients(x11_facts::process | x11_facts::kind | x11_facts::place, [&](const X11ClientFacts& facts) {
        // Windows on other layers are passed over and do not block: under a dock or a pop-up, the
        // normal window beneath is the one found.
        if (!facts.isViewable || facts.isHidden || layerOf(facts.type) != window_list::normalLayer) return true;
        // Fully transparent windows are skipped. A window whose process is unknown never equals
        // the excluded ID, so it stays eligible.
        if (!(facts.opacity.value_or(1.0) > 0) || facts.processID == excludedProcessID) return true;
        if (!containsPoint(facts.frame, point)) return true;
        found = WindowAtPoint{facts.window, facts.processID, facts.frame};
        // Ends the walk at the first match, which is the topmost because the clients come front to
        // back.
        return false;
      });
  // A walk that failed gives nothing, whatever it had found.
  return listed ? found : std::nullopt;
}

bool X11WindowServer::raiseWindow(std::uint32_t windowNumber) { return desktop_->raise(windowNumber, raisePatience); }

std::optional<bool> X11WindowServer::holdsKeyboardFocus(std::uint32_t windowNumber) {
  return keys_ ? keys_->holdsFocus(windowNumber) : desktop_->holdsInputFocus(windowNumber);
}

}  // namespace quillmere
