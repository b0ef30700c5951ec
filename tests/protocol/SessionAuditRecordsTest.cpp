/*
 * Checks how session audit records turn into JSON and back, singly and as a whole audit file.
 * Fixed records are encoded and compared with literal JSON, tables of hand-written bodies pin what
 * the decoder accepts, and a stored fixture is decoded, encoded and decoded again. The tests share
 * date constants and one sample record but no mutable state, so their order does not matter. Table
 * rows carry a name for the failure output, because a loop reports the same source line for each
 * row.
 */
#include "protocol/SessionAuditRecords.h"

#include <gtest/gtest.h>

#include "protocol/RecordFixtures.h"

namespace quillmere {
namespace {

// 2025-03-01T08:31:10Z, 09:02:00Z and 10:00:05Z.
constexpr double kStarted = 1740817870;
constexpr double kSelected = 1740819720;
constexpr double kEnded = 1740823205;

// Leaves endedAt, remoteAddress and disconnectReason unset, the form of a session still in
// progress. The golden test uses it as it stands and also builds the ended session from it, so a
// changed id, device or start date affects both expected texts.
SessionAuditRecord runningSession() {
  SessionAuditRecord r;
  r.id = "5E4D3C2B-1A09-4F8E-9D7C-6B5A4F3E2D1C";
  r.pairedDeviceID = "DEVICE";
  r.pairedDeviceName = "Studio Tablet";
  r.startedAt = Date{kStarted};
  r.networkKind = SessionAuditRecord::NetworkKind::loopback;
  return r;
}

TEST(SessionAuditRecordsTest, GoldenJson) {
  SessionAuditRecord ended = runningSession();
  ended.networkKind = SessionAuditRecord::NetworkKind::localNetwork;
  ended.remoteAddress = "192.168.1.23:51234";
  // The two entries are identical, so a codec that merged duplicates would write one and miss the
  // two-element array expected below.
  ended.selectedWindows = {{"Notes", "Notes", Date{kSelected}}, {"Notes", "Notes", Date{kSelected}}};
  ended.endedAt = Date{kEnded};
  ended.disconnectReason = "Bye.";

  struct Case {
    const char* name;
    Json actual;
    const char* expected;
  };
  const std::vector<Case> cases = {
      // No address, no reason and still running: those members are left out, not null.
      {"running session", toJson(runningSession()),
       R"({"id":"5E4D3C2B-1A09-4F8E-9D7C-6B5A4F3E2D1C","pairedDeviceID":"DEVICE","pairedDeviceName":"Studio Tablet",
           "startedAt":"2025-03-01T08:31:10Z","networkKind":"loopback","selectedWindows":[]})"},
      {"ended session", toJson(ended),
       R"({"id":"5E4D3C2B-1A09-4F8E-9D7C-6B5A4F3E2D1C","pairedDeviceID":"DEVICE","pairedDeviceName":"Studio Tablet",
           "startedAt":"2025-03-01T08:31:10Z","endedAt":"2025-03-01T10:00:05Z","networkKind":"localNetwork",
           "remoteAddress":"192.168.1.23:51234","disconnectReason":"Bye.",
           "selectedWindows":[{"appName":"Notes","windowTitle":"Notes","selectedAt":"2025-03-01T09:02:00Z"},
                              {"appName":"Notes","windowTitle":"Notes","selectedAt":"2025-03-01T09:02:00Z"}]})"},
  };
  // The expected text is parsed first, so line breaks and indentation in the raw strings do not
  // count, while a missing, extra or null member does.
  for (const auto& c : cases) {
    EXPECT_EQ(Json::parse(c.expected), c.actual) << c.name;
  }
  // A failed decode is replaced by a default record, which lacks the values set above, so it shows
  // up as a mismatch without a separate check for success.
  EXPECT_EQ(fromJson<SessionAuditRecord>(toJson(ended)).valueOr({}), ended);
}

