/*
 * Checks how a snapshot of the host's network interfaces, addresses and names turns into an
 * ordered list of connection hints. Each scenario is loaded into a simulated source, the service
 * is asked for hints, and these are flattened to text and compared as a whole list, so order and
 * omissions count as much as content. Two tables cover the two rules for telling a local network
 * interface: by en name, or by physical hardware and default route. Further tests cover address
 * ranges, the fields of a hint and rereading the source on each call.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pairing/HostNetworkAddressService.h"
#include "platform/sim/SimulatedNetworkSnapshotSource.h"

namespace quillmere {
namespace {

constexpr std::uint16_t kPort = 58224;
using Kind = HostConnectionHint::Kind;

// Builds an interface that is up, with the remaining details optional. Index 0 stands for an
// unknown index, which the physical-device table expects to rank after known ones.
NetworkInterfaceInfo up(std::string name, std::optional<std::string> displayName = std::nullopt,
                        NetworkHardware hardware = NetworkHardware::none, unsigned index = 0) {
  NetworkInterfaceInfo info;
  info.name = std::move(name);
  info.index = index;
  info.isUp = true;
  info.hardware = hardware;
  info.displayName = std::move(displayName);
  return info;
}

NetworkInterfaceInfo down(std::string name) {
  auto info = up(std::move(name));
  info.isUp = false;
  return info;
}

// Built with up(), so it is not the up flag that can rule this interface out.
NetworkInterfaceInfo loopback() {
  auto info = up("lo0");
  info.isLoopback = true;
  return info;
}

// The display name ends up in the label in front of the device name, as in "Ethernet (enp3s0)".
NetworkInterfaceInfo ethernet(std::string name, unsigned index) {
  return up(std::move(name), "Ethernet", NetworkHardware::ethernet, index);
}

NetworkInterfaceInfo wifi(std::string name, unsigned index) {
  return up(std::move(name), "Wi-Fi", NetworkHardware::wifi, index);
}

// Has neither hardware kind nor display name, so its label is the bare device name, as for
// docker0.
NetworkInterfaceInfo virtualDevice(std::string name, unsigned index) {
  return up(std::move(name), std::nullopt, NetworkHardware::none, index);
}

// One row of a table: what the system reports and the hints it must lead to. An unset optional
// means that the system gives no such value, which differs from the empty host name used in one
// row.
struct Scenario {
  std::string name;
  std::vector<NetworkInterfaceInfo> interfaces;
  // Interface and address, in the order the system lists them.
  std::vector<std::pair<std::string, std::string>> addresses;
  std::optional<std::string> primaryInterface;
  std::optional<std::string> processHostName;
  std::optional<std::string> computerName;
  // "<kind> <host> [<interface label>]"
  std::vector<std::string> expected;
};

std::string describe(const HostConnectionHint& hint) {
  auto text = fmt::format("{} {}", caseName(hint.kind), hint.host);
  if (auto label = hint.interfaceLabel()) text += " " + *label;
  return text;
}

// Builds a new source for each scenario, so nothing carries over between rows. Addresses are added
// in the listed order, which matters when two interfaces share an address.
std::vector<HostConnectionHint> hintsFor(const Scenario& scenario, LanInterfaceRule rule) {
  SimulatedNetworkSnapshotSource source;
  source.setLanInterfaceRule(rule);
  for (const auto& interface : scenario.interfaces) source.addInterface(interface);
  for (const auto& [interface, address] : scenario.addresses) source.addAddress(interface, address);
  source.setPrimaryInterface(scenario.primaryInterface);
  source.setHostNames(scenario.processHostName, scenario.computerName);
  HostNetworkAddressService service(source);
  return service.connectionHints(kPort);
}

void runTable(const std::vector<Scenario>& scenarios, LanInterfaceRule rule) {
  for (const auto& scenario : scenarios) {
    auto hints = hintsFor(scenario, rule);
    std::vector<std::string> described;
    for (const auto& hint : hints) {
      described.push_back(describe(hint));
      // The text form leaves out the port, so it is checked here on its own.
      EXPECT_EQ(hint.port, kPort) << scenario.name;
    }
    // Comparing the whole vectors catches a missing, surplus or misplaced hint at once, and the
    // scenario name tells which row failed.
    EXPECT_EQ(described, scenario.expected) << scenario.name;
  }
}

TEST(HostNetworkAddressServiceTest, EdgeCasesWithBsdInterfaceNames) {
  const std::vector<Scenario> scenarios = {
      {"three tailnet addresses give two hints, the first two interfaces in name order",
       {up("utun5"), up("utun3"), up("utun4")},
       {{"utun5", "100.64.0.5"}, {"utun3", "100.100.0.3"}, {"utun4", "100.127.0.4"}},
       {},
       {},
       {},
       {"tailscale 100.100.0.3 utun3", "tailscale 100.127.0.4 utun4"}},
      {"the primary interface comes first",
       {up("en0"), up("en1")},
       {{"en0", "10.0.0.5"}, {"en1", "192.168.1.20"}},
       "en1",
       {},
       {},
       {"localNetwork 192.168.1.20 en1", "localNetwork 10.0.0.5 en0"}},
      {"without a primary interface en2 precedes en10",
       {up("en10"), up("en2")},
       {{"en10", "10.0.0.2"}, {"en2", "10.0.0.3"}},
       {},
       {},
       {},
       {"localNetwork 10.0.0.3 en2", "localNetwork 10.0.0.2 en10"}},
      {"a bridge is another network, listed after the host name",
       {up("bridge100"), up("en0")},
       {{"bridge100", "192.168.64.1"}, {"en0", "192.168.1.20"}},
       {},
       "Studio.local",
       {},
       {"localNetwork 192.168.1.20 en0", "hostname Studio", "otherNetwork 192.168.64.1 bridge100"}},
      {"link-local and public addresses give no hint",
       {up("en0"), up("en1")},
       {{"en0", "169.254.10.20"}, {"en1", "17.5.6.7"}},
       {},
       {},
       {},
       {}},
      {"the same address on two interfaces stays with the one listed first",
       {up("en0"), up("en1")},
       {{"en1", "192.168.1.20"}, {"en0", "192.168.1.20"}},
       {},
       {},
       {},
       {"localNetwork 192.168.1.20 en1"}},
      {"a host name is trimmed and loses .local", {}, {}, {}, " Studio.local\n", "Studio Mac", {"hostname Studio"}},
      {"an empty process host name and a computer name with a space give no host name",
       {},
       {},
       {},
       "",
       "Studio Mac",
       {}},
      {"the computer name serves when the process host name does not",
       {},
       {},
       {},
       "Studio Lab",
       "Studio",
       {"hostname Studio"}},
      {"no usable interface and no host name give nothing",
       {loopback(), down("en0"), up("en1")},
       {{"lo0", "127.0.0.1"}, {"en0", "192.168.1.2"}, {"en1", "fe80::1%en1"}, {"en1", "fd00::2"}},
       {},
       {},
       {},
       {}},
      {"an address on an interface the system did not describe is left out",
       {},
       {{"en0", "192.168.1.2"}},
       {},
       {},
       {},
       {}},
      {"display names come with the interface they name",
       {up("en0", "Wi-Fi"), up("en1", "en1"), up("bridge100")},
       {{"en0", "192.168.1.20"}, {"en1", "10.0.0.5"}, {"bridge100", "192.168.64.1"}},
       "en0",
       {},
       {},
       {"localNetwork 192.168.1.20 Wi-Fi (en0)", "localNetwork 10.0.0.5 en1", "otherNetwork 192.168.64.1 bridge100"}},
      {"addresses of one interface in plain text order, the primary one first",
       {up("en0"), up("en1")},
       {{"en0", "192.168.1.9"}, {"en0", "192.168.1.10"}, {"en1", "10.0.0.1"}},
       "en1",
       {},
       {},
       {"localNetwork 10.0.0.1 en1", "localNetwork 192.168.1.10 en0", "localNetwork 192.168.1.9 en0"}},
      {"only en followed by digits is the local network",
       {up("enp3s0"), up("en0a"), up("en"), up("en99999999999999999999"), up("en3")},
       {{"enp3s0", "10.0.0.3"},
        {"en0a", "10.0.0.2"},
        {"en", "10.0.0.1"},
        {"en99999999999999999999", "10.0.0.9"},
        {"en3", "10.0.0.4"}},
       {},
       {},
       {},
       {"localNetwork 10.0.0.4 en3", "localNetwork 10.0.0.9 en99999999999999999999", "otherNetwork 10.0.0.1 en",
        "otherNetwork 10.0.0.2 en0a", "otherNetwork 10.0.0.3 enp3s0"}},
      {"a tailnet address on en0 is a tailscale hint, and counts towards the two",
       {up("en0"), up("utun1"), up("utun2")},
       {{"utun2", "100.64.0.2"}, {"utun1", "100.64.0.1"}, {"en0", "100.64.0.9"}, {"en0", "192.168.1.5"}},
       {},
       {},
       {},
       {"tailscale 100.64.0.9 en0", "tailscale 100.64.0.1 utun1", "localNetwork 192.168.1.5 en0"}},
      {"every group in its place",
       {up("bridge100"), up("en0", "Ethernet"), up("en1", "Wi-Fi"), up("utun4")},
       {{"bridge100", "192.168.64.1"}, {"en1", "192.168.1.20"}, {"utun4", "100.90.1.2"}, {"en0", "10.1.2.3"}},
       "en1",
       "Studio.local",
       {},
       {"tailscale 100.90.1.2 utun4", "localNetwork 192.168.1.20 Wi-Fi (en1)", "localNetwork 10.1.2.3 Ethernet (en0)",
        "hostname Studio", "otherNetwork 192.168.64.1 bridge100"}},
  };
  runTable(scenarios, LanInterfaceRule::enNames);
}

// Here names do not decide what is local. Ethernet and Wi-Fi devices qualify through their
// hardware, and the interface of the default route qualifies whatever its hardware.
TEST(HostNetworkAddressServiceTest, LinuxDevicesRankPhysicalEthernetAndWifiByIndex) {
  // The loopback entry comes from a lambda called on the spot, because up() has no parameter for
  // that flag. The indexes 1 to 8 follow the order of the list.
  const std::vector<NetworkInterfaceInfo> laptop = {[] {
                                                      auto lo = up("lo", std::nullopt, NetworkHardware::none, 1);
                                                      lo.isLoopback = true;
                                                      return lo;
                                                    }(),
                                                    ethernet("enp3s0", 2),
                                                    wifi("wlp2s0", 3),
                                                    virtualDevice("docker0", 4),
                                                    virtualDevice("br-5f2a", 5),
                                                    virtualDevice("veth1a2b", 6),
                                                    virtualDevice("tailscale0", 7),
                                                    virtualDevice("wg0", 8)};
  // Eleven addresses of which six give hints. The two loopback ones, the link-local one on
  // veth1a2b and the other IPv6 ones must all drop out.
  const std::vector<std::pair<std::string, std::string>> laptopAddresses = {{"lo", "127.0.0.1"},
                                                                            {"enp3s0", "10.0.0.7"},
                                                                            {"wlp2s0", "192.168.1.31"},
                                                                            {"docker0", "172.17.0.1"},
                                                                            {"br-5f2a", "172.18.0.1"},
                                                                            {"veth1a2b", "169.254.5.5"},
                                                                            {"tailscale0", "100.101.102.103"},
                                                                            {"wg0", "10.8.0.2"},
                                                                            {"lo", "::1"},
                                                                            {"tailscale0", "fd7a:115c:a1e0::1"},
                                                                            {"wlp2s0", "fe80::1%wlp2s0"}};

  // The primary interface comes first, then physical devices by index: eth10 with index 2 precedes
  // eth2 with index 3, against both name and number. Other networks keep name order even under
  // this rule, so br-5f2a (index 5) is listed before docker0 (index 4). In the VLAN row enp3s0.100
  // is local through the default route, ahead of the physical enp3s0, although its index is higher
  // (6 against 2).
  const std::vector<Scenario> scenarios = {
      {"a laptop on Wi-Fi with containers, a tailnet and a VPN",
       laptop,
       laptopAddresses,
       "wlp2s0",
       "ada-laptop",
       {},
       {"tailscale 100.101.102.103 tailscale0", "localNetwork 192.168.1.31 Wi-Fi (wlp2s0)",
        "localNetwork 10.0.0.7 Ethernet (enp3s0)", "hostname ada-laptop", "otherNetwork 172.18.0.1 br-5f2a",
        "otherNetwork 172.17.0.1 docker0", "otherNetwork 10.8.0.2 wg0"}},
      {"without a default route the lower interface index comes first",
       laptop,
       laptopAddresses,
       {},
       {},
       {},
       {"tailscale 100.101.102.103 tailscale0", "localNetwork 10.0.0.7 Ethernet (enp3s0)",
        "localNetwork 192.168.1.31 Wi-Fi (wlp2s0)", "otherNetwork 172.18.0.1 br-5f2a",
        "otherNetwork 172.17.0.1 docker0", "otherNetwork 10.8.0.2 wg0"}},
      {"the index, not the name, orders devices",
       {ethernet("eth10", 2), ethernet("eth2", 3)},
       {{"eth2", "10.0.0.2"}, {"eth10", "10.0.0.10"}},
       {},
       {},
       {},
       {"localNetwork 10.0.0.10 Ethernet (eth10)", "localNetwork 10.0.0.2 Ethernet (eth2)"}},
      // The interface of the default route is the local network whatever its kind.
      {"a default route through a bridge makes it the local network",
       {virtualDevice("br0", 2), ethernet("enp3s0", 3)},
       {{"br0", "192.168.1.40"}, {"enp3s0", "10.0.0.7"}},
       "br0",
       {},
       {},
       {"localNetwork 192.168.1.40 br0", "localNetwork 10.0.0.7 Ethernet (enp3s0)"}},
      {"a default route through a bond",
       {virtualDevice("bond0", 4), virtualDevice("virbr0", 5)},
       {{"bond0", "10.1.2.3"}, {"virbr0", "192.168.122.1"}},
       "bond0",
       {},
       {},
       {"localNetwork 10.1.2.3 bond0", "otherNetwork 192.168.122.1 virbr0"}},
      {"a default route through a VLAN, beside its physical device",
       {ethernet("enp3s0", 2), virtualDevice("enp3s0.100", 6)},
       {{"enp3s0", "10.0.0.7"}, {"enp3s0.100", "172.16.100.7"}},
       "enp3s0.100",
       {},
       {},
       {"localNetwork 172.16.100.7 enp3s0.100", "localNetwork 10.0.0.7 Ethernet (enp3s0)"}},
      {"a bridge without the default route stays another network",
       {virtualDevice("br0", 2), wifi("wlp2s0", 3)},
       {{"br0", "192.168.1.40"}, {"wlp2s0", "192.168.0.12"}},
       "wlp2s0",
       {},
       {},
       {"localNetwork 192.168.0.12 Wi-Fi (wlp2s0)", "otherNetwork 192.168.1.40 br0"}},
      {"a device of unknown index ranks after the known ones",
       {ethernet("usb0", 0), ethernet("enp3s0", 9)},
       {{"usb0", "192.168.7.2"}, {"enp3s0", "192.168.1.7"}},
       {},
       {},
       {},
       {"localNetwork 192.168.1.7 Ethernet (enp3s0)", "localNetwork 192.168.7.2 Ethernet (usb0)"}},
      {"a physical device that is down gives nothing",
       {[] {
          // This device is also named as the primary interface in its row, so the row shows that
          // being primary does not bring back an interface that is down.
          auto info = wifi("wlp2s0", 3);
          info.isUp = false;
          return info;
        }(),
        ethernet("enp3s0", 2)},
       {{"wlp2s0", "192.168.1.31"}, {"enp3s0", "10.0.0.7"}},
       "wlp2s0",
       {},
       {},
       {"localNetwork 10.0.0.7 Ethernet (enp3s0)"}},
      {"a virtual device called en0 is no local network here",
       {virtualDevice("en0", 2)},
       {{"en0", "192.168.1.5"}},
       {},
       {},
       {},
       {"otherNetwork 192.168.1.5 en0"}},
  };
  // The last row depends on this argument: en0 without hardware is another network here, while
  // under enNames the same name makes it local.
  runTable(scenarios, LanInterfaceRule::physicalDevices);
}

TEST(HostNetworkAddressServiceTest, AddressClasses) {
  struct Case {
    const char* address;
    std::optional<Kind> kind;
  };
  // A row without a kind expects no hint at all. The last three are not IPv4 addresses, having
  // three parts, five parts or no text, and must be passed over without a hint.
  const Case cases[] = {
      {"100.63.255.255", std::nullopt}, {"100.64.0.0", Kind::tailscale},     {"100.127.255.255", Kind::tailscale},
      {"100.128.0.0", std::nullopt},    {"10.0.0.1", Kind::localNetwork},    {"10.255.255.255", Kind::localNetwork},
      {"172.15.0.1", std::nullopt},     {"172.16.0.1", Kind::localNetwork},  {"172.31.255.255", Kind::localNetwork},
      {"172.32.0.1", std::nullopt},     {"192.168.0.1", Kind::localNetwork}, {"192.169.0.1", std::nullopt},
      {"169.254.1.1", std::nullopt},    {"8.8.8.8", std::nullopt},           {"127.0.0.1", std::nullopt},
      {"10.0.0", std::nullopt},         {"10.0.0.1.5", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new source for each address, holding one interface and no host name, means that the hint
    // list can contain nothing but the result for that address.
    SimulatedNetworkSnapshotSource source;
    source.addInterface(up("en0"));
    source.addAddress("en0", c.address);
    HostNetworkAddressService service(source);
    auto hints = service.connectionHints(kPort);
    if (c.kind) {
      // Stops the test if the list is not exactly one long, since the next line reads its first
      // element.
      ASSERT_EQ(hints.size(), 1u) << c.address;
      EXPECT_EQ(hints[0].kind, *c.kind) << c.address;
    } else {
      EXPECT_TRUE(hints.empty()) << c.address;
    }
  }
}

TEST(HostNetworkAddressServiceTest, HintsCarryThePortAndTheirInterface) {
  SimulatedNetworkSnapshotSource source;
  source.addInterface(up("en0", "Wi-Fi"));
  source.addInterface(up("bridge100"));
  source.addAddress("en0", "192.168.1.20");
  source.addAddress("bridge100", "192.168.64.1");
  source.setHostNames("Studio.local", std::nullopt);
  HostNetworkAddressService service(source);

  // Whole hints are compared, including the device name and display name as separate fields, which
  // the text form used by the tables merges into one label. The host name belongs to no interface,
  // so both are unset there. The port differs from kPort, so a value fixed anywhere in the service
  // would show.
  const std::vector<HostConnectionHint> expected = {
      {Kind::localNetwork, "192.168.1.20", 58225, "en0", "Wi-Fi"},
      {Kind::hostname, "Studio", 58225, std::nullopt, std::nullopt},
      {Kind::otherNetwork, "192.168.64.1", 58225, "bridge100", std::nullopt},
  };
  EXPECT_EQ(service.connectionHints(58225), expected);
}

// One service stays alive while the source changes beneath it, so a result cached from an earlier
// call would fail one of the steps.
TEST(HostNetworkAddressServiceTest, EveryCallReadsTheSystemAfresh) {
  SimulatedNetworkSnapshotSource source;
  source.addInterface(up("en0"));
  source.addAddress("en0", "192.168.1.20");
  HostNetworkAddressService service(source);
  EXPECT_EQ(service.connectionHints(kPort).size(), 1u);

  // The address remains assigned to en0; taking the interface down is enough to lose the hint.
  source.setInterfaceUp("en0", false);
  EXPECT_TRUE(service.connectionHints(kPort).empty());

  source.setInterfaceUp("en0", true);
  source.addInterface(up("en1"));
  source.addAddress("en1", "10.0.0.5");
  // By name en0 would come before en1, so en1's address in first place shows that the new primary
  // interface was picked up.
  source.setPrimaryInterface("en1");
  auto hints = service.connectionHints(kPort);
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0].host, "10.0.0.5");

  // The primary setting is not cleared, so it still names an interface that is gone; en0 must be
  // offered all the same.
  source.removeInterface("en1");
  hints = service.connectionHints(kPort);
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].host, "192.168.1.20");
  // Four calls to connectionHints were made above, so the count requires exactly one snapshot for
  // each. Reading twice within a call could mix two states of the network.
  EXPECT_EQ(source.snapshotCount(), 4);
}

}  // namespace
}  // namespace quillmere
