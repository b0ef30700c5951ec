/*
 * Runs TCP listeners and connections on one serial queue's io_context. Callers hold thin handles
 * that pass operations to the queue, where the shared objects behind them keep their state. An
 * accepted socket becomes a connection, is wrapped in a handle and goes to the listener's
 * connection callback. A connection queues receives and sends separately and works on the front
 * entry of each queue. Pending operations keep their object alive, so a handle's destructor must
 * close the socket to end them.
 */
#include "streaming/AsioStreamTransport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <asio.hpp>

#include "base/SerialQueue.h"

namespace quillmere {
namespace {

using asio::ip::tcp;
using ConnectionStateHandler = std::function<void(TransportConnectionState, std::optional<TransportError>)>;
using ListenerStateHandler = std::function<void(TransportListenerState, std::optional<TransportError>)>;
using NewConnectionHandler = std::function<void(std::shared_ptr<TransportConnection>)>;
using ReceiveCompletion = std::function<void(TransportReceive)>;
using SendCompletion = std::function<void(std::optional<TransportError>)>;

// Unsent bytes a client socket may hold before a send has to wait. Without a limit the kernel
// buffers megabytes, so sends complete long before their bytes leave and a congested client goes
// unnoticed; with it a send completes close to when its bytes are on the wire, and a slow client
// shows up as sends that stay pending.
constexpr int kNotSentLowWater = 128 * 1024;
// Pause before accepting again after the process ran out of descriptors or memory, so a client
// waiting in the backlog does not make the queue spin.
constexpr double kAcceptRetrySeconds = 0.1;
// A receive's buffer grows with the bytes that arrive: it starts at this size and at most doubles
// with each piece filled, so a length that a peer announces costs memory only as the peer sends.
constexpr std::size_t kFirstReceivePieceBytes = 4096;

TransportError errorFromErrno(int code) { return {code, std::error_code(code, std::system_category()).message()}; }

// Only system errors carry errno numbers. Other asio categories number their errors themselves, so
// their values would read as unrelated errnos; they become EIO with the original text.
TransportError errorFrom(const asio::error_code& error) {
  if (error.category() == asio::system_category()) return errorFromErrno(error.value());
  return {EIO, error.message()};
}

// The same code a socket operation aborted by a close ends with, so a caller sees one error
// whether its operation was queued, in flight or came too late.
TransportError cancelledError() { return errorFromErrno(ECANCELED); }

// An IPv4 client on the shared IPv6 socket has its address in the last four of the 16 bytes;
// unwrapping it gives the usual dotted form. An IPv6 address gets no brackets, so the port is what
// follows the last colon.
std::string endpointTextOf(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
    address = asio::ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]});
  }
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

// Apart from peerHasClosed and the constant endpoint text, the members are used on the queue's
// thread alone, so the operation queues and most flags need no lock.
class AsioConnection final : public std::enable_shared_from_this<AsioConnection> {
 public:
  AsioConnection(asio::io_context& context, tcp::socket socket, std::optional<std::string> endpoint)
      : context_(context), socket_(std::move(socket)), endpoint_(std::move(endpoint)) {}

  asio::io_context& context() { return context_; }
  const std::optional<std::string>& endpointText() const { return endpoint_; }

  void start(ConnectionStateHandler handler) {
    if (started_) return;
    started_ = true;
    stateHandler_ = std::move(handler);
    // Cancelled before it was started: there was no handler to tell then, so the report is made
    // now, and the connection never becomes ready.
    if (cancelled_) {
      later([self = shared_from_this()] { self->reportCancelled(); });
      return;
    }
    // Only a connection the server takes is tuned; one it refuses at once costs nothing more.
    asio::error_code ignored;
    // Failures of both options are ignored, as the connection works without them, only with more
    // delay or more buffering.
    socket_.set_option(tcp::no_delay(true), ignored);
    int lowWater = kNotSentLowWater;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
    // Reported from a later task, so start has returned before the handler runs. A close in
    // between suppresses the ready state.
    later([self = shared_from_this()] {
      if (self->closed_) return;
      if (auto handler = self->stateHandler_) handler(TransportConnectionState::ready, std::nullopt);
    });
  }

