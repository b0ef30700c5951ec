/*
 * Runs CurlHttpTransport, mostly through PushServiceClient, over actual sockets against a relay
 * that records requests and gives scripted answers. A test starts its requests, then hands control
 * to the main loop through runUntil, where the callbacks fill local variables; the assertions look
 * at those locals and at the relay's record. The callbacks capture the locals by reference, so the
 * loop must have finished with them before the test returns. The URL filter is a static function
 * and is checked on its own, with neither a loop nor a socket.
 */
#include "handoff/CurlHttpTransport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Json.h"
#include "base/MainLoop.h"
#include "base/VirtualScheduler.h"
#include "handoff/PushServiceClient.h"
#include "support/ChildProcess.h"
#include "support/LoopbackRelay.h"
#include "support/PhoneSocket.h"
#include "support/RelaySignature.h"
#include "support/TempFolder.h"

namespace quillmere {
namespace {

using Failure = PushServiceClient::Failure;
using test::LoopbackRelay;

// The client receives the key in this text form, while the tests recompute signatures from the
// bytes of secretKey(). Both must describe the same key, so change them together.
constexpr std::string_view kSecret = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";

// Counts up from 0, giving the 32 bytes 0, 1, ... 31. The start value is a std::uint8_t, so the
// counter has the element type of the array.
Bytes secretKey() {
  Bytes key(32);
  std::iota(key.begin(), key.end(), std::uint8_t{0});
  return key;
}

// Real requests from libcurl to a relay on 127.0.0.1, answered on a real main loop.
class CurlHttpTransportTest : public ::testing::Test {
 protected:
  std::shared_ptr<MainLoop> loop = std::make_shared<MainLoop>();
  // A fixed wall clock, so the test knows every timestamp.
  VirtualClock clock{Date{1740817800.9}};

  // Plain HTTP to the loopback address has to be switched on here, or the transport would refuse
  // the relay's base URL. Without a cap, the timeout that each request carries applies unchanged.
  std::shared_ptr<CurlHttpTransport> makeTransport(std::optional<double> timeoutCap = std::nullopt) {
    CurlHttpTransport::Options options;
    options.allowLoopbackHttp = true;
    options.timeoutCapSeconds = timeoutCap;
    return std::make_shared<CurlHttpTransport>(loop, options);
  }

