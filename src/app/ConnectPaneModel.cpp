/*
 * Turns the coordinator's current state into the finished texts, symbol names and colours of the
 * Connect tab. connectPaneSnapshot reads permissions, server status, stream and address hints,
 * then hands them to the row builders, which keep no state of their own. Every call builds the
 * whole snapshot anew, so two snapshots can be compared by value. Control runs the other way in
 * PermissionActions::perform, where a button press ends in the explain callback and, for a missing
 * screen grant, in a refresh of the coordinator's permissions.
 */
#include "app/ConnectPaneModel.h"

#include "app/AppLocale.h"
#include "app/CurrentActivity.h"
#include "app/ShownName.h"
#include "base/Localized.h"

namespace quillmere {

namespace {

// The text is looked up with its placeholder still in it, so a translation has to keep "%u". With
// port 8080, "Listening on port %u." becomes "Listening on port 8080.". Only the first "%u" is
// replaced, and a text without one is returned unchanged.
std::string withPort(std::string_view format, std::uint16_t port) {
  std::string text = localized(format);
  auto at = text.find("%u");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(port));
  return text;
}

// otherNetwork leaves the switch for the generic symbol at the end. With no default case, a
// compiler that checks enum switches can point out a kind added later.
std::string_view hintSymbol(HostConnectionHint::Kind kind) {
  switch (kind) {
    case HostConnectionHint::Kind::tailscale:
      return "point.3.connected.trianglepath.dotted";
    case HostConnectionHint::Kind::localNetwork:
      return "wifi";
    case HostConnectionHint::Kind::hostname:
      return "desktopcomputer";
    case HostConnectionHint::Kind::otherNetwork:
      break;
  }
  return "network";
}

// Local and other networks prefer the name of their interface and fall back to the kind's display
// name. The remaining kinds take the display name even if the hint has an interface label.
std::string hintLabel(const HostConnectionHint& hint) {
  switch (hint.kind) {
    case HostConnectionHint::Kind::localNetwork:
    case HostConnectionHint::Kind::otherNetwork:
      return hint.interfaceLabel().value_or(HostConnectionHint::displayName(hint.kind));
    case HostConnectionHint::Kind::tailscale:
    case HostConnectionHint::Kind::hostname:
      break;
  }
  return HostConnectionHint::displayName(hint.kind);
}

// connectionPanel changes only the wording; symbol and colour depend on the status alone. The
// snapshot calls this twice with the same status, so the rows of both panels agree. The port is
// read only while online; the other states show the server's own description.
ReadinessRow serviceRow(const FrameServerStatus& server, bool connectionPanel) {
  switch (server.kind) {
    case FrameServerStatus::Kind::online:
      return connectionPanel
                 ? ReadinessRow{localized("Service Ready"),
                                withPort("Paired devices can connect to this computer on port %u.", server.port),
                                "antenna.radiowaves.left.and.right", NamedColor::green}
                 : ReadinessRow{localized("Available"), withPort("Listening on port %u.", server.port),
                                "antenna.radiowaves.left.and.right", NamedColor::green};
    case FrameServerStatus::Kind::failed:
      return {localized(connectionPanel ? "Service Issue" : "Needs Attention"), server.description(),
              "exclamationmark.triangle.fill", NamedColor::orange};
    case FrameServerStatus::Kind::offline:
      break;
  }
  return {localized(connectionPanel ? "Service Offline" : "Not Available"), server.description(),
          "antenna.radiowaves.left.and.right.slash", NamedColor::secondary};
}

// An empty list means no device is connected or the service is not online, since the snapshot
// passes no clients in that case.
ReadinessRow devicesRow(const std::vector<ConnectedFrameClient>& clients) {
  if (clients.empty()) {
    return {localized("No Device Connected"), localized("Open Quillmere on a paired device to connect."),
            "iphone.slash", NamedColor::secondary};
  }
  std::string names;
  // The separator is chosen before the name is appended, so the first name gets none: "A" and "B"
  // give "A, B".
  for (const auto& client : clients) names += (names.empty() ? "" : ", ") + shownName(client.displayName);
  // Singular and plural are separate lookup keys: one client gives "1 Device Connected", three
  // give "3 Devices Connected".
  std::string title = localizedWithArgument(clients.size() == 1 ? "%@ Device Connected" : "%@ Devices Connected",
                                            std::to_string(clients.size()));
  return {title, names, "iphone.radiowaves.left.and.right", NamedColor::green};
}

// The tests run from the best state to the worst, and each relies on the earlier ones having
// failed. Once the first has failed, a present screen grant means that accessibility is the
// missing one.
ReadinessRow permissionsRow(const HostPermissionState& permissions, bool inputGranted) {
  if (permissions.screenCaptureGranted && permissions.accessibilityGranted) {
    return {localized("Permissions Allowed"), localized("Screen Recording and Accessibility are ready."),
            "checkmark.shield.fill", NamedColor::green};
  }
  // Only the accessibility bus is missing: it is needed for less than the grant's name says.
  if (permissions.screenCaptureGranted && inputGranted) {
    return {localized("Menus Need the Accessibility Bus"),
            localized("Streaming, taps, typing and resizing work. The phone's menus and text-field reading need the "
                      "accessibility bus."),
            "info.circle", NamedColor::orange};
  }
  // With the screen grant present, input does not work either, or the branch above would have
  // returned. Accessibility without the screen grant gives "Screen Recording is needed.", and
  // neither grant gives the text that names both.
  std::string detail = permissions.screenCaptureGranted   ? localized("Accessibility is needed for input.")
                       : permissions.accessibilityGranted ? localized("Screen Recording is needed.")
                                                          : localized("Screen Recording and Accessibility are needed.");
  return {localized("Permissions Needed"), detail, "exclamationmark.shield.fill", NamedColor::orange};
}

}  // namespace

