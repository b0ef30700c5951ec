/*
 * Checks how an accessibility window is matched to a window's bounds by distance, and how the
 * classifier decides whether that window shows a device's screen. The classifier looks for a
 * content group below the matched window and keeps its verdict for a time under the window's
 * number. Virtual time and the desktop's log of accessibility requests let the tests tell a reused
 * verdict from a new search.
 */
#include "control/DeviceHubWindowClassifier.h"

#include <gtest/gtest.h>

#include "base/VirtualScheduler.h"
#include "platform/sim/SimulatedDesktop.h"

namespace quillmere {
namespace {

constexpr std::int32_t kDevicesPID = 300;
constexpr Rect kClassifiedBounds{0, 0, 1000, 700};

TEST(DeviceHubAccessibilityTest, ClosestWindowMatchesWithinTwelvePoints) {
  SimulatedDesktop desktop;
  // The elements serve as identities here; the frames being compared come from the candidates
  // below.
  auto elements = desktop.setAccessibleWindows(kDevicesPID,
                                               {SimulatedElement::make("AXWindow"), SimulatedElement::make("AXWindow"),
                                                SimulatedElement::make("AXWindow")});
  // Offsets are added up rather than measured in a straight line: 6 and 6.5 make 12.5, which is
  // over the limit, though the straight distance is under 9. Size counts as well as position, so 3
  // points in x tie with 3 points in width.
  struct Case {
    const char* name;
    std::vector<WindowCandidate> candidates;
    std::optional<AXElement> expected;
  } cases[] = {
      {"12 points off matches", {{elements[0], Rect{12, 0, 1000, 700}}}, elements[0]},
      {"12.5 points off does not", {{elements[0], Rect{6, 6.5, 1000, 700}}}, std::nullopt},
      {"equal distances: the first",
       {{elements[0], Rect{3, 0, 1000, 700}}, {elements[1], Rect{0, 0, 1003, 700}}},
       elements[0]},
      {"the nearest wins", {{elements[0], Rect{10, 0, 1000, 700}}, {elements[1], Rect{0, 0, 1000, 702}}}, elements[1]},
      {"candidates without a frame take no part",
       {{elements[0], std::nullopt}, {elements[2], Rect{0, 0, 1000, 701}}},
       elements[2]},
      {"nothing framed", {{elements[0], std::nullopt}}, std::nullopt},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(DeviceHubAccessibility::closestWindow(testCase.candidates, kClassifiedBounds), testCase.expected)
        << testCase.name;
  }
}

class DeviceHubWindowClassifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_.addApplication(
        {.processID = kDevicesPID, .localizedName = "Devices", .bundleIdentifier = "com.apple.dt.Devices"});
    showDevice(true);
  }

  // Builds the tree anew, with the device's content group two levels below the window or without
  // it. window_ is replaced as well, so that later calls pass the element of the current tree.
  void showDevice(bool shown) {
    SimulatedElement window = SimulatedElement::window("Devices", kClassifiedBounds);
    SimulatedElement group = SimulatedElement::make("AXGroup");
    if (shown) group.child(SimulatedElement::make("AXGroup").subrole("iOSContentGroup"));
    window_ = desktop_.setAccessibleWindows(kDevicesPID, {window.child(group)}).front();
  }

  // Uses the same window number each time, so that repeated calls meet the same kept verdict.
  bool classify() { return classifier_.hostsDeviceContent(42, {{window_, kClassifiedBounds}}, kClassifiedBounds); }

  std::size_t requestCount() const { return desktop_.accessibilityRequests().size(); }

  VirtualScheduler scheduler_;
  SimulatedDesktop desktop_;
  DeviceHubWindowClassifier classifier_{desktop_, scheduler_.clock()};
  AXElement window_;
};

TEST_F(DeviceHubWindowClassifierTest, AVerdictIsReusedForFiveSeconds) {
  EXPECT_TRUE(classify());
  std::size_t afterFirst = requestCount();
  EXPECT_GT(afterFirst, 0u);

  showDevice(false);
  // The tree no longer holds device content, yet the old verdict stands just short of 5 seconds.
  // The unchanged request count shows that the desktop was not even asked.
  scheduler_.advanceBy(4.999);
  EXPECT_TRUE(classify());
  EXPECT_EQ(requestCount(), afterFirst);

  // A verdict exactly 5 seconds old is judged again.
  scheduler_.advanceBy(0.001);
  EXPECT_FALSE(classify());
  EXPECT_GT(requestCount(), afterFirst);
}

TEST_F(DeviceHubWindowClassifierTest, TheDeviceScreenSearchUsesAHalfSecondTimeout) {
  EXPECT_TRUE(classify());
  // The desktop notes the timeout in force with each request. A short one keeps an application
  // that does not respond from holding up the search for long.
  auto first = desktop_.accessibilityRequests().front();
  EXPECT_EQ(first.name, "AXSubrole");
  EXPECT_FLOAT_EQ(first.messagingTimeout, 0.5f);
}

TEST_F(DeviceHubWindowClassifierTest, WithoutPermissionTheVerdictIsFalseAndKept) {
  desktop_.setProcessTrusted(false);
  EXPECT_FALSE(classify());
  desktop_.setProcessTrusted(true);
  // A refusal is kept like any other verdict: 1 second later it still stands although permission
  // is back, and at 1 + 4 = 5 seconds the window is judged again.
  scheduler_.advanceBy(1);
  EXPECT_FALSE(classify());
  scheduler_.advanceBy(4);
  EXPECT_TRUE(classify());
}

TEST_F(DeviceHubWindowClassifierTest, NoMatchingWindowIsNoDeviceContent) {
  // The one candidate does hold device content but lies 500 points away, so it is not taken for
  // want of a better one. The next call uses another number, so it cannot reuse this verdict.
  EXPECT_FALSE(classifier_.hostsDeviceContent(43, {{window_, Rect{500, 0, 1000, 700}}}, kClassifiedBounds));
  EXPECT_FALSE(classifier_.hostsDeviceContent(44, {}, kClassifiedBounds));
}

}  // namespace
}  // namespace quillmere
