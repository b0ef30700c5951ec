#pragma once

// A simulated desktop: applications, windows in a stacking order, their accessibility trees and the
// screens, as one deterministic model that tests script and then inspect. It serves the window
// list, the accessibility interface, the workspace and the screen layout at once, and every
// answer comes from the same state: moving a window moves its accessibility window, and resizing
// that element resizes the window in the list.
//
// Changes happen only when a test makes them (directly, or from a task it posts on the virtual
// scheduler), so a scripted run always gives the same answers. Any thread may use it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AccessibilityTree.h"
#include "platform/ScreenLayout.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"

namespace quillmere {

struct SimulatedApplication {
  std::int32_t processID = 0;
  std::optional<std::string> localizedName{};
  std::optional<std::string> bundleIdentifier{};
  ActivationPolicy activationPolicy = ActivationPolicy::regular;
  bool isHidden = false;
  std::optional<Image> icon{};
};

struct SimulatedWindow {
  std::uint32_t number = 0;
  std::int32_t processID = 0;
  std::string ownerName{};
  // Nothing leaves the name out of the window list.
  std::optional<std::string> title{};
  // Top-left global points.
  Rect bounds{};
  std::int64_t layer = window_list::normalLayer;
  // Nothing leaves the alpha out of the window list.
  std::optional<double> alpha = 1.0;
  bool isOnScreen = true;
  bool isDesktopElement = false;
  // What the window's application allows a resize to; nothing is no limit.
  std::optional<Size> minimumSize{};
  std::optional<Size> maximumSize{};
  // The startup-notification id of the launch that opened it, as a launched program's toolkit sets.
  std::optional<std::string> startupID{};
};

// One element of an accessibility tree as a test describes it; SimulatedDesktop builds the tree.
class SimulatedElement {
 public:
  // An element of that role.
  static SimulatedElement make(std::string role);
  // A standard window with a title and a frame of its own; its position and size are settable.
  static SimulatedElement window(std::string title, Rect frame);
  // The accessibility window of a listed window: a standard window whose title, position and size
  // are the listed window's, so that setting them moves or resizes it.
  static SimulatedElement windowOf(std::uint32_t windowNumber);

  SimulatedElement& role(std::string role);
  SimulatedElement& subrole(std::string subrole);
  SimulatedElement& title(std::string title);
  SimulatedElement& frame(Rect frame);
  // Any attribute, of any type (a wrong type is how tests make a value unreadable).
  SimulatedElement& attribute(std::string name, AXValue value);
  SimulatedElement& settable(std::string name, bool isSettable = true);
  SimulatedElement& action(std::string name);
  // The parameterized attribute answers `value` for `parameter`; other parameters have no value.
  SimulatedElement& parameterized(std::string name, AXValue parameter, AXValue value);
  SimulatedElement& child(SimulatedElement element);
  // A name for the test to find the built element by (SimulatedDesktop::element); not an attribute.
  SimulatedElement& tag(std::string tag);

 private:
  friend class SimulatedDesktop;
  std::map<std::string, AXValue, std::less<>> attributes_;
  std::set<std::string, std::less<>> settable_;
  std::set<std::string, std::less<>> actions_;
  std::map<std::string, std::vector<std::pair<AXValue, AXValue>>, std::less<>> parameterized_;
  std::vector<SimulatedElement> children_;
  std::optional<std::uint32_t> boundWindow_;
  std::string tag_;
};

class SimulatedDesktop final : public WindowServer, public AccessibilityTree, public Workspace, public ScreenLayout {
 public:
  // One request made through the accessibility interface, with the messaging timeout in force on
  // the reference it went through (0 when none was set).
  struct AccessibilityRequest {
    std::int32_t processID = 0;
    std::string operation;  // "copy", "settable", "set", "parameterized", "action"
    std::string name;
    float messagingTimeout = 0;
    bool operator==(const AccessibilityRequest&) const = default;
  };
  struct AttributeWrite {
    AXElement element;
    std::string attribute;
    AXValue value;
    AXError result = AXError::success;
  };
  struct PerformedAction {
    AXElement element;
    std::string action;
  };
  struct Activation {
    std::int32_t processID = 0;
    std::uint32_t options = 0;
    bool operator==(const Activation&) const = default;
  };

