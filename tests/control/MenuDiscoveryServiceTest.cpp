/*
 * Checks a menu service in both directions against a simulated desktop: reading an application's
 * menu bar into a tree of nodes, and pressing one of those nodes by its identity. The fixture
 * gives process 300 a bar of three menus, and the service sees changes a test makes to the desktop
 * or to dark_ after construction. A menuTree call returns a new generation, which performMenuItem
 * takes back together with the window, so a test reads a tree before it performs a command.
 * Outcomes are judged from the returned messages and from the desktop's record of pressed
 * elements.
 */
#include "control/MenuDiscoveryService.h"

#include <gtest/gtest.h>

#include "platform/sim/SimulatedDesktop.h"
#include "platform/sim/SimulatedFixtures.h"

namespace quillmere {
namespace {

using Modifier = RemoteModifier;
using NodeKind = RemoteMenuNode::Kind;
using TreeStatus = RemoteMenuTreeMessage::Status;
using CommandStatus = RemoteMenuCommandResultMessage::Status;

constexpr std::int32_t kMenuAppPID = 300;

class MenuDiscoveryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_.addApplication({.processID = kMenuAppPID, .localizedName = "Scribe"});
    // Identities in the tests count on this bar's order: the application menu is 0, the file menu
    // 1 and the edit menu 2, so "2.1" is Copy.
    desktop_.setMenuBar(kMenuAppPID, sim_fixtures::threeMenuApplicationMenuBar());
  }

  // Only the id varies. window(99) has the same process, name and frame as window(), so a test can
  // change the window and nothing else.
  MirrorWindow window(std::uint32_t id = 11) const {
    MirrorWindow made;
    made.id = id;
    made.processID = kMenuAppPID;
    made.applicationName = "Scribe";
    made.frame = {100, 100, 800, 600};
    return made;
  }

  // Sends the newest generation, so when this answers stale the cause is the window and not an old
  // number.
  RemoteMenuCommandResultMessage perform(const std::string& identity) {
    return service_.performMenuItem(identity, service_.lastGeneration(), window());
  }

  // The titles of the elements pressed so far.
  std::vector<std::string> pressed() const {
    std::vector<std::string> titles;
    for (const auto& action : desktop_.performedActions()) {
      // The cast is needed because copyAttributeValue is not const while this helper is. The title
      // is read now, not at the time of the press, and an element without a string title is listed
      // as "?".
      auto title = const_cast<SimulatedDesktop&>(desktop_).copyAttributeValue(action.element, ax::title);
      titles.push_back(title && title->as<std::string>() ? *title->as<std::string>() : "?");
    }
    return titles;
  }

  SimulatedDesktop desktop_;
  bool dark_ = false;
  // Declared after desktop_ and dark_ because members are built in order and the service takes
  // both. The callback reads dark_ each time it is called, so a test may set it after
  // construction.
  MenuDiscoveryService service_{desktop_, [this] { return dark_; }};
};

