#pragma once

// "Check for Updates...": the host reads its update feed over https, believes it only when its
// signature verifies with the build's signing key, compares the newest version with its own and
// tells the user, with the download page to open. Installing stays with the system's package tools.
//
// The feed is a JSON object {"payload": B, "signature": S}: B is the standard base64 of the signed
// bytes, S the standard base64 of their Ed25519 signature. The signed bytes are themselves a JSON
// object {"version": "1.4.0", "downloadPage": "https://..."}. The signing key is the standard
// base64 of the 32-byte Ed25519 public key.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.h"
#include "base/Result.h"
#include "handoff/HttpTransport.h"

namespace quillmere {

// Build settings, like the relay URL: the feed's address and the key its signatures verify with.
struct UpdateFeedSettings {
  std::string feedURL;
  std::string signingKey;
};

// The build offers the check: not a development build, a feed URL that is https and no template
// placeholder, and a signing key that is a usable public key (not empty, not an unexpanded
// "$(...)" reference).
bool isUpdateCheckAvailable(std::string_view bundleIdentifier, const UpdateFeedSettings& settings);

// What a believed feed offers.
struct UpdateOffer {
  std::string version;
  std::string downloadPage;  // https only

  bool operator==(const UpdateOffer&) const = default;
};

// The feed's offer, or why it is not believed (bad form, a signature that does not verify, a
// version that is not dotted numbers, a download page that is not https).
Result<UpdateOffer, std::string> readUpdateFeed(ByteView body, std::string_view signingKey);

// Dotted decimal versions ("1.10.2"), missing parts counting as 0: negative, zero or positive as
// `a` is older than, the same as or newer than `b`; nothing when either is not such a version.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

struct UpdateCheckResult {
  enum class Kind { upToDate, available, failed };
  Kind kind = Kind::failed;
  std::string runningVersion;
  std::optional<UpdateOffer> offer;  // for `available`
  std::string problem;               // for `failed`, a sentence for the user

  bool operator==(const UpdateCheckResult&) const = default;
};

// What the user is told: a message, a detail, and whether the download page can be opened.
struct UpdateCheckMessage {
  std::string text;
  std::string detail;
  bool offersDownloadPage = false;
};
UpdateCheckMessage updateCheckMessage(const UpdateCheckResult& result);

// Main executor only. The transport completes on the main executor.
class UpdateChecker {
 public:
  static constexpr double kTimeoutSeconds = 20;

  UpdateChecker(std::shared_ptr<HttpTransport> transport, UpdateFeedSettings settings, std::string runningVersion);

  // One check; `done` runs on the main executor, never inside this call. A check asked for while
  // one runs joins it.
  void check(std::function<void(UpdateCheckResult)> done);

 private:
  void finish(UpdateCheckResult result);

  std::shared_ptr<HttpTransport> transport_;
  UpdateFeedSettings settings_;
  std::string runningVersion_;
  std::vector<std::function<void(UpdateCheckResult)>> waiting_;
  std::shared_ptr<UpdateChecker*> self_;
};

}  // namespace quillmere
