/*
 * Builds the identifier and the display texts of a connection hint from its fields.
 */
#include "protocol/HostConnectionHint.h"

#include <fmt/format.h>

#include "base/Localized.h"

namespace quillmere {

// The interface names are left out, so hints that differ only in these share one id.
std::string HostConnectionHint::id() const { return fmt::format("{}-{}-{}", caseName(kind), host, port); }

std::optional<std::string> HostConnectionHint::interfaceLabel() const {
  if (interfaceDisplayName && interfaceName) {
    // Equal names collapse: "en0" and "en0" give "en0", not "en0 (en0)".
    if (*interfaceDisplayName == *interfaceName) return interfaceDisplayName;
    return fmt::format("{} ({})", *interfaceDisplayName, *interfaceName);
  }
  // At most one name is set here; with neither, the result is nullopt.
  return interfaceDisplayName ? interfaceDisplayName : interfaceName;
}

std::string HostConnectionHint::displayName(Kind kind) {
  switch (kind) {
    case Kind::tailscale:
      return localized("Tailscale");
    case Kind::localNetwork:
      return localized("LAN");
    case Kind::hostname:
      return localized("Hostname");
    case Kind::otherNetwork:
      return localized("Other Network");
  }
  return {};
}

}  // namespace quillmere
