/*
 * Checks how a captured window sample becomes a frame, and a frame a preview. The first tests
 * cover the rectangle steps: candidate scales from points to pixels, the crop chosen with them,
 * and the screen rectangle with its fallbacks. The frame tests build on these: makeWindowFrame
 * passes the sample's buffer on uncopied or gives nothing, while makeImageFrame cuts or redraws a
 * picture and maps the screen rectangle to what is left. The remaining tests take frames through
 * makeFrameImage and makePreviewImage, for size, opacity, averaging and buffer reuse. The pictures
 * are painted by the tests, so expected pixels can be worked out by hand.
 */
#include "video/CaptureFrameBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/VirtualScheduler.h"
#include "video/CapturePixels.h"
#include "video/CaptureTestImages.h"

namespace quillmere {
namespace {

using capturetest::Bgra;
using capturetest::Canvas;
using capturetest::grey;
using capturetest::pixelAt;
using capturetest::text;

// Rectangles are in points and the pictures in pixels, so a test's numbers differ by the scale:
// 400 x 300 at scale factor 2 is 800 x 600. The screen and bounding rectangles stay unset unless a
// test adds them.
CaptureFrameInfo contentInfo(Rect contentRect, double contentScale, double scaleFactor) {
  CaptureFrameInfo info;
  info.contentRect = contentRect;
  info.contentScale = contentScale;
  info.scaleFactor = scaleFactor;
  return info;
}

TEST(CaptureFrameBuilderTest, CropScaleCandidates) {
  // NaN compares false with everything, itself included, so an unusable scale has to be dropped
  // before the candidates are ordered or compared.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    Rect rect;
    double contentScale;
    double scaleFactor;
    std::vector<double> expected;
  };
  // The picture is 800 x 600, so content of 400 x 280 gives the ratios 800 / 400 = 2 and 600 / 280
  // = 2.14. The lists run from the largest scale down. With NaN and 0 dropped the ratios give only
  // 2, so the 1 in that list is a candidate of its own. In the last case 1.0005 absorbs the ratios
  // of 1.
  std::vector<Case> cases = {
      {"content filling the picture at scale 2", {0, 0, 400, 300}, 1, 2, {2, 1}},
      {"shorter content: the height ratio comes first", {0, 20, 400, 280}, 1, 2, {600.0 / 280.0, 2, 1}},
      {"no width: no width ratio", {0, 0, 0, 300}, 1, 2, {2, 1}},
      {"unusable scales are dropped", {0, 0, 400, 300}, nan, 0, {2, 1}},
      {"near-equal scales kept once", {0, 0, 800, 600}, 1.0005, 1, {1.0005}},
  };
  for (const auto& c : cases) {
    auto actual = cropScaleCandidates(c.rect, Rect{0, 0, 800, 600}, c.contentScale, c.scaleFactor);
    // The size must match before the loop indexes both lists; ASSERT leaves the test here, where
    // EXPECT would read on past the shorter one.
    ASSERT_EQ(actual.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], c.expected[i], 1e-9) << c.name;
  }
}

