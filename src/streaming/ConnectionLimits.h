#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillmere {

// What one client connection may cost the host. Tests shorten the time.
struct ConnectionLimits {
  // The longest frame a connection may send before it has authenticated; pairing and
  // authentication requests are small.
  std::uint32_t maximumUnauthenticatedFrameLength = 64 * 1024;
  // Data waiting for one connection (given to the transport and not yet sent, or held back)
  // beyond which the connection is closed.
  std::size_t maximumWaitingBytes = 16 * 1024 * 1024;
  // How long data may wait while the client takes none of it.
  double stalledConnectionSeconds = 30;
  // Connections that have not authenticated, in all and from one address. A connection held for
  // a pairing approval counts but is never the one closed to make room.
  std::size_t maximumUnauthenticatedConnections = 64;
  std::size_t maximumUnauthenticatedConnectionsPerAddress = 16;
  // New connections one address may open: this many at once, and then this many a second. A
  // connection beyond them is closed as soon as it is accepted, before anything is done for it.
  // The burst exceeds the per-address cap above, so that an address whose stale attempts fill
  // that cap can still open the connection that makes them go. A rate of 0 sets no limit.
  double connectionBurstPerAddress = 32;
  double connectionsPerSecondPerAddress = 16;
  // What one connection's messages may hold waiting for the coordinator: read and not yet handed
  // over, or handed over and not yet done. At either bound the connection is not read until
  // less waits, so TCP holds the client back.
  std::size_t maximumWaitingMessages = 256;
  std::size_t maximumWaitingMessageBytes = 1024 * 1024;
  // Messages of one connection in the coordinator's hands at once. The rest wait in the server,
  // where a newer pointer move or scroll merges into the one waiting before it, and where they do
  // not hold up other connections' messages on the coordinator's thread.
  std::size_t maximumHandedMessages = 16;
  // Pairing requests in the coordinator's hands at once, from all connections together. Anyone
  // may send one, so a crowd's requests wait in the server, and a phone's authentication does not
  // queue behind them on the coordinator's thread.
  std::size_t maximumHandedPairingRequests = 1;
  // A body from a connection that has not authenticated waits to be decoded: for its turn, and
  // within what decoding such bodies may cost, from all connections together, each second (a body
  // costs its length; a second's worth may be spent at once). A body still waiting this long
  // after it came is dropped undecoded with its connection. A cost of 0 sets no limit.
  double unauthenticatedBodySeconds = 2;
  std::size_t unauthenticatedBodyBytesPerSecond = 256 * 1024;
  // Bodies up to this length are decoded before longer ones: what a phone sends before it has
  // authenticated (an authentication request is about 270 bytes, a pairing request about 300 and
  // its phone's name), and not much more, so that longer junk does not take a phone's turns.
  std::size_t smallUnauthenticatedBodyLength = 1024;
};

// Decides, per address, whether a new connection may be taken: each address has a bucket of
// `connectionBurstPerAddress` that refills at `connectionsPerSecondPerAddress`, and a connection
// takes one from it. Also tells how hard each address knocks, for choosing whom to close at a cap.
// Addresses whose bucket has refilled and whose knocking has faded are forgotten, so the table
// stays as small as the set of addresses that knocked lately.
class ConnectionRateLimiter {
 public:
  explicit ConnectionRateLimiter(const ConnectionLimits& limits);

  // Takes a share for a new connection from `address` at `now` (steady seconds); false when the
  // address has none left.
  bool admit(const std::string& address, double now);
  // How much more than a phone the address has knocked lately: the connections it opened or tried
  // to open, each counting down at one a second, beyond the last one, in whole connections. A phone
  // that connects about once a second or less has 0; an address that opens two a second climbs by
  // one a second, up to one less than the burst. 0 while no rate is set.
  std::size_t knocking(const std::string& address, double now) const;
  std::size_t trackedAddresses() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    double knocks = 0;
    double time = 0;
  };

  double refilled(const Bucket& bucket, double now) const;
  static double faded(const Bucket& bucket, double now);
  void forgetRefilled(double now);

  const double burst_;
  const double rate_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::size_t sweepAt_;
};

// One connection that has not authenticated, as the caps see it.
struct UnauthenticatedConnection {
  std::string id;
  // Whom the limits count the peer as (peerOfAddress); empty when unknown.
  std::string address;
  // Accept order: smaller is older.
  std::uint64_t serial = 0;
  // False for a connection held for a pairing approval.
  bool evictable = true;
  // How hard its address knocks lately (ConnectionRateLimiter::knocking).
  std::size_t knocking = 0;
};

// The connections to close, in that order, once the newest connection (from `newAddress`, already
// in `connections`) has come: the oldest evictable ones of its own address while that address is
// over its cap, then, while the total is over its cap, the oldest evictable one of the address
// knocking hardest (of those knocking alike, the one holding the most; of those holding the same
// number, the one whose candidate is oldest). A crowd from many addresses, each holding one or
// two, thus makes room among its own, and a phone that connects now and then keeps its place while
// its request waits to be read.
std::vector<std::string> connectionsToEvict(const std::vector<UnauthenticatedConnection>& connections,
                                            const std::string& newAddress, const ConnectionLimits& limits);

// The address part of an endpoint text "host:port" (the host of an IPv6 endpoint has colons of
// its own); empty for none.
std::string addressOfEndpoint(const std::string& endpoint);

// Whom the per-address limits count a peer as, from its address: an IPv4 address itself (also
// written as IPv4-mapped IPv6); an IPv6 address by its /64 prefix, with its zone, since one machine
// may take any number of the addresses of its network ("2001:db8:1:2::/64"); anything else as it
// is written.
std::string peerOfAddress(const std::string& address);

}  // namespace quillmere
