/*
 * Answers accessibility reads and writes for applications and their windows from what the X
 * desktop reports. An element wraps a Handle naming this tree, a process and a window, with
 * XCB_WINDOW_NONE standing for the application itself; methods that take an element first pass it
 * through handleOf, which turns away elements of other trees. Reads then split into
 * applicationAttribute and windowAttribute, while writes go through isAttributeSettable before
 * they reach the desktop. Handles keep no window state, so facts are asked for anew on each call
 * and a window that has gone is noticed then.
 */
#include "platform/linux/X11WindowAccessibility.h"

#include <algorithm>
#include <cmath>

#include "platform/linux/X11Workspace.h"

namespace quillmere {
namespace {

// X11 coordinates are 16-bit: a position from -32768 to 32767, a size from 1 to 32767.
constexpr double kLowestPosition = -32768;
constexpr double kHighestPosition = 32767;
constexpr double kLargestSize = 32767;

// Clamps before rounding, so the result always fits the cast: 40000.4 as a position becomes 32767,
// and 0.2 as a size becomes 1. Halves round away from zero, 10.5 to 11 and -10.5 to -11. A NaN
// would pass through the clamp, so callers must reject values that are not finite first.
std::int32_t toCoordinate(double value, double low, double high) {
  return static_cast<std::int32_t>(std::lround(std::clamp(value, low, high)));
}

std::string_view subroleOf(X11WindowType type) {
  switch (type) {
    case X11WindowType::normal:
      return ax::standardWindowSubrole;
    case X11WindowType::dialog:
      return ax::dialogSubrole;
    case X11WindowType::utility:
    case X11WindowType::toolbar:
    case X11WindowType::menu:
      return ax::floatingWindowSubrole;
    case X11WindowType::dock:
    case X11WindowType::notification:
      return ax::systemFloatingWindowSubrole;
    case X11WindowType::splash:
    case X11WindowType::desktop:
    case X11WindowType::popup:
      return ax::unknownSubrole;
  }
  return ax::unknownSubrole;
}

// A missing fact counts as permission. Equal minimum and maximum sizes, say 400 by 300 for both,
// mean a fixed size even where resizing is allowed; with only one of the two hints present the
// window stays resizable.
bool isResizable(const X11ClientFacts& facts) {
  if (!facts.canResize.value_or(true)) return false;
  return !(facts.minimumSize && facts.maximumSize && *facts.minimumSize == *facts.maximumSize);
}

}  // namespace

// Identifies what an element stands for and nothing more, so it can outlast the window or process
// it names; whoever uses it has to check that these still exist.
class X11WindowAccessibility::Handle final : public AXElementHandle {
 public:
  Handle(const X11WindowAccessibility* owner, std::int32_t processID, xcb_window_t window)
      : owner_(owner), processID_(processID), window_(window) {}

  // Elements are made afresh on each request, so equality goes by content: two handles for the
  // same window of the same process in the same tree are equal. The cast yields null for another
  // kind of handle, which then compares as different.
  bool sameElement(const AXElementHandle& other) const override {
    auto* handle = dynamic_cast<const Handle*>(&other);
    return handle && handle->owner_ == owner_ && handle->processID_ == processID_ && handle->window_ == window_;
  }

  const X11WindowAccessibility* owner() const { return owner_; }
  std::int32_t processID() const { return processID_; }
  // XCB_WINDOW_NONE for the application itself.
  xcb_window_t window() const { return window_; }

