// The streamed application's menus for clients, and the device toolbar and sidebar of a devices
// window: publishing them, carrying out a command, an action or a device selection, and
// publishing again after each change.

#include <utility>

#include "base/Localized.h"
#include "control/DeviceHubControlService.h"
#include "control/MenuDiscoveryService.h"
#include "control/MirrorWindowValues.h"
#include "host/ControlDispatcher.h"
#include "host/HostModel.h"

namespace quillmere {

namespace {

bool isDeviceHubWindow(const MirrorWindow& window) {
  return window.applicationBundleIdentifier == kDeviceHubBundleIdentifier;
}

// Lists differ when their buttons differ; the glyph pictures alone do not make a new generation.
bool sameActions(const std::vector<RemoteDeviceAction>& a, const std::vector<RemoteDeviceAction>& b) {
  // The order counts too: the same buttons in another order are a different list.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].index != b[i].index || a[i].label != b[i].label || a[i].symbolName != b[i].symbolName ||
        a[i].group != b[i].group) {
      return false;
    }
  }
  return true;
}

// The first 8 characters of a device identifier, as the log shows it.
std::string shortIdentifier(const std::string& identifier) { return identifier.substr(0, 8); }

}  // namespace

void HostModel::publishMenuTree() {
  assertOnMain();
  // Read here, on the main thread, and carried along with the task. A host that cannot tell its
  // appearance reports light.
  const auto style = env_.machine.isDarkAppearance && env_.machine.isDarkAppearance()
                         ? RemoteMenuTreeMessage::InterfaceStyle::dark
                         : RemoteMenuTreeMessage::InterfaceStyle::light;
  const MirrorWindow* window = selectedWindow();
  if (!window) {
    RemoteMenuTreeMessage message;
    // With no window selected, clients still get an answer, with zero for window and generation,
    // so they are not left showing the menus of an earlier one.
    message.windowID = 0;
    message.generation = 0;
    message.status = RemoteMenuTreeMessage::Status::unavailable;
    message.statusMessage = localized("No selected app.");
    message.interfaceStyle = style;
    frameServer_->publish(std::move(message));
    return;
  }
  // Control messages wait until the tree has been published; the hop releases them after that.
  // Each hold here needs its release on the path that follows.
  dispatcher_->holdControlMessages();
  // The menu service was built on a reference to the accessibility object, so the task holds a
  // shared pointer to it as well, though it never uses it by name. The window is copied because
  // the list may be replaced while the task waits.
  windowDiscoveryQueue_->post([service = menuDiscoveryService_, accessibility = env_.desktop.accessibility,
                               window = *window, style, hop = mainHop()] {
    RemoteMenuTreeMessage message = service->menuTree(window);
    message.interfaceStyle = style;
    hop([message = std::move(message)](HostModel& model) mutable {
      model.frameServer_->publish(std::move(message));
      model.dispatcher_->releaseControlMessages();
    });
  });
}

void HostModel::performMenuCommand(const control::PerformMenuItem& message) {
  assertOnMain();
  // Refusals made before anything is queued go through this. They echo the item and generation as
  // received, so the client can match the failure to its request.
  auto answer = [&](std::string text) {
    RemoteMenuCommandResultMessage result;
    result.menuItemID = message.menuItemID;
    result.generation = message.menuGeneration;
    result.status = RemoteMenuCommandResultMessage::Status::failed;
    result.message = std::move(text);
    frameServer_->publish(std::move(result));
  };
  const MirrorWindow* window = selectedWindow();
  if (!window) {
    answer(localized("No selected app."));
    return;
  }
  if (!message.menuItemID || !message.menuGeneration) {
    answer(localized("Missing menu command identity."));
    return;
  }
  // Held from here until the result is published, so what the client sends next is not carried out
  // ahead of the command.
  dispatcher_->holdControlMessages();
  windowDiscoveryQueue_->post([service = menuDiscoveryService_, accessibility = env_.desktop.accessibility,
                               window = *window, item = *message.menuItemID, generation = *message.menuGeneration,
                               hop = mainHop()] {
    RemoteMenuCommandResultMessage result = service->performMenuItem(item, generation, window);
    hop([result = std::move(result)](HostModel& model) mutable {
      model.frameServer_->publish(std::move(result));
      // The command may have changed the menus or the device buttons, so both are published again
      // after a delay, also when it failed. The held messages are released without waiting for
      // this refresh.
      model.env_.machine.mainExecutor->postAfter(kMenuRefreshSeconds, [weak = model.weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->publishMenuTree();
        self->publishDeviceControls();
      });
      model.dispatcher_->releaseControlMessages();
    });
  });
}