// One endpointText result serves as the shown address and goes into both copy labels, so the three
// cannot differ.
ConnectionHintRowModel connectionHintRow(const HostConnectionHint& hint) {
  std::string address = endpointText(hint);
  return {hint.id(), std::string(hintSymbol(hint.kind)),        hintLabel(hint),
          address,   localizedWithArgument("Copy %@", address), localizedWithArgument("Copy address %@", address)};
}

// Screen Recording comes first and Accessibility second. Symbol and colour follow the bare grant,
// so the accessibility row stays orange while input already works without it; only its title
// narrows to what is still missing.
std::array<PermissionRowModel, 2> permissionRows(const HostPermissionState& permissions, bool inputGranted) {
  auto row = [](std::string_view title, bool granted, std::string_view actionTitle, PermissionRowModel::Action action) {
    return PermissionRowModel{localized(title),
                              granted,
                              localized(actionTitle),
                              action,
                              granted ? "checkmark.circle.fill" : "exclamationmark.circle",
                              granted ? NamedColor::green : NamedColor::orange};
  };
  // The screen button reads "Allow" until the grant exists and "Open" afterwards. The
  // accessibility button reads "Open" in both states.
  return {row("Screen Recording", permissions.screenCaptureGranted, permissions.screenCaptureGranted ? "Open" : "Allow",
              PermissionRowModel::Action::requestScreenRecording),
          row(!permissions.accessibilityGranted && inputGranted ? "Accessibility bus: menus and text fields"
                                                                : "Accessibility",
              permissions.accessibilityGranted, "Open", PermissionRowModel::Action::openAccessibilityPane)};
}

