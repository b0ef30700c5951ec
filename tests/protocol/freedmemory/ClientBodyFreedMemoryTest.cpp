// Whether any text of a client body is left in memory that has been freed (see WatchedHeap.h).

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <string>
#include <string_view>
#include <variant>

#include "WatchedHeap.h"
#include "base/Json.h"
#include "protocol/RemoteClientEnvelope.h"
#include "protocol/RemoteControlMessage.h"

namespace quillmere {
namespace {

const std::string kPassword = "correct-horse-battery-staple-7261-unlock-the-mac-now";

// Runs `work` while watching for the password and tells how many freed blocks still held twelve
// or more of its characters in a row.
template <class Work>
int freedBlocksHoldingThePassword(Work work) {
  test::startWatchingFreedBlocks(kPassword, 12);
  work();
  return test::stopWatchingFreedBlocks();
}

std::string unlockBody(std::string_view passwordJson, std::string_view sequence = "7") {
  return std::string(R"({"kind":"unlockRequest","unlockRequest":{"password":)") + std::string(passwordJson) +
         R"(,"sequenceNumber":)" + std::string(sequence) + "}}";
}

TEST(ClientBodyFreedMemoryTest, TheWatchSeesWhatAnOrdinaryJsonParseLeavesBehind) {
  const std::string body = unlockBody("\"" + kPassword + "\"");
  // The project's JSON type, which client bodies no longer use.
  EXPECT_GT(freedBlocksHoldingThePassword([&] { (void)parseJson(body); }), 0);
}

TEST(ClientBodyFreedMemoryTest, DecodingAClientBodyLeavesNoCopyOfItsTextInFreedMemory) {
  struct Case {
    const char* name;
    std::string body;
    bool isUnlockRequest;
  };
  const Case cases[] = {
      {"an unlock request", unlockBody("\"" + kPassword + "\""), true},
      {"a password among other members",
       R"({"pairingRequest":null,"kind":"unlockRequest","unlockRequest":{"sequenceNumber":1,"password":")" + kPassword +
           R"(","note":")" + kPassword + R"("}})",
       true},
      // The record fails after its password was read.
      {"a record that fails after the password", unlockBody("\"" + kPassword + "\"", "-1"), false},
      // The parser's own error texts quote the token it stopped at.
      {"a body cut off inside the password", unlockBody("\"" + kPassword + "\"").substr(0, 60), false},
      {"a raw control character in the password", unlockBody("\"" + kPassword + "\x01\""), false},
      {"invalid UTF-8 after the password", unlockBody("\"" + kPassword + "\xC3\x28\""), false},
      {"a bare control message carrying the password as text",
       R"({"kind":"textInput","normalizedX":0,"normalizedY":0,"sequenceNumber":3,"scrollDeltaX":0,"scrollDeltaY":0,"text":")" +
           kPassword + R"("})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool unlockRequest = false;
    bool passwordIntact = false;
    int left = freedBlocksHoldingThePassword([&] {
      ClientBody classified = classifyClientBody(c.body);
      if (auto* envelope = std::get_if<RemoteClientEnvelope>(&classified); envelope && envelope->unlockRequest) {
        unlockRequest = true;
        passwordIntact = envelope->unlockRequest->password.reveal() == kPassword;
      }
      // A bare control message keeps its text as a plain string, which is the caller's to handle:
      // what matters here is what decoding itself leaves.
      if (auto* control = std::get_if<RemoteControlMessage>(&classified); control && control->text) {
        OPENSSL_cleanse(control->text->data(), control->text->size());
      }
    });
    EXPECT_EQ(unlockRequest, c.isUnlockRequest);
    EXPECT_EQ(passwordIntact, c.isUnlockRequest);
    EXPECT_EQ(left, 0);
  }
}

}  // namespace
}  // namespace quillmere
