// Which element a read of the focused element answers with, over accessibility trees shaped as
// GTK 3, GTK 4, Qt 5 and Qt 6 applications show them on the bus.

#include "platform/linux/AtspiFocusSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace quillmere {
namespace {

// The states of an element as the bus would tell them; every element is shown unless hidden.
enum class FocusState { focused, focusable, editable, multiLine, active, selected, hidden };

// One element of a tree.
struct FocusNode {
  // The search result is compared by this name, so names need to be distinct within one case.
  std::string name;
  std::vector<FocusState> states;
  std::vector<FocusNode> children;
  // Marks an element that holds a caret without being editable. It is kept apart from the states
  // because the search asks for it through a separate callback.
  bool caret = false;
};

// Leaves caret at false; wrapping the result in withCaret() is how a case turns it on.
FocusNode node(std::string name, std::initializer_list<FocusState> states, std::vector<FocusNode> children = {}) {
  return FocusNode{std::move(name), states, std::move(children)};
}

// A text that is not editable but shows a caret, as a read-only viewer does.
FocusNode withCaret(FocusNode element) {
  // The element came in by value, so only this copy changes before it is returned.
  element.caret = true;
  return element;
}

bool hasFocusState(const FocusNode& node, FocusState state) {
  return std::find(node.states.begin(), node.states.end(), state) != node.states.end();
}

// Flattens the nested nodes into one vector, so that the search can use plain indexes as its
// element handles. The real code would hold bus references in their place.
class FocusTree {
 public:
  // The windows keep the order in which the case lists them, and the search receives them in that
  // order.
  explicit FocusTree(const std::vector<FocusNode>& windows) {
    for (const FocusNode& window : windows) windows_.push_back(add(window));
  }

  std::string focusedTextElement() const {
    // The three callbacks answer for the states, the children and the caret of an element. The
    // first two return optionals, which here hold a value for each index that add() handed out.
    AtspiFocusReader<int> read{[this](const int& element) -> std::optional<AtspiFocusStates> {
                                 return elements_[element].states;
                               },
                               [this](const int& element) -> std::optional<std::vector<int>> {
                                 return elements_[element].children;
                               },
                               [this](const int& element) { return elements_[element].caret; }};
    auto found = findFocusedTextElement(windows_, read, 2000, 2000);
    // The word for no result is a plain string like the node names, so no node should carry it as
    // its name.
    return found ? elements_[*found].name : "nothing";
  }

 private:
  struct Element {
    std::string name;
    AtspiFocusStates states;
    // Indexes into elements_, in the order in which the children appear in the node.
    std::vector<int> children;
    bool caret = false;
  };

  // Stores the element before its children and returns its index. A window with two childless
  // children gets 0, and the children get 1 and 2.
  int add(const FocusNode& node) {
    const int index = static_cast<int>(elements_.size());
    // Only focused, editable and not hidden are passed on. The states focusable, multiLine, active
    // and selected describe the tree for the reader but do not reach the search, so they cannot
    // influence the answer.
    AtspiFocusStates states{hasFocusState(node, FocusState::focused), hasFocusState(node, FocusState::editable),
                            !hasFocusState(node, FocusState::hidden), false};
    elements_.push_back(Element{node.name, states, {}, node.caret});
    for (const FocusNode& child : node.children) {
      // The recursive call can grow elements_ and move its contents. The parent is therefore
      // looked up by index again afterwards, since a reference taken before the call could dangle.
      const int added = add(child);
      elements_[index].children.push_back(added);
    }
    return index;
  }

