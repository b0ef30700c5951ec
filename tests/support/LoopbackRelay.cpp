/*
 * Runs a small HTTP server on a loopback port that the kernel picks, so that a test can see what a
 * client sends and choose the reply. The constructor binds and listens before it starts the
 * accepting thread, which gives each connection a thread of its own. That thread parses one
 * request, asks the responder for an answer, records the request, then replies or holds the
 * connection. The recorded requests are shared under the mutex; the stop flag and the wake pipe
 * reach threads that wait in poll.
 */
#include "support/LoopbackRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

namespace quillmere::test {
namespace {

std::string lowerCased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part, so the rest goes round again. An error ends it silently, and
    // MSG_NOSIGNAL keeps a client that has gone from raising SIGPIPE in the test process.
    ssize_t written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (written <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

std::optional<std::string> LoopbackRelay::Request::header(std::string_view name) const {
  std::string wanted = lowerCased(name);
  for (const auto& [key, value] : headers) {
    // Stored names are already lower-case; a repeated header yields its first value.
    if (key == wanted) return value;
  }
  return std::nullopt;
}

LoopbackRelay::LoopbackRelay(Responder responder) : responder_(std::move(responder)) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return;
  wakeRead_ = pipeEnds[0];
  wakeWrite_ = pipeEnds[1];
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 in `address` lets the kernel choose, and getsockname writes the chosen port back. A
  // failure leaves `port_` at 0, which `listening()` reports.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackRelay::~LoopbackRelay() {
  stopping_ = true;
  if (wakeWrite_ >= 0) {
    // Nobody reads this byte, so the pipe stays readable and wakes each waiting thread, not just
    // the first.
    char byte = 0;
    [[maybe_unused]] auto ignored = ::write(wakeWrite_, &byte, 1);
  }
  // The acceptor goes first because it alone adds to `connections_`; the descriptors close only
  // after the threads that poll them have ended.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& connection : connections_) connection.join();
  for (int fd : {listener_, wakeRead_, wakeWrite_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string LoopbackRelay::baseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<LoopbackRelay::Request> LoopbackRelay::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackRelay::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void LoopbackRelay::serve(int fd) {
  // Waits for data from the client; false once the relay stops or the client has gone.
  auto readable = [&] {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    // Ten seconds without an event count as false too.
    return ::poll(fds, 2, 10000) > 0 && !stopping_ && !(fds[1].revents & POLLIN) &&
           (fds[0].revents & (POLLIN | POLLHUP));
  };
  std::string data;
  std::size_t headerEnd = std::string::npos;
  char buffer[4096];
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readable()) return;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    data.append(buffer, static_cast<std::size_t>(got));
  }

  Request request;
  std::string_view head(data.data(), headerEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  std::size_t firstSpace = requestLine.find(' ');
  std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  request.method = std::string(requestLine.substr(0, firstSpace));
  request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
  std::size_t contentLength = 0;
  // `head` stops before the blank line, so the last header has no line break after it. For `POST
  // /a HTTP/1.1` followed by `Host: x`, `lineEnd` is 16, the header starts at 18 and `next` is
  // npos, which ends the loop.
  while (lineEnd != std::string_view::npos) {
    std::size_t next = head.find("\r\n", lineEnd + 2);
    std::string_view line = head.substr(lineEnd + 2,
                                        next == std::string_view::npos ? std::string_view::npos : next - lineEnd - 2);
    lineEnd = next;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lowerCased(line.substr(0, colon));
    std::string value = trimmed(line.substr(colon + 1));
    if (name == "content-length") contentLength = std::strtoul(value.c_str(), nullptr, 10);
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  // Some or all of the body may have come with the head.
  std::string body = data.substr(headerEnd + 4);
  while (body.size() < contentLength) {
    if (!readable()) return;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    body.append(buffer, static_cast<std::size_t>(got));
  }
  request.body = toBytes(body);

  // Runs without the lock, so the responder may call `requests()`, where this request does not
  // stand yet. Recording comes before the reply, so a client that has its answer finds the request
  // there.
  Answer answer = responder_(request);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  if (answer.hold) {
    // Until the client closes its end or the relay stops.
    while (readable()) {
      // The bytes are read and dropped, or poll would return at once each time.
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
    return;
  }
  writeAll(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", answer.status,
                           reasonPhrase(answer.status), answer.body.size()));
  writeAll(fd, answer.body);
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // `%2F` becomes `/`; a `%` without two hex digits after it, as in `%4` or `%zz`, stays as it
    // is.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::strtoul(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace quillmere::test
