/*
 * Checks the steps from a window to the picture behind it: finding the picture of the screen under
 * the window's midpoint, telling whether that file lies in a guarded place, and decoding it to a
 * thumbnail of limited size. Screens and their pictures are simulated and handed to one service by
 * the fixture, while the thumbnail tests write real image files into a temporary folder. Window
 * frames have y growing downwards and screen frames have it growing upwards, so the lookup has to
 * convert between them.
 */
#include "control/DesktopWallpaperService.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <fstream>
#include <vector>

#include "platform/sim/SimulatedDesktop.h"
#include "platform/sim/SimulatedDesktopPictures.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using Location = DesktopWallpaperService::ProtectedLocation;

class DesktopWallpaperServiceTest : public ::testing::Test {
 protected:
  // The frame is in the window's top-left space; the other members keep their defaults.
  MirrorWindow windowAt(Rect frame) {
    MirrorWindow window;
    window.frame = frame;
    return window;
  }

  SimulatedDesktop desktop;
  SimulatedDesktopPictures pictures;
  // Has to come after desktop and pictures, because members are initialised in the order they are
  // declared and this one is built from both.
  DesktopWallpaperService service{desktop, pictures};
};

TEST_F(DesktopWallpaperServiceTest, TakesThePictureOfTheScreenUnderTheWindowsMidpoint) {
  // Screen space: a 1000 x 800 primary screen, a 1920 x 1080 one to its right whose top is 280
  // above the primary's, and a 1600 x 900 one below the primary. In the window's top-left space
  // the right screen spans y -280 to 800 and the lower one y 800 to 1700.
  const Rect primary{0, 0, 1000, 800};
  const Rect right{1000, 0, 1920, 1080};
  const Rect below{0, -900, 1600, 900};
  // The main screen is the right one and not the primary, so that the row whose midpoint is on no
  // screen can tell the two apart.
  desktop.setScreens({{primary, primary}, {right, right}, {below, below}}, /*mainScreenIndex=*/1);
  pictures.setPicture(primary, "/pictures/primary.jpg");
  pictures.setPicture(right, "/pictures/right.jpg");
  pictures.setPicture(below, "/pictures/below.jpg");

  struct Case {
    const char* name;
    Rect windowFrame;
    std::optional<fs::path> picture;
  };
  // A window's y turns into a screen's y by taking it from the primary's height, 800. The second
  // row's midpoint (1600, -150) becomes y 950, inside the right screen's 0 to 1080. The third
  // row's (400, 1200) becomes y -400, inside the lower screen's -900 to 0. The straddling window
  // starts on the primary, but its midpoint x is 1100, past the edge at 1000.
  const std::vector<Case> cases = {
      {"on the primary screen", Rect{100, 100, 400, 300}, "/pictures/primary.jpg"},
      {"on the right screen, above the primary's top", Rect{1500, -200, 200, 100}, "/pictures/right.jpg"},
      // Unconverted, y 1000 to 1400 would fall on no screen frame at all.
      {"on the lower screen", Rect{200, 1000, 400, 400}, "/pictures/below.jpg"},
      {"straddling, midpoint on the right screen", Rect{900, 100, 400, 100}, "/pictures/right.jpg"},
      {"midpoint on no screen takes the main screen", Rect{-900, -900, 100, 100}, "/pictures/right.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service.desktopImageURL(windowAt(c.windowFrame)), c.picture);
  }
}

TEST_F(DesktopWallpaperServiceTest, NoScreenOrNoPictureGivesNothing) {
  desktop.setScreens({});
  EXPECT_EQ(service.desktopImageURL(windowAt(Rect{0, 0, 10, 10})), std::nullopt);
  // Without a screen the lookup ends before any picture is asked for.
  EXPECT_TRUE(pictures.screensAsked().empty());
  desktop.setScreens({{Rect{0, 0, 100, 100}, Rect{0, 0, 100, 100}}});
  EXPECT_EQ(service.desktopImageURL(windowAt(Rect{0, 0, 10, 10})), std::nullopt);
  // This time the one screen was asked about and had no picture, which gives the same empty
  // answer.
  EXPECT_EQ(pictures.screensAsked().size(), 1u);
}

TEST_F(DesktopWallpaperServiceTest, TellsTheGuardedPlaceAPictureLiesIn) {
  const std::string home = "/home/ada";
  // The names are German so that the documents and pictures folders must come from the user's
  // settings: with this setting, "Documents" in the home folder guards nothing.
  pictures.setUserFolder(UserFolder::documents, "/home/ada/Dokumente");
  pictures.setUserFolder(UserFolder::pictures, "/home/ada/Bilder");
  struct Case {
    std::string picture;
    std::optional<Location> location;
  };
  // Paths are compared by whole components: "Desktopx" is not "Desktop", and "/home/adam" is not
  // inside "/home/ada". The picture must lie inside the folder, so "Desktop" itself does not
  // count. A ".." is resolved before comparing, and a photo library counts only within the
  // pictures folder.
  const std::vector<Case> cases = {
      {home + "/Library/Mobile Documents/com~apple~CloudDocs/x.heic", Location::iCloudDrive},
      {home + "/Library/CloudStorage/Drive/x.jpg", Location::cloudStorage},
      {home + "/Desktop/a.png", Location::desktop},
      {home + "/Desktopx/a.png", std::nullopt},
      {home + "/Desktop", std::nullopt},
      {home + "/Dokumente/a.png", Location::documents},
      {home + "/Documents/a.png", std::nullopt},
      {home + "/Downloads/a.png", Location::downloads},
      {home + "/Bilder/Photos Library.photoslibrary/resources/a.jpg", Location::photosLibrary},
      {home + "/Bilder/a.jpg", std::nullopt},
      {home + "/Other/x.photoslibrary/a.jpg", std::nullopt},
      {"/Volumes/Backup/a.jpg", Location::externalVolume},
      {"/Library/Desktop Pictures/a.heic", std::nullopt},
      {home + "/a.jpg", std::nullopt},
      {home + "/Pictures/../Desktop/a.png", Location::desktop},
      {"/home/adam/Desktop/a.png", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    EXPECT_EQ(service.protectedLocation(c.picture, home), c.location);
    // A trailing slash on the home folder must make no difference.
    EXPECT_EQ(service.protectedLocation(c.picture, home + "/"), c.location);
  }
}

TEST_F(DesktopWallpaperServiceTest, UserFoldersOutsideHomeOrMissingGuardNothing) {
  pictures.setUserFolder(UserFolder::documents, "/srv/documents");
  EXPECT_EQ(service.protectedLocation("/srv/documents/a.png", "/home/ada"), std::nullopt);
  // If a folder set to the home folder itself counted, every file in it would be guarded.
  pictures.setUserFolder(UserFolder::documents, "/home/ada");
  EXPECT_EQ(service.protectedLocation("/home/ada/x/a.png", "/home/ada"), std::nullopt);
  // With no folder set there is no falling back to the English name "Documents".
  pictures.setUserFolder(UserFolder::documents, std::nullopt);
  EXPECT_EQ(service.protectedLocation("/home/ada/Documents/a.png", "/home/ada"), std::nullopt);
}

TEST_F(DesktopWallpaperServiceTest, ExplainsEachPlace) {
  EXPECT_EQ(DesktopWallpaperService::explanation(Location::desktop),
            "Your desktop picture is stored in your Desktop folder, so Quillmere asks before it reads files in it.");
  EXPECT_EQ(DesktopWallpaperService::explanation(Location::photosLibrary),
            "Your desktop picture is stored in your photo library, so Quillmere asks before it reads it.");
}

// A JPEG of the given size: a horizontal gradient, so that a scaled picture can be checked.
void writeJPEG(const fs::path& file, int width, int height) {
  // The cast comes first so that the product is worked out in size_t and not in int.
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      // Red rises from 0 at the left to 254 at the right: for a width of 6000 the last column
      // gives 5999 * 255 / 6000.
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = 64;
      p[2] = 200;
    }
  }
  tjhandle encoder = tjInitCompress();
  // A null pointer makes TurboJPEG allocate the output itself, which is why it is released with
  // tjFree.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(encoder, rgb.data(), width, width * 3, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 80, 0), 0);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(jpeg), static_cast<std::streamsize>(size));
  tjFree(jpeg);
  tjDestroy(encoder);
}

