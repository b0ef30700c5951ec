#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/Bytes.h"
#include "base/Result.h"

namespace quillmere {

struct HttpRequest {
  std::string method;
  // Absolute URL, already percent-encoded.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent only when not empty.
  Bytes body;
  double timeoutSeconds = 15;
};

struct HttpResponse {
  // 0 when what came back was not an HTTP response.
  int status = 0;
  // At most HttpTransport::kMaximumBodyBytes; a longer body is cut there.
  Bytes body;

  bool operator==(const HttpResponse&) const = default;
};

// The request failed before a response arrived.
struct HttpTransportError {
  std::string description;

  bool operator==(const HttpTransportError&) const = default;
};

using HttpOutcome = Result<HttpResponse, HttpTransportError>;
using HttpCompletion = std::function<void(HttpOutcome)>;

// Sends one HTTP request at a time per call; any number may be in flight.
class HttpTransport {
 public:
  static constexpr std::size_t kMaximumBodyBytes = 64 * 1024;

  HttpTransport() = default;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;
  virtual ~HttpTransport() = default;

  // Runs `completion` exactly once, on the transport's completion executor and never inside this
  // call. Safe from any thread.
  virtual void send(HttpRequest request, HttpCompletion completion) = 0;
};

}  // namespace quillmere
