#pragma once

// One way a phone can reach this host: shown in the Connect tab and, unless it points into another
// network, turned into an endpoint hint of the pairing offer. It is neither sent nor stored, so it
// has no JSON form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/Json.h"

namespace quillmere {

struct HostConnectionHint {
  enum class Kind { tailscale, localNetwork, hostname, otherNetwork };

  Kind kind = Kind::localNetwork;
  // Numeric IPv4 address, or the host name for `hostname`.
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> interfaceName;
  std::optional<std::string> interfaceDisplayName;

  bool operator==(const HostConnectionHint&) const = default;

  // "<kind>-<host>-<port>", for example "localNetwork-192.168.1.20-58224".
  std::string id() const;
  // "Wi-Fi (en0)", or whichever single name there is.
  std::optional<std::string> interfaceLabel() const;

  static std::string displayName(Kind kind);
};

template <>
struct EnumCases<HostConnectionHint::Kind> {
  static constexpr std::array names{"tailscale", "localNetwork", "hostname", "otherNetwork"};
};

}  // namespace quillmere
