/*
 * Runs discover on a simulated accessibility tree and pointer, and checks where it places the
 * focused input, as fractions of a reference rectangle. A large text view answers with its caret,
 * a smaller element with its own frame or that of a near ancestor, and the pointer serves when
 * accessibility yields nothing. Tests build a tree with focus() and then call discover(); the
 * reference is the window's frame unless a screen rectangle is passed.
 */
#include "control/FocusedInputDiscoveryService.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "platform/sim/SimulatedDesktop.h"
#include "platform/sim/SimulatedEventRecorder.h"

namespace quillmere {
namespace {

using Source = RemoteFocusedInputMessage::Source;

constexpr std::int32_t kFocusPID = 100;
constexpr Rect kReference{0, 0, 1000, 800};
constexpr AXRange kSelection{5, 0};

// Compares each side within 1e-9, because the fractions are computed in floating point; a NaN side
// never matches.
MATCHER_P(NearRect, expected, "") {
  const Rect& actual = arg;
  return std::fabs(actual.x - expected.x) < 1e-9 && std::fabs(actual.y - expected.y) < 1e-9 &&
         std::fabs(actual.width - expected.width) < 1e-9 && std::fabs(actual.height - expected.height) < 1e-9;
}

class FocusedInputDiscoveryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_.addApplication({.processID = kFocusPID, .localizedName = "Notes"});
    // Lies outside the 1000 by 800 reference, so the pointer cannot supply an answer unless a test
    // moves it inside.
    recorder_.setMouseLocation(Point{2000, 2000});
  }

  MirrorWindow window() const {
    MirrorWindow made;
    made.id = 7;
    made.processID = kFocusPID;
    made.frame = kReference;
    return made;
  }

  // Builds the window's tree and focuses the element tagged "focused".
  void focus(SimulatedElement content) {
    desktop_.setAccessibleWindows(kFocusPID, {SimulatedElement::window("Note", kReference).child(std::move(content))});
    desktop_.setAttribute(desktop_.applicationElement(kFocusPID), "AXFocusedUIElement", desktop_.element("focused"));
  }

  // A text view of (0, 0, 900, 600) with the caret at the given bounds.
  static SimulatedElement textView(AXValue caretBounds) {
    // This view gives bounds for the range {5, 0} and no other, so its caret is found only by
    // reading the selection first.
    return SimulatedElement::make("AXTextArea")
        .frame({0, 0, 900, 600})
        .attribute("AXSelectedTextRange", AXValue(kSelection))
        .parameterized("AXBoundsForRange", AXValue(kSelection), std::move(caretBounds))
        .tag("focused");
  }

  RemoteFocusedInputMessage discover(std::optional<Rect> screenFrame = std::nullopt) {
    return service_.discover(window(), screenFrame);
  }

  SimulatedDesktop desktop_;
  SimulatedEventRecorder recorder_;
  FocusedInputDiscoveryService service_{desktop_, recorder_};
};

TEST_F(FocusedInputDiscoveryServiceTest, ALargeTextViewAnswersItsCaretWidenedWithTheViewAsContainer) {
  // The caret is 1 wide and is widened to 3 about its centre: its left edge moves from 100 to 99,
  // giving 99/1000 = 0.099 and a width of 3/1000. The height of 18 stays, as 18/800 = 0.0225.
  focus(textView(Rect{100, 200, 1, 18}));
  RemoteFocusedInputMessage found = discover();
  EXPECT_EQ(found.windowID, 7u);
  EXPECT_EQ(found.source, Source::accessibility);
  ASSERT_TRUE(found.normalizedFrame && found.normalizedContainerFrame);
  EXPECT_THAT(*found.normalizedFrame, NearRect(Rect{0.099, 0.25, 0.003, 0.0225}));
  EXPECT_THAT(*found.normalizedContainerFrame, NearRect(Rect{0, 0, 0.9, 0.75}));
  // The search starts with the focused element, and the 0.4 s timeout is already set by then,
  // which bounds the wait on an application that does not answer.
  auto requests = desktop_.accessibilityRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().name, "AXFocusedUIElement");
  EXPECT_FLOAT_EQ(requests.front().messagingTimeout, 0.4f);
}

