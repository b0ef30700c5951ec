/*
 * Presents two accessibility sources, the window layer and the bus, as one tree. Application
 * elements carry a Handle of this class, holding only a process ID and a timeout, while other
 * elements stay those of their layer. Each request on an element goes through route, which picks
 * the layer and the element to ask there; values that come back pass through joined, which turns
 * layer application elements into joined ones again. The object itself keeps no state beyond the
 * two layers.
 */
#include "platform/linux/LinuxAccessibility.h"

namespace quillmere {
namespace {

// What an application element reads from the accessibility bus; the rest comes from its windows.
bool isBusAttribute(std::string_view attribute) {
  return attribute == ax::menuBar || attribute == ax::focusedUIElement || attribute == ax::title;
}

}  // namespace

// Marks an application element as belonging to the joined tree. It holds no element of either
// layer; route makes one anew for each request.
class LinuxAccessibility::Handle final : public AXElementHandle {
 public:
  Handle(const LinuxAccessibility* owner, std::int32_t processID) : owner_(owner), processID_(processID) {}

  // Two elements made separately for one process are equal, whatever their timeouts. A handle of
  // another type fails the cast and is never the same.
  bool sameElement(const AXElementHandle& other) const override {
    auto* handle = dynamic_cast<const Handle*>(&other);
    return handle && handle->owner_ == owner_ && handle->processID_ == processID_;
  }

  const LinuxAccessibility* owner() const { return owner_; }
  std::int32_t processID() const { return processID_; }

 private:
  // Not owned, and only compared, never dereferenced, so a handle does not keep the tree alive.
  const LinuxAccessibility* owner_;
  std::int32_t processID_;
};

LinuxAccessibility::LinuxAccessibility(std::shared_ptr<X11WindowAccessibility> windows,
                                       std::shared_ptr<AtspiAccessibility> bus)
    : windows_(std::move(windows)), bus_(std::move(bus)) {}

bool LinuxAccessibility::isProcessTrusted() { return windows_->isProcessTrusted(); }

bool LinuxAccessibility::readsWindowContents() { return windows_->isProcessTrusted() && bus_->isProcessTrusted(); }

// Does not check that the process exists; a wrong ID shows only when a layer is asked.
AXElement LinuxAccessibility::applicationElement(std::int32_t processID) { return joinedApplication(processID, 0); }

AXElement LinuxAccessibility::joinedApplication(std::int32_t processID, float messagingTimeout) const {
  auto handle = std::make_shared<Handle>(this, processID);
  handle->setMessagingTimeout(messagingTimeout);
  return AXElement(std::move(handle));
}

// Null for a layer's own element and also for an application element made by another
// LinuxAccessibility, whose layers may differ.
const LinuxAccessibility::Handle* LinuxAccessibility::handleOf(const AXElement& element) const {
  auto* handle = element.handleAs<Handle>();
  return handle && handle->owner() == this ? handle : nullptr;
}

LinuxAccessibility::Route LinuxAccessibility::route(const AXElement& element, std::string_view attribute) {
  if (const Handle* handle = handleOf(element)) {
    AccessibilityTree* tree = isBusAttribute(attribute) ? static_cast<AccessibilityTree*>(bus_.get()) : windows_.get();
    AXElement application = tree->applicationElement(handle->processID());
    // The layer's element is new each time, so the timeout stored on the joined handle has to be
    // copied over or it would have no effect.
    application.handle()->setMessagingTimeout(handle->messagingTimeout());
    return Route{tree, std::move(application)};
  }
  if (windows_->ownsElement(element)) return Route{windows_.get(), element};
  if (bus_->ownsElement(element)) return Route{bus_.get(), element};
  // The empty route has a null tree, which every caller must test before use.
  return Route{};
}

// Asks both layers whether an element stands for an application. One that does is rebuilt around
// its process ID with its timeout kept; any other element or plain value passes unchanged.
AXValue LinuxAccessibility::joined(AXValue value) const {
  if (const AXElement* element = value.as<AXElement>()) {
    auto processID = windows_->applicationProcessID(*element);
    if (!processID) processID = bus_->applicationProcessID(*element);
    if (processID) return AXValue(joinedApplication(*processID, element->handle()->messagingTimeout()));
    return value;
  }
  if (const AXArray* array = value.as<AXArray>()) {
    AXArray mapped;
    // Recurses, so applications inside nested arrays are replaced as well, with order and length
    // kept.
    for (const AXValue& item : *array) mapped.push_back(joined(item));
    return AXValue(std::move(mapped));
  }
  return value;
}

AXError LinuxAccessibility::setMessagingTimeout(const AXElement& element, float seconds) {
  if (handleOf(element)) {
    // Written as a negation so that NaN, for which each comparison is false, is refused along with
    // negative numbers.
    if (!(seconds >= 0)) return AXError::illegalArgument;
    // Only stored here; the layers get it through route with the next request.
    element.handle()->setMessagingTimeout(seconds);
    return AXError::success;
  }
  // The attribute can be empty because route looks at it only for joined application elements,
  // which were handled above.
  Route target = route(element, {});
  if (!target.tree) return AXError::illegalArgument;
  return target.tree->setMessagingTimeout(target.element, seconds);
}

Result<AXValue, AXError> LinuxAccessibility::copyAttributeValue(const AXElement& element, std::string_view attribute) {
  Route target = route(element, attribute);
  if (!target.tree) return fail(AXError::invalidUIElement);
  auto value = target.tree->copyAttributeValue(target.element, attribute);
  if (!value) return fail(value.error());
  // Without this step a window's application would come back as a layer element, which does not
  // equal the one from applicationElement.
  return joined(std::move(*value));
}

Result<bool, AXError> LinuxAccessibility::isAttributeSettable(const AXElement& element, std::string_view attribute) {
  Route target = route(element, attribute);
  if (!target.tree) return fail(AXError::invalidUIElement);
  return target.tree->isAttributeSettable(target.element, attribute);
}

AXError LinuxAccessibility::setAttributeValue(const AXElement& element, std::string_view attribute,
                                              const AXValue& value) {
  Route target = route(element, attribute);
  if (!target.tree) return AXError::invalidUIElement;
  return target.tree->setAttributeValue(target.element, attribute, value);
}

Result<AXValue, AXError> LinuxAccessibility::copyParameterizedAttributeValue(const AXElement& element,
                                                                             std::string_view attribute,
                                                                             const AXValue& parameter) {
  Route target = route(element, attribute);
  if (!target.tree) return fail(AXError::invalidUIElement);
  auto value = target.tree->copyParameterizedAttributeValue(target.element, attribute, parameter);
  if (!value) return fail(value.error());
  return joined(std::move(*value));
}

AXError LinuxAccessibility::performAction(const AXElement& element, std::string_view action) {
  // The action name takes the attribute's place in the routing test, so on an application element
  // a name other than the three bus attributes goes to the window layer.
  Route target = route(element, action);
  if (!target.tree) return AXError::invalidUIElement;
  return target.tree->performAction(target.element, action);
}

}  // namespace quillmere
