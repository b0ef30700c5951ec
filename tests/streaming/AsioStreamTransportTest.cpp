/*
 * Runs the Asio stream transport against real loopback sockets, with blocking clients on the other
 * end. The transport reports on its serial queue's thread; the callbacks store what they get in
 * event records guarded by an Inbox, and the test's thread waits on that Inbox and then compares.
 * The fixture makes listeners, collects the connections they accept and releases them before the
 * queue ends. A recording advertiser shows when a listener announces itself. The listener on all
 * addresses is tried in a forked child with a network namespace of its own.
 */
#include "streaming/AsioStreamTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/SerialQueue.h"
#include "support/Eventually.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// How long an event that normally takes microseconds may take on a loaded machine before the test
// gives up on it.
constexpr auto kPatience = 10s;

// What the queue's thread reports, waited for from the test's thread.
class Inbox {
 public:
  // Notifies under the lock: a waiter that sees the change may end the inbox's life at once,
  // which must not come before the notification is done with it.
  template <class Change>
  void update(Change change) {
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }
  // The condition runs with the mutex held, so it may read the guarded data directly but must not
  // call this inbox again, as the mutex is not recursive. Returns false if the condition still
  // does not hold when the patience runs out.
  template <class Condition>
  bool waitFor(Condition condition, std::chrono::milliseconds patience = kPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, condition);
  }
  // Returns the reader's result by value, so a test can compare a copy after the lock is gone
  // while the queue's thread goes on adding to the original.
  template <class Read>
  auto read(Read reader) {
    std::lock_guard lock(mutex_);
    return reader();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// What a listener has reported so far, in order. The handlers share ownership of it, so a late
// report finds it alive. The stored connections are handles that keep accepted connections going,
// which is why TearDown clears them.
struct ListenerEvents {
  Inbox inbox;
  std::vector<TransportListenerState> states;
  std::optional<TransportError> error;
  std::vector<std::shared_ptr<TransportConnection>> connections;

  bool has(TransportListenerState state) { return std::find(states.begin(), states.end(), state) != states.end(); }
};

struct ConnectionEvents {
  Inbox inbox;
  std::vector<TransportConnectionState> states;
};

// Kept apart from the advertiser and shared with the fixture, so that the events can still be read
// once the listener has dropped its advertiser.
struct AdvertiserLog {
  Inbox inbox;
  std::vector<std::string> events;
};

// Records what a listener asks of its advertiser.
class RecordingAdvertiser final : public ServiceAdvertiser {
 public:
  explicit RecordingAdvertiser(std::shared_ptr<AdvertiserLog> log) : log_(std::move(log)) {}
  void start(const ServiceAdvertisement& ad) override {
    log_->inbox.update([&] {
      // Flattens an announcement into one string, name, type, domain and port parted by bars, so
      // that a test can compare the whole log as a list of strings.
      log_->events.push_back("start " + ad.name + "|" + ad.type + "|" + ad.domain + "|" + std::to_string(ad.port));
    });
  }
  void stop() override {
    log_->inbox.update([&] { log_->events.push_back("stop"); });
  }

 private:
  std::shared_ptr<AdvertiserLog> log_;
};

// A blocking client socket of the test's own, with timeouts so that a fault fails the test
// instead of hanging it.
class ClientSocket {
 public:
  // Connects at once. On failure the descriptor is closed and set to -1, which connected()
  // reports; the tests for a closed port rely on this instead of an exception.
  ClientSocket(const std::string& address, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.find(':') != std::string::npos) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
      length = sizeof(sockaddr_in6);
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
      length = sizeof(sockaddr_in);
    }
    fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Ten seconds for sending and for receiving. Set before connect(), because on Linux the send
    // timeout bounds the connecting too.
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ClientSocket() { close(); }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The port the system picked for this end, which is the one the host sees as the peer's port in
  // its endpoint text.
  std::uint16_t localPort() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    return storage.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }

  // send() may take just part of the bytes, so it is repeated from where it stopped. MSG_NOSIGNAL
  // turns a write to a closed peer into an error return; without it SIGPIPE would end the test
  // program.
  bool write(ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Exactly `length` bytes, or nothing when the stream ends or fails first.
  std::optional<Bytes> read(std::size_t length) {
    Bytes out(length);
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = ::recv(fd_, out.data() + done, length - done, 0);
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return out;
  }

  // True when the host closed the connection (end of stream or reset) rather than timing out.
  bool readsEnd() {
    // A timeout gives -1 with another errno and so counts as not closed. So does a byte that
    // arrives, since recv() then returns 1; callers must have read what they expect first.
    std::uint8_t byte = 0;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  void shutdownSending() { ::shutdown(fd_, SHUT_WR); }

  // Closes with a reset instead of an orderly end.
  void reset() {
    // Lingering switched on with zero seconds makes close() drop unsent data and send a reset,
    // which the host sees as ECONNRESET.
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
  }

  // Can be called again: setting the descriptor to -1 keeps the destructor, after reset(), from
  // closing a number that the process may have given to another socket by then.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Puts a four-byte length, highest byte first, before the body. "hello" gets 0, 0, 0, 5 and a body
// of 300 bytes gets 0, 0, 1, 44. The length does not count its own four bytes.
Bytes framed(std::string_view body) {
  auto size = static_cast<std::uint32_t>(body.size());
  Bytes out(4 + body.size());
  out[0] = static_cast<std::uint8_t>(size >> 24);
  out[1] = static_cast<std::uint8_t>(size >> 16);
  out[2] = static_cast<std::uint8_t>(size >> 8);
  out[3] = static_cast<std::uint8_t>(size);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// Blocks until the queue has run a task posted now, and with it the tasks that were queued
// earlier. Must not be called on the queue's own thread, which would wait for itself.
void drain(SerialQueue& queue) {
  std::promise<void> done;
  queue.post([&] { done.set_value(); });
  done.get_future().wait();
}

// Members are destroyed in reverse order of declaration, so the transport goes before the queue it
// was given. The advertiser log has to stand before the transport as well, because the transport's
// initializer copies the pointer to it.
class AsioStreamTransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Handles must be gone, and their closes run, before the queue stops.
    for (auto& events : listenerEvents_) {
      // Cleared under the inbox's lock, because the accept handler on the queue's thread may be
      // adding to the same vector.
      events->inbox.update([&] { events->connections.clear(); });
    }
    // The first drain runs what the released handles posted; the second runs what that work posted
    // in its turn.
    drain(queue_);
    drain(queue_);
  }

  // Port 0 lets the system choose a free port, which the test then reads with boundPort(), so
  // tests do not collide over fixed numbers. If the transport makes no listener, this records a
  // failure and returns null, and callers must check for that.
  std::shared_ptr<TransportListener> makeListener(const std::string& bindAddress, std::uint16_t port = 0,
                                                  std::string serviceName = "Quillmere Test") {
    TransportListenerOptions options;
    options.port = port;
    options.bindAddress = bindAddress;
    options.serviceName = std::move(serviceName);
    auto made = transport_.makeListener(options);
    EXPECT_TRUE(made);
    return made ? *made : nullptr;
  }

  std::shared_ptr<ListenerEvents> start(TransportListener& listener) {
    auto events = std::make_shared<ListenerEvents>();
    // Kept by the fixture too, so that TearDown can let go of the accepted connections even when
    // the test returned early from a failed assertion.
    listenerEvents_.push_back(events);
    listener.start(
        [events](TransportListenerState state, std::optional<TransportError> error) {
          events->inbox.update([&] {
            events->states.push_back(state);
            // A later report without an error leaves the earlier one in place, so after failed and
            // then cancelled the cause of the failure can still be read.
            if (error) events->error = error;
          });
        },
        [events](std::shared_ptr<TransportConnection> connection) {
          events->inbox.update([&] { events->connections.push_back(std::move(connection)); });
        });
    return events;
  }

  // A listener on `bindAddress` that is ready, or null after a failed expectation.
  std::pair<std::shared_ptr<TransportListener>, std::shared_ptr<ListenerEvents>> readyListener(
      const std::string& bindAddress) {
    auto listener = makeListener(bindAddress);
    if (!listener) return {};
    auto events = start(*listener);
    // Waits for any first state and not for ready alone, so that a listener that fails is reported
    // at once with its error instead of after the full patience.
    bool settled = events->inbox.waitFor([&] { return !events->states.empty(); });
    EXPECT_TRUE(settled);
    bool ready = events->inbox.read([&] { return events->has(TransportListenerState::ready); });
    EXPECT_TRUE(ready) << bindAddress << ": " << events->inbox.read([&] {
      return events->error ? events->error->description : std::string("no error");
    });
    if (!ready) return {};
    return {listener, events};
  }

  // The `index`th connection the listener accepted, started and ready.
  std::pair<std::shared_ptr<TransportConnection>, std::shared_ptr<ConnectionEvents>> acceptedConnection(
      ListenerEvents& listenerEvents, std::size_t index) {
    // Connections pile up in the order they were accepted, so index 0 needs one entry and index 2
    // needs three. Tests that use one listener for several clients connect them one at a time and
    // pass a running index.
    bool arrived = listenerEvents.inbox.waitFor([&] { return listenerEvents.connections.size() > index; });
    EXPECT_TRUE(arrived);
    if (!arrived) return {};
    auto connection = listenerEvents.inbox.read([&] { return listenerEvents.connections[index]; });
    auto events = std::make_shared<ConnectionEvents>();
    connection->start([events](TransportConnectionState state, std::optional<TransportError>) {
      events->inbox.update([&] { events->states.push_back(state); });
    });
    bool ready = events->inbox.waitFor([&] { return !events->states.empty(); });
    EXPECT_TRUE(ready);
    // Compares the whole list, so a second state or a state other than ready fails here, before
    // the test has done anything with the connection.
    EXPECT_EQ(events->inbox.read([&] { return events->states; }),
              std::vector<TransportConnectionState>{TransportConnectionState::ready});
    return {connection, events};
  }

  SerialQueue queue_{"com.quillmere.tests.transport"};
  std::shared_ptr<AdvertiserLog> advertiserLog_ = std::make_shared<AdvertiserLog>();
  // The factory gives out a new advertiser on each call, and all of them write into the one log. A
  // test with several listeners therefore sees their events in one sequence.
  AsioStreamTransport transport_{queue_, [log = advertiserLog_] { return std::make_unique<RecordingAdvertiser>(log); }};
  std::vector<std::shared_ptr<ListenerEvents>> listenerEvents_;
};

TEST_F(AsioStreamTransportTest, ExchangesFramedBytesInOrder) {
  auto [listener, events] = readyListener("127.0.0.1");
  ASSERT_TRUE(listener);
  ASSERT_NE(listener->boundPort(), 0);
  ClientSocket client("127.0.0.1", listener->boundPort());
  ASSERT_TRUE(client.connected());
  auto [connection, connectionEvents] = acceptedConnection(*events, 0);
  ASSERT_TRUE(connection);

  // Receives asked for before the bytes arrive are served in order, each with exactly its length.
  Inbox inbox;
  std::vector<TransportReceive> receipts;
  // The header and body lengths of the two frames sent below: 4 and 5 for "hello", 4 and 3 for
  // "abc".
  for (std::size_t length : {4, 5, 4, 3}) {
    connection->receive(length, [&](TransportReceive received) {
      inbox.update([&] { receipts.push_back(std::move(received)); });
    });
  }
  Bytes request = framed("hello");
  Bytes second = framed("abc");
  // Both frames go out in one write, so the boundaries between the four receipts can come only
  // from the lengths asked for and not from how the bytes arrived.
  request.insert(request.end(), second.begin(), second.end());
  ASSERT_TRUE(client.write(request));
  ASSERT_TRUE(inbox.waitFor([&] { return receipts.size() == 4; }));
  std::vector<std::string> texts;
  for (const auto& receipt : receipts) {
    EXPECT_FALSE(receipt.complete);
    EXPECT_FALSE(receipt.error);
    texts.emplace_back(asText(receipt.data));
  }
  // The headers contain zero bytes, so their length is given explicitly; built from a plain
  // literal, the strings would end at the first zero and be empty.
  EXPECT_EQ(texts, (std::vector<std::string>{std::string("\0\0\0\5", 4), "hello", std::string("\0\0\0\3", 4), "abc"}));

  // Sends leave in the order given, a large one in between, and complete in that order.
  std::string large(1 << 20, 'x');
  // A repeating alphabet instead of one letter, so that pieces lost, doubled or swapped within the
  // large body make the comparison fail.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  std::vector<Bytes> replies{framed("hi"), framed(large), framed("!")};
  std::vector<std::pair<std::size_t, std::optional<TransportError>>> sent;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // The index is captured by value and stored with the result, which lets the check below see
    // the order of completion. The rest is captured by reference, so the test must wait for all
    // the completions before its locals go.
    connection->send(replies[i], [&, i](std::optional<TransportError> error) {
      inbox.update([&] { sent.emplace_back(i, error); });
    });
  }
  // The client reads before the completions are waited for: the large reply may not fit the
  // kernel's buffers, and its send could then not finish without a reader.
  for (const auto& reply : replies) {
    auto got = client.read(reply.size());
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == reply);
  }
  ASSERT_TRUE(inbox.waitFor([&] { return sent.size() == replies.size(); }));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].first, i);
    EXPECT_FALSE(sent[i].second);
  }
}

