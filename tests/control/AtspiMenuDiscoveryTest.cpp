// Menu discovery against a real application: the Qt test application on the test display,
// published on a private accessibility bus and read through the joined Linux accessibility.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "control/MenuDiscoveryService.h"
#include "support/QtApplicationFixture.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using Modifier = RemoteModifier;
using NodeKind = RemoteMenuNode::Kind;

// Adds a menu service and a hand-made window description to the running test application. The
// tests can rely on the menus only because SetUp waits for them to be published.
class AtspiMenuDiscoveryTest : public test::QtApplicationFixture {
 protected:
  void SetUp() override {
    QtApplicationFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only. Without this
    // check the code below would go on to use an application and a tree that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    service_ = std::make_unique<MenuDiscoveryService>(*tree_);
    window_.id = application_->window();
    window_.processID = application_->processID();
    window_.applicationName = "quillmere_test_qt_application";
    // The application publishes itself a moment after its window shows.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Running out of time is not reported here; the test's own checks then fail on the empty tree.
    while (service_->menuTree(window_).items.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
  }

  std::unique_ptr<MenuDiscoveryService> service_;
  MirrorWindow window_;
};

TEST_F(AtspiMenuDiscoveryTest, ReadsTheApplicationsMenus) {
  RemoteMenuTreeMessage tree = service_->menuTree(window_);
  // Fatal, like the size checks below, because the items are indexed right afterwards.
  ASSERT_EQ(tree.status, RemoteMenuTreeMessage::Status::available);
  ASSERT_EQ(tree.items.size(), 2u);

  const RemoteMenuNode& file = tree.items[0];
  EXPECT_EQ(file.title, "File");
  EXPECT_EQ(file.kind, NodeKind::menu);
  // Roles go by their macOS accessibility names, although the menus are read on Linux.
  EXPECT_EQ(file.role, "AXMenuBarItem");
  // Its mnemonic (Alt+F) works only from the menu bar and is no shortcut.
  EXPECT_EQ(file.shortcut, std::nullopt);
  ASSERT_EQ(file.children.size(), 3u);
  EXPECT_EQ(file.children[0].title, "New");
  EXPECT_EQ(file.children[0].shortcut, (RemoteMenuShortcut{"N", std::nullopt, std::nullopt, {Modifier::command}}));
  EXPECT_EQ(file.children[1].kind, NodeKind::separator);
  EXPECT_EQ(file.children[2].title, "Export");
  EXPECT_EQ(file.children[2].kind, NodeKind::menu);
  ASSERT_EQ(file.children[2].children.size(), 1u);
  // An id is the path of zero-based positions from the menu bar: File is 0, Export is 2 within it
  // and PNG is 0 within that. Separators count, since the one in File takes position 1.
  EXPECT_EQ(file.children[2].children[0].id, "0.2.0");
  EXPECT_EQ(file.children[2].children[0].title, "PNG");

  const RemoteMenuNode& edit = tree.items[1];
  ASSERT_EQ(edit.children.size(), 5u);
  const RemoteMenuNode& copy = edit.children[0];
  EXPECT_EQ(copy.title, "Copy");
  EXPECT_EQ(copy.kind, NodeKind::command);
  EXPECT_TRUE(copy.isEnabled);
  EXPECT_FALSE(copy.isChecked);
  EXPECT_EQ(copy.shortcut, (RemoteMenuShortcut{"C", std::nullopt, std::nullopt, {Modifier::command}}));
  const RemoteMenuNode& pasteSpecial = edit.children[1];
  // Disabled entries stay in the tree and keep their shortcut.
  EXPECT_FALSE(pasteSpecial.isEnabled);
  EXPECT_EQ(pasteSpecial.shortcut,
            (RemoteMenuShortcut{"V", std::nullopt, std::nullopt, {Modifier::command, Modifier::shift}}));
  const RemoteMenuNode& wrap = edit.children[2];
  EXPECT_EQ(wrap.title, "Word Wrap");
  EXPECT_TRUE(wrap.isChecked);
  EXPECT_EQ(wrap.shortcut, std::nullopt);
  // This shortcut has no character, so it is given by the two numbers instead and needs no
  // modifier.
  EXPECT_EQ(edit.children[3].shortcut, (RemoteMenuShortcut{std::nullopt, 96, 0x73, {}}));
  const RemoteMenuNode& transform = edit.children[4];
  EXPECT_EQ(transform.kind, NodeKind::menu);
  ASSERT_EQ(transform.children.size(), 1u);
  EXPECT_EQ(transform.children[0].shortcut,
            (RemoteMenuShortcut{"U", std::nullopt, std::nullopt, {Modifier::command, Modifier::option}}));
}

TEST_F(AtspiMenuDiscoveryTest, PerformsCommands) {
  RemoteMenuTreeMessage tree = service_->menuTree(window_);
  auto perform = [&](const std::string& identity) {
    // The generation ties each id to the tree read above, since a position means something only
    // within one reading of the menus.
    return service_->performMenuItem(identity, tree.generation, window_);
  };
  RemoteMenuCommandResultMessage copied = perform("1.0");
  EXPECT_EQ(copied.status, RemoteMenuCommandResultMessage::Status::performed);
  EXPECT_EQ(copied.message, "Copy performed.");
  // The status is only the service's word; the line printed by the application shows that the
  // command really ran.
  EXPECT_EQ(application_->nextLine(), "copy");

  // The second entry of Edit, which the tree lists as disabled.
  RemoteMenuCommandResultMessage disabled = perform("1.1");
  EXPECT_EQ(disabled.status, RemoteMenuCommandResultMessage::Status::disabled);
  // The fifth entry of Edit is a submenu and not a command, which counts as failed and not as
  // disabled.
  EXPECT_EQ(perform("1.4").status, RemoteMenuCommandResultMessage::Status::failed);

  EXPECT_EQ(perform("0.2.0").status, RemoteMenuCommandResultMessage::Status::performed);
  // No line was read for the two refused commands, so output from either of them would turn up
  // here in place of "export png".
  EXPECT_EQ(application_->nextLine(), "export png");
}

}  // namespace
}  // namespace quillmere
