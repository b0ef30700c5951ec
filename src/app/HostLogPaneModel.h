#pragma once

// The Log tab's pane without its widgets: the header's count and buttons, the list or the empty
// state, and how each level is marked. Rows and sections come from HostLogPresentation.

#include <cstddef>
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
