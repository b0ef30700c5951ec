/*
 * Checks the JSON form of control messages and what the host reads out of them. Two messages
 * anchor the tests: kMinimal, with just the required members, and messageWithEveryMember(), with
 * the optional ones filled in as well. The tables change a copy of the minimal JSON by a member or
 * two, decode it and write it back, so a failure points at that change. The full message serves
 * the golden test and the last test, where control::decode turns one message into a different
 * command for each kind listed.
 */
#include "protocol/RemoteControlMessage.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "protocol/ControlCommands.h"

namespace quillmere {
namespace {

using MessageKind = RemoteControlMessage::Kind;
using Modifier = RemoteControlMessage::Modifier;

// Holds the required members and nothing else, with zeros for the numbers. It must equal what a
// default message with this kind writes, and the tests that build on it rely on it decoding as it
// stands.
constexpr const char* kMinimal =
    R"({"kind":"wakeDisplay","normalizedX":0,"normalizedY":0,"sequenceNumber":0,"scrollDeltaX":0,"scrollDeltaY":0})";

// The values are picked to be told apart and do not form a message a client would send. The two
// generations are 9 and 4 and the coordinates differ, so fields swapped in the encoder, the
// decoder or control::decode show up as a mismatch. The golden JSON and the command table below
// repeat these values and have to change along with them.
RemoteControlMessage messageWithEveryMember() {
  RemoteControlMessage m;
  m.kind = MessageKind::performDeviceAction;
  // The fractions used here, such as 0.25, 1.5 and 12.5, are exact in binary, so they can be
  // compared for equality after a trip through text.
  m.normalizedX = 0.25;
  m.normalizedY = 1.5;
  m.sequenceNumber = std::numeric_limits<std::uint64_t>::max();
  m.text = "héllo";
  m.key = RemoteControlMessage::Key::returnKey;
  m.modifiers = std::vector{Modifier::command, Modifier::shift};
  m.windowID = 4294967295u;
  m.scrollDeltaX = -3;
  m.scrollDeltaY = 12.5;
  m.scrollPhase = RemoteControlMessage::ScrollPhase::momentumChanged;
  m.menuItemID = "File/Open";
  m.menuGeneration = 9;
  m.networkProfile = RemoteControlMessage::NetworkProfile::cellular;
  m.simulatorRotation = RemoteControlMessage::SimulatorRotationDirection::right;
  m.windowWidthScale = 0.5;
  m.windowHeightScale = 2;
  // False and not true, to show that a set flag is written even when its value is false.
  m.rememberWindowSize = false;
  m.bundleIdentifier = "org.example.editor";
  m.handoffToken = "tok";
  m.deviceActionIndex = -2;
  m.deviceControlsGeneration = 4;
  m.deviceActionLabel = "Home";
  m.deviceIdentifier = "dev-1";
  return m;
}

TEST(RemoteControlMessageTest, WritesEveryFieldUnderItsName) {
  const RemoteControlMessage m = messageWithEveryMember();

  const Json expected = Json::parse(R"({
    "kind": "performDeviceAction", "normalizedX": 0.25, "normalizedY": 1.5,
    "sequenceNumber": 18446744073709551615, "text": "héllo", "key": "returnKey",
    "modifiers": ["command", "shift"], "windowID": 4294967295, "scrollDeltaX": -3, "scrollDeltaY": 12.5,
    "scrollPhase": "momentumChanged", "menuItemID": "File/Open", "menuGeneration": 9,
    "networkProfile": "cellular", "simulatorRotation": "right", "windowWidthScale": 0.5,
    "windowHeightScale": 2, "rememberWindowSize": false, "bundleIdentifier": "org.example.editor",
    "handoffToken": "tok", "deviceActionIndex": -2, "deviceControlsGeneration": 4,
    "deviceActionLabel": "Home", "deviceIdentifier": "dev-1"})");
  // The expected text spells some floating-point fields as whole numbers, such as 2 for
  // windowHeightScale. The comparison goes by numeric value, so 2 equals the 2.0 that the record
  // holds.
  EXPECT_EQ(toJson(m), expected);

