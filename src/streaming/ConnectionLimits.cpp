/*
 * Decides which new connections are refused and which unauthenticated ones are closed, and derives
 * the key under which a peer is counted. Admitting a connection updates its address's bucket;
 * knocking reads that same bucket, and its figure ranks addresses when the total cap is exceeded.
 * Times given to the limiter must come from one steady clock, since refilling and fading are both
 * measured from the bucket's last update.
 */
#include "streaming/ConnectionLimits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <tuple>

namespace quillmere {

std::vector<std::string> connectionsToEvict(const std::vector<UnauthenticatedConnection>& connections,
                                            const std::string& newAddress, const ConnectionLimits& limits) {
  // Evicted entries are dropped from this working list, so later counts see them as gone. It
  // points into `connections`, which must stay unchanged meanwhile.
  std::vector<const UnauthenticatedConnection*> remaining;
  for (const auto& connection : connections) remaining.push_back(&connection);
  std::vector<std::string> evicted;

  auto oldestEvictableOf = [&](const std::string& address) {
    auto oldest = remaining.end();
    for (auto it = remaining.begin(); it != remaining.end(); ++it) {
      if ((*it)->evictable && (*it)->address == address &&
          (oldest == remaining.end() || (*it)->serial < (*oldest)->serial)) {
        oldest = it;
      }
    }
    return oldest;
  };
  auto countOf = [&](const std::string& address) {
    return static_cast<std::size_t>(std::count_if(remaining.begin(), remaining.end(), [&](const auto* connection) {
      return connection->address == address;
    }));
  };
  auto evict = [&](auto it) {
    evicted.push_back((*it)->id);
    remaining.erase(it);
  };

  while (countOf(newAddress) > limits.maximumUnauthenticatedConnectionsPerAddress) {
    auto oldest = oldestEvictableOf(newAddress);
    // When only connections held for approval are left, the address stays over its cap instead of
    // the loop running forever.
    if (oldest == remaining.end()) break;
    evict(oldest);
  }

  while (remaining.size() > limits.maximumUnauthenticatedConnections) {
    // Recounted for each eviction: with a total cap of 3 and equal knocking, addresses holding 3
    // and 2 first lose one from the larger, and the tie at 2 each goes to the older candidate.
    std::map<std::string, std::size_t> counts;
    for (const auto* connection : remaining) ++counts[connection->address];
    auto chosen = remaining.end();
    // Knocking and count rank up; an older candidate ranks up among equals.
    auto rank = [&](auto candidate) {
      // Tuples compare from left to right; subtracting the serial from the maximum makes a
      // smaller, older serial rank higher.
      return std::make_tuple((*candidate)->knocking, counts[(*candidate)->address],
                             std::numeric_limits<std::uint64_t>::max() - (*candidate)->serial);
    };
    for (const auto& [address, count] : counts) {
      auto candidate = oldestEvictableOf(address);
      if (candidate == remaining.end()) continue;
      if (chosen == remaining.end() || rank(candidate) > rank(chosen)) chosen = candidate;
    }
    if (chosen == remaining.end()) break;
    evict(chosen);
  }
  return evicted;
}

namespace {
// The table is swept for refilled buckets only once it has grown past twice what the last sweep
// left, and never below this, so that a sweep costs no more than the admissions that led to it.
constexpr std::size_t kFirstRateSweep = 256;
// Knocking fades at the pace of a phone that tries again and again.
constexpr double kPhoneConnectionsPerSecond = 1;
}  // namespace

ConnectionRateLimiter::ConnectionRateLimiter(const ConnectionLimits& limits)
    : burst_(std::max(1.0, limits.connectionBurstPerAddress)),
      rate_(limits.connectionsPerSecondPerAddress),
      sweepAt_(kFirstRateSweep) {}

double ConnectionRateLimiter::refilled(const Bucket& bucket, double now) const {
  // A clock that steps back adds nothing. With a burst of 32 and a rate of 16, an empty bucket
  // holds 8 after half a second and is full after two.
  return std::min(burst_, bucket.tokens + std::max(0.0, now - bucket.time) * rate_);
}

double ConnectionRateLimiter::faded(const Bucket& bucket, double now) {
  return std::max(0.0, bucket.knocks - std::max(0.0, now - bucket.time) * kPhoneConnectionsPerSecond);
}

bool ConnectionRateLimiter::admit(const std::string& address, double now) {
  // Returns before any bucket is made, which is why knocking stays 0 without a rate.
  if (!(rate_ > 0)) return true;
  auto [found, added] = buckets_.try_emplace(address, Bucket{burst_, 0, now});
  Bucket& bucket = found->second;
  bucket.tokens = refilled(bucket, now);
  // Refused attempts count as knocks too, though they take no token.
  bucket.knocks = std::min(burst_, faded(bucket, now) + 1);
  // Has to follow the refill and the fade, which both need the previous time.
  bucket.time = now;
  const bool admitted = bucket.tokens >= 1;
  if (admitted) bucket.tokens -= 1;
  // The entry just added survives the sweep, as its knock still counts 1.
  if (added && buckets_.size() > sweepAt_) forgetRefilled(now);
  return admitted;
}

std::size_t ConnectionRateLimiter::knocking(const std::string& address, double now) const {
  auto found = buckets_.find(address);
  if (found == buckets_.end()) return 0;
  // Three knocks fade to 2.5 in half a second; less the one a phone is allowed, 1.5 is cut to 1.
  return static_cast<std::size_t>(std::max(0.0, faded(found->second, now) - 1));
}

void ConnectionRateLimiter::forgetRefilled(double now) {
  std::erase_if(buckets_, [&](const auto& entry) {
    // Such an entry equals the one admit would create afresh, so forgetting it changes no
    // decision.
    return refilled(entry.second, now) >= burst_ && faded(entry.second, now) <= 0;
  });
  // With 300 entries left the next sweep waits for more than 600; with 100 left, for more than
  // 256.
  sweepAt_ = std::max(kFirstRateSweep, 2 * buckets_.size());
}

std::string addressOfEndpoint(const std::string& endpoint) {
  auto colon = endpoint.rfind(':');
  return colon == std::string::npos ? endpoint : endpoint.substr(0, colon);
}

std::string peerOfAddress(const std::string& address) {
  const auto percent = address.find('%');
  // inet_pton takes no zone, so it is cut off first; without a percent sign the whole text is
  // kept.
  const std::string bare = address.substr(0, percent);
  std::array<unsigned char, 16> bytes{};
  // Plain IPv4 text does not parse as IPv6 and leaves here unchanged.
  if (::inet_pton(AF_INET6, bare.c_str(), bytes.data()) != 1) return address;
  constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = {};
  // The last four bytes are written as IPv4, giving the same key as the plain form.
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
    ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
    return text;
  }
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  // The zone stays in the key because the same link-local prefix exists on every interface.
  return std::string(text) + (percent == std::string::npos ? "" : address.substr(percent)) + "/64";
}

}  // namespace quillmere
