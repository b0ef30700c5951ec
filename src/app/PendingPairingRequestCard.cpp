/*
 * Turns a waiting pairing request into the finished, localized texts and symbols of its approval
 * card, with no state kept between calls.
 */
#include "app/PendingPairingRequestCard.h"

#include "app/AppLocale.h"
#include "app/ShownName.h"
#include "base/Localized.h"

namespace quillmere {

// An unknown kind leaves the switch and shares the final return with any value outside the enum,
// so the row always gets a label.
std::string deviceKindLabel(QuillmereDeviceKind kind) {
  switch (kind) {
    case QuillmereDeviceKind::iPhone:
      return localized("iPhone");
    case QuillmereDeviceKind::iPad:
      return localized("iPad");
    case QuillmereDeviceKind::mac:
      return localized("Mac");
    case QuillmereDeviceKind::unknown:
      break;
  }
  return localized("Device");
}

// The name goes through shownName once, so card.name and the name inside the heading agree.
// headingFormat and heading must use the same key, or a window that builds the sentence itself
// would show another one. Without a remote endpoint the row stays and says so.
PendingPairingRequestCard PendingPairingRequestCard::make(const PendingPairingRequest& request) {
  const auto& phone = request.request.phoneIdentity;
  PendingPairingRequestCard card;
  card.symbolName = phone.symbolName;
  card.headingFormat = localized("%@ wants to pair");
  card.name = shownName(phone.displayName);
  card.heading = localizedWithArgument("%@ wants to pair", card.name);
  card.description = localized("Allow this device to connect to this computer and control mirrored apps.");
  card.deviceRow = {localized("Device"), deviceKindLabel(phone.kind), phone.symbolName, false};
  card.endpointRow = {localized("Endpoint"), request.remoteEndpoint.value_or(localized("Endpoint unavailable")),
                      "network", true};
  card.rejectTitle = localized("Reject");
  card.allowTitle = localized("Allow Pairing");
  card.allowSymbol = "checkmark.circle.fill";
  return card;
}

}  // namespace quillmere
