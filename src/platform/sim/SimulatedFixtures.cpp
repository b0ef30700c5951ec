/*
 * Builds ready-made accessibility trees and screenshots for tests: a menu bar, a window with a
 * device sidebar and buttons, and a flat-coloured image with painted rectangles. Small helpers
 * make single elements and the public functions nest them from the inside out, moving each
 * finished child into its parent. An element must therefore get its attributes, tag and children
 * before it is handed over. Tags such as "menu.file.open" are spelled out here, so code that uses
 * them depends on the exact spelling.
 */
#include "platform/sim/SimulatedFixtures.h"

#include <algorithm>

namespace quillmere::sim_fixtures {
namespace {

SimulatedElement item(const std::string& tag, std::string title) {
  SimulatedElement element = SimulatedElement::make(std::string(ax::menuItemRole));
  element.title(std::move(title)).attribute(std::string(ax::enabled), true).action(std::string(ax::pressAction));
  return element.tag(tag);
}

SimulatedElement command(const std::string& tag, std::string title, std::string key, std::int64_t modifiers = 0) {
  SimulatedElement element = item(tag, std::move(title));
  element.attribute(std::string(ax::menuItemCmdChar), std::move(key))
      .attribute(std::string(ax::menuItemCmdModifiers), modifiers);
  return element;
}

// A separator is a disabled menu item with an empty title and neither press action nor tag.
SimulatedElement separator() {
  SimulatedElement element = SimulatedElement::make(std::string(ax::menuItemRole));
  return element.title("").attribute(std::string(ax::enabled), false);
}

SimulatedElement menu(std::vector<SimulatedElement> items) {
  SimulatedElement element = SimulatedElement::make(std::string(ax::menuRole));
  for (SimulatedElement& entry : items) element.child(std::move(entry));
  return element;
}

// The entries hang under a menu element, so a walk goes from bar item to menu to item.
SimulatedElement barItem(const std::string& tag, std::string title, std::vector<SimulatedElement> items) {
  SimulatedElement element = SimulatedElement::make(std::string(ax::menuBarItemRole));
  element.title(std::move(title)).attribute(std::string(ax::enabled), true).action(std::string(ax::pressAction));
  return element.tag(tag).child(menu(std::move(items)));
}

SimulatedElement staticText(const std::string& value) {
  return SimulatedElement::make(std::string(ax::staticTextRole)).attribute(std::string(ax::value), value);
}

// identifierDepth tells how many levels below the row the identifier sits. At 0 it is on the row
// itself; at 1 on a group beside the cell; at 2 on a group inside the cell; at 3 one more group
// comes between the cell and that group.
SimulatedElement sidebarRow(const SidebarRowSpec& spec) {
  const std::string identifier = "TableRow.Device." + spec.identifier;
  SimulatedElement row = SimulatedElement::make(std::string(ax::rowRole));
  row.attribute(std::string(ax::selected), spec.isSelected).tag("row." + spec.identifier);
  SimulatedElement cell = SimulatedElement::make("AXCell");
  for (const std::string& text : spec.texts) cell.child(staticText(text));
  if (spec.identifierDepth <= 0) {
    row.attribute(std::string(ax::identifier), identifier);
    return row.child(std::move(cell));
  }
  // The identifier sits at the bottom of a chain of groups; the cell with the texts is the first
  // link, so the texts stay within reach whatever the depth.
  SimulatedElement bottom = SimulatedElement::make(std::string(ax::groupRole));
  bottom.attribute(std::string(ax::identifier), identifier);
  // Each turn wraps the chain in one more group, so the loop runs depth minus 2 times; the cell
  // and the bottom group make up the other two levels.
  for (int depth = spec.identifierDepth; depth > 2; --depth) {
    SimulatedElement link = SimulatedElement::make(std::string(ax::groupRole));
    bottom = std::move(link.child(std::move(bottom)));
  }
  if (spec.identifierDepth >= 2) {
    cell.child(std::move(bottom));
    return row.child(std::move(cell));
  }
  return row.child(std::move(cell)).child(std::move(bottom));
}

}  // namespace

SimulatedElement threeMenuApplicationMenuBar() {
  SimulatedElement bar = SimulatedElement::make(std::string(ax::menuBarRole));
  bar.tag("menu");
  // The first menu has an empty title, so its tags use 0 in place of a name.
  bar.child(barItem("menu.0", "", {item("menu.0.about", "About"), separator(), command("menu.0.quit", "Quit", "Q")}));

  SimulatedElement exportItem = item("menu.file.export", "Export");
  exportItem.child(menu({item("menu.file.export.png", "PNG"), item("menu.file.export.pdf", "PDF")}));
  bar.child(barItem("menu.file", "File",
                    {command("menu.file.new", "New", "N"), command("menu.file.open", "Open", "O", 1), separator(),
                     std::move(exportItem)}));

  SimulatedElement paste = command("menu.edit.paste", "Paste", "V");
  paste.attribute(std::string(ax::enabled), false);
  SimulatedElement ruler = item("menu.edit.show ruler", "Show Ruler");
  ruler.attribute(std::string(ax::menuItemMarkChar), "\u2713");
  // This shortcut is given by virtual key and glyph, with no command character, unlike those made
  // by command().
  SimulatedElement nextTab = item("menu.edit.next tab", "Next Tab");
  nextTab.attribute(std::string(ax::menuItemCmdVirtualKey), 48)
      .attribute(std::string(ax::menuItemCmdGlyph), 2)
      .attribute(std::string(ax::menuItemCmdModifiers), 12);
  SimulatedElement findNext = item("menu.edit.find next", "Find Next");
  findNext.attribute(std::string(ax::menuItemCmdVirtualKey), 99)
      .attribute(std::string(ax::menuItemCmdGlyph), 113)
      .attribute(std::string(ax::menuItemCmdModifiers), 8);
  bar.child(barItem("menu.edit", "Edit",
                    {command("menu.edit.undo", "Undo", "Z"), command("menu.edit.copy", "Copy", "C"), std::move(paste),
                     std::move(ruler), std::move(nextTab), std::move(findNext)}));
  return bar;
}

// The window holds a split group with two sides: the scroll area with the outline and its rows,
// and the device area with the buttons and the screen.
SimulatedElement devicesWindow(std::uint32_t windowNumber, const std::vector<SidebarRowSpec>& rows,
                               const std::vector<ToolbarButtonSpec>& buttons) {
  SimulatedElement outline = SimulatedElement::make(std::string(ax::outlineRole));
  outline.settable(std::string(ax::selectedRows)).tag("sidebar");
  for (const SidebarRowSpec& row : rows) outline.child(sidebarRow(row));
  SimulatedElement scrollArea = SimulatedElement::make("AXScrollArea");
  scrollArea.child(std::move(outline));

  SimulatedElement screen = SimulatedElement::make(std::string(ax::groupRole));
  screen.subrole("iOSContentGroup").tag("device-screen");
  SimulatedElement holder = SimulatedElement::make(std::string(ax::groupRole));
  holder.child(std::move(screen));

  SimulatedElement deviceArea = SimulatedElement::make(std::string(ax::groupRole));
  deviceArea.tag("device-area");
  for (std::size_t index = 0; index < buttons.size(); ++index) {
    const ToolbarButtonSpec& spec = buttons[index];
    SimulatedElement button = SimulatedElement::make(std::string(ax::buttonRole));
    button.action(std::string(ax::pressAction)).tag("button." + std::to_string(index));
    // An optional left empty adds no attribute at all, so a test can build a button that lacks,
    // say, a description.
    if (spec.description) button.attribute(std::string(ax::description), *spec.description);
    if (spec.title) button.title(*spec.title);
    if (spec.identifier) button.attribute(std::string(ax::identifier), *spec.identifier);
    if (spec.frame) button.frame(*spec.frame);
    if (spec.imageData) button.attribute(std::string(ax::imageData), *spec.imageData);
    deviceArea.child(std::move(button));
    // The screen's holder stands among the buttons, where it must not count as one.
    if (index == 0) deviceArea.child(std::move(holder));
  }
  // Without buttons the loop never runs, so the holder is added here; it is moved exactly once
  // either way. Two buttons give the order button.0, holder, button.1.
  if (buttons.empty()) deviceArea.child(std::move(holder));

  SimulatedElement split = SimulatedElement::make("AXSplitGroup");
  split.child(std::move(scrollArea)).child(std::move(deviceArea));
  SimulatedElement window = SimulatedElement::windowOf(windowNumber);
  return window.child(std::move(split));
}

// Only the booted row is selected, and each row has its identifier at depth 1, on a group beside
// the cell.
std::vector<SidebarRowSpec> usualSidebar(const std::string& physical, const std::string& shutDown,
                                         const std::string& booted) {
  return {SidebarRowSpec{physical, {"Ada's iPhone", "iOS 18.1"}, false, 1},
          SidebarRowSpec{shutDown, {"iPad Air", "Shut Down"}, false, 1},
          SidebarRowSpec{booted, {"iPhone 16", "iOS 18.0", "Booted"}, true, 1}};
}

Image screenshot(std::int32_t width, std::int32_t height, std::uint32_t background, const std::vector<Ink>& ink) {
  // Width and height must not be negative, as the casts would turn them into huge sizes. Casting
  // before multiplying avoids 32-bit overflow.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  auto paint = [&](std::int32_t x, std::int32_t y, std::uint32_t colour) {
    std::uint8_t* pixel = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
    // Bytes go in blue, green, red, alpha order, so 0xFF8000 is stored as 00 80 FF FF. The top
    // eight bits of the colour are ignored, and full alpha means premultiplying changes nothing.
    pixel[0] = static_cast<std::uint8_t>(colour & 0xff);
    pixel[1] = static_cast<std::uint8_t>((colour >> 8) & 0xff);
    pixel[2] = static_cast<std::uint8_t>((colour >> 16) & 0xff);
    pixel[3] = 0xff;
  };
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) paint(x, y, background);
  }
  for (const Ink& stroke : ink) {
    // Edges are cut to whole pixels and clamped to the image: x 10.6 with width 5 gives left 10
    // and right 15, painting 10 to 14. A stroke outside the image gets an empty range, and later
    // strokes cover earlier ones.
    auto left = std::max<std::int32_t>(0, static_cast<std::int32_t>(stroke.pixels.x));
    auto top = std::max<std::int32_t>(0, static_cast<std::int32_t>(stroke.pixels.y));
    auto right = std::min<std::int32_t>(width, static_cast<std::int32_t>(stroke.pixels.x + stroke.pixels.width));
    auto bottom = std::min<std::int32_t>(height, static_cast<std::int32_t>(stroke.pixels.y + stroke.pixels.height));
    for (std::int32_t y = top; y < bottom; ++y) {
      for (std::int32_t x = left; x < right; ++x) paint(x, y, stroke.colour);
    }
  }
  return Image::makeBGRA(width, height, std::move(pixels), AlphaInfo::premultipliedFirst);
}

}  // namespace quillmere::sim_fixtures
