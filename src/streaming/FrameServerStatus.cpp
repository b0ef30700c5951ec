/*
 * Builds the three kinds of server status, words them for the window and orders the client list.
 * The factories fill in just what their kind uses, on top of a default status that is already
 * offline.
 */
#include "streaming/FrameServerStatus.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/Localized.h"
#include "base/Utf8.h"

namespace quillmere {

FrameServerStatus FrameServerStatus::online(std::uint16_t port, std::vector<ConnectedFrameClient> clients) {
  FrameServerStatus status;
  status.kind = Kind::online;
  status.port = port;
  status.clients = std::move(clients);
  return status;
}

FrameServerStatus FrameServerStatus::failed(std::string text) {
  FrameServerStatus status;
  status.kind = Kind::failed;
  status.failureText = std::move(text);
  return status;
}

FrameServerStatus FrameServerStatus::offline() { return FrameServerStatus{}; }

std::string FrameServerStatus::description() const {
  switch (kind) {
    case Kind::online:
      if (clients.empty()) {
        return fmt::format("{}{}{}", localized("Listening on port "), port,
                           localized(". Use Connect to Mac on cellular or Tailscale."));
      }
      // One client gives " iPhone connection" and two give " iPhone connections"; the full stop is
      // appended after formatting.
      return fmt::format("{}{}{}{}{}", clients.size(), localized(" iPhone connection"), clients.size() == 1 ? "" : "s",
                         localized(" on port "), port) +
             ".";
    case Kind::failed:
      return failureText;
    case Kind::offline:
      return localized("The stream service is not running.");
  }
  // Every named kind has returned by now; this serves a value outside the enumeration.
  return {};
}

void sortConnectedFrameClients(std::vector<ConnectedFrameClient>& clients) {
  std::vector<std::pair<std::string, ConnectedFrameClient>> keyed;
  keyed.reserve(clients.size());
  // Each name is lowercased once rather than at every comparison. The key is complete before
  // emplace_back moves the client, and its name with it, into the pair.
  for (auto& client : clients) keyed.emplace_back(lowercased(client.displayName), std::move(client));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  clients.clear();
  for (auto& entry : keyed) clients.push_back(std::move(entry.second));
}

}  // namespace quillmere
