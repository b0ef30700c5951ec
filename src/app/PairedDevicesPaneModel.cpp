/*
 * Decides what the Paired Devices tab shows and which device its commands mean. The model keeps no
 * devices, just the selected id, the open question and the last visible ids; callers pass the
 * current list to the methods that need it. Removal takes two steps: requestRemoval() or
 * deleteCommand() raises the question, then confirmRemoval() hands back a device for the caller to
 * remove, or cancelRemoval() drops it.
 */
#include "app/PairedDevicesPaneModel.h"

#include "app/ShownName.h"
#include "base/Localized.h"

namespace quillmere {

std::string pairedDateText(const PairedDevice& device, const AppLocale& locale) {
  return locale.dateTimeText(device.pairedAt);
}

std::string lastSeenText(const PairedDevice& device, const AppLocale& locale) {
  return device.lastSeenAt ? locale.dateTimeText(*device.lastSeenAt) : localized("Not yet");
}

// An empty last endpoint falls through to the hints, of which the first alone is consulted.
std::string pairedDeviceEndpointText(const PairedDevice& device) {
  if (device.lastEndpoint && !device.lastEndpoint->empty()) return *device.lastEndpoint;
  if (!device.endpointHints.empty() && !device.endpointHints.front().empty()) return device.endpointHints.front();
  return localized("No recent endpoint");
}

std::string revokeHelpText(const PairedDevice& device) {
  return localizedWithArgument("Revoke %@", shownName(device.displayName));
}

RemovalConfirmation removalConfirmation(const std::optional<std::string>& deviceName) {
  return {localized("Remove Paired Device?"),
          localizedWithArgument("%@ will no longer be allowed to connect to this computer.",
                                deviceName ? shownName(*deviceName) : localized("This device")),
          localized("Remove"), localized("Cancel")};
}

std::vector<PairedDeviceMenuItem> pairedDeviceContextMenu(const PairedDevice& device) {
  using Action = PairedDeviceMenuItem::Action;
  // The copied name is the stored one, unlike the confirmation and tooltip, which pass it through
  // shownName().
  std::vector<PairedDeviceMenuItem> items{
      {localized("Copy Device Name"), Action::copy, device.displayName, false},
      {localized("Copy Device ID"), Action::copy, device.peerDeviceID, false},
  };
  // Unlike the endpoint shown in the row, a present but empty last endpoint counts here.
  std::string endpoint = device.lastEndpoint ? *device.lastEndpoint
                                             : (device.endpointHints.empty() ? "" : device.endpointHints.front());
  // With an empty last endpoint and a first hint "h", the row shows "h" but this item is left out.
  if (!endpoint.empty()) items.push_back({localized("Copy Endpoint"), Action::copy, endpoint, false});
  items.push_back({localized("Remove Pairing..."), Action::remove, "", true});
  return items;
}

std::vector<PairedDevice> PairedDevicesPaneModel::visibleDevices(const std::vector<PairedDevice>& pairedDevices) {
  std::vector<PairedDevice> visible;
  for (const auto& device : pairedDevices) {
    if (!device.isRevoked) visible.push_back(device);
  }
  return visible;
}

// Falls back without changing the stored id, so this can return a device while selectedDeviceID()
// is empty or names one that is gone.
std::optional<PairedDevice> PairedDevicesPaneModel::selectedDevice(
    const std::vector<PairedDevice>& pairedDevices) const {
  auto visible = visibleDevices(pairedDevices);
  if (visible.empty()) return std::nullopt;
  if (selectedDeviceID_) {
    for (const auto& device : visible) {
      if (device.id == *selectedDeviceID_) return device;
    }
  }
  return visible.front();
}

void PairedDevicesPaneModel::synchronizeSelection(const std::vector<PairedDevice>& pairedDevices, bool force) {
  std::vector<std::string> ids;
  auto visible = visibleDevices(pairedDevices);
  for (const auto& device : visible) ids.push_back(device.id);
  // Equal ids in equal order mean nothing to do, which lets a selection the user cleared stay
  // cleared across other updates. Before the first call lastVisibleIDs_ holds no list, which
  // differs even from an empty one, so that call goes through.
  if (!force && lastVisibleIDs_ == ids) return;
  lastVisibleIDs_ = ids;
  if (visible.empty()) {
    selectedDeviceID_.reset();
    return;
  }
  if (selectedDeviceID_) {
    for (const auto& id : ids) {
      if (id == *selectedDeviceID_) return;
    }
  }
  // With a, b and c visible and b selected, revoking b leaves a and c, and a becomes selected.
  selectedDeviceID_ = ids.front();
}

// The selection has to move first, since confirmation() and confirmRemoval() find their device
// through it.
void PairedDevicesPaneModel::requestRemoval(const PairedDevice& device) {
  selectedDeviceID_ = device.id;
  isConfirmingSelectedRevocation_ = true;
}

void PairedDevicesPaneModel::deleteCommand(const std::vector<PairedDevice>& pairedDevices) {
  if (selectedDevice(pairedDevices)) isConfirmingSelectedRevocation_ = true;
}

RemovalConfirmation PairedDevicesPaneModel::confirmation(const std::vector<PairedDevice>& pairedDevices) const {
  auto device = selectedDevice(pairedDevices);
  return removalConfirmation(device ? std::optional<std::string>(device->displayName) : std::nullopt);
}

// Closes the question in any case, and returns nothing when no device is visible. The pairing
// itself is untouched here.
std::optional<PairedDevice> PairedDevicesPaneModel::confirmRemoval(const std::vector<PairedDevice>& pairedDevices) {
  isConfirmingSelectedRevocation_ = false;
  return selectedDevice(pairedDevices);
}

}  // namespace quillmere
