#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/Bytes.h"
#include "base/Json.h"
#include "base/JsonFields.h"
#include "base/Result.h"
#include "protocol/RemoteControlValues.h"

namespace quillmere {

// The keyboard shortcut of a menu item. `modifiers` is always written, also when empty.
struct RemoteMenuShortcut {
  std::optional<std::string> input;
  std::optional<std::int64_t> virtualKey;
  std::optional<std::int64_t> glyph;
  std::vector<RemoteModifier> modifiers;

  bool operator==(const RemoteMenuShortcut&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("input", &RemoteMenuShortcut::input),
                      jsonField("virtualKey", &RemoteMenuShortcut::virtualKey),
                      jsonField("glyph", &RemoteMenuShortcut::glyph),
                      jsonField("modifiers", &RemoteMenuShortcut::modifiers)};
  }
};

// One menu, command or separator. `id` is its index path in the menu bar ("2.0.5"), which the
// client sends back to perform it; `children` is always written, empty for leaves.
struct RemoteMenuNode {
  enum class Kind { menu, command, separator };

  std::string id;
  std::string title;
  std::optional<std::string> role;
  Kind kind = Kind::command;
  bool isEnabled = false;
  bool isChecked = false;
  std::optional<Bytes> iconPNGData;
  std::optional<RemoteMenuShortcut> shortcut;
  std::vector<RemoteMenuNode> children;

  bool operator==(const RemoteMenuNode&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("id", &RemoteMenuNode::id),
                      jsonField("title", &RemoteMenuNode::title),
                      jsonField("role", &RemoteMenuNode::role),
                      jsonField("kind", &RemoteMenuNode::kind),
                      jsonField("isEnabled", &RemoteMenuNode::isEnabled),
                      jsonField("isChecked", &RemoteMenuNode::isChecked),
                      jsonField("iconPNGData", &RemoteMenuNode::iconPNGData),
                      jsonField("shortcut", &RemoteMenuNode::shortcut),
                      jsonField("children", &RemoteMenuNode::children)};
  }
};

template <>
struct EnumCases<RemoteMenuNode::Kind> {
  static constexpr std::array names{"menu", "command", "separator"};
};

// The menu bar of the streamed window's app. `generation` counts the host's menu reads; the
// client sends it back with a command so the host can spot a stale tree.
struct RemoteMenuTreeMessage {
  enum class Status { available, accessibilityPermissionRequired, noMenuBar, unavailable };
  enum class InterfaceStyle { light, dark };

  std::uint32_t windowID = 0;
  std::string appName;
  std::uint64_t generation = 0;
  Status status = Status::unavailable;
  std::optional<std::string> statusMessage;
  std::optional<InterfaceStyle> interfaceStyle;
  std::vector<RemoteMenuNode> items;

  bool operator==(const RemoteMenuTreeMessage&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("windowID", &RemoteMenuTreeMessage::windowID),
                      jsonField("appName", &RemoteMenuTreeMessage::appName),
                      jsonField("generation", &RemoteMenuTreeMessage::generation),
                      jsonField("status", &RemoteMenuTreeMessage::status),
                      jsonField("statusMessage", &RemoteMenuTreeMessage::statusMessage),
                      jsonField("interfaceStyle", &RemoteMenuTreeMessage::interfaceStyle),
                      jsonField("items", &RemoteMenuTreeMessage::items)};
  }
};

template <>
struct EnumCases<RemoteMenuTreeMessage::Status> {
  static constexpr std::array names{"available", "accessibilityPermissionRequired", "noMenuBar", "unavailable"};
};

template <>
struct EnumCases<RemoteMenuTreeMessage::InterfaceStyle> {
  static constexpr std::array names{"light", "dark"};
};

// The outcome of one menu command a client asked for; echoes the request's id and generation.
struct RemoteMenuCommandResultMessage {
  enum class Status { performed, stale, notFound, disabled, accessibilityPermissionRequired, failed };

  std::optional<std::string> menuItemID;
  std::optional<std::uint64_t> generation;
  Status status = Status::failed;
  std::string message;

  bool operator==(const RemoteMenuCommandResultMessage&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("menuItemID", &RemoteMenuCommandResultMessage::menuItemID),
                      jsonField("generation", &RemoteMenuCommandResultMessage::generation),
                      jsonField("status", &RemoteMenuCommandResultMessage::status),
                      jsonField("message", &RemoteMenuCommandResultMessage::message)};
  }
};

template <>
struct EnumCases<RemoteMenuCommandResultMessage::Status> {
  static constexpr std::array names{"performed", "stale", "notFound", "disabled", "accessibilityPermissionRequired",
                                    "failed"};
};

}  // namespace quillmere
