#pragma once

// The network configuration of a Linux machine: addresses from getifaddrs, the primary interface
// from the kernel's routing tables, the kind of each device from sysfs and the host names from
// gethostname and systemd's machine-info.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/NetworkSnapshot.h"

namespace quillmere {

class LinuxNetworkSnapshotSource final : public NetworkSnapshotSource {
 public:
  // Where the kernel's and the system's files are read; moved only by tests.
  struct Paths {
    std::filesystem::path procNet = "/proc/net";
    std::filesystem::path sysClassNet = "/sys/class/net";
    std::filesystem::path machineInfo = "/etc/machine-info";
  };

  LinuxNetworkSnapshotSource();
  explicit LinuxNetworkSnapshotSource(Paths paths);
  LinuxNetworkSnapshotSource(const LinuxNetworkSnapshotSource&) = delete;
  LinuxNetworkSnapshotSource& operator=(const LinuxNetworkSnapshotSource&) = delete;

  NetworkSnapshot snapshot() override;

  // The device of the usable default route with the lowest metric, from the text of
  // /proc/net/route or /proc/net/ipv6_route.
  static std::optional<std::string> defaultRouteInterface(std::string_view procNetRoute);
  static std::optional<std::string> defaultIPv6RouteInterface(std::string_view procNetIPv6Route);
  // Ethernet or Wi-Fi only for an Ethernet-type device backed by hardware (a bus device).
  static NetworkHardware hardwareOf(const std::filesystem::path& sysClassNet, const std::string& name);
  // PRETTY_HOSTNAME of a machine-info file's text.
  static std::optional<std::string> prettyHostName(std::string_view machineInfo);

 private:
  Paths paths_;
};

}  // namespace quillmere
