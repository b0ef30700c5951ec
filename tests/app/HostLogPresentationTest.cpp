/*
 * Checks the functions that turn stored log entries into what is shown and copied: search
 * matching, filtering, grouping by local day, day titles, copy text and the colouring of slow
 * timings. Entries start in store order, oldest first, are reversed and narrowed by filter and
 * search, and are then cut into day sections. The tests feed each stage by hand, so one can fail
 * without the others. Text and dates depend on the AppLocale passed in, which is why several tests
 * build their own.
 */
#include "app/HostLogPresentation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/AppTestSupport.h"

namespace quillmere {
namespace {

using apptest::at;
using apptest::englishUS;
using L = HostLogLevel;
using C = HostLogCategory;

// The id is the same for each entry, so these tests tell entries apart by title. The defaults let
// a test name just the fields it is about.
HostLogEntry entry(std::string title, std::optional<std::string> detail = std::nullopt, L level = L::info,
                   C category = C::app, Date date = Date{}) {
  HostLogEntry e;
  e.id = "00000000-0000-4000-8000-000000000000";
  e.date = date;
  e.level = level;
  e.category = category;
  e.title = std::move(title);
  e.detail = std::move(detail);
  return e;
}

// Reduces entries to their titles in the same order, so a failed comparison prints readable names.
std::vector<std::string> titles(const std::vector<HostLogEntry>& entries) {
  std::vector<std::string> result;
  for (const auto& e : entries) result.push_back(e.title);
  return result;
}

TEST(HostLogPresentationTest, SearchIsTrimmedCaselessCanonicalAndKeepsAccents) {
  struct Case {
    const char* search;
    HostLogEntry entry;
    bool found;
  };
  // A match may come from the title, the detail or the category name: "pairing" finds "Code
  // created" in the pairing category but not in the connection category. The level is not
  // searched, so "info" misses an entry of level info. A search of nothing but white space finds
  // any entry. STRASSE finds Straße because folding turns ß into ss, which lowercasing each
  // character alone would not do.
  const std::vector<Case> cases{
      {" \n\t ", entry("Anything"), true},
      {"  Host \n", entry("Host started"), true},
      {"CONNECT", entry("Phone connected"), true},
      {"stop", entry("Stream", "stopped after 3 s"), true},
      {"pairing", entry("Code created", std::nullopt, L::info, C::pairing), true},
      {"info", entry("Code created", std::nullopt, L::info, C::pairing), false},
      {"pairing", entry("Code created", std::nullopt, L::info, C::connection), false},
      {"STRASSE", entry("Straße"), true},
      // é written as one code point and as e + combining acute are the same text.
      {"caf\u00e9", entry("Cafe\u0301 window"), true},
      {"CAFE\u0301", entry("caf\u00e9 window"), true},
      // Accents count both ways, whichever way the text is written.
      {"cafe", entry("caf\u00e9"), false},
      {"cafe", entry("cafe\u0301"), false},
      {"caf\u00e9", entry("cafe"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesHostLogSearch(c.entry, c.search, englishUS()), c.found) << c.search << " in " << c.entry.title;
  }
}

TEST(HostLogPresentationTest, SearchFoldsCaseByTheLocalesRules) {
  // Case folding takes the locale's language into account, so the same search and entry can match
  // for one user and not for another.
  const AppLocale turkish("tr_TR", apptest::kZone);
  // A Turkish capital I is the dotless ı in lower case, not i.
  EXPECT_TRUE(matchesHostLogSearch(entry("Display ısınma"), "ISINMA", turkish));
  EXPECT_FALSE(matchesHostLogSearch(entry("Display ısınma"), "ISINMA", englishUS()));
  EXPECT_TRUE(matchesHostLogSearch(entry("istanbul"), "İSTANBUL", turkish));
}

TEST(HostLogPresentationTest, VisibleEntriesAreTheStoreReversedThenFilteredThenSearched) {
  // Stored oldest first, as the function expects. The two entries with the detail "slow" are both
  // warnings but lie in different categories.
  const std::vector<HostLogEntry> store{
      entry("Old warning", "slow", L::warning, C::stream),
      entry("Paired", std::nullopt, L::success, C::pairing),
      entry("New warning", "slow", L::warning, C::performance),
      entry("Newest error", "fast", L::error, C::app),
  };
  EXPECT_EQ(titles(visibleHostLogEntries(store, HostLogFilter::all, "", englishUS())),
            (std::vector<std::string>{"Newest error", "New warning", "Paired", "Old warning"}));
  // Filter and search must both let an entry through: "Newest error" passes the issues filter but
  // its detail is "fast". The remaining two keep the newest-first order.
  EXPECT_EQ(titles(visibleHostLogEntries(store, HostLogFilter::issues, "slow", englishUS())),
            (std::vector<std::string>{"New warning", "Old warning"}));
  EXPECT_TRUE(visibleHostLogEntries(store, HostLogFilter::connections, "slow", englishUS()).empty());
  EXPECT_TRUE(visibleHostLogEntries({}, HostLogFilter::all, "", englishUS()).empty());
}

TEST(HostLogPresentationTest, NeighbouringEntriesOfOneLocalDayFormASection) {
  // Newest first, as the list shows them. 03:00 UTC on the 15th is still the 14th in New York.
  const std::vector<HostLogEntry> visible{
      entry("a", {}, L::info, C::app, at("2026-12-15T00:01:00-05:00")),
      entry("b", {}, L::info, C::app, at("2026-12-14T23:59:00-05:00")),
      entry("c", {}, L::info, C::app, at("2026-12-15T03:00:00Z")),
      entry("d", {}, L::info, C::app, at("2026-12-13T12:00:00-05:00")),
      // Out of date order: the 14th comes back as a section of its own.
      entry("e", {}, L::info, C::app, at("2026-12-14T08:00:00-05:00")),
  };
  // Each entry is compared with its neighbour, not with all earlier sections, so five entries give
  // four sections: a, then b and c, then d, then e.
  const auto sections = hostLogDateSections(visible, englishUS());
  // Stops the test here on a wrong size, since the lines below index up to 3.
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[0].date, at("2026-12-15T00:00:00-05:00"));
  EXPECT_EQ(titles(sections[0].entries), std::vector<std::string>{"a"});
  EXPECT_EQ(sections[1].date, at("2026-12-14T00:00:00-05:00"));
  EXPECT_EQ(titles(sections[1].entries), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(titles(sections[2].entries), std::vector<std::string>{"d"});
  // Two sections can carry the same date, so the date alone does not identify a section.
  EXPECT_EQ(sections[3].date, sections[1].date);

  // Five minutes past midnight. Entry a is four minutes old and falls under Today, b is six
  // minutes old and falls under Yesterday: titles go by calendar day, not by hours passed.
  const Date now = at("2026-12-15T00:05:00-05:00");
  EXPECT_EQ(hostLogDayTitle(sections[0].date, now, englishUS()), "Today");
  EXPECT_EQ(hostLogDayTitle(sections[1].date, now, englishUS()), "Yesterday");
  EXPECT_EQ(hostLogDayTitle(sections[2].date, now, englishUS()), "Dec 13, 2026");
  EXPECT_TRUE(hostLogDateSections({}, englishUS()).empty());
}

TEST(HostLogPresentationTest, ADayThatBeginsAtOneOClockIsStillOneDay) {
  // Clocks in São Paulo went from 00:00 straight to 01:00 on 4 November 2018.
  const AppLocale brazil("pt_BR", "America/Sao_Paulo");
  // The offset changes with the clocks, from -03:00 on the 3rd to -02:00 on the 4th, so the two
  // days differ in offset as well as in date.
  const std::vector<HostLogEntry> visible{
      entry("late", {}, L::info, C::app, at("2018-11-04T23:00:00-02:00")),
      entry("early", {}, L::info, C::app, at("2018-11-04T01:30:00-02:00")),
      entry("day before", {}, L::info, C::app, at("2018-11-03T23:30:00-03:00")),
  };
  const auto sections = hostLogDateSections(visible, brazil);
  ASSERT_EQ(sections.size(), 2u);
  // A section's date is the first instant of its day, which is 01:00 here because 00:00 did not
  // exist. Code that assumes midnight would name a time that never occurred.
  EXPECT_EQ(sections[0].date, at("2018-11-04T01:00:00-02:00"));
  EXPECT_EQ(titles(sections[0].entries), (std::vector<std::string>{"late", "early"}));
  EXPECT_EQ(hostLogDayTitle(sections[1].date, at("2018-11-04T10:00:00-02:00"), brazil), "Yesterday");
}

TEST(HostLogPresentationTest, OnlyTheSystemsHostStartedEntryMarksARestart) {
  // The title must match exactly, including case, and the category must be system. The detail
  // plays no part, so its wording can change without losing the mark.
  EXPECT_TRUE(
      isHostRestartEntry(entry("Host started", "Retaining the latest 600 diagnostic events.", L::info, C::system)));
  EXPECT_FALSE(isHostRestartEntry(entry("Host Started", std::nullopt, L::info, C::system)));
  EXPECT_FALSE(isHostRestartEntry(entry("Host started", std::nullopt, L::info, C::app)));
}

TEST(HostLogPresentationTest, CopyLinesAreTabSeparatedInUTCWithTheDetailOnlyWhenThere) {
  // 04:39:15 at five hours behind UTC is 09:39:15Z in the copied line.
  const Date date = at("2026-12-15T04:39:15-05:00");
  EXPECT_EQ(hostLogCopyLine(entry("Host started", std::nullopt, L::info, C::system, date)),
            "2026-12-15T09:39:15Z\tInfo\tSystem\tHost started");
  // An empty detail counts as none, so the line ends after the title without a trailing tab.
  EXPECT_EQ(hostLogCopyLine(entry("Paired", "", L::success, C::pairing, date)),
            "2026-12-15T09:39:15Z\tSuccess\tPairing\tPaired");
  // Tabs and line breaks in the title or detail are copied as they are. A copied entry can
  // therefore span several lines or have more fields than five.
  EXPECT_EQ(hostLogCopyLine(entry("Two\tlines", "first\nsecond", L::error, C::stream, date)),
            "2026-12-15T09:39:15Z\tError\tStream\tTwo\tlines\tfirst\nsecond");

  const std::vector<HostLogEntry> entries{entry("a", std::nullopt, L::warning, C::display, date),
                                          entry("b", "x", L::info, C::connection, date)};
  // Entries are joined by a line break with none after the last, and an empty list gives an empty
  // text.
  EXPECT_EQ(hostLogCopyText(entries),
            "2026-12-15T09:39:15Z\tWarning\tDisplay\ta\n2026-12-15T09:39:15Z\tInfo\tConnection\tb\tx");
  EXPECT_EQ(hostLogCopyText({}), "");
}

TEST(HostLogPresentationTest, TheMillisecondValueIsTheNumberBeforeTheFirstMs) {
  // The text is cut at spaces, and the piece right before the first piece "ms" must be a number as
  // a whole. In "took 80 ms of 120 ms" that is 80; in "12ms" no piece equals "ms"; in "ms 12"
  // nothing comes before it. Repeated spaces leave no piece between them, so "send   4   ms" still
  // gives 4. Signs, exponents and a leading point are accepted, but a decimal comma, "inf" and the
  // unfinished "1e" are not.
  const std::vector<std::pair<const char*, std::optional<double>>> cases{
      {"encode 312.5 ms", 312.5},
      {"ms 12", std::nullopt},
      {"12ms", std::nullopt},
      {"took 80 ms of 120 ms", 80},
      {"  send   4   ms ", 4},
      {"queue depth 3", std::nullopt},
      {"took fast ms", std::nullopt},
      {"took 1e2 ms", 100},
      {"took +7 ms", 7},
      {"took -2.5E-1 ms", -0.25},
      {"took .5 ms", 0.5},
      {"took 1,5 ms", std::nullopt},
      {"took inf ms", std::nullopt},
      {"took 1e ms", std::nullopt},
      // Only a space separates pieces.
      {"took\t9 ms", std::nullopt},
  };
  for (const auto& [part, expected] : cases) {
    // Exact comparison works because the expected values, such as 312.5 and -0.25, have exact
    // binary forms.
    EXPECT_EQ(hostLogMetricMilliseconds(part), expected) << part;
  }
}

TEST(HostLogPresentationTest, DetailRunsColourTheSlowPartsOfPerformanceWarnings) {
  constexpr auto O = NamedColor::orange;
  constexpr auto S = NamedColor::secondary;
  struct Case {
    L level;
    C category;
    const char* detail;
    std::vector<HostLogDetailRun> runs;
  };
  // The detail is cut at each comma and space, and the separator stays at the head of the run
  // after it, so the runs joined together give the detail back. A part of 250 ms is orange while
  // 249.9 beside it is not. With 12 and 30 ms no part is that slow, and both turn orange; a detail
  // without a time, "queue depth 3", stays secondary. Empty parts keep their own run, and
  // neighbours of one colour are not merged. Entries that are not performance warnings come back
  // as a single uncut run.
  const std::vector<Case> cases{
      {L::warning,
       C::performance,
       "capture 12 ms, encode 312 ms, send 4 ms",
       {{"capture 12 ms", S}, {", encode 312 ms", O}, {", send 4 ms", S}}},
      {L::warning, C::performance, "capture 12 ms, encode 30 ms", {{"capture 12 ms", O}, {", encode 30 ms", O}}},
      {L::warning, C::performance, "encode 250 ms, send 249.9 ms", {{"encode 250 ms", O}, {", send 249.9 ms", S}}},
      {L::warning, C::performance, "queue depth 3", {{"queue depth 3", S}}},
      {L::warning, C::performance, "encode 300 ms, ", {{"encode 300 ms", O}, {", ", S}}},
      {L::warning, C::performance, "a, , b 400 ms", {{"a", S}, {", ", S}, {", b 400 ms", O}}},
      {L::info, C::performance, "encode 312 ms", {{"encode 312 ms", S}}},
      {L::error, C::performance, "encode 312 ms", {{"encode 312 ms", S}}},
      {L::warning, C::stream, "capture 12 ms, encode 312 ms", {{"capture 12 ms, encode 312 ms", S}}},
  };
  for (const auto& c : cases) {
    // The detail is passed twice: inside the entry, and as the text to cut into runs.
    EXPECT_EQ(hostLogDetailRuns(entry("t", c.detail, c.level, c.category), c.detail), c.runs) << c.detail;
  }
}

}  // namespace
}  // namespace quillmere
