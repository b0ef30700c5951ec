#pragma once

// A devices window of the development tools, worked from outside as the developer would: the
// booted simulators listed in its sidebar (for the window list), selecting one of them, its
// toolbar beside the device screen as device actions with pictures of their buttons, pressing
// one, and rotating the device with the toolbar's rotate button.
//
// Sidebar reads and selections run one at a time on the sidebar queue and are cached per window,
// so that window lists built on the main thread never wait on the other application. Device
// actions are assembled on the background executor. Completions and the device-change callback
// come on the main executor. Queued work holds the service weakly and does nothing once it is
// gone (a selection's completion is still delivered).
//
// On Linux no devices window exists: every lookup finds no window, and the lists stay empty.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.h"
#include "base/Clock.h"
#include "base/Executor.h"
#include "base/Image.h"
#include "base/QueueLabels.h"
#include "control/DeviceHubAccessibility.h"
#include "control/SimulatorCatalog.h"
#include "platform/AccessibilityTree.h"
#include "platform/CaptureSource.h"
#include "platform/ProcessRunner.h"
#include "protocol/DeviceControlMessages.h"
#include "protocol/MirrorWindow.h"
#include "protocol/RemoteControlValues.h"
#include "protocol/WindowListMessages.h"

namespace quillmere {

class DeviceHubControlService final {
 public:
  static constexpr std::string_view sidebarQueueLabel = queue_labels::deviceHubSidebar;
  // A window's sidebar is read again once its last read is this many seconds old.
  static constexpr double sidebarReadInterval = 3;
  // Cached sidebars this old are dropped when any sidebar read finishes.
  static constexpr double sidebarEntryLifetime = 60;
  // A left turn presses the rotate button twice more, this many seconds after the first press.
  static constexpr std::array<double, 2> leftRotationFollowUps{0.45, 0.9};
  // Image glyphs are scaled so that their longer side has this many pixels.
  static constexpr std::int32_t imageGlyphSide = 96;

  struct Executors {
    // Serial, labelled sidebarQueueLabel: sidebar reads and selections.
    std::shared_ptr<Executor> sidebarQueue;
    // Device-action listings and the simulator catalog's refreshes.
    std::shared_ptr<Executor> background;
    std::shared_ptr<Executor> mainExecutor;
  };

  // A screenshot of one window and its pixels per point.
  struct WindowPicture {
    Image image;
    double scale = 1;
  };

  DeviceHubControlService(AccessibilityTree& accessibility, std::shared_ptr<CaptureSource> capture,
                          std::shared_ptr<ProcessRunner> processRunner, Executors executors, const Clock& clock);
  ~DeviceHubControlService();
  DeviceHubControlService(const DeviceHubControlService&) = delete;
  DeviceHubControlService& operator=(const DeviceHubControlService&) = delete;

  SimulatorCatalog& simulatorCatalog();

  // Called on the main executor after a sidebar read that found other devices than the window's
  // previous read, or that was the window's first. Main thread.
  void setOnDevicesChange(std::function<void()> onDevicesChange);
  bool hasOnDevicesChange() const;

  // The window's cached sidebar devices that are booted simulators; schedules a read when the
  // cache is missing or old. Never touches the accessibility interface itself.
  std::vector<RemoteHubDevice> hubDevices(const MirrorWindow& window);
  // Selects the device's row in the window's sidebar; `completion(true)` when it was selected.
  void selectDevice(const std::string& identifier, const MirrorWindow& window, std::function<void(bool)> completion);
  // The window's toolbar buttons as device actions, delivered on the main executor.
  void deviceActions(const MirrorWindow& window, std::function<void(std::vector<RemoteDeviceAction>)> completion);
  // Presses the toolbar button at `index` when its label still equals `expectedLabel` (when given).
  bool performDeviceAction(std::int64_t index, const std::optional<std::string>& expectedLabel,
                           const MirrorWindow& window);
  // Presses the rotate button: once to the right, three times (now and after each follow-up
  // delay, on the main executor) to the left.
  bool rotate(SimulatorRotationDirection direction, const MirrorWindow& window);

  // Glyphs of device actions.
  // One screenshot of the window (through the capture source); nothing when it is not shareable
  // or the capture fails. The completion may run on any thread.
  void windowImage(std::uint32_t windowNumber, std::function<void(std::optional<WindowPicture>)> completion);
  // The button's pixels in the picture as a white glyph whose opacity follows their contrast with
  // the button's background; nothing when the button is not inside the picture, too small, flat,
  // or holds no ink.
  static std::optional<Bytes> croppedGlyph(const Image& image, double scale, const Rect& buttonFrame,
                                           const Rect& windowFrame);
  // The button's own accessibility image scaled to imageGlyphSide, rendered once per distinct
  // image and then served from the cache.
  std::optional<Bytes> imageGlyph(const AXElement& button);
  // The picture scaled so that its longer side has `longestSide` pixels, as PNG.
  static std::optional<Bytes> scaledPNG(const Image& image, std::int32_t longestSide);
  // How many image glyphs were rendered rather than served from the cache.
  std::uint64_t imageGlyphRenderCount() const;

  // The groups of neighbouring buttons: a gap wider than the threshold (from the smallest gap)
  // starts the next group. One group number per frame.
  static std::vector<std::int64_t> buttonGroups(const std::vector<std::optional<Rect>>& frames);
  // The identifier as a symbol name: lower-case letters, digits and full stops only.
  static std::optional<std::string> symbolName(const std::optional<std::string>& identifier);

 private:
  struct State;
  static void readSidebar(const std::shared_ptr<State>& state, std::uint32_t windowID, std::int32_t processID,
                          Rect frame);
  static std::vector<RemoteDeviceAction> listActions(const std::shared_ptr<State>& state, const MirrorWindow& window,
                                                     const AXElement& windowElement,
                                                     const std::vector<AXElement>& buttons,
                                                     const std::optional<WindowPicture>& picture);

  std::shared_ptr<State> state_;
};

}  // namespace quillmere
