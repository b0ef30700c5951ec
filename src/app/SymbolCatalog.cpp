/*
 * Turns a symbol name into an icon name by looking it up in one fixed table. Both methods walk
 * that table from the top and compare the whole name, case included, so they agree on what is
 * known. A name without a row is no error: it ends at the fallback icon.
 */
#include "app/SymbolCatalog.h"

#include <utility>

namespace quillmere {

namespace {

// A symbol needs an exact row of its own: "iphone.gen1" has one, but "iphone.gen4" would get the
// fallback icon, not the one of "iphone". The first match wins, so a second row for the same
// symbol would have no effect.
constexpr std::pair<std::string_view, std::string_view> kSymbols[] = {
    // Devices, as phones and the host name themselves.
    {"iphone", "phone"},
    {"iphone.gen1", "phone"},
    {"iphone.gen2", "phone"},
    {"iphone.gen3", "phone"},
    {"iphone.radiowaves.left.and.right", "phone"},
    {"ipad", "tablet"},
    {"ipad.gen1", "tablet"},
    {"ipad.gen2", "tablet"},
    {"ipad.landscape", "tablet"},
    {"laptopcomputer", "computer"},
    {"desktopcomputer", "computer"},
    {"macbook", "computer"},
    {"macmini", "computer"},
    {"macstudio", "computer"},
    {"macpro.gen3", "computer"},
    {"display", "computer"},
    {"questionmark.app", "question"},
    // The window's own symbols.
    {"antenna.radiowaves.left.and.right", "network-wireless"},
    {"iphone.and.arrow.forward", "send-to"},
    {"clock.arrow.circlepath", "history"},
    {"list.bullet.rectangle", "list"},
    {"arrow.clockwise", "refresh"},
    {"info.circle", "information"},
    {"info.circle.fill", "information"},
    {"checkmark", "check"},
    {"doc.on.doc", "copy"},
    {"exclamationmark.triangle.fill", "warning"},
    {"checkmark.circle.fill", "check-circle"},
    {"network", "network"},
    {"qrcode.viewfinder", "qrcode"},
    {"iphone.slash", "phone-off"},
    {"trash", "trash"},
    {"questionmark.circle", "question"},
    {"exclamationmark.circle", "exclamation-circle"},
    // The Sessions and Log tabs.
    {"xmark.octagon.fill", "error"},
    {"arrow.clockwise.circle.fill", "refresh"},
    {"wifi", "network-wireless"},
    {"point.3.connected.trianglepath.dotted", "network"},
    {"network.badge.shield.half.filled", "vpn"},
    {"clock.badge.questionmark", "history"},
    // The tray, the notices and the Connect tab.
    {"record.circle", "record"},
    {"stop.circle", "stop-circle"},
    {"rectangle.dashed", "rectangle-dashed"},
    {"antenna.radiowaves.left.and.right.slash", "network-wireless-offline"},
    {"checkmark.shield.fill", "shield-ok"},
    {"exclamationmark.shield.fill", "shield-warning"},
    {"macwindow", "window"},
    {"macwindow.badge.plus", "window-new"},
    {"camera.viewfinder", "camera-viewfinder"},
    {"viewfinder", "viewfinder"},
    {"dot.radiowaves.left.and.right", "network-wireless-acquiring"},
};

}  // namespace

// The returned view points at a string literal, so it stays valid after the call, whatever happens
// to the text behind `symbolName`.
std::string_view SymbolCatalog::iconName(std::string_view symbolName) {
  for (const auto& [symbol, icon] : kSymbols) {
    if (symbol == symbolName) return icon;
  }
  return kFallbackIcon;
}

// The icon alone can't answer this: "questionmark.app" has a row and an unlisted name has none,
// yet iconName gives "question" for both.
bool SymbolCatalog::knows(std::string_view symbolName) {
  for (const auto& entry : kSymbols) {
    if (entry.first == symbolName) return true;
  }
  return false;
}

}  // namespace quillmere
