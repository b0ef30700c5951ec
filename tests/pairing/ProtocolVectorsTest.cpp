// Checks our code against docs/protocol-vectors.json, the file a phone developer checks theirs
// against. Run DISABLED_RegenerateVectorsFile (--gtest_also_run_disabled_tests) only when the
// protocol version changes on purpose.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pairing/Crypto.h"
#include "pairing/PairingPrimitives.h"
#include "pairing/ProtocolLabels.h"
#include "pairing/RemoteSessionCryptoBox.h"
#include "support/TestPhoneCrypto.h"

namespace quillmere {
namespace {

using OrderedJson = nlohmann::ordered_json;
using Direction = RemoteSessionCryptoBox::Direction;

// When QUILLMERE_SOURCE_DIR is set it names the source root, and even an empty value counts as
// set. Otherwise the root is two directories above the one holding this source file. __FILE__ is
// the path the compiler was given, so a relative one resolves against the working directory of the
// test run.
std::filesystem::path vectorsPath() {
  const char* source = std::getenv("QUILLMERE_SOURCE_DIR");
  std::filesystem::path root = source ? std::filesystem::path(source)
                                      : std::filesystem::path(__FILE__).parent_path() / ".." / "..";
  return root / "docs" / "protocol-vectors.json";
}

// A file that can't be opened records a failure and yields an empty object, so callers still get
// something they can query. With exceptions turned off, malformed JSON comes back as a discarded
// value, which is no object and contains no key.
OrderedJson loadVectors() {
  std::ifstream in(vectorsPath());
  if (!in) {
    ADD_FAILURE() << "cannot read " << vectorsPath();
    return OrderedJson::object();
  }
  return OrderedJson::parse(in, nullptr, /*allow_exceptions=*/false);
}

// The checks run left to right, so at() is reached only when the member exists. A missing or
// non-text member is a non-fatal failure and gives empty text, which lets one run report several
// bad members. ASSERT macros can't be used here, because they need a function returning void.
std::string text(const OrderedJson& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object.at(key).is_string()) {
    ADD_FAILURE() << "missing text member " << key;
    return {};
  }
  return object.at(key).get<std::string>();
}

// Empty text has to decode successfully to no bytes: the second host-to-client record has an empty
// plaintext, so its plaintextHex is "".
Bytes hexBytes(const OrderedJson& object, const char* key) {
  Bytes out;
  EXPECT_TRUE(fromHex(text(object, key), out)) << key;
  return out;
}

// The secret goes in as the bytes of its text, not as the bytes that text encodes. The length
// counts bytes, so 32 gives 64 hex digits. A failed derivation gives "(failed)", which isn't hex
// and so can't match a valid vector.
std::string hkdfHex(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length) {
  auto out = crypto::hkdfSha256(asBytes(secret), asBytes(salt), asBytes(info), length);
  return out ? toHex(out->view()) : std::string("(failed)");
}

// The order of the parts and the separators are part of the protocol: inputs A, B, C and D give
// label|A|B|C|D, and any other order derives other keys. The salt is rebuilt here from the texts,
// so the file's salt member is checked against its own inputs.
std::string sessionSalt(const OrderedJson& s) {
  return std::string(labels::kSession) + "|" + text(s, "pairID") + "|" + text(s, "peerDeviceID") + "|" +
         text(s, "clientNonce") + "|" + text(s, "serverNonce");
}

// The direction is the one the box seals in, so a hostToClient box is the host's end and a
// clientToHost box the phone's. Each call gives a new end that starts at sequence 0.
RemoteSessionCryptoBox sessionBox(const OrderedJson& s, Direction direction) {
  return RemoteSessionCryptoBox(direction, text(s, "pairID"), text(s, "peerDeviceID"), text(s, "sharedSecret"),
                                text(s, "clientNonce"), text(s, "serverNonce"));
}

// No direction is passed, because this class plays only the phone: it seals client to host and
// opens host to client.
TestPhoneCrypto sessionPhone(const OrderedJson& s) {
  return TestPhoneCrypto(text(s, "pairID"), text(s, "peerDeviceID"), text(s, "sharedSecret"), text(s, "clientNonce"),
                         text(s, "serverNonce"));
}

// The check and the regeneration both walk this table, so they agree on the key names. A label is
// pinned only if it is listed here, and the order here is the order written to the file, since
// ordered_json keeps insertion order.
const std::vector<std::pair<const char*, std::string_view>>& labelTable() {
  static const std::vector<std::pair<const char*, std::string_view>> table{
      {"pairingRequestProof", labels::kPairingRequestProof},
      {"authenticationProof", labels::kAuthenticationProof},
      {"session", labels::kSession},
      {"hostToClientKey", labels::kHostToClientKey},
      {"clientToHostKey", labels::kClientToHostKey},
      {"hostToClientNoncePrefix", labels::kHostToClientNoncePrefix},
      {"clientToHostNoncePrefix", labels::kClientToHostNoncePrefix},
      {"hostToClientDirection", labels::kHostToClientDirection},
      {"clientToHostDirection", labels::kClientToHostDirection},
  };
  return table;
}

TEST(ProtocolVectorsTest, LabelsArePinned) {
  auto v = loadVectors();
  ASSERT_TRUE(v.contains("labels"));
  const auto& fileLabels = v.at("labels");
  // The loop below looks up only what the table lists, so the size comparison is what catches an
  // extra label in the file.
  EXPECT_EQ(fileLabels.size(), labelTable().size());
  for (const auto& [key, label] : labelTable()) EXPECT_EQ(text(fileLabels, key), label) << key;
}

TEST(ProtocolVectorsTest, PairingRequestProof) {
  // A missing section becomes an empty object, so each lookup below reports its own missing
  // member.
  auto p = loadVectors().value("pairingRequest", OrderedJson::object());
  // Message and proof are compared separately, so a failure shows whether the message layout or
  // the HMAC went wrong.
  auto message = pairingRequestMessage(text(p, "offerID"), text(p, "phoneIdentityID"));
  EXPECT_EQ(message, text(p, "message"));
  EXPECT_EQ(hmacBase64URL(text(p, "offerSecret"), message), text(p, "proof"));
  // The phone helper gets the inputs and not the message, so it has to reach the same proof from
  // them alone.
  EXPECT_EQ(TestPhoneCrypto::pairingRequestProof(text(p, "offerSecret"), text(p, "offerID"),
                                                 text(p, "phoneIdentityID")),
            text(p, "proof"));
}

TEST(ProtocolVectorsTest, AuthenticationProof) {
  auto a = loadVectors().value("authentication", OrderedJson::object());
  // All four texts are bound into the message, so a proof made for one pair of nonces doesn't fit
  // another.
  auto message = authenticationMessage(text(a, "pairID"), text(a, "peerDeviceID"), text(a, "nonce"),
                                       text(a, "serverNonce"));
  EXPECT_EQ(message, text(a, "message"));
  EXPECT_EQ(hmacBase64URL(text(a, "sharedSecret"), message), text(a, "proof"));
  EXPECT_EQ(TestPhoneCrypto::authRequestProof(text(a, "sharedSecret"), text(a, "pairID"), text(a, "peerDeviceID"),
                                              text(a, "nonce"), text(a, "serverNonce")),
            text(a, "proof"));
}

TEST(ProtocolVectorsTest, SessionKeysAndNoncePrefixes) {
  auto s = loadVectors().value("session", OrderedJson::object());
  auto salt = sessionSalt(s);
  EXPECT_EQ(salt, text(s, "salt"));
  auto secret = text(s, "sharedSecret");
  struct Case {
    const char* key;
    std::string_view label;
    std::size_t length;
  };
  // A ChaCha20-Poly1305 key has 32 bytes. Its nonce has 12, so a 4-byte prefix leaves 8, the width
  // of a sequence number.
  for (auto c : {Case{"hostToClientKeyHex", labels::kHostToClientKey, 32},
                 Case{"clientToHostKeyHex", labels::kClientToHostKey, 32},
                 Case{"hostToClientNoncePrefixHex", labels::kHostToClientNoncePrefix, 4},
                 Case{"clientToHostNoncePrefixHex", labels::kClientToHostNoncePrefix, 4}}) {
    EXPECT_EQ(hkdfHex(secret, salt, c.label, c.length), text(s, c.key)) << c.key;
  }
  // The phone's values are compared with the file and not with the loop's results, which pins both
  // derivations to the same published bytes.
  auto phone = sessionPhone(s);
  EXPECT_EQ(toHex(phone.hostToClientKey()), text(s, "hostToClientKeyHex"));
  EXPECT_EQ(toHex(phone.clientToHostKey()), text(s, "clientToHostKeyHex"));
  EXPECT_EQ(toHex(phone.hostToClientNoncePrefix()), text(s, "hostToClientNoncePrefixHex"));
  EXPECT_EQ(toHex(phone.clientToHostNoncePrefix()), text(s, "clientToHostNoncePrefixHex"));
}

TEST(ProtocolVectorsTest, SessionRecordsInBothDirections) {
  auto s = loadVectors().value("session", OrderedJson::object());
  struct Flow {
    const char* key;
    bool hostToClient;
  };
  for (auto d : {Flow{"hostToClientRecords", true}, Flow{"clientToHostRecords", false}}) {
    const auto records = s.value(d.key, OrderedJson::array());
    // Without this check an absent or empty list would skip the loop and pass with nothing tested.
    ASSERT_EQ(records.size(), 2u) << d.key;
    // Sender and receiver of this direction, host and phone side each in two implementations.
    auto hostBox = sessionBox(s, Direction::hostToClient);
    // All ends are new for each flow, because the records of both directions are numbered from 0
    // and the ends count as they seal and open.
    auto phoneBox = sessionBox(s, Direction::clientToHost);
    auto phone = sessionPhone(s);
    for (std::uint64_t i = 0; i < records.size(); ++i) {
      const auto& r = records[i];
      ASSERT_TRUE(r.contains("sequence") && r.at("sequence").is_number_unsigned());
      // seal() and open() take no sequence number and use the end's own counter, so the file has
      // to list its records in order from 0.
      ASSERT_EQ(r.at("sequence").get<std::uint64_t>(), i);
      auto plaintext = hexBytes(r, "plaintextHex");
      auto record = hexBytes(r, "recordHex");
      // Nonce and associated data aren't sent in the record. Comparing them on their own names the
      // wrong one, where a failed open would only show that something differed.
      EXPECT_EQ(toHex(phone.nonce(d.hostToClient, i)), text(r, "nonceHex")) << d.key << " " << i;
      EXPECT_EQ(toHex(TestPhoneCrypto::associatedData(d.hostToClient, i)), text(r, "associatedDataHex"))
          << d.key << " " << i;
      auto& sender = d.hostToClient ? hostBox : phoneBox;
      auto& receiver = d.hostToClient ? phoneBox : hostBox;
      // Nothing in a record is random: its nonce follows from the session, direction and sequence,
      // so sealing must reproduce the file byte for byte.
      EXPECT_EQ(sender.seal(plaintext), std::optional<Bytes>(record)) << d.key << " " << i;
      // The receiver opens the file's record and not the sender's output, so the two checks fail
      // independently.
      EXPECT_EQ(receiver.open(record), std::optional<Bytes>(plaintext)) << d.key << " " << i;
      if (d.hostToClient) {
        EXPECT_EQ(phone.open(record), std::optional<Bytes>(plaintext)) << d.key << " " << i;
      } else {
        EXPECT_EQ(phone.seal(plaintext), record) << d.key << " " << i;
      }
    }
  }
}

// The fixed inputs of the vectors file; everything else in it is computed from them.
struct FixedInputs {
  // Also used as the shared secret of the authentication and session sections.
  std::string offerSecret = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";  // bytes 00..1f
  std::string offerID = "oKGio6Slpqc";                                      // bytes a0..a7
  std::string phoneIdentityID = "8C1A3F52-6D0E-4B7A-9F21-3E5D7C9B0A14";
  std::string pairID = "6F1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
  std::string clientNonce = "EBESExQVFhcYGRobHB0eHw";  // bytes 10..1f
  std::string serverNonce = "ICEiIyQlJicoKSorLC0uLw";  // bytes 20..2f
  // The empty second plaintext pins the shortest record, 8 + 0 + 16 = 24 bytes.
  std::vector<Bytes> hostToClient{toBytes("Quillmere host to client, record 0"), {}};
  // 0xfe and 0xff never occur in UTF-8, so the second plaintext shows that records carry bytes and
  // not text.
  std::vector<Bytes> clientToHost{toBytes("Quillmere client to host, record 0"), {0x00, 0x01, 0xfe, 0xff}};
};

// Overwrites the vectors with whatever the code computes now, after which the tests above agree
// with it by construction. The DISABLED_ prefix makes GoogleTest skip it in ordinary runs.
TEST(ProtocolVectorsTest, DISABLED_RegenerateVectorsFile) {
  FixedInputs in;
  OrderedJson v;
  v["format"] = "quillmere-protocol-vectors";
  v["version"] = 1;
  v["notes"] =
      {"Texts are UTF-8. Fields ending in Hex are lower-case hex bytes.",
       "Proofs are HMAC-SHA256 keyed by the UTF-8 bytes of the secret text as given (not the bytes it encodes), "
       "written as base64url without padding.",
       "Session keys and nonce prefixes are HKDF-SHA256 with the shared-secret text as input key material, the salt "
       "text as salt and a label as info.",
       "A record is the 8-byte big-endian sequence number, the ChaCha20-Poly1305 ciphertext and the 16-byte tag; "
       "nonce and associated data are computed by both ends and never sent.",
       "Each direction's records are the first two of a new session: sequence numbers 0 and 1."};
  // ordered_json keeps its members in a vector, so adding another key to v can invalidate this
  // reference. It has to be filled before the next section is added.
  auto& fileLabels = v["labels"];
  fileLabels = OrderedJson::object();
  for (const auto& [key, label] : labelTable()) fileLabels[key] = std::string(label);

  auto requestMessage = pairingRequestMessage(in.offerID, in.phoneIdentityID);
  v["pairingRequest"] = {{"offerSecret", in.offerSecret},
                         {"offerID", in.offerID},
                         {"phoneIdentityID", in.phoneIdentityID},
                         {"message", requestMessage},
                         {"proof", hmacBase64URL(in.offerSecret, requestMessage)}};

  auto authMessage = authenticationMessage(in.pairID, in.phoneIdentityID, in.clientNonce, in.serverNonce);
  v["authentication"] = {{"sharedSecret", in.offerSecret},
                         {"pairID", in.pairID},
                         {"peerDeviceID", in.phoneIdentityID},
                         {"nonce", in.clientNonce},
                         {"serverNonce", in.serverNonce},
                         {"message", authMessage},
                         {"proof", hmacBase64URL(in.offerSecret, authMessage)}};

  // These five inputs go in first, because sessionSalt, sessionBox and sessionPhone read them back
  // out of s.
  OrderedJson s = {{"sharedSecret", in.offerSecret},
                   {"pairID", in.pairID},
                   {"peerDeviceID", in.phoneIdentityID},
                   {"clientNonce", in.clientNonce},
                   {"serverNonce", in.serverNonce}};
  auto salt = sessionSalt(s);
  s["salt"] = salt;
  s["hostToClientKeyHex"] = hkdfHex(in.offerSecret, salt, labels::kHostToClientKey, 32);
  s["clientToHostKeyHex"] = hkdfHex(in.offerSecret, salt, labels::kClientToHostKey, 32);
  s["hostToClientNoncePrefixHex"] = hkdfHex(in.offerSecret, salt, labels::kHostToClientNoncePrefix, 4);
  s["clientToHostNoncePrefixHex"] = hkdfHex(in.offerSecret, salt, labels::kClientToHostNoncePrefix, 4);

  auto hostBox = sessionBox(s, Direction::hostToClient);
  auto phoneBox = sessionBox(s, Direction::clientToHost);
  auto phone = sessionPhone(s);
  // The index i is written as the sequence number while the sender uses its own counter, so the
  // sender must be new and used for one list only. Nonce and associated data come from the phone
  // helper, the record from the box.
  auto recordsOf = [&](RemoteSessionCryptoBox& sender, bool hostToClient, const std::vector<Bytes>& plaintexts) {
    OrderedJson out = OrderedJson::array();
    for (std::uint64_t i = 0; i < plaintexts.size(); ++i) {
      auto record = sender.seal(plaintexts[i]);
      EXPECT_TRUE(record);
      out.push_back({{"sequence", i},
                     {"plaintextHex", toHex(plaintexts[i])},
                     {"nonceHex", toHex(phone.nonce(hostToClient, i))},
                     {"associatedDataHex", toHex(TestPhoneCrypto::associatedData(hostToClient, i))},
                     {"recordHex", record ? toHex(*record) : std::string()}});
    }
    return out;
  };
  s["hostToClientRecords"] = recordsOf(hostBox, true, in.hostToClient);
  s["clientToHostRecords"] = recordsOf(phoneBox, false, in.clientToHost);
  v["session"] = s;

  // Opening the stream empties the existing file, so it happens only after all values are
  // computed.
  std::ofstream out(vectorsPath());
  ASSERT_TRUE(out) << vectorsPath();
  out << v.dump(2) << "\n";
}

}  // namespace
}  // namespace quillmere
