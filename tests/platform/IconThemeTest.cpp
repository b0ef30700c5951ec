/*
 * Checks icon lookup against small theme trees written to a temporary folder before each test. The
 * fixture lays out index files and dummy pictures, and the tests build a theme over the same three
 * folders in a fixed order: user, system, pictures. A lookup goes through the named theme, then
 * its parents, then hicolor, and at last the loose pictures. The final test runs that lookup
 * through the icon source and a recording renderer to see which file gets drawn.
 */
#include "platform/linux/IconTheme.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "support/RecordingIconRenderer.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// Two base folders (the user's, then the system's) and a picture folder, with a theme that
// inherits a parent, and hicolor.
class IconThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 48x48 entry gives neither Type nor Threshold, so the icon theme specification's defaults
    // apply: type Threshold with a margin of 2, which makes it match sizes 46 to 50.
    test::writeTextFile(system() / "Test/index.theme",
                        "[Icon Theme]\nName=Test\nInherits=Parent\n"
                        "Directories=16x16/apps,48x48/apps,scalable/apps,96x96@2/apps\n"
                        "[16x16/apps]\nSize=16\nType=Fixed\n"
                        "[48x48/apps]\nSize=48\n"
                        "[scalable/apps]\nSize=64\nMinSize=8\nMaxSize=40\nType=Scalable\n"
                        "[96x96@2/apps]\nSize=96\nScale=2\nType=Fixed\n");
    // A parent that inherits its child back: the lookup must not go round for ever.
    test::writeTextFile(system() / "Parent/index.theme",
                        "[Icon Theme]\nInherits=Test\nDirectories=32x32/apps\n[32x32/apps]\nSize=32\nType=Fixed\n");
    test::writeTextFile(system() / "hicolor/index.theme",
                        "[Icon Theme]\nDirectories=64x64/apps\n[64x64/apps]\nSize=64\nType=Fixed\n");
    for (const char* file :
         {"Test/16x16/apps/editor.png", "Test/48x48/apps/editor.png", "Test/scalable/apps/vector.svg",
          "Test/96x96@2/apps/doubled.png", "Parent/32x32/apps/inherited.png", "hicolor/64x64/apps/fallback.png",
          "hicolor/64x64/apps/vector.png"}) {
      test::writeTextFile(system() / file, "picture");
    }
    // The same name lies in both base folders so that their order decides. The user's Test folder
    // has no index.theme; the directory list in the system's copy has to serve both.
    test::writeTextFile(user() / "Test/48x48/apps/mine.png", "picture");
    test::writeTextFile(system() / "Test/48x48/apps/mine.png", "picture");
    test::writeTextFile(pixmaps() / "legacy.xpm", "picture");
  }

  fs::path user() const { return folder_.path / "home/.icons"; }
  fs::path system() const { return folder_.path / "share/icons"; }
  fs::path pixmaps() const { return folder_.path / "pixmaps"; }

  test::TempFolder folder_;
};

TEST_F(IconThemeTest, FindsTheIconOfTheNearestSizeThroughTheThemesItInherits) {
  IconTheme theme("Test", {user(), system(), pixmaps()});
  const fs::path absolute = system() / "hicolor/64x64/apps/fallback.png";
  struct Case {
    std::string icon;
    std::int32_t size;
    std::optional<fs::path> file;
  };
  // Distances decide where no folder matches. For editor at 24, the 16 folder is 8 away and the 48
  // folder, counted from its lower bound 46, is 22 away. Vector at 64 is 24 beyond the scalable
  // maximum of 40, yet it beats hicolor's exact 64 because a theme is exhausted before the next
  // one is tried.
  const std::vector<Case> cases = {
      {"editor", 48, system() / "Test/48x48/apps/editor.png"},
      {"editor", 50, system() / "Test/48x48/apps/editor.png"},  // within the folder's threshold
      {"editor", 16, system() / "Test/16x16/apps/editor.png"},
      {"editor", 24, system() / "Test/16x16/apps/editor.png"},  // the nearer of the two
      {"editor.png", 48, system() / "Test/48x48/apps/editor.png"},
      {"vector", 32, system() / "Test/scalable/apps/vector.svg"},
      // Scalable only up to 40: the theme's own vector is still the nearest it has, before hicolor.
      {"vector", 64, system() / "Test/scalable/apps/vector.svg"},
      {"doubled", 64, system() / "Test/96x96@2/apps/doubled.png"},
      {"inherited", 64, system() / "Parent/32x32/apps/inherited.png"},
      {"fallback", 64, absolute},
      {"mine", 48, user() / "Test/48x48/apps/mine.png"},
      {"legacy", 64, pixmaps() / "legacy.xpm"},
      {absolute.string(), 64, absolute},
      {(system() / "none.png").string(), 64, std::nullopt},
      {"../Test/48x48/apps/editor", 48, std::nullopt},
      {"missing", 48, std::nullopt},
      {"", 48, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.icon + " at " + std::to_string(c.size));
    EXPECT_EQ(theme.lookup(c.icon, c.size), c.file);
  }
}

TEST_F(IconThemeTest, AMissingThemeStillFindsHicolorAndThePictureFolders) {
  IconTheme theme("Nowhere", {user(), system(), pixmaps()});
  EXPECT_EQ(theme.lookup("fallback", 64), system() / "hicolor/64x64/apps/fallback.png");
  EXPECT_EQ(theme.lookup("legacy", 64), pixmaps() / "legacy.xpm");
  // The editor picture exists only under Test, which nothing leads to from here.
  EXPECT_EQ(theme.lookup("editor", 48), std::nullopt);
}

TEST_F(IconThemeTest, ThemeIconsDrawWhatTheLookupFound) {
  auto renderer = std::make_shared<test::RecordingIconRenderer>();
  ThemeIcons icons(renderer, std::make_shared<IconTheme>("Test", std::vector{user(), system(), pixmaps()}));
  auto icon = icons.icon("editor", 48);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 48);
  EXPECT_FALSE(icons.icon("missing", 48));
  // Exactly one path is expected, so the failed lookup must not reach the renderer.
  EXPECT_EQ(renderer->drawn(), (std::vector<fs::path>{system() / "Test/48x48/apps/editor.png"}));
}

}  // namespace
}  // namespace quillmere
