/*
 * Checks how client bodies decode into envelopes, how envelopes are written back, and how
 * classifyClientBody sorts raw text into an envelope, a bare control message or an invalid body
 * with a reason. The payload constants are valid JSON objects, and envelope() wraps them or a
 * broken variant under a chosen kind and member. The tables run each row through the decoder or
 * the classifier and compare the outcome with the row. Written output is compared as parsed JSON
 * or as a list of member names, so spacing and member order in the text do not matter.
 */
#include "protocol/RemoteClientEnvelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/RemoteControlMessage.h"

namespace quillmere {
namespace {

using EnvelopeKind = RemoteClientEnvelope::Kind;

// The payload constants are spelled the way the encoder writes them, because the first test
// compares the written envelope with this very text. An explicit null for an optional member, or
// an unknown member, would decode but be missing from the output, and that comparison would fail.
constexpr const char* kPairingRequest =
    R"({"offerID": "O1", "phoneIdentity": {"id": "P1", "displayName": "Ana's Phone", "kind": "iPhone",
        "symbolName": "iphone"}, "requestedAt": "2025-03-01T08:30:00Z", "proof": "cHJvb2Y"})";
constexpr const char* kAuthRequest =
    R"({"pairID": "D1", "peerDeviceID": "P1", "nonce": "bm9uY2U", "serverNonce": "c2VydmVy", "proof": "cHJvb2Y"})";
// Used both wrapped in an envelope and bare, as a control message of its own. It therefore has the
// six members a control message requires, plus networkProfile as an optional one.
constexpr const char* kControl =
    R"({"kind": "startStream", "normalizedX": 0, "normalizedY": 0, "sequenceNumber": 4, "scrollDeltaX": 0,
        "scrollDeltaY": 0, "networkProfile": "cellular"})";
constexpr const char* kClipboard = R"({"kind": "plainText", "text": "copied", "sequenceNumber": 2})";
constexpr const char* kUnlockRequest = R"({"password": "correct horse", "sequenceNumber": 5})";
constexpr const char* kPushRegistration = R"({"registration": {"handle": "h-1", "secret": "c2VjcmV0"}})";

// The payload is spliced in as raw JSON and not quoted, so "null", "[]" or a broken object can be
// passed too: envelope("control", "control", "null") gives {"kind": "control", "control": null}.
// With no member the body holds just the kind. A payload must be given whenever a member is, since
// a null pointer cannot be appended to a string.
std::string envelope(const char* kind, const char* member = nullptr, const char* payload = nullptr) {
  std::string body = std::string(R"({"kind": ")") + kind + "\"";
  if (member) body += std::string(", \"") + member + "\": " + payload;
  return body + "}";
}

// The members an envelope carries when written back, in alphabetical order.
std::string writtenMembers(const RemoteClientEnvelope& value) {
  std::string members;
  // items() refers back to the object it walks, so the JSON needs a name that outlives the loop; a
  // temporary in the loop header could be gone before the first step.
  const Json written = toJson(value);
  for (const auto& [key, unused] : written.items()) {
    if (!members.empty()) members += ",";
    members += key;
  }
  return members;
}

TEST(RemoteClientEnvelopeTest, EachKindCarriesItsPayloadUnderItsName) {
  struct Case {
    const char* kind;
    const char* payload;
  };
  // The rows stand in the order in which the enumeration declares its kinds, because the loop
  // compares the decoded kind with the row index: pairingRequest is 0 and pushRegistration is 5. A
  // new kind needs its row at the matching position.
  const std::vector<Case> cases = {
      {"pairingRequest", kPairingRequest}, {"authRequest", kAuthRequest},     {"control", kControl},
      {"clipboard", kClipboard},           {"unlockRequest", kUnlockRequest}, {"pushRegistration", kPushRegistration},
  };
  // Ties the table to the enumeration, so a kind added without a row fails here instead of going
  // untested.
  ASSERT_EQ(cases.size(), EnumCases<EnvelopeKind>::names.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].kind);
    const std::string body = envelope(cases[i].kind, cases[i].kind, cases[i].payload);
    auto decoded = decodeJson<RemoteClientEnvelope>(body);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(static_cast<std::size_t>(decoded->kind), i);
    // Equality of the whole object also shows that no other payload is written, not even as null.
    EXPECT_EQ(toJson(*decoded), Json::parse(body));
  }
}

