#pragma once

// The ways a phone can reach this host, most useful first: Tailscale addresses, local-network
// addresses, the host name, then private addresses of other networks (bridges, containers, VPNs),
// which the coordinator keeps out of pairing offers. Only IPv4 addresses become hints, because
// an endpoint hint is "host:port" text.

#include <cstdint>
#include <vector>

#include "platform/NetworkSnapshot.h"
#include "protocol/HostConnectionHint.h"

namespace quillmere {

class HostNetworkAddressService final {
 public:
  explicit HostNetworkAddressService(NetworkSnapshotSource& source);
  HostNetworkAddressService(const HostNetworkAddressService&) = delete;
  HostNetworkAddressService& operator=(const HostNetworkAddressService&) = delete;

  // Reads the system afresh on every call; never fails, and can be empty.
  std::vector<HostConnectionHint> connectionHints(std::uint16_t port) const;

 private:
  NetworkSnapshotSource& source_;
};

}  // namespace quillmere
