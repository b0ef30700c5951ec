#pragma once

// A scripted network configuration: tests (and the demo mode) add interfaces and addresses, take
// them down, move the default route and rename the host, and every snapshot shows the script as
// it stands at that moment.

#include <mutex>
#include <optional>
#include <string>

#include "platform/NetworkSnapshot.h"

namespace quillmere {

class SimulatedNetworkSnapshotSource final : public NetworkSnapshotSource {
 public:
  SimulatedNetworkSnapshotSource() = default;
  explicit SimulatedNetworkSnapshotSource(NetworkSnapshot initial);
  SimulatedNetworkSnapshotSource(const SimulatedNetworkSnapshotSource&) = delete;
  SimulatedNetworkSnapshotSource& operator=(const SimulatedNetworkSnapshotSource&) = delete;

  // Replaces an interface of the same name.
  void addInterface(NetworkInterfaceInfo interface);
  // Appends to the system's address list; the family follows from the text (a ":" means IPv6).
  void addAddress(const std::string& interfaceName, const std::string& address);
  // Removes the interface and its addresses.
  void removeInterface(const std::string& name);
  void setInterfaceUp(const std::string& name, bool isUp);
  void setPrimaryInterface(std::optional<std::string> name);
  void setHostNames(std::optional<std::string> processHostName, std::optional<std::string> computerName);
  void setLanInterfaceRule(LanInterfaceRule rule);

  NetworkSnapshot snapshot() override;
  // How often the configuration was read.
  int snapshotCount() const;

 private:
  mutable std::mutex mutex_;
  NetworkSnapshot script_;
  int snapshotCount_ = 0;
};

}  // namespace quillmere
