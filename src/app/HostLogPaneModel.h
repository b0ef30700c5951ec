#pragma once

// The Log tab's pane without its widgets: the header's count and buttons, the list or the empty
// state, and how each level is marked. Rows and sections come from HostLogPresentation.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppLocale.h"
#include "app/EmptyContent.h"
#include "app/HostLogFilter.h"
#include "app/HostLogPresentation.h"
#include "app/NamedColor.h"

namespace quillmere {

// "42 of 600 retained events": every entry of the store, whatever the filter and search.
std::string hostLogCountText(std::size_t entryCount);

struct HostLogLevelMark {
  std::string_view symbolName;
  NamedColor color = NamedColor::blue;

  bool operator==(const HostLogLevelMark&) const = default;
};
HostLogLevelMark hostLogLevelMark(HostLogLevel level);

struct HostLogPaneState {
  std::string countText;
  bool copyEnabled = false;   // something is visible
  bool clearEnabled = false;  // the store holds something
  std::vector<HostLogEntry> visibleEntries;
  std::vector<HostLogDateSection> sections;
  std::optional<EmptyContent> emptyState;  // while nothing is visible

  bool operator==(const HostLogPaneState&) const = default;
};

HostLogPaneState hostLogPaneState(const std::vector<HostLogEntry>& storeEntries, HostLogFilter filter,
                                  std::string_view searchText, const AppLocale& locale);
// The header and the empty state alone, for `storeCount` entries of which `visibleCount` show.
HostLogPaneState hostLogPaneSummary(std::size_t storeCount, std::size_t visibleCount);

// One visible entry, with the number the store gave it and the local day it belongs to.
struct VisibleHostLogEntry {
  std::uint64_t number = 0;
  Date day;
  HostLogEntry entry;

  bool operator==(const VisibleHostLogEntry&) const = default;
};

// The Log tab's visible entries kept in step with the store without going over all of them for
// every new one: what the store appended since the last look goes on top when the filter and the
// search let it through, and what it dropped goes from the bottom. A change of filter or search
// builds the list anew. The result is always what visibleHostLogEntries would give.
class HostLogVisibleList {
 public:
  struct Change {
    bool rebuilt = false;     // every entry anew
    std::size_t removed = 0;  // entries gone from the bottom
    std::size_t added = 0;    // entries new on top: the first `added` of entries()

    bool operator==(const Change&) const = default;
  };

  // `storeEntries` as the store keeps them, the first of them numbered `firstNumber`.
  Change update(const std::vector<HostLogEntry>& storeEntries, std::uint64_t firstNumber, HostLogFilter filter,
                std::string_view searchText, const AppLocale& locale);

  // Newest first.
  const std::deque<VisibleHostLogEntry>& entries() const { return entries_; }

 private:
  bool built_ = false;
  HostLogFilter filter_ = HostLogFilter::all;
  std::string searchText_;
  std::optional<HostLogSearch> search_;
  std::uint64_t firstNumber_ = 0;
  std::uint64_t endNumber_ = 0;
  std::deque<VisibleHostLogEntry> entries_;
};

// The clear confirmation's texts.
struct HostLogClearConfirmation {
  std::string title;
  std::string message;
  std::string clearTitle;
  std::string cancelTitle;

  bool operator==(const HostLogClearConfirmation&) const = default;
};
HostLogClearConfirmation hostLogClearConfirmation();

}  // namespace quillmere