TEST(RemoteClientEnvelopeTest, GoldenJsonOfAClientBuiltEnvelope) {
  RemoteClientEnvelope value;
  value.kind = EnvelopeKind::control;
  // The factory sets the chord's text, modifiers and sequence number. The other required numbers
  // are still written, as zeros, while unset optional members such as key and windowID stay out of
  // the expected JSON.
  value.control = RemoteControlMessage::makeTextChord("c", {RemoteControlMessage::Modifier::command}, 9);
  EXPECT_EQ(toJson(value), Json::parse(R"({"kind": "control", "control": {
    "kind": "keyChord", "normalizedX": 0, "normalizedY": 0, "sequenceNumber": 9, "text": "c",
    "modifiers": ["command"], "scrollDeltaX": 0, "scrollDeltaY": 0}})"));

  RemoteClientEnvelope unlock;
  unlock.kind = EnvelopeKind::unlockRequest;
  unlock.unlockRequest = RemoteUnlockRequestMessage{SecretString("pw"), 3};
  EXPECT_EQ(toJson(unlock),
            Json::parse(R"({"kind": "unlockRequest", "unlockRequest": {"password": "pw", "sequenceNumber": 3}})"));
}

TEST(RemoteClientEnvelopeTest, DecodeTable) {
  struct Case {
    std::string body;
    bool decodes;
    // Compared just for rows that decode, so refused rows leave it at its default.
    const char* members = "";  // written back, alphabetical
  };
  // A null payload counts as absent and is not written back, but an empty pushRegistration object
  // counts as present and is. The numeric rows sit one step past a limit: 18446744073709551616 is
  // 2^64, one more than an unsigned 64-bit sequence number holds, and 4294967296 is 2^32, one more
  // than windowID holds. In the date rows a UTC offset is accepted, 10:30 at +02:00 being the same
  // instant as 08:30Z, while fractional seconds and plain numbers are refused.
  const std::vector<Case> cases = {
      // Payloads are not tied to the kind.
      {envelope("clipboard"), true, "kind"},
      {envelope("pairingRequest"), true, "kind"},
      {envelope("control", "control", "null"), true, "kind"},
      {R"({"kind": "control", "control": )" + std::string(kControl) + R"(, "clipboard": )" + kClipboard + "}", true,
       "clipboard,control,kind"},
      {envelope("pushRegistration", "pushRegistration", "{}"), true, "kind,pushRegistration"},
      {envelope("pushRegistration", "pushRegistration", R"({"registration": null})"), true, "kind,pushRegistration"},
      {envelope("authRequest", "newerPayload", R"({"anything": 1})"), true, "kind"},
      // Kind: required, exact spelling, one of the six.
      {R"({"clipboard": )" + std::string(kClipboard) + "}", false},
      {R"({"kind": null})", false},
      {envelope("Control"), false},
      {envelope("startStream"), false},
      {envelope("pairingrequest"), false},
      {R"({"kind": 2})", false},
      // Every payload present must decode, whatever the kind.
      {envelope("clipboard", "clipboard", R"({"kind": "plainText", "text": "x", "sequenceNumber": -1})"), false},
      {envelope("clipboard", "clipboard", R"({"kind": "plainText", "text": "x", "sequenceNumber": 1.5})"), false},
      {envelope("clipboard", "clipboard", R"({"kind": "html", "text": "x", "sequenceNumber": 1})"), false},
      {R"({"kind": "control", "control": )" + std::string(kControl) +
           R"(, "clipboard": {"kind": "plainText", "sequenceNumber": 1}})",
       false},
      {envelope("control", "control", R"({"kind": "startStream"})"), false},
      {envelope("control", "control", R"({"kind": "selectWindow", "normalizedX": 0, "normalizedY": 0,
          "sequenceNumber": 0, "scrollDeltaX": 0, "scrollDeltaY": 0, "windowID": 4294967296})"),
       false},
      {envelope("unlockRequest", "unlockRequest", R"({"password": null, "sequenceNumber": 1})"), false},
      {envelope("unlockRequest", "unlockRequest", R"({"sequenceNumber": 1})"), false},
      {envelope("unlockRequest", "unlockRequest", R"({"password": "", "sequenceNumber": 0})"), true,
       "kind,unlockRequest"},
      {envelope("unlockRequest", "unlockRequest", R"({"password": "pw", "sequenceNumber": 18446744073709551616})"),
       false},
      {envelope("pushRegistration", "pushRegistration", R"({"registration": {"handle": "h"}})"), false},
      {envelope("authRequest", "authRequest", R"({"pairID": "D1"})"), false},
      {envelope("clipboard", "clipboard", "[]"), false},
      // Dates inside an envelope are ISO-8601 text.
      {envelope("pairingRequest", "pairingRequest",
                R"({"offerID": "O1", "phoneIdentity": {"id": "P1", "displayName": "P", "kind": "iPad",
                    "symbolName": "ipad"}, "requestedAt": 762597000, "proof": "p"})"),
       false},
      {envelope("pairingRequest", "pairingRequest",
                R"({"offerID": "O1", "phoneIdentity": {"id": "P1", "displayName": "P", "kind": "iPad",
                    "symbolName": "ipad"}, "requestedAt": "2025-03-01T08:30:00.250Z", "proof": "p"})"),
       false},
      {envelope("pairingRequest", "pairingRequest",
                R"({"offerID": "O1", "phoneIdentity": {"id": "P1", "displayName": "P", "kind": "iPad",
                    "symbolName": "ipad"}, "requestedAt": "2025-03-01T10:30:00+02:00", "proof": "p"})"),
       true, "kind,pairingRequest"},
      {envelope("pairingRequest", "pairingRequest",
                R"({"offerID": "O1", "phoneIdentity": {"id": "P1", "displayName": "P", "kind": "android",
                    "symbolName": "ipad"}, "requestedAt": "2025-03-01T08:30:00Z", "proof": "p"})"),
       false},
      {"[]", false},
      {R"("control")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = decodeJson<RemoteClientEnvelope>(c.body);
    // The error is read just when decoding failed, so a row that was expected to decode reports
    // why it did not. A mismatch ends the test, and later rows do not run.
    ASSERT_EQ(decoded.ok(), c.decodes) << (decoded ? std::string() : decoded.error().message);
    if (decoded) {
      EXPECT_EQ(writtenMembers(*decoded), c.members);
    }
  }
}

