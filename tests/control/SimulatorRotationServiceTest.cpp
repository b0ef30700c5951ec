/*
 * Checks how a simulator window is rotated: by pressing the matching item in the application's
 * menu bar or, failing that, by posting Command with an arrow key. An item is sought by its
 * shortcut through the menus first, and by its title only if no shortcut matches. The return value
 * tells whether an item was pressed; the key chord is posted later on the input queue, so the
 * rotate() helper drains the scheduler before events are read. The simulated desktop records the
 * presses and the recorder the keys, which shows the way taken.
 */
#include "control/SimulatorRotationService.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/VirtualScheduler.h"
#include "platform/sim/SimulatedDesktop.h"
#include "platform/sim/SimulatedEventRecorder.h"
#include "platform/sim/SimulatedKeyboardLayouts.h"
#include "support/Unowned.h"

namespace quillmere {
namespace {

using RotationDirection = SimulatorRotationService::Direction;
using Strings = std::vector<std::string>;

constexpr std::int32_t kSimulatorPID = 100;
constexpr std::int32_t kRotationHostPID = 300;
// Used for the desktop's window and for the window handed to the service, so the two agree.
constexpr Rect kRotationBounds{100, 100, 400, 800};

// Key and modifiers are optional because a menu item may lack either attribute, and they are
// AXValues so that a test can supply a wrong type. The title doubles as the tag by which pressed()
// finds the element again.
SimulatedElement item(std::string title, std::optional<AXValue> key = std::nullopt,
                      std::optional<AXValue> modifiers = std::nullopt) {
  SimulatedElement made = SimulatedElement::make("AXMenuItem").title(title).action("AXPress").tag(title);
  if (key) made.attribute("AXMenuItemCmdVirtualKey", *key);
  if (modifiers) made.attribute("AXMenuItemCmdModifiers", *modifiers);
  return made;
}

// A menu bar item whose menu holds the items.
SimulatedElement menu(std::string title, std::vector<SimulatedElement> items) {
  // Mirrors the accessibility tree: the bar item holds a menu and the menu holds the items, so
  // each nested menu adds two levels.
  SimulatedElement list = SimulatedElement::make("AXMenu");
  for (auto& entry : items) list.child(std::move(entry));
  return SimulatedElement::make("AXMenuBarItem").title(std::move(title)).child(std::move(list));
}

class SimulatorRotationServiceTest : public ::testing::Test {
 protected:
  // The usual scene is one simulator window belonging to the frontmost application. With it in
  // front, a key chord needs no activation and goes out without delay.
  void SetUp() override {
    desktop_.addApplication({.processID = kSimulatorPID, .localizedName = "Simulator"});
    desktop_.addWindow({.number = 7, .processID = kSimulatorPID, .ownerName = "Simulator", .bounds = kRotationBounds});
    desktop_.setFrontmostApplication(kSimulatorPID);
    desktop_.setAccessibleWindows(kSimulatorPID, {SimulatedElement::windowOf(7)});
  }

  void setMenus(std::vector<SimulatedElement> menus) {
    SimulatedElement bar = SimulatedElement::make("AXMenuBar");
    for (auto& entry : menus) bar.child(std::move(entry));
    desktop_.setMenuBar(kSimulatorPID, std::move(bar));
  }

  // Number, process and frame match the window added in SetUp().
  MirrorWindow window() const {
    MirrorWindow made;
    made.id = 7;
    made.processID = kSimulatorPID;
    made.frame = kRotationBounds;
    return made;
  }

  // The key chord, when rotation falls back to it, is posted on the input queue; this runs it.
  bool rotate(RotationDirection direction) {
    bool pressedItem = service_.rotate(direction, window(), input_, kRotationBounds, 12);
    // Runs only what is due now. A chord that waits for a window to come forward stays pending,
    // and the last test relies on that.
    scheduler_.runUntilIdle();
    return pressedItem;
  }

  // The titles of the items pressed.
  Strings pressed() const {
    Strings titles;
    for (const auto& action : desktop_.performedActions()) {
      if (action.action != "AXPress") continue;
      // Only these titles are reported, so a test that expects another item to be pressed has to
      // add it here. Both spellings of "rotate left" are listed because tags are looked up as
      // written.
      for (const char* title : {"Rotate Left", "rotate left", "Rotate Right", "Rotate Left Again", "Deep"}) {
        if (action.element == desktop_.element(title)) titles.push_back(title);
      }
    }
    return titles;
  }

