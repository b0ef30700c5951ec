#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.h"
#include "base/Clock.h"
#include "base/Executor.h"
#include "base/Result.h"
#include "handoff/HttpTransport.h"
#include "protocol/HandoffRecords.h"

namespace quillmere {

// A relay path as its segments, so that a handle stays exactly one segment whatever it holds.
struct RelayPath {
  std::vector<std::string> segments;

  // "/" followed by the segments joined with "/", unencoded: what the signature covers.
  std::string text() const;
  // The same with every byte outside A-Z a-z 0-9 "-._~" of each segment percent-encoded.
  std::string encoded() const;
};

// The signed HTTPS client of the push relay service. A plain value: copy it freely; every copy
// sends through the same transport and answers on the same executor.
class PushServiceClient {
 public:
  struct Failure {
    enum class Kind { server, transport, unregistered, rateLimited };

    Kind kind = Kind::transport;
    // For `server`: the status (0 when the answer was not HTTP) and the relay's error code.
    int status = 0;
    std::optional<std::string> code;
    // For `transport`: why no answer arrived.
    std::string description;

    static Failure server(int status, std::optional<std::string> code);
    static Failure transport(std::string description);
    static Failure unregistered();
    static Failure rateLimited();

    bool operator==(const Failure&) const = default;
  };

  using Completion = std::function<void(Result<void, Failure>)>;
  using ResponseCompletion = std::function<void(Result<Bytes, Failure>)>;

  static constexpr double kHandoffTimeoutSeconds = 15;
  static constexpr double kWarmUpTimeoutSeconds = 10;
  static constexpr std::size_t kMaximumHandleBytes = 512;

  // Answers arrive on `mainExecutor`; timestamps come from `clock`.
  PushServiceClient(std::string baseURL, std::shared_ptr<HttpTransport> session, std::shared_ptr<Executor> mainExecutor,
                    const Clock& clock = systemClock());

  // The relay this build talks to: QUILLMERE_PUSH_RELAY_URL from the environment when set, else
  // the value the build was configured with. Read once per process.
  static const std::string& defaultBaseURL();

  const std::string& baseURL() const { return baseURL_; }

  // The unsigned warm-up request; its outcome is dropped.
  void warm() const;

  // The signed handoff request for one phone's registration. A handle that cannot stand as one
  // path segment, or a secret that gives no signing key, fails with `unregistered` before
  // anything is sent.
  void handoff(const PushRegistration& registration, std::string_view appName, std::string_view hostName,
               std::string_view hostID, std::string_view handoffToken, Completion completion) const;

  // One request, signed when a secret is given; answers the response body.
  void sendRequest(std::string_view method, const RelayPath& path, Bytes body, std::optional<std::string_view> secret,
                   ResponseCompletion completion) const;

  // HMAC-SHA256 of method, path and timestamp, each followed by a line feed, then the body, keyed
  // with the base64url (or base64) secret, padding optional; base64url without padding.
  // Nothing when the secret does not decode to at least one byte.
  static std::optional<std::string> signature(std::string_view method, std::string_view path,
                                              std::string_view timestamp, ByteView body, std::string_view secret);

  // Whether a handle can name a registration in a request path: not empty, not "." or ".." (URL
  // handling would climb the path), no control characters, at most 512 bytes.
  static bool isUsableHandle(std::string_view handle);

  static RelayPath handoffPath(std::string_view handle);

 private:
  std::string url(const RelayPath& path) const;
  void failLater(const ResponseCompletion& completion, Failure failure) const;

  std::string baseURL_;
  std::shared_ptr<HttpTransport> session_;
  std::shared_ptr<Executor> mainExecutor_;
  const Clock* clock_;
};

}  // namespace quillmere
