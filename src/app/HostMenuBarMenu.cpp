/*
 * Builds the tray menu as a plain list of items from the coordinator's current state, and decides
 * whether the streaming icon applies. hostMenuBarItems puts fixed commands around a status block
 * that appendStatus fills, with a separator on either side. The list is built anew on each call
 * and holds no link back to the coordinator, so a change of state shows up only after another
 * call. The position in the vector is the position in the menu.
 */
#include "app/HostMenuBarMenu.h"

#include "app/CurrentActivity.h"
#include "app/ShownName.h"
#include "base/Localized.h"

namespace quillmere {

bool isMenuBarStreaming(const LiveStreamStatus& stream, const FrameServerStatus& server) {
  return stream.isRunning() && server.kind == FrameServerStatus::Kind::online && !server.clients.empty();
}

namespace {

// Takes the English title and looks up its translation here, so callers pass the untranslated
// text.
HostMenuBarItem actionItem(std::string_view title, HostMenuBarAction action, std::string shortcut = {},
                           bool enabled = true) {
  HostMenuBarItem item;
  item.title = localized(title);
  item.shortcut = std::move(shortcut);
  item.enabled = enabled;
  item.action = action;
  return item;
}

HostMenuBarItem separator() {
  HostMenuBarItem item;
  item.kind = HostMenuBarItem::Kind::separator;
  return item;
}

// The lines of the status: what is mirrored, then who is connected, or why the server failed.
void appendStatus(std::vector<HostMenuBarItem>& items, const HostCoordinator& coordinator) {
  HostMenuBarItem first;
  // The first status line carries an action whether or not something is mirrored; the client and
  // failure lines below have none and are disabled.
  first.action = HostMenuBarAction::showConnectTab;
  if (auto window = mirroredWindow(coordinator.streamStatus(), coordinator.windows(), coordinator.selectedWindowID())) {
    first.systemImage = "record.circle";
    first.symbolColor = HostMenuBarSymbolColor::mirroring;
    // A window without a title repeats its application's name, so the line reads "Notes — Notes"
    // instead of ending after the dash.
    first.title = shownName(window->applicationName) + " \u2014 " +
                  shownName(window->title.empty() ? window->applicationName : window->title);
  } else {
    first.systemImage = "rectangle.dashed";
    first.title = localized("Not Mirroring");
  }
  items.push_back(std::move(first));

  const auto& server = coordinator.frameServerStatus();
  // An online server without clients adds no line, and neither does a server that is neither
  // online nor failed, so the block may be the mirroring line alone.
  if (server.kind == FrameServerStatus::Kind::online) {
    for (const auto& client : server.clients) {
      HostMenuBarItem line;
      line.title = shownName(client.displayName);
      line.systemImage = client.symbolName;
      line.symbolColor = HostMenuBarSymbolColor::client;
      line.enabled = false;
      items.push_back(std::move(line));
    }
  } else if (server.kind == FrameServerStatus::Kind::failed) {
    HostMenuBarItem failure;
    failure.title = server.description();
    failure.systemImage = "exclamationmark.triangle.fill";
    failure.symbolColor = HostMenuBarSymbolColor::warning;
    failure.enabled = false;
    items.push_back(std::move(failure));
  }
}

}  // namespace

std::vector<HostMenuBarItem> hostMenuBarItems(const HostCoordinator& coordinator, bool updateCheckAvailable) {
  std::vector<HostMenuBarItem> items;
  items.push_back(actionItem("Show Quillmere", HostMenuBarAction::showHostWindow));
  items.push_back(actionItem("Pair Device", HostMenuBarAction::pairDevice));
  items.push_back(actionItem("Device Sessions", HostMenuBarAction::deviceSessions));
  // Without an updater the item stays in its place but is disabled, so the menu keeps its layout.
  items.push_back(actionItem("Check for Updates...", HostMenuBarAction::checkForUpdates, {}, updateCheckAvailable));
  items.push_back(separator());
  appendStatus(items, coordinator);
  items.push_back(separator());
  items.push_back(actionItem("Settings...", HostMenuBarAction::settings, "Ctrl+,"));
  // The window's File > Quit key, which works wherever the host has a window in front.
  items.push_back(actionItem("Quit Quillmere", HostMenuBarAction::quit, "Ctrl+Q"));
  return items;
}

}  // namespace quillmere
