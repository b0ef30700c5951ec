/*
 * Checks that applications on the Linux accessibility bus can be read through AX-style elements
 * and attributes. Two tests need no running application: one parses toolkit shortcut texts, the
 * other uses a bus address that leads nowhere. The rest start a Qt application, wait until its
 * menu bar appears on the bus, and then walk the tree from the application element. An attribute
 * read can fail or hold another type, so the fixture's helpers check both before they use a value.
 */
#include "platform/linux/AtspiAccessibility.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/linux/AtspiKeyBinding.h"
#include "platform/linux/LinuxAccessibility.h"
#include "support/QtApplicationFixture.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// In the modifier number Shift adds 1, Alt adds 2 and Meta adds 4, while 8 means that Ctrl is not
// held. Ctrl+C is therefore 0, Alt+F4 is 2 | 8 and plain F5 is 8. In a text with semicolons the
// third field holds the accelerator, and of a sequence such as Ctrl+K, Ctrl+C only the first chord
// counts.
TEST(AtspiKeyBindingTest, ToolkitBindingsAsMenuShortcuts) {
  using Binding = std::optional<MenuKeyBinding>;
  // A printable key is stored as its character, with letters in upper case, and has neither a
  // virtual key nor a glyph.
  auto character = [](std::string key, std::int64_t modifiers) {
    return Binding{MenuKeyBinding{std::move(key), std::nullopt, std::nullopt, modifiers}};
  };
  // A key without a printable character is stored as a virtual key code and a glyph, and the
  // character stays empty.
  auto named = [](std::int64_t virtualKey, std::int64_t glyph, std::int64_t modifiers) {
    return Binding{MenuKeyBinding{std::nullopt, virtualKey, glyph, modifiers}};
  };
  const std::pair<std::string, Binding> cases[] = {
      {"Ctrl+C", character("C", 0)},
      {"Ctrl+Shift+V", character("V", 1)},
      {"<Control><Shift>s", character("S", 1)},
      {"c;<Alt>e:c;<Control>c", character("C", 0)},
      {"<Primary>q", character("Q", 0)},
      {"Ctrl++", character("+", 0)},
      {"<Control>plus", character("+", 0)},
      {"Ctrl+Alt+U", character("U", 2)},
      {"Meta+X", character("X", 4 | 8)},
      {"Alt+F4", named(118, 0x72, 2 | 8)},
      {"F5", named(96, 0x73, 8)},
      {"Ctrl+Del", named(117, 0x0a, 0)},
      {"<Control>BackSpace", named(51, 0x17, 0)},
      {"Shift+Tab", named(48, 0x02, 1 | 8)},
      {"Ctrl+PgDown", named(121, 0x6b, 0)},
      {"Ctrl+K, Ctrl+C", character("K", 0)},
      // Mnemonics work only in an open menu; GTK's empty accelerator field means none.
      {"c", std::nullopt},
      {"c;;", std::nullopt},
      {"", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"Ctrl+Launch1", std::nullopt},
      {"<Bogus>x", std::nullopt},
  };
  for (const auto& [text, binding] : cases) EXPECT_EQ(parseMenuKeyBinding(text), binding) << text;
}

TEST(AtspiAccessibilityTest, WithoutABusNothingIsTrusted) {
  // Nothing listens at this address. The object can still be built and asked for elements, and the
  // missing bus shows only in the answers.
  AtspiAccessibility bus("unix:path=/nonexistent/quillmere-no-bus");
  EXPECT_FALSE(bus.isProcessTrusted());
  AXElement application = bus.applicationElement(1);
  auto menuBar = bus.copyAttributeValue(application, ax::menuBar);
  ASSERT_FALSE(menuBar.ok());
  EXPECT_EQ(menuBar.error(), AXError::apiDisabled);
}