  // One screen of 1512 x 982 points whose top 38 are the menu bar.
  SimulatedDesktop();
  ~SimulatedDesktop() override;
  SimulatedDesktop(const SimulatedDesktop&) = delete;
  SimulatedDesktop& operator=(const SimulatedDesktop&) = delete;

  // Applications.
  void addApplication(SimulatedApplication application);
  void updateApplication(std::int32_t processID, const std::function<void(SimulatedApplication&)>& change);
  // The application ends: its windows close and its accessibility tree goes.
  void quitApplication(std::int32_t processID);
  void setFrontmostApplication(std::optional<std::int32_t> processID);
  std::vector<Activation> activations() const;

  // Windows. A new window opens in front of all others.
  void addWindow(SimulatedWindow window);
  void updateWindow(std::uint32_t number, const std::function<void(SimulatedWindow&)>& change);
  void closeWindow(std::uint32_t number);
  void bringToFront(std::uint32_t number);
  void sendToBack(std::uint32_t number);
  std::optional<SimulatedWindow> window(std::uint32_t number) const;
  // Window numbers, front to back.
  std::vector<std::uint32_t> stackingOrder() const;
  // Replaces (or, with nothing, removes) one value of the window's list entry, whatever its type.
  void overrideWindowListValue(std::uint32_t number, std::string key, std::optional<WindowListValue> value);
  // False makes every window-list request fail.
  void setWindowListAvailable(bool available);
  // The options of every window-list request, in order.
  std::vector<std::uint32_t> windowListRequests() const;

  // Screens, the primary first, in the screen space of ScreenLayout.
  void setScreens(std::vector<Screen> screens, std::size_t mainScreenIndex = 0);

  // Accessibility.
  void setProcessTrusted(bool trusted);
  // Replaces the application's accessibility windows; returns their elements in order.
  std::vector<AXElement> setAccessibleWindows(std::int32_t processID, std::vector<SimulatedElement> windows);
  // Replaces the application's menu bar, its "AXMenuBar" (which is not among its windows).
  AXElement setMenuBar(std::int32_t processID, SimulatedElement menuBar);
  // The built element with that tag; a null element when there is none.
  AXElement element(std::string_view tag) const;
  // Every request for the attribute (read, settable test or write) through this element fails.
  void failAttribute(const AXElement& element, std::string attribute, AXError error);
  // Only the settable test of the attribute fails.
  void failSettableQuery(const AXElement& element, std::string attribute, AXError error);
  // Replaces the attribute's value (and lifts an injected failure of it).
  void setAttribute(const AXElement& element, std::string attribute, AXValue value);
  // An unresponsive application answers every request with cannotComplete.
  void setApplicationResponsive(std::int32_t processID, bool responsive);
  std::vector<AccessibilityRequest> accessibilityRequests() const;
  void clearAccessibilityRequests();
  std::vector<AttributeWrite> attributeWrites() const;
  std::vector<PerformedAction> performedActions() const;

  // WindowServer
  std::optional<std::vector<WindowListEntry>> copyWindowInfo(std::uint32_t options,
                                                             std::uint32_t relativeToWindow) override;
  // Brings the window to the front and its application with it; recorded in raisedWindows.
  bool raiseWindow(std::uint32_t windowNumber) override;
  std::vector<std::uint32_t> raisedWindows() const;
  // The keyboard focus is on the frontmost application's front window on screen.
  std::optional<bool> holdsKeyboardFocus(std::uint32_t windowNumber) override;
  // While false, the desktop cannot tell where the keyboard focus is.
  void setKeyboardFocusKnown(bool known);
  // While refused, the window never holds the keyboard focus, as one whose application keeps it
  // elsewhere or whose window manager has not given it yet.
  void refuseKeyboardFocus(std::uint32_t number, bool refused = true);

