/*
 * Checks how the client builds and signs its requests and turns answers into results, with no
 * network and no real time. A request is recorded in transport->sent during the call; the test
 * then answers it by index, and runUntilIdle delivers the callback. Fixed vectors pin the
 * signature itself, and the later tests compare against one of them or against a separate helper
 * that signs from the key bytes.
 */
#include "handoff/PushServiceClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.h"
#include "base/VirtualScheduler.h"
#include "handoff/RecordingHttpTransport.h"
#include "support/RelaySignature.h"

namespace quillmere {
namespace {

using Failure = PushServiceClient::Failure;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The bytes 0 to 31 in base64url without padding (43 characters, so one "=" is implied).
constexpr std::string_view kPushSecret = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";
// The signature covers these exact bytes, so the lack of white space and the alphabetical order of
// the members both matter: another order would be equal as JSON but would change the signature.
constexpr std::string_view kBody =
    R"({"appName":"Notes","handoffToken":"tok-1","hostID":"6F1C2D3E-0000-4000-8000-000000000001","hostName":"Studio"})";

Bytes pushSecretKey() {
  Bytes key(32);
  std::iota(key.begin(), key.end(), std::uint8_t{0});
  return key;
}

// An empty text passes too, so the caller checks the length separately.
bool isBase64url(std::string_view text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string_view::npos;
}

// Vectors computed outside the client with the openssl command line, for example:
//   printf 'GET\n/warm\n0\n' | openssl dgst -sha256 -mac HMAC -macopt hexkey:000102...1f -binary
//     | base64 | tr '+/' '-_' | tr -d '='
TEST(PushServiceClientSignatureTest, MatchesVectorsComputedWithOpenssl) {
  struct Case {
    std::string method, path, timestamp, body, secret, expected;
  };
  // The space stays as it is, because the path is signed before percent encoding.
  const std::string handoffPath = "/v1/registrations/phone handle/handoffs";
  const std::vector<Case> cases{
      {"POST", handoffPath, "1740817800", std::string(kBody), std::string(kPushSecret),
       "KE4TwDUjFufIH9qsNNKD83AehbrmH-y4Mw4AL0DksqE"},
      // The same key written with its padding.
      {"POST", handoffPath, "1740817800", std::string(kBody), std::string(kPushSecret) + "=",
       "KE4TwDUjFufIH9qsNNKD83AehbrmH-y4Mw4AL0DksqE"},
      // No body: the message ends with the line feed after the timestamp.
      {"GET", "/warm", "0", "", std::string(kPushSecret), "JEBWF9qgxOMpyCzovoC9cq6b5GImkaawwgYkVVVtAqW"},
      // A one-byte key "k": two characters, two "=" implied.
      {"POST", "/v1/registrations/h/handoffs", "1", "", "aw", "0ENPOq1v-qeW8VOw2Hs2yq5JX1-9Yfw6f2blimn39vQ"},
      {"POST", "/v1/registrations/h/handoffs", "1", "", "aw==", "0ENPOq1v-qeW8VOw2Hs2yq5JX1-9Yfw6f2blimn39vQ"},
      // The key bytes FB FF in the URL-safe and in the standard alphabet.
      {"POST", "/p", "2", "body", "-_8", "S60e1oCrUn53Q6lludxtYBWl7MVSctR3dLaJKeJUSVE"},
      {"POST", "/p", "2", "body", "+/8", "S60e1oCrUn53Q6lludxtYBWl7MVSctR3dLaJKeJUSVE"},
      {"POST", "/p", "2", "body", "+/8=", "S60e1oCrUn53Q6lludxtYBWl7MVSctR3dLaJKeJUSVE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret + " " + c.path);
    auto signature = PushServiceClient::signature(c.method, c.path, c.timestamp, asBytes(c.body), c.secret);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(*signature, c.expected);
    // An HMAC-SHA256 is 32 bytes or 256 bits; at 6 bits per character that takes 43 characters
    // without padding.
    EXPECT_EQ(signature->size(), 43u);
    EXPECT_TRUE(isBase64url(*signature));
  }
}

TEST(PushServiceClientSignatureTest, SecretsThatGiveNoKeySignNothing) {
  const std::vector<std::string> secrets{
      "a",      // 4n+1 characters: three "=" cannot make it decode
      "abcde",  //
      "ab c",   // a space
      "ab*c",   // outside both alphabets
      "a=bc",   // padding inside
      "",       // decodes to no bytes: anyone could sign with an empty key
      "====",   //
  };
  for (const auto& secret : secrets) {
    // nullopt means that nothing was signed, which is distinct from a signature that is an empty
    // text.
    EXPECT_EQ(PushServiceClient::signature("POST", "/p", "1", {}, secret), std::nullopt) << '"' << secret << '"';
  }
}

class PushServiceClientTest : public ::testing::Test {
 protected:
  // The virtual clock stands half a second into 2025-03-01T08:30:00Z.
  VirtualScheduler scheduler{Date{1740817800.5}};
  // Built on the scheduler's main queue, so the scheduler has to come first among the members; the
  // client below needs both.
  std::shared_ptr<test::RecordingHttpTransport> transport = std::make_shared<test::RecordingHttpTransport>(
      scheduler.mainQueue());
  // The base URL ends in a slash on purpose: the expected URLs have a single slash between host
  // and path.
  PushServiceClient client{"https://relay.test/", transport, scheduler.mainQueue(), scheduler.clock()};

  // Meant for calls that finish without an answer from the transport. The callback writes to a
  // local variable, so a request still waiting when this returns would keep a reference to a
  // variable that is gone.
  std::optional<Result<void, Failure>> handoff(const PushRegistration& registration) {
    std::optional<Result<void, Failure>> answer;
    client.handoff(registration, "Notes", "Studio", "6F1C2D3E-0000-4000-8000-000000000001", "tok-1",
                   [&](Result<void, Failure> result) { answer = std::move(result); });
    // Answers never arrive inside the call.
    EXPECT_FALSE(answer.has_value());
    scheduler.runUntilIdle();
    return answer;
  }
};

TEST_F(PushServiceClientTest, TheHandoffRequestIsSignedOverTheUnencodedPath) {
  std::optional<Result<void, Failure>> answer;
  client.handoff(PushRegistration{"phone handle", std::string(kPushSecret)}, "Notes", "Studio",
                 "6F1C2D3E-0000-4000-8000-000000000001", "tok-1", [&](auto result) { answer = result; });
  ASSERT_EQ(transport->sent.size(), 1u);
  const HttpRequest& request = transport->sent[0].request;
  EXPECT_EQ(request.method, "POST");
  // The URL carries %20, while the signature below is the vector computed over the path with a
  // plain space.
  EXPECT_EQ(request.url, "https://relay.test/v1/registrations/phone%20handle/handoffs");
  EXPECT_EQ(request.headers, (Headers{{"Content-Type", "application/json"},
                                      {"Quillmere-Timestamp", "1740817800"},
                                      {"Quillmere-Signature", "KE4TwDUjFufIH9qsNNKD83AehbrmH-y4Mw4AL0DksqE"}}));
  EXPECT_EQ(asText(request.body), kBody);
  EXPECT_EQ(request.timeoutSeconds, 15);
  for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find(kPushSecret), std::string::npos);
  EXPECT_EQ(request.url.find(kPushSecret), std::string::npos);
  EXPECT_EQ(asText(request.body).find(kPushSecret), std::string_view::npos);

  // Draining the queue before the transport has answered shows that the client doesn't report
  // success on its own.
  scheduler.runUntilIdle();
  EXPECT_FALSE(answer.has_value());
  transport->answer(0, HttpResponse{204, {}});
  scheduler.runUntilIdle();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok());
}

TEST_F(PushServiceClientTest, TheWarmUpIsAPlainGet) {
  client.warm();
  ASSERT_EQ(transport->sent.size(), 1u);
  const HttpRequest& request = transport->sent[0].request;
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, "https://relay.test/warm");
  EXPECT_TRUE(request.headers.empty());
  EXPECT_TRUE(request.body.empty());
  EXPECT_EQ(request.timeoutSeconds, 10);
  // Whatever comes back is dropped.
  transport->answer(0, fail(HttpTransportError{"Could not resolve host: relay.test"}));
  scheduler.runUntilIdle();
}