  void receive(std::size_t length, ReceiveCompletion completion) {
    if (closed_) {
      later([completion = std::move(completion)] { completion(TransportReceive{{}, false, cancelledError()}); });
      return;
    }
    // The entry joins the queue even when nothing is running; pumpReceives then starts it or
    // leaves it waiting behind the one in flight.
    receives_.push_back({length, Bytes(), std::move(completion)});
    pumpReceives();
  }

  void send(Bytes data, SendCompletion completion) {
    if (closed_) {
      later([completion = std::move(completion)] { completion(cancelledError()); });
      return;
    }
    sends_.push_back({std::move(data), std::move(completion)});
    pumpSends();
  }

  // The first call closes the socket, which also posts the failures of waiting operations, and
  // then posts the cancelled state. Repeated calls do nothing.
  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    close();
    later([self = shared_from_this()] { self->reportCancelled(); });
  }

  // Closes without reporting a state: nobody holds the connection any more.
  void close() {
    if (closed_) return;
    {
      // peerHasClosed may look at the socket from another thread meanwhile.
      std::lock_guard lock(closing_);
      closed_ = true;
      asio::error_code ignored;
      socket_.close(ignored);
    }
    failQueued();
  }

  // Any thread: the socket stays open, and its descriptor its own, while this looks at it.
  bool peerHasClosed() {
    std::lock_guard lock(closing_);
    if (closed_) return true;
    // The peer's end of its stream is told even while data it sent before is still unread.
    pollfd entry{socket_.native_handle(), POLLRDHUP, 0};
    // The zero timeout makes this a look without waiting. No event, or a failing poll, counts as
    // still open. POLLHUP and POLLERR are reported without being asked for.
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  struct PendingReceive {
    std::size_t length = 0;
    Bytes buffer;
    ReceiveCompletion completion;
  };
  struct PendingSend {
    Bytes data;
    SendCompletion completion;
  };

  // Posts and never runs the task inline, so a callback cannot run inside the call that caused it,
  // while that call is still changing the queues.
  template <class Task>
  void later(Task task) {
    asio::post(context_, std::move(task));
  }

  // Both cancel and start may post this, and the flag lets one report through. Without a handler
  // the flag stays unset, so a later start can still report.
  void reportCancelled() {
    if (cancelReported_ || !stateHandler_) return;
    cancelReported_ = true;
    auto handler = stateHandler_;
    handler(TransportConnectionState::cancelled, std::nullopt);
  }

  // Keeps one read on the socket at a time, so arriving bytes go to the receives in the order they
  // were asked for.
  void pumpReceives() {
    if (receiving_ || receives_.empty()) return;
    receiving_ = true;
    // A zero-length receive needs no bytes and completes without touching the socket, but still by
    // a posted task like the others.
    if (receives_.front().length == 0) {
      later([self = shared_from_this()] { self->received({}); });
      return;
    }
    readPiece();
  }

  void readPiece() {
    Bytes& buffer = receives_.front().buffer;
    const std::size_t have = buffer.size();
    // For a length of 20000 the pieces are 4096, 4096, 8192 and 3616: each is as large as what has
    // already arrived, at least 4096, and no larger than what is missing.
    const std::size_t piece = std::min(receives_.front().length - have, std::max(kFirstReceivePieceBytes, have));
    buffer.resize(have + piece);
    // async_read completes when the whole piece is filled or an error ends it. The buffer must not
    // be resized until then, because the read writes into its storage.
    asio::async_read(socket_, asio::buffer(buffer.data() + have, piece),
                     [self = shared_from_this(), piece](const asio::error_code& error, std::size_t count) {
                       self->pieceReceived(error, piece, count);
                     });
  }

  void pieceReceived(const asio::error_code& error, std::size_t piece, std::size_t count) {
    PendingReceive& front = receives_.front();
    // Cuts off the part of the piece that was not filled. With 8192 bytes sized, a 4096-byte piece
    // and 1000 bytes read, 5096 remain, so a receive that ends early delivers just the bytes that
    // came.
    front.buffer.resize(front.buffer.size() - piece + count);
    if (error || front.buffer.size() == front.length) {
      received(error);
    } else if (closed_) {
      // Closed between two pieces: ends as a receive cut off by the close does.
      received(asio::error::operation_aborted);
    } else {
      readPiece();
    }
  }

  // Finishes the front receive. The entry leaves the queue and the next read starts before the
  // completion runs, so the completion finds consistent state and may itself call receive or
  // cancel.
  void received(const asio::error_code& error) {
    receiving_ = false;
    PendingReceive done = std::move(receives_.front());
    receives_.pop_front();
    TransportReceive result;
    result.data = std::move(done.buffer);
    // The end of the peer's stream is no error: the result is marked complete and carries the
    // bytes that arrived before it, possibly fewer than asked for or none.
    if (error == asio::error::eof) {
      result.complete = true;
    } else if (error) {
      result.error = errorFrom(error);
    }
    pumpReceives();
    done.completion(std::move(result));
  }

  // Starts the next write only when none is running, since two overlapping async_write calls could
  // mix their bytes on the wire. The data stays in the front entry until sent removes it, because
  // the write reads from there.
  void pumpSends() {
    if (sending_ || sends_.empty()) return;
    sending_ = true;
    asio::async_write(socket_, asio::buffer(sends_.front().data),
                      [self = shared_from_this()](const asio::error_code& error, std::size_t) { self->sent(error); });
  }

  void sent(const asio::error_code& error) {
    sending_ = false;
    PendingSend done = std::move(sends_.front());
    sends_.pop_front();
    // The next send starts even after an error; on a broken socket it fails through its own
    // handler, so each send gets its own result.
    pumpSends();
    std::optional<TransportError> failure;
    if (error) failure = errorFrom(error);
    done.completion(std::move(failure));
  }

  // Fails every operation that has not reached the socket; the one in flight is completed by its
  // own handler, which the close aborts.
  void failQueued() {
    std::deque<PendingReceive> receives = std::exchange(receives_, {});
    // The entry in flight goes back to the front, because received takes the front entry when its
    // handler runs and would otherwise find the queue empty. Sends follow the same rule.
    if (receiving_) {
      receives_.push_back(std::move(receives.front()));
      receives.pop_front();
    }
    std::deque<PendingSend> sends = std::exchange(sends_, {});
    if (sending_) {
      sends_.push_back(std::move(sends.front()));
      sends.pop_front();
    }
    for (auto& pending : receives) {
      later([completion = std::move(pending.completion)] {
        completion(TransportReceive{{}, false, cancelledError()});
      });
    }
    for (auto& pending : sends) {
      later([completion = std::move(pending.completion)] { completion(cancelledError()); });
    }
  }

  asio::io_context& context_;
  tcp::socket socket_;
  const std::optional<std::string> endpoint_;
  // Set once by start; while it is empty there is nobody to report a state to.
  ConnectionStateHandler stateHandler_;
  bool started_ = false;
  bool cancelled_ = false;
  bool cancelReported_ = false;
  // Written on the transport's thread under closing_, which cross-thread readers take.
  bool closed_ = false;
  std::mutex closing_;
  std::deque<PendingReceive> receives_;
  bool receiving_ = false;
  std::deque<PendingSend> sends_;
  bool sending_ = false;
};

