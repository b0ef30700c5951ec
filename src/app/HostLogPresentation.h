#pragma once

// What the Log tab shows, free of drawing: which entries are visible and in what order, their
// grouping by day, the day titles, the copied text and the colouring of performance details.
// Each function is pure; "now", the locale and the time zone come from the caller.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppLocale.h"
#include "app/HostLogFilter.h"
#include "app/NamedColor.h"
#include "base/Date.h"
#include "host/HostLogEntry.h"

namespace quillmere {

// One day of the visible log. Two sections share a date only when the store's entries are out
// of date order (the clock was set back); a list keys them by position then.
struct HostLogDateSection {
  Date date;                          // the day's local midnight
  std::vector<HostLogEntry> entries;  // newest first

  bool operator==(const HostLogDateSection&) const = default;
};

struct HostLogDetailRun {
  std::string text;
  NamedColor color = NamedColor::secondary;

  bool operator==(const HostLogDetailRun&) const = default;
};

// Whether the title, the detail or the category title contains the search text, trimmed of white
// space, ignoring case by the locale's rules and treating canonically equivalent text as equal;
// accents count. A blank search matches everything.
bool matchesHostLogSearch(const HostLogEntry& entry, std::string_view searchText, const AppLocale& locale);

// The same search, its text prepared once for many entries.
class HostLogSearch {
 public:
  HostLogSearch(std::string_view searchText, const AppLocale& locale);
  HostLogSearch(HostLogSearch&&) noexcept;
  HostLogSearch& operator=(HostLogSearch&&) noexcept;
  ~HostLogSearch();

  bool matches(const HostLogEntry& entry) const;

 private:
  class Prepared;
  std::unique_ptr<Prepared> prepared_;
};

// `entries` as the store keeps them (oldest first); the result is newest first, filtered.
std::vector<HostLogEntry> visibleHostLogEntries(const std::vector<HostLogEntry>& entries, HostLogFilter filter,
                                                std::string_view searchText, const AppLocale& locale);

// Neighbouring entries of one local day form one section, in the order given.
std::vector<HostLogDateSection> hostLogDateSections(const std::vector<HostLogEntry>& visibleEntries,
                                                    const AppLocale& locale);

// "Today", "Yesterday", or the abbreviated date ("Dec 13, 2026").
std::string hostLogDayTitle(Date sectionDate, Date now, const AppLocale& locale);

// The entry written each time the host starts.
bool isHostRestartEntry(const HostLogEntry& entry);

// Tab-separated: UTC date with Z, level title, category title, title, and the detail when it is
// not empty. Tabs and line breaks inside the texts are kept.
std::string hostLogCopyLine(const HostLogEntry& entry);
// One line per entry joined by line feeds, none after the last.
std::string hostLogCopyText(const std::vector<HostLogEntry>& entries);

// The number just before the first piece "ms" of a detail part ("encode 312.5 ms": 312.5).
std::optional<double> hostLogMetricMilliseconds(std::string_view part);

// The detail split into runs at ", "; in a warning of the performance category the slow parts
// (250 ms or more) are orange, or every timed part when none is slow. Joined, the runs give the
// detail unchanged.
std::vector<HostLogDetailRun> hostLogDetailRuns(const HostLogEntry& entry, std::string_view detail);

}  // namespace quillmere
