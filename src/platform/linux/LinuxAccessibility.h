#pragma once

// The accessibility interface of a Linux desktop: the window layer (X11WindowAccessibility) and the
// accessibility bus (AtspiAccessibility) joined under one element model.
//
// An application element answers "AXMenuBar", "AXFocusedUIElement" and its title from the bus and
// everything about its windows ("AXWindows", "AXFocusedWindow", "AXFrontmost", ...) from the window
// layer. Every other element belongs to the layer it came from and is asked there. Whatever names
// an application, from either layer, comes back as this joined application element, so that
// walking up from a focused control or a window ends at the same element.
//
// Trusted means the window layer works (the display connection lives): listing, raising and
// resizing windows need nothing more. Where the accessibility bus does not answer, what it would
// have told has no value: an application then shows no menu bar and no focused element.
// readsWindowContents is true only while the bus answers too.
//
// Threads: any thread, as each layer allows.

#include <memory>
#include <optional>

#include "platform/AccessibilityTree.h"
#include "platform/linux/AtspiAccessibility.h"
#include "platform/linux/X11WindowAccessibility.h"

namespace quillmere {

class LinuxAccessibility final : public AccessibilityTree {
 public:
  LinuxAccessibility(std::shared_ptr<X11WindowAccessibility> windows, std::shared_ptr<AtspiAccessibility> bus);

  bool isProcessTrusted() override;
  bool readsWindowContents() override;
  AXElement applicationElement(std::int32_t processID) override;
  AXError setMessagingTimeout(const AXElement& element, float seconds) override;
  Result<AXValue, AXError> copyAttributeValue(const AXElement& element, std::string_view attribute) override;
  Result<bool, AXError> isAttributeSettable(const AXElement& element, std::string_view attribute) override;
  AXError setAttributeValue(const AXElement& element, std::string_view attribute, const AXValue& value) override;
  Result<AXValue, AXError> copyParameterizedAttributeValue(const AXElement& element, std::string_view attribute,
                                                           const AXValue& parameter) override;
  AXError performAction(const AXElement& element, std::string_view action) override;

 private:
  class Handle;
  struct Route {
    AccessibilityTree* tree = nullptr;
    AXElement element;
  };

  const Handle* handleOf(const AXElement& element) const;
  // The layer that answers the request and the element to ask it through; no tree when neither
  // layer knows the element.
  Route route(const AXElement& element, std::string_view attribute);
  // Application elements of either layer become joined ones.
  AXValue joined(AXValue value) const;
  AXElement joinedApplication(std::int32_t processID, float messagingTimeout) const;

  std::shared_ptr<X11WindowAccessibility> windows_;
  std::shared_ptr<AtspiAccessibility> bus_;
};

}  // namespace quillmere