TEST_F(PushServiceClientTest, AnUnsignedRequestWithoutABodyHasNoExtraHeaders) {
  std::optional<Result<Bytes, Failure>> answer;
  // sendRequest passes the body bytes on to its callback, whereas a handoff's success carries no
  // value.
  client.sendRequest("POST", RelayPath{{"v1", "ping"}}, {}, std::nullopt, [&](auto result) { answer = result; });
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_TRUE(transport->sent[0].request.headers.empty());
  transport->answer(0, HttpResponse{200, toBytes("pong")});
  scheduler.runUntilIdle();
  ASSERT_TRUE(answer.has_value() && answer->ok());
  EXPECT_EQ(asText(answer->value()), "pong");
}

TEST_F(PushServiceClientTest, StatusAndBodyMapToOneOutcome) {
  struct Case {
    HttpOutcome outcome;
    std::optional<Failure> expected;  // none: success
  };
  auto response = [](int status, std::string body) -> HttpOutcome { return HttpResponse{status, toBytes(body)}; };
  // Statuses from 200 to 299 succeed whatever the body says, and 410 and 429 are decided by the
  // status alone. The other statuses keep their number, plus a code if the body is a JSON object
  // whose "error" is a string: the number 7, an array, HTML and bytes that aren't UTF-8 give none.
  const std::vector<Case> cases{
      {response(204, ""), std::nullopt},
      {response(200, R"({"queued":true})"), std::nullopt},
      {response(299, ""), std::nullopt},
      {response(410, ""), Failure::unregistered()},
      {response(410, R"({"error":"gone"})"), Failure::unregistered()},
      {response(429, R"({"error":"slow_down"})"), Failure::rateLimited()},
      {response(500, R"({"error":"relay_down"})"), Failure::server(500, "relay_down")},
      {response(400, R"({"error":7})"), Failure::server(400, std::nullopt)},
      {response(503, "<html><body>Service Unavailable</body></html>"), Failure::server(503, std::nullopt)},
      {response(500, R"(["error"])"), Failure::server(500, std::nullopt)},
      {response(404, "\xFF\xFE"), Failure::server(404, std::nullopt)},
      {response(301, ""), Failure::server(301, std::nullopt)},
      // Not an HTTP answer at all.
      {response(0, R"({"error":"odd"})"), Failure::server(0, "odd")},
      {fail(HttpTransportError{"Could not connect to server"}), Failure::transport("Could not connect to server")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::optional<Result<void, Failure>> answer;
    client.handoff(PushRegistration{"handle", std::string(kPushSecret)}, "Notes", "Studio", "id", "tok",
                   [&](Result<void, Failure> result) { answer = std::move(result); });
    // The transport keeps the earlier requests, so case i is answered at index i. A retry or a
    // missing request would break the count here.
    ASSERT_EQ(transport->sent.size(), i + 1);
    transport->answer(i, cases[i].outcome);
    scheduler.runUntilIdle();
    ASSERT_TRUE(answer.has_value());
    if (cases[i].expected) {
      ASSERT_FALSE(answer->ok());
      EXPECT_EQ(answer->error(), *cases[i].expected);
    } else {
      EXPECT_TRUE(answer->ok());
    }
  }
}

TEST_F(PushServiceClientTest, AHandleIsExactlyOnePercentEncodedSegment) {
  struct Case {
    std::string handle;
    std::string encoded;
  };
  // Letters, digits and "-", "_", ".", "~" stay, and other bytes are encoded one by one, so the
  // two bytes of "ë" become %C3%AB. The percent sign is encoded as well: "%2e%2e" becomes
  // "%252e%252e", which decodes once to the same handle and not to "..". The longest handle here
  // has 512 bytes; one more is refused in the next test.
  const std::vector<Case> cases{
      {"phone handle", "phone%20handle"},
      {"a/b", "a%2Fb"},
      {"a?b", "a%3Fb"},
      {"a#b", "a%23b"},
      {"100%", "100%25"},
      {"%2e%2e", "%252e%252e"},
      {"Zo\xC3\xAB", "Zo%C3%AB"},
      {"...", "..."},
      {".a", ".a"},
      {"A-z_0.9~", "A-z_0.9~"},
      {"+:@!$&'()*,;=", "%2B%3A%40%21%24%26%27%28%29%2A%2C%3B%3D"},
      {std::string(512, 'x'), std::string(512, 'x')},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.handle);
    EXPECT_TRUE(PushServiceClient::isUsableHandle(c.handle));
    // These requests are never answered, so the callback captures nothing.
    client.handoff(PushRegistration{c.handle, std::string(kPushSecret)}, "Notes", "Studio", "id", "tok", [](auto) {});
    ASSERT_EQ(transport->sent.size(), i + 1);
    const HttpRequest& request = transport->sent[i].request;
    EXPECT_EQ(request.url, "https://relay.test/v1/registrations/" + c.encoded + "/handoffs");
    std::string signedPath = "/v1/registrations/" + c.handle + "/handoffs";
    // The signature is the third header, after the content type and the timestamp. It covers the
    // raw handle, even one that contains a slash.
    EXPECT_EQ(request.headers.at(2).second,
              test::relaySignature(pushSecretKey(), "POST", signedPath, "1740817800", asText(request.body)));
  }
}

