/*
 * Checks when an update check is offered, how versions are ordered and which feeds are believed.
 * FeedSigner makes signed feeds with a key of its own. The last test serves them from a loopback
 * server, lets one UpdateChecker fetch each over HTTP and compares the results once the main loop
 * ends. The case index holds that test together: it is part of the address, selects the answer and
 * keys the result.
 */
#include "app/UpdateCheck.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "base/MainLoop.h"
#include "handoff/CurlHttpTransport.h"
#include "support/LoopbackRelay.h"

namespace quillmere {
namespace {

// An Ed25519 key pair of the test's own, standing in for the one releases are signed with.
class FeedSigner {
 public:
  // EVP_PKEY_keygen allocates the key because key_ starts as null. The context is needed only for
  // generating, while the key belongs to this object until the destructor.
  FeedSigner() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_keygen(context, &key_);
    EVP_PKEY_CTX_free(context);
  }
  ~FeedSigner() { EVP_PKEY_free(key_); }
  // A copy would hold the same pointer and free the key twice.
  FeedSigner(const FeedSigner&) = delete;
  FeedSigner& operator=(const FeedSigner&) = delete;

  // A raw Ed25519 public key is 32 bytes, and the settings take its base64 form. The length goes
  // in as the buffer's size and comes back as the bytes written.
  std::string publicKey() const {
    Bytes raw(32);
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_, raw.data(), &length);
    return base64Encode(raw);
  }
  Bytes sign(std::string_view message) const {
    Bytes signature(64);
    std::size_t length = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest may be named here, and the message has to be
    // signed in one call and not in pieces.
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(context, signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(context);
    return signature;
  }
  // The feed for `payload`, signed over `signedPayload` (the same unless a test tampers).
  std::string feed(const std::string& payload, const std::string& signedPayload) const {
    // The signature covers the payload's own bytes, not their base64 form. Base64 has no quotes or
    // backslashes, so the JSON needs no escaping.
    return R"({"payload":")" + base64Encode(asBytes(payload)) + R"(","signature":")" +
           base64Encode(sign(signedPayload)) + R"("})";
  }
  std::string feed(const std::string& payload) const { return feed(payload, payload); }

 private:
  EVP_PKEY* key_ = nullptr;
};

// The values go into the JSON unescaped, so they must not contain quotes or backslashes.
std::string offer(const std::string& version, const std::string& page = "https://quillmere.invalid/download") {
  return R"({"version":")" + version + R"(","downloadPage":")" + page + R"("})";
}

TEST(UpdateCheckTest, TheCheckIsOfferedOnlyWithAUsableFeedAndKey) {
  FeedSigner signer;
  const std::string key = signer.publicKey();
  struct Case {
    const char* name;
    std::string bundle;
    UpdateFeedSettings settings;
    bool available;
  };
  // Apart from the defaults, each refused case changes a single field of the first one, so a
  // failure points to the rule that broke.
  const Case cases[] = {
      {"a release build with an https feed and a key",
       "com.brevon7.quillmere",
       {"https://updates.quillmere.invalid/feed", key},
       true},
      {"the defaults of this project's builds",
       "com.brevon7.quillmere",
       {"https://updates.example.com/quillmere/feed", ""},
       false},
      {"a development build", "com.brevon7.quillmere.dev", {"https://updates.quillmere.invalid/feed", key}, false},
      {"the template's placeholder domain", "com.brevon7.quillmere", {"https://example.com/feed", key}, false},
      {"a feed that is not https", "com.brevon7.quillmere", {"http://updates.quillmere.invalid/feed", key}, false},
      {"no feed", "com.brevon7.quillmere", {"", key}, false},
      {"an unexpanded key reference",
       "com.brevon7.quillmere",
       {"https://updates.quillmere.invalid/feed", "$(UPDATE_KEY)"},
       false},
      {"a key that is no Ed25519 public key",
       "com.brevon7.quillmere",
       {"https://updates.quillmere.invalid/feed", "c2hvcnQ="},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isUpdateCheckAvailable(c.bundle, c.settings), c.available) << c.name;
  }
}