TEST_F(MenuDiscoveryServiceTest, ReadsTheMenuBarAsATree) {
  dark_ = true;
  RemoteMenuTreeMessage tree = service_.menuTree(window());
  EXPECT_EQ(tree.status, TreeStatus::available);
  EXPECT_EQ(tree.statusMessage, std::nullopt);
  EXPECT_EQ(tree.windowID, 11u);
  EXPECT_EQ(tree.appName, "Scribe");
  EXPECT_EQ(tree.generation, 1u);
  EXPECT_EQ(tree.interfaceStyle, RemoteMenuTreeMessage::InterfaceStyle::dark);
  ASSERT_EQ(tree.items.size(), 3u);

  // The untitled application menu takes the application's name; the untitled item inside it
  // without a shortcut is a separator.
  const RemoteMenuNode& application = tree.items[0];
  EXPECT_EQ(application.title, "Scribe");
  EXPECT_EQ(application.role, "AXMenuBarItem");
  EXPECT_EQ(application.kind, NodeKind::menu);
  ASSERT_EQ(application.children.size(), 3u);
  // An identity is the zero-based index at each level from the bar down, joined by dots.
  EXPECT_EQ(application.children[0].id, "0.0");
  EXPECT_EQ(application.children[0].shortcut, std::nullopt);
  EXPECT_EQ(application.children[1].kind, NodeKind::separator);
  EXPECT_EQ(application.children[1].title, "");
  EXPECT_FALSE(application.children[1].isEnabled);
  EXPECT_EQ(application.children[2].shortcut,
            (RemoteMenuShortcut{"Q", std::nullopt, std::nullopt, {Modifier::command}}));

  const RemoteMenuNode& file = tree.items[1];
  ASSERT_EQ(file.children.size(), 4u);
  EXPECT_EQ(file.children[1].shortcut->modifiers, (std::vector{Modifier::command, Modifier::shift}));
  const RemoteMenuNode& exportMenu = file.children[3];
  // Menu 1, child 3. CommandOutcomes uses the same identity to show that a submenu itself cannot
  // be performed.
  EXPECT_EQ(exportMenu.id, "1.3");
  EXPECT_EQ(exportMenu.kind, NodeKind::menu);
  ASSERT_EQ(exportMenu.children.size(), 2u);
  EXPECT_EQ(exportMenu.children[1].id, "1.3.1");
  EXPECT_EQ(exportMenu.children[1].title, "PDF");
  EXPECT_EQ(exportMenu.children[1].kind, NodeKind::command);
  EXPECT_TRUE(exportMenu.children[1].children.empty());

  const RemoteMenuNode& edit = tree.items[2];
  ASSERT_EQ(edit.children.size(), 6u);
  EXPECT_EQ(edit.children[1].title, "Copy");
  EXPECT_TRUE(edit.children[1].isEnabled);
  // The item at 2.2 is the disabled one that CommandOutcomes expects to be refused.
  EXPECT_FALSE(edit.children[2].isEnabled);
  EXPECT_TRUE(edit.children[3].isChecked);
  EXPECT_FALSE(edit.children[1].isChecked);
  EXPECT_EQ(edit.children[4].shortcut, (RemoteMenuShortcut{std::nullopt, 48, 2, {Modifier::control}}));
  // An empty modifier list is a result of its own: mask 8 gives it, whereas mask 0 means Command.
  EXPECT_EQ(edit.children[5].shortcut, (RemoteMenuShortcut{std::nullopt, 99, 113, {}}));
  for (const RemoteMenuNode& node : edit.children) EXPECT_EQ(node.iconPNGData, std::nullopt);
}

// Command is held unless bit 8 is set; 1 adds Shift, 2 Option and 4 Control. So 9 = 8 + 1 is Shift
// alone, and 6 = 2 + 4 is Command, Option and Control. Bit 16 is ignored, which makes 16 | 2 read
// as 2. The result lists Command, Shift, Option, Control in that order.
TEST_F(MenuDiscoveryServiceTest, ModifierMasks) {
  struct Case {
    std::int64_t mask;
    std::vector<Modifier> modifiers;
  };
  const Case cases[] = {
      {0, {Modifier::command}},
      {1, {Modifier::command, Modifier::shift}},
      {9, {Modifier::shift}},
      {8, {}},
      {15, {Modifier::shift, Modifier::option, Modifier::control}},
      {6, {Modifier::command, Modifier::option, Modifier::control}},
      {16 | 2, {Modifier::command, Modifier::option}},
  };
  for (const Case& c : cases) EXPECT_EQ(MenuDiscoveryService::shortcutModifiers(c.mask), c.modifiers) << c.mask;
}