  // Runs the main loop until `done` holds; a fault ends the wait after 20 s instead of hanging.
  // A MainLoop runs once, so each test calls this once.
  void runUntil(const std::function<bool()>& done) {
    // The steady clock keeps the limit at 20 s even if the system's wall clock is set while the
    // test runs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The function reposts itself every 5 ms and holds itself, `done` and `deadline` by reference.
    // That works because run() keeps this stack frame alive until the check calls quit().
    std::function<void()> check = [&] {
      if (done() || std::chrono::steady_clock::now() > deadline) {
        loop->quit();
        return;
      }
      loop->postAfter(0.005, check);
    };
    // Posting the first check before run() means that a condition which already holds also ends
    // through quit() inside the loop.
    loop->post(check);
    loop->run();
    // Asks again, because the loop also stops at the deadline. The expectation doesn't end the
    // test, so callers assert the condition themselves before they read an optional.
    EXPECT_TRUE(done()) << "gave up waiting";
  }
};

TEST_F(CurlHttpTransportTest, SignedHandoffsReachTheRelayAndTheirAnswersMapToOutcomes) {
  // The handle inside the path picks the answer. The slashes around each word keep it from
  // matching part of a longer handle, and a handle that matches nothing, such as "phone one", gets
  // 204.
  LoopbackRelay relay([](const LoopbackRelay::Request& request) {
    std::string target = test::percentDecode(request.target);
    if (target.find("/gone/") != std::string::npos) return LoopbackRelay::Answer{410, ""};
    if (target.find("/busy/") != std::string::npos) return LoopbackRelay::Answer{429, R"({"error":"slow_down"})"};
    if (target.find("/broken/") != std::string::npos) return LoopbackRelay::Answer{500, R"({"error":"relay_down"})"};
    return LoopbackRelay::Answer{204, ""};
  });
  ASSERT_TRUE(relay.listening());
  PushServiceClient client(relay.baseURL(), makeTransport(), loop, clock);

  // Each handle maps to the failure it should give, or to nullopt for success. Sent raw,
  // "a/b?c#d%" would split the path, start a query and a fragment, and end in a broken escape.
  const std::map<std::string, std::optional<Failure>> expected{
      {"phone one", std::nullopt},
      {"a/b?c#d%", std::nullopt},
      {"gone", Failure::unregistered()},
      {"busy", Failure::rateLimited()},
      {"broken", Failure::server(500, "relay_down")},
  };
  // Keyed by handle because the requests run side by side and their answers may come in any order.
  std::map<std::string, Result<void, Failure>> answers;
  for (const auto& [handle, outcome] : expected) {
    // The callback copies the handle, so it doesn't depend on the loop variable of this iteration.
    client.handoff(PushRegistration{handle, std::string(kSecret)}, "Notes", "Studio", "device-" + handle, "tok-1",
                   [&answers, handle = handle](Result<void, Failure> result) {
                     // emplace reports false for a key that is already there, so a second answer
                     // for one handle fails the test instead of replacing the first.
                     EXPECT_TRUE(answers.emplace(handle, result).second);
                   });
  }
  runUntil([&] { return answers.size() == expected.size(); });

  for (const auto& [handle, outcome] : expected) {
    SCOPED_TRACE(handle);
    ASSERT_TRUE(answers.count(handle));
    const auto& answer = answers.at(handle);
    if (outcome) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), *outcome);
    } else {
      EXPECT_TRUE(answer.ok());
    }
  }

  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), expected.size());
  for (const auto& request : requests) {
    // The decoded path serves twice below: the handle is cut out of it, and the signature is
    // computed over it, since signing uses the unencoded text.
    std::string path = test::percentDecode(request.target);
    SCOPED_TRACE(request.target);
    EXPECT_EQ(request.method, "POST");
    // Exactly one segment between "registrations" and "handoffs", however odd the handle.
    ASSERT_EQ(request.target.rfind("/v1/registrations/", 0), 0u);
    // "/v1/registrations/" has 18 characters and "/handoffs" has 9. For
    // "/v1/registrations/gone/handoffs", 31 characters long, that leaves 31 - 18 - 9 = 4, the
    // segment "gone".
    std::string segment = request.target.substr(18, request.target.size() - 18 - 9);
    EXPECT_EQ(request.target.substr(request.target.size() - 9), "/handoffs");
    EXPECT_EQ(segment.find_first_of("/?#"), std::string::npos);
    // The same cut on the decoded path must give back a handle from the table, which shows that
    // the encoding loses nothing.
    std::string handle = path.substr(18, path.size() - 18 - 9);
    EXPECT_TRUE(expected.count(handle)) << handle;

    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The clock stands at 1740817800.9, so the fraction is cut off; rounding would give
    // 1740817801.
    EXPECT_EQ(request.header("Quillmere-Timestamp"), "1740817800");
    // Recomputed from the path and the body bytes that arrived, so a body changed between signing
    // and sending would show up here.
    EXPECT_EQ(request.header("Quillmere-Signature"),
              test::relaySignature(secretKey(), "POST", path, "1740817800", asText(request.body)));
    auto body = parseJson(asText(request.body));
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, (Json{{"appName", "Notes"},
                           {"hostName", "Studio"},
                           {"hostID", "device-" + handle},
                           {"handoffToken", "tok-1"}}));
    // Written compactly: no white space between the members.
    EXPECT_EQ(asText(request.body), dumpJson(*body));

    // The secret serves to compute the signature and must not travel itself, so the target, the
    // body and the header values are all searched for it.
    EXPECT_EQ(request.target.find(kSecret), std::string::npos);
    EXPECT_EQ(asText(request.body).find(kSecret), std::string_view::npos);
    for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
  }
}

TEST_F(CurlHttpTransportTest, AnAnswerThatDoesNotComeInTimeIsATransportFailure) {
  // With the third field set, the relay takes the request but the client gets no answer within its
  // time limit.
  LoopbackRelay relay([](const LoopbackRelay::Request&) { return LoopbackRelay::Answer{204, "", true}; });
  // A handoff asks for 15 s; the cap of 0.3 s shortens that, so the timeout comes well before
  // runUntil gives up.
  PushServiceClient client(relay.baseURL(), makeTransport(0.3), loop, clock);
  std::optional<Result<void, Failure>> answer;
  client.handoff(PushRegistration{"slow", std::string(kSecret)}, "Notes", "Studio", "id", "tok",
                 [&](Result<void, Failure> result) { answer = result; });
  runUntil([&] { return answer.has_value(); });
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().kind, Failure::Kind::transport);
  EXPECT_NE(answer->error().description.find("timed out"), std::string::npos) << answer->error().description;
  EXPECT_EQ(answer->error().description.find(kSecret), std::string::npos);
  // One recorded request also shows that a timeout isn't followed by a retry.
  EXPECT_EQ(relay.requests().size(), 1u);
}