// This process's resident memory, from /proc.
std::size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmRSS:   1234 kB". Dropping the six characters of the label leaves the
    // number, stoul skips the blanks before it and stops at the unit, and 1024 turns it into
    // bytes.
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(AsioStreamTransportTest, AReceiveCostsMemoryOnlyAsItsBytesArrive) {
  auto [listener, events] = readyListener("127.0.0.1");
  ASSERT_TRUE(listener);

  // Peers that announce a megabyte and send ten bytes of it.
  constexpr std::size_t kPeers = 200;
  // Slightly above a mebibyte, 1,048,576 bytes, so 200 of these together come to about 200 MiB.
  constexpr std::size_t kAnnounced = 1'048'600;
  std::vector<std::unique_ptr<ClientSocket>> clients;
  std::vector<std::shared_ptr<TransportConnection>> connections;
  Inbox inbox;
  std::size_t ended = 0;
  // Taken before the first client exists, so the difference also includes what the sockets and
  // connection objects themselves cost.
  const std::size_t before = residentBytes();
  for (std::size_t i = 0; i < kPeers; ++i) {
    clients.push_back(std::make_unique<ClientSocket>("127.0.0.1", listener->boundPort()));
    ASSERT_TRUE(clients.back()->connected());
    auto [connection, connectionEvents] = acceptedConnection(*events, i);
    ASSERT_TRUE(connection);
    // Ten bytes cannot complete this receive, so its callback stays pending until the cancel at
    // the end of the test.
    connection->receive(kAnnounced, [&](TransportReceive) { inbox.update([&] { ++ended; }); });
    ASSERT_TRUE(clients.back()->write(asBytes("0123456789")));
    connections.push_back(connection);
  }
  // Lets the queue work off what it holds before memory is measured. The limit of 32 MiB leaves
  // about 167 kB for each of the 200 peers. Taking the smaller of the two readings off keeps the
  // unsigned difference from wrapping round if memory has shrunk since the start.
  drain(queue_);
  // Fully allocated buffers would hold 200 MiB.
  EXPECT_LT(residentBytes() - std::min(before, residentBytes()), 32u * 1024 * 1024);

  // A peer that sends the whole length gets it whole and in order.
  std::string body(kAnnounced, 'x');
  // Steps of 7 visit all 26 letters before repeating, beginning a, h, o, v, c, so a piece put in
  // the wrong place is noticed unless it moved by a multiple of 26.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
  std::optional<TransportReceive> whole;
  ClientSocket full("127.0.0.1", listener->boundPort());
  ASSERT_TRUE(full.connected());
  // The peers above took the indexes 0 to 199, so this client is the connection at index 200.
  auto [fullConnection, fullEvents] = acceptedConnection(*events, kPeers);
  ASSERT_TRUE(fullConnection);
  fullConnection->receive(kAnnounced,
                          [&](TransportReceive received) { inbox.update([&] { whole = std::move(received); }); });
  ASSERT_TRUE(full.write(asBytes(body)));
  ASSERT_TRUE(inbox.waitFor([&] { return whole.has_value(); }));
  EXPECT_FALSE(whole->error);
  EXPECT_FALSE(whole->complete);
  EXPECT_TRUE(asText(whole->data) == body);

  // Ends the pending receives. Their callbacks refer to the local inbox and counter, so the test
  // has to see all 200 of them before it returns.
  for (auto& connection : connections) connection->cancel();
  fullConnection->cancel();
  ASSERT_TRUE(inbox.waitFor([&] { return ended == kPeers; }));
}

