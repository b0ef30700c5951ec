/*
 * Holds one NetworkSnapshot that the setters edit in place and snapshot() returns by value. A
 * single mutex covers it and the read counter, so a reader never sees half of an edit. Addresses
 * and the primary interface refer to interfaces by name alone, and no setter checks that the name
 * exists, so a script may be built in any order.
 */
#include "platform/sim/SimulatedNetworkSnapshotSource.h"

#include <algorithm>
#include <utility>

namespace quillmere {

SimulatedNetworkSnapshotSource::SimulatedNetworkSnapshotSource(NetworkSnapshot initial) : script_(std::move(initial)) {}

void SimulatedNetworkSnapshotSource::addInterface(NetworkInterfaceInfo interface) {
  std::lock_guard lock(mutex_);
  auto& interfaces = script_.interfaces;
  auto existing = std::find_if(interfaces.begin(), interfaces.end(),
                               [&](const NetworkInterfaceInfo& info) { return info.name == interface.name; });
  // A replaced interface keeps its position in the list; a new name goes to the end.
  if (existing != interfaces.end()) {
    *existing = std::move(interface);
  } else {
    interfaces.push_back(std::move(interface));
  }
}

void SimulatedNetworkSnapshotSource::addAddress(const std::string& interfaceName, const std::string& address) {
  std::lock_guard lock(mutex_);
  // Nothing but the colon is looked for: text without one, even an empty string, is filed as IPv4.
  auto family = address.find(':') == std::string::npos ? NetworkAddressFamily::ipv4 : NetworkAddressFamily::ipv6;
  script_.addresses.push_back({interfaceName, family, address});
}

void SimulatedNetworkSnapshotSource::removeInterface(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::erase_if(script_.interfaces, [&](const NetworkInterfaceInfo& info) { return info.name == name; });
  // Addresses sit in a list of their own, so erasing the interface alone would leave them behind.
  // primaryInterface is not touched here.
  std::erase_if(script_.addresses, [&](const NetworkAddressEntry& entry) { return entry.interfaceName == name; });
}

void SimulatedNetworkSnapshotSource::setInterfaceUp(const std::string& name, bool isUp) {
  std::lock_guard lock(mutex_);
  for (auto& interface : script_.interfaces) {
    // An unknown name changes nothing, and an interface that goes down keeps its addresses.
    if (interface.name == name) interface.isUp = isUp;
  }
}

void SimulatedNetworkSnapshotSource::setPrimaryInterface(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  script_.primaryInterface = std::move(name);
}

void SimulatedNetworkSnapshotSource::setHostNames(std::optional<std::string> processHostName,
                                                  std::optional<std::string> computerName) {
  std::lock_guard lock(mutex_);
  script_.processHostName = std::move(processHostName);
  script_.computerName = std::move(computerName);
}

void SimulatedNetworkSnapshotSource::setLanInterfaceRule(LanInterfaceRule rule) {
  std::lock_guard lock(mutex_);
  script_.lanInterfaceRule = rule;
}

NetworkSnapshot SimulatedNetworkSnapshotSource::snapshot() {
  std::lock_guard lock(mutex_);
  // Counted under the same lock as the copy, so the count matches the snapshots handed out.
  ++snapshotCount_;
  return script_;
}

int SimulatedNetworkSnapshotSource::snapshotCount() const {
  std::lock_guard lock(mutex_);
  return snapshotCount_;
}

}  // namespace quillmere
