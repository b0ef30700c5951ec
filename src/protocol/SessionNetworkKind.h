#pragma once

#include <array>

#include "base/Json.h"

namespace quillmere {

// The kind of network a client connected from, as the session audit keeps it.
enum class SessionNetworkKind { localNetwork, tailnet, privateNetwork, loopback, unknown };

template <>
struct EnumCases<SessionNetworkKind> {
  static constexpr std::array names{"localNetwork", "tailnet", "privateNetwork", "loopback", "unknown"};
};

}  // namespace quillmere