TEST_F(AsioStreamTransportTest, EndpointTextNamesThePeerAsHostColonPort) {
  struct Case {
    std::string bindAddress;
    std::string clientAddress;
    std::string expectedHost;
  };
  const std::vector<Case> cases{
      // An IPv4 client of a socket that takes both families is written as plain IPv4.
      {"::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      // IPv6 without brackets.
      {"::1", "::1", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bindAddress);
    auto [listener, events] = readyListener(c.bindAddress);
    ASSERT_TRUE(listener);
    ClientSocket client(c.clientAddress, listener->boundPort());
    ASSERT_TRUE(client.connected());
    auto [connection, connectionEvents] = acceptedConnection(*events, 0);
    ASSERT_TRUE(connection);
    // The port follows the last colon. For IPv6 the result looks like "::1:50000", so the host
    // cannot be found by cutting at the first colon.
    EXPECT_EQ(connection->endpointText(), c.expectedHost + ":" + std::to_string(client.localPort()));
  }
}

TEST_F(AsioStreamTransportTest, ListenerOnATakenPortFailsWithAddressInUse) {
  struct Case {
    std::string first;
    std::string second;
  };
  // The mixed rows check that a port held through an IPv4-mapped IPv6 address counts as taken for
  // plain IPv4, and the other way round.
  const std::vector<Case> cases{
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "::ffff:127.0.0.1"},
      {"::1", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    auto [first, firstEvents] = readyListener(c.first);
    ASSERT_TRUE(first);
    // Gives the first listener's announcement time to reach the log, so that it is not counted
    // later as one made by the second. The log also holds the events of earlier cases, which is
    // why counts are compared and not the contents.
    drain(queue_);
    std::size_t advertisementsBefore = advertiserLog_->inbox.read([&] { return advertiserLog_->events.size(); });

    auto second = makeListener(c.second, first->boundPort());
    ASSERT_TRUE(second);
    auto secondEvents = start(*second);
    ASSERT_TRUE(secondEvents->inbox.waitFor([&] { return !secondEvents->states.empty(); }));
    second->cancel();
    // The second cancel must add nothing: the states have to end as failed and then cancelled.
    second->cancel();
    ASSERT_TRUE(secondEvents->inbox.waitFor([&] { return secondEvents->states.size() == 2; }));
    secondEvents->inbox.read([&] {
      EXPECT_EQ(secondEvents->states, (std::vector<TransportListenerState>{TransportListenerState::failed,
                                                                           TransportListenerState::cancelled}));
      // Inside a lambda a failed ASSERT leaves just the lambda, which is enough here to keep the
      // lines below from reading an error that is not there.
      ASSERT_TRUE(secondEvents->error);
      EXPECT_EQ(secondEvents->error->code, EADDRINUSE);
      EXPECT_TRUE(secondEvents->error->isAddressInUse());
      EXPECT_EQ(secondEvents->error->description, std::strerror(EADDRINUSE));
    });
    // A listener that never became ready announced nothing.
    drain(queue_);
    EXPECT_EQ(advertiserLog_->inbox.read([&] { return advertiserLog_->events.size(); }), advertisementsBefore);
  }
}

// Follows one port through two listeners: the first is cancelled, the second merely released. Both
// must withdraw their announcement and close the port, but the released one reports no further
// state.
TEST_F(AsioStreamTransportTest, AdvertisesWhileReadyAndReleasingClosesThePort) {
  auto [listener, events] = readyListener("127.0.0.1");
  ASSERT_TRUE(listener);
  std::uint16_t port = listener->boundPort();
  std::string started = "start Quillmere Test|_quillmere._tcp|local.|" + std::to_string(port);
  ASSERT_TRUE(advertiserLog_->inbox.waitFor([&] { return !advertiserLog_->events.empty(); }));
  EXPECT_EQ(advertiserLog_->inbox.read([&] { return advertiserLog_->events; }), std::vector<std::string>{started});

  listener->cancel();
  listener->cancel();
  ASSERT_TRUE(events->inbox.waitFor([&] { return events->states.size() == 2; }));
  // A wrongly repeated report or "stop" would arrive after the wait above was already satisfied;
  // draining first lets it show in the comparisons.
  drain(queue_);
  EXPECT_EQ(events->inbox.read([&] { return events->states; }),
            (std::vector<TransportListenerState>{TransportListenerState::ready, TransportListenerState::cancelled}));
  EXPECT_EQ(advertiserLog_->inbox.read([&] { return advertiserLog_->events; }),
            (std::vector<std::string>{started, "stop"}));
  // A temporary client whose connection attempt is expected to be refused; it closes again at the
  // end of the statement.
  EXPECT_FALSE(ClientSocket("127.0.0.1", port).connected());

  // A listener let go of without cancelling stops listening and announcing, and reports nothing.
  auto reopened = makeListener("127.0.0.1", port);
  ASSERT_TRUE(reopened);
  auto reopenedEvents = start(*reopened);
  ASSERT_TRUE(reopenedEvents->inbox.waitFor([&] { return !reopenedEvents->states.empty(); }));
  // The log now holds start, stop and the new start. Waiting for it before the release makes sure
  // that the fourth entry is the stop caused by that release.
  ASSERT_TRUE(advertiserLog_->inbox.waitFor([&] { return advertiserLog_->events.size() == 3; }));
  // Drops the test's handle without a cancel, so that what follows is the work of the release
  // alone.
  reopened.reset();
  ASSERT_TRUE(advertiserLog_->inbox.waitFor([&] { return advertiserLog_->events.size() == 4; }));
  EXPECT_EQ(advertiserLog_->inbox.read([&] { return advertiserLog_->events; }),
            (std::vector<std::string>{started, "stop", started, "stop"}));
  drain(queue_);
  EXPECT_EQ(reopenedEvents->inbox.read([&] { return reopenedEvents->states; }),
            std::vector<TransportListenerState>{TransportListenerState::ready});
  EXPECT_FALSE(ClientSocket("127.0.0.1", port).connected());
}

TEST_F(AsioStreamTransportTest, ReceiveReportsHowTheStreamEnded) {
  struct Case {
    std::string name;
    std::function<void(ClientSocket&)> peer;
    std::string data;
    bool complete;
    int errorCode;
  };
  // A case gives what the peer does and what a pending receive of four bytes must then report. An
  // orderly end hands over the part that arrived, here "ab", and sets complete; a reset gives an
  // error and leaves complete false. The code 0 stands for no error.
  const std::vector<Case> cases{
      {"closes after part of the bytes",
       [](ClientSocket& client) {
         client.write(asBytes("ab"));
         client.shutdownSending();
       },
       "ab", true, 0},
      {"closes without sending", [](ClientSocket& client) { client.shutdownSending(); }, "", true, 0},
      {"resets", [](ClientSocket& client) { client.reset(); }, "", false, ECONNRESET},
  };
  auto [listener, events] = readyListener("127.0.0.1");
  ASSERT_TRUE(listener);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ClientSocket client("127.0.0.1", listener->boundPort());
    ASSERT_TRUE(client.connected());
    // The listener serves all cases, so the case's number is also the index of its connection.
    auto [connection, connectionEvents] = acceptedConnection(*events, i);
    ASSERT_TRUE(connection);
    Inbox inbox;
    std::optional<TransportReceive> receipt;
    // Asked for before the peer acts, so the end of the stream meets a receive that is already
    // waiting.
    connection->receive(4, [&](TransportReceive received) { inbox.update([&] { receipt = std::move(received); }); });
    c.peer(client);
    ASSERT_TRUE(inbox.waitFor([&] { return receipt.has_value(); }));
    EXPECT_EQ(asText(receipt->data), c.data);
    EXPECT_EQ(receipt->complete, c.complete);
    EXPECT_EQ(receipt->error ? receipt->error->code : 0, c.errorCode);
    connection->cancel();
  }
}

