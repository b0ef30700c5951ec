/*
 * Checks the JSON form of a window's menu tree, its nodes and shortcuts, and the result of a menu
 * command. One sample tree exists twice, as a record built by fileMenuTree() and as the text
 * kFileMenuTreeJson; the golden test shows that the first writes as the second. The decode test
 * then derives its bodies from that text by small replacements, so both forms have to be changed
 * together. Command results have a table of their own.
 */
#include "protocol/MenuMessages.h"

#include "RecordTables.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {
namespace {

using namespace recordtest;
using Tree = RemoteMenuTreeMessage;
using Node = RemoteMenuNode;
using Shortcut = RemoteMenuShortcut;
using Result_ = RemoteMenuCommandResultMessage;
using Mod = RemoteModifier;

// Builds an enabled command item without children; callers change the returned copy when they need
// a checked, disabled or icon-bearing one.
Node leaf(std::string id, std::string title, std::optional<Shortcut> shortcut = std::nullopt) {
  Node n;
  n.id = std::move(id);
  n.title = std::move(title);
  n.role = "AXMenuItem";
  n.kind = Node::Kind::command;
  n.isEnabled = true;
  n.shortcut = std::move(shortcut);
  return n;
}

Tree fileMenuTree() {
  // A separator leaves its role unset and its title empty. The JSON then has no "role" member but
  // still carries "title":"", "isEnabled":false and an empty children list.
  Node separator;
  separator.id = "0.1";
  separator.kind = Node::Kind::separator;
  // The shortcut's fields run input, virtual key, glyph, modifiers, so 23 is the glyph here.
  // Modifiers may be empty, yet the list is still written.
  Node checked = leaf("0.2", "Show Ruler", Shortcut{std::nullopt, std::nullopt, 23, {}});
  checked.isChecked = true;
  checked.isEnabled = false;
  Node file;
  file.id = "0";
  file.title = "File";
  file.role = "AXMenuBarItem";
  file.kind = Node::Kind::menu;
  file.isEnabled = true;
  // The order matters beyond the JSON: DecodesTree reaches the checked item as
  // items[0].children[2].
  file.children = {leaf("0.0", "Save As…", Shortcut{"s", std::nullopt, std::nullopt, {Mod::command, Mod::shift}}),
                   separator, checked};
  return Tree{91, "Notes", 7, Tree::Status::available, std::nullopt, Tree::InterfaceStyle::dark, {file}};
}

// DecodesTree searches this text for literal fragments, so reordering members or adding spaces can
// make its edits miss even though the JSON means the same.
constexpr const char* kFileMenuTreeJson = R"({
  "windowID":91,"appName":"Notes","generation":7,"status":"available","interfaceStyle":"dark",
  "items":[{"id":"0","title":"File","role":"AXMenuBarItem","kind":"menu","isEnabled":true,"isChecked":false,
    "children":[
      {"id":"0.0","title":"Save As…","role":"AXMenuItem","kind":"command","isEnabled":true,"isChecked":false,
       "shortcut":{"input":"s","modifiers":["command","shift"]},"children":[]},
      {"id":"0.1","title":"","kind":"separator","isEnabled":false,"isChecked":false,"children":[]},
      {"id":"0.2","title":"Show Ruler","role":"AXMenuItem","kind":"command","isEnabled":false,"isChecked":true,
       "shortcut":{"glyph":23,"modifiers":[]},"children":[]}]}]})";

TEST(MenuMessagesTest, GoldenJson) {
  // The same shortcut type with only the key code set: input and glyph are then missing from the
  // JSON, and the modifiers keep the order given here.
  Node withIcon = leaf("1.4", "Print…",
                       Shortcut{std::nullopt, 35, std::nullopt, {Mod::command, Mod::option, Mod::control}});
  withIcon.iconPNGData = Bytes{1, 2, 3};
  // The tree for no selected window still writes its zero window id, empty app name and empty item
  // list; a result omits an unset item id or generation altogether.
  expectGolden({
      golden("no window selected",
             Tree{0,
                  "",
                  0,
                  Tree::Status::unavailable,
                  "Select a window to see its menus.",
                  Tree::InterfaceStyle::light,
                  {}},
             R"({"windowID":0,"appName":"","generation":0,"status":"unavailable",
                 "statusMessage":"Select a window to see its menus.","interfaceStyle":"light","items":[]})"),
      golden("menu tree", fileMenuTree(), kFileMenuTreeJson),
      golden("node with icon and key code", withIcon,
             R"({"id":"1.4","title":"Print…","role":"AXMenuItem","kind":"command","isEnabled":true,"isChecked":false,
                 "iconPNGData":"AQID","shortcut":{"virtualKey":35,"modifiers":["command","option","control"]},
                 "children":[]})"),
      golden("result without request id", Result_{std::nullopt, std::nullopt, Result_::Status::failed, "No menu item."},
             R"({"status":"failed","message":"No menu item."})"),
      golden("result",
             Result_{"2.0.5", std::numeric_limits<std::uint64_t>::max(), Result_::Status::stale, "Menus changed."},
             R"({"menuItemID":"2.0.5","generation":18446744073709551615,"status":"stale","message":"Menus changed."})"),
  });
}