// The Qt test application on the shared display, read through the joined accessibility.
class AtspiQtApplicationTest : public test::QtApplicationFixture {
 protected:
  void SetUp() override {
    QtApplicationFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the code below would go on with an application that may not be running.
    if (IsSkipped() || HasFatalFailure()) return;
    app_ = tree_->applicationElement(application_->processID());
    // The application publishes itself on the bus a moment after its window shows.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!menuBar() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(menuBar()) << "the application never showed its menu bar on the bus";
  }

  // Asks the bus again on each call, which is what lets SetUp poll with it. A failed read and a
  // value of another type both count as no menu bar.
  std::optional<AXElement> menuBar() {
    auto value = tree_->copyAttributeValue(app_, ax::menuBar);
    if (!value || !value->as<AXElement>()) return std::nullopt;
    return *value->as<AXElement>();
  }

  // A missing or non-string value becomes a marker text, so a comparison fails with a readable
  // message and nothing empty is dereferenced.
  std::string text(const AXElement& element, std::string_view attribute) {
    auto value = tree_->copyAttributeValue(element, attribute);
    return value && value->as<std::string>() ? *value->as<std::string>() : "<none>";
  }

  // A failed read gives an empty list, so callers check the size before they index into it.
  std::vector<AXElement> children(const AXElement& element) {
    std::vector<AXElement> found;
    auto value = tree_->copyAttributeValue(element, ax::children);
    if (value && value->as<AXArray>()) {
      for (const AXValue& child : *value->as<AXArray>()) found.push_back(*child.as<AXElement>());
    }
    return found;
  }

  AXElement app_;
};

TEST_F(AtspiQtApplicationTest, JoinsWindowsAndTheBusUnderOneApplication) {
  EXPECT_TRUE(tree_->isProcessTrusted());
  auto windows = tree_->copyAttributeValue(app_, ax::windows);
  ASSERT_TRUE(windows.ok());
  ASSERT_EQ(windows->as<AXArray>()->size(), 1u);
  AXElement window = *windows->as<AXArray>()->front().as<AXElement>();
  EXPECT_EQ(text(window, ax::title), "Quillmere Test Editor");
  // Up from a window and up from the menu bar, both end at the same application.
  auto windowParent = tree_->copyAttributeValue(window, ax::parent);
  ASSERT_TRUE(windowParent.ok());
  EXPECT_EQ(*windowParent->as<AXElement>(), app_);
  AXElement element = *menuBar();
  EXPECT_EQ(text(element, ax::role), "AXMenuBar");
  // Ten steps are more than this tree needs. The limit keeps a cycle among parents from hanging
  // the test, and the comparison after the loop then fails.
  for (int step = 0; step < 10 && !(element == app_); ++step) {
    auto parent = tree_->copyAttributeValue(element, ax::parent);
    ASSERT_TRUE(parent.ok());
    element = *parent->as<AXElement>();
  }
  EXPECT_EQ(element, app_);
}

TEST_F(AtspiQtApplicationTest, MenuItemsCarryRolesStatesAndKeyBindings) {
  std::vector<AXElement> bar = children(*menuBar());
  ASSERT_EQ(bar.size(), 2u);
  EXPECT_EQ(text(bar[1], ax::role), "AXMenuBarItem");
  EXPECT_EQ(text(bar[1], ax::title), "Edit");
  // As in the AX model, a menu bar item holds its menu as a single child, and the menu in turn
  // holds the items.
  std::vector<AXElement> menus = children(bar[1]);
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(text(menus[0], ax::role), "AXMenu");
  std::vector<AXElement> items = children(menus[0]);
  ASSERT_GE(items.size(), 5u);
  EXPECT_EQ(text(items[0], ax::role), "AXMenuItem");
  EXPECT_EQ(text(items[0], ax::menuItemCmdChar), "C");
  // valueOr turns a failed read into an empty AXValue, which does not match and so fails the
  // check. Zero stands for Ctrl alone, as in the shortcut table above.
  EXPECT_EQ(tree_->copyAttributeValue(items[0], ax::menuItemCmdModifiers).valueOr(AXValue()), AXValue(0));
  EXPECT_EQ(tree_->copyAttributeValue(items[1], ax::enabled).valueOr(AXValue()), AXValue(false));
  EXPECT_EQ(text(items[2], ax::menuItemMarkChar), "\u2713");
  // An item without a check mark answers with noValue, not with an empty string.
  EXPECT_EQ(tree_->copyAttributeValue(items[0], ax::menuItemMarkChar).error(), AXError::noValue);
  // 96 is the virtual key of F5 in the shortcut table above.
  EXPECT_EQ(tree_->copyAttributeValue(items[3], ax::menuItemCmdVirtualKey).valueOr(AXValue()), AXValue(96));
}

