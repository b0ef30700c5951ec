#pragma once

// The menu bar of the streamed window's application as a tree for the client, and the commands
// the client picks from it. Items are named by their index path ("3.12.0"), so every tree takes a
// new generation and a command is carried out only against the newest tree of the same window;
// anything else is answered as stale and the client reads the menus again.
//
// Main thread only. Each accessibility request blocks for at most the messaging timeout.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AccessibilityTree.h"
#include "protocol/MenuMessages.h"
#include "protocol/MirrorWindow.h"

namespace quillmere {

class MenuDiscoveryService final {
 public:
  // Nodes at this depth or deeper get no children; the menu bar's items are at depth 0.
  static constexpr int maximumDepth = 8;
  static constexpr float axMessagingTimeout = 0.7f;

  // `isDarkAppearance` tells whether the host's own user interface is dark; the desktop
  // application answers it from its palette. Without one the host counts as light.
  explicit MenuDiscoveryService(AccessibilityTree& accessibility, std::function<bool()> isDarkAppearance = nullptr);
  MenuDiscoveryService(const MenuDiscoveryService&) = delete;
  MenuDiscoveryService& operator=(const MenuDiscoveryService&) = delete;

  RemoteMenuTreeMessage menuTree(const MirrorWindow& window);
  RemoteMenuCommandResultMessage performMenuItem(const std::string& identity, std::uint64_t generation,
                                                 const MirrorWindow& window);
  bool isDarkAppearance() const;

  std::uint64_t lastGeneration() const { return lastGeneration_; }
  std::optional<std::uint32_t> lastWindowID() const { return lastWindowID_; }

  // The index path an identity names; nothing when a piece is not a decimal integer or none is left.
  static std::optional<std::vector<std::int64_t>> parseIdentity(std::string_view identity);
  // The modifiers of a command's shortcut from the platform's mask (1 shift, 2 option, 4 control,
  // 8 no command).
  static std::vector<RemoteModifier> shortcutModifiers(std::int64_t mask);

 private:
  // The element's items: the children of its "AXMenu" children, else its own children.
  std::vector<AXElement> itemList(const AXElement& element);
  RemoteMenuNode buildNode(const AXElement& element, const std::vector<std::int64_t>& path, int depth,
                           const std::string& applicationName);
  std::optional<RemoteMenuShortcut> shortcut(const AXElement& element);
  std::optional<AXElement> menuBar(std::int32_t processID);

  AccessibilityTree& accessibility_;
  std::function<bool()> isDarkAppearance_;
  std::uint64_t lastGeneration_ = 0;
  std::optional<std::uint32_t> lastWindowID_;
};

// The sentence for an accessibility error code, as command results quote it.
std::string_view accessibilityErrorText(AXError error);

}  // namespace quillmere
