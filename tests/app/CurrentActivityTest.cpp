/*
 * Checks the functions behind the current activity view, which turn a stream status, a window list
 * and a selected id into a mirrored window, header, preview text, status row and picture
 * rectangle. They are called directly with plain values, so no coordinator or scheduler is needed.
 * Most tests walk a table of cases.
 */
#include "app/CurrentActivity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/FakeCoordinatorTest.h"

namespace quillmere {
namespace {

// The fractional size is on purpose: headers expect "1280 x 800", so 1280.7 has to be cut off, as
// rounding would give 1281.
MirrorWindow window(std::uint32_t id, std::string applicationName, std::string title) {
  return apptest::mirrorWindow(id, std::move(applicationName), std::move(title), {0, 0, 1280.7, 800.2});
}

// Id 7 is listed twice to pin down that the first match wins, giving title "b" and not "dup".
TEST(CurrentActivityTest, TheMirroredWindowExistsOnlyWhileStartingOrLiveAndListed) {
  const std::vector<MirrorWindow> windows{window(3, "Editor", "a"), window(7, "Editor", "b"),
                                          window(7, "Other", "dup")};
  struct Case {
    LiveStreamStatus stream;
    std::optional<std::uint32_t> selected;
    std::optional<std::string> title;
  } cases[] = {
      {LiveStreamStatus::live("b"), 7, "b"},  // the first window with that id
      {LiveStreamStatus::starting("b"), 7, "b"},
      {LiveStreamStatus::live("b"), 9, std::nullopt},
      {LiveStreamStatus::live("b"), std::nullopt, std::nullopt},
      {LiveStreamStatus::idle(), 7, std::nullopt},
      {LiveStreamStatus::failed("Capture failed."), 7, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = mirroredWindow(c.stream, windows, c.selected);
    EXPECT_EQ(found ? std::optional<std::string>(found->title) : std::nullopt, c.title);
  }
}

// An icon is shown only if there is a window as well, hence false for the idle case despite its
// icon. An empty title is replaced by the application name, which then drops out of the second
// line so that it is not said twice.
TEST(CurrentActivityTest, Header) {
  auto simulator = window(5, "Simulator", "iPhone 16");
  simulator.applicationBundleIdentifier = "com.apple.iphonesimulator";
  struct Case {
    const char* name;
    std::optional<MirrorWindow> window;
    bool hasIcon;
    CurrentActivityHeader header;
  } cases[] = {
      {"idle with a selection",
       std::nullopt,
       true,
       {false, "macwindow", "No App Selected", "Choose an app from a paired device."}},
      {"live", window(7, "Editor", "notes.txt"), true, {true, "macwindow", "notes.txt", "Editor - 1280 x 800"}},
      {"an empty title", window(7, "Terminal", ""), false, {false, "macwindow", "Terminal", "1280 x 800"}},
      {"a simulator without icon", simulator, false, {false, "iphone", "iPhone 16", "Simulator - 1280 x 800"}},
  };
  for (const auto& c : cases) EXPECT_EQ(currentActivityHeader(c.window, c.hasIcon), c.header) << c.name;
}

TEST(CurrentActivityTest, EmptyPreviewAndStatusRow) {
  EXPECT_EQ(emptyPreview(std::nullopt),
            (EmptyPreview{"macwindow.badge.plus", "No App Selected", "Choose an app from a paired device."}));
  EXPECT_EQ(emptyPreview(window(7, "Editor", "notes.txt")),
            (EmptyPreview{"camera.viewfinder", "Preview Unavailable", "The connection is active."}));

  struct Case {
    LiveStreamStatus stream;
    ReadinessRow row;
  } cases[] = {
      {LiveStreamStatus::starting("notes.txt"),
       {"Starting Live View", "Preparing notes.txt.", "dot.radiowaves.left.and.right", NamedColor::orange}},
      {LiveStreamStatus::live("notes.txt"),
       {"Live", "notes.txt is available on connected devices.", "checkmark.circle.fill", NamedColor::green}},
      {LiveStreamStatus::failed("The window closed."),
       {"Live View Failed", "The window closed.", "exclamationmark.triangle.fill", NamedColor::red}},
      {LiveStreamStatus::idle(),
       {"Live View Idle", "No app is currently being mirrored.", "viewfinder", NamedColor::secondary}},
  };
  for (const auto& c : cases) EXPECT_EQ(liveViewStatusRow(c.stream), c.row) << c.row.title;
}

// The expected values leave 10 free on each side, so 620 x 340 offers 600 x 320. The smaller of
// the two ratios sets the scale: 3200 x 800 gives min(0.1875, 0.4), thus 600 x 150 at y = 10 +
// (320 - 150) / 2 = 95. For 60 x 40 it is min(10, 8), thus 480 x 320. An area only 20 wide has
// nothing left inside the inset and yields an empty rectangle, as does a picture without width.
TEST(CurrentActivityTest, ThePictureFitsInsideTheInsetKeepingItsProportions) {
  struct Case {
    const char* name;
    Size picture;
    Size area;
    Rect fitted;
  } cases[] = {
      // Much wider than the area: scaled down to the width, centred vertically.
      {"wide", {3200, 800}, {620, 340}, {10, 95, 600, 150}},
      {"tall", {400, 800}, {620, 340}, {230, 10, 160, 320}},
      // Small pictures grow to fit too.
      {"small", {60, 40}, {620, 340}, {70, 10, 480, 320}},
      {"no room", {400, 800}, {20, 340}, {}},
      {"empty picture", {0, 800}, {620, 340}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(fittedPreviewRect(c.picture, c.area), c.fitted) << c.name;
}

}  // namespace
}  // namespace quillmere