// A body that waits unread is worth nothing once its peer has left: the transport tells so
// without reading it.
TEST_F(AsioStreamTransportTest, APeerThatLeftIsToldWhileWhatItSentIsStillUnread) {
  struct Case {
    std::string name;
    std::function<void(ClientSocket&)> leave;
  };
  const std::vector<Case> cases{
      {"closes its side", [](ClientSocket& client) { client.shutdownSending(); }},
      {"resets", [](ClientSocket& client) { client.reset(); }},
  };
  auto [listener, events] = readyListener("127.0.0.1");
  ASSERT_TRUE(listener);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ClientSocket client("127.0.0.1", listener->boundPort());
    ASSERT_TRUE(client.connected());
    auto [connection, connectionEvents] = acceptedConnection(*events, i);
    ASSERT_TRUE(connection);
    // Puts the question on the queue, the thread the connection works on, and hands the answer
    // back. Capturing the promise by reference is fine, because the function does not return
    // before the answer is there.
    auto peerHasClosed = [&, connection = connection] {
      std::promise<bool> answer;
      queue_.post([&] { answer.set_value(connection->peerHasClosed()); });
      return answer.get_future().get();
    };
    ASSERT_TRUE(client.write(framed("waiting body")));
    // Unread bytes alone are not a sign of leaving; the answer must stay false while the peer is
    // merely waiting.
    EXPECT_FALSE(peerHasClosed());
    cases[i].leave(client);
    // The end or reset reaches the host's socket some time after the client's call returns, so the
    // question is repeated every millisecond until it is answered with true or the patience is
    // over.
    EXPECT_TRUE(test::eventually(peerHasClosed, {.limit = kPatience, .interval = 1ms}));
    connection->cancel();
    // After a cancel on the host's own side the answer has to be true as well.
    EXPECT_TRUE(peerHasClosed());
  }
}

