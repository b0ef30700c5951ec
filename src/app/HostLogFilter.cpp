/*
 * Turns the log filter's stored text into a filter, decides which entries a filter lets through,
 * and supplies localized titles for filters, levels and categories. The functions keep no state,
 * so the caller passes in the stored text and the chosen filter each time.
 */
#include "app/HostLogFilter.h"

#include "base/Localized.h"

namespace quillmere {

HostLogFilter hostLogFilterFromSetting(const std::optional<std::string>& stored) {
  if (!stored) return HostLogFilter::all;
  // Text that names no filter, such as "Stream" with a capital, falls back to showing everything
  // instead of failing.
  return caseFromName<HostLogFilter>(*stored).value_or(HostLogFilter::all);
}

std::string hostLogFilterTitle(HostLogFilter filter) {
  switch (filter) {
    case HostLogFilter::all:
      return localized("All");
    case HostLogFilter::issues:
      return localized("Issues");
    case HostLogFilter::stream:
      return localized("Stream");
    case HostLogFilter::connections:
      return localized("Connections");
    case HostLogFilter::performance:
      return localized("Performance");
  }
  return {};
}

// Filters may overlap, since one looks at the level and others at the category: a pairing error
// passes both issues and connections. System entries belong to no category filter, so an
// informational one appears under all alone.
bool hostLogFilterMatches(HostLogFilter filter, const HostLogEntry& entry) {
  using C = HostLogCategory;
  switch (filter) {
    case HostLogFilter::all:
      return true;
    case HostLogFilter::issues:
      return entry.level == HostLogLevel::warning || entry.level == HostLogLevel::error;
    case HostLogFilter::stream:
      return entry.category == C::stream || entry.category == C::app || entry.category == C::display;
    case HostLogFilter::connections:
      return entry.category == C::connection || entry.category == C::pairing;
    case HostLogFilter::performance:
      return entry.category == C::performance;
  }
  // Reached just for a value outside the enumeration, which matches nothing.
  return false;
}

std::string hostLogLevelTitle(HostLogLevel level) {
  switch (level) {
    case HostLogLevel::info:
      return localized("Info");
    case HostLogLevel::success:
      return localized("Success");
    case HostLogLevel::warning:
      return localized("Warning");
    case HostLogLevel::error:
      return localized("Error");
  }
  return {};
}

// Titles name a single entry's category, hence "Connection" here beside the filter's
// "Connections"; the two are separate texts to translate.
std::string hostLogCategoryTitle(HostLogCategory category) {
  switch (category) {
    case HostLogCategory::app:
      return localized("App");
    case HostLogCategory::connection:
      return localized("Connection");
    case HostLogCategory::display:
      return localized("Display");
    case HostLogCategory::pairing:
      return localized("Pairing");
    case HostLogCategory::performance:
      return localized("Performance");
    case HostLogCategory::stream:
      return localized("Stream");
    case HostLogCategory::system:
      return localized("System");
  }
  return {};
}

}  // namespace quillmere
