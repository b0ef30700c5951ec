#include "protocol/SessionAuditRecords.h"

namespace quillmere {

namespace {
constexpr DateForm kAuditDateForm = DateForm::iso8601;
}  // namespace

Result<SessionWindowSelection, DecodeError> SessionWindowSelection::fromJson(const Json& json) {
  ObjectReader r(json, "SessionWindowSelection");
  SessionWindowSelection v;
  v.appName = r.required<std::string>("appName");
  v.windowTitle = r.required<std::string>("windowTitle");
  v.selectedAt = r.requiredDate("selectedAt", kAuditDateForm);
  return r.finish(std::move(v));
}

Json SessionWindowSelection::toJson() const {
  return ObjectWriter()
      .set("appName", appName)
      .set("windowTitle", windowTitle)
      .setDate("selectedAt", selectedAt, kAuditDateForm)
      .build();
}

Result<SessionAuditRecord, DecodeError> SessionAuditRecord::fromJson(const Json& json) {
  ObjectReader r(json, "SessionAuditRecord");
  SessionAuditRecord v;
  v.id = r.required<std::string>("id");
  v.pairedDeviceID = r.required<std::string>("pairedDeviceID");
  v.pairedDeviceName = r.required<std::string>("pairedDeviceName");
  v.startedAt = r.requiredDate("startedAt", kAuditDateForm);
  v.endedAt = r.optionalDate("endedAt", kAuditDateForm);
  v.networkKind = r.required<NetworkKind>("networkKind");
  v.remoteAddress = r.optional<std::string>("remoteAddress");
  v.selectedWindows = r.required<std::vector<SessionWindowSelection>>("selectedWindows");
  v.disconnectReason = r.optional<std::string>("disconnectReason");
  return r.finish(std::move(v));
}

Json SessionAuditRecord::toJson() const {
  return ObjectWriter()
      .set("id", id)
      .set("pairedDeviceID", pairedDeviceID)
      .set("pairedDeviceName", pairedDeviceName)
      .setDate("startedAt", startedAt, kAuditDateForm)
      .setOptionalDate("endedAt", endedAt, kAuditDateForm)
      .set("networkKind", networkKind)
      .setOptional("remoteAddress", remoteAddress)
      .set("selectedWindows", selectedWindows)
      .setOptional("disconnectReason", disconnectReason)
      .build();
}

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
    return std::nullopt;
  }
}

}  // namespace quillmere
