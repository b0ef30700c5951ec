#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "base/Executor.h"
#include "streaming/RemotePackets.h"

namespace quillmere {

// What waits to leave for one connection: bytes given to the transport whose send has not
// completed, and packets of the kinds that carry state, held back while the transport already
// has enough for this client. A held packet is sealed only when it is given to the transport,
// so a newer one of its kind can take its place and the session's sequence numbers stay in
// order. Keeps the accounting only; the server does the sending.
class ConnectionOutbox {
 public:
  // Beyond this much given to the transport and not yet sent, state packets are held back.
  static constexpr std::size_t kHandOffBytes = 256 * 1024;

  // The kind byte of a built packet, if it has one.
  static std::optional<RemotePacketKind> kindOf(const Packet& packet);

  // Whether a state packet has to wait rather than go to the transport now.
  bool mustHold() const { return !held_.empty() || handedBytes_ >= kHandOffBytes; }
  // Holds a state packet, in place of a held one of its kind (keeping that one's turn).
  void hold(SharedPacket packet, RemotePacketKind kind, double now);
  // The next held packet when there is room for it (every held one with `all`), taken out.
  std::optional<SharedPacket> takeHeld(bool all);

  void handedOver(std::size_t bytes, double now);
  // A send completed: the client took data.
  void sendCompleted(std::size_t bytes, double now);

  std::size_t waitingBytes() const { return handedBytes_ + heldBytes_; }
  // Since when data has waited without any of it being taken; nothing while none waits.
  std::optional<double> stalledSince() const;

  // The pending check of the stall rule, if one is scheduled.
  std::optional<TaskHandle> stallCheck;

 private:
  struct Held {
    SharedPacket packet;
    RemotePacketKind kind;
  };

  void noteWaitingFrom(double now);

  std::vector<Held> held_;
  std::size_t heldBytes_ = 0;
  std::size_t handedBytes_ = 0;
  double progressTime_ = 0;
};

}  // namespace quillmere
