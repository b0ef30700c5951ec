#pragma once

// What the host reads of the machine's network configuration to tell phones how to reach it.
// A source reads the system afresh on every call and keeps nothing between calls.

#include <optional>
#include <string>
#include <vector>

namespace quillmere {

enum class NetworkAddressFamily { ipv4, ipv6 };

// One entry of the system's interface address list. The list keeps the system's order, which
// decides which interface wins when two carry the same address.
struct NetworkAddressEntry {
  std::string interfaceName;
  NetworkAddressFamily family = NetworkAddressFamily::ipv4;
  // Numeric text; IPv6 link-local addresses carry their "%zone".
  std::string address;

  bool operator==(const NetworkAddressEntry&) const = default;
};

// The physical medium behind an interface. Bridges, virtual Ethernet pairs, container networks,
// tunnels and VPN devices are `none` even where they look like Ethernet.
enum class NetworkHardware { none, ethernet, wifi };

struct NetworkInterfaceInfo {
  std::string name;
  // The system's interface index; 0 when unknown.
  unsigned index = 0;
  bool isUp = false;
  bool isLoopback = false;
  NetworkHardware hardware = NetworkHardware::none;
  // The name a user knows the interface by ("Wi-Fi", "Ethernet"); absent when the system has none.
  std::optional<std::string> displayName;

  bool operator==(const NetworkInterfaceInfo&) const = default;
};

// Which interfaces count as the local network. BSD systems name their Ethernet and Wi-Fi ports
// en0, en1, ...; Linux names carry no such meaning (enp3s0, wlp2s0, eth0, docker0 ...), so there
// the physical devices count instead, and so does the interface of the default route whatever
// its kind (a bridge, bond or VLAN).
enum class LanInterfaceRule { enNames, physicalDevices };

struct NetworkSnapshot {
  std::vector<NetworkInterfaceInfo> interfaces;
  std::vector<NetworkAddressEntry> addresses;
  // The interface of the IPv4 default route (of the IPv6 one where IPv4 has none).
  std::optional<std::string> primaryInterface;
  // The process's host name, possibly a ".local" name.
  std::optional<std::string> processHostName;
  // The computer's name as the user set it, which may contain spaces.
  std::optional<std::string> computerName;
  LanInterfaceRule lanInterfaceRule = LanInterfaceRule::enNames;

  bool operator==(const NetworkSnapshot&) const = default;
};

class NetworkSnapshotSource {
 public:
  virtual ~NetworkSnapshotSource() = default;
  // Never fails: whatever cannot be read is left out.
  virtual NetworkSnapshot snapshot() = 0;
};

}  // namespace quillmere
