#pragma once

// Ready-made scenes for the simulated desktop: the menu bar of a small three-menu application, a
// device-tools window with its sidebar, toolbar and embedded device screen, and screenshots with
// ink at known pixels. Tests change what they need with SimulatedDesktop afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "base/Image.h"
#include "platform/sim/SimulatedDesktop.h"

namespace quillmere::sim_fixtures {

// The menu bar of a small editor, with tags "menu.<title path>" in lower case ("menu.edit.copy"):
//   [0] an untitled application menu: About (no shortcut), a separator, Quit (Command-Q)
//   [1] File: New (Command-N), Open (Shift-Command-O, modifiers 1), a separator, and the submenu
//       Export with PNG and PDF
//   [2] Edit: Undo (Command-Z), Copy (Command-C), Paste (disabled, Command-V), Show Ruler (checked),
//       Next Tab (Control-Tab: modifiers 12, virtual key 48, glyph 2), Find Next (F3 without
//       Command: modifiers 8, virtual key 99, glyph 113)
// Items, submenus and the menu bar's items can be pressed; their menus cannot.
SimulatedElement threeMenuApplicationMenuBar();

// One row of a device-tools sidebar. The identifier element ("TableRow.Device." and the
// identifier) is the row itself at depth 0, else nested `identifierDepth` levels below it.
struct SidebarRowSpec {
  std::string identifier;
  std::vector<std::string> texts;
  bool isSelected = false;
  int identifierDepth = 1;
};

// One toolbar button beside the device screen; "AXDescription" is its label when given.
struct ToolbarButtonSpec {
  std::optional<std::string> description{};
  std::optional<std::string> title{};
  std::optional<std::string> identifier{};
  std::optional<Rect> frame{};
  std::optional<Bytes> imageData{};
};

// A devices window bound to a listed window: a sidebar outline (tag "sidebar") with one row per
// row description (tags "row.<identifier>"), and a device area holding the toolbar buttons (tags
// "button.<index>") and, below a holder group, the device screen (tag "device-screen").
SimulatedElement devicesWindow(std::uint32_t windowNumber, const std::vector<SidebarRowSpec>& rows,
                               const std::vector<ToolbarButtonSpec>& buttons);

// The rows of the usual sidebar: a physical device, a shut-down simulator and a booted one.
std::vector<SidebarRowSpec> usualSidebar(const std::string& physical, const std::string& shutDown,
                                         const std::string& booted);

// A picture of `width` x `height` opaque pixels of one colour, with each rectangle (in pixels) of
// ink painted in its colour. Colours are 0xRRGGBB.
struct Ink {
  Rect pixels;
  std::uint32_t colour = 0xffffff;
};
Image screenshot(std::int32_t width, std::int32_t height, std::uint32_t background, const std::vector<Ink>& ink);

}  // namespace quillmere::sim_fixtures
