#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere {

// One authenticated client as the window lists it; `id` is its connection id.
struct ConnectedFrameClient {
  std::string id;
  std::string displayName;
  std::string symbolName;

  bool operator==(const ConnectedFrameClient&) const = default;
};

// The stream server's status as the coordinator and the window see it. Only the members of the
// status's own kind carry meaning; the others stay at their defaults, so equality works as a whole.
struct FrameServerStatus {
  enum class Kind { online, failed, offline };

  Kind kind = Kind::offline;
  std::uint16_t port = 0;                     // online
  std::vector<ConnectedFrameClient> clients;  // online
  std::string failureText;                    // failed

  static FrameServerStatus online(std::uint16_t port, std::vector<ConnectedFrameClient> clients);
  static FrameServerStatus failed(std::string text);
  static FrameServerStatus offline();

  // The line the window shows for this status.
  std::string description() const;

  bool operator==(const FrameServerStatus&) const = default;
};

// Sorts clients by display name, case-insensitively, for the status's client list.
void sortConnectedFrameClients(std::vector<ConnectedFrameClient>& clients);

}  // namespace quillmere
