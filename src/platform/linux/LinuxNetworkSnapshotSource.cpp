/*
 * Takes one picture of the machine's network: interfaces and addresses first, then the hardware
 * kind of each interface, then the primary interface and the names. The pieces are gathered one
 * after another, so a change in between can leave them out of step. A source that fails leaves its
 * own part empty and the rest goes on. The static parsers work on text alone, so they need no
 * snapshot; the line and field splitters beneath them return views into that text, which must
 * outlive the views.
 */
#include "platform/linux/LinuxNetworkSnapshotSource.h"

#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "base/Localized.h"

namespace quillmere {
namespace {

// Route flags of <linux/route.h> and <linux/ipv6_route.h>.
constexpr std::uint32_t kRouteUp = 0x0001;
constexpr std::uint32_t kRouteReject = 0x0200;

// Reads to the end of the stream without asking for a size, as files under /proc report a size of
// 0.
std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad()) return std::nullopt;
  return text;
}

// Runs of blanks count as one separator, so padded columns give no empty fields. The views point
// into the text behind `line`.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> result;
  std::size_t position = 0;
  while (position < line.size()) {
    auto start = line.find_first_not_of(" \t\r\n", position);
    if (start == std::string_view::npos) break;
    auto end = line.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = line.size();
    result.push_back(line.substr(start, end - start));
    position = end;
  }
  return result;
}

// A final newline adds no line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  while (!text.empty()) {
    auto end = text.find('\n');
    result.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return result;
}

// The whole text must be one number that fits: "10x", an empty field and an overflow all give
// nothing.
template <class Integer>
std::optional<Integer> parseNumber(std::string_view text, int base) {
  Integer value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// An IPv6 destination is 32 hex digits, too wide for parseNumber, so it is checked digit by digit.
bool isAllZeroHex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
}

// Flags 0003 pass, while 0201 is up but has the reject bit set and is refused.
bool isUsableRoute(std::string_view flagsHex) {
  auto flags = parseNumber<std::uint32_t>(flagsHex, 16);
  return flags && (*flags & kRouteUp) && !(*flags & kRouteReject);
}

struct BestRoute {
  std::optional<std::string> device;
  std::uint64_t metric = 0;

  void offer(std::string_view candidate, std::uint64_t candidateMetric) {
    // The strict comparison keeps the earlier route when metrics are equal.
    if (!device || candidateMetric < metric) {
      device = std::string(candidate);
      metric = candidateMetric;
    }
  }
};

bool pathExists(const std::filesystem::path& path) {
  // With an error code passed in, a failed lookup counts as absent and does not throw.
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// getifaddrs names an IPv4 alias by its label ("eth0:1"); the device is what precedes the colon.
std::string deviceName(const char* label) {
  std::string_view name(label);
  return std::string(name.substr(0, name.find(':')));
}

std::optional<std::string> numericHost(const sockaddr* address) {
  socklen_t length = 0;
  if (address->sa_family == AF_INET) {
    length = sizeof(sockaddr_in);
  } else if (address->sa_family == AF_INET6) {
    length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  char host[NI_MAXHOST] = {};
  // NI_NUMERICHOST formats the address without asking a name server.
  if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return std::nullopt;
  return std::string(host);
}

std::optional<std::string> processHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

// Single quotes keep the text as it is, double quotes have their backslash escapes undone, and
// text without a matching pair comes back whole.
std::string unquotedValue(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
    std::string result;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      result.push_back(value[i]);
    }
    return result;
  }
  return std::string(value);
}

}  // namespace

LinuxNetworkSnapshotSource::LinuxNetworkSnapshotSource() : LinuxNetworkSnapshotSource(Paths{}) {}

LinuxNetworkSnapshotSource::LinuxNetworkSnapshotSource(Paths paths) : paths_(std::move(paths)) {}

