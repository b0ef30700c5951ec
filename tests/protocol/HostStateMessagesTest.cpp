/*
 * Checks the JSON form of the session status, host info, stream interruption and disconnect
 * messages in both directions. Golden cases set a record beside the literal JSON it must produce;
 * decode tables set a body beside the record it must give, or std::nullopt where decoding must
 * fail. An unset optional is left out on writing, and null reads like an absent member where the
 * field is optional. The last two tests cover an interruption's date, which travels as a number of
 * seconds counted from the start of 2001.
 */
#include "protocol/HostStateMessages.h"

#include "RecordTables.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {
namespace {

using namespace recordtest;

using Status = RemoteHostSessionStatusMessage;
using Interruption = RemoteStreamInterruptionMessage;

TEST(HostStateMessagesTest, GoldenJson) {
  RemoteHostInfoMessage
      fullInfo{"Studio Mac (Dev)", "studio.local", "Model1,1", "desktopcomputer", true, true, true, true, "⌃⌥⌘H"};
  // The support flags are optional, so unset ones vanish from the JSON instead of becoming false;
  // a receiver can tell "not stated" from "not supported".
  RemoteHostInfoMessage bareInfo{"Studio Mac", "studio.local", std::nullopt, "desktopcomputer", {}, {}, {}, {}, {}};
  Interruption closed{Interruption::Reason::appClosed, "Notes", "Groceries", "com.example.notes",
                      Date::fromReferenceSeconds(0)};
  // Date{} takes seconds since 1970, while the JSON counts from 2001, which begins at 978307200.
  // This one is therefore written as 1700000000 - 978307200 = 721692800.
  Interruption changed{Interruption::Reason::windowChanged, "Notes", std::nullopt, std::nullopt, Date{1700000000}};
  // Three quarters of a second before 2001 begins: the written value is -0.75, so both the sign
  // and the fraction must survive.
  Interruption early{Interruption::Reason::windowChanged, "Old", std::nullopt, std::nullopt, Date{978307199.25}};

  // The full host info needs the R"json( delimiter because its display name contains a closing
  // parenthesis followed by a quote, which would end a plain R"( literal early.
  expectGolden({
      golden("locked", Status{true, false, true, "The Mac is locked."},
             R"({"isScreenLocked":true,"inputAvailable":false,"displaysAsleep":true,"message":"The Mac is locked."})"),
      golden("unlocked, no message", Status{false, true, false, std::nullopt},
             R"({"isScreenLocked":false,"inputAvailable":true,"displaysAsleep":false})"),
      golden("full host info", fullInfo,
             R"json({"displayName":"Studio Mac (Dev)","hostName":"studio.local","modelIdentifier":"Model1,1",
                 "symbolName":"desktopcomputer","supportsWindowResize":true,"supportsAppLaunch":true,
                 "supportsDeviceControls":true,"supportsHandoff":true,"handoffShortcut":"⌃⌥⌘H"})json"),
      golden("bare host info", bareInfo,
             R"({"displayName":"Studio Mac","hostName":"studio.local","symbolName":"desktopcomputer"})"),
      golden("interruption at the reference date", closed,
             R"({"reason":"appClosed","appName":"Notes","windowTitle":"Groceries",
                 "appBundleIdentifier":"com.example.notes","startedAt":0})"),
      golden("interruption in 2023", changed, R"({"reason":"windowChanged","appName":"Notes","startedAt":721692800})"),
      golden("interruption before 2001", early, R"({"reason":"windowChanged","appName":"Old","startedAt":-0.75})"),
      golden("disconnect", RemoteHostDisconnectMessage{"The Mac host is quitting."},
             R"({"message":"The Mac host is quitting."})"),
  });
}

TEST(HostStateMessagesTest, DecodesSessionStatus) {
  // displaysAsleep falls back to false when absent or null, but a value of the wrong type, such as
  // "true" or 1, fails the whole message instead of using the fallback. A missing inputAvailable
  // is an error, as is null or 0 for isScreenLocked. Unknown members are ignored.
  expectDecodes<Status>({
      {R"({"isScreenLocked":true,"inputAvailable":false})", Status{true, false, false, std::nullopt}},
      {R"({"isScreenLocked":true,"inputAvailable":false,"displaysAsleep":null})", Status{true, false, false, {}}},
      {R"({"isScreenLocked":false,"inputAvailable":true,"displaysAsleep":true,"message":null})",
       Status{false, true, true, std::nullopt}},
      {R"({"isScreenLocked":true,"inputAvailable":false,"message":"Locked","extra":1})",
       Status{true, false, false, "Locked"}},
      {R"({"isScreenLocked":true,"inputAvailable":false,"displaysAsleep":"true"})", std::nullopt},
      {R"({"isScreenLocked":true,"inputAvailable":false,"displaysAsleep":1})", std::nullopt},
      {R"({"isScreenLocked":true})", std::nullopt},
      {R"({"isScreenLocked":null,"inputAvailable":true})", std::nullopt},
      {R"({"isScreenLocked":0,"inputAvailable":true})", std::nullopt},
      {R"({"isScreenLocked":true,"inputAvailable":false,"message":7})", std::nullopt},
      {R"([true,false])", std::nullopt},
  });
}