  VirtualScheduler scheduler_;
  SimulatedDesktop desktop_;
  SimulatedEventRecorder recorder_;
  SimulatedKeyboardLayouts layouts_;
  // The one desktop fills three of the roles, and none of the simulators is owned. They are
  // declared above, so they outlive the service that uses them.
  RemoteInputInjectionService input_{{test::unowned(recorder_), test::unowned(layouts_), test::unowned(desktop_),
                                      test::unowned(desktop_), test::unowned(desktop_)},
                                     scheduler_.makeQueue("input"),
                                     scheduler_.clock(),
                                     kRotationHostPID};
  // Gets only the desktop; the input service for the chord is passed with each call.
  SimulatorRotationService service_{desktop_};
};

// Command (55) goes down before the left arrow (123) and up after it. 0x100000 is the Command
// flag, carried by both arrow events and cleared by the final release.
const Strings kCommandLeftArrow{"flags 55 down 0x100000", "key 123 down 0x100000", "key 123 up 0x100000",
                                "flags 55 up 0x0"};

TEST_F(SimulatorRotationServiceTest, PressesTheMenuItemWithTheShortcutAndPostsNoKeys) {
  // The File menu has no match, so the search must go on to the next one. Modifiers of 0 and a
  // missing modifiers attribute both stand for Command alone, and a key code given as 124.0 counts
  // as 124.
  setMenus({menu("File", {item("Close")}),
            menu("Device", {item("Rotate Left", 123, 0), item("Rotate Right", AXValue(124.0))})});
  EXPECT_TRUE(rotate(RotationDirection::left));
  EXPECT_TRUE(rotate(RotationDirection::right));
  EXPECT_EQ(pressed(), (Strings{"Rotate Left", "Rotate Right"}));
  EXPECT_TRUE(recorder_.events().empty());
  auto requests = desktop_.accessibilityRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().name, "AXMenuBar");
  // The limit has to be in force on the first request already, because the menu bar is read before
  // anything else.
  EXPECT_FLOAT_EQ(requests.front().messagingTimeout, 0.7f);
}

TEST_F(SimulatorRotationServiceTest, FindsTheItemByItsTitleLetterCaseAsideWhenNoShortcutMatches) {
  // Shift and Command (modifiers 1) is another shortcut.
  setMenus({menu("Device", {item("rotate left"), item("Turn", 123, 1)})});
  EXPECT_TRUE(rotate(RotationDirection::left));
  EXPECT_EQ(pressed(), (Strings{"rotate left"}));
}

TEST_F(SimulatorRotationServiceTest, AShortcutAnywhereWinsOverAnEarlierTitle) {
  // The title comes first in the menu, so a search that tested title and shortcut together would
  // press the wrong item. Modifiers that are not a number are treated like missing ones.
  setMenus({menu("Device", {item("Rotate Left Again"), item("Rotate Left", 123, AXValue("?"))})});
  EXPECT_TRUE(rotate(RotationDirection::left));
  EXPECT_EQ(pressed(), (Strings{"Rotate Left"}));
}

TEST_F(SimulatorRotationServiceTest, AnItemBelowTheDepthLimitIsNeverFound) {
  // Menu bar items are level 0, their menus 1, the menus' items 2, and so on: an item at level 6.
  SimulatedElement deep = item("Deep", 123, 0);
  // The item would sit at level 2. Each round wraps it in another item and menu, moving it to 4
  // and then to 6.
  for (int level = 0; level < 2; ++level) {
    deep = SimulatedElement::make("AXMenuItem").child(SimulatedElement::make("AXMenu").child(std::move(deep)));
  }
  setMenus({menu("Device", {std::move(deep)})});
  EXPECT_FALSE(rotate(RotationDirection::left));
  EXPECT_TRUE(pressed().empty());
  EXPECT_EQ(recorder_.descriptions(), kCommandLeftArrow);
}

TEST_F(SimulatorRotationServiceTest, TheKeyChordServesWhenTheMenuCannotBePressed) {
  // Each situation blocks the menu in its own way, and each must end in the same chord. The loop
  // restores trust and an empty menu bar first, so one situation does not carry over into the
  // next.
  const std::function<void()> situations[] = {
      [&] { desktop_.setProcessTrusted(false); },
      [&] { setMenus({menu("Device", {item("Rotate Right", 124, 0)})}); },
      [&] {
        setMenus({menu("Device", {SimulatedElement::make("AXMenuItem").title("Rotate Left")})});  // cannot be pressed
      },
      // A key code that is not a whole number that fits is no key code.
      [&] {
        // 1e300 does not fit a key code, and 123.5 cut down to 123 would wrongly match the left
        // arrow.
        setMenus({menu("Device", {item("Turn", AXValue(1e300), 0), item("Spin", AXValue(123.5), 0)})});
      },
      [&] { desktop_.setAttribute(desktop_.applicationElement(kSimulatorPID), "AXMenuBar", AXValue()); },
  };
  for (const auto& situation : situations) {
    desktop_.setProcessTrusted(true);
    desktop_.setMenuBar(kSimulatorPID, SimulatedElement::make("AXGroup"));
    // Leaves only this situation's chord to compare.
    recorder_.clear();
    situation();
    EXPECT_FALSE(rotate(RotationDirection::left));
    EXPECT_EQ(recorder_.descriptions(), kCommandLeftArrow);
  }
}

TEST_F(SimulatorRotationServiceTest, TheKeyChordRaisesACoveredWindowFirst) {
  // Without trust the menu cannot be used, which forces the chord.
  desktop_.setProcessTrusted(false);
  // With no application in front, the window has to be activated before keys can reach it.
  desktop_.setFrontmostApplication(std::nullopt);
  EXPECT_FALSE(rotate(RotationDirection::right));
  EXPECT_EQ(desktop_.activations().size(), 1u);
  // The activation is immediate but the keys wait; posted at once, they could go to whatever had
  // the focus before.
  EXPECT_TRUE(recorder_.events().empty());
  // Advancing by exactly the settle delay must be enough to release the chord.
  scheduler_.advanceBy(RemoteInputInjectionService::focusSettleDelay);
  EXPECT_EQ(recorder_.descriptions(),
            (Strings{"flags 55 down 0x100000", "key 124 down 0x100000", "key 124 up 0x100000", "flags 55 up 0x0"}));
}

}  // namespace
}  // namespace quillmere
