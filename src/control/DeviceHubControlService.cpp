/*
 * Lists and selects the devices in a window's sidebar, and lists and presses the toolbar buttons
 * near its device screen. hubDevices() answers at once from a cache per window, which
 * readSidebar() refreshes on the sidebar queue. deviceActions() goes from the background executor
 * through a window capture and back, then answers on the main executor. The cache, the set of
 * reads under way and the change handler share sidebarLock. Queued tasks hold the state weakly and
 * check alive before they touch the accessibility tree. performDeviceAction() and rotate() make
 * their first press on the caller's thread.
 */
#include "control/DeviceHubControlService.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/Utf8.h"
#include "control/DeviceHubControlServiceState.h"
#include "control/LocalizedText.h"

namespace quillmere {
namespace {

using Accessibility = DeviceHubAccessibility;

// As a read time this makes an entry due at once: now minus negative infinity is infinity, which
// reaches any finite interval.
constexpr double kDistantPast = -std::numeric_limits<double>::infinity();
constexpr std::string_view kRotateMarker = "rotate";

// The first text becomes the name and the rest the detail: texts A, B and C give the name A and B
// and C joined by a middle dot. Without texts the identifier serves as the name.
RemoteHubDevice hubDevice(const Accessibility::SidebarDevice& device) {
  RemoteHubDevice made;
  made.id = device.identifier;
  made.name = device.texts.empty() ? device.identifier : device.texts.front();
  for (std::size_t index = 1; index < device.texts.size(); ++index) {
    if (index > 1) made.detail += " \u00b7 ";
    made.detail += device.texts[index];
  }
  made.isSelected = device.isSelected;
  return made;
}

// "AXDescription", else "AXTitle", else nothing said.
std::string buttonLabel(AccessibilityTree& tree, const AXElement& button) {
  // A description that reads as an empty string is still taken; the title is tried only when there
  // is no description to read.
  if (auto description = Accessibility::stringAttribute(tree, ax::description, button)) return *description;
  return Accessibility::stringAttribute(tree, ax::title, button).value_or("");
}

}  // namespace

// The catalog is built from this->executors because the parameter of the same name has been moved
// from by then. Members are initialised in the order of their declaration, so executors must stay
// declared before catalog.
DeviceHubControlService::State::State(AccessibilityTree& accessibility, std::shared_ptr<CaptureSource> capture,
                                      std::shared_ptr<ProcessRunner> processRunner, Executors executors,
                                      const Clock& clock)
    : accessibility(accessibility),
      capture(std::move(capture)),
      executors(std::move(executors)),
      clock(clock),
      catalog(std::move(processRunner), this->executors.background, this->executors.mainExecutor, clock) {}

// Without the accessibility permission there is no window, so callers need no check of their own.
// Only the process and the frame are used for the match, which is why readSidebar() can pass a
// window with just those two set.
std::optional<AXElement> DeviceHubControlService::State::trustedWindow(const MirrorWindow& window) {
  if (!accessibility.isProcessTrusted()) return std::nullopt;
  return Accessibility::accessibilityWindow(accessibility, window.processID, window.frame);
}

DeviceHubControlService::DeviceHubControlService(AccessibilityTree& accessibility,
                                                 std::shared_ptr<CaptureSource> capture,
                                                 std::shared_ptr<ProcessRunner> processRunner, Executors executors,
                                                 const Clock& clock)
    : state_(std::make_shared<State>(accessibility, std::move(capture), std::move(processRunner), std::move(executors),
                                     clock)) {}

// A task that has already locked its weak pointer keeps the state in memory past this point; the
// flag tells it to stop at its next check.
DeviceHubControlService::~DeviceHubControlService() { state_->alive = false; }

SimulatorCatalog& DeviceHubControlService::simulatorCatalog() { return state_->catalog; }

void DeviceHubControlService::setOnDevicesChange(std::function<void()> onDevicesChange) {
  // Locked because the task that readSidebar() posts copies the handler on the main executor.
  std::lock_guard guard(state_->sidebarLock);
  state_->onDevicesChange = std::move(onDevicesChange);
}

bool DeviceHubControlService::hasOnDevicesChange() const {
  std::lock_guard guard(state_->sidebarLock);
  return static_cast<bool>(state_->onDevicesChange);
}

// Returns what the last read found without waiting for a new one, so the first call for a window
// gives an empty list. The change handler signals when a later call is worth making.
std::vector<RemoteHubDevice> DeviceHubControlService::hubDevices(const MirrorWindow& window) {
  std::vector<RemoteHubDevice> devices;
  bool scheduleRead = false;
  {
    std::lock_guard guard(state_->sidebarLock);
    auto entry = state_->sidebarDevices.find(window.id);
    bool due = entry == state_->sidebarDevices.end() ||
               state_->clock.steadySeconds() - entry->second.readAt >= sidebarReadInterval;
    // Keeps it to one pending read per window; readSidebar() removes the id when it stores its
    // result. Without this, every call made during a slow read would queue another.
    if (due && !state_->sidebarReadsInFlight.count(window.id)) {
      state_->sidebarReadsInFlight.insert(window.id);
      scheduleRead = true;
    }
    if (entry != state_->sidebarDevices.end()) devices = entry->second.devices;
  }
  // Posted after the lock is released, so that nothing the executor does while queueing happens
  // under sidebarLock.
  if (scheduleRead) {
    state_->executors.sidebarQueue->post(
        [weak = std::weak_ptr<State>(state_), id = window.id, processID = window.processID, frame = window.frame] {
          if (auto state = weak.lock(); state && state->alive) readSidebar(state, id, processID, frame);
        });
  }
  std::set<std::string> booted = state_->catalog.currentBootedIdentifiers();
  // Filters the returned copy and not the cache, so a device that boots later can appear without
  // another sidebar read.
  std::erase_if(devices, [&](const RemoteHubDevice& device) { return !booted.count(device.id); });
  return devices;
}

// The accessibility reads come before the lock is taken, so hubDevices() does not wait for them. A
// missing permission or an unmatched window gives an empty list, which is stored like any other
// and replaces the previous one.
void DeviceHubControlService::readSidebar(const std::shared_ptr<State>& state, std::uint32_t windowID,
                                          std::int32_t processID, Rect frame) {
  std::vector<RemoteHubDevice> devices;
  MirrorWindow window;
  window.processID = processID;
  window.frame = frame;
  if (auto element = state->trustedWindow(window)) {
    for (const auto& device : Accessibility::sidebarDevices(state->accessibility, *element)) {
      devices.push_back(hubDevice(device));
    }
  }
  if (!state->alive) return;

  std::optional<std::vector<RemoteHubDevice>> previous;
  {
    std::lock_guard guard(state->sidebarLock);
    double now = state->clock.steadySeconds();
    if (auto entry = state->sidebarDevices.find(windowID); entry != state->sidebarDevices.end()) {
      previous = entry->second.devices;
    }
    state->sidebarDevices.insert_or_assign(windowID, State::SidebarEntry{now, devices});
    state->sidebarReadsInFlight.erase(windowID);
    // Forgets windows that have not been read for sidebarEntryLifetime, so entries of closed
    // windows do not pile up.
    std::erase_if(state->sidebarDevices, [&](const auto& item) {
      return item.second.readAt != kDistantPast && !(now - item.second.readAt < sidebarEntryLifetime);
    });
  }
  // The first read of a window has no previous list, so it notifies even when it found no devices.
  if (previous && *previous == devices) return;
  state->executors.mainExecutor->post([weak = std::weak_ptr<State>(state)] {
    auto alive = weak.lock();
    if (!alive || !alive->alive) return;
    std::function<void()> onDevicesChange;
    {
      std::lock_guard guard(alive->sidebarLock);
      // Copied out so that the handler runs without the lock; it can then call hubDevices() or
      // setOnDevicesChange(), which take the same lock.
      onDevicesChange = alive->onDevicesChange;
    }
    if (onDevicesChange) onDevicesChange();
  });
}

// The answer is false when the window is not matched, no row has the identifier or the outline
// refuses the selection. The main executor is captured on its own, so the answer is posted even if
// the service is gone by then.
void DeviceHubControlService::selectDevice(const std::string& identifier, const MirrorWindow& window,
                                           std::function<void(bool)> completion) {
  state_->executors.sidebarQueue->post([weak = std::weak_ptr<State>(state_),
                                        mainExecutor = state_->executors.mainExecutor, identifier, window,
                                        completion = std::move(completion)]() mutable {
    bool selected = false;
    if (auto state = weak.lock(); state && state->alive) {
      auto element = state->trustedWindow(window);
      selected = element && Accessibility::selectSidebarDevice(state->accessibility, identifier, *element);
      if (selected && state->alive) {
        std::lock_guard guard(state->sidebarLock);
        if (auto entry = state->sidebarDevices.find(window.id); entry != state->sidebarDevices.end()) {
          // The distant past has the next listing read the sidebar again, and keeps the entry from
          // being dropped as old meanwhile.
          entry->second.readAt = kDistantPast;
          // Marks the new selection in the cached list at once, so a listing made before the next
          // read already shows it.
          for (RemoteHubDevice& device : entry->second.devices) device.isSelected = device.id == identifier;
        }
      }
    }
    mainExecutor->post([completion = std::move(completion), selected] { completion(selected); });
  });
}

// Starts a new group at each gap clearly wider than the smallest one. Gaps of 8, 8 and 24 have the
// smallest 8 and the threshold max(14, 20) = 20, so the groups are 0, 0, 0, 1. There is one number
// per frame, and none for an empty list.
std::vector<std::int64_t> DeviceHubControlService::buttonGroups(const std::vector<std::optional<Rect>>& frames) {
  std::vector<std::optional<double>> gaps;
  std::optional<double> base;
  for (std::size_t index = 1; index < frames.size(); ++index) {
    std::optional<double> gap;
    // A button without a frame leaves the gaps on both its sides unknown, and an unknown gap does
    // not start a group.
    if (frames[index - 1] && frames[index]) gap = minX(*frames[index]) - maxX(*frames[index - 1]);
    if (gap && (!base || *gap < *base)) base = gap;
    gaps.push_back(gap);
  }
  double smallest = base.value_or(0);
  // Below a smallest gap of 4 the fixed margin decides, above it the factor: 2 gives max(8, 5) =
  // 8. The margin also keeps the threshold above the smallest gap when buttons touch or overlap,
  // so a lone gap between two buttons does not split them.
  double threshold = std::max(smallest + 6, 2.5 * smallest);
  std::vector<std::int64_t> groups;
  std::int64_t group = 0;
  if (!frames.empty()) groups.push_back(group);
  for (const auto& gap : gaps) {
    if (gap && *gap > threshold) ++group;
    groups.push_back(group);
  }
  return groups;
}

// The identifier passes unchanged when each character is lowercase, numeric or a dot:
// "rotate.left" passes, "Rotate" and "rotate_left" do not.
std::optional<std::string> DeviceHubControlService::symbolName(const std::optional<std::string>& identifier) {
  if (!identifier || identifier->empty()) return std::nullopt;
  for (char32_t c : decodeUTF8(*identifier)) {
    bool lowercase = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
    bool numeric = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    if (!lowercase && !numeric && c != U'.') return std::nullopt;
  }
  return identifier;
}

// The completion gets an empty list when the window is not matched, and is not called once the
// service is gone.
void DeviceHubControlService::deviceActions(const MirrorWindow& window,
                                            std::function<void(std::vector<RemoteDeviceAction>)> completion) {
  state_->executors.background->post([weak = std::weak_ptr<State>(state_), window,
                                      completion = std::move(completion)]() mutable {
    auto state = weak.lock();
    if (!state || !state->alive) return;
    auto element = state->trustedWindow(window);
    if (!element) {
      state->executors.mainExecutor->post([completion = std::move(completion)] { completion({}); });
      return;
    }
    // The buttons are read before the capture and carried along with it, so positions in the
    // listing refer to this one read.
    std::vector<AXElement> buttons = Accessibility::deviceToolbarButtons(state->accessibility, *element);
    State::captureWindowPicture(state->capture, window.id,
                                [weak, window, element = *element, buttons = std::move(buttons),
                                 completion = std::move(completion)](std::optional<WindowPicture> picture) mutable {
                                  auto alive = weak.lock();
                                  if (!alive) return;
                                  // The capture may answer on its own thread; the listing goes on where it began.
                                  alive->executors.background->post(
                                      [weak, window, element = std::move(element), buttons = std::move(buttons),
                                       picture = std::move(picture), completion = std::move(completion)]() mutable {
                                        auto state = weak.lock();
                                        if (!state || !state->alive) return;
                                        auto actions = listActions(state, window, element, buttons, picture);
                                        state->executors.mainExecutor->post([completion = std::move(completion),
                                                                             actions = std::move(actions)]() mutable {
                                          completion(std::move(actions));
                                        });
                                      });
                                });
  });
}

std::vector<RemoteDeviceAction> DeviceHubControlService::listActions(const std::shared_ptr<State>& state,
                                                                     const MirrorWindow& window,
                                                                     const AXElement& windowElement,
                                                                     const std::vector<AXElement>& buttons,
                                                                     const std::optional<WindowPicture>& picture) {
  AccessibilityTree& tree = state->accessibility;
  // The button frames are read now, so the window's present frame is preferred for relating the
  // two when cropping; the one in the listing may be older.
  Rect windowFrame = Accessibility::frame(tree, windowElement).value_or(window.frame);
  std::vector<std::optional<Rect>> frames;
  for (const AXElement& button : buttons) frames.push_back(Accessibility::frame(tree, button));
  // Buttons, frames and groups run in parallel, so one index serves all three below.
  std::vector<std::int64_t> groups = buttonGroups(frames);

  std::vector<RemoteDeviceAction> actions;
  for (std::size_t index = 0; index < buttons.size(); ++index) {
    RemoteDeviceAction action;
    action.index = static_cast<std::int64_t>(index);
    if (picture && frames[index]) {
      action.glyphPNGData = croppedGlyph(picture->image, picture->scale, *frames[index], windowFrame);
      // The scale belongs to the cropped glyph; one taken from imageGlyph() leaves glyphScale as
      // it was made.
      if (action.glyphPNGData) action.glyphScale = picture->scale;
    }
    if (!action.glyphPNGData) action.glyphPNGData = state->imageGlyph(buttons[index]);
    action.label = buttonLabel(tree, buttons[index]);
    action.symbolName = symbolName(Accessibility::stringAttribute(tree, ax::identifier, buttons[index]));
    action.group = groups[index];
    actions.push_back(std::move(action));
  }
  return actions;
}

// Reads the buttons afresh, as the index comes from an earlier listing. If the toolbar has changed
// since, the expected label keeps a different button from being pressed in its place; without a
// label only the range is checked.
bool DeviceHubControlService::performDeviceAction(std::int64_t index, const std::optional<std::string>& expectedLabel,
                                                  const MirrorWindow& window) {
  auto element = state_->trustedWindow(window);
  if (!element) return false;
  AccessibilityTree& tree = state_->accessibility;
  std::vector<AXElement> buttons = Accessibility::deviceToolbarButtons(tree, *element);
  if (index < 0 || static_cast<std::uint64_t>(index) >= buttons.size()) return false;
  const AXElement& button = buttons[static_cast<std::size_t>(index)];
  if (expectedLabel && buttonLabel(tree, button) != *expectedLabel) return false;
  return tree.performAction(button, ax::pressAction) == AXError::success;
}

// Presses the first toolbar button whose identifier or label contains the marker, whatever the
// case. The result speaks for this first press alone.
bool DeviceHubControlService::rotate(SimulatorRotationDirection direction, const MirrorWindow& window) {
  auto element = state_->trustedWindow(window);
  if (!element) return false;
  AccessibilityTree& tree = state_->accessibility;
  std::optional<AXElement> rotateButton;
  for (const AXElement& button : Accessibility::deviceToolbarButtons(tree, *element)) {
    std::string identifier = Accessibility::stringAttribute(tree, ax::identifier, button).value_or("");
    if (localizedCaseInsensitiveContains(identifier, kRotateMarker) ||
        localizedCaseInsensitiveContains(buttonLabel(tree, button), kRotateMarker)) {
      rotateButton = button;
      break;
    }
  }
  if (!rotateButton || tree.performAction(*rotateButton, ax::pressAction) != AXError::success) return false;
  if (direction == SimulatorRotationDirection::left) {
    // Turning left takes further presses of the same button. They are all scheduled now, so each
    // delay counts from this moment and not from the press before it. If the first press fails,
    // none of them is scheduled.
    for (double delay : leftRotationFollowUps) {
      state_->executors.mainExecutor->postAfter(delay, [weak = std::weak_ptr<State>(state_), button = *rotateButton] {
        if (auto state = weak.lock(); state && state->alive)
          (void)state->accessibility.performAction(button, ax::pressAction);
      });
    }
  }
  return true;
}

}  // namespace quillmere
