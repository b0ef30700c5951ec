/*
 * Checks the wording permissionExplanation gives for a pane, a granted flag and a desktop name, by
 * searching for fragments so that the rest of each text may change freely. The tests call the
 * function directly and share no state. A table ties desktop names to the setup step that must
 * appear, and the later tests cover the optional fourth argument and the granted texts.
 */
#include "app/PermissionExplanation.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(PermissionExplanationTest, TheAccessibilityStepsFollowTheDesktopInUse) {
  struct Case {
    const char* desktop;
    const char* step;  // empty: the general steps alone
  } cases[] = {
      {"GNOME", "org.gnome.desktop.interface toolkit-accessibility true"},
      {"ubuntu:GNOME", "org.gnome.desktop.interface toolkit-accessibility true"},
      {"Budgie:GNOME", "org.gnome.desktop.interface toolkit-accessibility true"},
      {"X-Cinnamon", "org.cinnamon.desktop.interface toolkit-accessibility true"},
      {"MATE", "org.mate.interface accessibility true"},
      {"XFCE", "Settings > Accessibility"},
      {"KDE", ""},
      {"", ""},
      {"Unknown:Desktop", ""},
  };
  for (const auto& c : cases) {
    auto explanation = permissionExplanation(PermissionPane::accessibility, false, c.desktop);
    EXPECT_EQ(explanation.title, "Accessibility");
    EXPECT_TRUE(contains(explanation.text, "XTEST")) << c.desktop;
    EXPECT_TRUE(contains(explanation.text, "at-spi2-core")) << c.desktop;
    EXPECT_TRUE(contains(explanation.text, "log out and back in")) << c.desktop;
    // An empty step would be found in any text, so it is turned into the opposite check: neither a
    // gsettings command nor a settings path may appear. KDE, an unknown desktop and no desktop at
    // all take that branch.
    if (*c.step) {
      EXPECT_TRUE(contains(explanation.text, c.step)) << c.desktop;
    } else {
      EXPECT_FALSE(contains(explanation.text, "gsettings")) << c.desktop;
      EXPECT_FALSE(contains(explanation.text, "Settings >")) << c.desktop;
    }
  }
}

// Input works and only the bus is missing: the explanation says what works, and how the bus comes.
TEST(PermissionExplanationTest, WithInputButNoBusItSaysWhatWorksAndWhatNeedsTheBus) {
  auto explanation = permissionExplanation(PermissionPane::accessibility, false, "GNOME", true);
  EXPECT_TRUE(contains(explanation.text, "taps, typing, resizing and streaming work")) << explanation.text;
  EXPECT_TRUE(contains(explanation.text, "menus")) << explanation.text;
  EXPECT_TRUE(contains(explanation.text, "toolkit-accessibility true")) << explanation.text;
  // Only the sentence that input still needs XTEST must be gone; the word itself may appear.
  EXPECT_FALSE(contains(explanation.text, "needs the X server's XTEST")) << explanation.text;
}

TEST(PermissionExplanationTest, GrantedStatesSayNothingNeedsDoing) {
  EXPECT_TRUE(contains(permissionExplanation(PermissionPane::screenCapture, true, "GNOME").text, "Nothing needs"));
  EXPECT_TRUE(contains(permissionExplanation(PermissionPane::screenCapture, false, "GNOME").text, "does not offer"));
  auto granted = permissionExplanation(PermissionPane::accessibility, true, "GNOME");
  EXPECT_TRUE(contains(granted.text, "input is ready"));
  // GNOME has its own step while access is missing, so this shows that the granted flag drops it.
  EXPECT_FALSE(contains(granted.text, "gsettings"));
}

}  // namespace
}  // namespace quillmere