  // Decoding starts from the hand-written JSON and not from the encoder's output, so a member
  // misnamed in the same way on both sides cannot cancel out.
  auto decoded = fromJson<RemoteControlMessage>(expected);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, m);
}

TEST(RemoteControlMessageTest, LeavesOutAbsentFieldsAndAlwaysWritesTheSixRequiredOnes) {
  // Just the kind is set, so this also pins the defaults: the coordinates, scroll deltas and
  // sequence number start at zero, and the optional members start out absent.
  RemoteControlMessage m;
  m.kind = MessageKind::wakeDisplay;
  EXPECT_EQ(toJson(m), Json::parse(kMinimal));
}

TEST(RemoteControlMessageTest, EveryKindTravelsAsItsCaseName) {
  // Listed in declaration order, because the loop compares each decoded kind with its index:
  // keyChord has to be 6 and selectDevice 24. A kind inserted in the middle needs its name at the
  // same place here.
  const std::vector<std::string> names = {"pointerDown",
                                          "pointerMove",
                                          "pointerUp",
                                          "scroll",
                                          "textInput",
                                          "keyPress",
                                          "keyChord",
                                          "requestWindowList",
                                          "selectWindow",
                                          "startStream",
                                          "requestKeyFrame",
                                          "requestMenuTree",
                                          "performMenuItem",
                                          "requestFocusedInput",
                                          "pasteText",
                                          "rotateSimulator",
                                          "wakeDisplay",
                                          "resizeWindow",
                                          "restoreWindowSize",
                                          "searchInstalledApps",
                                          "launchApp",
                                          "resolveHandoff",
                                          "requestDeviceControls",
                                          "performDeviceAction",
                                          "selectDevice"};
  // A new kind raises this count along with the list.
  ASSERT_EQ(names.size(), 25u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Each round starts from a fresh minimal body. The kind is the sole change, which shows that
    // no kind demands further members at this stage: selectWindow decodes even without a windowID.
    Json body = Json::parse(kMinimal);
    body["kind"] = names[i];
    auto decoded = fromJson<RemoteControlMessage>(body);
    ASSERT_TRUE(decoded) << names[i];
    EXPECT_EQ(static_cast<std::size_t>(decoded->kind), i) << names[i];
    EXPECT_EQ(caseName(decoded->kind), names[i]);
    EXPECT_EQ(toJson(*decoded), body) << names[i];
  }
}

TEST(RemoteControlMessageTest, EnumerationsOtherThanKindTravelAsTheirCaseNames) {
  struct Case {
    const char* member;
    std::vector<std::string> names;
  };
  // Just the spelling is checked here, by writing the decoded message back and comparing the whole
  // body. Unlike the kinds, the order of the names carries no meaning.
  const std::vector<Case> cases = {
      {"key", {"deleteBackward", "returnKey", "tab", "escape", "leftArrow", "rightArrow", "upArrow", "downArrow"}},
      {"scrollPhase", {"began", "changed", "ended", "cancelled", "momentumBegan", "momentumChanged", "momentumEnded"}},
      {"networkProfile", {"standard", "cellular"}},
      {"simulatorRotation", {"left", "right"}},
  };
  for (const auto& c : cases) {
    for (const auto& name : c.names) {
      Json body = Json::parse(kMinimal);
      body[c.member] = name;
      auto decoded = fromJson<RemoteControlMessage>(body);
      ASSERT_TRUE(decoded) << c.member << "=" << name;
      EXPECT_EQ(toJson(*decoded), body) << c.member << "=" << name;
    }
  }
  // Modifiers travel as an array, so they do not fit the one-name-per-member loop above.
  Json body = Json::parse(kMinimal);
  body["modifiers"] = Json::parse(R"(["shift", "control", "option", "command"])");
  auto decoded = fromJson<RemoteControlMessage>(body);
  ASSERT_TRUE(decoded);
  // The list keeps the order in which it was sent. The extra parentheses are needed because the
  // macro would otherwise split its arguments at the commas inside the braces.
  EXPECT_EQ(decoded->modifiers, (std::vector{Modifier::shift, Modifier::control, Modifier::option, Modifier::command}));
}

