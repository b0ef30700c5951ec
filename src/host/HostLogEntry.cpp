#include "host/HostLogEntry.h"

#include "base/Uuid.h"

namespace quillmere {

Result<HostLogEntry, DecodeError> HostLogEntry::fromJson(const Json& json) {
  return readJsonFields<HostLogEntry>(json, "HostLogEntry");
}

void HostLogEntry::afterJsonRead(HostLogEntry& entry, ObjectReader& reader) {
  if (!reader.ok()) return;
  if (!isUUIDString(entry.id)) {
    reader.fail("HostLogEntry.id: not a UUID");
    return;
  }
  for (char& c : entry.id) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
}

Json HostLogEntry::toJson() const { return writeJsonFields(*this); }

}  // namespace quillmere