TEST(UpdateCheckTest, VersionsCompareByTheirNumbers) {
  struct Case {
    const char* a;
    const char* b;
    // Empty when either text is not a version number, which is different from 0 for equal.
    std::optional<int> order;
  };
  for (const Case& c :
       {Case{"0.1.0", "0.1.0", 0}, Case{"0.10.0", "0.9.9", 1}, Case{"1.2", "1.2.0", 0}, Case{"1.2.1", "1.2", 1},
        Case{"0.1.0", "1.0.0", -1}, Case{"1.0-beta", "1.0", std::nullopt}, Case{"", "1.0", std::nullopt},
        Case{"1..0", "1.0", std::nullopt}, Case{"-1", "1", std::nullopt}}) {
    // Parts compare as numbers and missing parts count as zero: 0.10.0 is above 0.9.9 because 10
    // is above 9, although as text it would come first, and 1.2 equals 1.2.0.
    EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
}

// Each case is a feed on a loopback server: the checker reads it as the host does (libcurl, the
// completions on the main loop), and only a signed feed is believed.
TEST(UpdateCheckTest, AFeedIsBelievedOnlyWhenItsSignatureVerifies) {
  FeedSigner signer;
  // Its feeds are well formed and correctly signed, but with a key the checkers are not given.
  FeedSigner stranger;
  using Kind = UpdateCheckResult::Kind;
  struct Case {
    const char* name;
    int status;
    std::string body;
    Kind kind;
    std::string problem;
  };
  const std::vector<Case> cases{
      {"a newer version", 200, signer.feed(offer("0.2.0")), Kind::available, ""},
      {"the running version", 200, signer.feed(offer("0.1.0")), Kind::upToDate, ""},
      {"an older version", 200, signer.feed(offer("0.0.9")), Kind::upToDate, ""},
      {"signed with another key", 200, stranger.feed(offer("9.0.0")), Kind::failed,
       "The update feed was not believed: the feed's signature does not verify."},
      {"a payload changed after signing", 200, signer.feed(offer("9.0.0"), offer("0.2.0")), Kind::failed,
       "The update feed was not believed: the feed's signature does not verify."},
      {"an unsigned offer", 200, offer("9.0.0"), Kind::failed,
       "The update feed was not believed: the feed is not a signed feed."},
      {"a download page that is not https", 200, signer.feed(offer("0.2.0", "file:///etc/passwd")), Kind::failed,
       "The update feed was not believed: the feed's download page is not an https address."},
      {"a version that is not a number", 200, signer.feed(offer("latest")), Kind::failed,
       "The update feed was not believed: the feed's version is not a version number."},
      {"no feed at the address", 404, "", Kind::failed, "The update feed answered with HTTP status 404."},
  };
  // The number after the last slash picks the case: /feed/3 is answered with cases[3]. The handler
  // holds the cases by reference, so they must outlive the server.
  test::LoopbackRelay server([&](const test::LoopbackRelay::Request& request) {
    const auto index = std::stoul(request.target.substr(request.target.rfind('/') + 1));
    return test::LoopbackRelay::Answer{cases[index].status, cases[index].body};
  });
  ASSERT_TRUE(server.listening());

  auto loop = std::make_shared<MainLoop>();
  CurlHttpTransport::Options options;
  // The loopback server is reached over plain http, which the transport has to be told to allow.
  options.allowLoopbackHttp = true;
  auto transport = std::make_shared<CurlHttpTransport>(loop, options);
  // Keeps each checker alive until its answer arrives, which happens only while the loop runs
  // below.
  std::vector<std::unique_ptr<UpdateChecker>> checkers;
  // Keyed by case, since the answers may come in any order.
  std::map<std::size_t, UpdateCheckResult> results;
  for (std::size_t index = 0; index < cases.size(); ++index) {
    checkers.push_back(
        std::make_unique<UpdateChecker>(transport,
                                        UpdateFeedSettings{server.baseURL() + "/feed/" + std::to_string(index),
                                                           signer.publicKey()},
                                        "0.1.0"));
    // The index is copied because it has moved on by the time the completion runs; the results
    // outlive the loop and are referred to.
    checkers.back()->check([&results, index](UpdateCheckResult result) { results[index] = std::move(result); });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Looks again every 5 milliseconds and quits once all the results are in or 20 seconds have
  // passed, so a lost answer ends in a failed assertion and not in a hang. It posts itself again
  // by reference to this variable, which must therefore outlive run().
  std::function<void()> poll = [&] {
    if (results.size() == cases.size() || std::chrono::steady_clock::now() > deadline) return loop->quit();
    loop->postAfter(0.005, poll);
  };
  loop->post(poll);
  loop->run();

  // Has to come before the lookups below: operator[] on the map would create a default result for
  // a case that never answered.
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const auto& c = cases[index];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(results[index].kind, c.kind);
    EXPECT_EQ(results[index].problem, c.problem);
    // The running version is filled in for failed checks as well.
    EXPECT_EQ(results[index].runningVersion, "0.1.0");
  }
  EXPECT_EQ(results[0].offer, (UpdateOffer{"0.2.0", "https://quillmere.invalid/download"}));
  auto told = updateCheckMessage(results[0]);
  EXPECT_EQ(told.text, "Quillmere 0.2.0 is available. You have 0.1.0.");
  EXPECT_TRUE(told.offersDownloadPage);
  // Case 1 offers the version already running, so there is nothing to download.
  EXPECT_FALSE(updateCheckMessage(results[1]).offersDownloadPage);
}

}  // namespace
}  // namespace quillmere