  // AccessibilityTree
  bool isProcessTrusted() override;
  AXElement applicationElement(std::int32_t processID) override;
  AXError setMessagingTimeout(const AXElement& element, float seconds) override;
  Result<AXValue, AXError> copyAttributeValue(const AXElement& element, std::string_view attribute) override;
  Result<bool, AXError> isAttributeSettable(const AXElement& element, std::string_view attribute) override;
  AXError setAttributeValue(const AXElement& element, std::string_view attribute, const AXValue& value) override;
  Result<AXValue, AXError> copyParameterizedAttributeValue(const AXElement& element, std::string_view attribute,
                                                           const AXValue& parameter) override;
  AXError performAction(const AXElement& element, std::string_view action) override;

  // Workspace
  std::optional<RunningApplication> runningApplication(std::int32_t processID) override;
  std::optional<RunningApplication> frontmostApplication() override;
  bool activate(std::int32_t processID, std::uint32_t options) override;
  std::optional<Image> applicationIcon(std::int32_t processID) override;

  // ScreenLayout
  std::vector<Screen> screens() override;
  std::optional<Screen> mainScreen() override;

 private:
  struct Node;
  class Handle;

  // Everything below runs under mutex_.
  std::uint64_t applicationNode(std::int32_t processID);
  std::uint64_t build(const SimulatedElement& spec, std::int32_t processID, std::optional<std::uint64_t> parent);
  void removeNodes(std::uint64_t id);
  AXElement elementFor(std::uint64_t id) const;
  // The node a live element names; nothing when it is gone or belongs elsewhere.
  Node* nodeOf(const AXElement& element);
  // The failure that answers a request before it is looked at, if any.
  std::optional<AXError> refusal(const Node& node, std::string_view attribute);
  // Records the request and finds its node; fails as the element's application answers it.
  Result<Node*, AXError> admit(const AXElement& element, std::string operation, std::string_view name);
  std::optional<AXValue> computedAttribute(const Node& node, std::string_view attribute);
  AXError writeBoundWindow(Node& node, std::string_view attribute, const AXValue& value);
  static bool isOutline(const Node& node);
  std::vector<std::uint64_t> rowsOf(const Node& node) const;
  AXError selectRows(Node& outline, const AXValue& value);
  void raise(std::uint32_t number);
  WindowListEntry entryOf(const SimulatedWindow& window) const;

  mutable std::mutex mutex_;
  std::map<std::int32_t, SimulatedApplication> applications_;
  std::optional<std::int32_t> frontmost_;
  std::vector<Activation> activations_;
  std::vector<std::uint32_t> raisedWindows_;
  bool keyboardFocusKnown_ = true;
  std::set<std::uint32_t> refusingFocus_;
  std::map<std::uint32_t, SimulatedWindow> windows_;
  std::vector<std::uint32_t> stacking_;
  std::map<std::uint32_t, std::map<std::string, std::optional<WindowListValue>>> overrides_;
  bool windowListAvailable_ = true;
  std::vector<std::uint32_t> windowListRequests_;
  std::vector<Screen> screens_;
  std::size_t mainScreenIndex_ = 0;

  bool trusted_ = true;
  std::uint64_t nextNode_ = 1;
  std::map<std::uint64_t, std::unique_ptr<Node>> nodes_;
  std::map<std::int32_t, std::uint64_t> applicationNodes_;
  std::map<std::int32_t, std::uint64_t> menuBarNodes_;
  std::set<std::int32_t> unresponsive_;
  std::vector<AccessibilityRequest> requests_;
  std::vector<AttributeWrite> writes_;
  std::vector<PerformedAction> actions_;
};

}  // namespace quillmere
