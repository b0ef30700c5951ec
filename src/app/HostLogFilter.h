#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "host/HostLogEntry.h"

namespace quillmere {

// The Log tab's category filter, in the order of its segments.
enum class HostLogFilter { all, issues, stream, connections, performance };

template <>
struct EnumCases<HostLogFilter> {
  static constexpr std::array names{"all", "issues", "stream", "connections", "performance"};
};

inline constexpr std::array kHostLogFilters{HostLogFilter::all, HostLogFilter::issues, HostLogFilter::stream,
                                            HostLogFilter::connections, HostLogFilter::performance};

// The setting that holds the filter's raw text (one for every host window), and the host
// window's restored search text.
inline constexpr std::string_view kHostLogFilterKey = "hostLogFilter";
inline constexpr std::string_view kHostLogSearchTextKey = "hostLogSearchText";

// The filter a stored text names: only the exact raw texts count; anything else, or nothing
// stored, is `all`. The stored text itself stays until the user chooses a filter.
HostLogFilter hostLogFilterFromSetting(const std::optional<std::string>& stored);

std::string hostLogFilterTitle(HostLogFilter filter);
bool hostLogFilterMatches(HostLogFilter filter, const HostLogEntry& entry);

std::string hostLogLevelTitle(HostLogLevel level);
std::string hostLogCategoryTitle(HostLogCategory category);

}  // namespace quillmere