TEST_F(MenuDiscoveryServiceTest, UnreadableValuesFallBack) {
  // Modifiers that are not a number read as 0; a number object serves as a key code; an empty
  // command character counts as none.
  SimulatedElement bar = SimulatedElement::make("AXMenuBar");
  SimulatedElement item = SimulatedElement::make("AXMenuItem");
  // Only the unreadable part falls back: the character P is kept, and modifiers read as 0 mean
  // Command.
  item.title("Print").attribute("AXMenuItemCmdChar", "P").attribute("AXMenuItemCmdModifiers", "shift");
  SimulatedElement keyed = SimulatedElement::make("AXMenuItem");
  // With the character empty, the shortcut rests on the key code alone; 24.0 is read as the whole
  // number 24.
  keyed.title("Zoom").attribute("AXMenuItemCmdChar", "").attribute("AXMenuItemCmdVirtualKey", 24.0);
  // Built without a role, so the node's role is empty and its kind falls back to command.
  SimulatedElement roleless;
  // An integer 0 is accepted as false here.
  roleless.title("Stray").attribute("AXEnabled", std::int64_t{0});
  SimulatedElement marked = SimulatedElement::make("AXMenuItem");
  // A mark made only of white space does not make the item checked.
  marked.title("Blank Mark").attribute("AXMenuItemMarkChar", " \n");
  SimulatedElement barItem = SimulatedElement::make("AXMenuBarItem");
  barItem.title("Window");
  bar.child(std::move(item))
      .child(std::move(keyed))
      .child(std::move(roleless))
      .child(std::move(marked))
      .child(std::move(barItem));
  desktop_.setMenuBar(kMenuAppPID, std::move(bar));

  RemoteMenuTreeMessage tree = service_.menuTree(window());
  ASSERT_EQ(tree.items.size(), 5u);
  EXPECT_EQ(tree.items[0].shortcut, (RemoteMenuShortcut{"P", std::nullopt, std::nullopt, {Modifier::command}}));
  EXPECT_EQ(tree.items[1].shortcut, (RemoteMenuShortcut{std::nullopt, 24, std::nullopt, {Modifier::command}}));
  EXPECT_EQ(tree.items[2].role, std::nullopt);
  EXPECT_EQ(tree.items[2].kind, NodeKind::command);
  EXPECT_FALSE(tree.items[2].isEnabled);
  EXPECT_FALSE(tree.items[3].isChecked);
  // A menu bar item without children is still a menu.
  EXPECT_EQ(tree.items[4].kind, NodeKind::menu);
  EXPECT_TRUE(tree.items[4].isEnabled);
}

TEST_F(MenuDiscoveryServiceTest, NodesAtTheDepthLimitGetNoChildren) {
  // A chain of submenus eleven deep below the menu bar item.
  SimulatedElement deepest = SimulatedElement::make("AXMenuItem");
  deepest.title("Level 11");
  // Works from the inside out, since each element is moved into its parent and must be complete by
  // then. Level 0 comes last and is the menu bar item.
  for (int level = 10; level >= 0; --level) {
    SimulatedElement menu = SimulatedElement::make("AXMenu");
    menu.child(std::move(deepest));
    deepest = SimulatedElement::make(level == 0 ? "AXMenuBarItem" : "AXMenuItem");
    deepest.title("Level " + std::to_string(level)).child(std::move(menu));
  }
  SimulatedElement bar = SimulatedElement::make("AXMenuBar");
  desktop_.setMenuBar(kMenuAppPID, std::move(bar.child(std::move(deepest))));

  RemoteMenuTreeMessage tree = service_.menuTree(window());
  const RemoteMenuNode* node = &tree.items.at(0);
  // Goes down one child per step. The ASSERT stops the test before children[0] is read from an
  // empty list.
  for (int depth = 0; depth < MenuDiscoveryService::maximumDepth; ++depth) {
    ASSERT_EQ(node->children.size(), 1u) << depth;
    node = &node->children[0];
  }
  // Nine indexes for eight steps, because the menu bar item has an index as well. The AXMenu
  // elements between an item and its children add none.
  EXPECT_EQ(node->id, "0.0.0.0.0.0.0.0.0");
  EXPECT_EQ(node->title, "Level 8");
  EXPECT_TRUE(node->children.empty());
  // Cut off there, the item is a command by its role.
  EXPECT_EQ(node->kind, NodeKind::command);
}

