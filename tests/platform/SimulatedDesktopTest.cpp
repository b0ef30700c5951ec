/*
 * Tests the simulated desktop through the two kinds of answers its callers get: a window list of
 * keyed entries, and accessibility requests that return a value or an AXError. The fixture gives
 * each test one application with an on-screen and an off-screen window, plus a desktop element of
 * process 0. The tests then change stacking, attributes, trust and process state on that one
 * object and check what the next request returns, so the order of calls within a test matters.
 */
#include "platform/sim/SimulatedDesktop.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// Reduces a list to its window numbers in list order, so that stacking compares in one line.
// value() throws on an empty optional, so a list that is unexpectedly unavailable fails the test
// instead of reading as no windows.
std::vector<std::uint32_t> numbersOf(const std::optional<std::vector<WindowListEntry>>& entries) {
  std::vector<std::uint32_t> numbers;
  for (const auto& entry : entries.value()) {
    numbers.push_back(static_cast<std::uint32_t>(std::get<std::int64_t>(entry.at(std::string(window_list::number)))));
  }
  return numbers;
}

class SimulatedDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_.addApplication({.processID = 10, .localizedName = "Mail", .bundleIdentifier = "org.example.Mail"});
    desktop_.addWindow({.number = 1,
                        .processID = 10,
                        .ownerName = "Mail",
                        .title = "Inbox",
                        .bounds = {0, 0, 800, 600},
                        .minimumSize = Size{400, 300}});
    desktop_.addWindow(
        {.number = 2, .processID = 10, .ownerName = "Mail", .bounds = {50, 50, 300, 200}, .isOnScreen = false});
    desktop_.addWindow(
        {.number = 3, .processID = 0, .ownerName = "Desktop", .bounds = {0, 0, 1512, 982}, .isDesktopElement = true});
  }

  SimulatedDesktop desktop_;
};

TEST_F(SimulatedDesktopTest, TheWindowListFollowsStackingOrderAndOptions) {
  // Windows were added as 1, 2, 3 and come back as 3, 2, 1: the last one added is topmost.
  EXPECT_EQ(numbersOf(desktop_.copyWindowInfo(0, 0)), (std::vector<std::uint32_t>{3, 2, 1}));
  desktop_.bringToFront(1);
  // Raising 1 makes the order 1, 3, 2. Leaving out desktop element 3 gives 1, 2, and asking for
  // on-screen windows drops 2 as well.
  EXPECT_EQ(numbersOf(desktop_.copyWindowInfo(window_list::excludeDesktopElements, 0)),
            (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(numbersOf(desktop_.copyWindowInfo(window_list::onScreenOnly | window_list::excludeDesktopElements, 0)),
            (std::vector<std::uint32_t>{1}));
  // With includingWindow the second argument picks the window, and window 2 is found although it
  // is off screen.
  EXPECT_EQ(numbersOf(desktop_.copyWindowInfo(window_list::includingWindow, 2)), (std::vector<std::uint32_t>{2}));
  desktop_.setWindowListAvailable(false);
  EXPECT_FALSE(desktop_.copyWindowInfo(0, 0));
}

TEST_F(SimulatedDesktopTest, AnAccessibilityWindowOfAListedWindowMovesAndResizesIt) {
  auto windows = desktop_.setAccessibleWindows(10, {SimulatedElement::windowOf(1)});
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(desktop_.copyAttributeValue(windows[0], ax::title).value(), AXValue("Inbox"));
  // The request succeeds although 200 is below the minimum width of 400. Only the width is raised;
  // 500 already exceeds the minimum height of 300.
  EXPECT_EQ(desktop_.setAttributeValue(windows[0], ax::size, Size{200, 500}), AXError::success);
  EXPECT_EQ(desktop_.setAttributeValue(windows[0], ax::position, Point{30, 40}), AXError::success);
  // The application holds the window to its minimum width.
  EXPECT_EQ(desktop_.window(1)->bounds, (Rect{30, 40, 400, 500}));
  EXPECT_EQ(desktop_.copyAttributeValue(windows[0], ax::size).value(), AXValue(Size{400, 500}));
  EXPECT_EQ(desktop_.setAttributeValue(windows[0], ax::size, Size{NAN, 1}), AXError::illegalArgument);
}

TEST_F(SimulatedDesktopTest, InjectedFailuresTrustAndResponsivenessAnswerRequests) {
  auto windows = desktop_.setAccessibleWindows(10, {SimulatedElement::windowOf(1)});
  AXElement application = desktop_.applicationElement(10);
  EXPECT_EQ(desktop_.copyAttributeValue(application, ax::windows).value(), AXValue(AXArray{windows[0]}));

  desktop_.failAttribute(windows[0], std::string(ax::title), AXError::noValue);
  EXPECT_EQ(desktop_.copyAttributeValue(windows[0], ax::title).error(), AXError::noValue);
  // The planted value replaces the position taken from window 1 and need not even be a point.
  desktop_.setAttribute(windows[0], std::string(ax::position), AXValue("not a point"));
  EXPECT_EQ(desktop_.copyAttributeValue(windows[0], ax::position).value(), AXValue("not a point"));

  desktop_.setApplicationResponsive(10, false);
  EXPECT_EQ(desktop_.copyAttributeValue(application, ax::windows).error(), AXError::cannotComplete);
  desktop_.setProcessTrusted(false);
  // Missing trust outranks an unresponsive application: 10 is still unresponsive, yet the error
  // changes.
  EXPECT_EQ(desktop_.copyAttributeValue(application, ax::windows).error(), AXError::apiDisabled);

  // An application that is not running answers nothing; a quit application's elements are gone.
  EXPECT_EQ(desktop_.copyAttributeValue(desktop_.applicationElement(99), ax::windows).error(), AXError::apiDisabled);
  desktop_.setProcessTrusted(true);
  EXPECT_EQ(desktop_.copyAttributeValue(desktop_.applicationElement(99), ax::windows).error(), AXError::cannotComplete);
  desktop_.quitApplication(10);
  EXPECT_EQ(desktop_.copyAttributeValue(windows[0], ax::role).error(), AXError::invalidUIElement);
  // Windows 1 and 2 left with their application; 3 belongs to process 0 and stays.
  EXPECT_EQ(numbersOf(desktop_.copyWindowInfo(0, 0)), (std::vector<std::uint32_t>{3}));
}

}  // namespace
}  // namespace quillmere