TEST(MenuMessagesTest, DecodesTree) {
  // Each case edits the good tree's JSON in one place.
  auto edited = [](const char* from, const char* to) {
    std::string text = kFileMenuTreeJson;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // Only the first match is replaced. A fragment that is not found fails the test above, so a
    // case cannot pass while silently decoding the unedited tree.
    if (at != std::string::npos) text.replace(at, std::string(from).size(), to);
    return text;
  };
  Tree noStyle = fileMenuTree();
  noStyle.interfaceStyle.reset();
  // Expected tree for the edit that swaps "glyph":23 for "virtualKey":-1. Key codes are signed,
  // and -1 is kept as a value, not taken to mean that there is no key.
  Tree keyCode = fileMenuTree();
  keyCode.items[0].children[2].shortcut = Shortcut{std::nullopt, -1, std::nullopt, {}};

  struct Case {
    std::string body;
    std::optional<Tree> expected;
  };
  // The first four cases decode: null stands for an absent style or icon, and an unknown member is
  // ignored. In the others a single fault, even one deep inside a child's shortcut, must refuse
  // the whole tree. "stale" is a status of command results, not of trees, and a node or shortcut
  // must carry its children or modifiers list even when that list would be empty.
  const std::vector<Case> cases = {
      {kFileMenuTreeJson, fileMenuTree()},
      {edited(R"("interfaceStyle":"dark",)", R"("interfaceStyle":null,"extra":{},)"), noStyle},
      {edited(R"("role":"AXMenuBarItem",)", R"("role":"AXMenuBarItem","iconPNGData":null,)"), fileMenuTree()},
      {edited(R"("glyph":23)", R"("virtualKey":-1)"), keyCode},
      {edited(R"("interfaceStyle":"dark")", R"("interfaceStyle":"Dark")"), std::nullopt},
      {edited(R"("status":"available")", R"("status":"stale")"), std::nullopt},
      {edited(R"("status":"available")", R"("status":"Available")"), std::nullopt},
      {edited(R"("role":"AXMenuBarItem",)", R"("role":"AXMenuBarItem","iconPNGData":"AQI=x",)"), std::nullopt},
      {edited(R"("kind":"separator","isEnabled":false,"isChecked":false,"children":[])",
              R"("kind":"separator","isEnabled":false,"isChecked":false)"),
       std::nullopt},
      {edited(R"("kind":"separator")", R"("kind":"divider")"), std::nullopt},
      {edited(R"("modifiers":["command","shift"])", R"("modifiers":["command","Shift"])"), std::nullopt},
      {edited(R"("modifiers":["command","shift"])", R"("modifiers":["command",null])"), std::nullopt},
      {edited(R"(,"modifiers":[]})", "}"), std::nullopt},
      {edited(R"("glyph":23)", R"("glyph":23.5)"), std::nullopt},
      {edited(R"("isChecked":true)", R"("isChecked":1)"), std::nullopt},
      {edited(R"("windowID":91)", R"("windowID":-91)"), std::nullopt},
      {edited(R"("generation":7)", R"("generation":18446744073709551616)"), std::nullopt},
      {edited(R"("items":[)", R"("elements":[)"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = decodeJson<Tree>(c.body);
    // Success is compared before the value is read, and a mismatch ends the test here. The
    // decoder's own message is added only when there is an error to ask for.
    ASSERT_EQ(decoded.ok(), c.expected.has_value()) << (decoded ? std::string() : decoded.error().message);
    if (decoded) {
      EXPECT_EQ(*decoded, *c.expected);
    }
  }
}

TEST(MenuMessagesTest, DecodesCommandResult) {
  // The item id and generation may be absent or null, but a generation of 0 is a real value and
  // stays distinct from none. Status and message are required, though the message may be empty;
  // "available" belongs to trees and is refused here.
  expectDecodes<Result_>({
      {R"({"status":"performed","message":"Done."})",
       Result_{std::nullopt, std::nullopt, Result_::Status::performed, "Done."}},
      {R"({"menuItemID":null,"generation":null,"status":"notFound","message":""})",
       Result_{std::nullopt, std::nullopt, Result_::Status::notFound, ""}},
      {R"({"menuItemID":"x.y","generation":0,"status":"disabled","message":"m"})",
       Result_{"x.y", 0, Result_::Status::disabled, "m"}},
      {R"({"status":"accessibilityPermissionRequired","message":"m"})",
       Result_{std::nullopt, std::nullopt, Result_::Status::accessibilityPermissionRequired, "m"}},
      {R"({"status":"available","message":"m"})", std::nullopt},
      {R"({"status":"performed"})", std::nullopt},
      {R"({"message":"m"})", std::nullopt},
      {R"({"generation":1.5,"status":"performed","message":"m"})", std::nullopt},
      {R"({"generation":-1,"status":"performed","message":"m"})", std::nullopt},
      {R"({"menuItemID":3,"status":"performed","message":"m"})", std::nullopt},
  });
}

}  // namespace
}  // namespace quillmere
