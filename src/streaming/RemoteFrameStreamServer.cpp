/*
 * Runs the server's listener, the life of its connections from accept to removal, and the status
 * it reports. A start makes the listener, whose callbacks lead to listenerStateChanged and
 * acceptConnection; an accepted connection is registered under an id, started, challenged once
 * ready and then read. Every ending handled here goes through removeConnection, which clears that
 * id from the per-connection tables. Callbacks hold the server weakly and name a connection by id,
 * so a late one finds nothing to act on. Status changes go through publishOnline, which drops
 * repeats, or publishStatus, which does not.
 */
#include "streaming/RemoteFrameStreamServer.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/Localized.h"
#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "video/X264Encoder.h"

namespace quillmere {

// A retry asks this before it starts the server again, so one absent handler is enough to keep it
// from listening by itself.
bool RemoteFrameStreamServer::Handlers::allInstalled() const {
  return statusHandler && controlHandler && clipboardHandler && unlockHandler && pairingRequestHandler &&
         authRequestHandler && connectionAuthenticatedHandler && connectionClosedHandler &&
         adaptiveStreamSettingsChangedHandler;
}

// The constructor is private, which rules out make_shared. The server has to be owned by a
// shared_ptr, because the posts and callbacks rely on weak_from_this and shared_from_this.
std::shared_ptr<RemoteFrameStreamServer> RemoteFrameStreamServer::create(std::shared_ptr<Executor> queue,
                                                                         StreamTransport& transport, Clock& clock,
                                                                         Configuration configuration) {
  return std::shared_ptr<RemoteFrameStreamServer>(
      new RemoteFrameStreamServer(std::move(queue), transport, clock, std::move(configuration)));
}

// The initialisers after configuration_ read the member, since the parameter has been moved from
// by then. They depend on configuration_ being declared ahead of them in the class.
RemoteFrameStreamServer::RemoteFrameStreamServer(std::shared_ptr<Executor> queue, StreamTransport& transport,
                                                 Clock& clock, Configuration configuration)
    : queue_(std::move(queue)),
      transport_(transport),
      clock_(clock),
      configuration_(std::move(configuration)),
      developmentBuild_(quillmere::isDevelopmentBuild(configuration_.bundleIdentifier)),
      connectionRate_(configuration_.limits),
      unauthenticatedBodies_(configuration_.limits) {
  if (!configuration_.makeConnectionID) configuration_.makeConnectionID = makeUUIDString;
  std::unique_ptr<H264Encoder> codec = configuration_.makeVideoCodec ? configuration_.makeVideoCodec()
                                                                     : std::make_unique<X264Encoder>();
  std::shared_ptr<Executor> encoderQueue = configuration_.videoEncoderQueue;
  // Without a queue from the configuration the encoder gets one of its own, so that encoding does
  // not hold up the server's queue.
  if (!encoderQueue) encoderQueue = std::make_shared<SerialQueue>(RemoteVideoEncoder::kQueueLabel);
  videoEncoder_ = RemoteVideoEncoder::create(std::move(codec), std::move(encoderQueue), clock_);
  diagnosticsWindowStartTime_ = now();
}

// Stopping is what closes the listener and the connections; destruction only lets go of them.
RemoteFrameStreamServer::~RemoteFrameStreamServer() = default;

void RemoteFrameStreamServer::postWeak(std::function<void(RemoteFrameStreamServer&)> body) {
  // A task still queued when the last owner lets go of the server does nothing.
  queue_->post([weak = weak_from_this(), body = std::move(body)] {
    if (auto self = weak.lock()) body(*self);
  });
}

void RemoteFrameStreamServer::postStrong(std::function<void(RemoteFrameStreamServer&)> body) {
  // The task owns the server until it has run, so the work is done even if the caller drops its
  // last reference right after posting.
  queue_->post([self = shared_from_this(), body = std::move(body)] { body(*self); });
}

void RemoteFrameStreamServer::callHandler(const char* name, const std::function<void()>& body) {
  // A coordinator's handler that throws must not leave a connection half removed.
  try {
    body();
  } catch (...) {
    systemLog(fmt::format("QuillmereStream Server handler failed handler={}", name));
  }
}

std::uint16_t RemoteFrameStreamServer::hostStreamPort() const {
  if (!developmentBuild_) return kReleasePort;
  std::int64_t setting = configuration_.developmentStreamPort ? configuration_.developmentStreamPort() : 0;
  // The range is checked on the 64-bit value before narrowing: 70000 cast straight to 16 bits
  // would become port 4464. With the check, 70000, 1024 and an absent setting (0) all give 58225.
  if (setting >= 1025 && setting <= 65535) return static_cast<std::uint16_t>(setting);
  return kDevelopmentDefaultPort;
}

std::string RemoteFrameStreamServer::serviceName() const {
  HostInfoInputs inputs = configuration_.hostInfo ? configuration_.hostInfo() : HostInfoInputs{};
  // An absent or empty localized name falls back to the host name.
  std::string name = inputs.localizedName && !inputs.localizedName->empty() ? *inputs.localizedName : inputs.hostName;
  return "Quillmere " + name + (developmentBuild_ ? " (Dev)" : "");
}

// Start and the listener.

void RemoteFrameStreamServer::start(Handlers handlers) {
  postWeak([handlers = std::move(handlers)](RemoteFrameStreamServer& self) mutable {
    self.startOnQueue(std::move(handlers));
  });
}

void RemoteFrameStreamServer::setPushHandlers(PushRegistrationHandler pushRegistrationHandler,
                                              HandoffResolveHandler handoffResolveHandler) {
  postStrong([push = std::move(pushRegistrationHandler),
              handoff = std::move(handoffResolveHandler)](RemoteFrameStreamServer& self) mutable {
    self.pushRegistrationHandler_ = std::move(push);
    self.handoffResolveHandler_ = std::move(handoff);
  });
}

void RemoteFrameStreamServer::startOnQueue(Handlers handlers) {
  // The handlers are stored first, so that every status published below, failures included,
  // reaches the new ones.
  handlers_ = std::move(handlers);
  // New handlers have heard nothing yet.
  lastPublishedStatus_.reset();
  // Set before anything is published, because publishOnline stays silent while this is false.
  running_ = true;
  // A second start keeps the listener and its connections; it swaps the handlers and tells them
  // the present status.
  if (listener_) {
    publishOnline();
    return;
  }

  std::uint16_t port = hostStreamPort();
  if (port == 0) {
    publishStatus(FrameServerStatus::failed(localized("Invalid stream port.")));
    return;
  }

  TransportListenerOptions options;
  options.port = port;
  options.allowPeerToPeer = listenerAllowsPeerToPeer_;
  options.serviceName = serviceName();
  options.bindAddress = configuration_.bindAddress;
  auto made = transport_.makeListener(options);
  if (!made) {
    TransportError error = made.error();
    publishStatus(FrameServerStatus::failed(listenerFailureText(error)));
    // Peer-to-peer is given up once the address is found in use, so the retry scheduled next asks
    // for a plain listener. The flag has to change before that retry reads it in startOnQueue.
    if (listenerAllowsPeerToPeer_ && error.isAddressInUse()) listenerAllowsPeerToPeer_ = false;
    scheduleListenerRetry(error);
    return;
  }

  listener_ = std::move(made).value();
  // The raw pointer serves as an identity: the callbacks compare it with the current listener and
  // never dereference it, so it may outlive its object.
  const TransportListener* source = listener_.get();
  auto weak = weak_from_this();
  listener_->start(
      [weak, source](TransportListenerState state, std::optional<TransportError> error) {
        if (auto self = weak.lock()) self->listenerStateChanged(source, state, error);
      },
      [weak, source](std::shared_ptr<TransportConnection> connection) {
        if (auto self = weak.lock()) self->acceptConnection(source, std::move(connection));
      });
}

std::string RemoteFrameStreamServer::listenerFailureText(const TransportError& error) const {
  if (error.isAddressInUse()) {
    return localized("Port ") + std::to_string(hostStreamPort()) +
           localized(" is already in use. Quit the other Quillmere copy, then this host will retry automatically.");
  }
  return error.description;
}

void RemoteFrameStreamServer::scheduleListenerRetry(const TransportError& error) {
  // Only an address in use is worth another try, and one pending retry is enough however many
  // failures are reported meanwhile.
  if (!error.isAddressInUse() || retryWorkItem_) return;
  retryWorkItem_ = queue_->postAfter(kListenerRetrySeconds, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before starting again; otherwise a further failure would look as if a retry were
    // still pending, and none would follow.
    self->retryWorkItem_.reset();
    // Things may have changed during the delay: a listener made by another start is left alone.
    // The start is posted to the queue with a copy of the stored handlers.
    if (!self->listener_ && self->handlers_.allInstalled()) self->start(self->handlers_);
  });
}