TEST_F(AtspiQtApplicationTest, TheFocusedFieldHasACaret) {
  ASSERT_EQ(application_->command("focus"), "done");
  ASSERT_EQ(application_->command("type hello"), "done");
  std::optional<AXElement> focused;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The focus change reaches the bus some time after the command returns. An answer with another
  // role is passed over and the read is repeated until the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    auto value = tree_->copyAttributeValue(app_, ax::focusedUIElement);
    if (value && value->as<AXElement>() && text(*value->as<AXElement>(), ax::role) == "AXTextField") {
      focused = *value->as<AXElement>();
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(focused) << "the text field never took the focus";
  auto range = tree_->copyAttributeValue(*focused, ax::selectedTextRange);
  ASSERT_TRUE(range.ok());
  // After typing five characters the caret stands behind the last one, so the range starts at 5
  // and has length 0.
  EXPECT_EQ(*range->as<AXRange>(), (AXRange{5, 0}));
  EXPECT_EQ(text(*focused, ax::value), "hello");
  // The bounds of an empty range are the rectangle of the caret itself.
  auto caret = tree_->copyParameterizedAttributeValue(*focused, ax::boundsForRange, AXValue(*range->as<AXRange>()));
  ASSERT_TRUE(caret.ok());
  auto position = tree_->copyAttributeValue(*focused, ax::position);
  auto size = tree_->copyAttributeValue(*focused, ax::size);
  ASSERT_TRUE(position.ok() && size.ok());
  Rect field{position->as<Point>()->x, position->as<Point>()->y, size->as<Size>()->width, size->as<Size>()->height};
  Rect bounds = *caret->as<Rect>();
  EXPECT_GT(bounds.height, 0);
  // Strictly greater, because the typed text lies between the left edge of the field and the
  // caret.
  EXPECT_GT(bounds.x, field.x);
  EXPECT_LT(bounds.x, field.x + field.width);
  EXPECT_GE(bounds.y, field.y);
  EXPECT_LE(bounds.y + bounds.height, field.y + field.height);
  EXPECT_EQ(tree_->copyAttributeValue(*focused, ax::insertionPointLineNumber).valueOr(AXValue()), AXValue(0));
}

TEST_F(AtspiQtApplicationTest, AStoppedApplicationRunsOutOfTime) {
  // Fetched while the application still answers; once it is stopped, this read could not succeed.
  AXElement bar = *menuBar();
  // Keeps the wait on the stopped application to a fraction of a second.
  ASSERT_EQ(tree_->setMessagingTimeout(bar, 0.2f), AXError::success);
  ::kill(application_->processID(), SIGSTOP);
  // SIGSTOP leaves the process connected to the bus but unable to reply, so this read can end only
  // by running out of time.
  auto children = tree_->copyAttributeValue(bar, ax::children);
  ::kill(application_->processID(), SIGCONT);
  // Checked only after SIGCONT, because a failing ASSERT returns at once and would otherwise leave
  // the application stopped.
  ASSERT_FALSE(children.ok());
  EXPECT_EQ(children.error(), AXError::cannotComplete);
}

}  // namespace
}  // namespace quillmere
