/*
 * Paints synthetic screenshots and checks the crop rectangles and the cleared background that the
 * frame analyses compute from them. Most tests are tables: a case builds its picture when its turn
 * comes, the analysis runs, and result and expectation are both turned into text, so that a
 * missing rectangle compares like any other value. The expected crops start one pixel left of and
 * above the painted content and end exactly at its right and bottom edges. The first tests try the
 * analyses one at a time, a later one checks which of them wins in the combined search, and the
 * rest cover size snapping and background clearing.
 */
#include "video/SimulatorFrameAnalysis.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "video/CaptureTestImages.h"

namespace quillmere {
namespace {

using capturetest::Bgra;
using capturetest::Canvas;
using capturetest::grey;
using capturetest::kClear;
using capturetest::pixelAt;
using capturetest::text;

// Neither light nor dark: what a device's screen content looks like to the analyses.
constexpr Bgra kContent{200, 150, 100, 255};
constexpr Bgra kDark{30, 30, 30, 255};
const Bgra kLightBackground = grey(236);

// 360 pixels wide, so every pixel is sampled (step 1).
Canvas windowWithTitleBar(std::int32_t transparentRows) {
  Canvas canvas(360, 720, kClear);
  canvas.paint(0, 0, 360, 20, grey(200));
  // The content ends at row 700 whatever the gap. With 3 transparent rows it starts at row 23 and
  // is 677 rows high; the 20 rows below it stay transparent.
  canvas.paint(40, 20 + transparentRows, 280, 700 - 20 - transparentRows, kContent);
  return canvas;
}

TEST(SimulatorFrameAnalysisTest, TransparentGapCrop) {
  struct Case {
    std::string name;
    std::function<Image()> picture;
    std::optional<Rect> expected;
  };
  std::vector<Case> cases = {
      {"content below a four-row gap",
       [] {
         // Ten clear rows lie between the bar, which ends at row 20, and the content. The crop
         // runs across from 39 to 39 + 281 = 320 and down from 29 to 29 + 671 = 700, where the
         // content ends.
         return Canvas(360, 720, kClear).paint(0, 0, 360, 20, grey(200)).paint(40, 30, 280, 670, kContent).image();
       },
       Rect{39, 29, 281, 671}},
      // The gap ends where the content starts: three thin rows are one too few.
      {"three-row gap", [] { return windowWithTitleBar(3).image(); }, std::nullopt},
      {"no bar above the gap", [] { return Canvas(360, 720, kClear).paint(40, 30, 280, 670, kContent).image(); },
       std::nullopt},
      {"picture without alpha is all visible", [] { return windowWithTitleBar(10).image(AlphaInfo::noneSkipFirst); },
       std::nullopt},
      {"content too narrow",
       [] { return Canvas(360, 720, kClear).paint(0, 0, 360, 20, grey(200)).paint(40, 30, 50, 670, kContent).image(); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(findTransparentGapCrop(c.picture())), text(c.expected)) << c.name;
  }
}

TEST(SimulatorFrameAnalysisTest, LightBackgroundCrop) {
  struct Case {
    std::string name;
    std::function<Image()> picture;
    std::optional<Rect> expected;
  };
  std::vector<Case> cases = {
      {"device on light background",
       [] { return Canvas(360, 720, kLightBackground).paint(60, 100, 240, 500, kContent).image(); },
       Rect{59, 99, 241, 501}},
      // A label outside the dark device frame widens the light-background extent, but the dark
      // frame decides.
      {"dark frame wins over other content",
       [] {
         return Canvas(360, 720, kLightBackground)
             .paint(60, 100, 240, 500, kDark)
             .paint(10, 650, 20, 10, kContent)
             .image();
       },
       Rect{59, 99, 241, 501}},
      {"label alone widens the extent",
       [] {
         // Both shapes count when neither is dark. Together they span columns 10 to 300 and rows
         // 100 to 660, and the extra pixel at the left and top turns that into x 9, y 99, width
         // 291 and height 561.
         return Canvas(360, 720, kLightBackground)
             .paint(60, 100, 240, 500, kContent)
             .paint(10, 650, 20, 10, kContent)
             .image();
       },
       Rect{9, 99, 291, 561}},
      {"nearly the whole picture",
       [] { return Canvas(360, 720, kContent).paint(0, 0, 360, 1, kLightBackground).image(); }, std::nullopt},
      {"nothing but background", [] { return Canvas(360, 720, kLightBackground).image(); }, std::nullopt},
      {"unreadable picture",
       [] {
         // The pixels are those of the first case, which does give a crop, so only the format can
         // be the reason for finding nothing.
         Image image = Canvas(360, 720, kLightBackground).paint(60, 100, 240, 500, kContent).image();
         image.format = PixelFormat::other;
         return image;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(findLightBackgroundCrop(c.picture())), text(c.expected)) << c.name;
  }
}

TEST(SimulatorFrameAnalysisTest, DarkFrameCrop) {
  struct Case {
    std::string name;
    std::int32_t darkTop;
    std::int32_t darkHeight;
    std::int32_t startRow;
    std::optional<Rect> expected;
  };
  // 400 x 400, step 1: an accepted rectangle must be taller than 100 pixels.
  std::vector<Case> cases = {
      {"tall enough", 50, 100, 0, Rect{99, 49, 201, 101}},
      {"a quarter of the height is refused", 50, 99, 0, std::nullopt},
      {"only rows from the start row count", 50, 200, 200, std::nullopt},
      {"no dark content", 0, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // A dark block 100 rows high gives a crop of 101, just over the limit, while 99 rows give
    // exactly 100 and are refused. From start row 200 only rows 200 to 249 of the third block are
    // seen, about half of what is needed.
    Image image = Canvas(400, 400, kLightBackground).paint(100, c.darkTop, 200, c.darkHeight, kDark).image();
    auto found = findDarkFrameCrop(image.pixels->data(), 400, 400, image.bytesPerRow, 4, c.startRow, 1);
    EXPECT_EQ(text(found), text(c.expected)) << c.name;
  }
}

TEST(SimulatorFrameAnalysisTest, SimulatorCropPrefersTheTransparentGap) {
  // The light-background analysis would take the title bar in as well.
  Image image = Canvas(360, 720, kClear).paint(0, 0, 360, 20, grey(200)).paint(40, 30, 280, 670, kContent).image();
  EXPECT_EQ(text(findSimulatorCrop(image)), text(Rect{39, 29, 281, 671}));

  // This picture has no transparent gap, so the result must come from the light-background
  // analysis, with the same rectangle as when that is called directly.
  Image light = Canvas(360, 720, kLightBackground).paint(60, 100, 240, 500, kContent).image();
  EXPECT_EQ(text(findSimulatorCrop(light)), text(Rect{59, 99, 241, 501}));
}

// A crop that differs from the last published size by at most 12 pixels takes that size, so that
// small jitter in the analysis does not change the size of the output. The growth is split between
// both sides, and the result is then moved back inside the picture.
TEST(SimulatorFrameAnalysisTest, SizeSnap) {
  struct Case {
    std::string name;
    Rect crop;
    CaptureSize lastPublished;
    Rect expected;
  };
  // Picture 400 x 600.
  std::vector<Case> cases = {
      {"10 pixels narrower: centred at the published size", {50, 60, 290, 500}, {300, 500}, {45, 60, 300, 500}},
      {"12 pixels shorter still snaps", {50, 60, 300, 488}, {300, 500}, {50, 54, 300, 500}},
      {"13 pixels narrower is cut as found", {50, 60, 287, 500}, {300, 500}, {50, 60, 287, 500}},
      {"odd difference stays whole pixels", {50, 60, 289, 500}, {300, 500}, {44, 60, 300, 500}},
      {"kept inside at the top left", {0, 0, 290, 490}, {300, 500}, {0, 0, 300, 500}},
      {"kept inside at the bottom right", {108, 105, 290, 500}, {300, 500}, {100, 100, 300, 500}},
      {"nothing published yet", {50, 60, 290, 500}, {0, 0}, {50, 60, 290, 500}},
  };
  for (const auto& c : cases) {
    // Width 289 grows by 11 to 300, and x moves from 50 to 44, the half pixel going to the left.
    // At the bottom right, x 108 would move to 103 and end at 403, so it is pulled back to 400 -
    // 300 = 100.
    EXPECT_EQ(text(snapSimulatorCrop(c.crop, c.lastPublished, 400, 600)), text(c.expected)) << c.name;
  }
}

// The fill turns light grey reached from the border into a dark shade with partial alpha. The
// expected alpha is (background - luma) * 255 / (background - 32), rounded down, and the expected
// colour is 32 * alpha / 255: luma 200 on 236 gives alpha 45 and colour 5.
TEST(SimulatorFrameAnalysisTest, ClearLightBackground) {
  struct Probe {
    std::int32_t x;
    std::int32_t y;
    Bgra expected;
  };
  struct Case {
    std::string name;
    std::function<Image()> picture;
    std::vector<Probe> probes;
  };
  std::vector<Case> cases = {
      {"background luma 236",
       [] {
         // The two odd pixels and the coloured block touch the border, but they are too few to
         // move its median away from 236.
         return Canvas(40, 40, grey(236))
             .set(0, 5, grey(200))
             .set(0, 6, grey(250))
             .paint(10, 10, 20, 20, grey(127))
             .paint(11, 11, 18, 18, grey(236))
             .paint(35, 15, 5, 5, Bgra{0, 0, 255, 255})
             .image();
       },
       {
           {5, 5, Bgra{0, 0, 0, 0}},        // the background itself: fully transparent
           {0, 5, Bgra{5, 5, 5, 45}},       // luma 200: alpha 36 * 255 / 204
           {0, 6, Bgra{0, 0, 0, 0}},        // lighter than the background
           {10, 10, grey(127)},             // luma 127 stops the fill
           {20, 20, grey(236)},             // enclosed by it, so untouched
           {37, 17, Bgra{0, 0, 255, 255}},  // colour stops the fill
       }},
      {"no light grey on the border: background 255",
       [] { return Canvas(40, 40, kClear).paint(1, 1, 38, 38, grey(236)).image(); },
       {
           {0, 0, kClear},             // transparent: passed through, unchanged
           {5, 5, Bgra{2, 2, 2, 21}},  // 19 * 255 / 223
       }},
      {"border median below 200: background 255",
       [] { return Canvas(40, 40, grey(190)).paint(1, 1, 38, 38, grey(236)).image(); },
       {
           {0, 0, Bgra{9, 9, 9, 74}},  // 65 * 255 / 223
           {5, 5, Bgra{2, 2, 2, 21}},
       }},
  };
  for (const auto& c : cases) {
    auto cleared = clearLightBackground(c.picture());
    // Stops the test here, because the lines below dereference the result.
    ASSERT_TRUE(cleared.has_value()) << c.name;
    EXPECT_EQ(cleared->width, 40);
    for (const auto& probe : c.probes) {
      Bgra actual = pixelAt(*cleared, probe.x, probe.y);
      EXPECT_EQ(actual, probe.expected) << c.name << " at " << probe.x << "," << probe.y << ": " << int(actual.b) << ","
                                        << int(actual.g) << "," << int(actual.r) << "," << int(actual.a);
    }
  }

  Image unreadable = Canvas(40, 40, grey(236)).image();
  unreadable.format = PixelFormat::other;
  EXPECT_FALSE(clearLightBackground(unreadable).has_value());
}

}  // namespace
}  // namespace quillmere
