#pragma once

#include <memory>

#include "streaming/ServiceAdvertiser.h"
#include "streaming/StreamTransport.h"

namespace quillmere {

class SerialQueue;

// TCP listeners and connections on a serial queue's io_context: every callback runs on that queue.
// A listener takes both IPv4 and IPv6 clients on one socket (IPv4 alone where the host has no
// IPv6) and announces itself through an advertiser from the factory while it is ready.
//
// Operations may be called from any thread; on the queue they take effect at once, elsewhere they
// are posted to it in call order. Releasing the last reference to a listener or connection closes
// its socket without reporting a state. Listeners and connections must be released before the
// queue object is destroyed.
class AsioStreamTransport final : public StreamTransport {
 public:
  explicit AsioStreamTransport(SerialQueue& queue, ServiceAdvertiserFactory advertiserFactory = {});

  // Fails only for a `bindAddress` that is not an IP address; binding happens at start.
  Result<std::shared_ptr<TransportListener>, TransportError> makeListener(
      const TransportListenerOptions& options) override;

 private:
  SerialQueue& queue_;
  ServiceAdvertiserFactory advertiserFactory_;
};

}  // namespace quillmere