void RemoteFrameStreamServer::listenerStateChanged(const TransportListener* source, TransportListenerState state,
                                                   const std::optional<TransportError>& error) {
  // A listener the server already let go of (failed, waiting, stopped) may still report its
  // cancellation; it must not clear or report on its successor.
  if (!listener_ || listener_.get() != source) return;

  switch (state) {
    case TransportListenerState::waiting: {
      if (!error) return;
      publishStatus(FrameServerStatus::failed(listenerFailureText(*error)));
      // An address in use ends this listener, so that the retry can make a new one. With any other
      // error the waiting listener is kept, and no retry is scheduled.
      if (error->isAddressInUse()) {
        listenerAllowsPeerToPeer_ = false;
        // Moved out before the cancel: a cancellation reported from within it then finds no
        // current listener and is ignored, while the local variable keeps the object alive through
        // the call.
        auto listener = std::move(listener_);
        listener->cancel();
      }
      scheduleListenerRetry(*error);
      return;
    }
    case TransportListenerState::failed: {
      // A failure reported without an error still has to be published, so a default error takes
      // its place.
      TransportError failure = error.value_or(TransportError{});
      auto listener = std::move(listener_);
      listener->cancel();
      publishStatus(FrameServerStatus::failed(listenerFailureText(failure)));
      if (listenerAllowsPeerToPeer_ && failure.isAddressInUse()) listenerAllowsPeerToPeer_ = false;
      scheduleListenerRetry(failure);
      return;
    }
    case TransportListenerState::ready:
      // The port is held now, so a retry left over from an earlier failure has no purpose.
      if (retryWorkItem_) {
        retryWorkItem_->cancel();
        retryWorkItem_.reset();
      }
      publishOnline();
      return;
    case TransportListenerState::cancelled:
      listener_.reset();
      publishStatus(FrameServerStatus::offline());
      return;
    case TransportListenerState::setup:
      return;
  }
}

