/*
 * Checks how the resize service finds a window's accessibility element, writes size and position
 * to it and reports the frame that results. A MirrorWindow made from the simulated window's
 * current bounds goes in, the service picks the nearest element, and the tests compare its result
 * with the desktop's own bounds and its log of attribute writes. resize() limits the size and
 * moves the window back onto the screen, while setFrame() writes the frame as given. Tables that
 * need an untouched desktop call SetUp() again for each case.
 */
#include "control/WindowResizeService.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/sim/SimulatedDesktop.h"

namespace quillmere {
namespace {

constexpr std::int32_t kResizePID = 100;

// Two screens side by side, bottom edges level, in the screen space (origin bottom-left). The
// primary's visible frame leaves out a 38-point menu bar; in the top-left space it is
// (0, 38, 1512, 944) and the second's is (1512, -73, 1920, 1055).
const std::vector<Screen> kTwoScreens = {
    {Rect{0, 0, 1512, 982}, Rect{0, 0, 1512, 944}},
    {Rect{1512, 0, 1920, 1080}, Rect{1512, 0, 1920, 1055}},
};
// Turning the axis round uses the primary screen's full height: the top edge is 982 - 944 = 38.
constexpr Rect kPrimaryVisible{0, 38, 1512, 944};
// Also measured from the primary's top edge, so the taller second screen starts above it: 982 -
// 1055 = -73.
constexpr Rect kSecondVisible{1512, -73, 1920, 1055};

// Holds one window, number 7, on two screens, with an accessibility element tied to it. Tests
// change the desktop directly and reach the service through mirror().
class WindowResizeServiceTest : public ::testing::Test {
 protected:
  // Each case of a table starts again from here.
  void SetUp() override {
    desktop_ = std::make_unique<SimulatedDesktop>();
    // The service works on the desktop it is given, so a new desktop needs a new service, and
    // elements_ has to be fetched anew below.
    service_ = std::make_unique<WindowResizeService>(*desktop_, *desktop_);
    desktop_->setScreens(kTwoScreens);
    desktop_->addApplication({.processID = kResizePID, .localizedName = "Pages"});
    place({100, 100, 800, 600});
    elements_ = desktop_->setAccessibleWindows(kResizePID, {SimulatedElement::windowOf(7)});
  }

  // Also used in the middle of a test: adding number 7 again replaces the window's bounds and
  // minimum size, and the element tied to that number stays in use.
  void place(Rect bounds, std::optional<Size> minimumSize = std::nullopt) {
    desktop_->addWindow({.number = 7,
                         .processID = kResizePID,
                         .ownerName = "Pages",
                         .title = "Report",
                         .bounds = bounds,
                         .minimumSize = minimumSize});
  }

  MirrorWindow mirror() const {
    MirrorWindow window;
    window.id = 7;
    window.processID = kResizePID;
    // Read from the desktop at the time of the call, because the service finds the element by its
    // closeness to this frame. A frame kept from before a move could lead to another window.
    window.frame = desktop_->window(7)->bounds;
    return window;
  }

  // What the service wrote, as "AXSize 390x844" and "AXPosition 912,100".
  std::vector<std::string> writes() const {
    // Values that are neither a size nor a point are left out, and numbers are cut to whole ones,
    // so a fraction in a written value would not show here.
    std::vector<std::string> out;
    for (const auto& write : desktop_->attributeWrites()) {
      if (auto* size = write.value.as<Size>()) {
        out.push_back(write.attribute + " " + std::to_string(int(size->width)) + "x" +
                      std::to_string(int(size->height)));
      } else if (auto* point = write.value.as<Point>()) {
        out.push_back(write.attribute + " " + std::to_string(int(point->x)) + "," + std::to_string(int(point->y)));
      }
    }
    return out;
  }

