/*
 * Answers accessibility requests from a tree of nodes kept by id, while elements handed to callers
 * are handles that name such an id. A read, settable test, write, parameterized read or action
 * passes through admit, which records it and either refuses it or yields the node. Stored
 * attributes win over computed ones, and computed ones come from the node's children, the
 * application records and the shared window table, so a bound element follows its listed window.
 * Writes run the other way into that same table. Public methods take the mutex, which is not
 * recursive, so the private helpers rely on the caller's lock and must not call a public method.
 */
#include <algorithm>
#include <cmath>

#include "platform/sim/SimulatedDesktop.h"
#include "platform/sim/SimulatedDesktopNode.h"

namespace quillmere {
namespace {

// Zero width or height passes; negative, infinite and NaN sizes do not.
bool isFiniteSize(const Size& size) {
  return std::isfinite(size.width) && std::isfinite(size.height) && size.width >= 0 && size.height >= 0;
}

bool isFinitePoint(const Point& point) { return std::isfinite(point.x) && std::isfinite(point.y); }

// Position and size accept only values of their own type that make sense on a screen.
bool isAcceptable(std::string_view attribute, const AXValue& value) {
  // The type test must come first, since the second operand dereferences the result of as, which
  // is null or empty for another type.
  if (attribute == ax::position) return value.as<Point>() && isFinitePoint(*value.as<Point>());
  if (attribute == ax::size) return value.as<Size>() && isFiniteSize(*value.as<Size>());
  return true;
}

}  // namespace

void SimulatedDesktop::setProcessTrusted(bool trusted) {
  std::lock_guard lock(mutex_);
  trusted_ = trusted;
}

// Creates the node on first use, even for a process with no application record. Later calls return
// the same id, so old application elements stay valid; refusal is what answers cannotComplete
// while the record is absent.
std::uint64_t SimulatedDesktop::applicationNode(std::int32_t processID) {
  auto found = applicationNodes_.find(processID);
  if (found != applicationNodes_.end()) return found->second;
  auto node = std::make_unique<Node>();
  node->id = nextNode_++;
  node->processID = processID;
  node->isApplication = true;
  // The id is saved here because the next statement moves the node away.
  std::uint64_t id = node->id;
  nodes_.emplace(id, std::move(node));
  applicationNodes_.emplace(processID, id);
  return id;
}

// Copies the description into nodes, depth first, so a parent's id is lower than its descendants'
// ids. If nextNode_ is 5, a window whose first of two children has a child of its own gets 5, that
// first child 6, the grandchild 7 and the second child 8.
std::uint64_t SimulatedDesktop::build(const SimulatedElement& spec, std::int32_t processID,
                                      std::optional<std::uint64_t> parent) {
  auto node = std::make_unique<Node>();
  node->id = nextNode_++;
  node->processID = processID;
  node->parent = parent;
  node->attributes = spec.attributes_;
  node->settable = spec.settable_;
  node->actions = spec.actions_;
  node->parameterized = spec.parameterized_;
  node->boundWindow = spec.boundWindow_;
  node->tag = spec.tag_;
  std::uint64_t id = node->id;
  // The parent enters the map before its children are built, because the loop looks it up by id to
  // append each one.
  nodes_.emplace(id, std::move(node));
  for (const SimulatedElement& child : spec.children_) {
    std::uint64_t childID = build(child, processID, id);
    nodes_.at(id)->children.push_back(childID);
  }
  return id;
}

// Removes the whole subtree but leaves the id in the parent's child list. The caller has to drop
// it there, or later lookups with at, as in rowsOf, would throw.
void SimulatedDesktop::removeNodes(std::uint64_t id) {
  auto found = nodes_.find(id);
  if (found == nodes_.end()) return;
  // A copy is needed because erasing the node destroys its own list.
  std::vector<std::uint64_t> children = found->second->children;
  nodes_.erase(found);
  for (std::uint64_t child : children) removeNodes(child);
}

AXElement SimulatedDesktop::elementFor(std::uint64_t id) const { return AXElement(std::make_shared<Handle>(this, id)); }

std::vector<AXElement> SimulatedDesktop::setAccessibleWindows(std::int32_t processID,
                                                              std::vector<SimulatedElement> windows) {
  std::lock_guard lock(mutex_);
  std::uint64_t application = applicationNode(processID);
  // removeNodes leaves the application's child list alone, so iterating over it here is valid; the
  // stale ids are cleared afterwards in one step.
  for (std::uint64_t child : nodes_.at(application)->children) removeNodes(child);
  nodes_.at(application)->children.clear();
  std::vector<AXElement> elements;
  for (const SimulatedElement& window : windows) {
    std::uint64_t id = build(window, processID, application);
    nodes_.at(application)->children.push_back(id);
    elements.push_back(elementFor(id));
  }
  return elements;
}

AXElement SimulatedDesktop::setMenuBar(std::int32_t processID, SimulatedElement menuBar) {
  std::lock_guard lock(mutex_);
  std::uint64_t application = applicationNode(processID);
  // Elements of the earlier menu bar stop resolving once its nodes are gone.
  if (auto found = menuBarNodes_.find(processID); found != menuBarNodes_.end()) removeNodes(found->second);
  std::uint64_t id = build(menuBar, processID, application);
  menuBarNodes_.insert_or_assign(processID, id);
  // The menu bar is stored as an attribute and not added to the children, so reads find it as a
  // plain value and it appears in neither the children nor the windows list.
  nodes_.at(application)->attributes.insert_or_assign(std::string(ax::menuBar), AXValue(elementFor(id)));
  return elementFor(id);
}

AXElement SimulatedDesktop::element(std::string_view tag) const {
  std::lock_guard lock(mutex_);
  // The map is ordered by id, so when several nodes share a tag the one built first is returned.
  for (const auto& [id, node] : nodes_) {
    if (!node->tag.empty() && node->tag == tag) return elementFor(id);
  }
  return AXElement();
}

// Ids are never reused, so an element whose node was removed yields null and cannot reach a newer
// node. A null handle and another desktop's element also yield null.
SimulatedDesktop::Node* SimulatedDesktop::nodeOf(const AXElement& element) {
  auto* handle = element.handleAs<Handle>();
  if (!handle || handle->desktop() != this) return nullptr;
  auto found = nodes_.find(handle->node());
  return found == nodes_.end() ? nullptr : found->second.get();
}

void SimulatedDesktop::failAttribute(const AXElement& element, std::string attribute, AXError error) {
  std::lock_guard lock(mutex_);
  if (Node* node = nodeOf(element)) node->failures.insert_or_assign(std::move(attribute), error);
}

void SimulatedDesktop::failSettableQuery(const AXElement& element, std::string attribute, AXError error) {
  std::lock_guard lock(mutex_);
  // Kept apart from failures: isAttributeSettable alone consults this map, so reads and writes of
  // the attribute still work.
  if (Node* node = nodeOf(element)) node->settableFailures.insert_or_assign(std::move(attribute), error);
}

void SimulatedDesktop::setAttribute(const AXElement& element, std::string attribute, AXValue value) {
  std::lock_guard lock(mutex_);
  if (Node* node = nodeOf(element)) {
    // The erase must precede the insert, which moves the name away.
    node->failures.erase(attribute);
    // On a bound window a stored value hides the computed one. After storing a position here,
    // reads return that value and writes change it, and the listed window no longer moves.
    node->attributes.insert_or_assign(std::move(attribute), std::move(value));
  }
}

void SimulatedDesktop::setApplicationResponsive(std::int32_t processID, bool responsive) {
  std::lock_guard lock(mutex_);
  if (responsive) {
    unresponsive_.erase(processID);
  } else {
    unresponsive_.insert(processID);
  }
}

std::vector<SimulatedDesktop::AccessibilityRequest> SimulatedDesktop::accessibilityRequests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void SimulatedDesktop::clearAccessibilityRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::vector<SimulatedDesktop::AttributeWrite> SimulatedDesktop::attributeWrites() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<SimulatedDesktop::PerformedAction> SimulatedDesktop::performedActions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

// The order decides what is logged. Without trust, or with an element that has no node, nothing is
// recorded; a request refused after that point, such as one to an unresponsive application, is
// already in requests_.
Result<SimulatedDesktop::Node*, AXError> SimulatedDesktop::admit(const AXElement& element, std::string operation,
                                                                 std::string_view name) {
  if (!trusted_) return fail(AXError::apiDisabled);
  Node* node = nodeOf(element);
  if (!node) return fail(AXError::invalidUIElement);
  requests_.push_back(AccessibilityRequest{node->processID, std::move(operation), std::string(name),
                                           element.handle()->messagingTimeout()});
  if (auto refused = refusal(*node, name)) return fail(*refused);
  return node;
}

// An unresponsive application outranks an injected failure. The name passed in may also be an
// action or a parameterized attribute, so a failure injected under that name refuses those
// requests too.
std::optional<AXError> SimulatedDesktop::refusal(const Node& node, std::string_view attribute) {
  if (unresponsive_.count(node.processID)) return AXError::cannotComplete;
  if (node.isApplication && !applications_.count(node.processID)) return AXError::cannotComplete;
  if (auto found = node.failures.find(attribute); found != node.failures.end()) return found->second;
  return std::nullopt;
}

std::optional<AXValue> SimulatedDesktop::computedAttribute(const Node& node, std::string_view attribute) {
  // An application's windows are simply its child nodes, so both names give the same list in the
  // order they were set.
  if (attribute == ax::children || (node.isApplication && attribute == ax::windows)) {
    AXArray children;
    for (std::uint64_t child : node.children) children.push_back(elementFor(child));
    return AXValue(std::move(children));
  }
  if (attribute == ax::parent && node.parent) return AXValue(elementFor(*node.parent));
  if (attribute == ax::rows && isOutline(node)) {
    AXArray rows;
    for (std::uint64_t row : rowsOf(node)) rows.push_back(elementFor(row));
    return AXValue(std::move(rows));
  }
  if (node.isApplication) {
    if (attribute == ax::role) return AXValue(std::string(ax::applicationRole));
    // With no frontmost application the optional is empty and compares unequal to any process, so
    // the answer is false.
    if (attribute == ax::frontmost) return AXValue(frontmost_ == node.processID);
    auto application = applications_.find(node.processID);
    if (attribute == ax::title && application != applications_.end() && application->second.localizedName) {
      return AXValue(*application->second.localizedName);
    }
    return std::nullopt;
  }
  if (node.boundWindow) {
    auto window = windows_.find(*node.boundWindow);
    // Once the listed window has closed, its element still exists but has no title, position or
    // size; a read then ends in attributeUnsupported.
    if (window == windows_.end()) return std::nullopt;
    const Rect& bounds = window->second.bounds;
    if (attribute == ax::title) return AXValue(window->second.title.value_or(""));
    if (attribute == ax::position) return AXValue(Point{bounds.x, bounds.y});
    if (attribute == ax::size) return AXValue(Size{bounds.width, bounds.height});
  }
  return std::nullopt;
}

// Looks at the stored role only, so the role must have been set on the element.
bool SimulatedDesktop::isOutline(const Node& node) {
  auto role = node.attributes.find(ax::role);
  return role != node.attributes.end() && role->second == AXValue(std::string(ax::outlineRole));
}

// Takes direct children only, in child order; a row nested inside another row is not included.
std::vector<std::uint64_t> SimulatedDesktop::rowsOf(const Node& node) const {
  std::vector<std::uint64_t> rows;
  for (std::uint64_t child : node.children) {
    auto role = nodes_.at(child)->attributes.find(ax::role);
    if (role != nodes_.at(child)->attributes.end() && role->second == AXValue(std::string(ax::rowRole))) {
      rows.push_back(child);
    }
  }
  return rows;
}

// An outline selects exactly the rows it is given, as a list of its own rows.
AXError SimulatedDesktop::selectRows(Node& outline, const AXValue& value) {
  const AXArray* chosen = value.as<AXArray>();
  if (!chosen) return AXError::illegalArgument;
  std::vector<std::uint64_t> rows = rowsOf(outline);
  std::set<std::uint64_t> selected;
  // All items are checked before anything is written, so one foreign or removed row leaves the old
  // selection intact. With rows 5, 6 and 7, a list holding only 6 marks them false, true, false;
  // an empty list deselects them all.
  for (const AXValue& item : *chosen) {
    const Node* row = item.as<AXElement>() ? nodeOf(*item.as<AXElement>()) : nullptr;
    if (!row || std::find(rows.begin(), rows.end(), row->id) == rows.end()) return AXError::illegalArgument;
    selected.insert(row->id);
  }
  for (std::uint64_t row : rows) {
    nodes_.at(row)->attributes.insert_or_assign(std::string(ax::selected), AXValue(selected.count(row) > 0));
  }
  outline.attributes.insert_or_assign(std::string(ax::selectedRows), value);
  return AXError::success;
}

bool SimulatedDesktop::isProcessTrusted() {
  std::lock_guard lock(mutex_);
  return trusted_;
}

AXElement SimulatedDesktop::applicationElement(std::int32_t processID) {
  std::lock_guard lock(mutex_);
  return elementFor(applicationNode(processID));
}

AXError SimulatedDesktop::setMessagingTimeout(const AXElement& element, float seconds) {
  std::lock_guard lock(mutex_);
  // Written as a negated comparison so that NaN is rejected along with negative numbers.
  if (!nodeOf(element) || !(seconds >= 0)) return AXError::illegalArgument;
  // The timeout is set on the handle, not the node, and elementFor makes a new handle each time,
  // so another element obtained for the same node does not pick it up.
  element.handle()->setMessagingTimeout(seconds);
  return AXError::success;
}

Result<AXValue, AXError> SimulatedDesktop::copyAttributeValue(const AXElement& element, std::string_view attribute) {
  std::lock_guard lock(mutex_);
  auto admitted = admit(element, "copy", attribute);
  if (!admitted) return fail(admitted.error());
  Node* node = *admitted;
  // Stored values come first, which lets a test replace anything computedAttribute would answer,
  // including with a value of the wrong type.
  if (auto found = node->attributes.find(attribute); found != node->attributes.end()) return found->second;
  if (auto computed = computedAttribute(*node, attribute)) return std::move(*computed);
  return fail(AXError::attributeUnsupported);
}

Result<bool, AXError> SimulatedDesktop::isAttributeSettable(const AXElement& element, std::string_view attribute) {
  std::lock_guard lock(mutex_);
  auto admitted = admit(element, "settable", attribute);
  if (!admitted) return fail(admitted.error());
  Node* node = *admitted;
  if (auto found = node->settableFailures.find(attribute); found != node->settableFailures.end()) {
    return fail(found->second);
  }
  // An application node has a fixed answer that matches the two attributes setAttributeValue
  // accepts for it; its settable set is not consulted.
  if (node->isApplication) return attribute == ax::frontmost || attribute == ax::focusedWindow;
  return node->settable.count(attribute) > 0;
}

// Expects a node with a bound window and a value that passed isAcceptable; the position and size
// branches dereference it without testing its type.
AXError SimulatedDesktop::writeBoundWindow(Node& node, std::string_view attribute, const AXValue& value) {
  auto window = windows_.find(*node.boundWindow);
  if (window == windows_.end()) return AXError::invalidUIElement;
  SimulatedWindow& target = window->second;
  if (attribute == ax::position) {
    target.bounds.x = value.as<Point>()->x;
    target.bounds.y = value.as<Point>()->y;
  } else if (attribute == ax::size) {
    Size size = *value.as<Size>();
    // The minimum is applied before the maximum, so the maximum wins if they conflict. With a
    // minimum of 200 x 100 and a maximum of 800 x 600, a request for 1000 x 50 gives 800 x 100 and
    // still reports success, so callers must read the size back to learn the result.
    if (target.minimumSize) {
      size.width = std::max(size.width, target.minimumSize->width);
      size.height = std::max(size.height, target.minimumSize->height);
    }
    if (target.maximumSize) {
      size.width = std::min(size.width, target.maximumSize->width);
      size.height = std::min(size.height, target.maximumSize->height);
    }
    target.bounds.width = size.width;
    target.bounds.height = size.height;
  } else if ((attribute == ax::main || attribute == ax::focused) && value.as<bool>() && *value.as<bool>()) {
    raise(target.number);
    frontmost_ = target.processID;
  }
  return AXError::success;
}

AXError SimulatedDesktop::setAttributeValue(const AXElement& element, std::string_view attribute,
                                            const AXValue& value) {
  std::lock_guard lock(mutex_);
  // These two cases return before admit, so they appear in neither requests_ nor writes_. Any
  // later refusal is logged in both.
  if (!trusted_ || !nodeOf(element)) return trusted_ ? AXError::invalidUIElement : AXError::apiDisabled;
  auto admitted = admit(element, "set", attribute);
  Node* node = admitted ? *admitted : nullptr;
  AXError result = AXError::success;
  if (!admitted) {
    result = admitted.error();
  } else if (node->isApplication) {
    if (attribute == ax::frontmost && value.as<bool>()) {
      // Writing false succeeds but leaves the frontmost application as it is.
      if (*value.as<bool>()) frontmost_ = node->processID;
    } else if (attribute == ax::focusedWindow && value.as<AXElement>()) {
      Node* window = nodeOf(*value.as<AXElement>());
      if (window && window->boundWindow) raise(*window->boundWindow);
    } else {
      result = AXError::attributeUnsupported;
    }
  } else if (!node->settable.count(attribute)) {
    result = AXError::attributeUnsupported;
  } else if (!isAcceptable(attribute, value)) {
    result = AXError::illegalArgument;
  } else if (node->boundWindow && !node->attributes.count(attribute)) {
    result = writeBoundWindow(*node, attribute, value);
  } else if (attribute == ax::selectedRows && isOutline(*node)) {
    result = selectRows(*node, value);
  } else {
    node->attributes.insert_or_assign(std::string(attribute), value);
  }
  // Failed writes are logged too. The value is the one requested, which can differ from a window
  // size that was clamped to its limits.
  writes_.push_back(AttributeWrite{element, std::string(attribute), value, result});
  return result;
}

Result<AXValue, AXError> SimulatedDesktop::copyParameterizedAttributeValue(const AXElement& element,
                                                                           std::string_view attribute,
                                                                           const AXValue& parameter) {
  std::lock_guard lock(mutex_);
  auto admitted = admit(element, "parameterized", attribute);
  if (!admitted) return fail(admitted.error());
  auto found = (*admitted)->parameterized.find(attribute);
  // An attribute the element lacks and a known attribute with no answer for this parameter give
  // different errors. Pairs are tried in order, so the first equal parameter wins.
  if (found == (*admitted)->parameterized.end()) return fail(AXError::parameterizedAttributeUnsupported);
  for (const auto& [known, value] : found->second) {
    if (known == parameter) return value;
  }
  return fail(AXError::noValue);
}

AXError SimulatedDesktop::performAction(const AXElement& element, std::string_view action) {
  std::lock_guard lock(mutex_);
  auto admitted = admit(element, "action", action);
  if (!admitted) return admitted.error();
  Node* node = *admitted;
  if (!node->actions.count(action)) return AXError::actionUnsupported;
  // Only actions the element offers get this far; an unsupported one shows up in requests_ alone.
  actions_.push_back(PerformedAction{element, std::string(action)});
  if (action == ax::raiseAction && node->boundWindow) raise(*node->boundWindow);
  return AXError::success;
}

}  // namespace quillmere
