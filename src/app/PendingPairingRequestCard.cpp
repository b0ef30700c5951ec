#include "app/PendingPairingRequestCard.h"

#include "app/ShownName.h"
#include "base/Localized.h"

namespace quillmere {

std::string deviceKindLabel(QuillmereDeviceKind kind) {
  switch (kind) {
    case QuillmereDeviceKind::iPhone: return "iPhone";
    case QuillmereDeviceKind::iPad: return "iPad";
    case QuillmereDeviceKind::mac: return "Mac";
    case QuillmereDeviceKind::unknown: return "Device";
  }
  return "Device";
}

PendingPairingRequestCard PendingPairingRequestCard::make(const PendingPairingRequest& request) {
  const auto& phone = request.request.phoneIdentity;
  PendingPairingRequestCard card;
  card.symbolName = phone.symbolName;
  card.heading = shownName(phone.displayName) + localized(" wants to pair");
  card.description = localized("Allow this device to connect to this Mac and control mirrored apps.");
  card.deviceRow = {localized("Device"), deviceKindLabel(phone.kind), phone.symbolName, false};
  card.endpointRow = {localized("Endpoint"), request.remoteEndpoint.value_or("Endpoint unavailable"), "network", true};
  card.rejectTitle = localized("Reject");
  card.allowTitle = localized("Allow Pairing");
  card.allowSymbol = "checkmark.circle.fill";
  return card;
}

}  // namespace quillmere