// What the stream server holds; the connection itself stays alive while operations are pending.
class AsioConnectionHandle final : public TransportConnection {
 public:
  explicit AsioConnectionHandle(std::shared_ptr<AsioConnection> connection) : connection_(std::move(connection)) {}
  // The task holds its own reference, so the connection outlives this handle until the close has
  // run on the queue.
  ~AsioConnectionHandle() override {
    onQueue([connection = connection_] { connection->close(); });
  }

  void start(ConnectionStateHandler stateHandler) override {
    onQueue([connection = connection_, handler = std::move(stateHandler)]() mutable {
      connection->start(std::move(handler));
    });
  }
  // Needs no trip to the queue, as the text is fixed at construction.
  std::optional<std::string> endpointText() const override { return connection_->endpointText(); }
  void receive(std::size_t length, ReceiveCompletion completion) override {
    onQueue([connection = connection_, length, completion = std::move(completion)]() mutable {
      connection->receive(length, std::move(completion));
    });
  }
  void send(Bytes data, SendCompletion completion) override {
    onQueue([connection = connection_, data = std::move(data), completion = std::move(completion)]() mutable {
      connection->send(std::move(data), std::move(completion));
    });
  }
  void cancel() override {
    onQueue([connection = connection_] { connection->cancel(); });
  }
  bool peerHasClosed() const override { return connection_->peerHasClosed(); }

 private:
  // Tasks capture the shared connection and not the handle, which may be gone by the time a posted
  // task runs.
  template <class Task>
  void onQueue(Task task) {
    asio::dispatch(connection_->context(), std::move(task));
  }

