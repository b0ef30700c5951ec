#include "streaming/ConnectionLimits.h"

#include <algorithm>
#include <map>

namespace quillmere {

std::vector<std::string> connectionsToEvict(const std::vector<UnauthenticatedConnection>& connections,
                                            const std::string& newAddress, const ConnectionLimits& limits) {
  std::vector<const UnauthenticatedConnection*> remaining;
  for (const auto& connection : connections) remaining.push_back(&connection);
  std::vector<std::string> evicted;

  auto oldestEvictableOf = [&](const std::string& address) {
    auto oldest = remaining.end();
    for (auto it = remaining.begin(); it != remaining.end(); ++it) {
      if ((*it)->evictable && (*it)->address == address && (oldest == remaining.end() || (*it)->serial < (*oldest)->serial)) {
        oldest = it;
      }
    }
    return oldest;
  };
  auto countOf = [&](const std::string& address) {
    return static_cast<std::size_t>(std::count_if(remaining.begin(), remaining.end(),
                                                  [&](const auto* connection) { return connection->address == address; }));
  };
  auto evict = [&](auto it) {
    evicted.push_back((*it)->id);
    remaining.erase(it);
  };

  while (countOf(newAddress) > limits.maximumUnauthenticatedConnectionsPerAddress) {
    auto oldest = oldestEvictableOf(newAddress);
    if (oldest == remaining.end()) break;
    evict(oldest);
  }

  while (remaining.size() > limits.maximumUnauthenticatedConnections) {
    std::map<std::string, std::size_t> counts;
    for (const auto* connection : remaining) ++counts[connection->address];
    auto chosen = remaining.end();
    std::size_t chosenCount = 0;
    for (const auto& [address, count] : counts) {
      auto candidate = oldestEvictableOf(address);
      if (candidate == remaining.end()) continue;
      if (chosen == remaining.end() || count > chosenCount ||
          (count == chosenCount && (*candidate)->serial < (*chosen)->serial)) {
        chosen = candidate;
        chosenCount = count;
      }
    }
    if (chosen == remaining.end()) break;
    evict(chosen);
  }
  return evicted;
}

std::string addressOfEndpoint(const std::string& endpoint) {
  auto colon = endpoint.rfind(':');
  return colon == std::string::npos ? endpoint : endpoint.substr(0, colon);
}

}  // namespace quillmere