void HostModel::publishDeviceControls() {
  assertOnMain();
  const MirrorWindow* window = selectedWindow();
  if (!window || !isDeviceHubWindow(*window)) {
    // An empty list with generation 0 tells clients that there are no device buttons for the
    // selected window.
    frameServer_->publish(RemoteDeviceControlsMessage{windowSelection_.selectedWindowID().value_or(0), 0, {}});
    return;
  }
  const std::uint32_t windowID = window->id;
  deviceHubControlService_->deviceActions(*window, [weak = weak_from_this(),
                                                    windowID](std::vector<RemoteDeviceAction> actions) {
    auto self = weak.lock();
    // A list read for a window that is no longer selected is of no use to anyone.
    if (!self || self->windowSelection_.selectedWindowID() != windowID) return;
    // A list equal to the last one keeps its generation: at 4, a mere change of glyph pictures
    // stays at 4, while a renamed button makes it 5. The first list counts as a change.
    if (!self->lastPublishedDeviceActions_ || !sameActions(*self->lastPublishedDeviceActions_, actions)) {
      ++self->deviceControlsGeneration_;
    }
    // Stored even when the generation stays, and copied before the list is moved into the message.
    self->lastPublishedDeviceActions_ = actions;
    self->frameServer_->publish(
        RemoteDeviceControlsMessage{windowID, self->deviceControlsGeneration_, std::move(actions)});
  });
}

void HostModel::performDeviceActionRequest(const control::PerformDeviceAction& message) {
  assertOnMain();
  const MirrorWindow* window = selectedWindow();
  if (!window || !isDeviceHubWindow(*window) || !message.deviceActionIndex) return;
  // The label goes along with the index, as an index alone may mean another button once the list
  // has changed.
  const bool pressed = deviceHubControlService_->performDeviceAction(*message.deviceActionIndex,
                                                                     message.deviceActionLabel, *window);
  // A client that pressed from generation 3 while the host is at 4 gets the current list even
  // though the press worked; so does one whose press failed.
  if (!pressed || message.deviceControlsGeneration != deviceControlsGeneration_) publishDeviceControls();
}

void HostModel::selectDeviceRequest(const control::SelectDevice& message) {
  assertOnMain();
  if (!message.deviceIdentifier || !message.windowID) return;
  // The window is the one the client names, which need not be the selected one, so it is looked up
  // in the current list.
  const MirrorWindow* target = findWindow(windowSelection_.windows(), *message.windowID);
  if (!target || !isDeviceHubWindow(*target)) return;
  // Copied, since the answer may come after the window list has been replaced, and the pointer
  // into it would then dangle.
  const MirrorWindow window = *target;
  const std::string identifier = *message.deviceIdentifier;
  deviceHubControlService_->selectDevice(identifier, window,
                                         [weak = weak_from_this(), identifier, window](bool success) {
                                           if (auto self = weak.lock()) {
                                             self->deviceSelectionFinished(success, identifier, window);
                                           }
                                         });
}

// Both outcomes are logged, with the identifier shortened; a failed selection stops there, as
// there is no new state to fetch.
void HostModel::deviceSelectionFinished(bool success, const std::string& deviceIdentifier, const MirrorWindow& window) {
  assertOnMain();
  eventLog_->append(success ? HostLogLevel::info : HostLogLevel::warning, HostLogCategory::app,
                    success ? "Device selected" : "Device selection failed",
                    shortIdentifier(deviceIdentifier) + " on " + windowLabel(window));
  if (!success) return;
  // The refresh is put off to give the devices window time to show its new selection.
  env_.machine.mainExecutor->postAfter(kDeviceSelectionRefreshSeconds, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // The new list carries the new sidebar selection in its device rows.
    self->queueWindowDiscoveryApplying(true);
    self->publishDeviceControls();
  });
}

}  // namespace quillmere
