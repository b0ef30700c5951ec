/*
 * Pins the behaviour of the secret string type and the JSON forms of the unlock request and its
 * result. Compile-time assertions rule out printing and implicit conversion, so a violation stops
 * the build before a test runs. The run-time tests cover ownership of the text, request decoding,
 * error messages that must not repeat the password, and the wire names of the result statuses. A
 * request needs a sequence number, while a result may go without one.
 */
#include "protocol/UnlockMessages.h"

#include <ostream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// Satisfied when writing a const T to a std::ostream compiles, so giving the secret type an
// operator<< breaks the negated assertion below.
template <class T>
concept Streamable = requires(std::ostream& out, const T& value) {
  out << value;
};

// The password must not leak through a stray log line or an implicit copy into a plain string.
static_assert(!Streamable<SecretString>);
// is_convertible looks at implicit conversion only. Explicit construction from a literal and
// reading through reveal() stay available, and the tests below use both.
static_assert(!std::is_convertible_v<SecretString, std::string>);
static_assert(!std::is_convertible_v<SecretString, std::string_view>);
static_assert(!std::is_convertible_v<std::string, SecretString>);
static_assert(!std::is_convertible_v<const char*, SecretString>);

TEST(SecretStringTest, HoldsCopiesMovesAndClears) {
  SecretString secret("correct horse");
  EXPECT_EQ(secret.reveal(), "correct horse");

  SecretString copy = secret;
  EXPECT_EQ(copy, secret);
  // Different addresses show that the copy has its own buffer, so clearing one secret cannot empty
  // the other.
  EXPECT_NE(copy.reveal().data(), secret.reveal().data());

  SecretString moved = std::move(copy);
  EXPECT_EQ(moved.reveal(), "correct horse");
  // The standard leaves a moved-from std::string valid but unspecified, so emptiness is a promise
  // the secret type has to keep itself.
  EXPECT_TRUE(copy.empty());  // a moved-from secret holds nothing

  SecretString assigned("old text");
  assigned = moved;
  EXPECT_EQ(assigned.reveal(), "correct horse");
  assigned = SecretString("other");
  EXPECT_EQ(assigned.reveal(), "other");
  EXPECT_NE(assigned, secret);
  // Self-move has to keep the text; an assignment that wiped its target before reading the source
  // would leave it empty.
  assigned = std::move(assigned);
  EXPECT_EQ(assigned.reveal(), "other");

  secret.clear();
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.reveal(), "");
  EXPECT_EQ(secret, SecretString());
  EXPECT_EQ(SecretString(""), SecretString());
  EXPECT_NE(SecretString("a"), SecretString("ab"));
}

TEST(UnlockMessagesTest, RequestDecodeTable) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // The number covers the full unsigned 64-bit range: 18446744073709551615 is 2^64 - 1 and is
  // accepted, while one more is refused rather than wrapped to 0 or rounded. An empty password
  // decodes, but a missing or null one does not.
  const std::vector<Case> cases = {
      {"sequence 0", R"({"password":"pw","sequenceNumber":0})", true},
      {"largest sequence", R"({"password":"pw","sequenceNumber":18446744073709551615})", true},
      {"negative sequence", R"({"password":"pw","sequenceNumber":-1})", false},
      {"fractional sequence", R"({"password":"pw","sequenceNumber":1.5})", false},
      {"sequence beyond 64 bits", R"({"password":"pw","sequenceNumber":18446744073709551616})", false},
      {"sequence as text", R"({"password":"pw","sequenceNumber":"7"})", false},
      {"sequence missing", R"({"password":"pw"})", false},
      {"sequence null", R"({"password":"pw","sequenceNumber":null})", false},
      {"empty password", R"({"password":"","sequenceNumber":1})", true},
      {"password missing", R"({"sequenceNumber":1})", false},
      {"password null", R"({"password":null,"sequenceNumber":1})", false},
      {"password a number", R"({"password":1234,"sequenceNumber":1})", false},
      {"unknown member", R"({"password":"pw","sequenceNumber":1,"hint":"x"})", true},
      {"not an object", R"(["pw",1])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeJson<RemoteUnlockRequestMessage>(c.body).ok(), c.ok) << c.name;
  }

  auto request = decodeJson<RemoteUnlockRequestMessage>(R"({"password":"p\u00e4ss w\"rd","sequenceNumber":42})");
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->password.reveal(), "p\xC3\xA4ss w\"rd");
  EXPECT_EQ(request->sequenceNumber, 42u);
}

