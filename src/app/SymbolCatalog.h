#pragma once

#include <string_view>

namespace quillmere {

// The one table from symbol names (the names the windows, the coordinator and the phones use) to
// the icons the application ships. Every symbol goes through it: a name it does not know, from a
// phone say, gets the fallback icon and never becomes a path or a theme lookup.
struct SymbolCatalog {
  static constexpr std::string_view kFallbackIcon = "question";

  // The icon's name in the application's resources, without folder or extension.
  static std::string_view iconName(std::string_view symbolName);
  static bool knows(std::string_view symbolName);
};

}  // namespace quillmere
