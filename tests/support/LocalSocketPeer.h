#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quillmere::test {

// Another local program's connection to a Unix stream socket, never blocking, so that the test can
// hold it open, write what the socket takes and read what has come, with the listener in the same
// thread or in another process.
class LocalSocketPeer {
 public:
  // Nothing while the listener's queue of connections not yet accepted is full.
  static std::unique_ptr<LocalSocketPeer> connect(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) return nullptr;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<LocalSocketPeer>(new LocalSocketPeer(fd));
  }
  ~LocalSocketPeer() { ::close(fd_); }
  LocalSocketPeer(const LocalSocketPeer&) = delete;
  LocalSocketPeer& operator=(const LocalSocketPeer&) = delete;

  // How much of `bytes` the socket took; none once it is full or the listener has closed it.
  std::size_t writeSome(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
      } else {
        if (sent < 0 && errno != EAGAIN && errno != EINTR) ended_ = true;
        if (sent < 0 && errno == EINTR) continue;
        break;
      }
    }
    return done;
  }

  // What has come within `patience` (none: only what is there already), appended to `received()`;
  // the listener's close shows in `ended()`.
  void read(std::chrono::milliseconds patience = std::chrono::milliseconds(0)) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(patience.count())) <= 0) return;
    char buffer[4096];
    for (;;) {
      ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
      if (count > 0) {
        received_.append(buffer, static_cast<std::size_t>(count));
        continue;
      }
      if (count == 0 || (errno != EAGAIN && errno != EINTR)) ended_ = true;
      if (count < 0 && errno == EINTR) continue;
      return;
    }
  }

  const std::string& received() const { return received_; }
  bool ended() const { return ended_; }

 private:
  explicit LocalSocketPeer(int fd) : fd_(fd) {}

  int fd_;
  std::string received_;
  bool ended_ = false;
};

}  // namespace quillmere::test
