// Orderly ends of connections: superseding, a final packet and then the close, disconnecting a
// device, and stopping the whole server.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/Localized.h"
#include "streaming/RemoteFrameStreamServer.h"

namespace quillmere {

// What `stop` with wait blocks on: the stop body having run, and the final packets sent under
// it having left (or given up).
struct RemoteFrameStreamServer::CloseGroup {
  std::mutex mutex;
  std::condition_variable changed;
  int outstanding = 0;
  bool bodyDone = false;

  void enter() {
    std::lock_guard lock(mutex);
    ++outstanding;
  }
  void leave() {
    {
      std::lock_guard lock(mutex);
      --outstanding;
    }
    changed.notify_all();
  }
  void finishBody() {
    {
      std::lock_guard lock(mutex);
      bodyDone = true;
    }
    changed.notify_all();
  }
  bool isBodyDone() {
    std::lock_guard lock(mutex);
    return bodyDone;
  }
  bool isEmpty() {
    std::lock_guard lock(mutex);
    return outstanding <= 0;
  }
  void waitForBody(double seconds) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return bodyDone; });
  }
  void waitUntilEmpty(double seconds) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return outstanding <= 0; });
  }
};

// Makes one final-packet close happen once, whichever of the send completion and the fallback
// timer comes first.
struct RemoteFrameStreamServer::ConnectionCloseCompletion {
  explicit ConnectionCloseCompletion(std::shared_ptr<CloseGroup> closeGroup) : group(std::move(closeGroup)) {
    if (group) group->enter();
  }
  // Both paths lost (a queue that shut down): the waiter must still be let go.
  ~ConnectionCloseCompletion() {
    if (!isComplete.exchange(true) && group) group->leave();
  }
  ConnectionCloseCompletion(const ConnectionCloseCompletion&) = delete;
  ConnectionCloseCompletion& operator=(const ConnectionCloseCompletion&) = delete;

  void complete(const std::weak_ptr<RemoteFrameStreamServer>& server, const std::string& id,
                const std::string& reason) {
    if (isComplete.exchange(true)) return;
    if (auto self = server.lock()) self->removeConnection(id, reason);
    if (group) group->leave();
  }

  std::shared_ptr<CloseGroup> group;
  std::atomic<bool> isComplete{false};
};

void RemoteFrameStreamServer::supersede(const std::string& id, const PairedDevice& device) {
  std::vector<std::string> older;
  for (const auto& [other, otherDevice] : authenticatedDevices_) {
    if (other != id && (otherDevice.id == device.id || otherDevice.peerDeviceID == device.peerDeviceID)) {
      older.push_back(other);
    }
  }
  for (const auto& other : older) removeConnection(other, localized("Superseded by a new connection."));
}

void RemoteFrameStreamServer::sendFinalPacketThenClose(const Packet& packet, const std::string& id,
                                                       const std::string& reason, bool seal,
                                                       const std::shared_ptr<CloseGroup>& group) {
  auto found = connections_.find(id);
  if (found == connections_.end() || !found->second) {
    removeConnection(id, reason);
    return;
  }
  auto box = sessionCrypto_.find(id);
  auto bytes = prepareOutboundPacket(packet, box == sessionCrypto_.end() ? nullptr : box->second.get(), seal);
  if (!bytes) {
    removeConnection(id, reason);
    return;
  }

  auto completion = std::make_shared<ConnectionCloseCompletion>(group);
  closingConnectionIDs_.insert(id);
  auto weak = weak_from_this();
  TaskHandle fallback = queue_->postAfter(kFinalPacketFallbackSeconds,
                                          [weak, completion, id, reason] { completion->complete(weak, id, reason); });
  found->second->send(std::move(*bytes),
                      [weak, completion, fallback, id, reason](std::optional<TransportError>) mutable {
                        fallback.cancel();
                        auto self = weak.lock();
                        if (!self) {
                          completion->complete(weak, id, reason);
                          return;
                        }
                        self->queue_->post([weak, completion, id, reason] { completion->complete(weak, id, reason); });
                      });
}

void RemoteFrameStreamServer::disconnectDevice(std::string pairedDeviceID, std::string message) {
  postStrong([pairedDeviceID = std::move(pairedDeviceID), message = std::move(message)](RemoteFrameStreamServer& self) {
    self.disconnectDeviceOnQueue(pairedDeviceID, message);
  });
}