// Connections.

void RemoteFrameStreamServer::acceptConnection(const TransportListener* source,
                                               std::shared_ptr<TransportConnection> connection) {
  if (!connection) return;
  // A connection from a listener that has been replaced or dropped is refused, as its listener is.
  if (!listener_ || listener_.get() != source) {
    connection->cancel();
    return;
  }
  // An address that opens connections faster than any phone does costs no more than this check.
  if (!connectionRate_.admit(peerOfAddress(addressOfEndpoint(connection->endpointText().value_or(""))), now())) {
    connection->cancel();
    return;
  }
  // Gone before it was taken (a crowd that sends and leaves, while the host was behind): nobody
  // would read the challenge, and nothing it sent would be answered.
  if (connection->peerHasClosed()) {
    connection->cancel();
    return;
  }
  // The connection is entered in the tables before it starts, because a ready report for an
  // unknown id is ignored: the client would get no challenge and its messages would not be read.
  std::string id = configuration_.makeConnectionID();
  connections_[id] = connection;
  acceptSerials_[id] = nextAcceptSerial_++;
  auto weak = weak_from_this();
  connection->start([weak, id](TransportConnectionState state, std::optional<TransportError> error) {
    if (auto self = weak.lock()) self->connectionStateChanged(id, state, error);
  });
  // Counted from the accept and not from readiness, so a connection that never becomes ready is
  // closed as well.
  firstMessageTimeouts_[id] = queue_->postAfter(kFirstMessageTimeoutSeconds, [weak, id] {
    if (auto self = weak.lock()) self->firstMessageTimedOut(id);
  });
  // Comes last, so that the new connection is already registered when the caps are applied.
  enforceUnauthenticatedCaps(id);
}

void RemoteFrameStreamServer::connectionStateChanged(const std::string& id, TransportConnectionState state,
                                                     const std::optional<TransportError>& error) {
  switch (state) {
    case TransportConnectionState::waiting:
    case TransportConnectionState::failed:
      // Waiting with an error counts as a failure, since the server does not wait for a client's
      // network to return. Waiting without one may still go on to ready, so the connection stays.
      if (error) {
        removeConnection(id, error->description);
      } else if (state == TransportConnectionState::failed) {
        removeConnection(id, std::nullopt);
      }
      return;
    case TransportConnectionState::ready:
      if (!connections_.contains(id)) return;
      publishOnline();
      // The challenge goes out before the first read, as a client needs it to authenticate.
      sendChallenge(id);
      readHeader(id);
      return;
    case TransportConnectionState::cancelled:
      removeConnection(id, std::nullopt);
      return;
    case TransportConnectionState::setup:
    case TransportConnectionState::preparing:
      return;
  }
}

