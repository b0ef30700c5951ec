/*
 * Counts the bytes one connection has waiting, with the transport or held back, and keeps at most
 * one held packet per kind. What takeHeld returns has left the count, so the caller reports it
 * again through handedOver, and through sendCompleted once it is sent.
 */
#include "streaming/ConnectionOutbox.h"

#include <algorithm>
#include <utility>

namespace quillmere {

std::optional<RemotePacketKind> ConnectionOutbox::kindOf(const Packet& packet) {
  // The kind is the fifth byte, so a shorter packet has none.
  if (packet.size() < 5 || packet[4] > kLastRemotePacketKind) return std::nullopt;
  return static_cast<RemotePacketKind>(packet[4]);
}

void ConnectionOutbox::noteWaitingFrom(double now) {
  // Data that starts to wait has not been refused yet: the client had nothing to take before.
  if (waitingBytes() == 0) progressTime_ = now;
}

void ConnectionOutbox::hold(SharedPacket packet, RemotePacketKind kind, double now) {
  // Must run before the counts change, as only a total of zero restarts the stall clock.
  noteWaitingFrom(now);
  const std::size_t size = packet->size();
  auto same = std::find_if(held_.begin(), held_.end(), [kind](const Held& held) { return held.kind == kind; });
  if (same != held_.end()) {
    // Replacing a held 100-byte packet with one of 40 lowers the total by 60.
    heldBytes_ -= same->packet->size();
    same->packet = std::move(packet);
  } else {
    held_.push_back({std::move(packet), kind});
  }
  heldBytes_ += size;
}

std::optional<SharedPacket> ConnectionOutbox::takeHeld(bool all) {
  if (held_.empty() || (!all && handedBytes_ >= kHandOffBytes)) return std::nullopt;
  SharedPacket packet = std::move(held_.front().packet);
  held_.erase(held_.begin());
  heldBytes_ -= packet->size();
  return packet;
}

void ConnectionOutbox::handedOver(std::size_t bytes, double now) {
  noteWaitingFrom(now);
  handedBytes_ += bytes;
}

void ConnectionOutbox::sendCompleted(std::size_t bytes, double now) {
  handedBytes_ -= std::min(bytes, handedBytes_);
  progressTime_ = now;
}

std::optional<double> ConnectionOutbox::stalledSince() const {
  if (waitingBytes() == 0) return std::nullopt;
  return progressTime_;
}

}  // namespace quillmere
