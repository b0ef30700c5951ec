#pragma once

// A crowd on loopback that opens connections to a host from addresses of 127.0.0.0/8 before
// authenticating, and a paired phone's timed authentication beside it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Bytes.h"
#include "base/Json.h"
#include "protocol/PairingRecords.h"
#include "support/PhoneSocket.h"
#include "support/TestPhone.h"
#include "support/TestPhoneWire.h"

namespace quillmere::test {

// The `count` addresses 127.0.0.2 and on.
inline std::vector<std::string> loopbackCrowdAddresses(int count) {
  std::vector<std::string> addresses;
  for (int i = 0; i < count; ++i) addresses.push_back("127.0.0." + std::to_string(2 + i));
  return addresses;
}

// One sender for each of `addresses` (an address may stand more than once): each opens
// `perSenderPerSecond` connections a second (more than the host admits, so that it opens all it
// may), writes the next of `frames` on each at once (nothing when there are none or it is empty),
// reads nothing, and closes each after `hold` (at once when it is 0).
class LoopbackCrowd {
 public:
  struct Shape {
    std::vector<std::string> addresses;
    std::vector<Bytes> frames;
    int perSenderPerSecond = 32;
    std::chrono::milliseconds hold{3000};
  };

  LoopbackCrowd(std::uint16_t port, Shape shape) : port_(port), shape_(std::move(shape)) {
    for (const auto& address : shape_.addresses) knockers_.emplace_back([this, address] { knock(address); });
  }
  ~LoopbackCrowd() { stop(); }
  LoopbackCrowd(const LoopbackCrowd&) = delete;
  LoopbackCrowd& operator=(const LoopbackCrowd&) = delete;

  // The connections made, once the crowd has closed them all.
  std::uint64_t stop() {
    going_ = false;
    for (auto& knocker : knockers_) {
      if (knocker.joinable()) knocker.join();
    }
    return made_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  void knock(const std::string& address) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto spacing = std::chrono::microseconds(1'000'000 / shape_.perSenderPerSecond);
    std::deque<std::pair<int, Clock::time_point>> held;
    std::uint64_t tried = 0;
    auto next = Clock::now();
    while (going_) {
      while (!held.empty() && Clock::now() - held.front().second >= shape_.hold) {
        ::close(held.front().first);
        held.pop_front();
      }
      std::this_thread::sleep_until(next);
      next += spacing;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      // The port is picked at connect, where loopback may reuse ports still in their closing wait.
      ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      // A host whose backlog is full drops the handshake; the sender tries again rather than wait.
      timeval patience{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        if (!shape_.frames.empty()) {
          const Bytes& frame = shape_.frames[tried % shape_.frames.size()];
          if (!frame.empty()) (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ++made_;
      }
      ++tried;
      if (shape_.hold.count() > 0) {
        held.emplace_back(fd, Clock::now());
      } else {
        ::close(fd);
      }
    }
    for (auto& [fd, since] : held) ::close(fd);
  }

  const std::uint16_t port_;
  const Shape shape_;
  std::atomic<bool> going_{true};
  std::atomic<std::uint64_t> made_{0};
  std::vector<std::thread> knockers_;
};

// How long the paired phone took from connecting to the status accepting its authentication, on a
// new connection from 127.0.0.1; nothing when it was refused, closed or not accepted within
// `patience`. The phone then holds the new session.
inline std::optional<std::chrono::duration<double, std::milli>> timedLoopbackAuthentication(
    std::uint16_t port, TestPhone& phone, std::chrono::seconds patience) {
  const auto start = std::chrono::steady_clock::now();
  PhoneSocket socket(port);
  if (!socket.connected()) return std::nullopt;
  socket.setReceivePatience(patience);
  auto nextOf = [&](std::uint8_t kind) -> std::optional<HostPacket> {
    while (auto packet = socket.nextPacket(nullptr)) {
      if (packet->kind == kind) return packet;
    }
    return std::nullopt;
  };
  auto challenge = nextOf(14);
  if (!challenge) return std::nullopt;
  auto nonce = decodeJson<PairingAuthChallenge>(challenge->text());
  if (!nonce || !socket.write(TestPhoneWire::frame(TestPhone::envelopeBody(phone.authRequest(nonce->serverNonce))))) {
    return std::nullopt;
  }
  auto status = nextOf(12);
  if (!status || status->text() != R"({"status":"accepted"})") return std::nullopt;
  phone.beginSession();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (took > patience) return std::nullopt;
  return took;
}

// An authentication request of the usual size from a phone that no host knows, for a challenge
// it never got.
inline std::string strangersAuthRequestBody() {
  TestPhone stranger;
  stranger.adoptPairing("00000000-0000-4000-8000-00000000dead", "not-a-secret-of-any-host");
  return TestPhone::envelopeBody(stranger.authRequest("bm90LXRoZS1jaGFsbGVuZ2U"));
}

// A JSON text of exactly `size` bytes that is no request a host takes.
inline std::string noRequestOfSize(std::size_t size) {
  std::string text = R"({"kind":"nothing","padding":")";
  text.resize(size - 2, 'x');
  return text + "\"}";
}

}  // namespace quillmere::test
