#pragma once

#include <array>
#include <optional>
#include <string>

#include "base/Date.h"
#include "base/Json.h"
#include "base/Result.h"

namespace quillmere {

enum class HostLogLevel { info, success, warning, error };
enum class HostLogCategory { app, connection, display, pairing, performance, stream, system };

template <>
struct EnumCases<HostLogLevel> {
  static constexpr std::array names{"info", "success", "warning", "error"};
};
template <>
struct EnumCases<HostLogCategory> {
  static constexpr std::array names{"app", "connection", "display", "pairing", "performance", "stream", "system"};
};

// One diagnostic event as the Log tab shows it and HostLog.json keeps it. An absent detail and an
// empty one are different values.
struct HostLogEntry {
  std::string id;  // upper-case UUID text
  Date date;
  HostLogLevel level = HostLogLevel::info;
  HostLogCategory category = HostLogCategory::app;
  std::string title;
  std::optional<std::string> detail;

  bool operator==(const HostLogEntry&) const = default;

  // The date is whole-second ISO-8601 text: a fraction is dropped on writing and refused on
  // reading. The id is read in either letter case and kept in upper case.
  static Result<HostLogEntry, DecodeError> fromJson(const Json& json);
  Json toJson() const;
};

}  // namespace quillmere
