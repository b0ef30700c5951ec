// The server's side of one client connection: the challenge, the receive loop, decoding,
// authentication with its replay of the host's state, control routing and pairing responses.

#include <algorithm>
#include <atomic>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/Localized.h"
#include "base/SystemLog.h"
#include "pairing/PairingPrimitives.h"
#include "protocol/RemoteClientEnvelope.h"
#include "protocol/RemoteControlMessage.h"
#include "streaming/RemoteFrameStreamServer.h"

namespace quillmere {

namespace {

constexpr std::size_t kHeaderSize = 4;

std::uint32_t readBigEndian32(ByteView bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

void wipe(Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// What a client sent is wiped once handled, however the handling ends.
struct WipedOnExit {
  Bytes& bytes;
  ~WipedOnExit() { wipe(bytes); }
};

}  // namespace

// The authentication handler's answer. Whichever thread gives it, it is handed back to the
// queue; a completion dropped unanswered (a coordinator that is gone) answers "no device".
class RemoteFrameStreamServer::AuthAnswer {
 public:
  AuthAnswer(std::weak_ptr<RemoteFrameStreamServer> server, std::weak_ptr<Executor> queue, std::string id,
             std::uint64_t stopCount, PairingAuthRequest request)
      : server_(std::move(server)),
        queue_(std::move(queue)),
        id_(std::move(id)),
        stopCount_(stopCount),
        request_(std::move(request)) {}
  ~AuthAnswer() { deliver(std::nullopt); }
  AuthAnswer(const AuthAnswer&) = delete;
  AuthAnswer& operator=(const AuthAnswer&) = delete;

  void deliver(std::optional<PairedDevice> device) {
    if (delivered_.exchange(true)) return;
    auto queue = queue_.lock();
    if (!queue) return;
    queue->post(
        [server = server_, id = id_, stopCount = stopCount_, request = request_, device = std::move(device)]() mutable {
          if (auto self = server.lock()) self->authAnswerArrived(id, stopCount, request, std::move(device));
        });
  }

 private:
  std::weak_ptr<RemoteFrameStreamServer> server_;
  std::weak_ptr<Executor> queue_;
  std::string id_;
  std::uint64_t stopCount_;
  PairingAuthRequest request_;
  std::atomic<bool> delivered_{false};
};

// A handler's "done" for one message of a connection's intake, handed back to the queue from
// whichever thread gives it; dropping it uncalled (a handler that threw, a coordinator that is
// gone) counts as done.
class RemoteFrameStreamServer::MessageAnswer {
 public:
  MessageAnswer(std::weak_ptr<RemoteFrameStreamServer> server, std::weak_ptr<Executor> queue, std::string id,
                std::uint64_t stopCount, const ConnectionIntake::Message& message)
      : server_(std::move(server)),
        queue_(std::move(queue)),
        id_(std::move(id)),
        stopCount_(stopCount),
        bytes_(message.bytes),
        barrier_(message.isBarrier()),
        pairing_(message.isPairingRequest()) {}
  ~MessageAnswer() { deliver(); }
  MessageAnswer(const MessageAnswer&) = delete;
  MessageAnswer& operator=(const MessageAnswer&) = delete;

  void deliver() {
    if (delivered_.exchange(true)) return;
    auto queue = queue_.lock();
    if (!queue) return;
    queue->post(
        [server = server_, id = id_, stopCount = stopCount_, bytes = bytes_, barrier = barrier_, pairing = pairing_] {
          if (auto self = server.lock()) self->intakeMessageDone(id, stopCount, bytes, barrier, pairing);
        });
  }

 private:
  std::weak_ptr<RemoteFrameStreamServer> server_;
  std::weak_ptr<Executor> queue_;
  std::string id_;
  std::uint64_t stopCount_;
  std::size_t bytes_;
  bool barrier_;
  bool pairing_;
  std::atomic<bool> delivered_{false};
};

void RemoteFrameStreamServer::sendChallenge(const std::string& id) {
  if (!connections_.contains(id)) return;
  auto serverNonce = randomBase64URLToken(kServerNonceBytes);
  std::optional<Packet> packet;
  if (serverNonce) {
    PairingAuthChallenge challenge{*serverNonce};
    authChallenges_[id] = challenge;
    packet = makeMessagePacket(RemotePacketKind::authChallenge, challenge);
  }
  if (!packet) {
    removeConnection(id, localized("Authentication challenge could not be encoded."));
    return;
  }
  sendPacket(*packet, id, false);
}

// Receive loop.

void RemoteFrameStreamServer::readHeader(const std::string& id) {
  auto found = connections_.find(id);
  if (found == connections_.end() || !found->second || closingConnectionIDs_.contains(id)) return;
  // Enough of this connection waits for the coordinator: not reading it makes TCP hold the client
  // back, and the next completion reads on.
  if (auto intake = intakes_.find(id); intake != intakes_.end() && !intake->second.mayRead()) {
    intake->second.readingPaused = true;
    return;
  }
  found->second->receive(kHeaderSize, [weak = weak_from_this(), id](TransportReceive received) {
    if (auto self = weak.lock()) self->headerReceived(id, std::move(received));
  });
}

void RemoteFrameStreamServer::headerReceived(const std::string& id, TransportReceive received) {
  // A closing connection's fate is already decided; what it still sends is not read.
  if (!connections_.contains(id) || closingConnectionIDs_.contains(id)) return;
  if (received.error || received.complete) {
    removeConnection(id, std::nullopt);
    return;
  }
  if (received.data.size() != kHeaderSize) {
    readHeader(id);
    return;
  }
  std::uint32_t length = readBigEndian32(received.data);
  // Before authentication only pairing and authentication requests are valid, and they are small.
  const std::uint32_t maximum = sessionCrypto_.contains(id)
                                    ? kMaximumClientFrameLength
                                    : std::min(configuration_.limits.maximumUnauthenticatedFrameLength,
                                               kMaximumClientFrameLength);
  if (length == 0 || length > maximum) {
    removeConnection(id, std::nullopt);
    return;
  }
  if (!sessionCrypto_.contains(id)) {
    // Anyone may send this: it waits unread in the connection for its turn, and the connection is
    // read on once it is handled.
    unauthenticatedBodies_.add(id, peerOf(id), length, now());
    scheduleWaitingBodies();
    return;
  }
  readBody(id, length);
}

void RemoteFrameStreamServer::readBody(const std::string& id, std::uint32_t length) {
  auto found = connections_.find(id);
  if (found == connections_.end() || !found->second) return;
  found->second->receive(length, [weak = weak_from_this(), id, length](TransportReceive body) {
    if (auto self = weak.lock()) self->bodyReceived(id, length, std::move(body));
  });
}

void RemoteFrameStreamServer::bodyReceived(const std::string& id, std::uint32_t length, TransportReceive received) {
  WipedOnExit wipeBody{received.data};
  cancelBodyReadDeadline(id);

  if (!connections_.contains(id) || closingConnectionIDs_.contains(id)) return;
  if (received.error || received.complete) {
    removeConnection(id, std::nullopt);
    return;
  }
  if (received.data.size() != length) {
    readHeader(id);
    return;
  }

  bool readOn = true;
  try {
    if (auto crypto = sessionCrypto_.find(id); crypto != sessionCrypto_.end()) {
      std::optional<Bytes> plaintext = crypto->second->open(received.data);
      if (!plaintext) {
        removeConnection(id, localized("Invalid encrypted client message."));
        return;
      }
      WipedOnExit wipePlaintext{*plaintext};
      readOn = handleClientMessage(*plaintext, id, length);
    } else {
      readOn = handleClientMessage(received.data, id, length);
    }
  } catch (...) {
    // Whatever a message does, it can cost only its own connection.
    removeConnection(id, localized("Invalid client message."));
    return;
  }
  if (readOn) readHeader(id);
}

// Bodies of unauthenticated connections: one taken a turn of the queue, short ones first and
// peers in turn, within what reading and decoding them may spend a second; until then a body stays
// unread in its connection, and one that waits past its deadline, or whose peer has left, is
// never read.

void RemoteFrameStreamServer::scheduleWaitingBodies() {
  // A turn already posted looks again when it has run.
  if (waitingBodiesTurnPosted_) return;
  // A timer set for a later body may be too late for one that just came.
  waitingBodiesTimer_.cancel();
  const double time = now();
  auto due = unauthenticatedBodies_.nextChangeAt(time);
  if (!due) return;
  auto turn = [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->waitingBodiesTurnPosted_ = false;
      self->takeWaitingBody();
    }
  };
  if (*due <= time) {
    // A turn of its own, so that whatever else is ready on the queue (another phone's steps) goes
    // between two bodies.
    waitingBodiesTurnPosted_ = true;
    queue_->post(std::move(turn));
  } else {
    waitingBodiesTimer_ = queue_->postAfter(*due - time, std::move(turn));
  }
}

void RemoteFrameStreamServer::takeWaitingBody() {
  const double time = now();
  for (const std::string& id : unauthenticatedBodies_.takeExpired(time)) {
    removeConnection(id, localized("Unauthenticated message not read in time."));
  }
  // A peer that has left would not see an answer; its body costs nothing more.
  while (auto next = unauthenticatedBodies_.next()) {
    auto connection = connections_.find(*next);
    if (connection != connections_.end() && connection->second && !connection->second->peerHasClosed()) break;
    const std::string id = *next;
    unauthenticatedBodies_.forget(id);
    removeConnection(id, std::nullopt);
  }
  if (auto body = unauthenticatedBodies_.takeNext(time)) {
    // Its turn has come, but the peer may still send it slowly or not at all: the read keeps the
    // deadline the body had while it waited.
    const std::string id = body->id;
    const double left = std::max(0.0, body->arrival + configuration_.limits.unauthenticatedBodySeconds - time);
    bodyReadDeadlines_[id] = queue_->postAfter(left, [weak = weak_from_this(), id] {
      if (auto self = weak.lock()) {
        self->bodyReadDeadlines_.erase(id);
        self->removeConnection(id, localized("Unauthenticated message not read in time."));
      }
    });
    readBody(id, static_cast<std::uint32_t>(body->length));
  }
  scheduleWaitingBodies();
}

void RemoteFrameStreamServer::cancelBodyReadDeadline(const std::string& id) {
  if (auto found = bodyReadDeadlines_.find(id); found != bodyReadDeadlines_.end()) {
    found->second.cancel();
    bodyReadDeadlines_.erase(found);
  }
}

// Unauthenticated connections: a new one over a cap makes a stale attempt go, of the address that
// knocks hardest, so that a phone that authenticates at once gets in.

void RemoteFrameStreamServer::enforceUnauthenticatedCaps(const std::string& newID) {
  std::vector<UnauthenticatedConnection> waiting;
  std::string newAddress;
  const double time = now();
  for (const auto& [id, connection] : connections_) {
    if (isAuthenticated(id) || closingConnectionIDs_.contains(id)) continue;
    std::string address = peerOf(id);
    if (id == newID) newAddress = address;
    auto serial = acceptSerials_.find(id);
    const std::size_t knocking = connectionRate_.knocking(address, time);
    waiting.push_back({id, std::move(address), serial == acceptSerials_.end() ? 0 : serial->second,
                       !heldPairingConnections_.contains(id), knocking});
  }
  for (const auto& id : connectionsToEvict(waiting, newAddress, configuration_.limits)) {
    removeConnection(id, localized("Too many connections waiting to authenticate."));
  }
}

std::string RemoteFrameStreamServer::peerOf(const std::string& id) const {
  return peerOfAddress(addressOfEndpoint(endpointText(id).value_or("")));
}

// Decoding and dispatch.

bool RemoteFrameStreamServer::handleClientMessage(ByteView body, const std::string& id, std::size_t frameLength) {
  ClientBody classified = classifyClientBody(asText(body));
  if (auto* envelope = std::get_if<RemoteClientEnvelope>(&classified)) {
    return dispatchEnvelope(*envelope, id, frameLength);
  }
  if (auto* control = std::get_if<RemoteControlMessage>(&classified)) {
    if (!isAuthenticated(id)) {
      removeConnection(id, localized("Unauthenticated control message."));
      return false;
    }
    routeControl(*control, id, frameLength);
    return true;
  }
  removeConnection(id, localized("Invalid client message."));
  return false;
}

bool RemoteFrameStreamServer::dispatchEnvelope(RemoteClientEnvelope& envelope, const std::string& id,
                                               std::size_t frameLength) {
  using Kind = RemoteClientEnvelope::Kind;
  switch (envelope.kind) {
    case Kind::pairingRequest: {
      if (!envelope.pairingRequest) {
        removeConnection(id, localized("Invalid pairing request."));
        return false;
      }
      if (auto found = firstMessageTimeouts_.find(id); found != firstMessageTimeouts_.end()) {
        found->second.cancel();
        firstMessageTimeouts_.erase(found);
      }
      pendingPairingConnections_.insert(id);
      queueForCoordinator(id, {std::move(*envelope.pairingRequest), frameLength});
      return true;
    }
    case Kind::authRequest:
      return authenticate(envelope, id);
    case Kind::control:
      if (!isAuthenticated(id)) {
        removeConnection(id, localized("Unauthenticated control message."));
        return false;
      }
      if (envelope.control) routeControl(**envelope.control, id, frameLength);
      return true;
    case Kind::clipboard:
      if (!isAuthenticated(id)) {
        removeConnection(id, localized("Unauthenticated clipboard message."));
        return false;
      }
      // The coordinator applies the clipboard before this connection's next message is read.
      if (envelope.clipboard) queueForCoordinator(id, {std::move(*envelope.clipboard), frameLength});
      return true;
    case Kind::unlockRequest:
      if (!isAuthenticated(id)) {
        removeConnection(id, localized("Unauthenticated unlock request."));
        return false;
      }
      if (envelope.unlockRequest) {
        systemLog("QuillmereUnlock Server received unlock request from authenticated client");
        queueForCoordinator(id, {std::move(*envelope.unlockRequest), frameLength});
      }
      return true;
    case Kind::pushRegistration:
      if (!isAuthenticated(id)) {
        removeConnection(id, localized("Unauthenticated push registration."));
        return false;
      }
      if (envelope.pushRegistration) queueForCoordinator(id, {std::move(*envelope.pushRegistration), frameLength});
      return true;
  }
  removeConnection(id, localized("Invalid client message."));
  return false;
}

// Authentication.

bool RemoteFrameStreamServer::authenticate(const RemoteClientEnvelope& envelope, const std::string& id) {
  const std::string failed = localized("Authentication failed.");
  if (!envelope.authRequest || sessionCrypto_.contains(id)) {
    refuseAuthentication(id, failed);
    return false;
  }
  const PairingAuthRequest& request = *envelope.authRequest;
  auto challenge = authChallenges_.find(id);
  if (challenge == authChallenges_.end() || challenge->second.serverNonce != request.serverNonce) {
    refuseAuthentication(id, failed);
    return false;
  }
  auto endpoint = endpointText(id);
  if (networkKindForRemoteAddress(endpoint) == SessionNetworkKind::unknown) {
    refuseAuthentication(id, localized("This Mac only accepts connections from a local or private network."));
    return false;
  }
  if (!handlers_.authRequestHandler) {
    refuseAuthentication(id, localized("Connection from unknown device. Please pair first."));
    return false;
  }
  // This connection is not read again until the answer is back on the queue.
  auto answer = std::make_shared<AuthAnswer>(weak_from_this(), queue_, id, stopCount_, request);
  callHandler("authRequest", [&] {
    handlers_.authRequestHandler(request, endpoint,
                                 [answer](std::optional<PairedDevice> device) { answer->deliver(std::move(device)); });
  });
  return false;
}

void RemoteFrameStreamServer::authAnswerArrived(const std::string& id, std::uint64_t stopCount,
                                                const PairingAuthRequest& request, std::optional<PairedDevice> device) {
  // An answer that outlived a stop, or its connection, has nothing left to authenticate.
  if (stopCount != stopCount_ || !connections_.contains(id) || closingConnectionIDs_.contains(id)) return;
  if (!device) {
    refuseAuthentication(id, localized("Connection from unknown device. Please pair first."));
    return;
  }
  if (sessionCrypto_.contains(id)) {
    refuseAuthentication(id, localized("Authentication failed."));
    return;
  }
  auto cipher = std::make_unique<RemoteSessionCryptoBox>(RemoteSessionCryptoBox::Direction::hostToClient,
                                                         request.pairID, request.peerDeviceID, device->sharedSecret,
                                                         request.nonce, request.serverNonce);
  completeAuthentication(id, *device, std::move(cipher));
  readHeader(id);
}

void RemoteFrameStreamServer::refuseAuthentication(const std::string& id, const std::string& text) {
  PairingAuthStatus status;
  status.status = PairingAuthStatus::Status::rejected;
  status.message = text;
  auto packet = makeMessagePacket(RemotePacketKind::authStatus, status);
  if (!packet) {
    removeConnection(id, localized("Authentication failed."));
    return;
  }
  sendFinalPacketThenClose(*packet, id, localized("Authentication failed."), false, nullptr);
}

void RemoteFrameStreamServer::completeAuthentication(const std::string& id, const PairedDevice& device,
                                                     std::unique_ptr<RemoteSessionCryptoBox> cipher) {
  PairingAuthStatus status;
  status.status = PairingAuthStatus::Status::accepted;
  auto accepted = makeMessagePacket(RemotePacketKind::authStatus, status);
  if (!accepted) {
    removeConnection(id, localized("Authentication response could not be encoded."));
    return;
  }

  supersede(id, device);

  if (auto found = firstMessageTimeouts_.find(id); found != firstMessageTimeouts_.end()) {
    found->second.cancel();
    firstMessageTimeouts_.erase(found);
  }
  authChallenges_.erase(id);

  authenticatedDevices_[id] = device;
  sessionCrypto_[id] = std::move(cipher);
  readyConnectionIDs_.insert(id);

  publishOnline();
  sendPacket(*accepted, id, false);

  if (handlers_.connectionAuthenticatedHandler) {
    auto endpoint = endpointText(id);
    callHandler("connectionAuthenticated", [&] { handlers_.connectionAuthenticatedHandler(id, device, endpoint); });
  }

  if (auto hostInfo = makeMessagePacket(RemotePacketKind::hostInfo, makeHostInfo())) sendPacket(*hostInfo, id, true);

  if (storedPacket(RemotePacketKind::hostSessionStatus)) {
    systemLog(
        fmt::format("QuillmereLockState Server sending cached hostSessionStatus to newly authenticated client id={}",
                    id));
  } else {
    systemLog(
        fmt::format("QuillmereLockState Server has no cached hostSessionStatus for newly authenticated client id={}",
                    id));
  }
  // The window list and app icons are not replayed: the client asks for the list, and icons
  // follow it.
  for (RemotePacketKind kind : kReplayedPacketKinds) {
    if (SharedPacket stored = storedPacket(kind)) sendPacket(stored, id, true);
  }

  startVideoForNewClient(id);
}

// Control routing.

void RemoteFrameStreamServer::routeControl(const RemoteControlMessage& message, const std::string& id,
                                           std::size_t frameLength) {
  switch (message.kind) {
    case RemoteControlMessage::Kind::requestKeyFrame:
      keyFrameRequestedBy(id);
      return;
    case RemoteControlMessage::Kind::resolveHandoff:
      if (!message.handoffToken) return;
      queueForCoordinator(id, {message, frameLength});
      return;
    default:
      queueForCoordinator(id, {message, frameLength});
      return;
  }
}

// The intake: what waits for the coordinator, handed over in order, a few at a time.

void RemoteFrameStreamServer::queueForCoordinator(const std::string& id, ConnectionIntake::Message message) {
  auto intake = intakes_.try_emplace(id, configuration_.limits).first;
  intake->second.add(std::move(message));
  handOverWaiting(id);
}

void RemoteFrameStreamServer::handOverWaiting(const std::string& id) {
  for (;;) {
    auto intake = intakes_.find(id);
    if (intake == intakes_.end()) return;
    const ConnectionIntake::Message* next = intake->second.next();
    if (!next) return;
    if (next->isPairingRequest() &&
        handedPairingRequests_ >= std::max<std::size_t>(1, configuration_.limits.maximumHandedPairingRequests)) {
      if (std::find(pairingWaiters_.begin(), pairingWaiters_.end(), id) == pairingWaiters_.end()) {
        pairingWaiters_.push_back(id);
      }
      return;
    }
    auto message = intake->second.takeNext();
    if (message->isPairingRequest()) ++handedPairingRequests_;
    handOverMessage(id, std::move(*message));
  }
}

void RemoteFrameStreamServer::handOverMessage(const std::string& id, ConnectionIntake::Message message) {
  auto answer = std::make_shared<MessageAnswer>(weak_from_this(), queue_, id, stopCount_, message);
  MessageCompletion done = [answer] { answer->deliver(); };
  // A handler that is not installed drops its message, which is then done at once.
  if (auto* control = message.control()) {
    if (control->kind == RemoteControlMessage::Kind::resolveHandoff) {
      if (handoffResolveHandler_) {
        callHandler("handoffResolve", [&] { handoffResolveHandler_(id, *control->handoffToken, std::move(done)); });
      }
    } else if (handlers_.controlHandler) {
      callHandler("control", [&] { handlers_.controlHandler(id, *control, std::move(done)); });
    }
  } else if (auto* clipboard = std::get_if<RemoteClipboardMessage>(&message.body)) {
    if (handlers_.clipboardHandler) {
      callHandler("clipboard", [&] { handlers_.clipboardHandler(*clipboard, std::move(done)); });
    }
  } else if (auto* unlock = std::get_if<RemoteUnlockRequestMessage>(&message.body)) {
    if (handlers_.unlockHandler) callHandler("unlock", [&] { handlers_.unlockHandler(*unlock, std::move(done)); });
  } else if (auto* registration = std::get_if<RemotePushRegistrationMessage>(&message.body)) {
    auto device = authenticatedDevices_.find(id);
    if (pushRegistrationHandler_ && device != authenticatedDevices_.end()) {
      const PairedDevice owner = device->second;
      callHandler("pushRegistration", [&] { pushRegistrationHandler_(owner, *registration, std::move(done)); });
    }
  } else if (auto* request = std::get_if<PairingRequest>(&message.body)) {
    if (handlers_.pairingRequestHandler) {
      auto endpoint = endpointText(id);
      callHandler("pairingRequest", [&] { handlers_.pairingRequestHandler(id, *request, endpoint, std::move(done)); });
    }
  }
}

void RemoteFrameStreamServer::intakeMessageDone(const std::string& id, std::uint64_t stopCount, std::size_t bytes,
                                                bool wasBarrier, bool wasPairingRequest) {
  if (stopCount != stopCount_) return;
  if (wasPairingRequest) {
    if (handedPairingRequests_ > 0) --handedPairingRequests_;
    // Still open and unanswered: the coordinator keeps it for the person at the computer.
    if (pendingPairingConnections_.contains(id) && connections_.contains(id) && !closingConnectionIDs_.contains(id)) {
      heldPairingConnections_.insert(id);
    }
  }
  if (auto intake = intakes_.find(id); intake != intakes_.end()) {
    intake->second.done(bytes, wasBarrier);
    handOverAndReadOn(id);
  }
  // Room for a pairing request of another connection, in the order they came to wait.
  while (!pairingWaiters_.empty() &&
         handedPairingRequests_ < std::max<std::size_t>(1, configuration_.limits.maximumHandedPairingRequests)) {
    std::string waiter = std::move(pairingWaiters_.front());
    pairingWaiters_.pop_front();
    handOverAndReadOn(waiter);
  }
}

void RemoteFrameStreamServer::handOverAndReadOn(const std::string& id) {
  handOverWaiting(id);
  auto intake = intakes_.find(id);
  if (intake == intakes_.end() || !intake->second.readingPaused || !intake->second.mayRead()) return;
  intake->second.readingPaused = false;
  readHeader(id);
}

// Pairing responses.

void RemoteFrameStreamServer::sendPairingResponse(std::string connectionID, PairingResponse response) {
  postWeak([id = std::move(connectionID), response = std::move(response)](RemoteFrameStreamServer& self) {
    self.sendPairingResponseOnQueue(id, response);
  });
}

void RemoteFrameStreamServer::sendPairingResponseOnQueue(const std::string& id, const PairingResponse& response) {
  auto found = connections_.find(id);
  // A closing connection has had its last word already (one response per pairing connection).
  if (found == connections_.end() || !found->second || closingConnectionIDs_.contains(id)) return;
  auto packet = makeMessagePacket(RemotePacketKind::pairingResponse, response);
  if (!packet) {
    removeConnection(id, localized("Pairing response could not be encoded."));
    return;
  }
  closingConnectionIDs_.insert(id);
  found->second->send(std::move(*packet), [weak = weak_from_this(), id](std::optional<TransportError>) {
    auto self = weak.lock();
    if (!self) return;
    // Let the work already queued for this connection run first.
    self->postWeak(
        [id](RemoteFrameStreamServer& server) { server.removeConnection(id, localized("Pairing completed.")); });
  });
}

}  // namespace quillmere