 private:
  // Serves as an identity to compare with and is not followed in this class, nor does it keep the
  // tree alive.
  const X11WindowAccessibility* owner_;
  std::int32_t processID_;
  xcb_window_t window_;
};

X11WindowAccessibility::X11WindowAccessibility(std::shared_ptr<X11Desktop> desktop) : desktop_(std::move(desktop)) {}

bool X11WindowAccessibility::isProcessTrusted() { return desktop_->isConnected(); }

// Made without asking the server or the system, so it succeeds for a process that does not exist;
// reading an attribute is what brings that out.
AXElement X11WindowAccessibility::applicationElement(std::int32_t processID) {
  return AXElement(std::make_shared<Handle>(this, processID, XCB_WINDOW_NONE));
}

AXElement X11WindowAccessibility::windowElement(std::int32_t processID, xcb_window_t window) {
  return AXElement(std::make_shared<Handle>(this, processID, window));
}

// Null both for another kind of handle and for a Handle made by another instance of this class, so
// callers need just one check.
const X11WindowAccessibility::Handle* X11WindowAccessibility::handleOf(const AXElement& element) const {
  auto* handle = element.handleAs<Handle>();
  return handle && handle->owner() == this ? handle : nullptr;
}

bool X11WindowAccessibility::ownsElement(const AXElement& element) const { return handleOf(element) != nullptr; }

std::optional<std::int32_t> X11WindowAccessibility::applicationProcessID(const AXElement& element) const {
  const Handle* handle = handleOf(element);
  if (!handle || handle->window() != XCB_WINDOW_NONE) return std::nullopt;
  return handle->processID();
}

AXError X11WindowAccessibility::setMessagingTimeout(const AXElement& element, float seconds) {
  // Written as a negated comparison so that NaN is refused together with negative values; 0 is
  // accepted.
  if (!handleOf(element) || !(seconds >= 0)) return AXError::illegalArgument;
  element.handle()->setMessagingTimeout(seconds);
  return AXError::success;
}

// Prefers the desktop's active window when it belongs to the process, otherwise takes the first of
// its windows that still exists and is not hidden. A process whose windows are all minimised
// therefore has none, unless one of them is the active window.
std::optional<xcb_window_t> X11WindowAccessibility::focusedWindowOf(std::int32_t processID) {
  auto windows = x11WindowsOfProcess(*desktop_, processID);
  if (windows.empty()) return std::nullopt;
  auto active = desktop_->activeWindow();
  if (active && std::find(windows.begin(), windows.end(), *active) != windows.end()) return active;
  for (const X11ClientFacts& facts : desktop_->facts(windows, x11_facts::kind)) {
    if (facts.exists && !facts.isHidden) return facts.window;
  }
  return std::nullopt;
}

Result<AXValue, AXError> X11WindowAccessibility::applicationAttribute(std::int32_t processID,
                                                                      std::string_view attribute) {
  auto windows = x11WindowsOfProcess(*desktop_, processID);
  // Having no windows is not an error while the process runs: such an application still gives its
  // role and an empty window list. Only when the process is gone too does the read fail.
  if (windows.empty() && !processExists(processID)) return fail(AXError::cannotComplete);
  if (attribute == ax::role) return AXValue(std::string(ax::applicationRole));
  if (attribute == ax::windows || attribute == ax::children) {
    AXArray elements;
    for (xcb_window_t window : windows) elements.push_back(windowElement(processID, window));
    return AXValue(std::move(elements));
  }
  if (attribute == ax::frontmost) {
    // With no active window the answer is false; the first test also keeps the empty optional from
    // being dereferenced.
    auto active = desktop_->activeWindow();
    return AXValue(active && std::find(windows.begin(), windows.end(), *active) != windows.end());
  }
  if (attribute == ax::focusedWindow || attribute == ax::mainWindow) {
    auto focused = focusedWindowOf(processID);
    // Tells a supported attribute that is empty at the moment apart from one this layer does not
    // know.
    if (!focused) return fail(AXError::noValue);
    return AXValue(windowElement(processID, *focused));
  }
  return fail(AXError::attributeUnsupported);
}

Result<AXValue, AXError> X11WindowAccessibility::windowAttribute(const Handle& handle, std::string_view attribute) {
  // Picks just the group of facts the attribute needs. It stays 0 for role, parent, main and the
  // like, and for unknown names, which then ask for the process facts alone; a window that has
  // gone thus gives invalidUIElement even for an unsupported attribute.
  unsigned which = 0;
  if (attribute == ax::title) which = x11_facts::identity;
  if (attribute == ax::subrole || attribute == "AXMinimized") which = x11_facts::kind;
  if (attribute == ax::position || attribute == ax::size) which = x11_facts::place;
  // Every read makes sure the window is still there.
  X11ClientFacts facts = desktop_->facts(handle.window(), which | x11_facts::process);
  if (!facts.exists) return fail(AXError::invalidUIElement);
  if (attribute == ax::role) return AXValue(std::string(ax::windowRole));
  if (attribute == ax::subrole) return AXValue(std::string(subroleOf(facts.type)));
  // A window without a title reads as an empty string, not as an error.
  if (attribute == ax::title) return AXValue(facts.title.value_or(""));
  if (attribute == ax::position) return AXValue(Point{facts.frame.x, facts.frame.y});
  if (attribute == ax::size) return AXValue(Size{facts.frame.width, facts.frame.height});
  if (attribute == "AXMinimized") return AXValue(facts.isHidden);
  // Compares an optional with a window ID, so no active window simply gives false.
  if (attribute == ax::main || attribute == ax::focused) return AXValue(desktop_->activeWindow() == handle.window());
  if (attribute == ax::parent) return AXValue(applicationElement(handle.processID()));
  if (attribute == ax::children) return AXValue(AXArray{});
  return fail(AXError::attributeUnsupported);
}

Result<AXValue, AXError> X11WindowAccessibility::copyAttributeValue(const AXElement& element,
                                                                    std::string_view attribute) {
  const Handle* handle = handleOf(element);
  if (!handle) return fail(AXError::invalidUIElement);
  // Checked before any attribute is looked at, so a lost display is reported as cannotComplete and
  // not mistaken for a window that has gone.
  if (!desktop_->isConnected()) return fail(AXError::cannotComplete);
  if (handle->window() == XCB_WINDOW_NONE) return applicationAttribute(handle->processID(), attribute);
  return windowAttribute(*handle, attribute);
}

Result<bool, AXError> X11WindowAccessibility::isAttributeSettable(const AXElement& element,
                                                                  std::string_view attribute) {
  const Handle* handle = handleOf(element);
  if (!handle) return fail(AXError::invalidUIElement);
  if (!desktop_->isConnected()) return fail(AXError::cannotComplete);
  if (handle->window() == XCB_WINDOW_NONE) {
    // Stricter than reading: a running process without windows still gives its role, but here it
    // fails, since both settable attributes work by activating a window.
    if (x11WindowsOfProcess(*desktop_, handle->processID()).empty()) return fail(AXError::cannotComplete);
    return attribute == ax::frontmost || attribute == ax::focusedWindow;
  }
  X11ClientFacts facts = desktop_->facts(handle->window(), x11_facts::sizing | x11_facts::process);
  if (!facts.exists) return fail(AXError::invalidUIElement);
  if (attribute == ax::size) return isResizable(facts);
  if (attribute == ax::position) return facts.canMove.value_or(true);
  // Settable whatever the sizing facts say. Everything else, title and "AXMinimized" included,
  // comes out as false, which setAttributeValue turns into attributeUnsupported.
  return attribute == ax::main || attribute == ax::focused;
}

// Success means the value was acceptable and the request was passed on, not that the window
// manager has complied; a caller that needs the outcome has to read the attribute back.
AXError X11WindowAccessibility::setAttributeValue(const AXElement& element, std::string_view attribute,
                                                  const AXValue& value) {
  auto settable = isAttributeSettable(element, attribute);
  if (!settable) return settable.error();
  if (!*settable) return AXError::attributeUnsupported;
  // Not null here, because isAttributeSettable has already failed for elements that handleOf
  // refuses.
  const Handle* handle = handleOf(element);
  if (handle->window() == XCB_WINDOW_NONE) {
    if (attribute == ax::frontmost) {
      if (!value.as<bool>()) return AXError::illegalArgument;
      // False is accepted and does nothing. True also reports success when focusedWindowOf finds
      // no window to activate, as when all are minimised.
      if (*value.as<bool>()) {
        if (auto window = focusedWindowOf(handle->processID())) desktop_->activate(*window);
      }
      return AXError::success;
    }
    // Only the focused window is left at this point. The value has to be a window element of this
    // tree; an application element is refused, as it names no window to activate.
    const Handle* window = value.as<AXElement>() ? handleOf(*value.as<AXElement>()) : nullptr;
    if (!window || window->window() == XCB_WINDOW_NONE) return AXError::illegalArgument;
    desktop_->activate(window->window());
    return AXError::success;
  }
  if (attribute == ax::size) {
    const Size* size = value.as<Size>();
    // toCoordinate relies on this check. Infinities are refused here too, while a finite but huge
    // width such as 100000 is accepted and asked for as 32767.
    if (!size || !std::isfinite(size->width) || !std::isfinite(size->height)) return AXError::illegalArgument;
    // The empty first argument leaves the position out of the request, just as the position branch
    // below leaves out the size.
    desktop_->moveResize(handle->window(), std::nullopt,
                         std::pair{toCoordinate(size->width, 1, kLargestSize),
                                   toCoordinate(size->height, 1, kLargestSize)},
                         kMoveResizePatience);
    return AXError::success;
  }
  if (attribute == ax::position) {
    const Point* point = value.as<Point>();
    if (!point || !std::isfinite(point->x) || !std::isfinite(point->y)) return AXError::illegalArgument;
    desktop_->moveResize(handle->window(),
                         std::pair{toCoordinate(point->x, kLowestPosition, kHighestPosition),
                                   toCoordinate(point->y, kLowestPosition, kHighestPosition)},
                         std::nullopt, kMoveResizePatience);
    return AXError::success;
  }
  // "AXMain" and "AXFocused": only true asks for something.
  if (!value.as<bool>()) return AXError::illegalArgument;
  if (*value.as<bool>()) desktop_->activate(handle->window());
  return AXError::success;
}

Result<AXValue, AXError> X11WindowAccessibility::copyParameterizedAttributeValue(const AXElement& element,
                                                                                 std::string_view, const AXValue&) {
  // A foreign element is reported as invalid before the attribute is refused, so the error tells
  // the two cases apart.
  if (!handleOf(element)) return fail(AXError::invalidUIElement);
  return fail(AXError::parameterizedAttributeUnsupported);
}

AXError X11WindowAccessibility::performAction(const AXElement& element, std::string_view action) {
  const Handle* handle = handleOf(element);
  if (!handle) return AXError::invalidUIElement;
  if (handle->window() == XCB_WINDOW_NONE || action != ax::raiseAction) return AXError::actionUnsupported;
  // Asked first so that raising a window that has gone gives an error; the activation below has no
  // result that is looked at.
  if (!desktop_->facts(handle->window(), x11_facts::process).exists) return AXError::invalidUIElement;
  desktop_->activate(handle->window());
  return AXError::success;
}

}  // namespace quillmere
