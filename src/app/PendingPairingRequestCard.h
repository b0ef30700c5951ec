#pragma once

#include <string>

#include "pairing/MacPairingManager.h"

namespace quillmere {

// A labelled line of the card: the device kind, or the address the phone called from.
struct PairingRequestMetadataRow {
  std::string title;
  std::string value;
  std::string systemImage;
  bool usesMonospacedValue = false;

  bool operator==(const PairingRequestMetadataRow&) const = default;
};

// What the approval card shows for a waiting request. Names and addresses come from the phone
// and are shown as plain text.
struct PendingPairingRequestCard {
  std::string symbolName;
  std::string heading;
  // The heading's parts, for a window that shortens a long name rather than the sentence: the
  // sentence with "%@" where the name goes, and the name as shown.
  std::string headingFormat;
  std::string name;
  std::string description;
  PairingRequestMetadataRow deviceRow;
  PairingRequestMetadataRow endpointRow;
  std::string rejectTitle;
  std::string allowTitle;
  std::string allowSymbol;

  bool operator==(const PendingPairingRequestCard&) const = default;

  static PendingPairingRequestCard make(const PendingPairingRequest& request);
};

// "iPhone", "iPad", "Mac" or "Device".
std::string deviceKindLabel(QuillmereDeviceKind kind);

}  // namespace quillmere
