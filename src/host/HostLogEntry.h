#pragma once

#include <array>
#include <optional>
#include <string>
#include <tuple>

#include "base/Date.h"
#include "base/Json.h"
#include "base/JsonFields.h"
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
  static auto jsonFields() {
    return std::tuple{jsonField("id", &HostLogEntry::id),
                      jsonDateField("date", &HostLogEntry::date, DateForm::iso8601),
                      jsonField("level", &HostLogEntry::level),
                      jsonField("category", &HostLogEntry::category),
                      jsonField("title", &HostLogEntry::title),
                      jsonField("detail", &HostLogEntry::detail)};
  }
  // The id must be a UUID; it is kept in upper case whatever case the file has.
  static void afterJsonRead(HostLogEntry& entry, ObjectReader& reader);
};

}  // namespace quillmere