// An empty message and no message are different states, so equality must not treat "" as
// std::nullopt.
TEST(HostStateMessagesTest, SessionStatusEqualityTellsAbsentFromPresentMessage) {
  EXPECT_NE((Status{true, false, false, std::nullopt}), (Status{true, false, false, ""}));
  EXPECT_EQ((Status{true, false, false, std::nullopt}), (Status{true, false, false, std::nullopt}));
}

TEST(HostStateMessagesTest, DecodesHostInfoInterruptionAndDisconnect) {
  expectDecodes<RemoteHostInfoMessage>({
      {R"({"displayName":"A","hostName":"a.local","symbolName":"laptopcomputer","supportsHandoff":null})",
       RemoteHostInfoMessage{"A", "a.local", std::nullopt, "laptopcomputer", {}, {}, {}, {}, {}}},
      {R"({"displayName":"A","hostName":"a.local","symbolName":"s","supportsAppLaunch":"yes"})", std::nullopt},
      {R"({"displayName":"A","symbolName":"s"})", std::nullopt},
  });
  // startedAt must be a JSON number, which may be negative or fractional; ISO 8601 text and null
  // are refused. The reason must match a case name exactly, with no folding of capitals and no
  // trimming of spaces.
  expectDecodes<Interruption>({
      {R"({"reason":"appClosed","appName":"Notes","startedAt":1.5})",
       Interruption{Interruption::Reason::appClosed, "Notes", std::nullopt, std::nullopt,
                    Date::fromReferenceSeconds(1.5)}},
      {R"({"reason":"windowChanged","appName":"Notes","windowTitle":null,"startedAt":-10})",
       Interruption{Interruption::Reason::windowChanged, "Notes", std::nullopt, std::nullopt,
                    Date::fromReferenceSeconds(-10)}},
      {R"({"reason":"AppClosed","appName":"Notes","startedAt":0})", std::nullopt},
      {R"({"reason":"appclosed","appName":"Notes","startedAt":0})", std::nullopt},
      {R"({"reason":"appClosed ","appName":"Notes","startedAt":0})", std::nullopt},
      {R"({"reason":"appClosed","appName":"Notes","startedAt":"2001-01-01T00:00:00Z"})", std::nullopt},
      {R"({"reason":"appClosed","appName":"Notes","startedAt":null})", std::nullopt},
      {R"({"reason":"appClosed","appName":"Notes"})", std::nullopt},
      {R"({"reason":"appClosed","startedAt":0})", std::nullopt},
  });
  // The message is the only member here and it is required: neither an empty object nor null turns
  // into an empty text.
  expectDecodes<RemoteHostDisconnectMessage>({
      {R"({"message":"Bye."})", RemoteHostDisconnectMessage{"Bye."}},
      {R"({})", std::nullopt},
      {R"({"message":null})", std::nullopt},
  });
}

// JSON has no way to write NaN or infinity, so encoding gives no text at all for the message
// rather than a null or altered date.
TEST(HostStateMessagesTest, InterruptionWithNonFiniteDateIsNotSent) {
  for (double seconds : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Interruption m{Interruption::Reason::appClosed, "Notes", std::nullopt, std::nullopt, Date{seconds}};
    EXPECT_FALSE(encodeJson(m).has_value());
  }
}

TEST(HostStateMessagesTest, FractionalStartedAtIsWrittenAsTheSameDouble) {
  Interruption m{Interruption::Reason::appClosed, "Notes", std::nullopt, std::nullopt, Date{1740817800.123456789}};
  auto text = encodeJson(m);
  ASSERT_TRUE(text.has_value());
  // Compared exactly, not within a tolerance, and against the record's own value: the literal has
  // more digits than a double can hold, so only what the double really stores can be expected
  // back.
  EXPECT_EQ(Json::parse(*text)["startedAt"].get<double>(), m.startedAt.referenceSeconds());
}

}  // namespace
}  // namespace quillmere
