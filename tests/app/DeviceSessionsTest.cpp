/*
 * Checks how session audit records turn into table cells, sorted rows, copied text and header
 * texts. The current time, locale and zone are passed into the calls that need them, so the
 * expected strings can be exact. The tests of single records build one and ask for one cell or
 * text at a time, while the table tests start from four records and may change them before sorting
 * or opening the context menu. Sort results are compared as lists of record IDs, which keeps a
 * failure message down to the order itself.
 */
#include "app/DeviceSessions.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/AppTestSupport.h"

namespace quillmere {
namespace {

using apptest::at;
using apptest::englishUS;
using NetworkKind = SessionNetworkKind;

// Noon at the offset that the englishUS locale shows in December, so clock times in the records
// and in the expected texts agree. It also serves as the end of a session that has none.
constexpr const char* kNow = "2026-12-15T12:00:00-05:00";
// ICU's English time format puts a narrow no-break space before AM and PM.
constexpr const char* kNNBSP = "\u202f";

using apptest::sessionRecord;

using Shown = std::pair<std::string, NamedColor>;
// Pairs the text with its color so that one assertion checks both and a failure prints both.
Shown shown(const SessionCell& cell) { return {cell.text, cell.color}; }

std::vector<std::string> ids(const std::vector<SessionAuditRecord>& records) {
  std::vector<std::string> result;
  for (const auto& r : records) result.push_back(r.id);
  return result;
}

// Runs each network kind through an ended and an active session. Being active replaces the symbol,
// help text and color of the device cell, whatever the kind is.
TEST(DeviceSessionsTest, NetworkKindsGiveTitleSymbolAndHelpUnlessActive) {
  struct Case {
    NetworkKind kind;
    const char* title;
    const char* symbol;
    const char* help;
  };
  const std::vector<Case> cases{
      {NetworkKind::localNetwork, "Local Network", "wifi", "Connected over the local network"},
      {NetworkKind::tailnet, "Tailnet", "point.3.connected.trianglepath.dotted", "Connected over the tailnet"},
      {NetworkKind::privateNetwork, "Private Network", "network.badge.shield.half.filled",
       "Connected over a private network"},
      {NetworkKind::loopback, "Loopback", "desktopcomputer", "Connected from this computer"},
      {NetworkKind::unknown, "Unknown Network", "questionmark.circle", "Network type unknown"},
  };
  const Date now = at(kNow);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto ended = sessionRecord("1", "Phone", "2026-12-15T09:00:00-05:00", "2026-12-15T09:30:00-05:00", c.kind);
    const auto device = sessionCell(ended, DeviceSessionsColumn::device, now, englishUS());
    EXPECT_EQ(device.symbolName, c.symbol);
    EXPECT_EQ(device.helpText, c.help);
    EXPECT_EQ(device.symbolColor, NamedColor::secondary);
    EXPECT_EQ(shown(sessionCell(ended, DeviceSessionsColumn::network, now, englishUS())),
              (Shown{c.title, NamedColor::secondary}));
    EXPECT_EQ(shown(sessionCell(ended, DeviceSessionsColumn::result, now, englishUS())),
              (Shown{"Ended", NamedColor::secondary}));

    const auto active = sessionRecord("2", "Phone", "2026-12-15T09:00:00-05:00", std::nullopt, c.kind);
    const auto activeDevice = sessionCell(active, DeviceSessionsColumn::device, now, englishUS());
    EXPECT_EQ(activeDevice.symbolName, "iphone.radiowaves.left.and.right");
    EXPECT_EQ(activeDevice.helpText, "Connected now");
    EXPECT_EQ(activeDevice.symbolColor, NamedColor::green);
    // The kind stays readable here while the session is active, when the device cell no longer
    // tells it.
    EXPECT_EQ(sessionCell(active, DeviceSessionsColumn::network, now, englishUS()).text, c.title);
    EXPECT_EQ(shown(sessionCell(active, DeviceSessionsColumn::result, now, englishUS())),
              (Shown{"Active", NamedColor::green}));
  }
}

// At most two units are shown and zero units are left out. Seconds are dropped once there is an
// hour, without rounding: 10:00:00 to 11:02:59 is 1 h 2 min 59 s and gives "1h 2m", not "1h 3m".
// Hours are not turned into days, so two days and 30 minutes give "48h 30m".
TEST(DeviceSessionsTest, DurationsUseAbbreviatedUnitsAndNeverGoNegative) {
  struct Case {
    const char* started;
    std::optional<const char*> ended;  // nothing: active until kNow
    const char* text;
  };
  const std::vector<Case> cases{
      {"2026-12-15T10:00:00-05:00", "2026-12-15T10:00:00-05:00", "0s"},
      {"2026-12-15T10:00:00-05:00", "2026-12-15T10:00:59-05:00", "59s"},
      {"2026-12-15T10:00:00-05:00", "2026-12-15T10:01:00-05:00", "1m"},
      {"2026-12-15T10:00:00-05:00", "2026-12-15T10:01:05-05:00", "1m 5s"},
      {"2026-12-15T10:00:00-05:00", "2026-12-15T10:59:59-05:00", "59m 59s"},
      {"2026-12-15T10:00:00-05:00", "2026-12-15T11:00:00-05:00", "1h"},
      {"2026-12-15T10:00:00-05:00", "2026-12-15T11:02:59-05:00", "1h 2m"},
      {"2026-12-13T10:00:00-05:00", "2026-12-15T10:30:00-05:00", "48h 30m"},
      // Ended before it started (the clock was set back).
      {"2026-12-15T10:00:00-05:00", "2026-12-15T09:00:00-05:00", "0s"},
      {"2026-12-15T11:58:30-05:00", std::nullopt, "1m 30s"},
  };
  for (const auto& c : cases) {
    const auto r = sessionRecord("1", "Phone", c.started, c.ended);
    EXPECT_EQ(sessionDurationText(r, at(kNow), englishUS()), c.text) << c.started << " " << c.ended.value_or("now");
  }
  // The number itself stops at zero, not only its text: this end lies an hour before the start and
  // would otherwise give a negative duration.
  EXPECT_EQ(sessionDuration(sessionRecord("1", "P", "2026-12-15T10:00:00-05:00", "2026-12-15T09:00:00-05:00"),
                            at(kNow)),
            0);
}

TEST(DeviceSessionsTest, StartedTextIsInTheGivenLocaleAndZone) {
  // The start is given in UTC, so each expected text needs a zone conversion: 14:39 becomes 9:39
  // five hours behind UTC and 15:39 in Berlin, one hour ahead in winter. The 15 seconds are not
  // shown.
  const auto r = sessionRecord("1", "Phone", "2026-12-13T14:39:15Z", std::nullopt);
  EXPECT_EQ(sessionStartedText(r, englishUS()), std::string("Dec 13, 2026, 9:39") + kNNBSP + "AM");
  EXPECT_EQ(sessionStartedText(r, AppLocale("de_DE", "Europe/Berlin")), "13.12.2026, 15:39");
}

TEST(DeviceSessionsTest, LastAppIsTheLatestSelectionAndTheFirstOfEqualTimes) {
  auto r = sessionRecord("1", "Phone", "2026-12-15T10:00:00-05:00", std::nullopt);
  EXPECT_EQ(sessionLastAppText(r), "None");
  const Date t1 = at("2026-12-15T10:05:00-05:00");
  const Date t2 = at("2026-12-15T10:09:00-05:00");
  // The list is deliberately out of time order. Taking the last element would give Xcode, and
  // letting an equal time replace the one already found would give Notes instead of Mail.
  r.selectedWindows = {{"Safari", "Start", t1}, {"Mail", "Inbox", t2}, {"Notes", "List", t2}, {"Xcode", "Old", t1}};
  EXPECT_EQ(sessionLastAppText(r), "Mail - Inbox");
  const auto cell = sessionCell(r, DeviceSessionsColumn::lastApp, at(kNow), englishUS());
  EXPECT_EQ(cell.text, "Mail - Inbox");
  EXPECT_TRUE(cell.singleLine);
}

// GoogleTest makes a new fixture object for each test, so a test may overwrite these records
// without affecting another. They hold two ended and two active sessions, and two that share the
// name Bea, which gives the sorts ties to resolve.
class DeviceSessionsTableTest : public ::testing::Test {
 protected:
  // As the pairing manager publishes them: newest first.
  std::vector<SessionAuditRecord> records{
      sessionRecord("d", "adam", "2026-12-15T11:00:00-05:00", "2026-12-15T11:01:00-05:00", NetworkKind::tailnet),
      sessionRecord("c", "Zoe", "2026-12-15T10:00:00-05:00", std::nullopt, NetworkKind::loopback),
      sessionRecord("b", "Bea", "2026-12-15T09:00:00-05:00", "2026-12-15T09:30:00-05:00", NetworkKind::localNetwork),
      sessionRecord("a", "Bea", "2026-12-14T09:00:00-05:00", std::nullopt, NetworkKind::unknown),
  };
  Date now = at(kNow);