  std::shared_ptr<AsioConnection> connection_;
};

// Owns the accepting socket and the advertiser. A pending accept holds a reference to the
// listener, so it lives on until close aborts that accept.
class AsioListener final : public std::enable_shared_from_this<AsioListener> {
 public:
  AsioListener(SerialQueue& queue, TransportListenerOptions options, std::optional<asio::ip::address> bindAddress,
               ServiceAdvertiserFactory advertiserFactory)
      : queue_(queue),
        context_(queue.context()),
        acceptor_(context_),
        options_(std::move(options)),
        bindAddress_(bindAddress),
        advertiserFactory_(std::move(advertiserFactory)) {}

  asio::io_context& context() { return context_; }
  // Zero until the socket is listening; afterwards the real port, also when port 0 was requested
  // and the system chose one.
  std::uint16_t boundPort() const { return boundPort_.load(); }

  void start(ListenerStateHandler stateHandler, NewConnectionHandler connectionHandler) {
    if (started_) return;
    started_ = true;
    stateHandler_ = std::move(stateHandler);
    connectionHandler_ = std::move(connectionHandler);
    if (closed_) {
      later([self = shared_from_this()] { self->reportCancelled(); });
      return;
    }
    asio::error_code error = openAndListen();
    if (error) {
      asio::error_code ignored;
      acceptor_.close(ignored);
      // A bind or listen failure reaches the caller through the state handler, in a later task. If
      // the listener is closed before that task runs, the failure is not reported.
      later([self = shared_from_this(), failure = errorFrom(error)] {
        if (!self->closed_) self->report(TransportListenerState::failed, failure);
      });
      return;
    }
    later([self = shared_from_this()] { self->becameReady(); });
  }

  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    close();
    later([self = shared_from_this()] { self->reportCancelled(); });
  }

  // Closes without reporting a state: nobody holds the listener any more.
  void close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    // Ends the announcement along with the socket, so clients are not led to a port that no longer
    // accepts.
    if (advertiser_) {
      advertiser_->stop();
      advertiser_.reset();
    }
  }

 private:
  template <class Task>
  void later(Task task) {
    asio::post(context_, std::move(task));
  }

  void report(TransportListenerState state, std::optional<TransportError> error = std::nullopt) {
    if (auto handler = stateHandler_) handler(state, std::move(error));
  }

  void reportCancelled() {
    if (cancelReported_) return;
    cancelReported_ = true;
    report(TransportListenerState::cancelled);
  }

  // Returns the first error and leaves the acceptor as it is; start closes it. The options have to
  // be set between open and bind to affect the binding.
  asio::error_code openAndListen() {
    asio::error_code error;
    tcp::endpoint endpoint = bindAddress_ ? tcp::endpoint(*bindAddress_, options_.port)
                                          : tcp::endpoint(tcp::v6(), options_.port);
    acceptor_.open(endpoint.protocol(), error);
    // Falls back to IPv4 only when no address was given, since a given address fixes the family.
    if (error == asio::error::address_family_not_supported && !bindAddress_) {
      endpoint = tcp::endpoint(tcp::v4(), options_.port);
      error = {};
      acceptor_.open(endpoint.protocol(), error);
    }
    if (error) return error;
    if (endpoint.protocol() == tcp::v6()) {
      // One socket for both families; IPv4 peers arrive as IPv4-mapped IPv6 addresses.
      acceptor_.set_option(asio::ip::v6_only(false), error);
      if (error) return error;
    }
    // Lets a restarted host bind its port again while old connections linger in TIME_WAIT.
    acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
    if (error) return error;
    acceptor_.bind(endpoint, error);
    if (error) return error;
    acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) return error;
    // Asks the socket for its port, because the requested one may be 0.
    tcp::endpoint local = acceptor_.local_endpoint(error);
    if (error) return error;
    boundPort_ = local.port();
    return error;
  }

  // The socket already listens at this point, so clients that connect before the first accept wait
  // in the backlog.
  void becameReady() {
    if (closed_) return;
    report(TransportListenerState::ready);
    // Checked again because the ready handler may have cancelled the listener; going on would
    // advertise a closed port.
    if (closed_) return;
    if (advertiserFactory_) advertiser_ = advertiserFactory_();
    if (advertiser_) {
      advertiser_->start(
          ServiceAdvertisement{options_.serviceName, options_.serviceType, options_.serviceDomain, boundPort()});
    }
    accept();
  }

  void accept() {
    acceptor_.async_accept([self = shared_from_this()](const asio::error_code& error, tcp::socket socket) {
      self->accepted(error, std::move(socket));
    });
  }

  void accepted(const asio::error_code& error, tcp::socket socket) {
    if (closed_ || error == asio::error::operation_aborted) return;
    // Only the one waiting connection was lost, so accepting goes on without a pause.
    if (error == asio::error::connection_aborted) {
      accept();
      return;
    }
    if (error) {
      // The weak reference keeps a waiting retry from holding a released listener alive.
      queue_.postAfter(kAcceptRetrySeconds, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && !self->closed_) self->accept();
      });
      return;
    }

    asio::error_code endpointError;
    tcp::endpoint remote = socket.remote_endpoint(endpointError);
    std::optional<std::string> endpoint;
    // A peer that is already gone has no remote address; its connection is still handed on,
    // without endpoint text.
    if (!endpointError) endpoint = endpointTextOf(remote);

    auto connection = std::make_shared<AsioConnection>(context_, std::move(socket), std::move(endpoint));
    auto handle = std::make_shared<AsioConnectionHandle>(std::move(connection));
    // The handler must keep the handle: once the last reference goes, the connection closes.
    if (auto handler = connectionHandler_) handler(std::move(handle));
    // The handler may have cancelled the listener, so accepting goes on only while it is open.
    if (!closed_) accept();
  }

  SerialQueue& queue_;
  // Must stay declared before acceptor_, which is initialised from it.
  asio::io_context& context_;
  tcp::acceptor acceptor_;
  const TransportListenerOptions options_;
  const std::optional<asio::ip::address> bindAddress_;
  ServiceAdvertiserFactory advertiserFactory_;
  std::unique_ptr<ServiceAdvertiser> advertiser_;
  ListenerStateHandler stateHandler_;
  NewConnectionHandler connectionHandler_;
  bool started_ = false;
  bool cancelled_ = false;
  bool cancelReported_ = false;
  bool closed_ = false;
  // Atomic because boundPort is read from any thread while the queue's thread writes it.
  std::atomic<std::uint16_t> boundPort_{0};
};

