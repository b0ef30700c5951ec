/*
 * Checks that SymbolCatalog turns known symbol names into icon names and gives its fallback icon
 * for others.
 */
#include "app/SymbolCatalog.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(SymbolCatalogTest, KnownNamesMapToShippedIconsAndEverythingElseToTheFallback) {
  EXPECT_EQ(SymbolCatalog::iconName("iphone"), "phone");
  EXPECT_EQ(SymbolCatalog::iconName("ipad"), "tablet");
  EXPECT_EQ(SymbolCatalog::iconName("laptopcomputer"), "computer");
  EXPECT_EQ(SymbolCatalog::iconName("qrcode.viewfinder"), "qrcode");
  // The match is exact: other case, a trailing space or a path makes a name unknown, and so does
  // "phone", which is an icon's name and not a symbol's.
  for (const char* outside : {"", "IPHONE", "../../etc/passwd", "/usr/share/icons/x.svg", "iphone ", "phone"}) {
    EXPECT_FALSE(SymbolCatalog::knows(outside)) << outside;
    EXPECT_EQ(SymbolCatalog::iconName(outside), SymbolCatalog::kFallbackIcon) << outside;
  }
}

}  // namespace
}  // namespace quillmere