TEST_F(DesktopWallpaperServiceTest, ThumbnailsALargePhotographToAtMost2200Pixels) {
  test::TempFolder folder;
  struct Case {
    int width, height;
    int expectedWidth, expectedHeight;
  };
  // The longer side is brought down to 2200 and the other follows: 4000 * 2200 / 6000 is 1466.7,
  // rounded to 1467. For the tall picture the height is the limit, and 3000 * 2200 / 5000 is 1320.
  // The small picture is not enlarged.
  for (const Case& c : std::vector<Case>{{6000, 4000, 2200, 1467}, {3000, 5000, 1320, 2200}, {1200, 800, 1200, 800}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    fs::path file = folder.path / "picture.jpg";
    writeJPEG(file, c.width, c.height);
    auto image = service.thumbnail(file);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, c.expectedWidth);
    EXPECT_EQ(image->height, c.expectedHeight);
    ASSERT_TRUE(image->isWellFormed());
    // Blue-green-red order in memory; the red gradient still runs left to right.
    const std::uint8_t* middle = image->row(image->height / 2);
    // The margins allow for the small colour changes of lossy compression and scaling.
    EXPECT_NEAR(middle[0], 200, 6);
    EXPECT_NEAR(middle[1], 64, 6);
    EXPECT_LT(middle[2], 20);
    // The red byte of the last pixel in the row, at four bytes a pixel.
    EXPECT_GT(middle[(image->width - 1) * 4 + 2], 235);
    // A JPEG carries no alpha, unlike the PNG in the next test.
    EXPECT_EQ(image->alpha, AlphaInfo::noneSkipFirst);
  }
}