  // Declared before the service so that it is destroyed after it.
  std::unique_ptr<SimulatedDesktop> desktop_;
  std::unique_ptr<WindowResizeService> service_;
  std::vector<AXElement> elements_;
};

TEST_F(WindowResizeServiceTest, TheTargetSizeIsRoundedAtLeastOneAndAtMostTheVisibleFrame) {
  struct Case {
    Size requested;
    const char* written;
  } cases[] = {
      {{389.5, 844.49}, "AXSize 390x844"},    {{0.2, 0}, "AXSize 1x1"},
      {{3000, 2000}, "AXSize 1512x944"},      {{NAN, -5}, "AXSize 1x1"},
      {{INFINITY, 500.5}, "AXSize 1512x501"},
  };
  for (const auto& testCase : cases) {
    // Empties the write log as well, so that front() below is the first write of this case.
    SetUp();
    auto result = service_->resize(mirror(), testCase.requested);
    ASSERT_TRUE(result.ok());
    ASSERT_FALSE(writes().empty());
    // Traced: 389.5 rounds to 390 and 844.49 to 844; 0.2 rounds to 0 and is raised to 1, as are -5
    // and NAN; infinity is cut to the visible width of 1512.
    EXPECT_EQ(writes().front(), testCase.written);
    EXPECT_EQ(result->screenVisibleFrame, kPrimaryVisible);
    EXPECT_EQ(result->frame, desktop_->window(7)->bounds);
    // Every change keeps the window inside the visible frame.
    EXPECT_GE(result->frame.y, kPrimaryVisible.y);
  }
}

TEST_F(WindowResizeServiceTest, AWindowReachingPastTheVisibleFrameIsMovedBackInside) {
  struct Case {
    const char* name;
    Rect bounds;
    std::optional<Size> minimumSize;
    Size requested;
    Rect expected;
  } cases[] = {
      {"fits: stays", {100, 100, 800, 600}, std::nullopt, {600, 500}, {100, 100, 600, 500}},
      {"right edge meets the visible frame's", {1000, 100, 400, 300}, std::nullopt, {600, 300}, {912, 100, 600, 300}},
      {"wider than the screen: at its left edge",
       {1000, 100, 400, 300},
       Size{2000, 100},
       {600, 300},
       {0, 100, 2000, 300}},
      {"bottom edge meets the visible frame's", {100, 700, 400, 300}, std::nullopt, {400, 400}, {100, 582, 400, 400}},
      {"off every screen: into the first", {5000, 5000, 400, 300}, std::nullopt, {400, 300}, {1112, 682, 400, 300}},
  };
  for (const auto& testCase : cases) {
    // The window is placed again without SetUp(), so the log of writes grows from case to case;
    // this test looks at frames instead.
    place(testCase.bounds, testCase.minimumSize);
    auto result = service_->resize(mirror(), testCase.requested);
    ASSERT_TRUE(result.ok()) << testCase.name;
    // The position follows from the size the window really took. With right edge 1512 and width
    // 600, x becomes 912. Where the minimum makes it 2000 wide despite the 600 asked for, x is 0.
    // The bottom edge is 38 + 944 = 982, so a height of 400 gives y = 582.
    EXPECT_EQ(result->frame, testCase.expected) << testCase.name;
    EXPECT_EQ(desktop_->window(7)->bounds, testCase.expected) << testCase.name;
  }
}

TEST_F(WindowResizeServiceTest, TheScreenIsTheOneHoldingMostOfTheWindow) {
  struct Case {
    const char* name;
    Rect rectangle;
    Rect expected;
  } cases[] = {
      {"on the primary", {100, 100, 400, 300}, kPrimaryVisible},
      {"mostly on the second", {1412, 300, 400, 300}, kSecondVisible},
      {"equal parts: the first listed", {1312, 300, 400, 300}, kPrimaryVisible},
      {"on none: the first", {-5000, -5000, 10, 10}, kPrimaryVisible},
      {"wholly on the second", {2000, 500, 300, 200}, kSecondVisible},
  };
  for (const auto& testCase : cases) {
    // The window at x 1412 has 100 points of its width on the primary and 300 on the second, so
    // the second wins. At 1312 it is 200 on each, and the first listed is taken.
    EXPECT_EQ(service_->visibleFrame(testCase.rectangle), testCase.expected) << testCase.name;
  }
  // With no screen there is nothing to limit or fit to: the size asked for is written in full, the
  // window stays at 100, 100 and no visible frame is reported.
  desktop_->setScreens({});
  EXPECT_EQ(service_->visibleFrame({0, 0, 10, 10}), std::nullopt);
  auto result = service_->resize(mirror(), {3000, 2000});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->frame, (Rect{100, 100, 3000, 2000}));
  EXPECT_EQ(result->screenVisibleFrame, std::nullopt);
}

TEST_F(WindowResizeServiceTest, FailuresLeaveTheWindowUntouched) {
  struct Case {
    const char* name;
    std::function<void(SimulatedDesktop&, const AXElement&)> change;
    WindowResizeService::Failure failure;
  } cases[] = {
      {"not trusted", [](SimulatedDesktop& d, const AXElement&) { d.setProcessTrusted(false); },
       WindowResizeService::Failure::accessibilityPermissionRequired},
      {"windows unreadable",
       [](SimulatedDesktop& d, const AXElement&) {
         // An unreadable window list is reported like a missing window; it has no failure of its
         // own.
         d.failAttribute(d.applicationElement(kResizePID), "AXWindows", AXError::cannotComplete);
       },
       WindowResizeService::Failure::windowNotFound},
      {"no window with a frame",
       [](SimulatedDesktop& d, const AXElement& window) { d.failAttribute(window, "AXSize", AXError::noValue); },
       WindowResizeService::Failure::windowNotFound},
      {"size not settable",
       [](SimulatedDesktop& d, const AXElement&) {
         d.setAccessibleWindows(kResizePID, {SimulatedElement::windowOf(7).settable("AXSize", false)});
       },
       WindowResizeService::Failure::notResizable},
      {"the settable question fails",
       [](SimulatedDesktop& d, const AXElement& window) {
         // Not knowing whether the size can be set is treated like knowing that it cannot.
         d.failSettableQuery(window, "AXSize", AXError::cannotComplete);
       },
       WindowResizeService::Failure::notResizable},
  };
  for (const auto& testCase : cases) {
    SetUp();
    testCase.change(*desktop_, elements_[0]);
    auto resized = service_->resize(mirror(), {400, 300});
    // Both entry points have to make the same checks before their first write, which the unchanged
    // bounds below confirm.
    auto framed = service_->setFrame(mirror(), {0, 0, 400, 300});
    ASSERT_FALSE(resized.ok()) << testCase.name;
    ASSERT_FALSE(framed.ok()) << testCase.name;
    EXPECT_EQ(resized.error(), testCase.failure) << testCase.name;
    EXPECT_EQ(framed.error(), testCase.failure) << testCase.name;
    EXPECT_EQ(desktop_->window(7)->bounds, (Rect{100, 100, 800, 600})) << testCase.name;
  }
}

TEST_F(WindowResizeServiceTest, TheNearestAccessibilityWindowIsChangedTheFirstOnATie) {
  auto windows = desktop_->setAccessibleWindows(kResizePID, {SimulatedElement::window("far", {0, 0, 300, 300}),
                                                             SimulatedElement::window("a", {100, 100, 800, 600}),
                                                             SimulatedElement::window("b", {100, 100, 800, 600})});
  auto found = service_->axWindow(mirror());
  ASSERT_TRUE(found.ok());
  // "a" and "b" both match the frame exactly, so the order in the application's list decides.
  EXPECT_EQ(*found, windows[1]);
  ASSERT_TRUE(service_->resize(mirror(), {500, 400}).ok());
  EXPECT_EQ(desktop_->attributeWrites().front().element, windows[1]);
}

TEST_F(WindowResizeServiceTest, SetFrameSetsSizeAndPositionTwiceWithoutFitting) {
  auto result = service_->setFrame(mirror(), {-100, 50, 3000, 500});
  ASSERT_TRUE(result.ok());
  // The order of writes is part of what is tested. The width of 3000 goes out uncut, though
  // resize() would have limited it to 1512.
  EXPECT_EQ(writes(), (std::vector<std::string>{"AXSize 3000x500", "AXPosition -100,50", "AXSize 3000x500",
                                                "AXPosition -100,50"}));
  EXPECT_EQ(result->frame, (Rect{-100, 50, 3000, 500}));
  // The frame reaches from -100 to 2900, which puts 1512 points of its width on the primary and
  // 1388 on the second.
  EXPECT_EQ(result->screenVisibleFrame, kPrimaryVisible);
  EXPECT_EQ(service_->frame(elements_[0]), (Rect{-100, 50, 3000, 500}));

  // A frame that is not numbers is not set at all.
  auto unchanged = service_->setFrame(mirror(), {NAN, 0, INFINITY, 10});
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(unchanged->frame, (Rect{-100, 50, 3000, 500}));
}

TEST(WindowResizeServiceFitTest, TheTopLeftCornerNeverLeavesTheVisibleFrame) {
  constexpr Rect visible{0, 38, 1512, 944};
  struct Case {
    Rect frame;
    Point expected;
  } cases[] = {
      {{100, 100, 400, 300}, {100, 100}}, {{1400, 100, 400, 300}, {1112, 100}}, {{100, 900, 400, 300}, {100, 682}},
      {{-50, 10, 400, 300}, {0, 38}},     {{100, 100, 2000, 1200}, {0, 38}},
  };
  for (const auto& testCase : cases) {
    // The right and bottom limits give way to the left and top ones. For the 2000 by 1200 frame,
    // lining up the far edges would give x = -488 and y = -218, so the corner stays at (0, 38).
    EXPECT_EQ(WindowResizeService::fittedOrigin(testCase.frame, visible), testCase.expected);
  }
}

}  // namespace
}  // namespace quillmere
