/*
 * Checks that I420Picture turns BGRA pixels into exactly the bytes libyuv gives for the whole
 * picture, even when it converts just a band of rows. Seeded noise supplies the input, one libyuv
 * call over the full picture supplies the expected planes, and the two are compared byte by byte.
 * The row count reported after a conversion shows whether it ran whole, in part or not at all.
 * Conversions on one object build on each other, because a change names the picture it follows.
 */
#include "video/I420Picture.h"

#include <gtest/gtest.h>
#include <libyuv/convert.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {
namespace {

// A picture of noise, rows packed; `seed` picks the noise.
struct Noise {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> bgra;

  Noise(std::int32_t w, std::int32_t h, std::uint32_t seed) : width(w), height(h), bgra(std::size_t(w) * h * 4) {
    for (std::uint8_t& byte : bgra) {
      // Unsigned arithmetic wraps, so a seed gives the same bytes on each run. The top eight bits
      // are taken because the low bits of such a generator repeat after short periods.
      seed = seed * 1664525u + 1013904223u;
      byte = std::uint8_t(seed >> 24);
    }
  }
  // The same picture with rows [first, first + count) drawn anew.
  Noise redrawn(std::int32_t first, std::int32_t count, std::uint32_t seed) const {
    // Same size, so a row has the same offset in both buffers; the seed must differ from the
    // original's or the band would not change.
    Noise other(width, height, seed);
    Noise result = *this;
    std::memcpy(result.bgra.data() + std::size_t(first) * width * 4, other.bgra.data() + std::size_t(first) * width * 4,
                std::size_t(count) * width * 4);
    return result;
  }
  BgraPicture view(std::optional<PictureChange> change) const {
    // Hands out a pointer into this object's own bytes, so the Noise must outlive the view.
    return {bgra.data(), std::size_t(width) * 4, width, height, change};
  }
};

// The whole picture converted by libyuv at once and padded to even sides by repetition: what the
// planes must hold.
std::vector<std::uint8_t> wholeConversion(const Noise& picture) {
  // Rounds an odd side up: 63 becomes 64, while 64 stays.
  const int width = picture.width + (picture.width & 1);
  const int height = picture.height + (picture.height & 1);
  std::vector<std::uint8_t> planes(std::size_t(width) * height * 3 / 2);
  std::uint8_t* luma = planes.data();
  std::uint8_t* cb = luma + std::size_t(width) * height;
  std::uint8_t* cr = cb + std::size_t(width / 2) * (height / 2);
  // libyuv names ARGB by the little-endian word, which is B, G, R, A in memory. It rounds odd
  // chroma sizes up itself, so only luma needs padding below.
  libyuv::ARGBToI420(picture.bgra.data(), picture.width * 4, luma, width, cb, width / 2, cr, width / 2, picture.width,
                     picture.height);
  for (int y = 0; y < picture.height; ++y)
    luma[std::size_t(y) * width + width - 1] = luma[std::size_t(y) * width + picture.width - 1];
  // Runs after the column loop, so the copied row already has its padded last byte.
  if (height != picture.height) {
    std::memcpy(luma + std::size_t(height - 1) * width, luma + std::size_t(height - 2) * width, std::size_t(width));
  }
  return planes;
}

std::vector<std::uint8_t> planesOf(I420Picture& picture, std::int32_t width, std::int32_t height) {
  // Relies on Y, Cb and Cr lying back to back without row gaps: 63 x 47 gives 64 * 48 = 3072 luma
  // bytes, 4608 in all.
  const std::size_t lumaSize = std::size_t(width + (width & 1)) * std::size_t(height + (height & 1));
  return std::vector<std::uint8_t>(picture.luma(), picture.luma() + lumaSize + lumaSize / 2);
}

TEST(I420PictureTest, AChangedBandConvertsToWhatTheWholePictureWould) {
  struct Case {
    std::string name;
    std::int32_t width;
    std::int32_t height;
    std::int32_t firstRow;  // the band drawn anew, and told
    std::int32_t rowCount;
    // A chroma row covers two luma rows, so the band widens to whole pairs, cut at the height:
    // rows 11 to 14 become 10 to 15, six rows; rows 45 and 46 of 47 become 44 to 46, three.
    std::int32_t rowsConverted;
  };
  const std::vector<Case> cases{
      {"a band in the middle", 64, 48, 10, 6, 6},
      {"a band from an odd row to an odd row", 64, 48, 11, 4, 6},
      {"the first row", 64, 48, 0, 1, 2},
      {"the last row", 64, 48, 47, 1, 2},
      {"the last row of an odd height", 64, 47, 46, 1, 1},
      {"the last two rows of an odd height", 64, 47, 45, 2, 3},
      {"an odd width", 63, 48, 20, 3, 4},
      {"odd sides, a band at the bottom", 63, 47, 40, 7, 7},
      {"odd sides, a band at the top", 63, 47, 0, 5, 6},
      {"a width libyuv takes in pieces", 1283, 21, 7, 9, 10},
      {"every row", 64, 48, 0, 48, 48},
      {"nothing", 64, 48, 20, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Noise before(c.width, c.height, 1);
    const Noise after = before.redrawn(c.firstRow, c.rowCount, 2);
    I420Picture picture;
    ASSERT_TRUE(picture.resize(c.width, c.height));
    // Nothing is held yet, so all rows are converted although the change names none.
    ASSERT_TRUE(picture.convert(before.view(PictureChange{101, 0, 0, 0})));
    EXPECT_EQ(picture.rowsConverted(), c.height);
    ASSERT_TRUE(picture.convert(after.view(PictureChange{102, 101, c.firstRow, c.rowCount})));
    EXPECT_EQ(picture.rowsConverted(), c.rowsConverted);
    EXPECT_EQ(planesOf(picture, c.width, c.height), wholeConversion(after));
  }
}

TEST(I420PictureTest, OnlyAPictureThatFollowsTheOneHeldIsConvertedInPart) {
  const Noise first(40, 30, 1);
  const Noise second = first.redrawn(4, 2, 2);
  const Noise third = second.redrawn(20, 2, 3);
  struct Step {
    std::string name;
    const Noise* picture;
    std::optional<PictureChange> change;
    std::int32_t rowsConverted;
  };
  // Order matters: each step meets the picture the previous one left held.
  const std::vector<Step> steps{
      {"a picture that tells nothing", &first, std::nullopt, 30},
      {"one that follows a picture not held", &second, PictureChange{2, 1, 4, 2}, 30},
      {"one that follows the one held", &third, PictureChange{3, 2, 20, 2}, 2},
      {"the one held again", &third, PictureChange{3, 2, 20, 2}, 0},
      // Told wrongly: only the rows it names are converted.
      {"one that follows the one held, said to change rows it did not", &second, PictureChange{4, 3, 0, 2}, 2},
  };
  I420Picture picture;
  ASSERT_TRUE(picture.resize(40, 30));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(picture.convert(step.picture->view(step.change)));
    EXPECT_EQ(picture.rowsConverted(), step.rowsConverted);
  }
  // The last step passed `second` but named only rows 0 and 1, so rows 20 and 21, where it differs
  // from `third`, must still hold the pixels of `third`.
  std::vector<std::uint8_t> expected = wholeConversion(third);
  const std::vector<std::uint8_t> secondRows = wholeConversion(second);
  std::copy(secondRows.begin(), secondRows.begin() + 2 * 40, expected.begin());
  // Luma takes 40 * 30 = 1200 bytes and each chroma plane 20 * 15 = 300, so rows 0 and 1 own 20
  // bytes at 1200 and 20 at 1500.
  std::copy(secondRows.begin() + 40 * 30, secondRows.begin() + 40 * 30 + 20, expected.begin() + 40 * 30);
  std::copy(secondRows.begin() + 40 * 30 + 20 * 15, secondRows.begin() + 40 * 30 + 20 * 15 + 20,
            expected.begin() + 40 * 30 + 20 * 15);
  EXPECT_EQ(planesOf(picture, 40, 30), expected);
}

TEST(I420PictureTest, ANewSizeHoldsNoPictureAndAPictureOfAnotherSizeIsRefused) {
  const Noise small(32, 24, 1);
  const Noise large(34, 25, 2);
  I420Picture picture;
  ASSERT_TRUE(picture.resize(32, 24));
  ASSERT_TRUE(picture.convert(small.view(PictureChange{7, 0, 0, 0})));
  EXPECT_FALSE(picture.convert(large.view(PictureChange{8, 7, 0, 1})));
  ASSERT_TRUE(picture.resize(34, 25));
  // The change follows picture 7 and names one row, yet all 25 must be converted, since nothing of
  // the old size can be reused.
  ASSERT_TRUE(picture.convert(large.view(PictureChange{8, 7, 0, 1})));
  EXPECT_EQ(picture.rowsConverted(), 25);
  EXPECT_EQ(planesOf(picture, 34, 25), wholeConversion(large));
  // A refused picture leaves none held: the next converts whole.
  EXPECT_FALSE(picture.convert(small.view(PictureChange{9, 8, 0, 1})));
  // Change 10 follows 8, the last picture converted; were that still held, row 0 would cost two
  // rows, not 25.
  ASSERT_TRUE(picture.convert(large.view(PictureChange{10, 8, 0, 1})));
  EXPECT_EQ(picture.rowsConverted(), 25);
}

}  // namespace
}  // namespace quillmere