TEST_F(DesktopWallpaperServiceTest, ThumbnailsPNGAndRefusesWhatItCannotRead) {
  test::TempFolder folder;
  // A 3000 x 10 PNG, half transparent.
  std::vector<std::uint8_t> rgba(3000 * 10 * 4, 0);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 255;
    // i / 4 is the pixel's index and the remainder its column, so columns 0 to 1499 are
    // transparent. They are still red, which would show if the colour were not multiplied by
    // alpha.
    rgba[i + 3] = (i / 4) % 3000 < 1500 ? 0 : 255;
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = 3000;
  png.height = 10;
  png.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&png, (folder.path / "a.png").c_str(), 0, rgba.data(), 3000 * 4, nullptr));
  auto image = service.thumbnail(folder.path / "a.png");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2200);
  // 10 * 2200 / 3000 is 7.3, rounded to 7.
  EXPECT_EQ(image->height, 7);
  EXPECT_EQ(image->alpha, AlphaInfo::premultipliedFirst);
  EXPECT_EQ(image->row(3)[2], 0);  // transparent on the left lends no red
  EXPECT_EQ(image->row(3)[3], 0);
  EXPECT_NEAR(image->row(3)[2199 * 4 + 2], 255, 3);  // opaque red on the right
  EXPECT_NEAR(image->row(3)[2199 * 4 + 3], 255, 3);

  test::writeTextFile(folder.path / "not-a-picture.jpg", "hello");
  // Starts with the bytes of a JPEG and then ends, so it gets past a look at its first bytes but
  // holds no picture to decode.
  test::writeTextFile(folder.path / "cut.jpg", std::string("\xFF\xD8\xFF\xE0", 4));
  for (const char* name : {"missing.jpg", "not-a-picture.jpg", "cut.jpg"}) {
    SCOPED_TRACE(name);
    // A missing file, a wrong format and a cut-off picture all give an empty result.
    EXPECT_FALSE(service.thumbnail(folder.path / name));
  }
}

}  // namespace
}  // namespace quillmere
