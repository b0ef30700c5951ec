#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "streaming/ConnectionLimits.h"

namespace quillmere {

// Which bodies of connections that have not authenticated are read and decoded, and when. Anyone
// may send such a body, so what they cost is shared out instead of taken as they come: a body
// waits for its turn, and reading and decoding may spend only so many bytes a second across all
// connections.
// Short bodies (authentication and pairing requests) go before long ones; among bodies of one
// length class the peer served longest ago goes first, and a peer's own bodies go in the order
// they came, so that a crowd from a few peers does not queue up ahead of another peer's request. A
// body still waiting at its deadline is dropped undecoded. Keeps the accounting only, on the
// caller's clock; the server holds the bodies and decodes them.
class UnauthenticatedBodyQueue {
 public:
  explicit UnauthenticatedBodyQueue(const ConnectionLimits& limits);

  // A body of `length` bytes from connection `id`, whose peer the limits know as `peer`, came at
  // `now`. A connection has at most one body waiting.
  void add(std::string id, std::string peer, std::size_t length, double now);
  // The connection's body no longer waits (its connection is gone or closing).
  void forget(const std::string& id);

  // The bodies whose deadline has come by `now`, oldest first; they no longer wait.
  std::vector<std::string> takeExpired(double now);
  // The connection whose body goes next; nothing while none waits.
  std::optional<std::string> next() const;
  struct Body {
    std::string id;
    std::size_t length = 0;
    // When its length came.
    double arrival = 0;
  };
  // Takes the next body out when what decoding may spend allows it at `now`, and spends its
  // length; nothing while it has to wait.
  std::optional<Body> takeNext(double now);
  // When the next body may be taken or a deadline comes, whichever is first; nothing while none
  // waits.
  std::optional<double> nextChangeAt(double now) const;

  std::size_t size() const { return waiting_.size(); }
  bool contains(const std::string& id) const;

 private:
  struct Waiting {
    std::string id;
    std::string peer;
    std::size_t length = 0;
    double arrival = 0;
    std::uint64_t order = 0;
  };

  std::vector<Waiting>::const_iterator nextWaiting() const;
  double allowanceAt(double now) const;
  double costOf(const Waiting& body) const;
  void forgetPeerIfIdle(const std::string& peer);

  const double deadline_;
  const double bytesPerSecond_;
  const std::size_t smallLength_;
  // Held in arrival order; at most one per connection, so as many as unauthenticated connections.
  std::vector<Waiting> waiting_;
  std::uint64_t nextOrder_ = 0;
  // When each peer with a body waiting was last served, in serving order (0: not yet).
  std::map<std::string, std::uint64_t> lastServed_;
  std::uint64_t serveCount_ = 0;
  double allowance_;
  double allowanceTime_ = 0;
};

}  // namespace quillmere
