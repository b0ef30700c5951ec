/*
 * Gathers stored settings, permissions, login state and handoff recipients into one
 * HostSettingsState for a settings view to show. hostSettingsState is the entry point and calls
 * the small functions above it for the parts that need a rule: row texts and colours, which boxes
 * may be changed, and who gets handoff notifications. The result is a snapshot, so it has to be
 * built again after a setting or permission changes. Some of its fields depend on ones filled
 * earlier, so the order of the assignments matters.
 */
#include "app/HostSettingsModel.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/PermissionExplanation.h"
#include "app/PlainTextOrder.h"
#include "app/ShownName.h"
#include "base/Localized.h"
#include "host/HostSettings.h"

namespace quillmere {

std::string idleTimeoutLabel(std::int64_t minutes) {
  // Zero and negative values both read as "Never".
  if (minutes < 1) return localized("Never");
  // Singular and plural are separate translation keys: 1 gives "1 Minute" and 15 gives "15
  // Minutes".
  return localizedWithArgument(minutes == 1 ? "%@ Minute" : "%@ Minutes", std::to_string(minutes));
}

std::vector<PairedDevice> handoffRecipientDevices(const std::vector<PairedDevice>& pairedDevices,
                                                  const std::set<std::string>& registeredPairIDs) {
  std::vector<PairedDevice> recipients;
  for (const auto& device : pairedDevices) {
    // A device must be both unrevoked and registered; a registered pair ID left over from a
    // revoked device does not make it a recipient. The order of pairedDevices is kept.
    if (!device.isRevoked && registeredPairIDs.contains(device.id)) recipients.push_back(device);
  }
  return recipients;
}

std::string handoffRecipientsText(const std::vector<PairedDevice>& recipients, const AppLocale& locale) {
  std::vector<std::string> names;
  names.reserve(recipients.size());
  for (const auto& device : recipients) names.push_back(device.displayName);
  // Sorts the names as stored, before shownName changes them below, so the order does not depend
  // on how a name is displayed. Equal names keep their incoming order.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return comparePlainText(a, b) < 0; });
  for (auto& name : names) name = shownName(name);

  std::string text = localized(
                         "Leaving your desk? Press the shortcut and your iPhone gets a notification. Tap it to keep "
                         "working in the same window.") +
                     " ";
  // Returns early so the sentence below never has to list zero names.
  if (names.empty()) {
    return text + localized(
                      "No paired iPhone has handoff notifications turned on yet. Connect from Quillmere on iPhone to "
                      "turn them on.");
  }
  return text + localized("Notifies: ") + locale.andListText(names) + ".";
}

MenuBarAndDockEnablement menuBarAndDockEnablement(bool showInMenuBar, bool showInDock) {
  // The only ticked box is locked, so the user cannot clear both and lose the way to the host.
  // Menu bar on and dock off gives {false, true}; with both on, either may be cleared.
  return {!(showInMenuBar && !showInDock), !(showInDock && !showInMenuBar)};
}

PermissionRowState screenRecordingPermissionRow(bool granted) {
  if (granted) return {localized("Screen Recording"), localized("Allowed"), NamedColor::green};
  return {localized("Screen Recording"), localized("Needed"), NamedColor::orange};
}

PermissionRowState accessibilityPermissionRow(bool granted, bool inputGranted) {
  if (granted) return {localized("Accessibility"), localized("Allowed"), NamedColor::green};
  // Reached only without the accessibility permission: input that is granted anyway leaves just
  // the menus wanting it, so the row names the smaller need.
  if (inputGranted) return {localized("Accessibility"), localized("Needed for menus"), NamedColor::orange};
  return {localized("Accessibility"), localized("Needed for input"), NamedColor::orange};
}

std::optional<PrivacyExplanation> privacySettingsExplanation(std::string_view paneName, bool granted,
                                                             std::string_view desktop, bool inputGranted) {
  std::optional<PermissionPane> pane;
  if (paneName == kScreenCapturePrivacyPane) pane = PermissionPane::screenCapture;
  if (paneName == kAccessibilityPrivacyPane) pane = PermissionPane::accessibility;
  // A pane name that matches neither known pane has no explanation, and the caller gets nullopt.
  if (!pane) return std::nullopt;
  auto explanation = permissionExplanation(*pane, granted, desktop, inputGranted);
  return PrivacyExplanation{std::move(explanation.title), std::move(explanation.text)};
}

HostSettingsState hostSettingsState(const SettingsStore& settings, HostCoordinator& coordinator,
                                    const LaunchAtLogin& launchAtLogin, const LaunchAtLoginState& launchAtLoginState,
                                    const AppLocale& locale, bool trayAvailable) {
  HostSettingsState state;
  state.launchAtLogin = launchAtLoginState.enabled;
  state.launchAtLoginToggleEnabled = launchAtLogin.isAvailable();
  state.launchAtLoginDetail = launchAtLoginState.detail(launchAtLogin);
  state.launchAtLoginDetailColor = launchAtLoginState.error ? NamedColor::orange : NamedColor::secondary;

  // The shell keeps a taskbar entry while the setting asks for one or no tray icon can reach the
  // host, so the two boxes show that rather than the settings alone.
  state.showInMenuBar = trayAvailable && settings::isMenuBarIconShown(settings);
  // Reads showInMenuBar from the line above, which must be set first. If both settings are off, or
  // there is no tray, this comes out true, so at least one box is always ticked.
  state.showInDock = settings::showsInDock(settings) || !state.showInMenuBar;
  if (trayAvailable) {
    // Passes the adjusted values, not the stored settings. With both settings off the boxes show
    // menu bar off and dock on, which gives {true, false}: the dock box is locked until the menu
    // bar one is ticked.
    state.menuBarAndDock = menuBarAndDockEnablement(state.showInMenuBar, state.showInDock);
  } else {
    // Without a tray neither choice would change anything, so both boxes are locked and a note
    // gives the reason.
    state.menuBarAndDock = {false, false};
    state.noTrayNote = localized("This desktop has no system tray, so Quillmere Host stays in the taskbar.");
  }

  state.screenRecording = screenRecordingPermissionRow(coordinator.permissions().screenCaptureGranted);
  state.accessibility = accessibilityPermissionRow(coordinator.permissions().accessibilityGranted,
                                                   coordinator.isInputGranted());

  state.preventMacSleep = settings::preventsMacSleep(settings);
  // A stored value the picker does not offer shows as what the coordinator uses in its place.
  state.idleTimeoutMinutes = settings::configuredIdleLiveViewTimeoutMinutes(settings);
  state.showDesktopWallpaper = settings::isDesktopWallpaperShown(settings);

  state.restoreWindowSizesOnDisconnect = settings::restoresWindowSizesOnDisconnect(settings);
  state.applyRememberedWindowSizes = settings::appliesRememberedWindowSizes(settings);

  state.awayHandoffEnabled = settings::isAwayHandoffEnabled(settings);
  state.shortcutRowEnabled = state.awayHandoffEnabled;
  // The problem is asked for only while handoff is on; otherwise the field keeps its default and a
  // shortcut that is not in use reports nothing.
  if (state.awayHandoffEnabled) state.handoffProblem = coordinator.handoffHotKeyProblem();
  // The recipients are worked out even while handoff is off, so the text can name the devices
  // before the user turns it on.
  state.handoffRecipients = handoffRecipientsText(handoffRecipientDevices(coordinator.pairingManager().pairedDevices(),
                                                                          coordinator.handoffRegisteredPairIDs()),
                                                  locale);

  state.allowRemoteUnlock = settings::isRemoteUnlockAllowed(settings);
  return state;
}

}  // namespace quillmere