  // Reads the records at the time of the call, so a test that replaces them must do so first.
  std::vector<std::string> sortedIDs(const SessionSortOrder& order) {
    return ids(sortedSessionRecords(records, order, now));
  }
};

TEST_F(DeviceSessionsTableTest, ColumnsSortByTheirValuesAndTextsByPlainComparison) {
  using Col = DeviceSessionsColumn;
  using V = std::vector<std::string>;
  // The default order gives the same newest-first sequence in which the records already stand.
  EXPECT_EQ(sortedIDs(defaultSessionSortOrder()), (V{"d", "c", "b", "a"}));
  // The flag beside a column means descending, so false puts the oldest start first.
  EXPECT_EQ(sortedIDs({{Col::started, false}}), (V{"a", "b", "c", "d"}));
  // Capitals before small letters, as their code points are; equal names keep their order.
  EXPECT_EQ(sortedIDs({{Col::device, false}}), (V{"b", "a", "c", "d"}));
  // The second column decides only between the two Beas: a started a day before b and now comes
  // first, where the sort by device alone left b ahead.
  EXPECT_EQ(sortedIDs({{Col::device, false}, {Col::started, false}}), (V{"a", "b", "c", "d"}));
  // Active sessions last until now: a (27 h), c (2 h), b (30 min), d (1 min).
  EXPECT_EQ(sortedIDs({{Col::duration, true}}), (V{"a", "c", "b", "d"}));
  // The titles are compared here: Local Network, Loopback, Tailnet, Unknown Network. The first two
  // differ at their third letter, c before o.
  EXPECT_EQ(sortedIDs({{Col::network, false}}), (V{"b", "c", "d", "a"}));
  // The shown texts are compared: "Active" before "Ended".
  EXPECT_EQ(sortedIDs({{Col::result, false}}), (V{"c", "a", "d", "b"}));
  // Descending is not the ascending list read backwards, which would be b, d, a, c. Records with
  // equal texts keep their input order in both directions, so d stays before b and c before a.
  EXPECT_EQ(sortedIDs({{Col::result, true}}), (V{"d", "b", "c", "a"}));
}

TEST_F(DeviceSessionsTableTest, CanonicallyEquivalentNamesSortAsEqual) {
  // The first name spells its last letter as e plus a combining accent, the second as a single
  // code point. Comparing the raw bytes would put x before Josh and y after it. Both are expected
  // after Josh, and in input order because they count as equal.
  records = {sessionRecord("x", "Jose\u0301", "2026-12-15T09:00:00-05:00", std::nullopt),
             sessionRecord("y", "Jos\u00e9", "2026-12-15T08:00:00-05:00", std::nullopt),
             sessionRecord("z", "Josh", "2026-12-15T07:00:00-05:00", std::nullopt)};
  EXPECT_EQ(sortedIDs({{DeviceSessionsColumn::device, false}}), (std::vector<std::string>{"z", "x", "y"}));
}

TEST_F(DeviceSessionsTableTest, ThreeSelectedRowsCopyAsThreeLinesInTableOrder) {
  records[2].remoteAddress = "192.168.1.20:50122";
  records[2].selectedWindows = {{"Mail", "Inbox", at("2026-12-15T09:10:00-05:00")}};
  const auto sorted = sortedSessionRecords(records, {{DeviceSessionsColumn::started, false}}, now);
  // The IDs only say which rows are selected. The order of the copied lines comes from the sorted
  // list, so a leads although d is named first, and c is skipped.
  const auto menu = sessionContextMenu(sorted, {"d", "b", "a"}, now, englishUS());
  // This must stop the test on failure, because the next lines index into the menu.
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].title, "Copy 3 Sessions");
  const std::string am = std::string(kNNBSP) + "AM";
  // Fields are separated by tabs and rows by newlines, with no newline at the end. The address is
  // a last field that is added only when the record has one, so the first and third rows end at
  // the result. The first session is still active and runs from 9:00 the day before until noon,
  // hence 27h.
  EXPECT_EQ(menu[0].pasteboardText, "Bea\tDec 14, 2026, 9:00" + am +
                                        "\t27h\tUnknown Network\tNone\tActive\n"
                                        "Bea\tDec 15, 2026, 9:00" +
                                        am +
                                        "\t30m\tLocal Network\tMail - Inbox\tEnded\t192.168.1.20:50122\n"
                                        "adam\tDec 15, 2026, 11:00" +
                                        am + "\t1m\tTailnet\tNone\tEnded");
}