TEST_F(AsioStreamTransportTest, CancelEndsPendingOperationsAndReportsCancelledOnce) {
  auto [listener, events] = readyListener("127.0.0.1");
  ASSERT_TRUE(listener);
  ClientSocket client("127.0.0.1", listener->boundPort());
  ASSERT_TRUE(client.connected());
  auto [connection, connectionEvents] = acceptedConnection(*events, 0);
  ASSERT_TRUE(connection);

  Inbox inbox;
  std::vector<TransportReceive> receipts;
  std::vector<std::optional<TransportError>> sends;
  auto onReceive = [&](TransportReceive received) { inbox.update([&] { receipts.push_back(std::move(received)); }); };
  auto onSend = [&](std::optional<TransportError> error) { inbox.update([&] { sends.push_back(error); }); };
  // Two receives are waiting when the cancel comes, and a third receive and a send are asked for
  // after it. All four must be answered with ECANCELED, so a caller gets its callback whichever
  // side of the cancel it was on.
  connection->receive(4, onReceive);
  connection->receive(4, onReceive);
  connection->cancel();
  connection->cancel();
  connection->receive(4, onReceive);
  connection->send(framed("late"), onSend);

  ASSERT_TRUE(inbox.waitFor([&] { return receipts.size() == 3 && sends.size() == 1; }));
  for (const auto& receipt : receipts) {
    ASSERT_TRUE(receipt.error);
    EXPECT_EQ(receipt.error->code, ECANCELED);
    EXPECT_TRUE(receipt.data.empty());
  }
  ASSERT_TRUE(sends[0]);
  EXPECT_EQ(sends[0]->code, ECANCELED);
  ASSERT_TRUE(connectionEvents->inbox.waitFor([&] { return connectionEvents->states.size() == 2; }));
  // Lets a second cancelled report, which the repeated cancel must not cause, arrive before the
  // states are compared.
  drain(queue_);
  EXPECT_EQ(connectionEvents->inbox.read([&] { return connectionEvents->states; }),
            (std::vector<TransportConnectionState>{TransportConnectionState::ready,
                                                   TransportConnectionState::cancelled}));
  // The cancel has to close the socket itself too, and the client notices that as an end or a
  // reset.
  EXPECT_TRUE(client.readsEnd());
}

