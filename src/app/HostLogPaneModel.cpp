/*
 * Turns the host log store's entries into what a log pane shows: a count text, button states, the
 * entries that pass the filter and search, their day sections, or an empty state. hostLogPaneState
 * works all of this out afresh on each call, while HostLogVisibleList keeps a newest-first deque
 * between calls and applies just the difference. That incremental path works by entry number, so
 * the caller must pass the number of the first retained entry along with the entries.
 * hostLogPaneSummary takes bare counts, so it needs no list of its own.
 */
#include "app/HostLogPaneModel.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/Localized.h"
#include "host/HostEventLogStore.h"

namespace quillmere {

std::string hostLogCountText(std::size_t entryCount) {
  return fmt::format(fmt::runtime(localized("{} of {} retained events")), entryCount,
                     HostEventLogStore::retainedEntryLimit);
}

HostLogLevelMark hostLogLevelMark(HostLogLevel level) {
  switch (level) {
    case HostLogLevel::info:
      return {"info.circle.fill", NamedColor::blue};
    case HostLogLevel::success:
      return {"checkmark.circle.fill", NamedColor::green};
    case HostLogLevel::warning:
      return {"exclamationmark.triangle.fill", NamedColor::orange};
    case HostLogLevel::error:
      return {"xmark.octagon.fill", NamedColor::red};
  }
  return {"info.circle.fill", NamedColor::blue};
}

HostLogPaneState hostLogPaneSummary(std::size_t storeCount, std::size_t visibleCount) {
  HostLogPaneState state;
  state.countText = hostLogCountText(storeCount);
  state.copyEnabled = visibleCount > 0;
  state.clearEnabled = storeCount > 0;
  // The two counts are judged separately: 5 stored and 0 visible leaves clearing enabled and
  // copying disabled, and the text points at the filter instead of an empty log.
  if (visibleCount == 0) {
    state.emptyState = EmptyContent{localized("No Matching Events"), "list.bullet.rectangle",
                                    storeCount == 0
                                        ? localized("Host events will appear here as devices connect and streams run.")
                                        : localized("Adjust the filter or search text.")};
  }
  return state;
}

HostLogPaneState hostLogPaneState(const std::vector<HostLogEntry>& storeEntries, HostLogFilter filter,
                                  std::string_view searchText, const AppLocale& locale) {
  auto visible = visibleHostLogEntries(storeEntries, filter, searchText, locale);
  // Both sizes must be read before the move below empties `visible`.
  HostLogPaneState state = hostLogPaneSummary(storeEntries.size(), visible.size());
  state.visibleEntries = std::move(visible);
  if (!state.visibleEntries.empty()) state.sections = hostLogDateSections(state.visibleEntries, locale);
  return state;
}

HostLogVisibleList::Change HostLogVisibleList::update(const std::vector<HostLogEntry>& storeEntries,
                                                      std::uint64_t firstNumber, HostLogFilter filter,
                                                      std::string_view searchText, const AppLocale& locale) {
  // Numbers form a half-open range: a first number of 40 with 3 entries covers 40, 41 and 42, and
  // endNumber is 43.
  const std::uint64_t endNumber = firstNumber + storeEntries.size();
  auto visibleAt = [&](std::uint64_t number) {
    const HostLogEntry& entry = storeEntries[number - firstNumber];
    return VisibleHostLogEntry{number, locale.startOfDay(entry.date), entry};
  };
  Change change;
  if (!built_ || filter != filter_ || searchText != searchText_) {
    built_ = true;
    filter_ = filter;
    searchText_ = std::string(searchText);
    search_.emplace(searchText, locale);
    entries_.clear();
    // `number` runs one past the entry it stands for, so the unsigned counter stops at firstNumber
    // without wrapping when that is 0.
    for (std::uint64_t number = endNumber; number > firstNumber; --number) {
      const HostLogEntry& entry = storeEntries[number - 1 - firstNumber];
      if (hostLogFilterMatches(filter, entry) && search_->matches(entry)) entries_.push_back(visibleAt(number - 1));
    }
    change.rebuilt = true;
  } else {
    // The store only drops its oldest entries and appends new ones (a clear drops them all).
    while (!entries_.empty() && entries_.back().number < firstNumber) {
      entries_.pop_back();
      ++change.removed;
    }
    // Starts at whichever is later, the end of the last look or the oldest entry still held. With
    // endNumber_ 43 and firstNumber 50, entries 43 to 49 came and went unseen; starting at 43
    // would make number - firstNumber wrap and index outside the vector.
    for (std::uint64_t number = std::max(endNumber_, firstNumber); number < endNumber; ++number) {
      const HostLogEntry& entry = storeEntries[number - firstNumber];
      if (hostLogFilterMatches(filter, entry) && search_->matches(entry)) {
        entries_.push_front(visibleAt(number));
        ++change.added;
      }
    }
  }
  firstNumber_ = firstNumber;
  // The next update resumes here, so this is stored even when no new entry passed the filter.
  endNumber_ = endNumber;
  return change;
}

HostLogClearConfirmation hostLogClearConfirmation() {
  return {localized("Clear host log?"), localized("This removes all retained diagnostic events from this computer."),
          localized("Clear Log"), localized("Cancel")};
}

}  // namespace quillmere
