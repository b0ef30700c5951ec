/*
 * Checks the texts, context menu and selection rules for paired devices, and the card for a
 * waiting pairing request. The pane model keeps a selected ID and the state of a removal
 * confirmation, while the caller owns the device list and passes it to the calls that need it.
 * After the list changes, synchronizeSelection has to run to bring the stored ID back in line with
 * the unrevoked devices. A removal starts with deleteCommand or requestRemoval and ends with
 * confirmRemoval or cancelRemoval.
 */
#include "app/PairedDevicesPaneModel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/PendingPairingRequestCard.h"

namespace quillmere {
namespace {

using apptest::at;
using apptest::englishUS;

// The ID and peer ID differ ("A" and "PEER-A"), which lets the tests tell which of them a menu
// item uses.
PairedDevice device(std::string id, std::string name, bool revoked = false) {
  PairedDevice device;
  device.id = std::move(id);
  device.peerDeviceID = "PEER-" + device.id;
  device.displayName = std::move(name);
  device.kind = QuillmereDeviceKind::iPhone;
  device.symbolName = "iphone";
  device.sharedSecret = "secret";
  device.pairedAt = at("2026-12-13T09:39:00-05:00");
  device.isRevoked = revoked;
  return device;
}

TEST(PairedDeviceTextsTest, RowAndDetailTexts) {
  auto ada = device("A", "Ada's iPhone");
  // The gap before AM is a narrow no-break space, U+202F, so an ordinary space here would not
  // match.
  EXPECT_EQ(pairedDateText(ada, englishUS()), "Dec 13, 2026, 9:39\u202FAM");
  EXPECT_EQ(lastSeenText(ada, englishUS()), "Not yet");
  ada.lastSeenAt = at("2026-12-14T18:05:00-05:00");
  EXPECT_EQ(lastSeenText(ada, englishUS()), "Dec 14, 2026, 6:05\u202FPM");
  EXPECT_EQ(revokeHelpText(ada), "Revoke Ada's iPhone");

  struct Case {
    std::optional<std::string> lastEndpoint;
    std::vector<std::string> hints;
    std::string shown;
    std::optional<std::string> copied;
  } cases[] = {
      {std::nullopt, {}, "No recent endpoint", std::nullopt},
      {"192.168.1.40:61000", {"10.0.0.2:5"}, "192.168.1.40:61000", "192.168.1.40:61000"},
      {"", {"10.0.0.2:5"}, "10.0.0.2:5", std::nullopt},
      {std::nullopt, {"10.0.0.2:5", "10.0.0.3:5"}, "10.0.0.2:5", "10.0.0.2:5"},
      {std::nullopt, {"", "10.0.0.3:5"}, "No recent endpoint", std::nullopt},
  };
  for (const auto& c : cases) {
    ada.lastEndpoint = c.lastEndpoint;
    ada.endpointHints = c.hints;
    EXPECT_EQ(pairedDeviceEndpointText(ada), c.shown);
    auto menu = pairedDeviceContextMenu(ada);
    std::optional<std::string> copied;
    for (const auto& item : menu) {
      if (item.title == "Copy Endpoint") copied = item.pasteboardText;
    }
    EXPECT_EQ(copied, c.copied) << c.shown;
    EXPECT_EQ(menu.front().pasteboardText, "Ada's iPhone");
    EXPECT_EQ(menu[1].pasteboardText, "PEER-A");
    EXPECT_EQ(menu.back().title, "Remove Pairing...");
    EXPECT_TRUE(menu.back().separatorBefore);
  }

  EXPECT_EQ(deviceKindLabel(QuillmereDeviceKind::unknown), "Device");
  EXPECT_EQ(deviceKindLabel(QuillmereDeviceKind::mac), "Mac");
  EXPECT_EQ(removalConfirmation(std::nullopt).message,
            "This device will no longer be allowed to connect to this computer.");
}

TEST(PairedDevicesPaneModelTest, SelectionFollowsTheVisibleDevices) {
  PairedDevicesPaneModel pane;
  std::vector<PairedDevice> devices{device("A", "Ada"), device("R", "Revoked", true), device("B", "Bo")};
  EXPECT_EQ(PairedDevicesPaneModel::visibleDevices(devices).size(), 2u);

  pane.synchronizeSelection(devices, true);
  EXPECT_EQ(pane.selectedDeviceID(), "A");

  // A newly paired device does not take the selection; a reconnection changes nothing.
  devices.push_back(device("C", "Cy"));
  pane.synchronizeSelection(devices);
  EXPECT_EQ(pane.selectedDeviceID(), "A");
  pane.select("B");
  devices[2].lastSeenAt = Date{1};
  pane.synchronizeSelection(devices);
  EXPECT_EQ(pane.selectedDeviceID(), "B");

  // Removing the selected device selects the first remaining one.
  devices[2].isRevoked = true;
  pane.synchronizeSelection(devices);
  EXPECT_EQ(pane.selectedDeviceID(), "A");

  // A cleared list selection marks no row, while the detail and Delete use the first device.
  pane.select(std::nullopt);
  EXPECT_EQ(pane.selectedDevice(devices)->id, "A");
  pane.deleteCommand(devices);
  EXPECT_TRUE(pane.isConfirmingSelectedRevocation());
  EXPECT_EQ(pane.confirmation(devices).message, "Ada will no longer be allowed to connect to this computer.");
  // confirmRemoval returns the device to remove and ends the confirmation; the test marks the
  // entries as revoked itself below.
  EXPECT_EQ(pane.confirmRemoval(devices)->id, "A");
  EXPECT_FALSE(pane.isConfirmingSelectedRevocation());

  // Removing the last one clears the selection.
  for (auto& entry : devices) entry.isRevoked = true;
  pane.synchronizeSelection(devices);
  EXPECT_FALSE(pane.selectedDeviceID());
  EXPECT_FALSE(pane.selectedDevice(devices));
  // With no device left there is nothing to confirm, so the command must not open a confirmation.
  pane.deleteCommand(devices);
  EXPECT_FALSE(pane.isConfirmingSelectedRevocation());
}

TEST(PairedDevicesPaneModelTest, RemovingFromTheContextMenuSelectsFirstAndCancelKeepsTheSelection) {
  PairedDevicesPaneModel pane;
  std::vector<PairedDevice> devices{device("A", "Ada"), device("B", "Bo")};
  pane.synchronizeSelection(devices, true);
  // Asking to remove a row that isn't selected moves the selection to it, so the detail and the
  // confirmation speak of the same device.
  pane.requestRemoval(devices[1]);
  EXPECT_EQ(pane.selectedDeviceID(), "B");
  EXPECT_TRUE(pane.isConfirmingSelectedRevocation());
  EXPECT_EQ(pane.confirmation(devices).message, "Bo will no longer be allowed to connect to this computer.");
  pane.cancelRemoval();
  EXPECT_FALSE(pane.isConfirmingSelectedRevocation());
  EXPECT_EQ(pane.selectedDeviceID(), "B");
}

TEST(PendingPairingRequestCardTest, KindLabelsAndTheAddressRow) {
  struct Case {
    QuillmereDeviceKind kind;
    const char* label;
  } cases[] = {{QuillmereDeviceKind::iPhone, "iPhone"},
               {QuillmereDeviceKind::iPad, "iPad"},
               {QuillmereDeviceKind::mac, "Mac"},
               {QuillmereDeviceKind::unknown, "Device"}};
  for (const auto& c : cases) {
    PendingPairingRequest request;
    // The name must reach the heading with its markup characters unchanged. The label follows the
    // kind, while the symbol is taken from the identity, which is why one symbol appears for all
    // four kinds.
    request.request.phoneIdentity = {"P", "<b>Eve</b> & co", c.kind, "questionmark.app"};
    request.remoteEndpoint = "[fe80::1c2b:3a4d:5e6f:7081]:61000";
    auto card = PendingPairingRequestCard::make(request);
    EXPECT_EQ(card.deviceRow, (PairingRequestMetadataRow{"Device", c.label, "questionmark.app", false}));
    EXPECT_EQ(card.endpointRow,
              (PairingRequestMetadataRow{"Endpoint", "[fe80::1c2b:3a4d:5e6f:7081]:61000", "network", true}));
    EXPECT_EQ(card.heading, "<b>Eve</b> & co wants to pair");
    EXPECT_EQ(card.symbolName, "questionmark.app");
  }
  PendingPairingRequest anonymous;
  EXPECT_EQ(PendingPairingRequestCard::make(anonymous).endpointRow.value, "Endpoint unavailable");
}

}  // namespace
}  // namespace quillmere