void RemoteFrameStreamServer::disconnectDeviceOnQueue(const std::string& pairedDeviceID, const std::string& message) {
  std::vector<std::string> ids;
  for (const auto& [id, device] : authenticatedDevices_) {
    if ((device.id == pairedDeviceID || device.peerDeviceID == pairedDeviceID) && !closingConnectionIDs_.contains(id)) {
      ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    auto packet = makeMessagePacket(RemotePacketKind::hostDisconnect, RemoteHostDisconnectMessage{message});
    if (!packet) {
      removeConnection(id, message);
      continue;
    }
    sendFinalPacketThenClose(*packet, id, message, true, nullptr);
  }
}

void RemoteFrameStreamServer::stop(std::optional<std::string> message, bool wait) {
  if (!wait) {
    postStrong([message = std::move(message)](RemoteFrameStreamServer& self) { self.stopBody(message, nullptr); });
    return;
  }
  // On the queue itself the caller is a handler in the middle of other work (a removal, an
  // authentication): the stop runs right after that work, never inside it, and nothing can be
  // waited for while the caller holds the queue.
  if (queue_->isCurrent()) {
    postStrong([message = std::move(message)](RemoteFrameStreamServer& self) { self.stopBody(message, nullptr); });
    return;
  }

  auto state = std::make_shared<CloseGroup>();
  // Marks the body done also when the queue drops the task unrun (a queue already shut down).
  struct BodyGuard {
    explicit BodyGuard(std::shared_ptr<CloseGroup> group) : state(std::move(group)) {}
    ~BodyGuard() { state->finishBody(); }
    BodyGuard(const BodyGuard&) = delete;
    BodyGuard& operator=(const BodyGuard&) = delete;
    std::shared_ptr<CloseGroup> state;
  };
  auto guard = std::make_shared<BodyGuard>(state);
  const bool waitsForPackets = message.has_value();
  queue_->post([self = shared_from_this(), message, group = waitsForPackets ? state : nullptr, guard] {
    self->stopBody(message, group);
    guard->state->finishBody();
  });
  guard.reset();

  if (configuration_.blockingWait) {
    configuration_.blockingWait([state] { return state->isBodyDone(); }, kStopBodyWaitSeconds);
    if (waitsForPackets) configuration_.blockingWait([state] { return state->isEmpty(); }, kStopWaitSeconds);
    return;
  }
  state->waitForBody(kStopBodyWaitSeconds);
  if (waitsForPackets) state->waitUntilEmpty(kStopWaitSeconds);
}

void RemoteFrameStreamServer::stopBody(const std::optional<std::string>& message,
                                       const std::shared_ptr<CloseGroup>& group) {
  running_ = false;
  ++stopCount_;

  if (retryWorkItem_) {
    retryWorkItem_->cancel();
    retryWorkItem_.reset();
  }
  listenerAllowsPeerToPeer_ = true;
  if (auto listener = std::move(listener_)) listener->cancel();

  std::vector<std::string> ids;
  ids.reserve(connections_.size());
  for (const auto& [id, connection] : connections_) ids.push_back(id);
  const std::set<std::string> authenticated = [&] {
    std::set<std::string> snapshot;
    for (const auto& [id, device] : authenticatedDevices_) snapshot.insert(id);
    return snapshot;
  }();

  for (const auto& id : ids) {
    if (message && authenticated.contains(id)) {
      // Already sending its last packet; it goes within the fallback time on its own.
      if (closingConnectionIDs_.contains(id)) continue;
      auto packet = makeMessagePacket(RemotePacketKind::hostDisconnect, RemoteHostDisconnectMessage{*message});
      if (!packet) {
        removeConnection(id, *message);
      } else {
        sendFinalPacketThenClose(*packet, id, *message, true, group);
      }
    } else {
      removeConnection(id, message);
    }
  }

  for (auto& [id, timeout] : firstMessageTimeouts_) timeout.cancel();
  firstMessageTimeouts_.clear();
  for (auto& [id, deadline] : bodyReadDeadlines_) deadline.cancel();
  bodyReadDeadlines_.clear();
  // Connections still sending their last packet have nothing more to hand to the coordinator.
  intakes_.clear();
  handedPairingRequests_ = 0;
  pairingWaiters_.clear();
  heldPairingConnections_.clear();
  authChallenges_.clear();
  sessionCrypto_.clear();
  connectionsNeedingKeyFrame_.clear();
  dropVideoStateOnStop();
  clearStoredPackets();

  publishStatus(FrameServerStatus::offline());
}

}  // namespace quillmere