// One handoff notifies every phone at once: a relay that answers nobody until it has seen every
// phone's request still answers them all.
TEST_F(CurlHttpTransportTest, EveryRequestRunsAtOnceHoweverManyAreUnderWay) {
  constexpr std::size_t kPhones = 6;
  // The relay's handlers use these three by reference from its own threads, so they are declared
  // before the relay and destroyed after it. The mutex guards `seen`.
  std::mutex mutex;
  std::condition_variable arrived;
  std::size_t seen = 0;
  LoopbackRelay relay([&](const LoopbackRelay::Request&) {
    std::unique_lock lock(mutex);
    ++seen;
    arrived.notify_all();
    // Waiting releases the lock, which lets the next handler count itself; the sixth wakes the
    // others. If the transport held requests back, the wait would end after 10 s with a 503, still
    // inside the handoff's 15 s, and the test would fail rather than hang.
    bool everyone = arrived.wait_for(lock, std::chrono::seconds(10), [&] { return seen == kPhones; });
    return LoopbackRelay::Answer{everyone ? 204 : 503, ""};
  });
  PushServiceClient client(relay.baseURL(), makeTransport(), loop, clock);
  std::vector<Result<void, Failure>> answers;
  for (std::size_t i = 0; i < kPhones; ++i) {
    client.handoff(PushRegistration{"phone-" + std::to_string(i), std::string(kSecret)}, "Notes", "Studio", "id", "tok",
                   [&](Result<void, Failure> result) { answers.push_back(result); });
  }
  runUntil([&] { return answers.size() == kPhones; });
  for (const auto& answer : answers) EXPECT_TRUE(answer.ok());
}

TEST_F(CurlHttpTransportTest, NoListenerIsATransportFailure) {
  // Nothing is started on this port, so the connection attempt itself fails.
  std::string closedURL = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
  PushServiceClient client(closedURL, makeTransport(), loop, clock);
  std::optional<Result<void, Failure>> answer;
  client.handoff(PushRegistration{"h", std::string(kSecret)}, "Notes", "Studio", "id", "tok",
                 [&](Result<void, Failure> result) { answer = result; });
  runUntil([&] { return answer.has_value(); });
  ASSERT_TRUE(answer.has_value() && !answer->ok());
  EXPECT_EQ(answer->error().kind, Failure::Kind::transport);
  // The wording comes from below the client, so the test asks just for some text.
  EXPECT_FALSE(answer->error().description.empty());
}

TEST_F(CurlHttpTransportTest, TheWarmUpIsAnUnsignedGet) {
  LoopbackRelay relay([](const LoopbackRelay::Request&) { return LoopbackRelay::Answer{200, "ok"}; });
  PushServiceClient client(relay.baseURL(), makeTransport(), loop, clock);
  client.warm();
  // warm() takes no callback, so the relay's own record is the sign that the request has arrived.
  runUntil([&] { return relay.requests().size() == 1; });
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/warm");
  EXPECT_TRUE(requests[0].body.empty());
  // nullopt means that the header is absent, which is stricter than finding it empty.
  EXPECT_EQ(requests[0].header("Quillmere-Signature"), std::nullopt);
  EXPECT_EQ(requests[0].header("Quillmere-Timestamp"), std::nullopt);
  EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
}

TEST_F(CurlHttpTransportTest, ALongBodyIsCutAt64KiB) {
  LoopbackRelay relay([](const LoopbackRelay::Request&) {
    // 1 << 20 is 1,048,576 letters, 16 times 64 KiB, so the cut falls inside the JSON string.
    return LoopbackRelay::Answer{500, R"({"error":")" + std::string(1 << 20, 'x') + R"("})"};
  });
  auto transport = makeTransport();
  std::optional<HttpOutcome> outcome;
  // Sent straight through the transport as well, because a handoff's result doesn't show how long
  // the body was.
  transport->send(HttpRequest{"GET", relay.baseURL() + "/big", {}, {}, 15},
                  [&](HttpOutcome result) { outcome = result; });
  std::optional<Result<void, Failure>> answer;
  // The client is a temporary that is gone at the end of this statement, yet its answer must still
  // arrive: a request under way doesn't need the client object.
  PushServiceClient(relay.baseURL(), transport, loop, clock)
      .handoff(PushRegistration{"h", std::string(kSecret)}, "Notes", "Studio", "id", "tok",
               [&](Result<void, Failure> result) { answer = result; });
  runUntil([&] { return outcome.has_value() && answer.has_value(); });
  ASSERT_TRUE(outcome.has_value() && outcome->ok());
  EXPECT_EQ(outcome->value().status, 500);
  EXPECT_EQ(outcome->value().body.size(), HttpTransport::kMaximumBodyBytes);
  // The cut body is no JSON, so there is no code to report.
  ASSERT_TRUE(answer.has_value() && !answer->ok());
  EXPECT_EQ(answer->error(), Failure::server(500, std::nullopt));
}