// The kind text alone can tell the two forms apart, since the envelope kinds and the control
// message kinds have no name in common. Once a form is chosen its decoder has the last word: a
// clipboard envelope whose payload lacks its sequence number is invalid, and so is a startStream
// message with just one coordinate.
TEST(RemoteClientEnvelopeTest, ClassificationTable) {
  enum class Form { envelope, control, invalid };
  struct Case {
    std::string body;
    Form form;
    const char* kind = "";  // the envelope's or the control message's kind
  };
  // The rows with a NUL byte add it through std::string(1, '\0'), because a literal converted from
  // a char pointer would end at that byte and the row would test a shorter body. In the UTF-8 row,
  // c3 opens a two-byte sequence that 28 cannot continue. The last row nests 70 arrays under an
  // unknown member, which would be ignored if it were shallow, so the refusal there comes from the
  // depth.
  const std::vector<Case> cases = {
      {envelope("control", "control", kControl), Form::envelope, "control"},
      {envelope("unlockRequest", "unlockRequest", kUnlockRequest), Form::envelope, "unlockRequest"},
      {envelope("clipboard"), Form::envelope, "clipboard"},
      // A bare control message is never an envelope.
      {kControl, Form::control, "startStream"},
      {R"({"kind": "requestKeyFrame", "normalizedX": 0, "normalizedY": 0, "sequenceNumber": 0,
          "scrollDeltaX": 0, "scrollDeltaY": 0})",
       Form::control, "requestKeyFrame"},
      // Envelope members win: a body that is both is an envelope.
      {R"({"kind": "control", "normalizedX": 0, "normalizedY": 0, "sequenceNumber": 0, "scrollDeltaX": 0,
          "scrollDeltaY": 0})",
       Form::envelope, "control"},
      // A failed envelope is not rescued as a control message, nor the reverse.
      {envelope("clipboard", "clipboard", R"({"kind": "plainText", "text": "x"})"), Form::invalid},
      {R"({"kind": "startStream", "normalizedX": 0})", Form::invalid},
      {R"({"kind": "pointerDown", "normalizedX": 0, "normalizedY": 0, "sequenceNumber": -1, "scrollDeltaX": 0,
          "scrollDeltaY": 0})",
       Form::invalid},
      {R"({"kind": "StartStream", "normalizedX": 0, "normalizedY": 0, "sequenceNumber": 0, "scrollDeltaX": 0,
          "scrollDeltaY": 0})",
       Form::invalid},
      // Not JSON, not an object, or not acceptable JSON text.
      {"", Form::invalid},
      {"hello", Form::invalid},
      {"null", Form::invalid},
      {"[]", Form::invalid},
      {"17", Form::invalid},
      {envelope("clipboard") + " trailing", Form::invalid},
      {envelope("clipboard") + envelope("clipboard"), Form::invalid},
      {std::string(R"({"kind": "clipboard", "clipboard": {"kind": "plainText", "text": ")") + "\xc3\x28" +
           R"(", "sequenceNumber": 1}})",
       Form::invalid},
      {std::string(R"({"kind": "clipboard"})") + std::string(1, '\0'), Form::invalid},
      {std::string(R"({"kind": "clipboard"})") + std::string(1, '\0') + "{garbage", Form::invalid},
      {std::string(R"({"kind": "clipboard", "clipboard": {"kind": "plainText", "text": "a)") + std::string(1, '\0') +
           R"(b", "sequenceNumber": 1}})",
       Form::invalid},
      {std::string(200, '[') + std::string(200, ']'), Form::invalid},
      {R"({"kind": "clipboard", "deep": )" + std::string(70, '[') + std::string(70, ']') + "}", Form::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ClientBody body = classifyClientBody(c.body);
    switch (c.form) {
      case Form::envelope: {
        // get_if gives null when the body holds another alternative, so a wrong classification
        // stops at the ASSERT before the pointer is used.
        auto* value = std::get_if<RemoteClientEnvelope>(&body);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(caseName(value->kind), c.kind);
        break;
      }
      case Form::control: {
        auto* value = std::get_if<RemoteControlMessage>(&body);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(caseName(value->kind), c.kind);
        break;
      }
      case Form::invalid: {
        auto* value = std::get_if<InvalidClientBody>(&body);
        ASSERT_NE(value, nullptr);
        // The wording of the reason is left open; the test just requires that there is one.
        EXPECT_FALSE(value->reason.empty());
        break;
      }
    }
  }
}

