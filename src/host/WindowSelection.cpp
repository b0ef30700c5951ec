/*
 * Holds the window list and the selected number. Replacing or extending the list stamps the steady
 * clock before the change callback runs, so the callback already sees the new state.
 */
#include "host/WindowSelection.h"

#include <utility>

#include "control/MirrorWindowValues.h"

namespace quillmere {

const MirrorWindow* WindowSelection::selectedWindow() const {
  return selectedWindowID_ ? findWindow(windows_, *selectedWindowID_) : nullptr;
}

const MirrorWindow* WindowSelection::find(std::uint32_t windowID) const { return findWindow(windows_, windowID); }

void WindowSelection::assign(std::vector<MirrorWindow> windows) {
  windows_ = std::move(windows);
  windowsReplacedAt_ = clock_.steadySeconds();
  changed();
}

void WindowSelection::append(MirrorWindow window) {
  windows_.push_back(std::move(window));
  windowsReplacedAt_ = clock_.steadySeconds();
  changed();
}

// The number is not checked against the list; selectedWindow() gives null while it is unlisted.
void WindowSelection::select(std::optional<std::uint32_t> windowID) {
  selectedWindowID_ = windowID;
  changed();
}

void WindowSelection::changed() {
  if (onChange_) onChange_();
}

}  // namespace quillmere
