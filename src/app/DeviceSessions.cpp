/*
 * Derives the texts, cells, sort order and copied lines of the Sessions tab from audit records.
 * The small text functions at the top are the common source: cells, comparisons and copied lines
 * all call them, so a change to one shows in each place. Cells shorten names and long texts for
 * display, while sorting and copying use them whole. The caller passes in the current time, so one
 * value of it gives consistent durations for sessions still running.
 */
#include "app/DeviceSessions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/PlainTextOrder.h"
#include "app/ShownName.h"
#include "base/Localized.h"

namespace quillmere {

namespace {

using Unit = AppLocale::DurationUnit;

// The strings are lookup keys, not finished texts: title and helpText go through localized where
// they are used, symbolName is handed on as it is.
struct NetworkKindTexts {
  const char* title;
  const char* symbolName;
  const char* helpText;
};

// unknown leaves the switch for the final return, so a value outside the enum gets the same texts.
NetworkKindTexts networkKindTexts(SessionNetworkKind kind) {
  switch (kind) {
    case SessionNetworkKind::localNetwork:
      return {"Local Network", "wifi", "Connected over the local network"};
    case SessionNetworkKind::tailnet:
      return {"Tailnet", "point.3.connected.trianglepath.dotted", "Connected over the tailnet"};
    case SessionNetworkKind::privateNetwork:
      return {"Private Network", "network.badge.shield.half.filled", "Connected over a private network"};
    case SessionNetworkKind::loopback:
      return {"Loopback", "desktopcomputer", "Connected from this computer"};
    case SessionNetworkKind::unknown:
      break;
  }
  return {"Unknown Network", "questionmark.circle", "Network type unknown"};
}

constexpr const char* kActiveSymbolName = "iphone.radiowaves.left.and.right";

// Needs only operator< and yields -1, 0 or 1, the same sign convention that compareBy expects from
// comparePlainText.
template <class T>
int compareValues(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Negative when a sorts before b, zero for a tie. Device names are compared in full, not in their
// shown form. Network, last app and result are compared by their localized texts, so their order
// can change with the language, and a record without a selection sorts under the word for "None".
int compareBy(DeviceSessionsColumn column, const SessionAuditRecord& a, const SessionAuditRecord& b, Date now) {
  switch (column) {
    case DeviceSessionsColumn::device:
      return comparePlainText(a.pairedDeviceName, b.pairedDeviceName);
    case DeviceSessionsColumn::started:
      return compareValues(a.startedAt, b.startedAt);
    case DeviceSessionsColumn::duration:
      return compareValues(sessionDuration(a, now), sessionDuration(b, now));
    case DeviceSessionsColumn::network:
      return comparePlainText(networkKindTitle(a.networkKind), networkKindTitle(b.networkKind));
    case DeviceSessionsColumn::lastApp:
      return comparePlainText(sessionLastAppText(a), sessionLastAppText(b));
    case DeviceSessionsColumn::result:
      return comparePlainText(sessionResultText(a), sessionResultText(b));
  }
  return 0;
}

}  // namespace

double sessionDuration(const SessionAuditRecord& record, Date now) {
  const Date end = record.endedAt.value_or(now);
  // A start later than the end, as after a clock change, counts as zero instead of a negative
  // duration.
  return std::max(0.0, end.secondsSince1970 - record.startedAt.secondsSince1970);
}

bool isActiveSession(const SessionAuditRecord& record) { return !record.endedAt.has_value(); }

std::string sessionDurationText(const SessionAuditRecord& record, Date now, const AppLocale& locale) {
  // Whole units: what is left below the smallest unit shown is dropped, and so are zero units.
  const auto seconds = static_cast<std::int64_t>(std::floor(sessionDuration(record, now)));
  std::vector<AppLocale::DurationComponent> components;
  const auto add = [&](Unit unit, std::int64_t value) {
    if (value > 0) components.push_back({unit, value});
  };
  // From an hour up the seconds are dropped: 3900 seconds give 1 hour and 5 minutes, 3605 give
  // just 1 hour. Below that, 125 seconds give 2 minutes and 5 seconds.
  if (seconds >= 3600) {
    add(Unit::hour, seconds / 3600);
    add(Unit::minute, seconds % 3600 / 60);
  } else {
    add(Unit::minute, seconds / 60);
    add(Unit::second, seconds % 60);
    // Under one second both units are zero and left out, so a zero is put back to keep the list
    // from being empty.
    if (components.empty()) components.push_back({Unit::second, 0});
  }
  return locale.durationText(components).value_or(localized("0s"));
}

std::string sessionStartedText(const SessionAuditRecord& record, const AppLocale& locale) {
  return locale.dateTimeText(record.startedAt);
}

// Scans the whole list, so the selections need not be in time order. The strict comparison is what
// keeps the first of equal times. Only the result is copied.
std::optional<SessionWindowSelection> lastWindowSelection(const SessionAuditRecord& record) {
  const SessionWindowSelection* last = nullptr;
  for (const auto& selection : record.selectedWindows) {
    if (!last || selection.selectedAt > last->selectedAt) last = &selection;
  }
  if (!last) return std::nullopt;
  return *last;
}

// Returns the full text; sessionCell shortens it for the table, while copied lines carry the whole
// window title.
std::string sessionLastAppText(const SessionAuditRecord& record) {
  auto last = lastWindowSelection(record);
  if (!last) return localized("None");
  return last->appName + " - " + last->windowTitle;
}

std::string sessionResultText(const SessionAuditRecord& record) {
  return isActiveSession(record) ? localized("Active") : localized("Ended");
}

std::string networkKindTitle(SessionNetworkKind kind) { return localized(networkKindTexts(kind).title); }

// While a session is active the phone symbol replaces that of its network; the kind is still
// readable in the Network column.
std::string sessionNetworkSymbolName(const SessionAuditRecord& record) {
  return isActiveSession(record) ? kActiveSymbolName : networkKindTexts(record.networkKind).symbolName;
}

std::string sessionNetworkHelpText(const SessionAuditRecord& record) {
  return isActiveSession(record) ? localized("Connected now")
                                 : localized(networkKindTexts(record.networkKind).helpText);
}

std::string sessionCopyLine(const SessionAuditRecord& record, Date now, const AppLocale& locale) {
  std::vector<std::string> fields{record.pairedDeviceName,
                                  sessionStartedText(record, locale),
                                  sessionDurationText(record, now, locale),
                                  networkKindTitle(record.networkKind),
                                  sessionLastAppText(record),
                                  sessionResultText(record)};
  // The address goes last because it is optional: a line has six or seven fields, and the first
  // six keep their places when pasted into a spreadsheet.
  if (record.remoteAddress) fields.push_back(*record.remoteAddress);
  return fmt::format("{}", fmt::join(fields, "\t"));
}

// The same `now` serves every line, so active sessions are all measured to one moment. No records
// give an empty string.
std::string sessionsCopyText(const std::vector<SessionAuditRecord>& records, Date now, const AppLocale& locale) {
  std::vector<std::string> lines;
  lines.reserve(records.size());
  for (const auto& record : records) lines.push_back(sessionCopyLine(record, now, locale));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string deviceSessionsColumnTitle(DeviceSessionsColumn column) {
  switch (column) {
    case DeviceSessionsColumn::device:
      return localized("Device");
    case DeviceSessionsColumn::started:
      return localized("Started");
    case DeviceSessionsColumn::duration:
      return localized("Duration");
    case DeviceSessionsColumn::network:
      return localized("Network");
    case DeviceSessionsColumn::lastApp:
      return localized("Last App");
    case DeviceSessionsColumn::result:
      return localized("Result");
  }
  // Reached only with a value outside the enum, which gets an empty title.
  return {};
}

// Each case sets only what differs from the defaults of SessionCell, so a field not mentioned
// keeps the primary colour, no symbol and no help text. Green marks an active session in both the
// Device symbol and the Result text.
SessionCell sessionCell(const SessionAuditRecord& record, DeviceSessionsColumn column, Date now,
                        const AppLocale& locale) {
  const NamedColor activeOrSecondary = isActiveSession(record) ? NamedColor::green : NamedColor::secondary;
  SessionCell cell;
  switch (column) {
    case DeviceSessionsColumn::device:
      cell.text = shownName(record.pairedDeviceName);
      cell.symbolName = sessionNetworkSymbolName(record);
      cell.symbolColor = activeOrSecondary;
      cell.helpText = sessionNetworkHelpText(record);
      break;
    case DeviceSessionsColumn::started:
      cell.text = sessionStartedText(record, locale);
      cell.color = NamedColor::secondary;
      break;
    case DeviceSessionsColumn::duration:
      cell.text = sessionDurationText(record, now, locale);
      break;
    case DeviceSessionsColumn::network:
      cell.text = networkKindTitle(record.networkKind);
      cell.color = NamedColor::secondary;
      break;
    case DeviceSessionsColumn::lastApp:
      cell.text = shownText(sessionLastAppText(record), kShownSentenceCharacters);
      cell.singleLine = true;
      break;
    case DeviceSessionsColumn::result:
      cell.text = sessionResultText(record);
      cell.color = activeOrSecondary;
      break;
  }
  return cell;
}

// The true reverses the ascending order of start times, which puts the newest session on top.
SessionSortOrder defaultSessionSortOrder() { return {{DeviceSessionsColumn::started, true}}; }

// Sorts a copy and leaves the caller's records alone. `now` must stay the same for the whole sort:
// if the durations of active sessions grew between comparisons, the ordering would contradict
// itself.
std::vector<SessionAuditRecord> sortedSessionRecords(const std::vector<SessionAuditRecord>& records,
                                                     const SessionSortOrder& sortOrder, Date now) {
  std::vector<SessionAuditRecord> sorted = records;
  std::stable_sort(sorted.begin(), sorted.end(), [&](const SessionAuditRecord& a, const SessionAuditRecord& b) {
    for (const auto& comparator : sortOrder) {
      const int order = compareBy(comparator.column, a, b, now);
      // Reversing flips the test on the sign and leaves ties alone, so equal records still pass to
      // the next comparator. With order 1, a goes after b normally and before b in reverse.
      if (order != 0) return comparator.reverse ? order > 0 : order < 0;
    }
    // Equal under every key, or no keys at all: neither goes first, and the stable sort keeps the
    // incoming order.
    return false;
  });
  return sorted;
}

// Walks the records rather than the set, whose order is that of the ids. An id that matches no
// record is ignored.
std::vector<SessionAuditRecord> sessionRecordsForSelection(const std::vector<SessionAuditRecord>& sortedRecords,
                                                           const std::set<std::string>& selection) {
  std::vector<SessionAuditRecord> chosen;
  for (const auto& record : sortedRecords) {
    if (selection.contains(record.id)) chosen.push_back(record);
  }
  return chosen;
}

std::vector<SessionMenuItem> sessionContextMenu(const std::vector<SessionAuditRecord>& sortedRecords,
                                                const std::set<std::string>& rowIDs, Date now,
                                                const AppLocale& locale) {
  // Ids can outlive their rows, so the title counts the records found and not the ids handed over.
  const auto records = sessionRecordsForSelection(sortedRecords, rowIDs);
  if (records.empty()) return {};
  // A count joined with words is assembled, not looked up.
  std::string copyTitle = records.size() == 1
                              ? localized("Copy Session")
                              : localizedWithArgument("Copy %@ Sessions", std::to_string(records.size()));
  // The text to copy is built together with the menu, so the duration of an active session is the
  // one at `now`, not at the later click.
  std::vector<SessionMenuItem> items{{std::move(copyTitle), sessionsCopyText(records, now, locale)}};
  // Several records get no address item, even if just one of them has an address; three records
  // give only "Copy 3 Sessions".
  if (records.size() == 1 && records.front().remoteAddress) {
    items.push_back({localized("Copy Address"), *records.front().remoteAddress});
  }
  return items;
}

// The count is plain digits without grouping, so 1200 records show as "1200".
DeviceSessionsHeader deviceSessionsHeader(std::size_t recordCount) {
  return {localized("Device Sessions"),
          localized("Recent device connections, selected windows, and disconnect details."),
          std::to_string(recordCount)};
}

std::string deviceSessionsNavigationTitle() { return localized("Sessions"); }

EmptyContent deviceSessionsEmptyContent() {
  return {localized("No Sessions Yet"), "clock.badge.questionmark",
          localized("Connected device sessions will appear here.")};
}

}  // namespace quillmere
