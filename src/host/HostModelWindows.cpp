// The window list for clients: installing a list without losing the streamed window, and the
// selection (both kept in the WindowSelection). The passes and what clients are sent are
// WindowListPublisher's.

#include <utility>

#include "control/MirrorWindowValues.h"
#include "host/HostModel.h"
#include "host/WindowListPublisher.h"

namespace quillmere {

void HostModel::refreshWindowsNow(bool force, std::function<void(HostModel&)> then) {
  assertOnMain();
  queueWindowDiscovery([weak = weak_from_this(), force,
                        then = std::move(then)](std::optional<std::vector<MirrorWindow>> windows, double milliseconds) {
    auto self = weak.lock();
    if (!self) return;
    // A pass overtaken by a newer list leaves that list in place.
    self->applyDiscoveredWindows(std::move(windows), force, milliseconds);
    if (then) then(*self);
  });
}

void HostModel::queueWindowDiscovery(WindowListWaiter waiter) {
  assertOnMain();
  windowList_->queueWindowDiscovery(std::move(waiter));
}

HeldWindowDiscovery HostModel::heldWindowDiscovery() const {
  return HeldWindowDiscovery{discoveryService_, env_.desktop.windowServer, env_.desktop.workspace,
                             env_.desktop.accessibility};
}

void HostModel::applyDiscoveredWindows(std::optional<std::vector<MirrorWindow>> windows, bool force,
                                       std::optional<double> discoveryMilliseconds) {
  assertOnMain();
  if (!windows) {
    publishRemoteWindowList(true, force, std::nullopt);
    return;
  }
  std::vector<MirrorWindow> previous = windowSelection_.windows();
  windowSelection_.assign(std::move(*windows));
  windowSelection_.markRefreshed();
  keepStreamedWindow(previous);
  chooseWindowSelection();
  publishRemoteWindowList(true, force, discoveryMilliseconds);
}

void HostModel::keepStreamedWindow(const std::vector<MirrorWindow>& previous) {
  if (!windowSelection_.selectedWindowID() || !streamStatus_.isRunning() || selectedWindow()) return;
  const MirrorWindow* streamed = selectedWindowIn(previous);
  if (!streamed) return;
  // A window briefly missing from the list (while it is being moved between spaces, say) stays as
  // long as the window server still knows it. The pass asked; a stream that began while it ran
  // keeps its window until the next pass tells.
  const auto& pass = windowList_->passStreamedWindow();
  if (pass && pass->first == streamed->id && !pass->second) return;
  windowSelection_.append(*streamed);
}

void HostModel::chooseWindowSelection() {
  if (selectedWindow()) return;
  std::optional<std::uint32_t> choice;
  for (const auto& window : windowSelection_.windows()) {
    if (isSimulatorWindow(window)) {
      choice = window.id;
      break;
    }
  }
  if (!choice && !windowSelection_.windows().empty()) choice = windowSelection_.windows().front().id;
  if (choice != windowSelection_.selectedWindowID()) windowSelection_.select(choice);
}

void HostModel::publishRemoteWindowList(bool sendIcons, bool force, std::optional<double> discoveryMilliseconds) {
  assertOnMain();
  windowList_->publish(sendIcons, force, discoveryMilliseconds);
}

}  // namespace quillmere
