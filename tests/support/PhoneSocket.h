#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/Bytes.h"
#include "support/TestPhoneCrypto.h"
#include "support/TestPhoneWire.h"

namespace quillmere {

// A free loopback port, found by binding port 0 and letting it go.
inline std::uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// A phone's blocking TCP connection to a host on 127.0.0.1, with timeouts so that a fault fails
// the test instead of hanging it.
class PhoneSocket {
 public:
  // A receive buffer size, when given, is set before connecting so that the window stays small. A
  // source address (another of 127.0.0.0/8) makes the connection come from there.
  explicit PhoneSocket(std::uint16_t port, std::optional<int> receiveBufferBytes = std::nullopt,
                       const char* sourceAddress = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (receiveBufferBytes) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receiveBufferBytes, sizeof *receiveBufferBytes);
    }
    if (sourceAddress) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      if (::inet_pton(AF_INET, sourceAddress, &source.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        return;
      }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~PhoneSocket() { ::close(fd_); }
  PhoneSocket(const PhoneSocket&) = delete;
  PhoneSocket& operator=(const PhoneSocket&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // How long a receive waits before it gives up, for a step that a busy host may answer late.
  void setReceivePatience(std::chrono::seconds patience) {
    timeval timeout{static_cast<time_t>(patience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  bool write(ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next packet; nothing once the host has closed the connection (or after the timeout).
  std::optional<HostPacket> nextPacket(TestPhoneCrypto* session) {
    for (;;) {
      if (auto packet = wire_.next(session)) return packet;
      std::uint8_t buffer[16384];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      wire_.append(ByteView(buffer, static_cast<std::size_t>(n)));
    }
  }

  // True when the host has closed this connection and nothing more is left to read.
  bool closedByHost() {
    std::uint8_t buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  TestPhoneWire wire_;
};

}  // namespace quillmere