TEST_F(FocusedInputDiscoveryServiceTest, WithoutASelectionTheInsertionLineGivesTheCaret) {
  constexpr AXRange kLine{40, 12};
  focus(SimulatedElement::make("AXTextArea")
            .frame({0, 0, 900, 600})
            .attribute("AXInsertionPointLineNumber", AXValue(3))
            .parameterized("AXRangeForLine", AXValue(3), AXValue(kLine))
            .parameterized("AXBoundsForRange", AXValue(kLine), AXValue(Rect{10, 100, 880, 1}))
            .tag("focused"));
  RemoteFocusedInputMessage found = discover();
  EXPECT_EQ(found.source, Source::accessibility);
  EXPECT_THAT(*found.normalizedFrame, NearRect(Rect{0.01, 99.0 / 800, 0.88, 3.0 / 800}));
}

TEST_F(FocusedInputDiscoveryServiceTest, ALargeTextViewWithoutAUsableCaretIsUnavailableEvenWithThePointerInside) {
  recorder_.setMouseLocation(Point{500, 400});
  // Empty, not finite, off the reference, or a point where a rectangle is needed: each leaves the
  // view without a caret. A large text view then falls back neither on its own frame nor on the
  // pointer.
  const AXValue unusable[] = {
      AXValue(Rect{0, 0, 0, 0}),
      AXValue(Rect{std::nan(""), 200, 1, 18}),
      AXValue(Rect{100, std::numeric_limits<double>::infinity(), 1, 18}),
      AXValue(Rect{2000, 2000, 1, 18}),  // outside the reference
      AXValue(Point{100, 200}),
  };
  for (const AXValue& bounds : unusable) {
    focus(textView(bounds));
    RemoteFocusedInputMessage found = discover();
    EXPECT_EQ(found.source, Source::unavailable);
    EXPECT_EQ(found.normalizedFrame, std::nullopt);
  }
  focus(SimulatedElement::make("AXTextArea").frame({0, 0, 900, 600}).tag("focused"));
  EXPECT_EQ(discover().source, Source::unavailable);
}

TEST_F(FocusedInputDiscoveryServiceTest, ASmallerElementAnswersItsOwnFrame) {
  focus(SimulatedElement::make("AXTextField").frame({100, 100, 300, 24}).tag("focused"));
  RemoteFocusedInputMessage found = discover();
  EXPECT_EQ(found.source, Source::accessibility);
  EXPECT_THAT(*found.normalizedFrame, NearRect(Rect{0.1, 0.125, 0.3, 0.03}));
  EXPECT_EQ(found.normalizedContainerFrame, std::nullopt);
}

TEST_F(FocusedInputDiscoveryServiceTest, AnElementWithoutAUsableFrameIsRepresentedByItsNearestFramedAncestor) {
  // The focused text has an empty frame and its group is just 1 wide, too thin to serve, so the
  // search climbs two levels to the field.
  focus(SimulatedElement::make("AXTextField")
            .frame({100, 100, 300, 24})
            .child(SimulatedElement::make("AXGroup")
                       .frame({0, 0, 1, 50})
                       .child(SimulatedElement::make("AXStaticText").frame({120, 104, 0, 0}).tag("focused"))));
  EXPECT_THAT(*discover().normalizedFrame, NearRect(Rect{0.1, 0.125, 0.3, 0.03}));
}

TEST_F(FocusedInputDiscoveryServiceTest, OnlyFourAncestorsAreAskedBeforeThePointerServes) {
  SimulatedElement deepest = SimulatedElement::make("AXStaticText").tag("focused");
  // Four groups without frames make the framed field the fifth ancestor, one past the last that is
  // asked.
  for (int level = 0; level < 4; ++level) deepest = SimulatedElement::make("AXGroup").child(std::move(deepest));
  focus(SimulatedElement::make("AXTextField").frame({100, 100, 300, 24}).child(std::move(deepest)));
  recorder_.setMouseLocation(Point{500, 400});
  RemoteFocusedInputMessage found = discover();
  EXPECT_EQ(found.source, Source::pointer);
}