TEST(CaptureFrameBuilderTest, ContentRectCrop) {
  struct Case {
    std::string name;
    CaptureFrameInfo info;
    std::optional<Rect> expected;
  };
  // With no content rectangle the scale comes from the bounding rectangle: 800 / 300 = 2.67, as
  // 600 / 200 = 3 would make it 900 wide. Left and top fall at 26.67 and round down to 26; the
  // right edge is clipped at 800 and the bottom is 560, which leaves 774 x 534.
  CaptureFrameInfo boundingOnly;
  boundingOnly.boundingRect = Rect{10, 10, 300, 200};
  boundingOnly.scaleFactor = 2;
  // At 5000 points this content misses the picture at scale 1 and more so at larger ones, so the
  // bounding rectangle has to decide, with the same result as when it stands alone.
  CaptureFrameInfo offPicture = contentInfo(Rect{5000, 5000, 10, 10}, 1, 2);
  offPicture.boundingRect = Rect{10, 10, 300, 200};

  // No crop is the answer both when nothing is known and when the content already covers the
  // picture. Content that starts 50 points in is 100 to 900 pixels at scale 2, and is clipped to
  // the 700 that the picture holds.
  std::vector<Case> cases = {
      {"content covering the buffer", contentInfo({0, 0, 400, 300}, 1, 2), std::nullopt},
      // The height ratio (2.14) would make the content wider than the picture: scale 2 is taken.
      {"content 20 points below the top", contentInfo({0, 20, 400, 280}, 1, 2), Rect{0, 40, 800, 560}},
      {"content 50 points from the left", contentInfo({50, 0, 400, 300}, 1, 2), Rect{100, 0, 700, 600}},
      // A 1000 x 600 window drawn at 0.8 and centred while its new size waits to be applied: the
      // height ratio (1.25) would make it wider than the picture.
      {"content scaled down and letterboxed", contentInfo({0, 60, 800, 480}, 0.8, 1), Rect{0, 60, 800, 480}},
      // A window smaller than the picture, drawn 1:1 and centred: scaled by 1.25 it would fill the picture.
      {"a small window drawn as it is", contentInfo({80, 60, 640, 480}, 1, 1), Rect{80, 60, 640, 480}},
      {"bounding rectangle when there is no content rectangle", boundingOnly, Rect{26, 26, 774, 534}},
      {"content off the picture falls to the bounding rectangle", offPicture, Rect{26, 26, 774, 534}},
      {"no rectangles", CaptureFrameInfo{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(contentRectCrop(c.info, Rect{0, 0, 800, 600})), text(c.expected)) << c.name;
  }
}

TEST(CaptureFrameBuilderTest, ScreenRectOfASample) {
  CaptureFrameInfo withScreen;
  withScreen.screenRect = Rect{10, 20, 300, 200};
  struct Case {
    std::string name;
    std::optional<CaptureFrameInfo> info;
    std::optional<Rect> fallback;
    Rect expected;
  };
  // Order of precedence: the sample's own rectangle, then the caller's fallback, then the
  // picture's size at the origin. Frame information that lacks a screen rectangle counts the same
  // as no information.
  std::vector<Case> cases = {
      {"the sample's own", withScreen, Rect{1, 2, 3, 4}, {10, 20, 300, 200}},
      {"the fallback when the sample has none", CaptureFrameInfo{}, Rect{1, 2, 3, 4}, {1, 2, 3, 4}},
      {"the fallback without frame information", std::nullopt, Rect{1, 2, 3, 4}, {1, 2, 3, 4}},
      {"the picture's size without either", std::nullopt, std::nullopt, {0, 0, 640, 480}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(sampleScreenRect(c.info, c.fallback, 640, 480)), text(c.expected)) << c.name;
  }
}

class CaptureFrameBuilderFrameTest : public ::testing::Test {
 protected:
  // Must be declared before the clock: members are initialised in order, and the reference below
  // is taken from this object.
  VirtualScheduler scheduler;
  // No test here moves the time on, so durations measured with this clock come out as exactly 0
  // and can be compared without a tolerance.
  const Clock& clock = scheduler.clock();
};

TEST_F(CaptureFrameBuilderFrameTest, DirectFrameSharesTheSampleBuffer) {
  // Six pixels of 4 bytes and 8 of padding make rows of 32 bytes. The marked pixel is the last of
  // the last row, so reading it with a stride of 24 would miss it.
  Image buffer = Canvas(6, 4, grey(90), 8).set(5, 3, Bgra{1, 2, 3, 4}).image();
  CaptureFrameInfo info;
  info.screenRect = Rect{100, 50, 3, 2};

  // The fallback differs from the sample's screen rectangle on purpose: the frame must report the
  // sample's.
  auto frame = makeWindowFrame(buffer, info, Rect{0, 0, 1, 1}, LiveCaptureMode::window, clock.uptimeNanoseconds(),
                               clock);
  ASSERT_TRUE(frame.has_value());
  EXPECT_FALSE(frame->image.has_value());
  ASSERT_TRUE(frame->pixelBuffer.has_value());
  // The handles are compared, not the bytes behind them: equal handles mean that the frame shares
  // the buffer and nothing was copied.
  EXPECT_EQ(frame->pixelBuffer->pixels, buffer.pixels);
  EXPECT_EQ(frame->pixelBuffer->bytesPerRow, 32u);
  EXPECT_EQ(pixelAt(*frame->pixelBuffer, 5, 3), (Bgra{1, 2, 3, 4}));
  EXPECT_EQ(frame->timing.materializeMilliseconds, 0);
  EXPECT_EQ(text(frame->screenFrame), text(Rect{100, 50, 3, 2}));
  EXPECT_TRUE(frame->timing.usesDirectPixelBuffer);
  EXPECT_EQ(frame->timing.cgImageMilliseconds, 0);
  EXPECT_EQ(frame->timing.cropMilliseconds, 0);
}

TEST_F(CaptureFrameBuilderFrameTest, NoDirectFrame) {
  Image buffer = Canvas(800, 600, grey(90)).image();
  Image truncated = buffer;
  // Replaces the handle in this copy only, so the full buffer used by the other cases is
  // untouched. An 800 x 600 picture needs 1,920,000 bytes and this one has 100.
  truncated.pixels = PixelBytes::of(std::vector<std::uint8_t>(100, 0));
  struct Case {
    std::string name;
    Image buffer;
    std::optional<CaptureFrameInfo> info;
    LiveCaptureMode mode;
  };
  // Any one of these reasons is enough to refuse the direct path: simulator pictures need their
  // surroundings cut and cleared, a crop needs a picture of its own, and rows beyond the buffer's
  // end must not be read.
  std::vector<Case> cases = {
      {"simulator mode", buffer, std::nullopt, LiveCaptureMode::simulator},
      {"the frame information asks for a crop", buffer, contentInfo({0, 20, 400, 280}, 1, 2), LiveCaptureMode::window},
      {"the buffer does not hold its rows", truncated, std::nullopt, LiveCaptureMode::window},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(makeWindowFrame(c.buffer, c.info, std::nullopt, c.mode, 0, clock).has_value()) << c.name;
  }
  // The counterpart of the crop case: 400 x 300 points at scale 2 fill the picture, so frame
  // information alone does not rule the direct path out.
  EXPECT_TRUE(
      makeWindowFrame(buffer, contentInfo({0, 0, 400, 300}, 1, 2), std::nullopt, LiveCaptureMode::window, 0, clock)
          .has_value());
}

// The screen rectangle is where the window's content lies on screen; the cut keeps it, or the
// part of it that is in the picture.
TEST_F(CaptureFrameBuilderFrameTest, ImagePathCutsTheContentAndMapsTheScreenRect) {
  // The coloured line is on row 40, the first row the crop keeps (20 points at scale 2). It must
  // show up as row 0 of the result; a cut one row off would show grey there.
  Image image = Canvas(800, 600, grey(90)).paint(0, 40, 800, 1, Bgra{10, 20, 30, 255}).image();
  CaptureFrameInfo info = contentInfo({0, 20, 400, 280}, 1, 2);
  info.screenRect = Rect{100, 200, 400, 280};

  LiveCaptureFrame frame = makeImageFrame(image, info, std::nullopt, LiveCaptureMode::window, {}, 1.5, 0, clock);
  ASSERT_TRUE(frame.image.has_value());
  EXPECT_FALSE(frame.pixelBuffer.has_value());
  EXPECT_EQ(frame.image->width, 800);
  EXPECT_EQ(frame.image->height, 560);
  EXPECT_EQ(pixelAt(*frame.image, 0, 0), (Bgra{10, 20, 30, 255}));
  // The whole content is inside the cut, so its screen rectangle comes through unchanged although
  // the picture lost 40 rows.
  EXPECT_EQ(text(frame.screenFrame), text(Rect{100, 200, 400, 280}));
  EXPECT_FALSE(frame.timing.usesDirectPixelBuffer);
  // The time spent making the image is measured by the caller, passed in, and reported as it is.
  EXPECT_EQ(frame.timing.cgImageMilliseconds, 1.5);

  // Content 100 pixels from the left that runs out of the picture: the 350 points of it in the
  // picture, from the window's left edge.
  CaptureFrameInfo left = contentInfo({50, 0, 400, 300}, 1, 2);
  left.screenRect = Rect{0, 0, 400, 300};
  LiveCaptureFrame leftFrame = makeImageFrame(image, left, std::nullopt, LiveCaptureMode::window, {}, 0, 0, clock);
  // The cut is 700 pixels wide, 350 points at scale 2. It begins at the content's own left edge,
  // so x stays 0 and is not moved by the 50 points.
  EXPECT_EQ(text(leftFrame.screenFrame), text(Rect{0, 0, 350, 300}));

  // Without a screen rectangle the picture's own size stands in for it, and the cut narrows it.
  LiveCaptureFrame bare = makeImageFrame(image, contentInfo({0, 20, 400, 280}, 1, 2), std::nullopt,
                                         LiveCaptureMode::window, {}, 0, 0, clock);
  EXPECT_EQ(text(bare.screenFrame), text(Rect{0, 40, 800, 560}));
}

TEST_F(CaptureFrameBuilderFrameTest, ImagePathWithoutCropRedrawsWithPremultipliedAlpha) {
  struct Case {
    std::string name;
    AlphaInfo alpha;
    Bgra source;
    Bgra expected;
  };
  // Premultiplying scales a colour by alpha / 255: 200 * 128 / 255 is about 100. Bytes labelled
  // premultiplied must not be scaled a second time, and a skipped fourth byte, 7 here, must not be
  // taken for an alpha.
  std::vector<Case> cases = {
      {"straight alpha is premultiplied", AlphaInfo::first, Bgra{200, 100, 50, 128}, Bgra{100, 50, 25, 128}},
      {"premultiplied stays", AlphaInfo::premultipliedFirst, Bgra{100, 50, 25, 128}, Bgra{100, 50, 25, 128}},
      {"no alpha becomes opaque", AlphaInfo::noneSkipFirst, Bgra{100, 50, 25, 7}, Bgra{100, 50, 25, 255}},
  };
  for (const auto& c : cases) {
    Image image = Canvas(4, 4, c.source, 4).image(c.alpha);
    LiveCaptureFrame frame = makeImageFrame(image, std::nullopt, Rect{5, 6, 7, 8}, LiveCaptureMode::window, {}, 0, 0,
                                            clock);
    ASSERT_TRUE(frame.image.has_value()) << c.name;
    // Even without a crop the result is a new picture, with packed rows: 4 pixels make 16 bytes,
    // where the source had 20 with its padding.
    EXPECT_NE(frame.image->pixels, image.pixels) << c.name;
    EXPECT_EQ(frame.image->bytesPerRow, 16u) << c.name;
    Bgra actual = pixelAt(*frame.image, 2, 2);
    // Colours may differ by 1, as rounding in the multiplication can go either way; alpha is not
    // multiplied and must match exactly.
    EXPECT_NEAR(actual.b, c.expected.b, 1) << c.name;
    EXPECT_NEAR(actual.g, c.expected.g, 1) << c.name;
    EXPECT_NEAR(actual.r, c.expected.r, 1) << c.name;
    EXPECT_EQ(actual.a, c.expected.a) << c.name;
    EXPECT_EQ(text(frame.screenFrame), text(Rect{5, 6, 7, 8})) << c.name;
    EXPECT_EQ(frame.timing.cropMilliseconds, 0) << c.name;
  }
}

TEST_F(CaptureFrameBuilderFrameTest, SimulatorImagePathCropsSnapsAndClears) {
  // A dark device on the light window background; the window is 180 x 360 points.
  Image image = Canvas(360, 720, grey(236)).paint(60, 100, 240, 500, Bgra{30, 30, 30, 255}).image();
  CaptureFrameInfo info;
  info.screenRect = Rect{1000, 100, 180, 360};

  LiveCaptureFrame frame = makeImageFrame(image, info, std::nullopt, LiveCaptureMode::simulator, {}, 0, 0, clock);
  ASSERT_TRUE(frame.image.has_value());
  // The device is 240 x 500, but the cut takes in one more pixel on the left and at the top,
  // starting at (59, 99).
  EXPECT_EQ(frame.image->width, 241);
  EXPECT_EQ(frame.image->height, 501);
  // This corner is the extra background pixel, cleared to transparent. The next check is at (179,
  // 349) in the source, well inside the device, which must keep its colour.
  EXPECT_EQ(pixelAt(*frame.image, 0, 0), (Bgra{0, 0, 0, 0}));
  EXPECT_EQ(pixelAt(*frame.image, 120, 250), (Bgra{30, 30, 30, 255}));
  // The picture has 2 pixels per point, so the cut at (59, 99) lies 29.5 and 49.5 points into the
  // window, and 241 x 501 pixels are 120.5 x 250.5 points.
  EXPECT_EQ(text(frame.screenFrame), text(Rect{1029.5, 149.5, 120.5, 250.5}));

  // The same device found a few pixels smaller is cut at the size already published.
  LiveCaptureFrame snapped = makeImageFrame(image, info, std::nullopt, LiveCaptureMode::simulator,
                                            CaptureSize{245, 505}, 0, 0, clock);
  ASSERT_TRUE(snapped.image.has_value());
  // The size found is 241 x 501; a difference of 4 pixels each way is near enough for the earlier
  // size to win.
  EXPECT_EQ(snapped.image->width, 245);
  EXPECT_EQ(snapped.image->height, 505);
}

TEST(CapturePixelsTest, FrameImage) {
  Image bgra = Canvas(2, 2, grey(1)).image();
  Image other = bgra;
  // Only the label changes, the bytes are still shared: it is the format that decides whether a
  // pixel buffer can be read.
  other.format = PixelFormat::other;
  struct Case {
    std::string name;
    LiveCaptureFrame frame;
    bool hasImage;
  };
  std::vector<Case> cases = {
      {"image", LiveCaptureFrame{bgra, std::nullopt, {}, {}, {}}, true},
      {"pixel buffer", LiveCaptureFrame{std::nullopt, bgra, {}, {}, {}}, true},
      {"pixel buffer of an unreadable format", LiveCaptureFrame{std::nullopt, other, {}, {}, {}}, false},
      {"neither", LiveCaptureFrame{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(makeFrameImage(c.frame).has_value(), c.hasImage) << c.name;
}

// A preview keeps the picture's shape within the room asked for, and what it shows where.
TEST(CapturePixelsTest, PreviewImage) {
  struct Case {
    std::string name;
    std::int32_t width;
    std::int32_t height;
    PreviewBounds room;
    std::int32_t previewWidth;
    std::int32_t previewHeight;
    bool shared;
  };
  // The tighter side sets the scale: 1280 x 720 in 658 x 330 is limited by height, 1280 * 330 /
  // 720 = 586.67, rounded to 587. A picture that fits is neither enlarged nor copied, so it shares
  // its pixels.
  const std::vector<Case> cases = {
      {"a 720p window", 1280, 720, {960, 960}, 960, 540, false},
      {"a tall window", 300, 1200, {960, 960}, 240, 960, false},
      {"a window that fits", 960, 200, {960, 960}, 960, 200, true},
      {"a 720p window in a wide room", 1280, 720, {658, 330}, 587, 330, false},
      {"a 720p window halved exactly", 1280, 720, {640, 400}, 640, 360, false},
      {"a 1440p window in a wide room", 2560, 1440, {658, 330}, 587, 330, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Left half dark, right half light, with row padding, as a capture buffer may have.
    Image picture = Canvas(c.width, c.height, grey(30), 16)
                        .paint(c.width / 2, 0, c.width - c.width / 2, c.height, grey(220))
                        .image();
    auto preview = makePreviewImage(LiveCaptureFrame{std::nullopt, picture, {}, {}, {}}, c.room);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->width, c.previewWidth);
    EXPECT_EQ(preview->height, c.previewHeight);
    EXPECT_EQ(preview->pixels == picture.pixels, c.shared);
    // libyuv's filters weigh neighbours out of 127 rather than 128: a preview may be 1% off.
    auto near = [](Bgra pixel, Bgra expected) {
      return std::abs(pixel.b - expected.b) <= 3 && std::abs(pixel.g - expected.g) <= 3 &&
             std::abs(pixel.r - expected.r) <= 3 && std::abs(pixel.a - expected.a) <= 3;
    };
    // Sampled at a quarter and three quarters of the width, far from the middle edge, where
    // scaling blends the two halves.
    EXPECT_TRUE(near(capturetest::pixelAt(*preview, c.previewWidth / 4, c.previewHeight / 2), grey(30)));
    EXPECT_TRUE(near(capturetest::pixelAt(*preview, c.previewWidth * 3 / 4, c.previewHeight / 2), grey(220)));
  }
}

// A picture without alpha may hold anything in its fourth bytes (the display leaves them as they
// come); its preview, scaled or not, has them set, as a screen toolkit takes such a picture only so.
TEST(CapturePixelsTest, PreviewOfAPictureWithoutAlphaIsOpaque) {
  // Three routes: a picture that fits, one halved exactly, and one reduced by an uneven ratio. The
  // first needs no scaling, yet its fourth bytes still have to be set from 0 to 255.
  for (auto [width, room] : {std::pair{320, 640}, std::pair{1280, 640}, std::pair{1280, 587}}) {
    SCOPED_TRACE(testing::Message() << width << " in " << room);
    Image picture = Canvas(width, width / 2, Bgra{40, 80, 120, 0}).image(AlphaInfo::noneSkipFirst);
    auto preview = makePreviewImage(LiveCaptureFrame{std::nullopt, picture, {}, {}, {}}, PreviewBounds{room, room});
    ASSERT_TRUE(preview);
    // The preview stays labelled as having no alpha, although its fourth bytes are now set.
    EXPECT_FALSE(preview->hasAlpha());
    for (auto [x, y] : {std::pair{0, 0}, std::pair{preview->width - 1, preview->height - 1}}) {
      const Bgra pixel = capturetest::pixelAt(*preview, x, y);
      EXPECT_EQ(pixel.a, 255);
      EXPECT_NEAR(pixel.r, 120, 2);
    }
  }
}

// Reduced by more than 2x, a picture of one-pixel lines (as text is) comes out an even grey:
// every pixel counts, none is skipped.
TEST(CapturePixelsTest, PreviewAveragesFineLines) {
  for (auto [width, height] : {std::pair{1280, 720}, std::pair{2560, 1440}}) {
    SCOPED_TRACE(width);
    Canvas lines(width, height, grey(0));
    // Columns alternate between 0 and 254, so an even average is 127. Picking single columns
    // instead would give pixels close to one extreme or the other.
    for (std::int32_t x = 0; x < width; x += 2) lines.paint(x, 0, 1, height, grey(254));
    auto preview = makePreviewImage(LiveCaptureFrame{std::nullopt, lines.image(), {}, {}, {}}, PreviewBounds{587, 587});
    ASSERT_TRUE(preview);
    // Both start at the opposite extreme, so the first pixel read replaces them. Green alone is
    // enough, since the lines are grey.
    int darkest = 255;
    int lightest = 0;
    for (std::int32_t y = 0; y < preview->height; ++y) {
      for (std::int32_t x = 0; x < preview->width; ++x) {
        darkest = std::min(darkest, int(capturetest::pixelAt(*preview, x, y).g));
        lightest = std::max(lightest, int(capturetest::pixelAt(*preview, x, y).g));
      }
    }
    // Allows 7 either side of 127, as a reduction of 1280 or 2560 columns to 587 does not cover
    // whole pairs of lines.
    EXPECT_GE(darkest, 120);
    EXPECT_LE(lightest, 134);
  }
}

// Previews taken from a pool reuse a buffer once nothing holds it; a reused buffer shows the new
// picture, nothing of the last.
TEST(CaptureFrameBuilderTest, PreviewsFromAPoolReuseTheirBuffer) {
  PreviewBuffers buffers(2);
  const Image dark = Canvas(1280, 720, grey(30)).image();
  const Image light = Canvas(1280, 720, grey(220)).image();
  // Kept only to compare addresses: the preview it comes from is gone by then, so it must not be
  // read through.
  const std::uint8_t* first = nullptr;
  {
    // The inner scope matters: its end releases the preview, and with it the last hold on the
    // buffer, before the second is asked for.
    auto preview = makePreviewImage(LiveCaptureFrame{std::nullopt, dark, {}, {}, {}}, PreviewBounds{640, 640},
                                    &buffers);
    ASSERT_TRUE(preview);
    first = preview->pixels->data();
  }
  auto preview = makePreviewImage(LiveCaptureFrame{std::nullopt, light, {}, {}, {}}, PreviewBounds{640, 640}, &buffers);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->pixels->data(), first);
  // Two opposite corners and the centre of the 640 x 360 preview; any dark pixel left from the
  // first picture would read about 30.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{320, 180}, std::pair{639, 359}}) {
    EXPECT_EQ(capturetest::pixelAt(*preview, x, y).r, 220) << x << "," << y;
  }
}

}  // namespace
}  // namespace quillmere
