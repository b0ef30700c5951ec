#pragma once

// The window layer of accessibility on an X11 desktop: each application (by process) with its
// client windows as "AXWindows", each window with its role and subrole from its EWMH type, its
// title, and its client area as "AXPosition" and "AXSize". Position and size are settable as the
// window manager's allowed actions and the window's size hints permit; setting them asks the
// window manager (_NET_MOVERESIZE_WINDOW) and waits a moment for it to apply the change, so that a
// read right after sees it. Raising, and setting "AXMain" or "AXFocused", activate the window.
//
// It asks the X server, not the applications, so no application can hold a request up and
// messaging timeouts have nothing to bound; the process counts as trusted while the display
// connection lives. What lies inside windows (menus, controls, text) is not in this layer.
//
// Threads: any thread (the desktop serialises its requests).

#include <memory>

#include "platform/AccessibilityTree.h"
#include "platform/linux/X11Desktop.h"

namespace quillmere {

class X11WindowAccessibility final : public AccessibilityTree {
 public:
  // How long a move or resize waits for the window manager.
  static constexpr double kMoveResizePatience = 0.15;

  explicit X11WindowAccessibility(std::shared_ptr<X11Desktop> desktop);

  bool isProcessTrusted() override;
  AXElement applicationElement(std::int32_t processID) override;
  AXError setMessagingTimeout(const AXElement& element, float seconds) override;
  Result<AXValue, AXError> copyAttributeValue(const AXElement& element, std::string_view attribute) override;
  Result<bool, AXError> isAttributeSettable(const AXElement& element, std::string_view attribute) override;
  AXError setAttributeValue(const AXElement& element, std::string_view attribute, const AXValue& value) override;
  Result<AXValue, AXError> copyParameterizedAttributeValue(const AXElement& element, std::string_view attribute,
                                                           const AXValue& parameter) override;
  AXError performAction(const AXElement& element, std::string_view action) override;

  // The element of one client window, as "AXWindows" lists it.
  AXElement windowElement(std::int32_t processID, xcb_window_t window);

  bool ownsElement(const AXElement& element) const;
  // The process of an application element of this layer; nothing for any other element.
  std::optional<std::int32_t> applicationProcessID(const AXElement& element) const;

 private:
  class Handle;
  const Handle* handleOf(const AXElement& element) const;
  Result<AXValue, AXError> applicationAttribute(std::int32_t processID, std::string_view attribute);
  Result<AXValue, AXError> windowAttribute(const Handle& handle, std::string_view attribute);
  std::optional<xcb_window_t> focusedWindowOf(std::int32_t processID);

  std::shared_ptr<X11Desktop> desktop_;
};

}  // namespace quillmere