TEST_F(AsioStreamTransportTest, SendsToAClientThatNeverReadsStallUntilCancelled) {
  auto [listener, events] = readyListener("127.0.0.1");
  ASSERT_TRUE(listener);
  ClientSocket client("127.0.0.1", listener->boundPort());
  ASSERT_TRUE(client.connected());
  auto [connection, connectionEvents] = acceptedConnection(*events, 0);
  ASSERT_TRUE(connection);

  // Far more than the kernel buffers of both ends hold.
  constexpr std::size_t kChunks = 48;
  // Sent 48 times, this comes to 48 MiB.
  Bytes chunk(1 << 20, 0x5A);
  Inbox inbox;
  std::vector<std::pair<std::size_t, std::optional<TransportError>>> completions;
  for (std::size_t i = 0; i < kChunks; ++i) {
    connection->send(chunk, [&, i](std::optional<TransportError> error) {
      inbox.update([&] { completions.emplace_back(i, error); });
    });
  }

  // Wait for the completions to stop coming.
  std::size_t settled = 0;
  // Goes round as long as another completion arrives within 300 ms, and stops at the first pause
  // of that length or at the overall deadline. What has completed by then is what the kernel's
  // buffers took in without a reader.
  for (auto deadline = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < deadline;) {
    std::size_t before = inbox.read([&] { return completions.size(); });
    bool moved = inbox.waitFor([&] { return completions.size() != before; }, 300ms);
    settled = inbox.read([&] { return completions.size(); });
    if (!moved) break;
  }
  // At least one send must still be waiting, or the cancel below would have nothing to end.
  EXPECT_LT(settled, kChunks);
  inbox.read([&] {
    for (const auto& [index, error] : completions) EXPECT_FALSE(error) << "chunk " << index;
  });

  connection->cancel();
  ASSERT_TRUE(inbox.waitFor([&] { return completions.size() == kChunks; }));
  ASSERT_TRUE(connectionEvents->inbox.waitFor([&] { return connectionEvents->states.size() == 2; }));
  inbox.read([&] {
    for (std::size_t i = 0; i < kChunks; ++i) {
      EXPECT_EQ(completions[i].first, i);
      // If 5 sends had settled, the entries 0 to 4 were already found free of errors above, and 5
      // to 47 must now carry ECANCELED. The index check before this shows that the cancelled ones
      // also complete in the order they were sent.
      if (i >= settled) {
        ASSERT_TRUE(completions[i].second) << "chunk " << i;
        EXPECT_EQ(completions[i].second->code, ECANCELED);
      }
    }
  });
  EXPECT_EQ(connectionEvents->inbox.read([&] { return connectionEvents->states.back(); }),
            TransportConnectionState::cancelled);
}

