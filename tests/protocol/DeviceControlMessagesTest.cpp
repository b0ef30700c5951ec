/*
 * Pins the JSON form of the device controls message and of the actions inside it. Golden tables
 * fix what is written, and decoding tables fix which texts are accepted, with nullopt marking a
 * refusal. A last test covers a value that JSON cannot express, where encoding has to fail as a
 * whole.
 */
#include "protocol/DeviceControlMessages.h"

#include "RecordTables.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {
namespace {

using namespace recordtest;
using Action = RemoteDeviceAction;
using Controls = RemoteDeviceControlsMessage;

TEST(DeviceControlMessagesTest, GoldenJson) {
  // The four glyph bytes become eight base64 characters, padding included. The same action is
  // expected with a scale of 2.0 in one row and 2 in another, so the comparison is by numeric
  // value, not by text.
  Action home{0, "Home", "house", Bytes{0x89, 0x50, 0x4E, 0x47}, 2.0, 0};
  Action rotate{3, "Rotate Left", std::nullopt, std::nullopt, std::nullopt, 1};
  expectGolden({
      golden("action with glyph", home,
             R"({"index":0,"label":"Home","symbolName":"house","glyphPNGData":"iVBORw==","glyphScale":2.0,"group":0})"),
      golden("action without glyph", rotate, R"({"index":3,"label":"Rotate Left","group":1})"),
      golden("device-tool window", Controls{77, std::numeric_limits<std::uint64_t>::max(), {home, rotate}},
             R"({"windowID":77,"generation":18446744073709551615,"actions":[
                   {"index":0,"label":"Home","symbolName":"house","glyphPNGData":"iVBORw==","glyphScale":2,"group":0},
                   {"index":3,"label":"Rotate Left","group":1}]})"),
      golden("other window", Controls{77, 0, {}}, R"({"windowID":77,"generation":0,"actions":[]})"),
      golden("no window", Controls{0, 0, {}}, R"({"windowID":0,"generation":0,"actions":[]})"),
  });
}

// Index and group are signed and may be negative, while windowID and generation refuse negative
// numbers. Null counts as absent for the three optional glyph members, but the actions list has to
// be present and an array. Base64 is read strictly: missing padding or a trailing line break
// refuses the message, and one bad action is enough to refuse all of it.
TEST(DeviceControlMessagesTest, Decodes) {
  expectDecodes<Controls>({
      {R"({"windowID":5,"generation":2,"actions":[{"index":-3,"label":"","group":-1}]})",
       Controls{5, 2, {Action{-3, "", std::nullopt, std::nullopt, std::nullopt, -1}}}},
      {R"({"windowID":5,"generation":2,"actions":[{"index":0,"label":"L","symbolName":null,"glyphPNGData":null,
                                                   "glyphScale":null,"group":0}]})",
       Controls{5, 2, {Action{0, "L", std::nullopt, std::nullopt, std::nullopt, 0}}}},
      {R"({"windowID":5,"generation":2,"actions":[{"index":0,"label":"L","glyphPNGData":"AQID","glyphScale":1.5,
                                                   "group":0}]})",
       Controls{5, 2, {Action{0, "L", std::nullopt, Bytes{1, 2, 3}, 1.5, 0}}}},
      {R"({"windowID":5,"generation":2,"actions":[{"index":0,"label":"L","glyphPNGData":"AQI","group":0}]})",
       std::nullopt},
      {R"({"windowID":5,"generation":2,"actions":[{"index":0,"label":"L","glyphPNGData":"AQ==\n","group":0}]})",
       std::nullopt},
      {R"({"windowID":5,"generation":2,"actions":[{"index":0,"label":"L","glyphScale":"2","group":0}]})", std::nullopt},
      {R"({"windowID":5,"generation":2,"actions":[{"index":0.5,"label":"L","group":0}]})", std::nullopt},
      {R"({"windowID":5,"generation":2,"actions":[{"index":0,"label":"L"}]})", std::nullopt},
      {R"({"windowID":5,"generation":2,"actions":[{"index":0,"group":0}]})", std::nullopt},
      {R"({"windowID":5,"generation":2,"actions":[{"index":9223372036854775808,"label":"L","group":0}]})",
       std::nullopt},
      {R"({"windowID":5,"generation":-1,"actions":[]})", std::nullopt},
      {R"({"windowID":5,"generation":2})", std::nullopt},
      {R"({"windowID":5,"generation":2,"actions":null})", std::nullopt},
      {R"({"windowID":-5,"generation":2,"actions":[]})", std::nullopt},
  });
}

// JSON has no notation for infinity. The bad number sits inside a nested action, so this also
// shows that the failure reaches the outer encodeJson call instead of producing a partial message.
TEST(DeviceControlMessagesTest, NonFiniteGlyphScaleIsNotSent) {
  Controls m{1, 1, {Action{0, "L", std::nullopt, Bytes{1}, std::numeric_limits<double>::infinity(), 0}}};
  EXPECT_FALSE(encodeJson(m).has_value());
}

}  // namespace
}  // namespace quillmere
