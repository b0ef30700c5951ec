#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Bytes.h"
#include "base/Result.h"

namespace quillmere {

// A network error as the transport reports it: the errno-style code and the platform's text.
struct TransportError {
  int code = 0;
  std::string description;

  bool isAddressInUse() const;
  bool operator==(const TransportError&) const = default;
};

enum class TransportListenerState { setup, waiting, ready, failed, cancelled };
enum class TransportConnectionState { setup, preparing, waiting, ready, failed, cancelled };

// The end of a receive: the bytes asked for, or the end of the stream (no error) or an error.
struct TransportReceive {
  Bytes data;
  bool complete = false;  // the peer closed its side, no more bytes will come
  std::optional<TransportError> error;
};

// One client connection. Every callback runs on the executor the transport was made for
// (the stream server's queue), never inside the call that asked for it.
class TransportConnection {
 public:
  virtual ~TransportConnection() = default;

  virtual void start(std::function<void(TransportConnectionState, std::optional<TransportError>)> stateHandler) = 0;
  // "host:port" of the peer (IPv6 without brackets, IPv4-mapped IPv6 written as plain IPv4), if known.
  virtual std::optional<std::string> endpointText() const = 0;
  // Delivers exactly `length` bytes, or fewer with `complete` or `error` set.
  virtual void receive(std::size_t length, std::function<void(TransportReceive)> completion) = 0;
  // Sends the bytes in order after earlier sends; the completion runs once they left this process
  // (or the send failed, or the connection was cancelled).
  virtual void send(Bytes data, std::function<void(std::optional<TransportError>)> completion) = 0;
  // Closes the connection; pending receives and sends complete with an error, later state is `cancelled`.
  virtual void cancel() = 0;
  // Whether the peer has closed its side (or the connection is gone), even while bytes it sent
  // before remain unread. Answers at once, without reading; on any thread.
  virtual bool peerHasClosed() const = 0;
};

struct TransportListenerOptions {
  std::uint16_t port = 0;
  bool allowPeerToPeer = true;
  std::string serviceName;
  std::string serviceType = "_quillmere._tcp";
  std::string serviceDomain = "local.";
  // One address to listen on (for example "127.0.0.1" or "::1"); none means every address.
  std::optional<std::string> bindAddress;
};

class TransportListener {
 public:
  virtual ~TransportListener() = default;

  virtual void start(std::function<void(TransportListenerState, std::optional<TransportError>)> stateHandler,
                     std::function<void(std::shared_ptr<TransportConnection>)> newConnectionHandler) = 0;
  // The port actually bound once ready (differs from the asked one when that was 0).
  virtual std::uint16_t boundPort() const = 0;
  virtual void cancel() = 0;
};

// Makes listeners whose callbacks run on one executor.
class StreamTransport {
 public:
  virtual ~StreamTransport() = default;
  virtual Result<std::shared_ptr<TransportListener>, TransportError> makeListener(
      const TransportListenerOptions& options) = 0;
};

}  // namespace quillmere
