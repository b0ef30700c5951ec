#pragma once

// One record per authenticated connection, kept in the session audit file as a JSON array.
// Dates are ISO-8601 whole-second UTC text.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/Date.h"
#include "base/Json.h"
#include "base/JsonFields.h"
#include "base/Result.h"
#include "protocol/SessionNetworkKind.h"

namespace quillmere {

struct SessionWindowSelection {
  std::string appName;
  // The application name when the window has no title.
  std::string windowTitle;
  Date selectedAt;

  bool operator==(const SessionWindowSelection&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("appName", &SessionWindowSelection::appName),
                      jsonField("windowTitle", &SessionWindowSelection::windowTitle),
                      jsonDateField("selectedAt", &SessionWindowSelection::selectedAt, DateForm::iso8601)};
  }
};

struct SessionAuditRecord {
  using NetworkKind = SessionNetworkKind;

  std::string id;
  std::string pairedDeviceID;
  std::string pairedDeviceName;
  Date startedAt;
  std::optional<Date> endedAt;
  NetworkKind networkKind = NetworkKind::unknown;
  std::optional<std::string> remoteAddress;
  std::vector<SessionWindowSelection> selectedWindows;
  std::optional<std::string> disconnectReason;

  bool operator==(const SessionAuditRecord&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("id", &SessionAuditRecord::id),
                      jsonField("pairedDeviceID", &SessionAuditRecord::pairedDeviceID),
                      jsonField("pairedDeviceName", &SessionAuditRecord::pairedDeviceName),
                      jsonDateField("startedAt", &SessionAuditRecord::startedAt, DateForm::iso8601),
                      jsonDateField("endedAt", &SessionAuditRecord::endedAt, DateForm::iso8601),
                      jsonField("networkKind", &SessionAuditRecord::networkKind),
                      jsonField("remoteAddress", &SessionAuditRecord::remoteAddress),
                      jsonField("selectedWindows", &SessionAuditRecord::selectedWindows),
                      jsonField("disconnectReason", &SessionAuditRecord::disconnectReason)};
  }
};

// The session audit file: one JSON array of records. One bad record makes the whole file fail.
Result<std::vector<SessionAuditRecord>, DecodeError> decodeSessionAuditFile(std::string_view text);
// Nothing when a record holds a date that could not be read back.
std::optional<std::string> encodeSessionAuditFile(const std::vector<SessionAuditRecord>& records);

}  // namespace quillmere
