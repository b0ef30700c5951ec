/*
 * Converts the session audit file between text and records, with parse, decode and
 * unwritable-value failures handed back as return values.
 */
#include "protocol/SessionAuditRecords.h"

namespace quillmere {

Result<std::vector<SessionAuditRecord>, DecodeError> decodeSessionAuditFile(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  std::vector<SessionAuditRecord> records;
  std::string error;
  if (!JsonValue<std::vector<SessionAuditRecord>>::read(*parsed, records, error)) {
    return fail(DecodeError{"session audit file: " + error});
  }
  return records;
}

std::optional<std::string> encodeSessionAuditFile(const std::vector<SessionAuditRecord>& records) {
  try {
    return dumpJson(JsonValue<std::vector<SessionAuditRecord>>::write(records));
  } catch (const UnwritableValue&) {
    // Only an unwritable value becomes nothing; other exceptions, such as a failed allocation,
    // reach the caller.
    return std::nullopt;
  }
}

}  // namespace quillmere
