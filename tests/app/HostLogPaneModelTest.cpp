/*
 * Checks the state behind a host log pane: header texts, button states, empty state and date
 * sections, then a list that is updated step by step, then the locale texts for times and names.
 * The list test is the centre: NumberedLog plays the store, and each step changes the store, the
 * filter or the search before the list is asked what changed. Its reported change is compared with
 * a literal, and its contents with a full pass by visibleHostLogEntries over the same input. The
 * steps share one log and one list, so they work just in the order written.
 */
#include "app/HostLogPaneModel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/AppTestSupport.h"

namespace quillmere {
namespace {

using apptest::at;
using apptest::englishUS;

// Builds an entry whose id ends in the title's length modulo 10: "Host started" has 12 characters
// and ends in 2, "Phone connected" has 15 and ends in 5. Titles of equal length therefore share an
// id. The length must be read before the title is moved into the entry.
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
  // Two minutes apart but on either side of local midnight, so an unfiltered pane has two
  // sections.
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
  // The count text and the clear button follow the store, so both stay as they are when a filter
  // hides everything. The copy button follows what is visible: it is off in the issues case
  // although two entries are stored. The empty description also tells the two situations apart,
  // hidden entries and an empty store.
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
    // An assertion that stops the test, because the block below dereferences the expected
    // description whenever the state has one.
    ASSERT_EQ(state.emptyState.has_value(), c.emptyDescription.has_value());
    if (state.emptyState) {
      EXPECT_EQ(state.emptyState->title, "No Matching Events");
      EXPECT_EQ(state.emptyState->symbolName, "list.bullet.rectangle");
      EXPECT_EQ(state.emptyState->description, *c.emptyDescription);
    }
  }
}

TEST(HostLogPaneModelTest, EachLevelHasItsSymbolAndColour) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(hostLogLevelMark(HostLogLevel::info), (HostLogLevelMark{"info.circle.fill", NamedColor::blue}));
  EXPECT_EQ(hostLogLevelMark(HostLogLevel::success), (HostLogLevelMark{"checkmark.circle.fill", NamedColor::green}));
  EXPECT_EQ(hostLogLevelMark(HostLogLevel::warning),
            (HostLogLevelMark{"exclamationmark.triangle.fill", NamedColor::orange}));
  EXPECT_EQ(hostLogLevelMark(HostLogLevel::error), (HostLogLevelMark{"xmark.octagon.fill", NamedColor::red}));
}

// The store's side of the visible list: entries oldest first, the first numbered `first`, only the
// newest `limit` kept.
struct NumberedLog {
  std::vector<HostLogEntry> entries;
  // The number of entries.front(). An entry's number is first plus its index, and it stays the
  // same while older entries are dropped.
  std::uint64_t first = 0;
  // Small on purpose for these steps: the fifth append already pushes out the oldest entry.
  std::size_t limit = 4;
  int made = 0;

  // Replaces the id from entry() with a running count, since the steps use the title "Client
  // refused" repeatedly and equal titles would give equal ids. One erase is enough to get back to
  // the limit because each call adds one entry.
  void append(HostLogLevel level, HostLogCategory category, const char* title, const char* date) {
    HostLogEntry e = entry(title, level, category, date);
    e.id = fmt::format("00000000-0000-4000-8000-{:012}", ++made);
    entries.push_back(std::move(e));
    if (entries.size() > limit) {
      entries.erase(entries.begin());
      ++first;
    }
  }
  // Moves first past the cleared entries so that their numbers are not used again. With first at 3
  // and four entries stored, the next entry gets number 7.
  void clear() {
    first += entries.size();
    entries.clear();
  }
};

