/*
 * Checks and normalises an entry's id once its JSON has been read.
 */
#include "host/HostLogEntry.h"

#include "base/Uuid.h"

namespace quillmere {

void HostLogEntry::afterJsonRead(HostLogEntry& entry, ObjectReader& reader) {
  if (!reader.ok()) return;
  if (!isUUIDString(entry.id)) {
    reader.fail("HostLogEntry.id: not a UUID");
    return;
  }
  // Equality compares ids as text, so letter case must not differ.
  for (char& c : entry.id) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
}

}  // namespace quillmere