// Each case sets one member of the minimal message (or removes it when `value` is null) and says
// whether the message decodes and, if so, how that member is written back (nullptr: left out).
struct MemberCase {
  const char* member;
  // JSON text, so the string "null" sets the member to JSON null, while a null pointer takes the
  // member out. The two differ for the reader and both occur in the table.
  const char* value;
  bool decodes;
  // Has a meaning just for rows that decode. It may differ from the value sent, as when 1e3 comes
  // back as 1000.
  const char* writtenBack = nullptr;
};

TEST(RemoteControlMessageTest, DecodeTable) {
  // Integer members accept a number whose value is whole, however it is spelled: 1.0 is a valid
  // windowID and 1e3 a valid sequence number, but 1.5 is refused. The limits are tested on both
  // sides: 4294967295 fits 32 bits and 4294967296 does not, and 9223372036854775807 fits a signed
  // 64-bit index while one more does not. Null in an optional member reads as absent and is left
  // out when written, whereas an empty list or an empty string is a value and is kept.
  const std::vector<MemberCase> cases = {
      // The six fields that are always present: missing or null fails.
      {"kind", nullptr, false},
      {"normalizedX", nullptr, false},
      {"normalizedY", nullptr, false},
      {"sequenceNumber", nullptr, false},
      {"scrollDeltaX", nullptr, false},
      {"scrollDeltaY", nullptr, false},
      {"kind", "null", false},
      {"normalizedX", "null", false},
      {"sequenceNumber", "null", false},
      {"scrollDeltaY", "null", false},
      // Kind spelling is exact.
      {"kind", R"("PointerDown")", false},
      {"kind", R"("pointerdown")", false},
      {"kind", R"("control")", false},
      {"kind", R"("")", false},
      {"kind", "0", false},
      {"kind", R"("pointerDown")", true, R"("pointerDown")"},
      // Coordinates are not limited to the picture; they must be finite numbers.
      {"normalizedX", "1.5", true, "1.5"},
      {"normalizedY", "-3", true, "-3"},
      {"normalizedX", "1e308", true, "1e308"},
      {"normalizedX", R"("0.5")", false},
      {"normalizedX", "true", false},
      {"scrollDeltaX", "[1]", false},
      // Unsigned 64-bit.
      {"sequenceNumber", "18446744073709551615", true, "18446744073709551615"},
      {"sequenceNumber", "18446744073709551616", false},
      {"sequenceNumber", "-1", false},
      {"sequenceNumber", "1.5", false},
      {"sequenceNumber", "1e3", true, "1000"},
      {"sequenceNumber", R"("1")", false},
      {"menuGeneration", "18446744073709551615", true, "18446744073709551615"},
      {"menuGeneration", "-1", false},
      {"deviceControlsGeneration", "0.5", false},
      {"deviceControlsGeneration", "null", true, nullptr},
      // The window number is unsigned 32-bit.
      {"windowID", "0", true, "0"},
      {"windowID", "4294967295", true, "4294967295"},
      {"windowID", "4294967296", false},
      {"windowID", "-1", false},
      {"windowID", "1.5", false},
      {"windowID", "1.0", true, "1"},
      {"windowID", R"("7")", false},
      {"windowID", "null", true, nullptr},
      // Signed 64-bit.
      {"deviceActionIndex", "-1", true, "-1"},
      {"deviceActionIndex", "9223372036854775807", true, "9223372036854775807"},
      {"deviceActionIndex", "-9223372036854775808", true, "-9223372036854775808"},
      {"deviceActionIndex", "9223372036854775808", false},
      {"deviceActionIndex", "2.5", false},
      // Optional enumerations: exact case names, null means absent.
      {"key", R"("returnKey")", true, R"("returnKey")"},
      {"key", R"("return")", false},
      {"key", R"("ReturnKey")", false},
      {"scrollPhase", R"("Began")", false},
      {"scrollPhase", "null", true, nullptr},
      {"networkProfile", R"("wifi")", false},
      {"simulatorRotation", R"("up")", false},
      // Modifier lists: an empty list is kept as given.
      {"modifiers", "[]", true, "[]"},
      {"modifiers", R"(["command", "command"])", true, R"(["command", "command"])"},
      {"modifiers", R"(["Command"])", false},
      {"modifiers", R"([null])", false},
      {"modifiers", R"("command")", false},
      {"modifiers", "null", true, nullptr},
      // Other optional members.
      {"text", "null", true, nullptr},
      {"text", R"("")", true, R"("")"},
      {"text", "5", false},
      {"rememberWindowSize", "true", true, "true"},
      {"rememberWindowSize", "1", false},
      {"rememberWindowSize", R"("true")", false},
      {"windowWidthScale", "0", true, "0"},
      {"windowWidthScale", R"("2")", false},
      {"handoffToken", "{}", false},
      {"deviceIdentifier", "[]", false},
      // Members a newer client may add are ignored.
      {"futureField", R"({"a": [1, 2]})", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " = " + (c.value ? c.value : "(missing)"));
    Json body = Json::parse(kMinimal);
    if (c.value) {
      body[c.member] = Json::parse(c.value);
    } else {
      body.erase(c.member);
    }
    auto decoded = fromJson<RemoteControlMessage>(body);
    ASSERT_EQ(decoded.ok(), c.decodes) << (decoded ? std::string() : decoded.error().message);
    if (!decoded) continue;
    Json written = toJson(*decoded);
    if (c.writtenBack) {
      // The member has to be present before it is indexed, because indexing this non-const object
      // with an unknown name would add the member.
      ASSERT_TRUE(written.contains(c.member));
      EXPECT_EQ(written[c.member], Json::parse(c.writtenBack));
    } else {
      // Covers optional members sent as null and also futureField, which is accepted on reading
      // but has no place in the record to be written back from.
      EXPECT_FALSE(written.contains(c.member));
    }
  }
}