TEST_F(FocusedInputDiscoveryServiceTest, ThePointerServesWhenAccessibilityTellsNothing) {
  // Not trusted; no focused element; an unresponsive application.
  const std::function<void()> situations[] = {
      [&] { desktop_.setProcessTrusted(false); },
      [&] {},
      [&] {
        focus(SimulatedElement::make("AXTextField").frame({100, 100, 300, 24}).tag("focused"));
        desktop_.setApplicationResponsive(kFocusPID, false);
      },
  };
  for (const auto& situation : situations) {
    // The situations share one desktop, so each round first restores the pointer, trust,
    // responsiveness and an empty focused element; otherwise an earlier situation would decide the
    // later ones.
    SetUp();
    desktop_.setProcessTrusted(true);
    desktop_.setApplicationResponsive(kFocusPID, true);
    desktop_.setAttribute(desktop_.applicationElement(kFocusPID), "AXFocusedUIElement", AXValue());
    situation();
    recorder_.setMouseLocation(Point{500, 400});
    RemoteFocusedInputMessage found = discover();
    EXPECT_EQ(found.source, Source::pointer);
    // The pointer becomes a 2 by 2 box about (500, 400): 499/1000, 399/800, 2/1000 and 2/800.
    EXPECT_THAT(*found.normalizedFrame, NearRect(Rect{0.499, 0.49875, 0.002, 0.0025}));
    EXPECT_EQ(found.normalizedContainerFrame, std::nullopt);

    recorder_.setMouseLocation(Point{1000, 400});  // the right edge is outside
    EXPECT_EQ(discover().source, Source::unavailable);
    recorder_.setMouseLocation(std::nullopt);
    EXPECT_EQ(discover().source, Source::unavailable);
  }
}

TEST_F(FocusedInputDiscoveryServiceTest, TheScreenRectangleIsTheReferenceAndCutsWhatLiesOutside) {
  // The caret spans 880 to 920 and 590 to 610, past the 900 by 600 screen, so cutting leaves 20 by
  // 10. The view covers the screen exactly, which makes the container the full unit rectangle.
  focus(textView(Rect{880, 590, 40, 20}));
  RemoteFocusedInputMessage found = discover(Rect{0, 0, 900, 600});
  EXPECT_THAT(*found.normalizedFrame, NearRect(Rect{880.0 / 900, 590.0 / 600, 20.0 / 900, 10.0 / 600}));
  EXPECT_THAT(*found.normalizedContainerFrame, NearRect(Rect{0, 0, 1, 1}));
}

TEST_F(FocusedInputDiscoveryServiceTest, AReferenceWithoutAreaIsUnavailable) {
  focus(SimulatedElement::make("AXTextField").frame({100, 100, 300, 24}).tag("focused"));
  // The focused field is usable, so the reference alone makes the answer unavailable: no fraction
  // can be taken of a zero, negative or NaN side.
  for (Rect reference : {Rect{0, 0, 0, 800}, Rect{0, 0, 1000, -5}, Rect{0, 0, std::nan(""), 800}}) {
    RemoteFocusedInputMessage found = discover(reference);
    EXPECT_EQ(found.source, Source::unavailable);
    EXPECT_EQ(found.normalizedFrame, std::nullopt);
  }
}

TEST(FocusedInputNormalization, ClampsAndRefusesWhatCannotBeShown) {
  using Service = FocusedInputDiscoveryService;
  // The far corner falls exactly on (0, 0), so the rectangle touches the reference without
  // overlapping it.
  EXPECT_EQ(Service::normalized({-1e308, -1e308, 1e308, 1e308}, kReference), std::nullopt);
  EXPECT_THAT(*Service::normalized({-100, -100, 1e308, 1e300}, kReference), NearRect(Rect{0, 0, 1, 1}));
  // The reference's far edges, 1e308 + 1e308, overflow to infinity, and the rectangle lies nowhere
  // near it.
  EXPECT_EQ(Service::normalized({0, 0, 10, 10}, {1e308, 1e308, 1e308, 1e308}), std::nullopt);
  EXPECT_EQ(Service::normalized({1000, 0, 10, 10}, kReference), std::nullopt);
}

}  // namespace
}  // namespace quillmere