  std::vector<Element> elements_;
  // Indexes of the top-level elements, where the search starts.
  std::vector<int> windows_;
};

// An element that is focused and takes text, being editable or holding a caret, is preferred to
// one that is merely focused. In the Qt 5 editor case the tab notes.txt is focused and comes
// first, but it takes no text, so the search goes on to the editor. If no focused element takes
// text, a focused one is still the answer, as the "=" button shows. What lies below a hidden
// element is left out, even when it is marked focused.
TEST(AtspiFocusSearchTest, TheFocusedElementThatTakesTextIsTheAnswer) {
  constexpr auto focused = FocusState::focused;
  constexpr auto focusable = FocusState::focusable;
  constexpr auto editable = FocusState::editable;
  constexpr auto multiLine = FocusState::multiLine;
  constexpr auto active = FocusState::active;
  constexpr auto selected = FocusState::selected;
  struct Case {
    const char* name;
    // Order matters: the first window with a focused element decides. Save in the first window
    // wins over the find entry in the second, although only the entry takes text. When Save is not
    // focused, the second window gets its turn.
    std::vector<FocusNode> windows;
    // The name of the expected element, or "nothing" when no element is focused.
    std::string answer;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"GTK 3 editor: the text view under the notebook's tab",
       {node("Mousepad", {active}, {
           node("filler", {}, {
               node("menu bar", {}, {node("File", {}), node("Edit", {})}),
               node("tool bar", {}, {node("New", {focusable})}),
               node("page tab list", {}, {
                   node("tab Untitled 1", {selected}, {
                       node("scroll pane", {}, {
                           node("text view", {focused, focusable, editable, multiLine})})})})})})},
       "text view"},
      {"GTK 3 dialog: the focused one of two entries",
       {node("New Folder", {active}, {
           node("filler", {}, {
               node("Name", {}), node("name entry", {focusable, editable}),
               node("In", {}), node("folder entry", {focused, focusable, editable}),
               node("OK", {focusable})})})},
       "folder entry"},
      {"GTK 3 notebook: a hidden page is not looked into",
       {node("Mousepad", {active}, {
           node("page tab list", {}, {
               node("tab b.txt", {FocusState::hidden}, {node("text of b.txt", {focused, editable})}),
               node("tab a.txt", {selected}, {
                   node("scroll pane", {}, {node("text of a.txt", {focused, editable, multiLine})})})})})},
       "text of a.txt"},
      {"GTK 4 calculator: the display entry among the buttons",
       {node("Calculator", {active}, {
           node("header bar", {}, {node("Menu", {focusable})}),
           node("panel", {}, {
               node("display", {focused, focusable, editable}),
               node("keypad", {}, {node("7", {focusable}), node("8", {focusable})})})})},
       "display"},
      {"GTK 4, a button has the focus: nothing takes text, the focused element is the answer",
       {node("Calculator", {active}, {
           node("panel", {}, {
               node("display", {focusable, editable}),
               node("keypad", {}, {node("=", {focused, focusable})})})})},
       "="},
      {"Qt 5 editor: the editor, not the current tab that Qt marks focused",
       {node("FeatherPad", {active}, {
           node("menu bar", {}, {node("File", {})}),
           node("tab widget", {}, {
               node("tab bar", {}, {
                   node("tab notes.txt", {focused, selected}),
                   node("tab todo.txt", {})}),
               node("stack", {}, {
                   node("page", {}, {node("editor", {focused, focusable, editable, multiLine})})})})})},
       "editor"},
      {"Qt 5 viewer: a text that is not editable but holds the caret",
       {node("Viewer", {active}, {
           node("tab widget", {}, {
               node("tab bar", {}, {node("tab log.txt", {focused, selected})}),
               node("stack", {}, {withCaret(node("viewer", {focused, focusable, multiLine}))})})})},
       "viewer"},
      {"Qt 6: the editor, not the frame around it that is marked focused too",
       {node("Notes", {active}, {
           node("central", {}, {
               node("frame", {focused}, {
                   node("scroll bar", {}),
                   node("editor", {focused, focusable, editable, multiLine})})})})},
       "editor"},
      {"Qt 6 tool bar: the search field, not the current tab",
       {node("Browser", {active}, {
           node("tool bar", {}, {node("Back", {focusable}), node("search", {focused, focusable, editable})}),
           node("tab bar", {}, {node("tab Start", {focused, selected})})})},
       "search"},
      {"the active window's focus wins over another window's",
       {node("Editor", {active}, {node("Save", {focused, focusable})}),
        node("Find", {}, {node("find entry", {focused, editable})})},
       "Save"},
      {"a window without a focused element gives way to the next",
       {node("Editor", {active}, {node("Save", {focusable})}),
        node("Find", {}, {node("find entry", {focused, editable})})},
       "find entry"},
      {"nothing focused",
       {node("Editor", {active}, {node("Save", {focusable}), node("text", {editable})})},
       "nothing"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The tree is a temporary that lives until the end of this statement, which is long enough
    // because the answer is returned as its own string.
    EXPECT_EQ(FocusTree(c.windows).focusedTextElement(), c.answer) << c.name;
  }
}

}  // namespace
}  // namespace quillmere