// The listener of a real host binds every address. That is tried only inside a network namespace
// of the test's own, whose loopback interface is its only one, so nothing outside can reach it.
std::string checkDefaultListenerInPrivateNetwork() {
  // Moves the calling thread into a new namespace, and threads started later inherit it. It
  // therefore has to come before the queue starts its thread, or the transport would work in the
  // old network. The "skip: " prefix tells the parent to skip the test and not to fail it.
  if (::unshare(CLONE_NEWNET) != 0) return std::string("skip: no private network namespace: ") + std::strerror(errno);
  // No data passes through this socket; the ioctl calls need one to reach the interface settings.
  int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // Setting the flags replaces the whole set, so the present ones are read first and IFF_UP is
  // added to them. A new namespace starts with its loopback interface down, and nothing could
  // connect through it.
  bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
  ::close(control);
  if (!up) return std::string("cannot bring up the loopback interface: ") + std::strerror(errno);

  std::string problems;
  {
    SerialQueue queue("com.quillmere.tests.private-network");
    AsioStreamTransport transport(queue);
    auto events = std::make_shared<ListenerEvents>();
    auto onState = [events](TransportListenerState state, std::optional<TransportError> error) {
      events->inbox.update([&] {
        events->states.push_back(state);
        if (error) events->error = error;
      });
    };
    auto onConnection = [events](std::shared_ptr<TransportConnection> connection) {
      events->inbox.update([&] { events->connections.push_back(std::move(connection)); });
    };
    // Default options name no address or port, so this listener takes all addresses on a port the
    // system picks.
    auto listener = *transport.makeListener(TransportListenerOptions{});
    listener->start(onState, onConnection);
    if (!events->inbox.waitFor([&] { return events->has(TransportListenerState::ready); })) {
      return "the listener on every address did not become ready";
    }
    std::uint16_t port = listener->boundPort();

    // Counts accepted connections, not addresses tried. When an address fails, the count stays,
    // and the next address looks for its connection in the same slot.
    std::size_t index = 0;
    for (std::string address : {"127.0.0.1", "::1"}) {
      ClientSocket client(address, port);
      if (!client.connected()) {
        problems += "no connection from " + address + "; ";
        continue;
      }
      if (!events->inbox.waitFor([&] { return events->connections.size() > index; })) {
        problems += "nothing accepted from " + address + "; ";
        continue;
      }
      auto endpoint = events->inbox.read([&] { return events->connections[index]->endpointText(); });
      std::string expected = address + ":" + std::to_string(client.localPort());
      // The endpoint text is optional; a missing one differs from the expected text and is written
      // as "none" in the message.
      if (endpoint != expected) problems += "endpoint " + endpoint.value_or("none") + " for " + expected + "; ";
      ++index;
    }

    // Both attempts must fail on the port already in use, which shows that the first listener
    // holds it for IPv4 and for IPv6.
    for (std::string bindAddress : {"127.0.0.1", "::1"}) {
      TransportListenerOptions options;
      options.port = port;
      options.bindAddress = bindAddress;
      auto taken = std::make_shared<ListenerEvents>();
      auto other = *transport.makeListener(options);
      other->start(
          [taken](TransportListenerState state, std::optional<TransportError> error) {
            taken->inbox.update([&] {
              taken->states.push_back(state);
              if (error) taken->error = error;
            });
          },
          [](std::shared_ptr<TransportConnection>) {});
      taken->inbox.waitFor([&] { return !taken->states.empty(); });
      bool inUse = taken->inbox.read([&] { return taken->error && taken->error->code == EADDRINUSE; });
      if (!inUse) problems += bindAddress + " on the taken port did not fail with EADDRINUSE; ";
    }

    // The same order as in the fixture: connections first, then the listener, then two drains for
    // the work they post, all before the transport and the queue go at the end of the block.
    events->inbox.update([&] { events->connections.clear(); });
    listener.reset();
    drain(queue);
    drain(queue);
  }
  return problems.empty() ? "ok" : problems;
}

