#pragma once

// The Paired Devices tab without its widgets: which devices show, which one is selected, the
// removal confirmations and the context menu, and the texts of a row and of the detail pane.

#include <optional>
#include <string>
#include <vector>

#include "app/AppLocale.h"
#include "protocol/PairingRecords.h"

namespace quillmere {

// "Paired", "Last Seen" and the endpoint texts of one device.
std::string pairedDateText(const PairedDevice& device, const AppLocale& locale);
std::string lastSeenText(const PairedDevice& device, const AppLocale& locale);
// The last endpoint, else the first hint, else "No recent endpoint"; empty texts are skipped.
std::string pairedDeviceEndpointText(const PairedDevice& device);
// "Revoke <name>", the tooltip of a row's remove button.
std::string revokeHelpText(const PairedDevice& device);

struct RemovalConfirmation {
  std::string title;
  std::string message;
  std::string removeTitle;
  std::string cancelTitle;

  bool operator==(const RemovalConfirmation&) const = default;
};
// For the named device, or "This device" when there is none.
RemovalConfirmation removalConfirmation(const std::optional<std::string>& deviceName);

struct PairedDeviceMenuItem {
  enum class Action { copy, remove };

  std::string title;
  Action action = Action::copy;
  std::string pasteboardText;  // for copy
  bool separatorBefore = false;

  bool operator==(const PairedDeviceMenuItem&) const = default;
};
std::vector<PairedDeviceMenuItem> pairedDeviceContextMenu(const PairedDevice& device);

class PairedDevicesPaneModel {
 public:
  // Not revoked, in stored order.
  static std::vector<PairedDevice> visibleDevices(const std::vector<PairedDevice>& pairedDevices);

  // The stored selection when it is visible, else the first visible device.
  std::optional<PairedDevice> selectedDevice(const std::vector<PairedDevice>& pairedDevices) const;
  const std::optional<std::string>& selectedDeviceID() const { return selectedDeviceID_; }
  bool isConfirmingSelectedRevocation() const { return isConfirmingSelectedRevocation_; }

  // When the pane shows, and whenever the list of visible ids changes: keep a visible selection,
  // else select the first device (none when there is none). Other changes leave it alone.
  void synchronizeSelection(const std::vector<PairedDevice>& pairedDevices, bool force = false);
  // The list's own selection (none when the user cleared it).
  void select(std::optional<std::string> deviceID) { selectedDeviceID_ = std::move(deviceID); }

  // The context menu's "Remove Pairing...": select the device, then ask.
  void requestRemoval(const PairedDevice& device);
  // The Delete command: asks about the selected device, when there is one.
  void deleteCommand(const std::vector<PairedDevice>& pairedDevices);
  RemovalConfirmation confirmation(const std::vector<PairedDevice>& pairedDevices) const;
  // "Remove": the device to remove, taken when the button is pressed.
  std::optional<PairedDevice> confirmRemoval(const std::vector<PairedDevice>& pairedDevices);
  void cancelRemoval() { isConfirmingSelectedRevocation_ = false; }

 private:
  std::optional<std::string> selectedDeviceID_;
  bool isConfirmingSelectedRevocation_ = false;
  std::optional<std::vector<std::string>> lastVisibleIDs_;
};

}  // namespace quillmere