TEST_F(DeviceSessionsTableTest, OneRowWithAnAddressAlsoOffersCopyAddress) {
  records[2].remoteAddress = "100.64.0.7:50122";
  const auto withAddress = sessionContextMenu(records, {"b"}, now, englishUS());
  ASSERT_EQ(withAddress.size(), 2u);
  EXPECT_EQ(withAddress[0].title, "Copy Session");
  EXPECT_EQ(withAddress[0].pasteboardText, sessionCopyLine(records[2], now, englishUS()));
  EXPECT_EQ(withAddress[1], (SessionMenuItem{"Copy Address", "100.64.0.7:50122"}));

  const auto withoutAddress = sessionContextMenu(records, {"c"}, now, englishUS());
  ASSERT_EQ(withoutAddress.size(), 1u);
  EXPECT_EQ(withoutAddress[0].title, "Copy Session");
  // With two rows selected, only the copy item remains, even though b has an address.
  EXPECT_EQ(sessionContextMenu(records, {"b", "c"}, now, englishUS()).size(), 1u);
  EXPECT_TRUE(sessionContextMenu(records, {}, now, englishUS()).empty());
  // An ID that matches no record counts as no selection, so the menu is empty instead of offering
  // to copy nothing.
  EXPECT_TRUE(sessionContextMenu(records, {"gone"}, now, englishUS()).empty());
}

