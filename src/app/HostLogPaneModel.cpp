#include "app/HostLogPaneModel.h"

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
    case HostLogLevel::info: return {"info.circle.fill", NamedColor::blue};
    case HostLogLevel::success: return {"checkmark.circle.fill", NamedColor::green};
    case HostLogLevel::warning: return {"exclamationmark.triangle.fill", NamedColor::orange};
    case HostLogLevel::error: return {"xmark.octagon.fill", NamedColor::red};
  }
  return {"info.circle.fill", NamedColor::blue};
}

HostLogPaneState hostLogPaneState(const std::vector<HostLogEntry>& storeEntries, HostLogFilter filter,
                                  std::string_view searchText, const AppLocale& locale) {
  HostLogPaneState state;
  state.countText = hostLogCountText(storeEntries.size());
  state.visibleEntries = visibleHostLogEntries(storeEntries, filter, searchText, locale);
  state.copyEnabled = !state.visibleEntries.empty();
  state.clearEnabled = !storeEntries.empty();
  if (state.visibleEntries.empty()) {
    state.emptyState = EmptyContent{localized("No Matching Events"), "list.bullet.rectangle",
                                    storeEntries.empty()
                                        ? localized("Host events will appear here as devices connect and streams run.")
                                        : localized("Adjust the filter or search text.")};
  } else {
    state.sections = hostLogDateSections(state.visibleEntries, locale);
  }
  return state;
}

HostLogClearConfirmation hostLogClearConfirmation() {
  return {localized("Clear host log?"), localized("This removes all retained diagnostic events from this computer."),
          localized("Clear Log"), localized("Cancel")};
}

}  // namespace quillmere
