/*
 * Builds, signs and sends the push relay's requests and turns the HTTP outcomes into the client's
 * own results. handoff() checks the handle and writes the JSON body, sendRequest() adds the
 * timestamp and signature headers, and mapOutcome() sorts the answer. A request that cannot be
 * made is answered through failLater(), so it too completes after the call has returned. The
 * signature covers the path's plain text, while the URL carries its percent-encoded form.
 */
#include "handoff/PushServiceClient.h"

#include <openssl/crypto.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/Base64.h"
#include "base/Json.h"
#include "pairing/Crypto.h"
#include "pairing/SecretBytes.h"

#ifndef QUILLMERE_PUSH_RELAY_URL
#error "The build sets QUILLMERE_PUSH_RELAY_URL, the push relay's origin."
#endif

namespace quillmere {
namespace {

bool isUnreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
         byte == '.' || byte == '_' || byte == '~';
}

// Encodes a slash too, so a handle cannot add path segments: "a/b" becomes "a%2Fb". Other text
// goes byte by byte in UTF-8, "é" becoming "%C3%A9".
std::string percentEncodeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    auto byte = static_cast<unsigned char>(c);
    if (isUnreserved(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// C0 controls, DEL, and the C1 controls U+0080 to U+009F in their UTF-8 form.
bool holdsControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // After the lead byte C2 the second byte equals the code point, so C2 85 is U+0085, a control,
    // while C2 A0 is U+00A0 and passes.
    if (byte == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The body may be anything, so text that is not JSON, not an object or has no string under "error"
// gives no code instead of a failure.
std::optional<std::string> errorCode(const Bytes& body) {
  auto parsed = parseJson(asText(body));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto member = parsed->find("error");
  if (member == parsed->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The outcome of a request, mapped in order: no answer, success, rate limit, gone, anything else.
Result<Bytes, PushServiceClient::Failure> mapOutcome(HttpOutcome outcome) {
  using Failure = PushServiceClient::Failure;
  if (!outcome) return fail(Failure::transport(outcome.error().description));
  HttpResponse& response = outcome.value();
  if (response.status >= 200 && response.status <= 299) return std::move(response.body);
  if (response.status == 429) return fail(Failure::rateLimited());
  if (response.status == 410) return fail(Failure::unregistered());
  // Redirects and a status of 0 end here as well, with the status kept for the caller.
  return fail(Failure::server(response.status, errorCode(response.body)));
}

}  // namespace

std::string RelayPath::text() const {
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out;
}

std::string RelayPath::encoded() const {
  std::string out;
  for (const auto& segment : segments) out += "/" + percentEncodeSegment(segment);
  return out;
}

PushServiceClient::Failure PushServiceClient::Failure::server(int status, std::optional<std::string> code) {
  return Failure{Kind::server, status, std::move(code), {}};
}
PushServiceClient::Failure PushServiceClient::Failure::transport(std::string description) {
  return Failure{Kind::transport, 0, std::nullopt, std::move(description)};
}
PushServiceClient::Failure PushServiceClient::Failure::unregistered() {
  return Failure{Kind::unregistered, 0, std::nullopt, {}};
}
PushServiceClient::Failure PushServiceClient::Failure::rateLimited() {
  return Failure{Kind::rateLimited, 0, std::nullopt, {}};
}

PushServiceClient::PushServiceClient(std::string baseURL, std::shared_ptr<HttpTransport> session,
                                     std::shared_ptr<Executor> mainExecutor, const Clock& clock)
    : baseURL_(std::move(baseURL)),
      session_(std::move(session)),
      mainExecutor_(std::move(mainExecutor)),
      clock_(&clock) {}

const std::string& PushServiceClient::defaultBaseURL() {
  static const std::string url = [] {
    // Read once, on the first call; later changes to the environment have no effect. An empty
    // variable counts as unset and the built-in address is used.
    const char* configured = std::getenv("QUILLMERE_PUSH_RELAY_URL");
    return std::string(configured && *configured ? configured : QUILLMERE_PUSH_RELAY_URL);
  }();
  return url;
}

void PushServiceClient::warm() const {
  HttpRequest request{"GET", url(RelayPath{{"warm"}}), {}, {}, kWarmUpTimeoutSeconds};
  session_->send(std::move(request), [](HttpOutcome) {});
}

void PushServiceClient::handoff(const PushRegistration& registration, std::string_view appName,
                                std::string_view hostName, std::string_view hostID, std::string_view handoffToken,
                                Completion completion) const {
  auto answer = [completion = std::move(completion)](Result<Bytes, Failure> outcome) {
    if (!outcome) {
      completion(fail(outcome.error()));
    } else {
      completion({});
    }
  };
  // Such a handle cannot name a registration, so the answer is the same as for a 410 from the
  // relay and no request is made.
  if (!isUsableHandle(registration.handle)) {
    failLater(answer, Failure::unregistered());
    return;
  }
  Json body = Json::object();
  body["appName"] = std::string(appName);
  body["hostName"] = std::string(hostName);
  body["hostID"] = std::string(hostID);
  body["handoffToken"] = std::string(handoffToken);
  sendRequest("POST", handoffPath(registration.handle), toBytes(dumpJson(body)), registration.secret,
              std::move(answer));
}

void PushServiceClient::sendRequest(std::string_view method, const RelayPath& path, Bytes body,
                                    std::optional<std::string_view> secret, ResponseCompletion completion) const {
  HttpRequest request{std::string(method), url(path), {}, {}, kHandoffTimeoutSeconds};
  if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  if (secret) {
    // The fraction is dropped, so 1700000000.9 gives "1700000000". The same text is signed and
    // sent in the header; the two must match for the signature to hold.
    auto seconds = static_cast<std::int64_t>(std::trunc(clock_->now().secondsSince1970));
    std::string timestamp = fmt::format("{}", seconds);
    auto signatureText = signature(method, path.text(), timestamp, body, *secret);
    if (!signatureText) {
      failLater(completion, Failure::unregistered());
      return;
    }
    request.headers.emplace_back("Quillmere-Timestamp", std::move(timestamp));
    request.headers.emplace_back("Quillmere-Signature", std::move(*signatureText));
  }
  // Moved only now, because signature() needs the bytes above. What is signed is exactly what is
  // sent.
  request.body = std::move(body);
  session_->send(std::move(request), [completion = std::move(completion)](HttpOutcome outcome) {
    completion(mapOutcome(std::move(outcome)));
  });
}

// Computes HMAC-SHA-256 over the method, path and timestamp, each followed by a newline, and then
// the raw body. Nullopt means that the secret did not decode, was empty or could not be used for
// the digest; sendRequest() reports that as unregistered.
std::optional<std::string> PushServiceClient::signature(std::string_view method, std::string_view path,
                                                        std::string_view timestamp, ByteView body,
                                                        std::string_view secret) {
  std::string standard(secret);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Restores the padding that base64url text usually omits: 43 characters leave a remainder of 3
  // and get one "=", which makes 44.
  if (standard.size() % 4 != 0) standard.append(4 - standard.size() % 4, '=');
  auto decoded = base64Decode(standard);
  // Wiped before the result is tested, so this happens for a secret that fails to decode as well.
  OPENSSL_cleanse(standard.data(), standard.size());
  if (!decoded) return std::nullopt;
  SecretBytes key(*decoded);
  OPENSSL_cleanse(decoded->data(), decoded->size());
  // No key bytes would let anyone sign: treat it as no key at all.
  if (key.empty()) return std::nullopt;

  std::string message = fmt::format("{}\n{}\n{}\n", method, path, timestamp);
  message.append(asText(body));
  auto digest = crypto::hmacSha256(key.view(), asBytes(message));
  if (!digest) return std::nullopt;
  return base64urlEncode(*digest);
}

bool PushServiceClient::isUsableHandle(std::string_view handle) {
  // Dots are not percent-encoded, so "." or ".." would be resolved as a relative path step and the
  // request would leave the path that was signed. Refusing control characters also keeps newlines
  // out of the signed text, where they separate the fields.
  return !handle.empty() && handle != "." && handle != ".." && handle.size() <= kMaximumHandleBytes &&
         !holdsControlCharacter(handle);
}

RelayPath PushServiceClient::handoffPath(std::string_view handle) {
  return RelayPath{{"v1", "registrations", std::string(handle), "handoffs"}};
}

// The encoded path begins with a slash, so those at the end of the base are dropped first to avoid
// doubling them.
std::string PushServiceClient::url(const RelayPath& path) const {
  std::string_view base = baseURL_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + path.encoded();
}

void PushServiceClient::failLater(const ResponseCompletion& completion, Failure failure) const {
  // The closure holds its own copies of the completion and the failure and does not use the
  // client, which may be gone by the time it runs.
  mainExecutor_->post([completion, failure = std::move(failure)] { completion(fail(failure)); });
}

}  // namespace quillmere