void RemoteFrameStreamServer::firstMessageTimedOut(const std::string& id) {
  firstMessageTimeouts_.erase(id);
  // A connection waiting on its pairing request is spared, because the person at the computer may
  // need longer than these ten seconds.
  if (!connections_.contains(id) || isAuthenticated(id) || pendingPairingConnections_.contains(id)) return;
  removeConnection(id, localized("Authentication timed out."));
}

std::optional<std::string> RemoteFrameStreamServer::endpointText(const std::string& id) const {
  auto found = connections_.find(id);
  if (found == connections_.end() || !found->second) return std::nullopt;
  return found->second->endpointText();
}

void RemoteFrameStreamServer::removeConnection(const std::string& id, const std::optional<std::string>& reason) {
  // Makes a second removal harmless: the cancel further down may be reported back as a cancelled
  // state, which ends here without telling the coordinator twice.
  if (!connections_.contains(id) && !authenticatedDevices_.contains(id) && !pendingPairingConnections_.contains(id) &&
      !authChallenges_.contains(id) && !sessionCrypto_.contains(id)) {
    return;
  }

  // Copied before the tables are cleared, so that the handler learns which device left. It stays
  // empty for a connection that never authenticated.
  std::optional<PairedDevice> device;
  if (auto found = authenticatedDevices_.find(id); found != authenticatedDevices_.end()) device = found->second;

  if (handlers_.connectionClosedHandler) {
    callHandler("connectionClosed", [&] { handlers_.connectionClosedHandler(id, device, reason); });
  }

  if (auto found = connections_.find(id); found != connections_.end()) {
    // Taken out of the table before the cancel, so that whatever the cancel sets off no longer
    // finds the connection under its id.
    auto connection = std::move(found->second);
    connections_.erase(found);
    if (connection) connection->cancel();
  }

  authenticatedDevices_.erase(id);
  pendingPairingConnections_.erase(id);
  deliveredAppIconHashes_.erase(id);
  readyConnectionIDs_.erase(id);
  if (auto found = firstMessageTimeouts_.find(id); found != firstMessageTimeouts_.end()) {
    // Cancelled as well as forgotten, so that no timer is left running for a connection that is
    // gone.
    found->second.cancel();
    firstMessageTimeouts_.erase(found);
  }
  authChallenges_.erase(id);
  sessionCrypto_.erase(id);
  closingConnectionIDs_.erase(id);
  acceptSerials_.erase(id);
  if (auto found = outboxes_.find(id); found != outboxes_.end()) {
    if (found->second.stallCheck) found->second.stallCheck->cancel();
    outboxes_.erase(found);
  }
  // Nobody is left to act for: what still waits is dropped, and late completions find nothing.
  intakes_.erase(id);
  unauthenticatedBodies_.forget(id);
  cancelBodyReadDeadline(id);
  heldPairingConnections_.erase(id);
  frameSendInFlightIDs_.erase(id);
  pendingFramePackets_.erase(id);
  connectionsNeedingKeyFrame_.erase(id);

  // Runs after the tables are cleared, so the client list no longer holds this connection. If it
  // was never listed, the status is unchanged and nothing is sent.
  publishOnline();
}

// Status.

void RemoteFrameStreamServer::publishStatus(const FrameServerStatus& status) {
  // Recorded before the handler runs and even when there is none; startOnQueue clears it, so new
  // handlers are not denied a status they never heard.
  lastPublishedStatus_ = status;
  if (!handlers_.statusHandler) return;
  callHandler("status", [&] { handlers_.statusHandler(status); });
}

void RemoteFrameStreamServer::publishOnline() {
  if (!running_) return;
  FrameServerStatus status = FrameServerStatus::online(hostStreamPort(), connectedClients());
  // Connections come and go without authenticating far more often than the clients change; the
  // coordinator hears only of a change.
  if (status == lastPublishedStatus_) return;
  publishStatus(status);
}

std::vector<ConnectedFrameClient> RemoteFrameStreamServer::connectedClients() const {
  std::vector<ConnectedFrameClient> clients;
  // A client is listed once it is both ready and authenticated; an id without a device is skipped.
  for (const auto& id : readyConnectionIDs_) {
    auto found = authenticatedDevices_.find(id);
    if (found == authenticatedDevices_.end()) continue;
    clients.push_back(ConnectedFrameClient{id, found->second.displayName, found->second.symbolName});
  }
  sortConnectedFrameClients(clients);
  return clients;
}

}  // namespace quillmere
