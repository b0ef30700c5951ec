// Writing packets to connections, and the publish operations with the packets kept for replay.

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/Localized.h"
#include "base/SystemLog.h"
#include "streaming/RemoteFrameStreamServer.h"

namespace quillmere {

// Turns packets into bytes for a connection and counts them in that connection's outbox until the
// transport reports them sent. Sealed state packets can wait in the outbox while the client is
// behind; other packets first push out whatever is held. Each completed send lets more held
// packets go, then checks the limits on waiting bytes and stall time, which remove a connection
// that falls too far behind. The publish operations post a task that builds its packet and sends
// it through these same paths, some keeping the packet in a stored slot as well.
void RemoteFrameStreamServer::sendPacket(const Packet& packet, const std::string& id, bool seal) {
  auto kind = ConnectionOutbox::kindOf(packet);
  if (seal && kind && carriesState(*kind)) {
    // It may have to wait, so it needs a life of its own.
    sendPacket(std::make_shared<const Packet>(packet), id, seal);
    return;
  }
  auto found = connections_.find(id);
  if (found == connections_.end() || !found->second) {
    forgetVanishedConnection(id);
    return;
  }
  // Only a connection closing after a stop has lost its box; sealed packets never leave in clear.
  if (seal && !sessionCrypto_.contains(id)) return;
  // State packets held back go first, so that the client sees every packet in publishing order.
  if (!handHeldPackets(id, true)) return;
  if (handOver(packet, id, seal)) enforceOutboxLimits(id);
}

// Sends back to the other overload exactly the packets which that one does not forward here, so
// the two cannot call each other forever.
void RemoteFrameStreamServer::sendPacket(const SharedPacket& packet, const std::string& id, bool seal) {
  auto kind = ConnectionOutbox::kindOf(*packet);
  if (!seal || !kind || !carriesState(*kind)) {
    sendPacket(*packet, id, seal);
    return;
  }
  auto found = connections_.find(id);
  if (found == connections_.end() || !found->second) {
    forgetVanishedConnection(id);
    return;
  }
  if (!sessionCrypto_.contains(id)) return;
  // While the client is behind, a newer state packet takes the place of the waiting one.
  ConnectionOutbox& outbox = outboxes_[id];
  // Held bytes count towards the limits too, so they are checked here although nothing went to the
  // transport.
  if (outbox.mustHold()) {
    outbox.hold(packet, *kind, now());
    enforceOutboxLimits(id);
    return;
  }
  if (handOver(*packet, id, seal)) enforceOutboxLimits(id);
}

// False means nothing was sent, and after a failed preparation the connection has also been
// removed. Callers must then stop working on this id.
bool RemoteFrameStreamServer::handOver(const Packet& packet, const std::string& id, bool seal) {
  auto found = connections_.find(id);
  if (found == connections_.end() || !found->second) return false;
  auto box = sessionCrypto_.find(id);
  if (seal && box == sessionCrypto_.end()) return false;
  auto bytes = prepareOutboundPacket(packet, box == sessionCrypto_.end() ? nullptr : box->second.get(), seal);
  if (!bytes) {
    removeConnection(id, localized("Could not prepare outbound stream packet."));
    return false;
  }
  // The size is read before the bytes are moved away, and the completion carries the same number
  // so that the outbox subtracts what it added.
  const std::size_t size = bytes->size();
  // Counted before the send, so a completion can never arrive for bytes the outbox does not know
  // of.
  outboxes_[id].handedOver(size, now());
  found->second->send(std::move(*bytes), [weak = weak_from_this(), id, size](std::optional<TransportError> error) {
    if (auto self = weak.lock()) self->outboundSendCompleted(id, size, error);
  });
  return true;
}

// With all set, the outbox is emptied regardless of how far behind the client is; otherwise
// takeHeld decides how much may go now. No outbox means nothing is held and counts as success.
bool RemoteFrameStreamServer::handHeldPackets(const std::string& id, bool all) {
  auto outbox = outboxes_.find(id);
  if (outbox == outboxes_.end()) return true;
  while (auto packet = outbox->second.takeHeld(all)) {
    // A failed hand-over may have removed the connection, so the loop leaves at once without
    // touching the outbox again.
    if (!handOver(**packet, id, true)) return false;
  }
  return true;
}

void RemoteFrameStreamServer::outboundSendCompleted(const std::string& id, std::size_t bytes,
                                                    const std::optional<TransportError>& error) {
  auto outbox = outboxes_.find(id);
  if (outbox != outboxes_.end()) outbox->second.sendCompleted(bytes, now());
  if (error) {
    // A closing connection is removed by its close, with the reason that close was given.
    if (!closingConnectionIDs_.contains(id)) removeConnection(id, error->description);
    return;
  }
  // The completion can arrive after the connection was removed, when there is nothing left to
  // continue.
  if (outbox == outboxes_.end() || !connections_.contains(id)) return;
  if (handHeldPackets(id, false)) enforceOutboxLimits(id);
}

void RemoteFrameStreamServer::enforceOutboxLimits(const std::string& id) {
  auto outbox = outboxes_.find(id);
  // A closing connection goes within the fallback time anyway, with the reason it was given.
  if (outbox == outboxes_.end() || closingConnectionIDs_.contains(id)) return;
  // Reaching the maximum exactly is still allowed; one byte more removes the connection.
  if (outbox->second.waitingBytes() > configuration_.limits.maximumWaitingBytes) {
    removeConnection(id, localized("Too much data waiting for the client."));
    return;
  }
  auto since = outbox->second.stalledSince();
  // A pending check is left alone, so repeated sends during one stall do not pile up timers.
  if (!since || outbox->second.stallCheck) return;
  // The delay counts from the start of the stall, not from now: stalled since 100 with a limit of
  // 10, a call at 104 waits 6 seconds.
  const double due = *since + configuration_.limits.stalledConnectionSeconds - now();
  outbox->second.stallCheck = queue_->postAfter(due, [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->checkForStall(id);
  });
}

void RemoteFrameStreamServer::checkForStall(const std::string& id) {
  auto outbox = outboxes_.find(id);
  if (outbox == outboxes_.end()) return;
  // Cleared before anything else, because enforceOutboxLimits sets no new timer while one is
  // recorded.
  outbox->second.stallCheck.reset();
  if (closingConnectionIDs_.contains(id)) return;
  auto since = outbox->second.stalledSince();
  if (!since) return;
  // With a limit of 10, a stall that began at 100 is checked at 110. If the start has moved to 107
  // by then, only 3 seconds have passed and the next check comes 7 seconds later.
  if (now() - *since >= configuration_.limits.stalledConnectionSeconds) {
    removeConnection(id, localized("Client stopped taking data."));
    return;
  }
  // Data was taken meanwhile: watch again from then.
  enforceOutboxLimits(id);
}

void RemoteFrameStreamServer::broadcastPacket(const Packet& packet) {
  // Sending may remove connections, so the audience is fixed first.
  const std::vector<std::string> audience(readyConnectionIDs_.begin(), readyConnectionIDs_.end());
  for (const auto& id : audience) sendPacket(packet, id, true);
}

// Outboxes that must hold the packet share this one object, whereas the overload above copies a
// state packet once per recipient.
void RemoteFrameStreamServer::broadcastPacket(const SharedPacket& packet) {
  const std::vector<std::string> audience(readyConnectionIDs_.begin(), readyConnectionIDs_.end());
  for (const auto& id : audience) sendPacket(packet, id, true);
}

// An empty packet changes nothing, so a failed build leaves the previously stored one in place.
// Without a slot the packet is broadcast and not kept.
void RemoteFrameStreamServer::publishStored(std::optional<Packet> packet, SharedPacket* stored) {
  if (!packet) return;
  auto shared = std::make_shared<const Packet>(std::move(*packet));
  // Kept even when no connection is ready.
  if (stored) *stored = shared;
  broadcastPacket(shared);
}

RemoteHostInfoMessage RemoteFrameStreamServer::makeHostInfo() const {
  HostInfoInputs inputs = configuration_.hostInfo ? configuration_.hostInfo() : HostInfoInputs{};
  // Set last, so it overrides whatever the configured callback filled in.
  inputs.isDevelopmentBuild = developmentBuild_;
  return makeHostInfoMessage(inputs);
}

// Drops the server's references; a packet still held in an outbox lives on there.
void RemoteFrameStreamServer::clearStoredPackets() { storedPackets_.fill(nullptr); }

// Publish operations.

void RemoteFrameStreamServer::publishWallpaper(Image image) {
  postWeak([image = std::move(image)](RemoteFrameStreamServer& self) {
    self.publishStored(makeImagePacket(RemotePacketKind::wallpaper, image),
                       &self.storedPacket(RemotePacketKind::wallpaper));
  });
}

void RemoteFrameStreamServer::logPublishing(const RemoteHostSessionStatusMessage& message) const {
  systemLog(fmt::format(
      "QuillmereLockState Server publishing hostSessionStatus isScreenLocked={} inputAvailable={} readyClients={}",
      message.isScreenLocked, message.inputAvailable, readyConnectionIDs_.size()));
}

void RemoteFrameStreamServer::logPublishing(const RemoteUnlockResultMessage& message) const {
  systemLog(fmt::format("QuillmereUnlock Server publishing unlockResult status={}", caseName(message.status)));
}

void RemoteFrameStreamServer::publishAppIcon(std::string appGroupID, Bytes pngData) {
  postWeak([appGroupID = std::move(appGroupID), pngData = std::move(pngData)](RemoteFrameStreamServer& self) {
    self.publishAppIconOnQueue(appGroupID, pngData);
  });
}

void RemoteFrameStreamServer::publishAppIconOnQueue(const std::string& appGroupID, const Bytes& pngData) {
  auto packet = makeMessagePacket(RemotePacketKind::appIcon, RemoteAppIconMessage{appGroupID, pngData});
  if (!packet) return;
  // Taken over the whole packet, so any change in its content gives a new hash.
  const std::size_t hash = std::hash<std::string_view>{}(asText(*packet));
  const std::vector<std::string> audience(readyConnectionIDs_.begin(), readyConnectionIDs_.end());
  for (const auto& id : audience) {
    // Just the latest hash per group is remembered: icons A, B, A are sent three times, while A, A
    // is sent once.
    auto& delivered = deliveredAppIconHashes_[id];
    if (auto found = delivered.find(appGroupID); found != delivered.end() && found->second == hash) continue;
    // Recorded before sending, since sendPacket can remove the connection and this reference
    // should not be used after that.
    delivered[appGroupID] = hash;
    sendPacket(*packet, id, true);
  }
}

void RemoteFrameStreamServer::publishHandoffTarget(RemoteHandoffTargetMessage message, std::string connectionID) {
  postWeak([message = std::move(message), id = std::move(connectionID)](RemoteFrameStreamServer& self) {
    self.publishHandoffTargetOnQueue(message, id);
  });
}

void RemoteFrameStreamServer::publishHandoffTargetOnQueue(const RemoteHandoffTargetMessage& message,
                                                          const std::string& id) {
  // Checked when the task runs, as the connection may have gone since the call was posted.
  if (!readyConnectionIDs_.contains(id)) return;
  if (auto packet = makeMessagePacket(RemotePacketKind::handoffTarget, message)) sendPacket(*packet, id, true);
}

}  // namespace quillmere
