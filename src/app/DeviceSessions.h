#pragma once

// The Sessions tab without its widgets: the texts derived from each session audit record, the
// table's columns with their sort values, the copied lines and the tab's fixed texts. The paired
// device's id and the disconnect reason of a record are never shown or copied.

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/AppLocale.h"
#include "app/EmptyContent.h"
#include "app/NamedColor.h"
#include "base/Date.h"
#include "protocol/SessionAuditRecords.h"

namespace quillmere {

// Seconds from start to end, or to `now` while the session is active; never negative.
double sessionDuration(const SessionAuditRecord& record, Date now);
bool isActiveSession(const SessionAuditRecord& record);
// Hours and minutes from an hour up, minutes and seconds below, in abbreviated units ("1h 5m").
std::string sessionDurationText(const SessionAuditRecord& record, Date now, const AppLocale& locale);
std::string sessionStartedText(const SessionAuditRecord& record, const AppLocale& locale);
// The selection with the latest time; the first of equal ones.
std::optional<SessionWindowSelection> lastWindowSelection(const SessionAuditRecord& record);
// "App - Window title", or "None".
std::string sessionLastAppText(const SessionAuditRecord& record);
// "Active" or "Ended".
std::string sessionResultText(const SessionAuditRecord& record);

std::string networkKindTitle(SessionNetworkKind kind);
// The kind's symbol and help text, or "Connected now" with a phone symbol while active.
std::string sessionNetworkSymbolName(const SessionAuditRecord& record);
std::string sessionNetworkHelpText(const SessionAuditRecord& record);

// Device, started, duration, network, last app and result, then the remote address when there
// is one, joined by tabs.
std::string sessionCopyLine(const SessionAuditRecord& record, Date now, const AppLocale& locale);
// One line per record, joined by line feeds, none after the last.
std::string sessionsCopyText(const std::vector<SessionAuditRecord>& records, Date now, const AppLocale& locale);

enum class DeviceSessionsColumn { device, started, duration, network, lastApp, result };
inline constexpr std::array kDeviceSessionsColumns{DeviceSessionsColumn::device,   DeviceSessionsColumn::started,
                                                   DeviceSessionsColumn::duration, DeviceSessionsColumn::network,
                                                   DeviceSessionsColumn::lastApp,  DeviceSessionsColumn::result};

std::string deviceSessionsColumnTitle(DeviceSessionsColumn column);

// What one cell shows. Only the Device cell has a symbol (with its help text as tooltip and
// accessibility label); the Last App cell keeps to one line.
struct SessionCell {
  std::string text;
  NamedColor color = NamedColor::primary;
  std::optional<std::string> symbolName;
  NamedColor symbolColor = NamedColor::secondary;
  std::optional<std::string> helpText;
  bool singleLine = false;

  bool operator==(const SessionCell&) const = default;
};

SessionCell sessionCell(const SessionAuditRecord& record, DeviceSessionsColumn column, Date now,
                        const AppLocale& locale);

// One key of the table's sort order: dates chronologically, durations numerically, texts by
// plain comparison of their characters (not by the locale's collation).
struct SessionSortComparator {
  DeviceSessionsColumn column = DeviceSessionsColumn::started;
  bool reverse = false;

  bool operator==(const SessionSortComparator&) const = default;
};
using SessionSortOrder = std::vector<SessionSortComparator>;

// Newest first.
SessionSortOrder defaultSessionSortOrder();

// Sorted by the first comparator, ties by the next, and records equal under all keep their order.
std::vector<SessionAuditRecord> sortedSessionRecords(const std::vector<SessionAuditRecord>& records,
                                                     const SessionSortOrder& sortOrder, Date now);
// The records of `sortedRecords` whose id is selected, in table order.
std::vector<SessionAuditRecord> sessionRecordsForSelection(const std::vector<SessionAuditRecord>& sortedRecords,
                                                           const std::set<std::string>& selection);

// An item of the rows' context menu and the text it puts on the pasteboard.
struct SessionMenuItem {
  std::string title;
  std::string pasteboardText;

  bool operator==(const SessionMenuItem&) const = default;
};

// For the rows handed over (the selection, or the row clicked): "Copy Session" or "Copy N
// Sessions", and "Copy Address" for one record with a remote address. No items for no record.
std::vector<SessionMenuItem> sessionContextMenu(const std::vector<SessionAuditRecord>& sortedRecords,
                                                const std::set<std::string>& rowIDs, Date now, const AppLocale& locale);

struct DeviceSessionsHeader {
  std::string title;
  std::string subtitle;
  std::string countBadge;  // every record, in decimal

  bool operator==(const DeviceSessionsHeader&) const = default;
};
DeviceSessionsHeader deviceSessionsHeader(std::size_t recordCount);

// The tab's navigation title, "Sessions".
std::string deviceSessionsNavigationTitle();

// Shown instead of the table while there is no record.
EmptyContent deviceSessionsEmptyContent();

}  // namespace quillmere