TEST_F(MenuDiscoveryServiceTest, TreeStatuses) {
  desktop_.setProcessTrusted(false);
  RemoteMenuTreeMessage refused = service_.menuTree(window());
  EXPECT_EQ(refused.status, TreeStatus::accessibilityPermissionRequired);
  EXPECT_EQ(refused.statusMessage, "Accessibility permission is required to read app menus.");
  // The style is filled in even when the read is refused; dark_ is false here.
  EXPECT_EQ(refused.interfaceStyle, RemoteMenuTreeMessage::InterfaceStyle::light);
  EXPECT_TRUE(refused.items.empty());

  desktop_.setProcessTrusted(true);
  // This application has no menu bar at all at first and gets an empty one further down. The first
  // gives noMenuBar, the second counts as available and differs only by its message and its lack
  // of items.
  desktop_.addApplication({.processID = kMenuAppPID + 1, .localizedName = "Bare"});
  MirrorWindow bare = window(12);
  bare.processID = kMenuAppPID + 1;
  RemoteMenuTreeMessage none = service_.menuTree(bare);
  EXPECT_EQ(none.status, TreeStatus::noMenuBar);
  EXPECT_EQ(none.statusMessage, "The selected app did not expose a menu bar.");

  desktop_.setMenuBar(kMenuAppPID + 1, SimulatedElement::make("AXMenuBar"));
  RemoteMenuTreeMessage empty = service_.menuTree(bare);
  EXPECT_EQ(empty.status, TreeStatus::available);
  EXPECT_EQ(empty.statusMessage, "The selected app exposed an empty menu bar.");
  // The refused read and the one without a menu bar were counted too, so the third call gives 3.
  EXPECT_EQ(empty.generation, 3u);

  // The application is asked with the menus' messaging timeout.
  auto requests = desktop_.accessibilityRequests();
  auto read = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.name == "AXMenuBar"; });
  // An ASSERT, because read is dereferenced next and would be the end iterator if no such request
  // was made.
  ASSERT_NE(read, requests.end());
  EXPECT_FLOAT_EQ(read->messagingTimeout, 0.7f);
}

TEST_F(MenuDiscoveryServiceTest, ARefusedTreeStillAdvancesTheGeneration) {
  service_.menuTree(window());
  // The first read gives 1 and the refused one moves on to 2, so the kept number is out of date
  // although no menu has changed.
  std::uint64_t first = service_.lastGeneration();
  desktop_.setProcessTrusted(false);
  service_.menuTree(window());
  desktop_.setProcessTrusted(true);
  RemoteMenuCommandResultMessage stale = service_.performMenuItem("2.1", first, window());
  EXPECT_EQ(stale.status, CommandStatus::stale);
  EXPECT_EQ(stale.message, "The app menu changed. Refresh commands and try again.");
  // The answer carries the identity and generation as they were sent, not the current ones.
  EXPECT_EQ(stale.menuItemID, "2.1");
  EXPECT_EQ(stale.generation, first);
  // A tree of another window makes the commands of this one stale too.
  service_.menuTree(window(99));
  EXPECT_EQ(perform("2.1").status, CommandStatus::stale);
  // A stale command is turned away before anything is pressed.
  EXPECT_TRUE(desktop_.performedActions().empty());
}

TEST_F(MenuDiscoveryServiceTest, IdentitiesAreIndexPaths) {
  using Path = std::optional<std::vector<std::int64_t>>;
  // Empty pieces between dots are skipped, so "2..5" is {2, 5}, but at least one number must
  // remain, which rules out "" and "..". One sign is allowed before a number. A single bad piece
  // rejects the whole identity, as does a number too large for 64 bits, like the last one.
  const std::pair<std::string, Path> cases[] = {
      {"0", Path{{0}}},      {"3.12.0", Path{{3, 12, 0}}}, {"2..5", Path{{2, 5}}},
      {".1.", Path{{1}}},    {"-1", Path{{-1}}},           {"+2", Path{{2}}},
      {"2.x", std::nullopt}, {"", std::nullopt},           {"..", std::nullopt},
      {"1 ", std::nullopt},  {"+-1", std::nullopt},        {"99999999999999999999", std::nullopt},
  };
  for (const auto& [identity, path] : cases) EXPECT_EQ(MenuDiscoveryService::parseIdentity(identity), path) << identity;
}

