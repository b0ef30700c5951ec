#include "app/SymbolCatalog.h"

#include <utility>

namespace quillmere {

namespace {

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
    {"exclamationmark.circle", "warning"},
};

}  // namespace

std::string_view SymbolCatalog::iconName(std::string_view symbolName) {
  for (const auto& [symbol, icon] : kSymbols) {
    if (symbol == symbolName) return icon;
  }
  return kFallbackIcon;
}

bool SymbolCatalog::knows(std::string_view symbolName) {
  for (const auto& entry : kSymbols) {
    if (entry.first == symbolName) return true;
  }
  return false;
}

}  // namespace quillmere