TEST(RemoteClientEnvelopeTest, ClassificationKeepsThePayloadsAsSent) {
  // The body is a temporary string that is gone when this statement ends, so the result has to own
  // the text it keeps for the checks below.
  ClientBody body = classifyClientBody(envelope("unlockRequest", "unlockRequest", kUnlockRequest));
  auto* value = std::get_if<RemoteClientEnvelope>(&body);
  ASSERT_NE(value, nullptr);
  ASSERT_TRUE(value->unlockRequest.has_value());
  EXPECT_EQ(value->unlockRequest->password.reveal(), "correct horse");
  EXPECT_EQ(value->unlockRequest->sequenceNumber, 5u);

  ClientBody pairing = classifyClientBody(envelope("pairingRequest", "pairingRequest", kPairingRequest));
  auto* request = std::get_if<RemoteClientEnvelope>(&pairing);
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(request->pairingRequest.has_value());
  // The time is compared after formatting, which covers parsing and writing in one step and gives
  // back the same whole-second UTC text that was sent.
  EXPECT_EQ(formatISO8601(request->pairingRequest->requestedAt), "2025-03-01T08:30:00Z");
  EXPECT_EQ(request->pairingRequest->phoneIdentity.displayName, "Ana's Phone");
}

TEST(RemoteClientEnvelopeTest, RefusalReasonsNeverQuoteTheBody) {
  // The same marker text sits in bodies refused for different causes: a negative sequence number,
  // a missing one, a password of the wrong type, and an unknown kind that is itself the marker.
  // The last one matters because a message about an unknown kind could easily repeat the value it
  // was given.
  const std::vector<std::string> bodies = {
      envelope("unlockRequest", "unlockRequest", R"({"password": "hunter2secret", "sequenceNumber": -1})"),
      envelope("unlockRequest", "unlockRequest", R"({"password": "hunter2secret"})"),
      envelope("unlockRequest", "unlockRequest", R"({"password": ["hunter2secret"], "sequenceNumber": 1})"),
      R"({"kind": "hunter2secret", "password": "hunter2secret"})",
  };
  for (const auto& text : bodies) {
    ClientBody body = classifyClientBody(text);
    auto* invalid = std::get_if<InvalidClientBody>(&body);
    ASSERT_NE(invalid, nullptr) << text;
    // Searching for a leading part of the marker also catches a reason that quotes the value cut
    // short.
    EXPECT_EQ(invalid->reason.find("hunter2"), std::string::npos) << invalid->reason;
  }
}

}  // namespace
}  // namespace quillmere
