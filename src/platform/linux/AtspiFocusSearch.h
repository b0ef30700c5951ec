#pragma once

// Which element of an application's windows takes the keys, from the states the accessibility bus
// tells. Toolkits mark more elements focused than the one that receives typing (Qt marks the
// current tab of a tab bar focused whatever has the focus, and may mark an editor's scroll area
// along with the editor), so the first focused element met is not the answer. Among the focused
// elements of the first window that has any, the one that takes text is: the first editable one,
// else the first holding a caret, else the first met.
//
// Each window is walked breadth first (in the order given: the active window first), into shown
// parts only, not below elements that manage their descendants, at most `maximumDepth` deep and
// `budget` elements in all.

#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace quillmere {

// What the search needs of an element's states.
struct AtspiFocusStates {
  bool focused = false;
  bool editable = false;
  bool showing = false;
  bool managesDescendants = false;
};

template <class Element>
struct AtspiFocusReader {
  // Nothing when the element's states cannot be read.
  std::function<std::optional<AtspiFocusStates>(const Element&)> states;
  std::function<std::optional<std::vector<Element>>(const Element&)> children;
  // Whether the element's text has a caret; asked only of focused elements that are not editable.
  std::function<bool(const Element&)> holdsCaret;
};

template <class Element>
std::optional<Element> findFocusedTextElement(const std::vector<Element>& windows,
                                              const AtspiFocusReader<Element>& read, int budget, int maximumDepth) {
  for (const Element& window : windows) {
    std::vector<Element> focused;
    std::deque<std::pair<Element, int>> queue;
    queue.emplace_back(window, 0);
    while (!queue.empty() && budget-- > 0) {
      auto [element, depth] = std::move(queue.front());
      queue.pop_front();
      std::optional<AtspiFocusStates> states = read.states(element);
      if (!states) continue;
      if (states->focused) {
        if (states->editable) return element;
        focused.push_back(element);
      }
      // Hidden parts hold no focus; lists that manage their descendants would cost thousands of calls.
      if (depth >= maximumDepth || (depth > 0 && !states->showing) || states->managesDescendants) continue;
      if (auto children = read.children(element)) {
        for (Element& child : *children) queue.emplace_back(std::move(child), depth + 1);
      }
    }
    if (focused.empty()) continue;
    for (const Element& candidate : focused) {
      if (read.holdsCaret(candidate)) return candidate;
    }
    return focused.front();
  }
  return std::nullopt;
}

}  // namespace quillmere
