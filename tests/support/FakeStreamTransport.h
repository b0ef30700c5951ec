#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "base/Executor.h"
#include "streaming/StreamTransport.h"

namespace quillmere {

// The error a bound port reports when another process holds it.
TransportError addressInUseError();
// The error pending receives and sends of a cancelled connection complete with.
TransportError cancelledError();

// An in-memory client connection. The server's side is the TransportConnection interface; the
// test plays the client through the other operations. Every callback to the server is posted to
// the executor, never run inside the call.
class FakeTransportConnection final : public TransportConnection,
                                      public std::enable_shared_from_this<FakeTransportConnection> {
 public:
  FakeTransportConnection(std::shared_ptr<Executor> queue, std::optional<std::string> endpoint, bool becomesReady);

  // TransportConnection (the server's side).
  void start(std::function<void(TransportConnectionState, std::optional<TransportError>)> stateHandler) override;
  std::optional<std::string> endpointText() const override;
  void receive(std::size_t length, std::function<void(TransportReceive)> completion) override;
  void send(Bytes data, std::function<void(std::optional<TransportError>)> completion) override;
  void cancel() override;
  bool peerHasClosed() const override;

  // The client's side.
  // Bytes the client writes; they satisfy the server's receives in order.
  void write(ByteView bytes);
  // The client closes its sending side: a receive that cannot be filled completes as the end.
  void finishWriting();
  // The next (or pending) receive completes with this error.
  void failReceive(TransportError error);
  // Reports a transport state to the server.
  void reportState(TransportConnectionState state, std::optional<TransportError> error = std::nullopt);

  // Bytes the server sent that have arrived and the client has not taken yet.
  Bytes takeReceived();
  // While held, sends stay in flight: their bytes do not arrive and their completions wait.
  void holdSends();
  // Lets every held send arrive and complete, and stops holding.
  void releaseSends();
  // Lets the oldest held send arrive and complete; holding goes on.
  void releaseOldestSend();
  // The next send fails with this error; its bytes never arrive.
  void failNextSend(TransportError error);

  bool isStarted() const;
  bool isCancelled() const;
  // True while the server waits for bytes from this connection.
  bool isServerReading() const;
  std::size_t sendsInFlight() const;

 private:
  struct PendingReceive {
    std::size_t length;
    std::function<void(TransportReceive)> completion;
  };
  struct HeldSend {
    Bytes data;
    std::function<void(std::optional<TransportError>)> completion;
  };

  // Under the lock: completes the pending receive when it can be, returning the call to post.
  std::function<void()> takeReadyReceiveLocked();
  void post(std::function<void()> task);

  std::shared_ptr<Executor> queue_;
  const std::optional<std::string> endpoint_;
  const bool becomesReady_;

  mutable std::mutex mutex_;
  std::function<void(TransportConnectionState, std::optional<TransportError>)> stateHandler_;
  bool started_ = false;
  bool cancelled_ = false;
  Bytes inbox_;
  bool writingFinished_ = false;
  std::optional<TransportError> receiveError_;
  std::optional<PendingReceive> pendingReceive_;
  Bytes received_;
  bool holdingSends_ = false;
  std::deque<HeldSend> heldSends_;
  std::optional<TransportError> nextSendError_;
};

// An in-memory listener: the test reports its states and opens client connections on it.
class FakeTransportListener final : public TransportListener {
 public:
  FakeTransportListener(std::shared_ptr<Executor> queue, TransportListenerOptions options, bool becomesReady);

  void start(std::function<void(TransportListenerState, std::optional<TransportError>)> stateHandler,
             std::function<void(std::shared_ptr<TransportConnection>)> newConnectionHandler) override;
  std::uint16_t boundPort() const override { return options_.port; }
  void cancel() override;

  const TransportListenerOptions& options() const { return options_; }
  bool isStarted() const;
  bool isCancelled() const;
  void reportState(TransportListenerState state, std::optional<TransportError> error = std::nullopt);
  // A client connects; the server is handed the connection (when the listener is started and not
  // cancelled), and the connection becomes ready once the server starts it unless told not to.
  std::shared_ptr<FakeTransportConnection> connect(std::optional<std::string> endpoint = "192.168.1.20:50512",
                                                   bool becomesReady = true);

 private:
  std::shared_ptr<Executor> queue_;
  const TransportListenerOptions options_;
  const bool becomesReady_;

  mutable std::mutex mutex_;
  std::function<void(TransportListenerState, std::optional<TransportError>)> stateHandler_;
  std::function<void(std::shared_ptr<TransportConnection>)> newConnectionHandler_;
  bool started_ = false;
  bool cancelled_ = false;
};

// Makes FakeTransportListeners whose callbacks run on one executor.
class FakeStreamTransport final : public StreamTransport {
 public:
  explicit FakeStreamTransport(std::shared_ptr<Executor> queue);

  Result<std::shared_ptr<TransportListener>, TransportError> makeListener(
      const TransportListenerOptions& options) override;

  // The next listener creation fails with this error (several calls queue up).
  void failNextListener(TransportError error);
  // Whether listeners made from now on report ready as soon as they start (the default).
  void setListenersBecomeReady(bool becomesReady);

  // Every creation asked for, failed ones included, oldest first.
  std::vector<TransportListenerOptions> requestedListeners() const;
  // The newest listener made, if any.
  std::shared_ptr<FakeTransportListener> lastListener() const;
  std::size_t listenerCount() const;

 private:
  std::shared_ptr<Executor> queue_;
  mutable std::mutex mutex_;
  std::deque<TransportError> listenerFailures_;
  bool listenersBecomeReady_ = true;
  std::vector<TransportListenerOptions> requested_;
  std::vector<std::shared_ptr<FakeTransportListener>> listeners_;
};

}  // namespace quillmere
