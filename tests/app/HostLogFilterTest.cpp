/*
 * Checks which filter a stored setting text selects and which log entries each filter lets
 * through, both as tables of cases. Entries differ only in level and category, and a failure
 * message prints these together with the filter.
 */
#include "app/HostLogFilter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmere {
namespace {

TEST(HostLogFilterTest, OnlyTheExactRawTextsNameAFilter) {
  // Matching is exact and respects case, so "Issues" is not "issues". An absent, empty or unknown
  // text falls back to showing everything.
  const std::vector<std::pair<std::optional<std::string>, HostLogFilter>> cases{
      {std::nullopt, HostLogFilter::all},
      {"", HostLogFilter::all},
      {"Issues", HostLogFilter::all},
      {"errors", HostLogFilter::all},
      {"issues", HostLogFilter::issues},
      {"stream", HostLogFilter::stream},
      {"connections", HostLogFilter::connections},
      {"performance", HostLogFilter::performance},
  };
  for (const auto& [stored, expected] : cases) {
    EXPECT_EQ(hostLogFilterFromSetting(stored), expected) << stored.value_or("(absent)");
  }
}

TEST(HostLogFilterTest, EachFilterLetsThroughItsLevelsAndCategories) {
  using L = HostLogLevel;
  using C = HostLogCategory;
  struct Case {
    HostLogFilter filter;
    L level;
    C category;
    bool shown;
  };
  // The issues filter goes by level: warnings and errors pass whether they come from performance
  // or app. The stream, connections and performance filters go by category, so a high level does
  // not help: an error from performance stays hidden under stream, while plain info from app or
  // display is shown there.
  const std::vector<Case> cases{
      {HostLogFilter::all, L::info, C::system, true},
      {HostLogFilter::issues, L::warning, C::performance, true},
      {HostLogFilter::issues, L::error, C::app, true},
      {HostLogFilter::issues, L::success, C::stream, false},
      {HostLogFilter::issues, L::info, C::connection, false},
      {HostLogFilter::stream, L::info, C::app, true},
      {HostLogFilter::stream, L::info, C::display, true},
      {HostLogFilter::stream, L::error, C::stream, true},
      {HostLogFilter::stream, L::error, C::performance, false},
      {HostLogFilter::connections, L::info, C::pairing, true},
      {HostLogFilter::connections, L::info, C::connection, true},
      {HostLogFilter::connections, L::error, C::system, false},
      {HostLogFilter::performance, L::info, C::performance, true},
      {HostLogFilter::performance, L::warning, C::stream, false},
  };
  for (const auto& c : cases) {
    HostLogEntry entry;
    entry.level = c.level;
    entry.category = c.category;
    EXPECT_EQ(hostLogFilterMatches(c.filter, entry), c.shown)
        << caseName(c.filter) << " " << caseName(c.level) << " " << caseName(c.category);
  }
}

}  // namespace
}  // namespace quillmere