TEST_F(CurlHttpTransportTest, OnlyHttpsLeavesTheTransportOutsideTests) {
  LoopbackRelay relay([](const LoopbackRelay::Request&) { return LoopbackRelay::Answer{}; });
  auto strict = std::make_shared<CurlHttpTransport>(loop);
  std::optional<Result<void, Failure>> answer;
  PushServiceClient(relay.baseURL(), strict, loop, clock)
      .handoff(PushRegistration{"h", std::string(kSecret)}, "Notes", "Studio", "id", "tok",
               [&](Result<void, Failure> result) { answer = result; });
  runUntil([&] { return answer.has_value(); });
  ASSERT_TRUE(answer.has_value() && !answer->ok());
  EXPECT_EQ(answer->error(), Failure::transport("Only HTTPS addresses are allowed."));
  EXPECT_TRUE(relay.requests().empty());
}

// An HTTPS server on 127.0.0.1 with a self-signed certificate: the system does not trust it, so
// the request must fail before anything is sent.
TEST_F(CurlHttpTransportTest, ACertificateTheSystemDoesNotTrustIsRefused) {
  test::TempFolder folder;
  std::string key = (folder.path / "key.pem").string();
  std::string certificate = (folder.path / "certificate.pem").string();
  if (!test::runQuietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", key, "-out", certificate, "-subj", "/CN=127.0.0.1", "-addext",
                         "subjectAltName=IP:127.0.0.1", "-days", "1"})) {
    GTEST_SKIP() << "the openssl command line is not available";
  }
  std::uint16_t port = freeLoopbackPort();
  pid_t server = test::spawnQuietly({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                     certificate, "-key", key, "-www", "-quiet"});
  ASSERT_GT(server, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The server needs a moment before it accepts connections, so this probes every 10 ms. If it
  // never comes up, the test goes on and fails below, as the error then doesn't speak of a
  // certificate.
  while (!PhoneSocket(port).connected() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto strict = std::make_shared<CurlHttpTransport>(loop);
  std::optional<HttpOutcome> outcome;
  strict->send(HttpRequest{"GET", "https://127.0.0.1:" + std::to_string(port) + "/warm", {}, {}, 10},
               [&](HttpOutcome result) { outcome = result; });
  runUntil([&] { return outcome.has_value(); });
  // Stopped before the assertions, because a failed ASSERT returns at once and would leave the
  // server process running.
  test::stopChild(server, SIGTERM);

  ASSERT_TRUE(outcome.has_value());
  // The streamed message is evaluated just when the assertion fails, that is when the outcome
  // holds a value, so value() is valid there.
  ASSERT_FALSE(outcome->ok()) << "status " << outcome->value().status;
  EXPECT_NE(outcome->error().description.find("certificate"), std::string::npos) << outcome->error().description;
}

TEST(CurlHttpTransportRefusalTest, AcceptsHttpsAndTheTestSeamsLoopbackHttpOnly) {
  struct Case {
    std::string url;
    bool allowedStrict;
    bool allowedWithSeam;
  };
  const std::vector<Case> cases{
      {"https://relay.example/v1/x", true, true},
      {"HTTPS://relay.example", true, true},
      {"http://127.0.0.1:8080/warm", false, true},
      {"http://localhost:8080/warm", false, false},
      {"http://127.0.0.2/warm", false, false},
      {"http://relay.example/warm", false, false},
      {"ftp://127.0.0.1/warm", false, false},
      {"file:///etc/passwd", false, false},
      {"relay.example/warm", false, false},
      {"https://", false, false},
      {"", false, false},
      {"https://relay.example/a b", false, false},
      {std::string("https://relay.example/\0x", 23), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.url));
    // refusal() returns the reason for refusing, so an empty result means that the URL is allowed.
    EXPECT_EQ(!CurlHttpTransport::refusal(c.url, false).has_value(), c.allowedStrict);
    EXPECT_EQ(!CurlHttpTransport::refusal(c.url, true).has_value(), c.allowedWithSeam);
  }
}

TEST_F(CurlHttpTransportTest, DroppingTheTransportCancelsWhatIsInFlight) {
  LoopbackRelay relay([](const LoopbackRelay::Request&) { return LoopbackRelay::Answer{204, "", true}; });
  auto transport = makeTransport();
  std::vector<HttpOutcome> outcomes;
  for (int i = 0; i < 6; ++i) {
    transport->send(HttpRequest{"GET", relay.baseURL() + "/warm", {}, {}, 15},
                    [&](HttpOutcome result) { outcomes.push_back(result); });
  }
  // Wait for the relay to hold all six, every one under way.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Sleeps instead of calling runUntil, since the loop can run just once and is needed after the
  // reset. The requests reach the relay all the same, so sending doesn't depend on the main loop
  // running.
  while (relay.requests().size() < 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Gives up the test's reference while the six requests are still unanswered. Their callbacks
  // must nevertheless run, each with an error, when the loop starts afterwards.
  transport.reset();
  runUntil([&] { return outcomes.size() == 6; });
  for (const auto& outcome : outcomes) {
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().description, "The request was cancelled.");
  }
}

}  // namespace
}  // namespace quillmere