class AsioListenerHandle final : public TransportListener {
 public:
  explicit AsioListenerHandle(std::shared_ptr<AsioListener> listener) : listener_(std::move(listener)) {}
  // Needed because a pending accept would otherwise keep the listener and its port open after the
  // last handle is gone.
  ~AsioListenerHandle() override {
    onQueue([listener = listener_] { listener->close(); });
  }

  void start(ListenerStateHandler stateHandler, NewConnectionHandler newConnectionHandler) override {
    onQueue([listener = listener_, stateHandler = std::move(stateHandler),
             newConnectionHandler = std::move(newConnectionHandler)]() mutable {
      listener->start(std::move(stateHandler), std::move(newConnectionHandler));
    });
  }
  std::uint16_t boundPort() const override { return listener_->boundPort(); }
  void cancel() override {
    onQueue([listener = listener_] { listener->cancel(); });
  }

 private:
  template <class Task>
  void onQueue(Task task) {
    asio::dispatch(listener_->context(), std::move(task));
  }

  std::shared_ptr<AsioListener> listener_;
};

}  // namespace

AsioStreamTransport::AsioStreamTransport(SerialQueue& queue, ServiceAdvertiserFactory advertiserFactory)
    : queue_(queue), advertiserFactory_(std::move(advertiserFactory)) {}

// Parses the address but opens no socket, so a port already in use shows up only after start, as a
// failed state. The listener gets its own copies of the options and the factory.
Result<std::shared_ptr<TransportListener>, TransportError> AsioStreamTransport::makeListener(
    const TransportListenerOptions& options) {
  std::optional<asio::ip::address> bindAddress;
  if (options.bindAddress) {
    asio::error_code error;
    bindAddress = asio::ip::make_address(*options.bindAddress, error);
    // Parse failures are all reported as EINVAL, whatever asio's own code was. Host names fail
    // too, since make_address does no lookup.
    if (error) return fail(errorFromErrno(EINVAL));
  }
  auto listener = std::make_shared<AsioListener>(queue_, options, bindAddress, advertiserFactory_);
  return std::shared_ptr<TransportListener>(std::make_shared<AsioListenerHandle>(std::move(listener)));
}

}  // namespace quillmere