TEST(RemoteControlMessageTest, OnlyObjectsDecode) {
  // The string row carries a valid kind name, to show that a bare name is not taken for a message.
  for (const char* body : {"[]", "null", "\"wakeDisplay\"", "0", "true"}) {
    EXPECT_FALSE(fromJson<RemoteControlMessage>(Json::parse(body))) << body;
  }
}

TEST(RemoteControlMessageTest, ChordFactoriesBuildTheHostsOwnChords) {
  // A text chord fills in text and leaves key out, and the key chord below does the reverse. Whole
  // objects are compared, so a factory that set both would fail.
  EXPECT_EQ(toJson(RemoteControlMessage::makeTextChord("v", {Modifier::command}, 7)), Json::parse(R"({
    "kind": "keyChord", "normalizedX": 0, "normalizedY": 0, "sequenceNumber": 7, "text": "v",
    "modifiers": ["command"], "scrollDeltaX": 0, "scrollDeltaY": 0})"));
  EXPECT_EQ(toJson(RemoteControlMessage::makeKeyChord(RemoteControlMessage::Key::leftArrow, {Modifier::command}, 3)),
            Json::parse(R"({
    "kind": "keyChord", "normalizedX": 0, "normalizedY": 0, "sequenceNumber": 3, "key": "leftArrow",
    "modifiers": ["command"], "scrollDeltaX": 0, "scrollDeltaY": 0})"));
  // No modifiers is written as no list, never as [].
  EXPECT_FALSE(RemoteControlMessage::makeTextChord("a", {}, 1).modifiers.has_value());
  EXPECT_FALSE(RemoteControlMessage::makeKeyChord(RemoteControlMessage::Key::tab, {}, 1).modifiers.has_value());
}

