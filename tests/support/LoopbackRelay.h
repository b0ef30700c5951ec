#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/Bytes.h"

namespace quillmere::test {

// A plain-HTTP push relay on 127.0.0.1 for tests: it records every request and answers as the
// test tells it. One request per connection.
class LoopbackRelay {
 public:
  struct Request {
    std::string method;
    // As it arrived on the request line: still percent-encoded.
    std::string target;
    // Names lower-cased, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;

    std::optional<std::string> header(std::string_view name) const;
  };

  struct Answer {
    int status = 204;
    std::string body;
    // Never answer: keep the connection open until the client gives up or the relay stops.
    bool hold = false;
  };

  using Responder = std::function<Answer(const Request&)>;

  explicit LoopbackRelay(Responder responder);
  ~LoopbackRelay();
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  bool listening() const { return port_ != 0; }
  // "http://127.0.0.1:<port>"
  std::string baseURL() const;
  std::vector<Request> requests() const;

 private:
  void acceptLoop();
  void serve(int fd);

  Responder responder_;
  int listener_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Percent-decoding of a request target, for checking what a relay would sign against.
std::string percentDecode(std::string_view text);

}  // namespace quillmere::test
