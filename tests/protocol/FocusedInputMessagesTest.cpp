/*
 * Fixes the JSON form of the focused input message: which members appear for each source, how
 * rectangles are laid out and which texts are refused. The golden and decoding tables go through
 * the shared record helpers, and a separate test makes sure that rectangles with non-finite
 * numbers are not encoded.
 */
#include "protocol/FocusedInputMessages.h"

#include "RecordTables.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {
namespace {

using namespace recordtest;
using Focused = RemoteFocusedInputMessage;
using Source = RemoteFocusedInputMessage::Source;

// A rectangle is written as two pairs, position first and then size: 0.1, 0.2, 0, 0.03 becomes
// [[0.1,0.2],[0,0.03]]. Absent rectangles are left out, not written as null, and a width of 0 is
// kept as it is.
TEST(FocusedInputMessagesTest, GoldenJson) {
  expectGolden({
      golden("unavailable", Focused{12, std::nullopt, std::nullopt, Source::unavailable},
             R"({"windowID":12,"source":"unavailable"})"),
      golden("pointer", Focused{12, Rect{0.499, 0.25, 0.002, 0.004}, std::nullopt, Source::pointer},
             R"({"windowID":12,"normalizedFrame":[[0.499,0.25],[0.002,0.004]],"source":"pointer"})"),
      golden("caret in a text area",
             Focused{4294967295u, Rect{0.1, 0.2, 0, 0.03}, Rect{0, 0, 1, 1}, Source::accessibility},
             R"({"windowID":4294967295,"normalizedFrame":[[0.1,0.2],[0,0.03]],
                 "normalizedContainerFrame":[[0,0],[1,1]],"source":"accessibility"})"),
  });
}

// Both rectangles may be null or missing, but a given one must consist of exactly two pairs of
// numbers. An object, a flat list of four or a third pair is refused. Source names are
// case-sensitive, and windowID has to fit 32 bits, so 4294967296 is one too many.
TEST(FocusedInputMessagesTest, Decodes) {
  expectDecodes<Focused>({
      {R"({"windowID":0,"source":"unavailable","normalizedFrame":null,"normalizedContainerFrame":null})",
       Focused{0, std::nullopt, std::nullopt, Source::unavailable}},
      {R"({"windowID":3,"normalizedFrame":[[0.5,0.5],[0.1,0.1]],"source":"pointer"})",
       Focused{3, Rect{0.5, 0.5, 0.1, 0.1}, std::nullopt, Source::pointer}},
      {R"({"windowID":3,"normalizedFrame":{"x":0,"y":0,"width":1,"height":1},"source":"pointer"})", std::nullopt},
      {R"({"windowID":3,"normalizedFrame":[0,0,1,1],"source":"pointer"})", std::nullopt},
      {R"({"windowID":3,"normalizedFrame":[[0,0],[1]],"source":"pointer"})", std::nullopt},
      {R"({"windowID":3,"normalizedFrame":[[0,0],[1,1],[2,2]],"source":"pointer"})", std::nullopt},
      {R"({"windowID":3,"normalizedContainerFrame":[["0",0],[1,1]],"source":"accessibility"})", std::nullopt},
      {R"({"windowID":3,"source":"Pointer"})", std::nullopt},
      {R"({"windowID":3,"source":"keyboard"})", std::nullopt},
      {R"({"windowID":3})", std::nullopt},
      {R"({"windowID":-1,"source":"unavailable"})", std::nullopt},
      {R"({"windowID":4294967296,"source":"unavailable"})", std::nullopt},
      {R"({"source":"unavailable"})", std::nullopt},
  });
}

TEST(FocusedInputMessagesTest, NonFiniteRectangleIsNotSent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One record has the bad number in the frame and the other in the container, so that each
  // rectangle is checked on its own.
  for (const Focused& m : {Focused{1, Rect{nan, 0, 1, 1}, std::nullopt, Source::pointer},
                           Focused{1, Rect{0, 0, 0.1, 0.1}, Rect{0, 0, inf, 1}, Source::accessibility}}) {
    EXPECT_FALSE(encodeJson(m).has_value());
  }
}

}  // namespace
}  // namespace quillmere