NetworkSnapshot LinuxNetworkSnapshotSource::snapshot() {
  NetworkSnapshot snapshot;
  snapshot.lanInterfaceRule = LanInterfaceRule::physicalDevices;

  std::map<std::string, std::size_t> interfaceSlots;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_name == nullptr) continue;
      auto name = deviceName(entry->ifa_name);
      // getifaddrs lists a device once for each address, so the map keeps it to one record, whose
      // flags come from its first entry.
      if (!interfaceSlots.contains(name)) {
        interfaceSlots.emplace(name, snapshot.interfaces.size());
        NetworkInterfaceInfo info;
        info.name = name;
        info.index = if_nametoindex(name.c_str());
        info.isUp = (entry->ifa_flags & IFF_UP) != 0;
        info.isLoopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        snapshot.interfaces.push_back(std::move(info));
      }
      // The interface is recorded by now, so one without an address still appears in the snapshot.
      if (entry->ifa_addr == nullptr) continue;
      auto family = entry->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      if (auto host = numericHost(entry->ifa_addr)) {
        snapshot.addresses.push_back(
            {name, family == AF_INET ? NetworkAddressFamily::ipv4 : NetworkAddressFamily::ipv6, std::move(*host)});
      }
    }
    freeifaddrs(list);
  }

  for (auto& interface : snapshot.interfaces) {
    if (interface.isLoopback) continue;
    interface.hardware = hardwareOf(paths_.sysClassNet, interface.name);
    if (interface.hardware == NetworkHardware::wifi) interface.displayName = localized("Wi-Fi");
    if (interface.hardware == NetworkHardware::ethernet) interface.displayName = localized("Ethernet");
  }

  if (auto routes = readFile(paths_.procNet / "route")) snapshot.primaryInterface = defaultRouteInterface(*routes);
  // IPv6 routes are consulted only when IPv4 yields no default route.
  if (!snapshot.primaryInterface) {
    if (auto routes = readFile(paths_.procNet / "ipv6_route")) {
      snapshot.primaryInterface = defaultIPv6RouteInterface(*routes);
    }
  }

  snapshot.processHostName = processHostName();
  if (auto machineInfo = readFile(paths_.machineInfo)) snapshot.computerName = prettyHostName(*machineInfo);
  return snapshot;
}

std::optional<std::string> LinuxNetworkSnapshotSource::defaultRouteInterface(std::string_view procNetRoute) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT, after a header line.
  BestRoute best;
  auto all = lines(procNetRoute);
  for (std::size_t i = 1; i < all.size(); ++i) {
    auto row = fields(all[i]);
    if (row.size() < 8) continue;
    auto destination = parseNumber<std::uint32_t>(row[1], 16);
    auto mask = parseNumber<std::uint32_t>(row[7], 16);
    auto metric = parseNumber<std::uint64_t>(row[6], 10);
    // An empty optional differs from 0, so an unreadable destination or mask drops the row too. A
    // default route has both at 0; with eth0 at metric 100 and wlan0 at 600, eth0 is chosen.
    if (destination != 0u || mask != 0u || !metric || !isUsableRoute(row[3])) continue;
    best.offer(row[0], *metric);
  }
  return best.device;
}

std::optional<std::string> LinuxNetworkSnapshotSource::defaultIPv6RouteInterface(std::string_view procNetIPv6Route) {
  // Destination, prefix length, source, source prefix length, next hop, metric, reference count,
  // use, flags, device; no header line.
  BestRoute best;
  for (auto line : lines(procNetIPv6Route)) {
    auto row = fields(line);
    if (row.size() < 10) continue;
    auto prefixLength = parseNumber<std::uint32_t>(row[1], 16);
    // This table writes its metric in hex, unlike the IPv4 one: 00000400 is 1024.
    auto metric = parseNumber<std::uint64_t>(row[5], 16);
    // An entry with flags 00200200 is dropped: it lacks the up bit and carries the reject bit.
    if (!isAllZeroHex(row[0]) || prefixLength != 0u || !metric || !isUsableRoute(row[8])) continue;
    best.offer(row[9], *metric);
  }
  return best.device;
}

NetworkHardware LinuxNetworkSnapshotSource::hardwareOf(const std::filesystem::path& sysClassNet,
                                                       const std::string& name) {
  // The name becomes a single path component, so one that could lead out of sysClassNet is turned
  // away.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return NetworkHardware::none;
  auto directory = sysClassNet / name;
  auto type = readFile(directory / "type");
  if (!type) return NetworkHardware::none;
  auto typeFields = fields(*type);
  // Wi-Fi devices report the Ethernet type as well, so this test lets both through and the
  // wireless folders tell them apart below. An unreadable number compares unequal and ends here.
  if (typeFields.empty() || parseNumber<int>(typeFields.front(), 10) != ARPHRD_ETHER) return NetworkHardware::none;
  // Bridges, veth pairs, docker networks, macvlans and bonds have no bus device behind them.
  if (!pathExists(directory / "device") || pathExists(directory / "bridge")) return NetworkHardware::none;
  if (pathExists(directory / "wireless") || pathExists(directory / "phy80211")) return NetworkHardware::wifi;
  return NetworkHardware::ethernet;
}

std::optional<std::string> LinuxNetworkSnapshotSource::prettyHostName(std::string_view machineInfo) {
  constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
  std::optional<std::string> result;
  for (auto line : lines(machineInfo)) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.starts_with(kKey)) continue;
    auto value = unquotedValue(line.substr(kKey.size()));
    // A later line replaces an earlier one, and an empty value clears it: PRETTY_HOSTNAME="Desk"
    // followed by a bare PRETTY_HOSTNAME= gives nothing.
    result = value.empty() ? std::nullopt : std::optional(std::move(value));
  }
  return result;
}

}  // namespace quillmere