TEST(HostLogVisibleListTest, AppendsGoOnTopAndDroppedEntriesFromTheBottomWithoutGoingOverTheRest) {
  using L = HostLogLevel;
  using C = HostLogCategory;
  using Change = HostLogVisibleList::Change;
  // The step functions capture these three variables by reference, and the loop below reads them
  // after each change.
  NumberedLog log;
  HostLogFilter filter = HostLogFilter::all;
  std::string search;
  struct Step {
    const char* name;
    std::function<void()> change;
    Change expected;
  };
  // The expected values are, in order: built anew, entries removed at the bottom, entries added on
  // top. A rebuild reports zero for both counts, whatever it shows. Each step starts from the
  // store, filter and search that the previous one left, so moving or removing a step changes the
  // results after it.
  const std::vector<Step> steps = {
      {"the first look builds the list",
       [&] {
         log.append(L::info, C::system, "Host started", "2026-12-14T23:58:00-05:00");
         log.append(L::warning, C::stream, "Stream interrupted", "2026-12-14T23:59:00-05:00");
       },
       {true, 0, 0}},
      {"an entry of a new day goes on top",
       [&] { log.append(L::info, C::app, "App selected", "2026-12-15T00:01:00-05:00"); },
       {false, 0, 1}},
      {"the filter changes: built anew", [&] { filter = HostLogFilter::issues; }, {true, 0, 0}},
      {"an entry the filter hides adds nothing",
       [&] { log.append(L::info, C::performance, "App list sent", "2026-12-15T00:02:00-05:00"); },
       {false, 0, 0}},
      {"one it shows goes on top, and the hidden oldest goes unseen",
       [&] { log.append(L::error, C::stream, "Stream failed", "2026-12-15T00:03:00-05:00"); },
       {false, 0, 1}},
      {"two more push a shown entry out at the bottom",
       [&] {
         // The store holds numbers 1 to 4 here. Number 5 pushes out 1, the shown "Stream
         // interrupted", and 6 pushes out 2, which the issues filter hides. Of the two new entries
         // just the warning is shown, hence one removed and one added.
         log.append(L::warning, C::connection, "Client disconnected", "2026-12-15T00:04:00-05:00");
         log.append(L::info, C::connection, "Client connected", "2026-12-15T00:05:00-05:00");
       },
       {false, 1, 1}},
      {"the search changes: built anew", [&] { search = "client"; }, {true, 0, 0}},
      {"a clear takes everything from the bottom", [&] { log.clear(); }, {false, 1, 0}},
      {"and the next entry shows alone",
       [&] { log.append(L::warning, C::connection, "Client refused", "2026-12-15T00:06:00-05:00"); },
       {false, 0, 1}},
      {"more entries than are kept between two looks",
       [&] {
         // Numbers 8 to 13 arrive and the store keeps 10 to 13. The list had shown number 7, so
         // one entry goes and four come; 8 and 9 came and went between two looks and are in
         // neither count.
         for (int i = 0; i < 6; ++i) {
           log.append(L::warning, C::connection, "Client refused", "2026-12-15T00:07:00-05:00");
         }
       },
       {false, 1, 4}},
  };
  // One list serves all steps, since a change is reported relative to the previous update.
  HostLogVisibleList list;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Called once per step: a second call would compare with the state just taken in and report no
    // change.
    EXPECT_EQ(list.update(log.entries, log.first, filter, search, englishUS()), step.expected);
    // Always what a look at the whole store gives.
    std::vector<HostLogEntry> shown;
    for (const auto& visible : list.entries()) {
      shown.push_back(visible.entry);
      EXPECT_EQ(visible.day, englishUS().startOfDay(visible.entry.date));
      // Stops the test before the subtraction below, which is unsigned and would wrap to a huge
      // index for an entry the store has already dropped.
      ASSERT_GE(visible.number, log.first);
      EXPECT_EQ(log.entries[visible.number - log.first], visible.entry);
    }
    EXPECT_EQ(shown, visibleHostLogEntries(log.entries, filter, search, englishUS()));
  }
}

TEST(AppLocaleTest, LogTimesUseTwoDigitFieldsWithTheLocalesDayPeriod) {
  const Date afternoon = at("2026-12-13T14:05:09-05:00");
  const Date morning = at("2026-12-13T09:39:15-05:00");
  // The text has U+202F, a narrow no-break space, before AM and PM, so an ordinary space in the
  // expected string would not match. The hour keeps its leading zero on the 12-hour clock too:
  // 14:05:09 becomes 02:05:09.
  EXPECT_EQ(englishUS().logDateTimeText(morning), "12/13/2026, 09:39:15\u202FAM");
  EXPECT_EQ(englishUS().logTimeText(afternoon), "02:05:09\u202FPM");
  const AppLocale german("de_DE", apptest::kZone);
  EXPECT_EQ(german.logDateTimeText(afternoon), "13.12.2026, 14:05:09");
  EXPECT_EQ(german.logTimeText(morning), "09:39:15");
}

TEST(AppLocaleTest, NamesFormAnAndList) {
  // No names give an empty text, and two are joined without a comma. From three on, English also
  // puts a comma before "and".
  EXPECT_EQ(englishUS().andListText({}), "");
  EXPECT_EQ(englishUS().andListText({"Adam"}), "Adam");
  EXPECT_EQ(englishUS().andListText({"Adam", "Zoe"}), "Adam and Zoe");
  EXPECT_EQ(englishUS().andListText({"Adam", "Ben", "Zoe"}), "Adam, Ben, and Zoe");
}

}  // namespace
}  // namespace quillmere