ConnectPaneSnapshot connectPaneSnapshot(const HostCoordinator& coordinator) {
  const auto& permissions = coordinator.permissions();
  const auto& server = coordinator.frameServerStatus();
  // An empty list with static lifetime and the same const type as server.clients lets the
  // conditional below bind a reference to either one without copying the clients.
  static const std::vector<ConnectedFrameClient> kNone;
  const auto& clients = server.kind == FrameServerStatus::Kind::online ? server.clients : kNone;
  // Two measures of readiness: bothGranted decides whether the permission summary shows,
  // inputGranted goes into the headline. With screen capture granted and input working without
  // accessibility, the headline can read "Ready for Devices" while the summary is still there.
  const bool bothGranted = permissions.screenCaptureGranted && permissions.accessibilityGranted;
  const bool inputGranted = permissions.accessibilityGranted || coordinator.isInputGranted();

  // Missing setup outranks connected clients in the headline: a connected phone without the screen
  // grant still gives "Setup Needed".
  ConnectPaneSnapshot snapshot;
  // Without the accessibility bus alone a phone still streams, taps, types and resizes.
  if (!permissions.screenCaptureGranted || !inputGranted) {
    snapshot.headline = localized("Setup Needed");
  } else if (clients.empty()) {
    snapshot.headline = localized("Ready for Devices");
  } else if (clients.size() == 1) {
    snapshot.headline = localizedWithArgument("%@ Connected", shownName(clients.front().displayName));
  } else {
    snapshot.headline = localizedWithArgument("%@ Devices Connected", std::to_string(clients.size()));
  }

  // No window is found when the stream is not running, nothing is selected or the selected window
  // has left the list; each case shows the invitation to choose an app.
  auto window = mirroredWindow(coordinator.streamStatus(), coordinator.windows(), coordinator.selectedWindowID());
  snapshot.availability = window ? localizedWithArgument("%@ is available on connected devices.",
                                                         shownName(window->applicationName))
                                 : localized("Open Quillmere on a paired device to choose an app from this computer.");

  snapshot.showsPermissionSummary = !bothGranted;
  snapshot.permissionRows = permissionRows(permissions, inputGranted);
  snapshot.serviceRow = serviceRow(server, false);
  snapshot.devicesRow = devicesRow(clients);
  snapshot.permissionsRow = permissionsRow(permissions, inputGranted);
  snapshot.connectionServiceRow = serviceRow(server, true);
  // The row stays unset while the service is not online, because the service row already tells the
  // user that nothing can connect.
  if (server.kind == FrameServerStatus::Kind::online && !coordinator.isAnnouncedOnLocalNetwork()) {
    snapshot.discoveryRow = ReadinessRow{localized("Not Discoverable"),
                                         localized("Phones on the local network cannot discover this computer; they "
                                                   "still connect by address and QR code."),
                                         "info.circle", NamedColor::orange};
  }
  // The rows keep the order in which the filtered hints arrive; no hints leave the list empty.
  for (const auto& hint : excludingOtherNetworkHints(coordinator.connectionHints())) {
    snapshot.addresses.push_back(connectionHintRow(hint));
  }
  return snapshot;
}

// Both values are read before anything else happens, so the explanation describes the state the
// press found and not the one after the refresh.
void PermissionActions::perform(PermissionRowModel::Action action) {
  const auto& permissions = env_.coordinator.permissions();
  const bool inputGranted = env_.coordinator.isInputGranted();
  if (action == PermissionRowModel::Action::openAccessibilityPane) {
    // This path ends with the explanation: it sends no event and refreshes nothing.
    if (env_.explain) env_.explain(PermissionPane::accessibility, permissions.accessibilityGranted, inputGranted);
    return;
  }
  // A press on a grant already held is not a request, so it is explained without being counted.
  if (permissions.screenCaptureGranted) {
    if (env_.explain) env_.explain(PermissionPane::screenCapture, true, inputGranted);
    return;
  }
  if (env_.analytics) env_.analytics->capture("screen_recording_permission_requested");
  // The request: there is no prompt to show, so the user learns what the grant needs.
  if (env_.explain) env_.explain(PermissionPane::screenCapture, false, inputGranted);
  // Runs last, after explain has been called with the earlier state.
  env_.coordinator.refreshPermissions();
}

}  // namespace quillmere
