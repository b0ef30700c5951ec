/*
 * Turns a snapshot of the network into an ordered list of addresses at which this computer may be
 * reached. The interfaces are indexed by name, the usable IPv4 addresses are filtered and sorted,
 * and each is then classed by its leading numbers and its interface. The list runs from Tailscale
 * addresses through local-network ones and the host name to other private addresses. Addresses
 * outside those ranges are left out.
 */
#include "pairing/HostNetworkAddressService.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/Utf8.h"

namespace quillmere {
namespace {

// An address that passed the filter, with the interface it was first listed under.
struct InterfaceAddress {
  std::string name;
  std::string address;
};

using InterfaceTable = std::map<std::string, NetworkInterfaceInfo, std::less<>>;

constexpr std::size_t kMaxTailscaleHints = 2;
// The largest value, so an interface without a usable number sorts behind the numbered ones.
constexpr std::uint64_t kUnranked = std::numeric_limits<std::uint64_t>::max();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A piece such as "+7" or "-3" reads as a number too; what is not a number is left out.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  // std::from_chars accepts a minus sign but not a plus, so the plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Reached with a number too large for 64 bits, which then counts as no number.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first two numbers of a dotted IPv4 text, when it holds exactly four.
std::optional<std::pair<std::int64_t, std::int64_t>> leadingOctets(std::string_view address) {
  std::int64_t numbers[4] = {};
  std::size_t count = 0;
  // Pieces that are empty or not numbers are skipped without being counted, so "10..0.0.5" still
  // holds four numbers. "10.0.0" holds three and gives nothing, and a fifth number ends the search
  // at once.
  while (true) {
    auto dot = address.find('.');
    auto piece = address.substr(0, dot);
    if (!piece.empty()) {
      if (auto number = decimalInteger(piece)) {
        if (count == 4) return std::nullopt;
        numbers[count++] = *number;
      }
    }
    if (dot == std::string_view::npos) break;
    address.remove_prefix(dot + 1);
  }
  if (count != 4) return std::nullopt;
  return std::pair{numbers[0], numbers[1]};
}

bool isTailscaleAddress(std::string_view address) {
  auto octets = leadingOctets(address);
  return octets && octets->first == 100 && octets->second >= 64 && octets->second <= 127;
}

// The three private IPv4 ranges: 10, 172.16 to 172.31, and 192.168. An address starting 172.31 is
// in, one starting 172.32 is out.
bool isPrivateNetworkAddress(std::string_view address) {
  auto octets = leadingOctets(address);
  if (!octets) return false;
  auto [first, second] = *octets;
  return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

// A run of digits starting at `from`, without its leading zeros (but keeping a lone "0").
std::string_view digitRun(std::string_view text, std::size_t from, std::size_t& end) {
  // The caller passes the same variable as start and end. The start is a copy, so moving the end
  // leaves it intact while the caller's cursor advances past the run.
  end = from;
  while (end < text.size() && isDigit(text[end])) ++end;
  while (from + 1 < end && text[from] == '0') ++from;
  return text.substr(from, end - from);
}

// Finder order: digit runs compare by value (en2 before en10), letters without regard to case.
bool finderOrderLess(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      auto digitsA = digitRun(a, i, i);
      auto digitsB = digitRun(b, j, j);
      // Without leading zeros the longer run is the larger number: "10" has two digits and "2" has
      // one, so en2 comes first. Runs of equal length compare correctly as text, and no conversion
      // can overflow.
      if (digitsA.size() != digitsB.size()) return digitsA.size() < digitsB.size();
      if (digitsA != digitsB) return digitsA < digitsB;
      continue;
    }
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // may hold.
    auto lowerA = std::tolower(static_cast<unsigned char>(a[i]));
    auto lowerB = std::tolower(static_cast<unsigned char>(b[j]));
    if (lowerA != lowerB) return lowerA < lowerB;
    ++i;
    ++j;
  }
  // When only one name has run out, it is a prefix of the other in this order and goes first.
  if ((i < a.size()) != (j < b.size())) return j < b.size();
  // Names equal in Finder order ("en01" and "en1") still need one fixed order.
  return a < b;
}

InterfaceTable interfaceTable(const NetworkSnapshot& snapshot) {
  InterfaceTable table;
  // If a name is listed twice, the later entry wins.
  for (const auto& interface : snapshot.interfaces) table.insert_or_assign(interface.name, interface);
  return table;
}

std::vector<InterfaceAddress> interfaceAddresses(const NetworkSnapshot& snapshot, const InterfaceTable& interfaces) {
  std::vector<InterfaceAddress> kept;
  for (const auto& entry : snapshot.addresses) {
    if (entry.family != NetworkAddressFamily::ipv4 || entry.address.empty()) continue;
    auto interface = interfaces.find(entry.interfaceName);
    // An address whose interface is not in the table is dropped like one on an interface that is
    // down or loopback.
    if (interface == interfaces.end() || !interface->second.isUp || interface->second.isLoopback) continue;
    // Duplicates go before the sort, so a repeated address keeps the interface listed first in the
    // snapshot.
    bool seen = std::any_of(kept.begin(), kept.end(),
                            [&](const InterfaceAddress& k) { return k.address == entry.address; });
    if (!seen) kept.push_back({entry.interfaceName, entry.address});
  }
  // Stable, so several addresses on one interface keep their snapshot order.
  std::stable_sort(kept.begin(), kept.end(), [](const InterfaceAddress& a, const InterfaceAddress& b) {
    return finderOrderLess(a.name, b.name);
  });
  return kept;
}

std::optional<std::string> localHostName(const NetworkSnapshot& snapshot) {
  // The process host name is preferred; the computer name is tried when the first is absent, blank
  // or contains a space.
  for (const auto& candidate : {snapshot.processHostName, snapshot.computerName}) {
    if (!candidate) continue;
    auto name = trimWhitespaceAndNewlines(*candidate);
    // The suffix is six characters long, so "studio.local" becomes "studio". A bare ".local"
    // becomes empty and falls through to the next candidate.
    if (name.ends_with(".local")) name.resize(name.size() - 6);
    if (!name.empty() && name.find(' ') == std::string::npos) return name;
  }
  return std::nullopt;
}

// Where an interface ranks among the local-network interfaces, or nothing when it is not one.
std::optional<std::uint64_t> localNetworkRank(LanInterfaceRule rule, const std::string& name,
                                              const InterfaceTable& interfaces,
                                              const std::optional<std::string>& primaryInterface) {
  if (rule == LanInterfaceRule::physicalDevices) {
    auto interface = interfaces.find(name);
    if (interface == interfaces.end()) return std::nullopt;
    // The interface of the default route is where this computer meets its network, whatever
    // carries it: a bridge for virtual machines, a bond, a VLAN.
    if (interface->second.hardware == NetworkHardware::none && name != primaryInterface) return std::nullopt;
    // An index of 0 ranks last here, where plain sorting would put it first.
    return interface->second.index == 0 ? kUnranked : interface->second.index;
  }
  std::string_view digits(name);
  // Under the other rule the name alone decides: en0 ranks 0 and en12 ranks 12, while "en" and
  // "enp3s0" are not local.
  if (!digits.starts_with("en") || digits.size() == 2) return std::nullopt;
  digits.remove_prefix(2);
  if (!std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Digits too many for 64 bits still make a local interface, but one ranked last.
  return error == std::errc() && end == digits.data() + digits.size() ? number : kUnranked;
}

std::vector<HostConnectionHint> rankHints(std::uint16_t port, const std::vector<InterfaceAddress>& addresses,
                                          const InterfaceTable& interfaces, LanInterfaceRule rule,
                                          const std::optional<std::string>& primaryInterface,
                                          const std::optional<std::string>& hostName) {
  auto hint = [&](HostConnectionHint::Kind kind, const InterfaceAddress& entry) {
    HostConnectionHint result{kind, entry.address, port, entry.name, std::nullopt};
    if (auto interface = interfaces.find(entry.name); interface != interfaces.end()) {
      result.interfaceDisplayName = interface->second.displayName;
    }
    return result;
  };

  std::vector<HostConnectionHint> tailscale;
  // The key puts the primary interface first, since false sorts before true, then the lower rank,
  // then the address text so that ties have a fixed order. Without a primary interface the first
  // part is true throughout and rank decides.
  std::vector<std::pair<std::tuple<bool, std::uint64_t, std::string>, HostConnectionHint>> local;
  std::vector<HostConnectionHint> other;
  for (const auto& entry : addresses) {
    if (isTailscaleAddress(entry.address)) {
      // The limit is tested inside this branch, so a third Tailscale address is dropped and not
      // classed as something else. Those kept are the first in Finder order of interface name.
      if (tailscale.size() < kMaxTailscaleHints) tailscale.push_back(hint(HostConnectionHint::Kind::tailscale, entry));
    } else if (isPrivateNetworkAddress(entry.address)) {
      if (auto rank = localNetworkRank(rule, entry.name, interfaces, primaryInterface)) {
        local.push_back({{entry.name != primaryInterface, *rank, entry.address},
                         hint(HostConnectionHint::Kind::localNetwork, entry)});
      } else {
        other.push_back(hint(HostConnectionHint::Kind::otherNetwork, entry));
      }
    }
  }
  // Compares the keys alone, so the hints need no order of their own.
  std::sort(local.begin(), local.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<HostConnectionHint> hints = std::move(tailscale);
  for (auto& entry : local) hints.push_back(std::move(entry.second));
  if (hostName) hints.push_back({HostConnectionHint::Kind::hostname, *hostName, port, std::nullopt, std::nullopt});
  for (auto& entry : other) hints.push_back(std::move(entry));
  return hints;
}

}  // namespace

HostNetworkAddressService::HostNetworkAddressService(NetworkSnapshotSource& source) : source_(source) {}

std::vector<HostConnectionHint> HostNetworkAddressService::connectionHints(std::uint16_t port) const {
  // One snapshot serves every step, so addresses, interfaces and the primary interface come from
  // the same reading.
  auto snapshot = source_.snapshot();
  auto interfaces = interfaceTable(snapshot);
  return rankHints(port, interfaceAddresses(snapshot, interfaces), interfaces, snapshot.lanInterfaceRule,
                   snapshot.primaryInterface, localHostName(snapshot));
}

}  // namespace quillmere