TEST(RemoteControlMessageTest, NonFiniteNumbersAreNotSent) {
  // JSON has no spelling for infinity or NaN, so the encoder returns nothing instead of a body the
  // other side could not read.
  for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    RemoteControlMessage m;
    m.normalizedX = bad;
    EXPECT_FALSE(encodeJson(m).has_value());
    // A separate message, so that the bad value in an optional member is the sole cause of the
    // refusal; the first message covers a required member.
    RemoteControlMessage scaled;
    scaled.windowWidthScale = bad;
    EXPECT_FALSE(encodeJson(scaled).has_value());
  }
}

TEST(RemoteControlMessageTest, KindsReadTheirFieldsAlike) {
  struct Case {
    // A JSON object merged over the minimal message, so "{}" tests the defaults.
    const char* extra;  // members added to a minimal message
    std::vector<Modifier> modifiers;
    std::optional<std::string> chordCharacter;
    RemoteControlMessage::NetworkProfile profile;
    std::optional<std::pair<double, double>> scales;
    std::string query;
  };
  using NP = RemoteControlMessage::NetworkProfile;
  // chordCharacter counts characters as a reader sees them: "ab" gives none, while e with a
  // combining accent is two code points but one character. A key next to the text also gives none,
  // as in the row with "x" and tab. resizeScales needs both factors, each above zero: 0.5 and 2
  // give a pair, but 0 with 2, 1 with -1, or a lone width give nothing. searchQuery trims the
  // ends, including line breaks and the no-break space U+00A0, so the padded Safari row gives
  // "Safari".
  const std::vector<Case> cases = {
      {"{}", {}, std::nullopt, NP::standard, std::nullopt, ""},
      {R"({"modifiers": []})", {}, std::nullopt, NP::standard, std::nullopt, ""},
      {R"({"modifiers": ["option"], "text": "k"})", {Modifier::option}, "k", NP::standard, std::nullopt, "k"},
      {R"({"text": "ab"})", {}, std::nullopt, NP::standard, std::nullopt, "ab"},
      {R"({"text": ""})", {}, std::nullopt, NP::standard, std::nullopt, ""},
      {"{\"text\": \"e\u0301\"}", {}, "e\u0301", NP::standard, std::nullopt, "e\u0301"},
      // A flag is two code points and one character.
      {"{\"text\": \"\U0001F1EB\U0001F1F7\"}",
       {},
       "\U0001F1EB\U0001F1F7",
       NP::standard,
       std::nullopt,
       "\U0001F1EB\U0001F1F7"},
      {R"({"text": "x", "key": "tab"})", {}, std::nullopt, NP::standard, std::nullopt, "x"},
      {"{\"text\": \" \\t Safari \\n\\u00a0\"}", {}, std::nullopt, NP::standard, std::nullopt, "Safari"},
      {R"({"networkProfile": "cellular"})", {}, std::nullopt, NP::cellular, std::nullopt, ""},
      {R"({"windowWidthScale": 0.5, "windowHeightScale": 2})", {}, std::nullopt, NP::standard, std::pair{0.5, 2.0}, ""},
      {R"({"windowWidthScale": 0, "windowHeightScale": 2})", {}, std::nullopt, NP::standard, std::nullopt, ""},
      {R"({"windowWidthScale": 1, "windowHeightScale": -1})", {}, std::nullopt, NP::standard, std::nullopt, ""},
      {R"({"windowWidthScale": 1})", {}, std::nullopt, NP::standard, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    Json body = Json::parse(kMinimal);
    // Merging adds or replaces members one by one and leaves the required ones from the minimal
    // body in place.
    body.update(Json::parse(c.extra));
    auto decoded = fromJson<RemoteControlMessage>(body);
    ASSERT_TRUE(decoded) << decoded.error().message;
    // A missing list and an empty one give the same result here, although the record itself keeps
    // them apart when it is written back.
    EXPECT_EQ(decoded->modifierList(), c.modifiers);
    EXPECT_EQ(decoded->chordCharacter(), c.chordCharacter);
    // An absent profile reads as standard, so callers need not deal with a missing value.
    EXPECT_EQ(decoded->effectiveNetworkProfile(), c.profile);
    EXPECT_EQ(decoded->resizeScales(), c.scales);
    EXPECT_EQ(decoded->searchQuery(), c.query);
  }
}

TEST(RemoteControlMessageTest, EachKindDecodesIntoItsOwnStructWithWhatItReads) {
  const RemoteControlMessage full = messageWithEveryMember();
  // The message keeps its optional members whatever the kind, so a command that read the wrong
  // field would carry a visible wrong value instead of an empty one.
  auto ofKind = [&](MessageKind kind) {
    RemoteControlMessage message = full;
    message.kind = kind;
    return message;
  };
  // What the input path reads, and nothing else of the message.
  auto inputOf = [&](MessageKind kind) {
    // Built field by field from the full message. Members with no counterpart here, such as
    // windowID or menuItemID, are present in the message but must not affect the result.
    control::Input input;
    input.kind = kind;
    input.normalizedX = full.normalizedX;
    input.normalizedY = full.normalizedY;
    input.sequenceNumber = full.sequenceNumber;
    input.text = full.text;
    input.key = full.key;
    // The input carries a plain list, so an absent list and an empty one look the same to whoever
    // handles it.
    input.modifiers = full.modifierList();
    input.scrollDeltaX = full.scrollDeltaX;
    input.scrollDeltaY = full.scrollDeltaY;
    return input;
  };
  using NP = RemoteControlMessage::NetworkProfile;
  // Equals the sequence number of the full message. It appears in the rows for pasteText,
  // rotateSimulator, searchInstalledApps and launchApp, whose commands carry that number along;
  // selectWindow, for one, does not.
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  // Some fields serve more than one kind: text is the text to paste in one command and the query
  // in another, and windowID goes to both selectWindow and selectDevice. The generation is where a
  // mix-up is easiest: performMenuItem takes the menu's 9, performDeviceAction the device
  // controls' 4.
  const std::vector<std::pair<MessageKind, control::Command>> cases = {
      {MessageKind::pointerDown, inputOf(MessageKind::pointerDown)},
      {MessageKind::scroll, inputOf(MessageKind::scroll)},
      {MessageKind::keyChord, inputOf(MessageKind::keyChord)},
      {MessageKind::requestWindowList, control::RequestWindowList{}},
      {MessageKind::selectWindow, control::SelectWindow{4294967295u}},
      {MessageKind::startStream, control::StartStream{NP::cellular}},
      {MessageKind::requestKeyFrame, control::RequestKeyFrame{}},
      {MessageKind::requestMenuTree, control::RequestMenuTree{}},
      {MessageKind::performMenuItem, control::PerformMenuItem{"File/Open", 9}},
      {MessageKind::requestFocusedInput, control::RequestFocusedInput{}},
      {MessageKind::pasteText, control::PasteText{"héllo", kLast}},
      {MessageKind::rotateSimulator,
       control::RotateSimulator{RemoteControlMessage::SimulatorRotationDirection::right, kLast}},
      {MessageKind::wakeDisplay, control::WakeDisplay{}},
      {MessageKind::resizeWindow, control::ResizeWindow{std::pair{0.5, 2.0}, false}},
      {MessageKind::restoreWindowSize, control::RestoreWindowSize{}},
      {MessageKind::searchInstalledApps, control::SearchInstalledApps{"héllo", kLast}},
      {MessageKind::launchApp, control::LaunchApp{"org.example.editor", kLast}},
      {MessageKind::resolveHandoff, control::ResolveHandoff{"tok"}},
      {MessageKind::requestDeviceControls, control::RequestDeviceControls{}},
      {MessageKind::performDeviceAction, control::PerformDeviceAction{-2, "Home", 4}},
      {MessageKind::selectDevice, control::SelectDevice{4294967295u, "dev-1"}},
  };
  for (const auto& [kind, expected] : cases) {
    SCOPED_TRACE(caseName(kind));
    // Kinds without fields, such as requestWindowList and wakeDisplay, can be told apart just by
    // which struct comes back, so for them the comparison is a check of that choice.
    EXPECT_TRUE(control::decode(ofKind(kind)) == expected);
  }
}

}  // namespace
}  // namespace quillmere