TEST(UnlockMessagesTest, DecodingErrorsNeverQuoteThePassword) {
  const std::string password = "Zebra-hunter2-\xC3\xA4";
  // The password stands where different failures would meet it: beside a bad number, as the number
  // itself, inside an array, as an object key, in text cut off before its closing brace, and in a
  // body that is no object.
  const std::vector<std::string> bodies = {
      R"({"password":"Zebra-hunter2-ä","sequenceNumber":-1})",
      R"({"password":"Zebra-hunter2-ä","sequenceNumber":"Zebra-hunter2-ä"})",
      R"({"password":["Zebra-hunter2-ä"],"sequenceNumber":1})",
      R"({"password":{"Zebra-hunter2-ä":true},"sequenceNumber":1})",
      R"({"password":"Zebra-hunter2-ä","sequenceNumber":1)",
      R"(["Zebra-hunter2-ä"])",
  };
  for (const auto& body : bodies) {
    auto decoded = decodeJson<RemoteUnlockRequestMessage>(body);
    ASSERT_FALSE(decoded.ok()) << body;
    // Searching for the leading ASCII part also catches a message that quotes only the start of
    // the password, and does not depend on how the last letter is escaped.
    EXPECT_EQ(decoded.error().message.find("Zebra"), std::string::npos) << decoded.error().message;
  }
}

TEST(UnlockMessagesTest, ClientRequestReadsBack) {
  // The number is 2^64 - 1, which a double cannot hold exactly, so a codec that went through
  // floating point would fail here.
  RemoteUnlockRequestMessage request{SecretString("pw \xF0\x9F\x94\x91"), 18446744073709551615u};
  EXPECT_EQ(Json::parse(R"({"password":"pw 🔑","sequenceNumber":18446744073709551615})"), toJson(request));
  EXPECT_EQ(fromJson<RemoteUnlockRequestMessage>(toJson(request)).valueOr({}), request);
}

TEST(UnlockMessagesTest, ResultGoldenJson) {
  using Status = RemoteUnlockResultMessage::Status;
  struct Case {
    Status status;
    const char* name;
  };
  const std::vector<Case> cases = {
      {Status::unlocked, "unlocked"},       {Status::incorrectPassword, "incorrectPassword"},
      {Status::wakeFailed, "wakeFailed"},   {Status::remoteUnlockDisabled, "remoteUnlockDisabled"},
      {Status::rateLimited, "rateLimited"}, {Status::notLocked, "notLocked"},
      {Status::failed, "failed"},
  };
  for (const auto& c : cases) {
    RemoteUnlockResultMessage result{c.status, "Sentence.", 7};
    Json expected = {{"status", c.name}, {"message", "Sentence."}, {"sequenceNumber", 7}};
    EXPECT_EQ(toJson(result), expected) << c.name;
    EXPECT_EQ(fromJson<RemoteUnlockResultMessage>(expected).valueOr({}), result) << c.name;
  }
  // nullopt leaves the member out, while 0 is a real number and has to be written; an encoder that
  // tested the value instead of its presence would lose it.
  EXPECT_EQ(toJson(RemoteUnlockResultMessage({Status::failed, "No number.", std::nullopt})),
            Json::parse(R"({"status":"failed","message":"No number."})"));
  EXPECT_EQ(toJson(RemoteUnlockResultMessage({Status::notLocked, "Zero.", 0})),
            Json::parse(R"({"status":"notLocked","message":"Zero.","sequenceNumber":0})"));
}

TEST(UnlockMessagesTest, ResultDecodeTable) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    // Compared only for accepted rows. A missing member and an explicit null both read as nullopt.
    std::optional<std::uint64_t> sequenceNumber;
  };
  const std::vector<Case> cases = {
      {"without sequence", R"({"status":"unlocked","message":"m"})", true, std::nullopt},
      {"sequence null", R"({"status":"unlocked","message":"m","sequenceNumber":null})", true, std::nullopt},
      {"sequence present", R"({"status":"unlocked","message":"m","sequenceNumber":9})", true, 9},
      {"negative sequence", R"({"status":"unlocked","message":"m","sequenceNumber":-9})", false, std::nullopt},
      {"status capitalised", R"({"status":"Unlocked","message":"m"})", false, std::nullopt},
      {"status not a case", R"({"status":"locked","message":"m"})", false, std::nullopt},
      {"status missing", R"({"message":"m"})", false, std::nullopt},
      {"message missing", R"({"status":"failed"})", false, std::nullopt},
      {"message null", R"({"status":"failed","message":null})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = decodeJson<RemoteUnlockResultMessage>(c.body);
    ASSERT_EQ(result.ok(), c.ok) << c.name;
    if (result.ok()) {
      EXPECT_EQ(result->sequenceNumber, c.sequenceNumber) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillmere
