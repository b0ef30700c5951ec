/*
 * Plays a network in memory: bytes move through two buffers, inbox_ towards the server and
 * received_ towards the client, and no socket is opened. A listener comes out of makeListener, is
 * started by the server, and passes on the connections that the test opens with connect. Each
 * object guards its changing state with its own mutex, decides under the lock what has to happen,
 * and posts the resulting callback to the shared executor after the lock is released. A callback
 * can therefore call back into the same object without deadlock.
 */
#include "support/FakeStreamTransport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quillmere {

TransportError addressInUseError() { return TransportError{EADDRINUSE, std::strerror(EADDRINUSE)}; }

TransportError cancelledError() { return TransportError{ECANCELED, std::strerror(ECANCELED)}; }

// Connection.

FakeTransportConnection::FakeTransportConnection(std::shared_ptr<Executor> queue, std::optional<std::string> endpoint,
                                                 bool becomesReady)
    : queue_(std::move(queue)), endpoint_(std::move(endpoint)), becomesReady_(becomesReady) {}

void FakeTransportConnection::post(std::function<void()> task) { queue_->post(std::move(task)); }

void FakeTransportConnection::start(
    std::function<void(TransportConnectionState, std::optional<TransportError>)> stateHandler) {
  bool ready;
  {
    // The decision is taken under the lock but reported after it, because the mutex is not
    // recursive and the posted task locks it again. A connection cancelled before its start does
    // not report ready.
    std::lock_guard lock(mutex_);
    stateHandler_ = std::move(stateHandler);
    started_ = true;
    ready = becomesReady_ && !cancelled_;
  }
  if (ready) reportState(TransportConnectionState::ready);
}

std::optional<std::string> FakeTransportConnection::endpointText() const { return endpoint_; }

// Picks the outcome by priority: cancellation, then an injected error, then enough bytes, then the
// end of the stream. With 10 bytes in inbox_ and a length of 4, the first 4 are delivered and 6
// stay for later receives. An empty function means there is nothing to post, either because no
// receive is pending or because it must go on waiting.
std::function<void()> FakeTransportConnection::takeReadyReceiveLocked() {
  if (!pendingReceive_) return {};
  TransportReceive result;
  if (cancelled_) {
    result.error = cancelledError();
  } else if (receiveError_) {
    // Taking the error out makes it fail one receive only. Bytes already in inbox_ stay there for
    // the receive after it.
    result.error = std::exchange(receiveError_, std::nullopt);
  } else if (inbox_.size() >= pendingReceive_->length) {
    result.data.assign(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(pendingReceive_->length));
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(pendingReceive_->length));
  } else if (writingFinished_) {
    // Reached only when fewer bytes are left than asked for: 3 bytes left for a length of 4 arrive
    // as 3 bytes with complete set. If exactly 4 were left, they would arrive without the flag,
    // and the following receive would get the empty end.
    result.data = std::exchange(inbox_, {});
    result.complete = true;
  } else {
    return {};
  }
  // The completion is moved out before the reset destroys its holder. Clearing the slot here,
  // before the completion runs, lets that completion issue the next receive.
  auto completion = std::move(pendingReceive_->completion);
  pendingReceive_.reset();
  return [completion = std::move(completion), result = std::move(result)]() mutable { completion(std::move(result)); };
}

// There is one slot for a pending receive, so the next one belongs after the previous completion.
// Bytes written earlier can satisfy the request at once, but the completion is still posted.
void FakeTransportConnection::receive(std::size_t length, std::function<void(TransportReceive)> completion) {
  std::function<void()> ready;
  {
    std::lock_guard lock(mutex_);
    pendingReceive_ = PendingReceive{length, std::move(completion)};
    ready = takeReadyReceiveLocked();
  }
  if (ready) post(std::move(ready));
}

// Cancellation is checked first and leaves an injected error unused; that error in turn wins over
// holding, so a send can be made to fail while others are held. On success the bytes are in
// received_ before the completion is posted.
void FakeTransportConnection::send(Bytes data, std::function<void(std::optional<TransportError>)> completion) {
  std::optional<TransportError> error;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) {
      error = cancelledError();
    } else if (nextSendError_) {
      error = std::exchange(nextSendError_, std::nullopt);
    } else if (holdingSends_) {
      heldSends_.push_back(HeldSend{std::move(data), std::move(completion)});
      // No completion is posted here; it waits with its bytes until a release or a cancel takes it
      // from the queue.
      return;
    } else {
      received_.insert(received_.end(), data.begin(), data.end());
    }
  }
  post([completion = std::move(completion), error] { completion(error); });
}

void FakeTransportConnection::cancel() {
  std::function<void()> receive;
  std::deque<HeldSend> sends;
  bool report;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    // Must be set before takeReadyReceiveLocked runs, which then ends the pending receive with the
    // cancelled error even if inbox_ could have filled it. Held sends fail too and their bytes are
    // dropped.
    cancelled_ = true;
    receive = takeReadyReceiveLocked();
    sends = std::exchange(heldSends_, {});
    report = started_;
  }
  if (receive) post(std::move(receive));
  for (auto& send : sends) {
    post([completion = std::move(send.completion)] { completion(cancelledError()); });
  }
  // Posted last, behind the failed receive and sends, and only if start was called. The early
  // return above keeps a second cancel from reporting again.
  if (report) reportState(TransportConnectionState::cancelled);
}

// Bytes written after finishWriting or cancel are dropped. A pending receive of 4 stays pending
// after a write of 3 and completes after a further write of 2, leaving 1 byte in inbox_.
void FakeTransportConnection::write(ByteView bytes) {
  std::function<void()> ready;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || writingFinished_) return;
    inbox_.insert(inbox_.end(), bytes.begin(), bytes.end());
    ready = takeReadyReceiveLocked();
  }
  if (ready) post(std::move(ready));
}

void FakeTransportConnection::finishWriting() {
  std::function<void()> ready;
  {
    std::lock_guard lock(mutex_);
    writingFinished_ = true;
    ready = takeReadyReceiveLocked();
  }
  if (ready) post(std::move(ready));
}

// The error is kept until a receive takes it, and does not itself cancel the connection or change
// its state.
void FakeTransportConnection::failReceive(TransportError error) {
  std::function<void()> ready;
  {
    std::lock_guard lock(mutex_);
    receiveError_ = std::move(error);
    ready = takeReadyReceiveLocked();
  }
  if (ready) post(std::move(ready));
}

void FakeTransportConnection::reportState(TransportConnectionState state, std::optional<TransportError> error) {
  // Holding self keeps the connection alive until the task has run, so the object must be owned by
  // a shared_ptr, as connect arranges. The handler is looked up when the task runs, and copied so
  // that it is called without the lock.
  post([self = shared_from_this(), state, error] {
    std::function<void(TransportConnectionState, std::optional<TransportError>)> handler;
    {
      std::lock_guard lock(self->mutex_);
      handler = self->stateHandler_;
    }
    if (handler) handler(state, error);
  });
}

Bytes FakeTransportConnection::takeReceived() {
  std::lock_guard lock(mutex_);
  return std::exchange(received_, {});
}

void FakeTransportConnection::holdSends() {
  std::lock_guard lock(mutex_);
  holdingSends_ = true;
}

void FakeTransportConnection::releaseSends() {
  std::deque<HeldSend> sends;
  {
    // Ending the hold and moving the held bytes happen under one lock, so a send from another
    // thread cannot slip its bytes in ahead of older ones.
    std::lock_guard lock(mutex_);
    holdingSends_ = false;
    sends = std::exchange(heldSends_, {});
    for (const auto& send : sends) received_.insert(received_.end(), send.data.begin(), send.data.end());
  }
  for (auto& send : sends) {
    post([completion = std::move(send.completion)] { completion(std::nullopt); });
  }
}

void FakeTransportConnection::releaseOldestSend() {
  HeldSend send;
  {
    std::lock_guard lock(mutex_);
    if (heldSends_.empty()) return;
    send = std::move(heldSends_.front());
    heldSends_.pop_front();
    received_.insert(received_.end(), send.data.begin(), send.data.end());
  }
  post([completion = std::move(send.completion)] { completion(std::nullopt); });
}

// One slot: a second call before the next send replaces the first error.
void FakeTransportConnection::failNextSend(TransportError error) {
  std::lock_guard lock(mutex_);
  nextSendError_ = std::move(error);
}

bool FakeTransportConnection::isStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool FakeTransportConnection::peerHasClosed() const {
  std::lock_guard lock(mutex_);
  return writingFinished_ || cancelled_;
}

bool FakeTransportConnection::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// Turns false as soon as an outcome is chosen, which can be before the posted completion has run.
bool FakeTransportConnection::isServerReading() const {
  std::lock_guard lock(mutex_);
  return pendingReceive_.has_value();
}

// Counts held sends only, not those whose completion is already posted.
std::size_t FakeTransportConnection::sendsInFlight() const {
  std::lock_guard lock(mutex_);
  return heldSends_.size();
}

// Listener.

FakeTransportListener::FakeTransportListener(std::shared_ptr<Executor> queue, TransportListenerOptions options,
                                             bool becomesReady)
    : queue_(std::move(queue)), options_(std::move(options)), becomesReady_(becomesReady) {}

void FakeTransportListener::start(
    std::function<void(TransportListenerState, std::optional<TransportError>)> stateHandler,
    std::function<void(std::shared_ptr<TransportConnection>)> newConnectionHandler) {
  {
    // Both handlers are stored together with started_, so connect cannot see a started listener
    // without its connection handler.
    std::lock_guard lock(mutex_);
    stateHandler_ = std::move(stateHandler);
    newConnectionHandler_ = std::move(newConnectionHandler);
    started_ = true;
  }
  if (becomesReady_) reportState(TransportListenerState::ready);
}

void FakeTransportListener::cancel() {
  bool report;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    report = started_;
  }
  if (report) reportState(TransportListenerState::cancelled);
}

bool FakeTransportListener::isStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool FakeTransportListener::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// Unlike the connection's version, this picks the handler at the time of the call: a state
// reported before start is dropped, not delivered later.
void FakeTransportListener::reportState(TransportListenerState state, std::optional<TransportError> error) {
  std::function<void(TransportListenerState, std::optional<TransportError>)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = stateHandler_;
  }
  if (!handler) return;
  queue_->post([handler = std::move(handler), state, error] { handler(state, error); });
}

std::shared_ptr<FakeTransportConnection> FakeTransportListener::connect(std::optional<std::string> endpoint,
                                                                        bool becomesReady) {
  auto connection = std::make_shared<FakeTransportConnection>(queue_, std::move(endpoint), becomesReady);
  std::function<void(std::shared_ptr<TransportConnection>)> handler;
  {
    std::lock_guard lock(mutex_);
    // Otherwise the handler stays empty and the server hears nothing, yet the test still gets a
    // connection object. Bytes can be written to it before the server starts it, since inbox_
    // keeps them.
    if (started_ && !cancelled_) handler = newConnectionHandler_;
  }
  if (handler) queue_->post([handler = std::move(handler), connection] { handler(connection); });
  return connection;
}

// Transport.

FakeStreamTransport::FakeStreamTransport(std::shared_ptr<Executor> queue) : queue_(std::move(queue)) {}

Result<std::shared_ptr<TransportListener>, TransportError> FakeStreamTransport::makeListener(
    const TransportListenerOptions& options) {
  std::lock_guard lock(mutex_);
  // Recorded before the failure check, so after one failed and one successful creation
  // requestedListeners has 2 entries and listenerCount gives 1.
  requested_.push_back(options);
  if (!listenerFailures_.empty()) {
    TransportError error = std::move(listenerFailures_.front());
    listenerFailures_.pop_front();
    return fail(std::move(error));
  }
  auto listener = std::make_shared<FakeTransportListener>(queue_, options, listenersBecomeReady_);
  // This shared ownership keeps the listener reachable through lastListener after the server lets
  // go of it.
  listeners_.push_back(listener);
  return std::shared_ptr<TransportListener>(listener);
}

void FakeStreamTransport::failNextListener(TransportError error) {
  std::lock_guard lock(mutex_);
  listenerFailures_.push_back(std::move(error));
}

void FakeStreamTransport::setListenersBecomeReady(bool becomesReady) {
  std::lock_guard lock(mutex_);
  listenersBecomeReady_ = becomesReady;
}

std::vector<TransportListenerOptions> FakeStreamTransport::requestedListeners() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

std::shared_ptr<FakeTransportListener> FakeStreamTransport::lastListener() const {
  std::lock_guard lock(mutex_);
  return listeners_.empty() ? nullptr : listeners_.back();
}

std::size_t FakeStreamTransport::listenerCount() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

}  // namespace quillmere
