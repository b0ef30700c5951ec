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
    queue->post([server = server_, id = id_, stopCount = stopCount_, request = request_,
                 device = std::move(device)]() mutable {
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

// The clipboard handler's "done"; dropping it uncalled counts as done.
class RemoteFrameStreamServer::ClipboardAnswer {
 public:
  ClipboardAnswer(std::weak_ptr<RemoteFrameStreamServer> server, std::weak_ptr<Executor> queue, std::string id,
                  std::uint64_t stopCount)
      : server_(std::move(server)), queue_(std::move(queue)), id_(std::move(id)), stopCount_(stopCount) {}
  ~ClipboardAnswer() { deliver(); }
  ClipboardAnswer(const ClipboardAnswer&) = delete;
  ClipboardAnswer& operator=(const ClipboardAnswer&) = delete;

  void deliver() {
    if (delivered_.exchange(true)) return;
    auto queue = queue_.lock();
    if (!queue) return;
    queue->post([server = server_, id = id_, stopCount = stopCount_] {
      if (auto self = server.lock()) self->resumeReading(id, stopCount);
    });
  }

 private:
  std::weak_ptr<RemoteFrameStreamServer> server_;
  std::weak_ptr<Executor> queue_;
  std::string id_;
  std::uint64_t stopCount_;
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
  const std::uint32_t maximum =
      sessionCrypto_.contains(id)
          ? kMaximumClientFrameLength
          : std::min(configuration_.limits.maximumUnauthenticatedFrameLength, kMaximumClientFrameLength);
  if (length == 0 || length > maximum) {
    removeConnection(id, std::nullopt);
    return;
  }
  connections_[id]->receive(length, [weak = weak_from_this(), id, length](TransportReceive body) {
    if (auto self = weak.lock()) self->bodyReceived(id, length, std::move(body));
  });
}

void RemoteFrameStreamServer::bodyReceived(const std::string& id, std::uint32_t length, TransportReceive received) {
  struct WipeOnExit {
    Bytes& bytes;
    ~WipeOnExit() { wipe(bytes); }
  } wipeBody{received.data};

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
      WipeOnExit wipePlaintext{*plaintext};
      readOn = handleClientMessage(*plaintext, id);
    } else {
      readOn = handleClientMessage(received.data, id);
    }
  } catch (...) {
    // Whatever a message does, it can cost only its own connection.
    removeConnection(id, localized("Invalid client message."));
    return;
  }
  if (readOn) readHeader(id);
}

// Unauthenticated connections: a new one over a cap makes the oldest stale attempt go, so that a
// phone that authenticates at once always gets in.

void RemoteFrameStreamServer::enforceUnauthenticatedCaps(const std::string& newID) {
  std::vector<UnauthenticatedConnection> waiting;
  std::string newAddress;
  for (const auto& [id, connection] : connections_) {
    if (isAuthenticated(id) || closingConnectionIDs_.contains(id)) continue;
    std::string address = addressOfEndpoint(endpointText(id).value_or(""));
    if (id == newID) newAddress = address;
    auto serial = acceptSerials_.find(id);
    waiting.push_back({id, std::move(address), serial == acceptSerials_.end() ? 0 : serial->second,
                       !pendingPairingConnections_.contains(id)});
  }
  for (const auto& id : connectionsToEvict(waiting, newAddress, configuration_.limits)) {
    removeConnection(id, localized("Too many connections waiting to authenticate."));
  }
}

// Decoding and dispatch.

bool RemoteFrameStreamServer::handleClientMessage(ByteView body, const std::string& id) {
  ClientBody classified = classifyClientBody(asText(body));
  if (auto* envelope = std::get_if<RemoteClientEnvelope>(&classified)) return dispatchEnvelope(*envelope, id);
  if (auto* control = std::get_if<RemoteControlMessage>(&classified)) {
    if (!isAuthenticated(id)) {
      removeConnection(id, localized("Unauthenticated control message."));
      return false;
    }
    routeControl(*control, id);
    return true;
  }
  removeConnection(id, localized("Invalid client message."));
  return false;
}

bool RemoteFrameStreamServer::dispatchEnvelope(RemoteClientEnvelope& envelope, const std::string& id) {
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
      if (handlers_.pairingRequestHandler) {
        auto endpoint = endpointText(id);
        callHandler("pairingRequest", [&] { handlers_.pairingRequestHandler(id, *envelope.pairingRequest, endpoint); });
      }
      return true;
    }
    case Kind::authRequest:
      return authenticate(envelope, id);
    case Kind::control:
      if (!isAuthenticated(id)) {
        removeConnection(id, localized("Unauthenticated control message."));
        return false;
      }
      if (envelope.control) routeControl(*envelope.control, id);
      return true;
    case Kind::clipboard: {
      if (!isAuthenticated(id)) {
        removeConnection(id, localized("Unauthenticated clipboard message."));
        return false;
      }
      if (!envelope.clipboard || !handlers_.clipboardHandler) return true;
      // The coordinator applies the clipboard before this connection's next message is read.
      auto answer = std::make_shared<ClipboardAnswer>(weak_from_this(), queue_, id, stopCount_);
      callHandler("clipboard",
                  [&] { handlers_.clipboardHandler(*envelope.clipboard, [answer] { answer->deliver(); }); });
      return false;
    }
    case Kind::unlockRequest:
      if (!isAuthenticated(id)) {
        removeConnection(id, localized("Unauthenticated unlock request."));
        return false;
      }
      if (envelope.unlockRequest) {
        systemLog("QuillmereUnlock Server received unlock request from authenticated client");
        if (handlers_.unlockHandler) callHandler("unlock", [&] { handlers_.unlockHandler(*envelope.unlockRequest); });
      }
      return true;
    case Kind::pushRegistration:
      if (!isAuthenticated(id)) {
        removeConnection(id, localized("Unauthenticated push registration."));
        return false;
      }
      if (envelope.pushRegistration && pushRegistrationHandler_) {
        const PairedDevice device = authenticatedDevices_.at(id);
        callHandler("pushRegistration", [&] { pushRegistrationHandler_(device, *envelope.pushRegistration); });
      }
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
        fmt::format("QuillmereLockState Server sending cached hostSessionStatus to newly authenticated client id={}", id));
  } else {
    systemLog(
        fmt::format("QuillmereLockState Server has no cached hostSessionStatus for newly authenticated client id={}", id));
  }
  // The window list and app icons are not replayed: the client asks for the list, and icons
  // follow it.
  for (RemotePacketKind kind : kReplayedPacketKinds) {
    if (SharedPacket stored = storedPacket(kind)) sendPacket(stored, id, true);
  }

  startVideoForNewClient(id);
}

// Control routing.

void RemoteFrameStreamServer::routeControl(const RemoteControlMessage& message, const std::string& id) {
  switch (message.kind) {
    case RemoteControlMessage::Kind::requestKeyFrame:
      keyFrameRequestedBy(id);
      return;
    case RemoteControlMessage::Kind::resolveHandoff:
      if (!message.handoffToken || !handoffResolveHandler_) return;
      callHandler("handoffResolve", [&] { handoffResolveHandler_(id, *message.handoffToken); });
      return;
    default:
      if (handlers_.controlHandler) callHandler("control", [&] { handlers_.controlHandler(id, message, [] {}); });
      return;
  }
}

void RemoteFrameStreamServer::resumeReading(const std::string& id, std::uint64_t stopCount) {
  if (stopCount != stopCount_) return;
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
    self->postWeak([id](RemoteFrameStreamServer& server) { server.removeConnection(id, localized("Pairing completed.")); });
  });
}

}  // namespace quillmere
