/*
 * Reads an application's menu bar through the accessibility interface into a tree of nodes, and
 * presses the item that an index path names. A tree request records a new generation and the
 * window's id; a later command must match both before its path is walked. Building and pressing
 * find items through the same list function, so an index means the same position in both. No
 * element is kept between the two calls: the walk starts again from the menu bar.
 */
#include "control/MenuDiscoveryService.h"

#include <charconv>

#include "base/Localized.h"
#include "base/Utf8.h"
#include "control/DeviceHubAccessibility.h"

namespace quillmere {
namespace {

using Accessibility = DeviceHubAccessibility;
using Modifier = RemoteModifier;

constexpr std::int64_t kShiftMask = 1;
constexpr std::int64_t kOptionMask = 2;
constexpr std::int64_t kControlMask = 4;
constexpr std::int64_t kNoCommandMask = 8;

// The inverse of parseIdentity for the paths built here: {3, 12, 0} becomes "3.12.0".
std::string joinedPath(const std::vector<std::int64_t>& path) {
  std::string joined;
  for (std::int64_t index : path) {
    if (!joined.empty()) joined += '.';
    joined += std::to_string(index);
  }
  return joined;
}

// Nothing means the title could not be read, while a title of only whitespace gives an empty
// string; both callers treat the two alike.
std::optional<std::string> trimmedTitle(AccessibilityTree& tree, const AXElement& element) {
  auto title = Accessibility::stringAttribute(tree, ax::title, element);
  if (!title) return std::nullopt;
  return trimWhitespaceAndNewlines(*title);
}

// A boolean, or a number's truth; nothing otherwise.
std::optional<bool> booleanAttribute(AccessibilityTree& tree, std::string_view attribute, const AXElement& element) {
  auto value = tree.copyAttributeValue(element, attribute);
  if (!value) return std::nullopt;
  if (const bool* flag = value->as<bool>()) return *flag;
  if (const std::int64_t* number = value->as<std::int64_t>()) return *number != 0;
  if (const double* number = value->as<double>()) return *number != 0;
  return std::nullopt;
}

// Each answer carries back the identity and generation it was asked with, stale and invalid ones
// included.
RemoteMenuCommandResultMessage result(const std::string& identity, std::uint64_t generation,
                                      RemoteMenuCommandResultMessage::Status status, std::string message) {
  return RemoteMenuCommandResultMessage{identity, generation, status, std::move(message)};
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new one; a value outside the list falls through to the last return. The views point at string
// literals and stay valid.
std::string_view accessibilityErrorText(AXError error) {
  switch (error) {
    case AXError::success:
      return "success";
    case AXError::failure:
      return "failure";
    case AXError::illegalArgument:
      return "illegal argument";
    case AXError::invalidUIElement:
      return "invalid UI element";
    case AXError::invalidUIElementObserver:
      return "invalid UI element observer";
    case AXError::cannotComplete:
      return "cannot complete";
    case AXError::attributeUnsupported:
      return "attribute unsupported";
    case AXError::actionUnsupported:
      return "action unsupported";
    case AXError::notificationUnsupported:
      return "notification unsupported";
    case AXError::notImplemented:
      return "not implemented";
    case AXError::notificationAlreadyRegistered:
      return "notification already registered";
    case AXError::notificationNotRegistered:
      return "notification not registered";
    case AXError::apiDisabled:
      return "API disabled";
    case AXError::noValue:
      return "no value";
    case AXError::parameterizedAttributeUnsupported:
      return "parameterized attribute unsupported";
    case AXError::notEnoughPrecision:
      return "not enough precision";
  }
  return "unknown error";
}

MenuDiscoveryService::MenuDiscoveryService(AccessibilityTree& accessibility, std::function<bool()> isDarkAppearance)
    : accessibility_(accessibility), isDarkAppearance_(std::move(isDarkAppearance)) {}

// Calling an empty std::function throws, so its presence is tested first.
bool MenuDiscoveryService::isDarkAppearance() const { return isDarkAppearance_ && isDarkAppearance_(); }

// Splits at the dots and skips empty pieces, so "3..1" and ".3.1." both give {3, 1}. An end
// without a dot is taken as the text's size, which puts the next start past it and ends the loop;
// an empty text thus runs once, adds nothing and gives nothing.
std::optional<std::vector<std::int64_t>> MenuDiscoveryService::parseIdentity(std::string_view identity) {
  std::vector<std::int64_t> path;
  std::size_t start = 0;
  while (start <= identity.size()) {
    std::size_t end = identity.find('.', start);
    if (end == std::string_view::npos) end = identity.size();
    std::string_view piece = identity.substr(start, end - start);
    if (!piece.empty()) {
      std::int64_t index = 0;
      // A sign is part of a decimal integer; "-1" is an index, if one no list has.
      std::string_view digits = piece.front() == '+' ? piece.substr(1) : piece;
      // from_chars takes a minus but no plus, so the plus was cut off by hand. When digits no
      // longer starts where the piece does, a plus was cut, and a minus after it ("+-1") is
      // refused; so is a lone "+".
      if (digits.empty() || (digits.front() == '-' && digits.data() != piece.data())) return std::nullopt;
      auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      // Parsing must use up the whole piece: "12a" stops at the letter and is refused, as is a
      // number too large for 64 bits.
      if (error != std::errc() || rest != digits.data() + digits.size()) return std::nullopt;
      path.push_back(index);
    }
    start = end + 1;
  }
  if (path.empty()) return std::nullopt;
  return path;
}

std::vector<Modifier> MenuDiscoveryService::shortcutModifiers(std::int64_t mask) {
  std::vector<Modifier> modifiers;
  // Command is the one modifier whose bit means absence: mask 0 gives Command alone, 3 gives
  // Command, Shift and Option, and 9 gives Shift alone.
  if (!(mask & kNoCommandMask)) modifiers.push_back(Modifier::command);
  if (mask & kShiftMask) modifiers.push_back(Modifier::shift);
  if (mask & kOptionMask) modifiers.push_back(Modifier::option);
  if (mask & kControlMask) modifiers.push_back(Modifier::control);
  return modifiers;
}

// Skips the menu element between an item and its entries, so paths hold no index for it. With
// several menus their entries run on in one list. When the menus have no entries, the children
// themselves are returned, menu elements included.
std::vector<AXElement> MenuDiscoveryService::itemList(const AXElement& element) {
  std::vector<AXElement> children = Accessibility::children(accessibility_, element);
  std::vector<AXElement> items;
  for (const AXElement& child : children) {
    // A child whose role cannot be read compares unequal and is passed over.
    if (Accessibility::stringAttribute(accessibility_, ax::role, child) != ax::menuRole) continue;
    for (AXElement& item : Accessibility::children(accessibility_, child)) items.push_back(std::move(item));
  }
  return items.empty() ? children : items;
}

std::optional<AXElement> MenuDiscoveryService::menuBar(std::int32_t processID) {
  // The timeout is set before the first attribute is asked for, so that it already bounds that
  // request; whether setting it worked does not affect the lookup.
  AXElement application = accessibility_.applicationElement(processID);
  (void)accessibility_.setMessagingTimeout(application, axMessagingTimeout);
  return Accessibility::elementAttribute(accessibility_, ax::menuBar, application);
}

std::optional<RemoteMenuShortcut> MenuDiscoveryService::shortcut(const AXElement& element) {
  RemoteMenuShortcut found;
  found.input = Accessibility::stringAttribute(accessibility_, ax::menuItemCmdChar, element);
  if (found.input && found.input->empty()) found.input.reset();
  found.virtualKey = Accessibility::integerAttribute(accessibility_, ax::menuItemCmdVirtualKey, element);
  found.glyph = Accessibility::integerAttribute(accessibility_, ax::menuItemCmdGlyph, element);
  // A character, a virtual key or a glyph is enough for a shortcut; modifiers alone are not. A
  // missing mask then counts as 0, which means Command.
  if (!found.input && !found.virtualKey && !found.glyph) return std::nullopt;
  found.modifiers = shortcutModifiers(
      Accessibility::integerAttribute(accessibility_, ax::menuItemCmdModifiers, element).value_or(0));
  return found;
}

// Builds the subtree depth first, with path as the node's own position. Items of the bar start at
// depth 0 and only depths 0 to 7 are opened, so a path has at most nine indices and the recursion
// ends even if elements contain each other.
RemoteMenuNode MenuDiscoveryService::buildNode(const AXElement& element, const std::vector<std::int64_t>& path,
                                               int depth, const std::string& applicationName) {
  RemoteMenuNode node;
  node.role = Accessibility::stringAttribute(accessibility_, ax::role, element);
  if (depth < maximumDepth) {
    std::vector<AXElement> items = itemList(element);
    for (std::size_t index = 0; index < items.size(); ++index) {
      std::vector<std::int64_t> childPath = path;
      childPath.push_back(static_cast<std::int64_t>(index));
      node.children.push_back(buildNode(items[index], childPath, depth + 1, applicationName));
    }
  }
  node.shortcut = shortcut(element);
  std::string title = trimmedTitle(accessibility_, element).value_or("");
  // The first item of the bar takes the application's name when it has no title, as
  // performMenuItem does in its answer.
  if (title.empty() && path == std::vector<std::int64_t>{0}) title = applicationName;
  node.title = title;

  // The order decides: children make a menu even without a title, and a shortcut keeps an untitled
  // item from becoming a separator. Only then does the role count, so a bar item without entries
  // is still a menu.
  if (!node.children.empty()) {
    node.kind = RemoteMenuNode::Kind::menu;
  } else if (trimWhitespaceAndNewlines(node.title).empty() && !node.shortcut) {
    node.kind = RemoteMenuNode::Kind::separator;
  } else if (!node.role) {
    node.kind = RemoteMenuNode::Kind::command;
  } else if (*node.role == ax::menuBarItemRole || *node.role == ax::menuRole) {
    node.kind = RemoteMenuNode::Kind::menu;
  } else {
    node.kind = RemoteMenuNode::Kind::command;
  }

  if (node.kind == RemoteMenuNode::Kind::separator) {
    node.title.clear();
    node.isEnabled = false;
  } else {
    // An item whose enabled state cannot be read is offered as enabled.
    node.isEnabled = booleanAttribute(accessibility_, ax::enabled, element).value_or(true);
  }
  auto mark = Accessibility::stringAttribute(accessibility_, ax::menuItemMarkChar, element);
  // Any mark that is not blank counts as checked, whichever character it is.
  node.isChecked = mark && !trimWhitespaceAndNewlines(*mark).empty();
  node.id = joinedPath(path);
  return node;
}

RemoteMenuTreeMessage MenuDiscoveryService::menuTree(const MirrorWindow& window) {
  // Counted up before the checks below, so even an answer without items makes earlier trees stale.
  // The first tree has generation 1.
  ++lastGeneration_;
  lastWindowID_ = window.id;

  RemoteMenuTreeMessage message;
  message.windowID = window.id;
  message.appName = window.applicationName;
  message.generation = lastGeneration_;
  message.interfaceStyle = isDarkAppearance() ? RemoteMenuTreeMessage::InterfaceStyle::dark
                                              : RemoteMenuTreeMessage::InterfaceStyle::light;

  if (!accessibility_.isProcessTrusted()) {
    message.status = RemoteMenuTreeMessage::Status::accessibilityPermissionRequired;
    message.statusMessage = localized("Accessibility permission is required to read app menus.");
    return message;
  }
  auto bar = menuBar(window.processID);
  if (!bar) {
    message.status = RemoteMenuTreeMessage::Status::noMenuBar;
    message.statusMessage = localized("The selected app did not expose a menu bar.");
    return message;
  }
  std::vector<AXElement> items = itemList(*bar);
  for (std::size_t index = 0; index < items.size(); ++index) {
    // Separators stay in the list as nodes, so that each index remains the item's position among
    // the elements.
    message.items.push_back(buildNode(items[index], {static_cast<std::int64_t>(index)}, 0, window.applicationName));
  }
  message.status = RemoteMenuTreeMessage::Status::available;
  // An empty bar is still reported as available, with the message telling it apart from a missing
  // one.
  if (message.items.empty()) message.statusMessage = localized("The selected app exposed an empty menu bar.");
  return message;
}

RemoteMenuCommandResultMessage MenuDiscoveryService::performMenuItem(const std::string& identity,
                                                                     std::uint64_t generation,
                                                                     const MirrorWindow& window) {
  using Status = RemoteMenuCommandResultMessage::Status;
  if (!accessibility_.isProcessTrusted()) {
    return result(identity, generation, Status::accessibilityPermissionRequired,
                  localized("Accessibility permission is required to perform menu commands."));
  }
  // After tree 4 for one window and tree 5 for another, a command from tree 4 is stale even though
  // its window is still there. The test for a recorded window refuses generation 0 before any tree
  // was made.
  if (generation != lastGeneration_ || !lastWindowID_ || *lastWindowID_ != window.id) {
    return result(identity, generation, Status::stale,
                  localized("The app menu changed. Refresh commands and try again."));
  }
  auto path = parseIdentity(identity);
  if (!path) return result(identity, generation, Status::notFound, localized("The menu command identity was invalid."));

  std::optional<AXElement> found = menuBar(window.processID);
  // For "3.12.0" this takes item 3 of the bar, item 12 of its list, then item 0 of that one. A
  // missing bar or an index out of range leaves found empty and ends the walk.
  for (std::size_t level = 0; found && level < path->size(); ++level) {
    std::vector<AXElement> items = itemList(*found);
    std::int64_t index = (*path)[level];
    // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
    if (index < 0 || static_cast<std::uint64_t>(index) >= items.size()) {
      found.reset();
    } else {
      found = items[static_cast<std::size_t>(index)];
    }
  }
  if (!found) return result(identity, generation, Status::notFound, localized("The menu command could not be found."));

  // Only an element without items of its own is pressed.
  if (!itemList(*found).empty()) {
    return result(identity, generation, Status::failed, localized("Choose a command inside this submenu."));
  }
  // Only a state read as false refuses the command; an unreadable one compares unequal to false
  // and goes on, matching the default in buildNode.
  if (booleanAttribute(accessibility_, ax::enabled, *found) == false) {
    return result(identity, generation, Status::disabled, localized("That command is currently disabled."));
  }
  if (AXError error = accessibility_.performAction(*found, ax::pressAction); error != AXError::success) {
    return result(identity, generation, Status::failed,
                  localized("The command could not be performed (") + std::string(accessibilityErrorText(error)) +
                      ").");
  }
  // The title is read after the press and serves only the message, so failing to read it does not
  // change the status.
  std::string title = trimmedTitle(accessibility_, *found).value_or("");
  if (title.empty()) title = *path == std::vector<std::int64_t>{0} ? window.applicationName : localized("Command");
  return result(identity, generation, Status::performed, title + localized(" performed."));
}

}  // namespace quillmere
