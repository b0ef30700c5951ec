/*
 * Covers the records for push registration, handoff targets and the handoff shortcut: their JSON
 * form, the texts they refuse and the way they read back. It also checks how a shortcut is turned
 * into display text in two styles. Two tests read stored fixture files, so a change that could no
 * longer load such data fails here.
 */
#include "protocol/HandoffRecords.h"

#include <functional>

#include <gtest/gtest.h>

#include "protocol/RecordFixtures.h"

namespace quillmere {
namespace {

// Both sides are compared as parsed JSON, so spacing and member order in the expected text do not
// matter. An empty optional is left out: a registration message without a registration is written
// as {}.
TEST(HandoffRecordsTest, GoldenJson) {
  struct Case {
    const char* name;
    Json actual;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"registration", toJson(PushRegistration{"h-1", "c2VjcmV0"}), R"({"handle":"h-1","secret":"c2VjcmV0"})"},
      {"register", toJson(RemotePushRegistrationMessage{PushRegistration{"h-1", "c2VjcmV0"}}),
       R"({"registration":{"handle":"h-1","secret":"c2VjcmV0"}})"},
      {"withdraw", toJson(RemotePushRegistrationMessage{}), R"({})"},
      {"unknown token", toJson(RemoteHandoffTargetMessage{"tok", std::nullopt, std::nullopt}), R"({"token":"tok"})"},
      {"window gone, application known", toJson(RemoteHandoffTargetMessage{"tok", std::nullopt, "Notes"}),
       R"({"token":"tok","applicationName":"Notes"})"},
      {"window found", toJson(RemoteHandoffTargetMessage{"tok", 4294967295u, "Notes"}),
       R"({"token":"tok","windowID":4294967295,"applicationName":"Notes"})"},
      {"default shortcut", toJson(HandoffShortcut::defaultShortcut()),
       R"({"keyCode":4,"modifierFlags":1835008,"keyLabel":"H"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json::parse(c.expected), c.actual) << c.name;
  }
}

// Wraps decoding in one common function type, so that a single table can hold rows for different
// records. Only success or failure is reported; decoded values are checked in the other tests.
template <class T>
std::function<bool(std::string_view)> decodes() {
  return [](std::string_view body) { return decodeJson<T>(body).ok(); };
}

// Integers are checked for sign, width and fraction: 4294967295 is accepted as a window number,
// while 4294967296, -1 and 7.5 are not. Null is fine for optional members but not for required
// ones such as the handle. The shortcut takes any key code or flag value that fits its type, and
// an empty label.
TEST(HandoffRecordsTest, DecodeTable) {
  struct Case {
    const char* name;
    std::function<bool(std::string_view)> decode;
    std::string body;
    bool ok;
  };
  const auto message = decodes<RemotePushRegistrationMessage>();
  const auto target = decodes<RemoteHandoffTargetMessage>();
  const auto shortcut = decodes<HandoffShortcut>();
  const std::vector<Case> cases = {
      {"register", message, R"({"registration":{"handle":"h","secret":"s"}})", true},
      {"registration without secret", message, R"({"registration":{"handle":"h"}})", false},
      {"secret a number", message, R"({"registration":{"handle":"h","secret":5}})", false},
      {"handle null", message, R"({"registration":{"handle":null,"secret":"s"}})", false},
      {"registration not an object", message, R"({"registration":"h"})", false},
      {"message not an object", message, R"([])", false},

      {"largest window number", target, R"({"token":"t","windowID":4294967295})", true},
      {"window number -1", target, R"({"token":"t","windowID":-1})", false},
      {"window number beyond 32 bits", target, R"({"token":"t","windowID":4294967296})", false},
      {"window number with fraction", target, R"({"token":"t","windowID":7.5})", false},
      {"window number as text", target, R"({"token":"t","windowID":"7"})", false},
      {"optional members null", target, R"({"token":"t","windowID":null,"applicationName":null})", true},
      {"application name a number", target, R"({"token":"t","applicationName":3})", false},
      {"token missing", target, R"({"windowID":7})", false},

      {"shortcut", shortcut, R"({"keyCode":0,"modifierFlags":0,"keyLabel":""})", true},
      {"every flag bit", shortcut, R"({"keyCode":4294967295,"modifierFlags":18446744073709551615,"keyLabel":"A"})",
       true},
      {"without key label", shortcut, R"({"keyCode":4,"modifierFlags":1835008})", false},
      {"key label a number", shortcut, R"({"keyCode":4,"modifierFlags":1835008,"keyLabel":4})", false},
      {"key code beyond 32 bits", shortcut, R"({"keyCode":4294967296,"modifierFlags":1835008,"keyLabel":"H"})", false},
      {"negative key code", shortcut, R"({"keyCode":-1,"modifierFlags":1835008,"keyLabel":"H"})", false},
      {"negative flags", shortcut, R"({"keyCode":4,"modifierFlags":-1,"keyLabel":"H"})", false},
      {"flags as text", shortcut, R"({"keyCode":4,"modifierFlags":"0x1C0000","keyLabel":"H"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(c.body), c.ok) << c.name;
  }
}

// A missing and a null registration both decode successfully to an empty one, which is the form a
// withdrawal is written in. That differs from a registration with missing parts, which is refused.
// Unknown members inside a registration are ignored.
TEST(HandoffRecordsTest, WithdrawalsAndRegistrations) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<PushRegistration> registration;
  };
  const std::vector<Case> cases = {
      {"empty object", R"({})", std::nullopt},
      {"null registration", R"({"registration":null})", std::nullopt},
      {"registration", R"({"registration":{"handle":"h","secret":"s","extra":1}})", PushRegistration{"h", "s"}},
  };
  for (const auto& c : cases) {
    auto decoded = decodeJson<RemotePushRegistrationMessage>(c.body);
    // Has to stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded->registration, c.registration) << c.name;
  }
  // Padded and unpadded secrets key the same signature but are different records.
  EXPECT_NE((PushRegistration{"h", "c2VjcmV0AA=="}), (PushRegistration{"h", "c2VjcmV0AA"}));
}

// Window number 0 is among the messages because it has to come back as a present value and not
// turn into an absent one.
TEST(HandoffRecordsTest, TargetMessageReadsBack) {
  const std::vector<RemoteHandoffTargetMessage> messages = {{"t", std::nullopt, std::nullopt},
                                                            {"t", std::nullopt, "Notes"},
                                                            {"t", 0u, "Notes"},
                                                            {"t", 4294967295u, "X"}};
  for (const auto& m : messages) {
    auto text = encodeJson(m);
    ASSERT_TRUE(text.has_value());
    // If decoding fails, the fallback is a default message, which does not equal any of the listed
    // ones, so the failure still shows.
    EXPECT_EQ(decodeJson<RemoteHandoffTargetMessage>(*text).valueOr({}), m) << *text;
  }
}

// The table fixes one order of modifiers for each style, whatever bits are set. For example,
// 0x1C0000 is 0x40000, 0x80000 and 0x100000 together and shows as ⌃⌥⌘; adding 0x20000 gives
// 0x1E0000 and puts ⇧ before ⌘.
TEST(HandoffRecordsTest, ShortcutDisplayString) {
  struct Case {
    std::uint64_t flags;
    const char* label;
    const char* display;
    // As the windows show it; phones get `display`.
    const char* desktop;
  };
  const std::vector<Case> cases = {
      {0x1C0000, "H", "⌃⌥⌘H", "Ctrl+Alt+Super+H"},
      {0x1E0000, "K", "⌃⌥⇧⌘K", "Ctrl+Alt+Shift+Super+K"},
      {0x120000, "T", "⇧⌘T", "Shift+Super+T"},
      {0x20000, "F5", "⇧F5", "Shift+F5"},
      {0x40000, "↑", "⌃↑", "Ctrl+↑"},
      // Caps lock and function bits are neither shown nor in the way.
      {0x10000, "A", "A", "A"},
      {0x800000, "A", "A", "A"},
      {0x810000 | 0x100000, "A", "⌘A", "Super+A"},
      {0, "", "", ""},
  };
  for (const auto& c : cases) {
    // The key code is 4 in every row although the labels differ, which shows that the text comes
    // from the label and the flags alone.
    EXPECT_EQ((HandoffShortcut{4, c.flags, c.label}.displayString()), c.display) << std::hex << c.flags;
    EXPECT_EQ((HandoffShortcut{4, c.flags, c.label}.desktopDisplayString()), c.desktop) << std::hex << c.flags;
  }
  EXPECT_EQ(HandoffShortcut::defaultShortcut().displayString(), "⌃⌥⌘H");
  EXPECT_EQ(HandoffShortcut::defaultShortcut().desktopDisplayString(), "Ctrl+Alt+Super+H");
}

TEST(HandoffRecordsTest, ShortcutDefaultAndEquality) {
  const HandoffShortcut standard = HandoffShortcut::defaultShortcut();
  EXPECT_EQ(standard.keyCode, 4u);
  EXPECT_EQ(standard.modifierFlags, 0x1C0000u);
  EXPECT_EQ(standard.keyLabel, "H");
  // The fallback differs from the default shortcut in every field, so a failed read cannot pass as
  // equal.
  EXPECT_EQ(fromJson<HandoffShortcut>(toJson(standard)).valueOr({5, 0, "X"}), standard);
  // Bits that play no part in display still make a different shortcut.
  EXPECT_NE((HandoffShortcut{4, 0x1C0000 | 0x10000, "H"}), standard);
}

// Reads the stored form, checks each field and then compares the rewritten JSON with the file.
// Comparing parsed values leaves the layout of the file free.
TEST(HandoffRecordsTest, StoredShortcutRoundTrip) {
  const std::string text = testing::readProtocolFixture("handoff-shortcut.json");
  auto shortcut = decodeJson<HandoffShortcut>(text);
  ASSERT_TRUE(shortcut.ok()) << text;
  EXPECT_EQ(*shortcut, (HandoffShortcut{17, 0x120000, "T"}));
  EXPECT_EQ(shortcut->displayString(), "⇧⌘T");
  EXPECT_EQ(toJson(*shortcut), Json::parse(text));
}

TEST(HandoffRecordsTest, StoredRegistrationsRoundTrip) {
  const std::string text = testing::readProtocolFixture("push-registrations.json");
  auto stored = parseJson(text);
  ASSERT_TRUE(stored.ok()) << text;

  PushRegistrations registrations;
  std::string error;
  // The registrations are a map and not a record, so the test calls the JsonValue reader and
  // writer directly. The reader fills its output argument and gives the reason for a failure in
  // error.
  ASSERT_TRUE(JsonValue<PushRegistrations>::read(*stored, registrations, error)) << error;
  const PushRegistrations expected = {
      {"6F1C2E0A-3B4D-4E5F-8A9B-0C1D2E3F4A5B", {"relay-handle-0001", "c2lnbmluZy1zZWNyZXQtb25l"}},
      {"1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9", {"relay-handle-0002", "c2lnbmluZy1zZWNyZXQtdHdvAA=="}},
  };
  // The keys are compared as they stand in the file, and secrets keep their padding or lack of it,
  // so writing the map again gives the same JSON.
  EXPECT_EQ(registrations, expected);
  EXPECT_EQ(JsonValue<PushRegistrations>::write(registrations), *stored);

  // Removing the last entry leaves an empty object, which reads back as no registrations.
  EXPECT_EQ(dumpJson(JsonValue<PushRegistrations>::write({})), "{}");

  struct Case {
    const char* name;
    const char* body;
  };
  // One bad entry makes the whole map unreadable, even next to a good one as in the first row;
  // entries are not skipped one by one.
  const std::vector<Case> unreadable = {
      {"an entry without secret", R"({"A":{"handle":"h","secret":"s"},"B":{"handle":"h"}})"},
      {"a null entry", R"({"A":null})"},
      {"an array", R"([{"handle":"h","secret":"s"}])"},
  };
  for (const auto& c : unreadable) {
    // A new map for each case keeps the rows independent of each other.
    PushRegistrations out;
    EXPECT_FALSE(JsonValue<PushRegistrations>::read(Json::parse(c.body), out, error)) << c.name;
  }
}

}  // namespace
}  // namespace quillmere
