#pragma once

// What a concern may read of the stream and of who watches it, and no way to change either: the
// host answers from its published stream and server status, a concern's test from its own values.

#include <cstdint>
#include <functional>

namespace quillmere {

struct StreamStateView {
  std::function<bool()> isStreamRunning;
  // Phones connected to the running server; none while it is not online.
  std::function<std::int64_t()> connectedClientCount;

  bool hasConnectedClient() const { return connectedClientCount() > 0; }
};

}  // namespace quillmere
