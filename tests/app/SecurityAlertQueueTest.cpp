/*
 * Checks the order and timing of security notices and the place of their panel. The queue tests
 * drive SecurityAlertQueue on virtual time, and its show and hide callbacks write lines stamped
 * with the second they ran in. The last test needs neither queue nor clock: it gives screens, icon
 * and pointer to securityAlertPanelFrame and compares the rectangle.
 */
#include "app/SecurityAlertQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/VirtualScheduler.h"

namespace quillmere {
namespace {

class SecurityAlertQueueTest : public ::testing::Test {
 protected:
  HostSecurityAlert alert(std::string title) {
    return {std::move(title), "record.circle", HostSecurityAlert::Tint::accent};
  }
  // What the panel did, with the virtual time.
  std::vector<std::string> events;

  VirtualScheduler scheduler;
  std::shared_ptr<Executor> main = scheduler.mainQueue();
  // Declared last because it is built from the main executor and its callbacks use the scheduler
  // and the event list, which must exist before it and be destroyed after it.
  SecurityAlertQueue queue{SecurityAlertQueue::Environment{
      .mainExecutor = *main,
      .show =
          [this](const HostSecurityAlert& shown) {
            events.push_back(std::to_string(static_cast<int>(scheduler.clock().steadySeconds())) + " show " +
                             shown.title);
          },
      .hide =
          [this] { events.push_back(std::to_string(static_cast<int>(scheduler.clock().steadySeconds())) + " hide"); }}};
};

TEST_F(SecurityAlertQueueTest, NoticesRaisedTogetherShowOneAfterAnotherForFourSecondsEach) {
  queue.enqueue(alert("Started streaming Editor"));
  queue.enqueue(alert("Ada's iPhone connected"));
  queue.enqueue(alert("Stopped streaming Editor"));
  EXPECT_TRUE(queue.isShowingAlert());
  // The first notice shows at once and is no longer pending, so three raised leave two waiting.
  EXPECT_EQ(queue.pendingAlerts().size(), 2u);
  // Longer than the 12 seconds that three notices need, so a stray later event would show up in
  // the list. At seconds 4 and 8 the hide must come before the next show.
  scheduler.advanceBy(20);
  EXPECT_EQ(events,
            (std::vector<std::string>{"0 show Started streaming Editor", "4 hide", "4 show Ada's iPhone connected",
                                      "8 hide", "8 show Stopped streaming Editor", "12 hide"}));
  EXPECT_FALSE(queue.isShowingAlert());
  EXPECT_FALSE(queue.shownAlert());
}

TEST_F(SecurityAlertQueueTest, ANoticeRaisedWhileOneShowsDoesNotExtendIt) {
  queue.enqueue(alert("first"));
  scheduler.advanceBy(3);
  queue.enqueue(alert("second"));
  EXPECT_EQ(queue.shownAlert()->title, "first");
  // Second 4: the first notice ends on its own time, and the second then gets its full four
  // seconds, up to second 8.
  scheduler.advanceBy(1);
  EXPECT_EQ(queue.shownAlert()->title, "second");
  scheduler.advanceBy(4);
  EXPECT_FALSE(queue.isShowingAlert());

  // Idle again: the next notice shows at once.
  queue.enqueue(alert("third"));
  EXPECT_EQ(events.back(), "8 show third");
}

TEST_F(SecurityAlertQueueTest, AnAnchorWithoutAreaKeepsTheLastGoodOne) {
  EXPECT_FALSE(queue.menuBarAnchorRect());
  queue.updateMenuBarAnchor({0, 0, 0, 0});
  EXPECT_FALSE(queue.menuBarAnchorRect());
  queue.updateMenuBarAnchor({1500, 0, 22, 22});
  // Zero width and negative height are each refused, though the other values look usable.
  queue.updateMenuBarAnchor({1400, 0, 0, 22});
  queue.updateMenuBarAnchor({1400, 0, 22, -1});
  EXPECT_EQ(queue.menuBarAnchorRect(), (Rect{1500, 0, 22, 22}));
}

TEST(SecurityAlertPanelFrameTest, UnderTheIconOrAtTheTopRightOfThePointersScreen) {
  // Two screens side by side, each with a 24-point panel at the top; the second is narrower.
  const AlertScreen left{{0, 0, 1920, 1080}, {0, 24, 1920, 1056}};
  const AlertScreen right{{1920, 0, 1280, 1024}, {1920, 24, 1280, 1000}};
  const AlertScreen narrow{{0, 0, 300, 600}, {0, 0, 300, 600}};
  // Under the icon, x is the icon's centre less half of 340: 900 + 12 - 170 = 742, and y is the
  // icon's bottom plus 8. Far right, 1732 is held to 1920 - 340 - 8 = 1572. Without a usable icon
  // the panel goes to the pointer's screen, 12 from the right and 8 below the visible top: 1920 -
  // 340 - 12 = 1568.
  struct Case {
    const char* name;
    // In order: whether the icon is shown, its rectangle, the screens, the screen to fall back on,
    // and the pointer.
    SecurityAlertPlacement placement;
    Rect frame;
  } cases[] = {
      {"centred under the icon", {true, Rect{900, 0, 24, 24}, {left, right}, left, {}}, {742, 32, 340, 72}},
      {"far right: 8 inside the right edge",
       {true, Rect{1890, 0, 24, 24}, {left, right}, left, {}},
       {1572, 32, 340, 72}},
      {"far left: 8 inside the left edge", {true, Rect{2, 0, 24, 24}, {left, right}, left, {}}, {8, 32, 340, 72}},
      {"the icon's own screen", {true, Rect{3150, 0, 24, 24}, {left, right}, left, {}}, {2852, 32, 340, 72}},
      // Too narrow for both margins: the right-hand limit wins.
      {"a narrow screen", {true, Rect{100, 0, 24, 24}, {narrow}, narrow, {}}, {-48, 32, 340, 72}},
      // A tray at the bottom: the panel stays 8 points above the visible frame's bottom.
      {"an icon at the bottom", {true, Rect{900, 1060, 24, 20}, {left, right}, left, {}}, {742, 1000, 340, 72}},
      {"no anchor", {true, std::nullopt, {left, right}, left, {2500, 500}}, {2848, 32, 340, 72}},
      {"icon hidden", {false, Rect{900, 0, 24, 24}, {left, right}, left, {100, 100}}, {1568, 32, 340, 72}},
      {"pointer on no screen", {false, std::nullopt, {left, right}, left, {-50, -50}}, {1568, 32, 340, 72}},
      {"no screen at all", {false, std::nullopt, {}, std::nullopt, {}}, {-352, 8, 340, 72}},
  };
  for (const auto& c : cases) EXPECT_EQ(securityAlertPanelFrame(c.placement), c.frame) << c.name;
}

}  // namespace
}  // namespace quillmere
