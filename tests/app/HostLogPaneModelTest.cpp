#include "app/HostLogPaneModel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/AppTestSupport.h"

namespace quillmere {
namespace {

using apptest::at;
using apptest::englishUS;

HostLogEntry entry(std::string title, HostLogLevel level, HostLogCategory category, const char* date) {
  HostLogEntry e;
  e.id = "00000000-0000-4000-8000-00000000000" + std::to_string(title.size() % 10);
  e.date = at(date);
  e.level = level;
  e.category = category;
  e.title = std::move(title);
  return e;
}

TEST(HostLogPaneModelTest, HeaderButtonsAndEmptyStatesFollowTheStoreFilterAndSearch) {
  const std::vector<HostLogEntry> stored{
      entry("Host started", HostLogLevel::info, HostLogCategory::system, "2026-12-14T23:59:00-05:00"),
      entry("Phone connected", HostLogLevel::success, HostLogCategory::connection, "2026-12-15T00:01:00-05:00"),
  };
  const std::string adjust = "Adjust the filter or search text.";
  const std::string noEvents = "Host events will appear here as devices connect and streams run.";
  struct Case {
    std::vector<HostLogEntry> entries;
    HostLogFilter filter;
    const char* search;
    const char* count;
    bool copy;
    bool clear;
    std::optional<std::string> emptyDescription;
    std::size_t sections;
  };
  const std::vector<Case> cases{
      {stored, HostLogFilter::all, "", "2 of 600 retained events", true, true, std::nullopt, 2},
      {stored, HostLogFilter::issues, "", "2 of 600 retained events", false, true, adjust, 0},
      {stored, HostLogFilter::all, "CONNECT", "2 of 600 retained events", true, true, std::nullopt, 1},
      {stored, HostLogFilter::all, "nothing like it", "2 of 600 retained events", false, true, adjust, 0},
      {{}, HostLogFilter::all, "", "0 of 600 retained events", false, false, noEvents, 0},
  };
  for (const auto& c : cases) {
    auto state = hostLogPaneState(c.entries, c.filter, c.search, englishUS());
    SCOPED_TRACE(c.search);
    EXPECT_EQ(state.countText, c.count);
    EXPECT_EQ(state.copyEnabled, c.copy);
    EXPECT_EQ(state.clearEnabled, c.clear);
    EXPECT_EQ(state.sections.size(), c.sections);
    ASSERT_EQ(state.emptyState.has_value(), c.emptyDescription.has_value());
    if (state.emptyState) {
      EXPECT_EQ(state.emptyState->title, "No Matching Events");
      EXPECT_EQ(state.emptyState->symbolName, "list.bullet.rectangle");
      EXPECT_EQ(state.emptyState->description, *c.emptyDescription);
    }
  }
}

TEST(HostLogPaneModelTest, EachLevelHasItsSymbolAndColour) {
  EXPECT_EQ(hostLogLevelMark(HostLogLevel::info), (HostLogLevelMark{"info.circle.fill", NamedColor::blue}));
  EXPECT_EQ(hostLogLevelMark(HostLogLevel::success), (HostLogLevelMark{"checkmark.circle.fill", NamedColor::green}));
  EXPECT_EQ(hostLogLevelMark(HostLogLevel::warning),
            (HostLogLevelMark{"exclamationmark.triangle.fill", NamedColor::orange}));
  EXPECT_EQ(hostLogLevelMark(HostLogLevel::error), (HostLogLevelMark{"xmark.octagon.fill", NamedColor::red}));
}

TEST(AppLocaleTest, LogTimesUseTwoDigitFieldsWithTheLocalesDayPeriod) {
  const Date afternoon = at("2026-12-13T14:05:09-05:00");
  const Date morning = at("2026-12-13T09:39:15-05:00");
  EXPECT_EQ(englishUS().logDateTimeText(morning), "12/13/2026, 09:39:15\u202FAM");
  EXPECT_EQ(englishUS().logTimeText(afternoon), "02:05:09\u202FPM");
  const AppLocale german("de_DE", apptest::kZone);
  EXPECT_EQ(german.logDateTimeText(afternoon), "13.12.2026, 14:05:09");
  EXPECT_EQ(german.logTimeText(morning), "09:39:15");
}

TEST(AppLocaleTest, NamesFormAnAndList) {
  EXPECT_EQ(englishUS().andListText({}), "");
  EXPECT_EQ(englishUS().andListText({"Adam"}), "Adam");
  EXPECT_EQ(englishUS().andListText({"Adam", "Zoe"}), "Adam and Zoe");
  EXPECT_EQ(englishUS().andListText({"Adam", "Ben", "Zoe"}), "Adam, Ben, and Zoe");
}

}  // namespace
}  // namespace quillmere