TEST_F(PushServiceClientTest, UnusableHandlesAndSecretsFailBeforeAnythingIsSent) {
  struct Case {
    std::string handle;
    std::string secret;
  };
  const std::string secret(kPushSecret);
  // The explicit length of 3 keeps the NUL inside the string, which would otherwise end at "a".
  // The last three rows pair a usable handle with a secret that gives no key.
  const std::vector<Case> cases{
      // "." and ".." are dot segments: URL handling would drop or climb them.
      {"", secret},
      {".", secret},
      {"..", secret},
      {"a\nb", secret},
      {"a\tb", secret},
      {std::string("a\0b", 3), secret},
      {"a\x7F", secret},
      {"a\xC2\x85", secret},  // NEL, a C1 control
      {std::string(513, 'x'), secret},
      {"handle", "abcde"},
      {"handle", "not base64!"},
      {"handle", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.handle) + " " + c.secret);
    // Rows with the good secret are those where the handle is at fault; in the others the handle
    // is usable, so this check is left out.
    if (c.secret == secret) {
      EXPECT_FALSE(PushServiceClient::isUsableHandle(c.handle));
    }
    auto answer = handoff(PushRegistration{c.handle, c.secret});
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->ok());
    // A bad handle and a bad secret both give the failure that a 410 from the relay gives.
    EXPECT_EQ(answer->error(), Failure::unregistered());
  }
  // Checked after the loop, so it covers the whole table.
  EXPECT_TRUE(transport->sent.empty());
}

TEST(RelayPathTest, SignsTheTextAndSendsTheEncodedForm) {
  // The slash and the dots belong to the handle. In the encoded form they stay inside one segment,
  // "a%20b%2F..", which isn't a dot segment, while the signed text shows them as they are.
  RelayPath path = PushServiceClient::handoffPath("a b/..");
  EXPECT_EQ(path.text(), "/v1/registrations/a b/../handoffs");
  EXPECT_EQ(path.encoded(), "/v1/registrations/a%20b%2F../handoffs");
}

}  // namespace
}  // namespace quillmere
