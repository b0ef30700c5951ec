/*
 * Checks that a clipboard message keeps its text and sequence number through JSON and that
 * malformed bodies are refused. The golden test compares both directions with one fixed text, the
 * table varies a single body at a time, and the last test sends bytes that are not valid UTF-8
 * through the encoder and back.
 */
#include "protocol/RemoteClipboardMessage.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quillmere {
namespace {

TEST(RemoteClipboardMessageTest, GoldenJson) {
  RemoteClipboardMessage m;
  m.text = "line one\nline two ✓";
  // The largest value shows that the number stays a 64-bit integer on the way: a double cannot
  // hold it exactly and would round it to 2^64.
  m.sequenceNumber = std::numeric_limits<std::uint64_t>::max();
  const Json expected = Json::parse(
      R"({"kind": "plainText", "text": "line one\nline two ✓", "sequenceNumber": 18446744073709551615})");
  EXPECT_EQ(toJson(m), expected);
  auto decoded = fromJson<RemoteClipboardMessage>(expected);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, m);
}

TEST(RemoteClipboardMessageTest, DecodeTable) {
  struct Case {
    const char* body;
    bool decodes;
    const char* text = "";
    std::uint64_t sequenceNumber = 0;
  };
  // A number is judged by its value and not its spelling: 1.0 reads as 1, while 1.5 and the string
  // "1" are refused. Empty text is valid, but missing or null text is not, and an unknown member
  // such as html is ignored.
  const std::vector<Case> cases = {
      {R"({"kind": "plainText", "text": "hi", "sequenceNumber": 1})", true, "hi", 1},
      {R"({"kind": "plainText", "text": "", "sequenceNumber": 0})", true, "", 0},
      {R"({"kind": "plainText", "text": "x", "sequenceNumber": 1.0})", true, "x", 1},
      {R"({"kind": "plainText", "text": "x", "sequenceNumber": 18446744073709551615})", true, "x",
       std::numeric_limits<std::uint64_t>::max()},
      {R"({"kind": "plainText", "text": "x", "sequenceNumber": 2, "html": "<b>x</b>"})", true, "x", 2},
      {R"({"kind": "plainText", "text": "x", "sequenceNumber": 18446744073709551616})", false},
      {R"({"kind": "plainText", "text": "x", "sequenceNumber": -1})", false},
      {R"({"kind": "plainText", "text": "x", "sequenceNumber": 1.5})", false},
      {R"({"kind": "plainText", "text": "x", "sequenceNumber": "1"})", false},
      {R"({"kind": "plainText", "text": "x", "sequenceNumber": null})", false},
      {R"({"kind": "plainText", "text": "x"})", false},
      {R"({"kind": "plainText", "sequenceNumber": 1})", false},
      {R"({"kind": "plainText", "text": null, "sequenceNumber": 1})", false},
      {R"({"kind": "plainText", "text": 7, "sequenceNumber": 1})", false},
      {R"({"text": "x", "sequenceNumber": 1})", false},
      {R"({"kind": "PlainText", "text": "x", "sequenceNumber": 1})", false},
      {R"({"kind": "rtf", "text": "x", "sequenceNumber": 1})", false},
      {R"({"kind": null, "text": "x", "sequenceNumber": 1})", false},
      {R"(["plainText", "x", 1])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = decodeJson<RemoteClipboardMessage>(c.body);
    ASSERT_EQ(decoded.ok(), c.decodes) << (decoded ? std::string() : decoded.error().message);
    if (!decoded) continue;
    EXPECT_EQ(decoded->kind, RemoteClipboardMessage::ContentKind::plainText);
    EXPECT_EQ(decoded->text, c.text);
    EXPECT_EQ(decoded->sequenceNumber, c.sequenceNumber);
  }
}

TEST(RemoteClipboardMessageTest, PasteboardTextThatIsNotUtf8IsStillSent) {
  RemoteClipboardMessage m;
  // The literal is split because a hex escape takes as many hex digits as follow, and the b would
  // become part of \xff. The length of 4 counts the bytes a, ff, b and c3.
  m.text = std::string(
      "a\xff"
      "b\xc3",
      4);
  m.sequenceNumber = 3;
  auto encoded = encodeJson(m);
  ASSERT_TRUE(encoded.has_value());
  auto decoded = decodeJson<RemoteClipboardMessage>(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().message;
  // Each bad byte becomes one replacement character: ff is not valid anywhere in UTF-8, and c3
  // lacks the byte that should follow it.
  EXPECT_EQ(decoded->text, "a\uFFFDb\uFFFD");
  EXPECT_EQ(decoded->sequenceNumber, 3u);
}

}  // namespace
}  // namespace quillmere
