#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Executor.h"
#include "handoff/HttpTransport.h"

namespace quillmere {

// HTTPS through libcurl, with the system's certificate checks. Every request starts as soon as it
// is sent and runs beside the others on one worker thread, however many are under way.
// Redirects are not followed: a signed request goes to the address it was signed for or nowhere.
class CurlHttpTransport final : public HttpTransport {
 public:
  struct Options {
    // Tests only: also accept plain "http://127.0.0.1", where a test runs its own relay.
    bool allowLoopbackHttp = false;
    // Tests only: no request waits longer than this, so that a timeout shows without a long wait.
    std::optional<double> timeoutCapSeconds;
  };

  // Completions are posted to `completions` (the main executor).
  explicit CurlHttpTransport(std::shared_ptr<Executor> completions);
  CurlHttpTransport(std::shared_ptr<Executor> completions, Options options);
  // Aborts the requests in flight (within about a second) and completes every request with a
  // transport error unless it already has its answer.
  ~CurlHttpTransport() override;

  void send(HttpRequest request, HttpCompletion completion) override;

  // Why the transport will not send to `url`, or nothing when it will.
  static std::optional<std::string> refusal(std::string_view url, bool allowLoopbackHttp);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace quillmere
