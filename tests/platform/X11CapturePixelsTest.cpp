#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/linux/X11CapturePixels.h"

namespace quillmere::x11capture {
namespace {

std::uint32_t wordAt(const std::vector<std::uint8_t>& bytes, std::size_t index) {
  std::uint32_t word = 0;
  std::memcpy(&word, bytes.data() + index * 4, 4);
  return word;
}

// Every whole pixel of the count is made opaque with its colour kept, in lanes of four and in the
// pixels after them, and nothing past the count is touched; in place too.
TEST(X11CapturePixelsTest, OpaqueCopySetsEveryAlphaItCopies) {
  const std::vector<std::uint32_t> source = {0x00112233, 0x7f445566, 0xff778899, 0x01aabbcc, 0x00ddeeff,
                                             0x80010203, 0x00040506, 0x12070809, 0x340a0b0c};
  for (std::size_t pixels : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                             std::size_t{8}, std::size_t{9}}) {
    for (bool inPlace : {false, true}) {
      SCOPED_TRACE(testing::Message() << pixels << " pixels" << (inPlace ? " in place" : ""));
      std::vector<std::uint8_t> from(source.size() * 4);
      std::memcpy(from.data(), source.data(), from.size());
      std::vector<std::uint8_t> target(from.size(), 0x5a);
      if (inPlace) {
        copyOpaque(from.data(), from.data(), pixels * 4);
      } else {
        copyOpaque(target.data(), from.data(), pixels * 4);
      }
      const std::vector<std::uint8_t>& result = inPlace ? from : target;
      for (std::size_t i = 0; i < source.size(); ++i) {
        const std::uint32_t untouched = inPlace ? source[i] : 0x5a5a5a5a;
        EXPECT_EQ(wordAt(result, i), i < pixels ? (source[i] | 0xff000000u) : untouched) << "pixel " << i;
      }
    }
  }
}

// The pointer lands where it is over the window, blended over the window's pixels by its own
// (premultiplied) alpha, and nowhere outside the picture.
TEST(X11CapturePixelsTest, PointerIsDrawnWhereItOverlapsTheWindow) {
  constexpr std::uint32_t kPaper = 0xff326496;  // B 0x96, G 0x64, R 0x32
  struct Case {
    const char* name;
    std::int32_t x, y;  // the pointer's top-left corner, root coordinates
    std::vector<std::uint32_t> argb;
    std::int32_t width;
    // Expected picture, 4 x 3, row by row.
    std::vector<std::uint32_t> expected;
  };
  const std::uint32_t P = kPaper;
  // Half-covered by a premultiplied 50 % grey: each channel is 0x40 + paper * 127 / 255.
  const std::uint32_t half = 0xff000000u | (std::uint32_t(0x40 + (0x32 * 127 + 127) / 255) << 16) |
                             (std::uint32_t(0x40 + (0x64 * 127 + 127) / 255) << 8) |
                             std::uint32_t(0x40 + (0x96 * 127 + 127) / 255);
  const std::vector<Case> cases = {
      {"inside", 101, 51, {0xff112233, 0x00000000}, 2, {P, P, P, P, P, 0xff112233, P, P, P, P, P, P}},
      {"translucent", 102, 52, {0x80404040}, 1, {P, P, P, P, P, P, P, P, P, P, half, P}},
      {"over the top-left corner",
       99,
       49,
       {0xff0000ff, 0xff0000ff, 0xff0000ff, 0xffff0000},
       2,
       {0xffff0000, P, P, P, P, P, P, P, P, P, P, P}},
      {"over the bottom-right corner",
       103,
       52,
       {0xff00ff00, 0xff0000ff, 0xff0000ff, 0xff0000ff},
       2,
       {P, P, P, P, P, P, P, P, P, P, P, 0xff00ff00}},
      {"beside", 104, 50, {0xff00ff00}, 1, {P, P, P, P, P, P, P, P, P, P, P, P}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> words(12, kPaper);
    std::vector<std::uint8_t> pixels(words.size() * 4);
    std::memcpy(pixels.data(), words.data(), pixels.size());
    RawPicture picture{4, 3, 16, pixels.data(), false};
    CursorPicture cursor{c.x, c.y, c.width, std::int32_t(c.argb.size()) / c.width, c.argb, 1};
    drawCursor(picture, Rect{100, 50, 4, 3}, cursor);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(wordAt(pixels, i), c.expected[i]) << "pixel " << i % 4 << ", " << i / 4;
    }
  }
}

// The rows a read takes hold every changed rectangle, whole rows, within the window.
TEST(X11CapturePixelsTest, RowsOfChangesCoverEveryChangedRectangle) {
  struct Case {
    const char* name;
    std::vector<Rect> changed;
    RowSpan expected;
  };
  const std::vector<Case> cases = {
      {"one rectangle", {{10, 20, 5, 30}}, {20, 30}},
      {"fractional edges", {{0, 2.5, 10, 1}}, {2, 2}},
      {"two apart", {{0, 5, 1, 1}, {0, 70, 3, 4}}, {5, 69}},
      {"past the bottom", {{0, 90, 10, 40}}, {90, 10}},
      {"above the top", {{0, -5, 10, 8}}, {0, 3}},
      {"nothing", {}, {100, 0}},
      {"one wholly below", {{0, 5, 1, 1}, {0, 100, 10, 10}}, {5, 1}},
      {"one wholly above", {{0, -20, 10, 20}, {0, 50, 1, 1}}, {50, 1}},
      {"only outside", {{0, -20, 10, 8}, {0, 130, 10, 8}}, {100, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rowsOf(c.changed, 100), c.expected);
  }
}

TEST(X11CapturePixelsTest, UnitedRowsHoldBothBands) {
  struct Case {
    const char* name;
    RowSpan a;
    RowSpan b;
    RowSpan expected;
  };
  const std::vector<Case> cases = {
      {"apart", {5, 2}, {20, 4}, {5, 19}},
      {"overlapping", {5, 10}, {12, 10}, {5, 17}},
      {"one inside the other", {0, 50}, {10, 3}, {0, 50}},
      {"an empty one", {7, 0}, {20, 4}, {20, 4}},
      {"the other empty", {20, 4}, {90, 0}, {20, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unitedRows(c.a, c.b), c.expected);
  }
}

TEST(X11CapturePixelsTest, BandsHoldWholeRowsWithinTheirBytes) {
  struct Case {
    std::size_t rowBytes;
    std::int32_t height;
    std::size_t largestBand;
    std::int32_t expected;
  };
  const std::vector<Case> cases = {
      {2560 * 4, 1440, std::size_t{4} << 20, 409},  // a 1440p window in four bands
      {1280 * 4, 720, std::size_t{4} << 20, 720},   // a 720p window in one
      {1000, 50, 999, 1},                           // a row larger than a band still goes
      {1000, 50, 5000, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rowBytes);
    EXPECT_EQ(rowsPerBand(c.rowBytes, c.height, c.largestBand), c.expected);
  }
}

// A difference counts only inside a changed rectangle, on a sampled row or between them.
TEST(X11CapturePixelsTest, ComparisonLooksOnlyWhereTheWindowChanged) {
  constexpr std::int32_t kWidth = 16, kHeight = 20;
  auto picture = [](std::optional<std::pair<int, int>> differs) {
    std::vector<std::uint8_t> bytes(std::size_t(kWidth) * kHeight * 4, 0x40);
    if (differs) bytes[(std::size_t(differs->second) * kWidth + std::size_t(differs->first)) * 4 + 1] = 0x41;
    return Image::makeBGRA(kWidth, kHeight, std::move(bytes));
  };
  struct Case {
    const char* name;
    std::vector<Rect> changed;
    std::optional<std::pair<int, int>> differs;  // the one pixel that differs
    bool same;
  };
  const std::vector<Case> cases = {
      {"no difference", {{0, 0, 16, 20}}, std::nullopt, true},
      {"on a sampled row", {{0, 0, 16, 20}}, std::pair{3, 8}, false},
      {"between sampled rows", {{0, 0, 16, 20}}, std::pair{3, 13}, false},
      {"on the last row", {{2, 2, 10, 18}}, std::pair{11, 19}, false},
      {"outside the change", {{0, 0, 4, 4}}, std::pair{10, 10}, true},
      {"beside the change", {{0, 0, 16, 9}}, std::pair{5, 9}, true},
      {"change partly off the picture", {{10, -4, 20, 8}}, std::pair{15, 3}, false},
      {"nothing changed", {}, std::pair{1, 1}, true},
  };
  const Image before = picture(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(samePixelsWhere(picture(c.differs), before, c.changed, 8), c.same);
  }
  const Image smaller = Image::makeBGRA(kWidth, kHeight - 1, std::vector<std::uint8_t>(std::size_t(kWidth) * 19 * 4));
  EXPECT_FALSE(samePixelsWhere(smaller, before, {}, 8));
}

}  // namespace
}  // namespace quillmere::x11capture