TEST(SessionAuditRecordsTest, DecodeTable) {
  // Supplies four valid members and leaves the rest to the caller. The appended text has to start
  // with its own comma, and the closing brace is added here: passing ,"networkKind":"tailnet"
  // gives well-formed JSON that lacks only selectedWindows.
  auto record = [](const std::string& members) {
    return R"({"id":"I","pairedDeviceID":"D","pairedDeviceName":"N","startedAt":"2025-03-01T08:31:10Z")" + members +
           "}";
  };
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"local network", record(R"(,"networkKind":"localNetwork","selectedWindows":[])"), true},
      {"tailnet", record(R"(,"networkKind":"tailnet","selectedWindows":[])"), true},
      {"private network", record(R"(,"networkKind":"privateNetwork","selectedWindows":[])"), true},
      {"loopback", record(R"(,"networkKind":"loopback","selectedWindows":[])"), true},
      {"unknown", record(R"(,"networkKind":"unknown","selectedWindows":[])"), true},
      {"kind capitalised", record(R"(,"networkKind":"LocalNetwork","selectedWindows":[])"), false},
      {"kind not a case", record(R"(,"networkKind":"wifi","selectedWindows":[])"), false},
      {"kind missing", record(R"(,"selectedWindows":[])"), false},
      {"selections missing", record(R"(,"networkKind":"tailnet")"), false},
      {"selections null", record(R"(,"networkKind":"tailnet","selectedWindows":null)"), false},
      {"optional members null",
       record(R"(,"networkKind":"tailnet","selectedWindows":[],"endedAt":null,)"
              R"("remoteAddress":null,"disconnectReason":null)"),
       true},
      {"end date as reference seconds", record(R"(,"networkKind":"tailnet","selectedWindows":[],"endedAt":762510000)"),
       false},
      {"end date with fraction",
       record(R"(,"networkKind":"tailnet","selectedWindows":[],"endedAt":"2025-03-01T10:00:05.5Z")"), false},
      {"selection complete",
       record(R"(,"networkKind":"tailnet","selectedWindows":[)"
              R"({"appName":"A","windowTitle":"A","selectedAt":"2025-03-01T09:02:00Z"}])"),
       true},
      {"selection without title",
       record(R"(,"networkKind":"tailnet","selectedWindows":[{"appName":"A","selectedAt":"2025-03-01T09:02:00Z"}])"),
       false},
      {"selection without date",
       record(R"(,"networkKind":"tailnet","selectedWindows":[{"appName":"A","windowTitle":"A"}])"), false},
      {"start date missing",
       R"({"id":"I","pairedDeviceID":"D","pairedDeviceName":"N","networkKind":"tailnet",)"
       R"("selectedWindows":[]})",
       false},
  };
  // Only acceptance is compared, not the error, so a refused row proves its point only while the
  // rest of its body is valid. Keep to one fault per row.
  for (const auto& c : cases) {
    EXPECT_EQ(decodeJson<SessionAuditRecord>(c.body).ok(), c.ok) << c.name;
  }
}

TEST(SessionAuditRecordsTest, AuditFile) {
  const std::string good =
      R"({"id":"I","pairedDeviceID":"D","pairedDeviceName":"N","startedAt":"2025-03-01T08:31:10Z",)"
      R"("networkKind":"tailnet","selectedWindows":[]})";
  const std::string bad = R"({"id":"J","pairedDeviceID":"D","pairedDeviceName":"N","startedAt":"2025-03-01T08:31:10Z",)"
                          R"("networkKind":"tailnet"})";
  struct Case {
    const char* name;
    std::string text;
    // Number of records expected, or nullopt when the file has to be refused. Zero is a success:
    // "[]" holds no records, whereas an empty text is not JSON at all.
    std::optional<std::size_t> records;
  };
  const std::vector<Case> cases = {
      {"empty array", "[]", 0},
      {"two records", "[" + good + "," + good + "]", 2},
      {"one unreadable record spoils the file", "[" + good + "," + bad + "]", std::nullopt},
      {"null entry", "[" + good + ",null]", std::nullopt},
      {"an object, not an array", good, std::nullopt},
      {"not JSON", "[" + good, std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decodeSessionAuditFile(c.text);
    EXPECT_EQ(decoded.ok(), c.records.has_value()) << c.name;
    // EXPECT lets the loop go on after a mismatch, so both sides are tested again before either is
    // dereferenced.
    if (decoded.ok() && c.records) {
      EXPECT_EQ(decoded->size(), *c.records) << c.name;
    }
  }
}

TEST(SessionAuditRecordsTest, StoredFileRoundTrip) {
  const std::string text = testing::readProtocolFixture("session-audit.json");
  auto records = decodeSessionAuditFile(text);
  ASSERT_TRUE(records.ok()) << records.error().message;
  ASSERT_EQ(records->size(), 2u);

  const auto& ended = (*records)[0];
  EXPECT_EQ(ended.networkKind, SessionAuditRecord::NetworkKind::tailnet);
  EXPECT_EQ(ended.endedAt, Date{kEnded});
  ASSERT_EQ(ended.selectedWindows.size(), 3u);
  // The same window chosen twice keeps both entries, in the order chosen.
  EXPECT_EQ(ended.selectedWindows[0].windowTitle, ended.selectedWindows[2].windowTitle);
  // Equal titles alone could be one entry stored twice; the earlier date on the first shows two
  // separate choices.
  EXPECT_LT(ended.selectedWindows[0].selectedAt, ended.selectedWindows[2].selectedAt);

  const auto& running = (*records)[1];
  EXPECT_FALSE(running.endedAt.has_value());
  EXPECT_FALSE(running.remoteAddress.has_value());
  EXPECT_FALSE(running.disconnectReason.has_value());
  EXPECT_TRUE(running.selectedWindows.empty());

  const std::string written = encodeSessionAuditFile(*records).value();
  // Compared as parsed JSON, so the stored file may be laid out differently from the encoder's
  // output. A fixture member that the decoder ignored would be lost on writing and fail here.
  EXPECT_EQ(Json::parse(written), Json::parse(text));
  auto again = decodeSessionAuditFile(written);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *records);
}

}  // namespace
}  // namespace quillmere