TEST_F(MenuDiscoveryServiceTest, CommandOutcomes) {
  // Commands are matched against the last tree read, so one has to be read first.
  service_.menuTree(window());
  struct Case {
    std::string identity;
    CommandStatus status;
    std::string message;
  };
  // "2.-1" parses and then finds no such child, while "2.x" does not parse: both are notFound, and
  // the message tells them apart.
  const Case cases[] = {
      {"2.1", CommandStatus::performed, "Copy performed."},
      {"2..1", CommandStatus::performed, "Copy performed."},
      {"2.2", CommandStatus::disabled, "That command is currently disabled."},
      {"1.3", CommandStatus::failed, "Choose a command inside this submenu."},
      {"1.3.0", CommandStatus::performed, "PNG performed."},
      {"2.9", CommandStatus::notFound, "The menu command could not be found."},
      {"2.-1", CommandStatus::notFound, "The menu command could not be found."},
      {"2.x", CommandStatus::notFound, "The menu command identity was invalid."},
      {"", CommandStatus::notFound, "The menu command identity was invalid."},
  };
  for (const Case& c : cases) {
    RemoteMenuCommandResultMessage answer = perform(c.identity);
    EXPECT_EQ(answer.status, c.status) << c.identity;
    EXPECT_EQ(answer.message, c.message) << c.identity;
    // The identity comes back as sent: "2..1" is not rewritten to "2.1".
    EXPECT_EQ(answer.menuItemID, c.identity);
  }
  // Nine commands but three presses: the refused, submenu and unknown ones never reach the
  // desktop.
  EXPECT_EQ(pressed(), (std::vector<std::string>{"Copy", "Copy", "PNG"}));
  // Commands change nothing: the generation still holds.
  EXPECT_EQ(service_.lastGeneration(), 1u);
}

TEST_F(MenuDiscoveryServiceTest, UntitledCommandsAndFailedPresses) {
  SimulatedElement bar = SimulatedElement::make("AXMenuBar");
  SimulatedElement first = SimulatedElement::make("AXMenuBarItem");
  // An untitled menu bar item takes the application's name, here at index 0.
  first.action("AXPress");
  SimulatedElement second = SimulatedElement::make("AXMenuBarItem");
  // A title of blanks counts as none; this item is reported simply as "Command".
  second.title("  ").attribute("AXMenuItemCmdChar", "K").action("AXPress");
  SimulatedElement third = SimulatedElement::make("AXMenuBarItem");
  // Declares no press action, so pressing it fails with the error text in the message.
  third.title("Locked");
  desktop_.setMenuBar(kMenuAppPID,
                      std::move(bar.child(std::move(first)).child(std::move(second)).child(std::move(third))));
  service_.menuTree(window());

  EXPECT_EQ(perform("0").message, "Scribe performed.");
  EXPECT_EQ(perform("1").message, "Command performed.");
  RemoteMenuCommandResultMessage failed = perform("2");
  EXPECT_EQ(failed.status, CommandStatus::failed);
  EXPECT_EQ(failed.message, "The command could not be performed (action unsupported).");

  // Taken away after the read, to show that performing needs the permission itself and cannot rely
  // on the tree read earlier.
  desktop_.setProcessTrusted(false);
  RemoteMenuCommandResultMessage refused = perform("0");
  EXPECT_EQ(refused.status, CommandStatus::accessibilityPermissionRequired);
  EXPECT_EQ(refused.message, "Accessibility permission is required to perform menu commands.");
}

// The accessibility error codes are negative and -25300 lies beyond them, while 1 lies above
// success at 0. Both ends must give the fallback text.
TEST(AccessibilityErrorTextTest, CodesOutsideTheTableAreUnknown) {
  EXPECT_EQ(accessibilityErrorText(static_cast<AXError>(-25300)), "unknown error");
  EXPECT_EQ(accessibilityErrorText(static_cast<AXError>(1)), "unknown error");
}

}  // namespace
}  // namespace quillmere