TEST_F(DeviceSessionsTableTest, ThePairedDeviceIDAndDisconnectReasonAreNeverShownOrCopied) {
  // Fills the optional fields, so that the address item and the last-app text exist and are
  // searched as well.
  for (auto& r : records) {
    r.remoteAddress = "10.0.0.2:1";
    r.selectedWindows = {{"App", "Window", r.startedAt}};
  }
  std::set<std::string> all;
  for (const auto& r : records) all.insert(r.id);
  // Inside this test the name means this list and hides the helper function above.
  std::vector<std::string> shown;
  for (const auto& r : records) {
    for (auto column : kDeviceSessionsColumns) {
      const auto cell = sessionCell(r, column, now, englishUS());
      shown.push_back(cell.text);
      shown.push_back(cell.helpText.value_or(""));
    }
    for (const auto& item : sessionContextMenu(records, {r.id}, now, englishUS())) shown.push_back(item.pasteboardText);
  }
  for (const auto& item : sessionContextMenu(records, all, now, englishUS())) shown.push_back(item.pasteboardText);
  for (const auto& text : shown) {
    EXPECT_EQ(text.find("PAIRED-DEVICE-ID"), std::string::npos) << text;
    EXPECT_EQ(text.find("DISCONNECT-REASON"), std::string::npos) << text;
  }
}

TEST(DeviceSessionsTest, HeaderCountsEveryRecordAndTheEmptyStateHasItsTexts) {
  EXPECT_EQ(deviceSessionsHeader(0),
            (DeviceSessionsHeader{"Device Sessions",
                                  "Recent device connections, selected windows, and disconnect details.", "0"}));
  // The badge is plain digits, without a thousands separator.
  EXPECT_EQ(deviceSessionsHeader(1234).countBadge, "1234");
  EXPECT_EQ(deviceSessionsEmptyContent(), (EmptyContent{"No Sessions Yet", "clock.badge.questionmark",
                                                        "Connected device sessions will appear here."}));
}

}  // namespace
}  // namespace quillmere
