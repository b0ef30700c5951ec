/*
 * Fetches the update feed, verifies it and turns the outcome into a result and a message for the
 * user. UpdateChecker::check sends one request and queues its callers; the reply passes through
 * the HTTP status, readUpdateFeed and compareVersions, and finish then hands the same result to
 * every queued caller. Each failure on the way becomes a sentence in `problem`. The order inside
 * readUpdateFeed matters: the signature is verified over the decoded payload bytes before those
 * bytes are parsed.
 */
#include "app/UpdateCheck.h"

#include <openssl/evp.h>

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/Base64.h"
#include "base/Json.h"
#include "base/Localized.h"
#include "host/HostSettings.h"

namespace quillmere {

namespace {

constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;

// Nothing for text that is not base64 or does not decode to exactly 32 bytes, which also rules out
// an empty key.
std::optional<Bytes> signingKeyBytes(std::string_view key) {
  auto bytes = base64Decode(key);
  if (!bytes || bytes->size() != kEd25519KeyBytes) return std::nullopt;
  return bytes;
}

// Both OpenSSL objects are freed on every path past the first return; freeing a null context does
// nothing.
bool signatureVerifies(ByteView message, ByteView signature, ByteView key) {
  EVP_PKEY* publicKey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!publicKey) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses a
  // separate digest for it. Success is exactly 1; errors can be negative, so a plain truth test
  // would accept them.
  bool verified = context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, publicKey) == 1 &&
                  EVP_DigestVerify(context, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(publicKey);
  return verified;
}

// Splits at the dots and demands that each part be digits to its end: "1.10.2" gives {1, 10, 2},
// while "1..2", "1.", "1.4-beta" and a number too large for unsigned long give nothing.
std::optional<std::vector<unsigned long>> versionParts(std::string_view version) {
  std::vector<unsigned long> parts;
  while (true) {
    auto dot = version.find('.');
    std::string_view part = version.substr(0, dot);
    unsigned long value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(value);
    if (dot == std::string_view::npos) return parts;
    version.remove_prefix(dot + 1);
  }
}

// Only an https address whose text has no room to hide another: no blanks or control characters.
bool isHttpsAddress(std::string_view url) {
  if (url.rfind("https://", 0) != 0 || url.size() <= 8) return false;
  for (char c : url) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed and would
    // count as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

struct SignedFeed {
  std::string payload;
  std::string signature;
};

}  // namespace

bool isUpdateCheckAvailable(std::string_view bundleIdentifier, const UpdateFeedSettings& settings) {
  if (settings::isDevelopmentBundleIdentifier(bundleIdentifier)) return false;
  // The template's placeholder domain reaches nothing.
  if (!isHttpsAddress(settings.feedURL) || settings.feedURL.find("example.com") != std::string::npos) return false;
  if (settings.signingKey.empty() || settings.signingKey.rfind("$(", 0) == 0) return false;
  // Without a key that can verify, no feed could be believed.
  return signingKeyBytes(settings.signingKey).has_value();
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  auto left = versionParts(a);
  auto right = versionParts(b);
  if (!left || !right) return std::nullopt;
  const std::size_t count = std::max(left->size(), right->size());
  // Padding with zeros makes "1.4" equal to "1.4.0". The vectors then compare number by number, so
  // "1.10" is newer than "1.9.2", which a text comparison would get wrong.
  left->resize(count, 0);
  right->resize(count, 0);
  if (*left < *right) return -1;
  return *left == *right ? 0 : 1;
}

// Checks run from the outside in, and the first that fails names the reason. The reason is a
// fragment without a full stop, because check sets it into a sentence of its own.
Result<UpdateOffer, std::string> readUpdateFeed(ByteView body, std::string_view signingKey) {
  auto key = signingKeyBytes(signingKey);
  if (!key) return fail(std::string("the build's signing key is not usable"));
  auto outer = parseJson(asText(body));
  if (!outer) return fail(std::string("the feed is not a signed feed"));
  ObjectReader envelope(*outer, "UpdateFeed");
  SignedFeed parts;
  parts.payload = envelope.required<std::string>("payload");
  parts.signature = envelope.required<std::string>("signature");
  auto read = envelope.finish(std::move(parts));
  if (!read) return fail(std::string("the feed is not a signed feed"));
  auto payload = base64Decode(read->payload);
  auto signature = base64Decode(read->signature);
  if (!payload || !signature || signature->size() != kEd25519SignatureBytes ||
      !signatureVerifies(*payload, *signature, *key)) {
    return fail(std::string("the feed's signature does not verify"));
  }
  // Only what the signature covers is read from here on.
  auto inner = parseJson(asText(*payload));
  if (!inner) return fail(std::string("the signed feed does not read"));
  ObjectReader reader(*inner, "UpdateOffer");
  UpdateOffer offer;
  offer.version = reader.required<std::string>("version");
  offer.downloadPage = reader.required<std::string>("downloadPage");
  auto decoded = reader.finish(std::move(offer));
  if (!decoded) return fail(std::string("the signed feed does not read"));
  // Checked here so that, in check, a failed comparison can only be due to the running version.
  if (!versionParts(decoded->version)) return fail(std::string("the feed's version is not a version number"));
  if (!isHttpsAddress(decoded->downloadPage))
    return fail(std::string("the feed's download page is not an https address"));
  return std::move(decoded).value();
}

UpdateCheckMessage updateCheckMessage(const UpdateCheckResult& result) {
  switch (result.kind) {
    case UpdateCheckResult::Kind::available:
      return {fmt::format("Quillmere {} is available. You have {}.", result.offer->version, result.runningVersion),
              localized("Install it with this computer's package tools; the download page says how."), true};
    case UpdateCheckResult::Kind::upToDate:
      return {localized("Quillmere is up to date."), fmt::format("{} is the newest version.", result.runningVersion),
              false};
    case UpdateCheckResult::Kind::failed:
      break;
  }
  return {localized("Could not check for updates."), result.problem, false};
}

UpdateChecker::UpdateChecker(std::shared_ptr<HttpTransport> transport, UpdateFeedSettings settings,
                             std::string runningVersion)
    : transport_(std::move(transport)),
      settings_(std::move(settings)),
      runningVersion_(std::move(runningVersion)),
      self_(std::make_shared<UpdateChecker*>(this)) {}

void UpdateChecker::check(std::function<void(UpdateCheckResult)> done) {
  waiting_.push_back(std::move(done));
  // A size above 1 means a request is already under way, and its reply will serve this caller too.
  // That holds because finish empties the list.
  if (waiting_.size() > 1) return;
  HttpRequest request;
  request.method = "GET";
  request.url = settings_.feedURL;
  request.headers = {{"Accept", "application/json"}};
  request.timeoutSeconds = kTimeoutSeconds;
  // `self_` goes away with the checker, so a reply that arrives later finds the weak pointer
  // expired and touches nothing. The waiting callbacks are then not run.
  std::weak_ptr<UpdateChecker*> weak = self_;
  transport_->send(std::move(request), [weak](HttpOutcome outcome) {
    auto self = weak.lock();
    if (!self) return;
    UpdateChecker& checker = **self;
    // Starts as `failed`, so the branches below that only set `problem` need not set the kind.
    UpdateCheckResult result;
    result.runningVersion = checker.runningVersion_;
    if (!outcome) {
      result.problem = fmt::format("The update feed could not be reached: {}.", outcome.error().description);
    } else if (outcome->status != 200) {
      result.problem = fmt::format("The update feed answered with HTTP status {}.", outcome->status);
    } else if (auto offer = readUpdateFeed(outcome->body, checker.settings_.signingKey); !offer) {
      result.problem = fmt::format("The update feed was not believed: {}.", offer.error());
    } else {
      auto order = compareVersions(offer->version, checker.runningVersion_);
      if (!order) {
        result.problem = "This build's version is not a version number.";
      } else if (*order > 0) {
        result.kind = UpdateCheckResult::Kind::available;
        result.offer = std::move(offer).value();
      } else {
        // An older feed lands here too: with 1.5.0 running and 1.4.0 offered the order is -1, and
        // no downgrade is offered.
        result.kind = UpdateCheckResult::Kind::upToDate;
      }
    }
    checker.finish(std::move(result));
  });
}

void UpdateChecker::finish(UpdateCheckResult result) {
  // The list is emptied before any callback runs, so a callback that calls check again finds it
  // empty and starts a new request instead of joining the finished one.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& done : waiting) {
    if (done) done(result);
  }
}

}  // namespace quillmere
