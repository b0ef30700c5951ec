/*
 * Checks how the Linux snapshot source turns kernel network tables, device folders and the
 * machine-info file into interfaces, a primary interface and names. The parsing tests hand text or
 * a made-up device tree straight to static functions, so their results do not depend on the
 * computer running them. One test reads the real machine and asserts only general facts. The last
 * test joins the parts: it points a source at files in a temporary tree and changes them between
 * snapshots.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/linux/LinuxNetworkSnapshotSource.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// A folder that belongs to one test. It is created empty on construction and deleted with
// everything in it on destruction, so the object must outlive each source that reads from it.
class TemporaryTree {
 public:
  TemporaryTree() {
    static int counter = 0;
    // The process ID keeps test programs that run at the same time apart, and the counter does the
    // same for several trees within one program.
    root_ = fs::temp_directory_path() / ("quillmere-net-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(root_);
  }
  ~TemporaryTree() {
    // Taking an error code keeps a failed removal from throwing, which in a destructor would end
    // the whole test program.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  void write(const fs::path& relative, const std::string& text) const {
    // An output stream does not create missing folders, so the parent must exist first. The
    // temporary stream closes at the end of the next statement, so the text can be read once this
    // returns. Writing to the same path again replaces the old text.
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  void makeDirectory(const fs::path& relative) const { fs::create_directories(root_ / relative); }

 private:
  fs::path root_;
};

// Rows in the tests follow these tab-separated columns: the flags stand fourth, the metric seventh
// and the mask eighth.
const char* kRouteHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(LinuxNetworkSnapshotSourceTest, ReadsThisMachine) {
  LinuxNetworkSnapshotSource source;
  auto snapshot = source.snapshot();
  EXPECT_EQ(snapshot.lanInterfaceRule, LanInterfaceRule::physicalDevices);

  auto lo = std::find_if(snapshot.interfaces.begin(), snapshot.interfaces.end(),
                         [](const NetworkInterfaceInfo& info) { return info.name == "lo"; });
  ASSERT_NE(lo, snapshot.interfaces.end());
  EXPECT_TRUE(lo->isLoopback);
  EXPECT_GT(lo->index, 0u);
  EXPECT_EQ(lo->hardware, NetworkHardware::none);
  EXPECT_FALSE(lo->displayName);

  // Addresses refer to interfaces by name, so a name absent from the same snapshot's interface
  // list would be a dangling reference.
  for (const auto& entry : snapshot.addresses) {
    EXPECT_FALSE(entry.address.empty());
    EXPECT_TRUE(std::any_of(snapshot.interfaces.begin(), snapshot.interfaces.end(),
                            [&](const NetworkInterfaceInfo& info) { return info.name == entry.interfaceName; }))
        << entry.interfaceName;
  }
  ASSERT_TRUE(snapshot.processHostName);
  EXPECT_FALSE(snapshot.processHostName->empty());
}

TEST(LinuxNetworkSnapshotSourceTest, DefaultRouteInterface) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> device;
  };
  // A std::string, because the cases append rows with +, which two plain character pointers do not
  // support.
  const std::string header = kRouteHeader;
  // A row counts when destination and mask are both zero and its flags allow it. In the fourth
  // case eth0's 0002 lacks the up bit 0001 and eth1's 0201 carries the reject bit 0200, so eth2
  // wins despite its metric of 900. A short row, a destination that is not hexadecimal and a
  // negative metric each drop only their own row.
  const Case cases[] = {
      {"one default route",
       header + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       "eth0"},
      {"the lowest metric wins, Wi-Fi behind wired Ethernet",
       header + "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                "enp3s0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "enp3s0"},
      {"a network route is not a default route",
       header + "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n", std::nullopt},
      {"a route that is not up, or rejects, is skipped",
       header + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
                "eth1\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n"
                "eth2\t00000000\t010200C0\t0003\t0\t0\t900\t00000000\t0\t0\t0\n",
       "eth2"},
      {"the header alone", header, std::nullopt},
      {"empty text", "", std::nullopt},
      {"malformed rows are skipped",
       header + "eth0\t00000000\n"
                "eth1\tzz\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                "eth2\t00000000\t010200C0\t0003\t0\t0\t-1\t00000000\t0\t0\t0\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinuxNetworkSnapshotSource::defaultRouteInterface(c.text), c.device) << c.name;
  }
}

TEST(LinuxNetworkSnapshotSourceTest, DefaultIPv6RouteInterface) {
  const std::string zero = "00000000000000000000000000000000";
  // Builds one line of the IPv6 table: destination and its prefix length, source and its prefix
  // length, next hop, metric, two counters, flags and device. Numbers are hexadecimal, so prefix
  // "40" means 64 bits.
  auto row = [&](const std::string& destination, const char* prefix, const char* metric, const char* flags,
                 const char* device) {
    return destination + " " + prefix + " " + zero + " 00 " + zero + " " + metric + " 00000001 00000000 " + flags +
           "     " + device + "\n";
  };
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> device;
  };
  // In the first case the fd00 route has the lowest metric, 0x100 or 256, but a 64-bit prefix, so
  // eth0 is chosen for its other row, with metric 0x400 or 1024. In the second, 0x64 is 100 and
  // beats 1024.
  const Case cases[] = {
      {"the unreachable default of lo is no route",
       row("fd000000000000000000000000000000", "40", "00000100", "00000001", "eth0") +
           row(zero, "00", "00000400", "00000003", "eth0") + row(zero, "00", "ffffffff", "00200200", "lo"),
       "eth0"},
      {"metrics compare as hexadecimal numbers",
       row(zero, "00", "00000400", "00000003", "wlp2s0") + row(zero, "00", "00000064", "00000003", "enp3s0"), "enp3s0"},
      {"only a zero prefix is a default route", row(zero, "40", "00000001", "00000003", "eth0"), std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinuxNetworkSnapshotSource::defaultIPv6RouteInterface(c.text), c.device) << c.name;
  }
}

TEST(LinuxNetworkSnapshotSourceTest, HardwareOfDevices) {
  TemporaryTree tree;
  // Lays out a device folder with its type file and empty subfolders, so for those entries only
  // their presence can affect the result.
  auto device = [&](const std::string& name, const char* type, std::initializer_list<const char*> entries) {
    tree.write(name + "/type", std::string(type) + "\n");
    for (const char* entry : entries) tree.makeDirectory(name + "/" + entry);
  };
  device("enp3s0", "1", {"device"});
  device("wlp2s0", "1", {"device", "phy80211"});
  device("wlan0", "1", {"device", "wireless"});
  device("docker0", "1", {"bridge"});
  device("br-5f2a", "1", {"bridge", "device"});
  device("veth1a2b", "1", {});
  device("tailscale0", "65534", {});
  device("wg0", "65534", {});
  device("lo", "772", {});
  device("ib0", "32", {"device"});

  struct Case {
    const char* name;
    NetworkHardware hardware;
  };
  // Ethernet needs type 1 and a "device" entry; "phy80211" or "wireless" beside them makes it
  // Wi-Fi. A "bridge" entry rules hardware out even with "device" present, as br-5f2a shows. The
  // names ".." and "" would lead to the tree's parent and to the tree itself, which are folders
  // but not devices.
  const Case cases[] = {
      {"enp3s0", NetworkHardware::ethernet}, {"wlp2s0", NetworkHardware::wifi},   {"wlan0", NetworkHardware::wifi},
      {"docker0", NetworkHardware::none},    {"br-5f2a", NetworkHardware::none},  {"veth1a2b", NetworkHardware::none},
      {"tailscale0", NetworkHardware::none}, {"wg0", NetworkHardware::none},      {"lo", NetworkHardware::none},
      {"ib0", NetworkHardware::none},        {"missing0", NetworkHardware::none}, {"..", NetworkHardware::none},
      {"", NetworkHardware::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinuxNetworkSnapshotSource::hardwareOf(tree.root(), c.name), c.hardware) << c.name;
  }
}

TEST(LinuxNetworkSnapshotSourceTest, PrettyHostName) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
  };
  // Quotes of either kind are removed and an escaped quote inside them becomes a plain one. An
  // empty value counts as no name, and a commented-out assignment is not read.
  const Case cases[] = {
      {"PRETTY_HOSTNAME=\"Studio Mac\"\nICON_NAME=computer-laptop\n", "Studio Mac"},
      {"ICON_NAME=computer\nPRETTY_HOSTNAME='Lab'\n", "Lab"},
      {"PRETTY_HOSTNAME=Desk", "Desk"},
      {"PRETTY_HOSTNAME=\"Ada's \\\"big\\\" box\"\n", "Ada's \"big\" box"},
      {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
      {"# PRETTY_HOSTNAME=Old\nCHASSIS=desktop\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LinuxNetworkSnapshotSource::prettyHostName(c.text), c.name) << c.text;
}

TEST(LinuxNetworkSnapshotSourceTest, PrimaryInterfaceAndComputerNameFromTheirFiles) {
  TemporaryTree tree;
  LinuxNetworkSnapshotSource::Paths paths{tree.root() / "proc/net", tree.root() / "sys/class/net",
                                          tree.root() / "etc/machine-info"};
  LinuxNetworkSnapshotSource source(paths);

  // None of the files exist yet. The snapshot must still come back, with these fields empty.
  auto snapshot = source.snapshot();
  EXPECT_FALSE(snapshot.primaryInterface);
  EXPECT_FALSE(snapshot.computerName);

  const std::string zero = "00000000000000000000000000000000";
  tree.write("proc/net/ipv6_route",
             zero + " 00 " + zero + " 00 " + zero + " 00000400 00000001 00000000 00000003 wlp2s0\n");
  // With only a header here there is no IPv4 default route, so the name has to come from the IPv6
  // table.
  tree.write("proc/net/route", std::string(kRouteHeader));
  tree.write("etc/machine-info", "PRETTY_HOSTNAME=\"Ada's Desk\"\n");
  // The same source object is asked again, so it must read the files at each snapshot and not keep
  // what it found earlier.
  snapshot = source.snapshot();
  EXPECT_EQ(snapshot.primaryInterface, "wlp2s0");
  EXPECT_EQ(snapshot.computerName, "Ada's Desk");

  // The IPv6 default route stays in place, yet the device of the new IPv4 default is expected.
  tree.write("proc/net/route",
             std::string(kRouteHeader) + "enp3s0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
  EXPECT_EQ(source.snapshot().primaryInterface, "enp3s0");
}

}  // namespace
}  // namespace quillmere