// Works in a forked child, so that the change of network namespace does not touch the tests that
// run after it in this process. The child sends its verdict as text through a pipe: "ok", a list
// of problems, or a reason to skip.
TEST(AsioStreamTransportPrivateNetworkTest, DefaultListenerTakesIPv4AndIPv6OnOneSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeEnds[0]);
    // Expectations made in the child would be lost with it, so the check returns its findings as a
    // string instead of using the test macros.
    std::string result = checkDefaultListenerInPrivateNetwork();
    ssize_t ignored = ::write(pipeEnds[1], result.data(), result.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  // The child writes its verdict and ends; a hung child is ended after a generous wait.
  std::promise<std::string> verdict;
  // Reads on a thread of its own so that the parent can wait with a limit. The loop ends when the
  // last writing end closes, which is why the parent has to close its copy first; otherwise the
  // end would not come even after the child had gone.
  std::thread reader([&, fd = pipeEnds[0]] {
    std::string text;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    verdict.set_value(text);
  });
  auto answer = verdict.get_future();
  // Killing the child closes its end of the pipe, so the reader finishes and get() below returns.
  // A child killed before it wrote leaves an empty text, which then fails the comparison with
  // "ok".
  if (answer.wait_for(60s) != std::future_status::ready) ::kill(child, SIGKILL);
  std::string result = answer.get();
  reader.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  // Looking for the prefix at position 0 alone tests whether the text starts with it. The six
  // characters of "skip: " are cut off, leaving the reason. By this point the reader has been
  // joined and the child reaped, so skipping leaves neither behind.
  if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result.substr(6);
  EXPECT_EQ(result, "ok");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace quillmere
