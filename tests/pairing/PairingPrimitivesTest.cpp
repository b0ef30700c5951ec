/*
 * Pins down the small functions that pairing rests on: random tokens, keyed proofs and their
 * comparison, and the reading of endpoint texts. The parts of a proof are tested one by one, from
 * the joined message through the keyed digest to the match. Many expected values are fixed texts,
 * because two devices can only agree on a proof if they build it byte for byte alike. The address
 * tables at the end place their cases on both sides of each limit.
 */
#include "pairing/PairingPrimitives.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Base64.h"
#include "pairing/ProtocolLabels.h"

namespace quillmere {
namespace {

TEST(PairingPrimitivesTest, TokensHaveTheLengthOfTheirByteCountInBase64URL) {
  struct Case {
    std::size_t bytes, characters;
  };
  // Every character carries six bits and there is no padding, so n bytes take 8n / 6 characters,
  // rounded up: 32 bytes give 43 and a single byte gives 2.
  const std::vector<Case> cases{{kPairingOfferIDBytes, 11},
                                {kServerNonceBytes, 22},
                                {kHandoffTokenBytes, 24},
                                {kPairingSecretBytes, 43},
                                {1, 2}};
  for (auto c : cases) {
    auto token = randomBase64URLToken(c.bytes);
    ASSERT_TRUE(token) << c.bytes;
    EXPECT_EQ(token->size(), c.characters) << c.bytes;
    // Without these three characters a token can stand in a link as it is, with no escaping.
    EXPECT_EQ(token->find_first_of("+/="), std::string::npos) << *token;
    auto decoded = base64urlDecode(*token);
    ASSERT_TRUE(decoded) << *token;
    EXPECT_EQ(decoded->size(), c.bytes);
  }
  // Two tokens that are both missing would compare equal, so this fails for a dead source as well
  // as for a repeating one.
  EXPECT_NE(randomBase64URLToken(kPairingSecretBytes), randomBase64URLToken(kPairingSecretBytes));
}

TEST(PairingPrimitivesTest, TokenComesOnlyFromTheRandomSource) {
  std::size_t asked = 0;
  auto counting = [&](std::span<std::uint8_t> out) {
    asked = out.size();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xF0 + i);
    return true;
  };
  // The source writes F0 F1 F2. Read six bits at a time that is 60, 15, 7 and 50, which are the
  // characters 8, P, H and y.
  EXPECT_EQ(randomBase64URLToken(3, counting), std::optional<std::string>("8PHy"));
  EXPECT_EQ(asked, 3u);

  // A source that fails, even after writing some bytes, yields no token at all.
  auto failing = [](std::span<std::uint8_t> out) {
    if (!out.empty()) out[0] = 0x42;
    return false;
  };
  EXPECT_EQ(randomBase64URLToken(kPairingSecretBytes, failing), std::nullopt);
  // A source that holds no function counts as a failed one and is not called. Asking for zero
  // bytes gives no token either, so an empty text never passes for a secret.
  EXPECT_EQ(randomBase64URLToken(kPairingSecretBytes, crypto::RandomSource{}), std::nullopt);
  EXPECT_EQ(randomBase64URLToken(0), std::nullopt);
}

TEST(PairingPrimitivesTest, KeyedProofUsesTheSecretTextAsKey) {
  // RFC 4231 case 2, so the key is the text's bytes and the output is the plain base64url digest.
  EXPECT_EQ(hmacBase64URL("Jefe", "what do ya want for nothing?"), "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM");

  const std::string secret = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";
  auto proof = hmacBase64URL(secret, "message");
  // 43 characters are the 32 bytes of a SHA-256 digest without padding.
  EXPECT_EQ(proof.size(), 43u);
  EXPECT_EQ(proof, hmacBase64URL(secret, "message"));
  std::string changed = secret;
  changed[10] = 'X';
  EXPECT_NE(proof, hmacBase64URL(changed, "message"));
  EXPECT_NE(proof, hmacBase64URL(secret, "messagf"));
  // Keyed by the text, not by the 32 bytes the text encodes.
  auto bytes = base64urlDecode(secret);
  ASSERT_TRUE(bytes);
  EXPECT_NE(proof, hmacBase64URL(asText(*bytes), "message"));
}

TEST(PairingPrimitivesTest, ProofMessagesJoinLabelAndFieldsWithBars) {
  // The label comes first and differs between the two messages, so a proof made for pairing does
  // not serve as one for authentication.
  EXPECT_EQ(pairingRequestMessage("offer-1", "phone-2"),
            std::string(labels::kPairingRequestProof) + "|offer-1|phone-2");
  EXPECT_EQ(authenticationMessage("pair", "peer", "nonce", "server"),
            std::string(labels::kAuthenticationProof) + "|pair|peer|nonce|server");
  // Fields go in unescaped, exactly as on the wire.
  EXPECT_EQ(authenticationMessage("", "a|b", " ", "ü"), std::string(labels::kAuthenticationProof) + "||a|b| |ü");
}

TEST(PairingPrimitivesTest, ProofsMatchTable) {
  const std::string expected = hmacBase64URL("secret", "message");
  auto decoded = base64urlDecode(expected);
  ASSERT_TRUE(decoded);
  const std::string standard = base64Encode(*decoded);
  // Guards the table below: if both spellings were the same, its rows for standard base64 would
  // test nothing. 32 bytes need one padding sign, so they differ in any case.
  ASSERT_NE(standard, expected);
  Bytes shorter(decoded->begin(), decoded->end() - 1);
  Bytes longer = *decoded;
  longer.push_back(0);
  std::string flipped = expected;
  // Picks a letter that is sure to differ. The first character holds the top six bits of the first
  // byte, so the decoded bytes change as well.
  flipped[0] = flipped[0] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string presented, expected;
    bool matches;
  };
  // Proofs are compared as decoded bytes, so either side may come in standard or URL spelling,
  // with or without padding. A text that does not decode matches nothing, and neither does a
  // digest with a byte too few or too many.
  const std::vector<Case> cases{
      {"identical", expected, expected, true},
      {"standard base64 with padding", standard, expected, true},
      {"standard base64 without padding", standard.substr(0, standard.find('=')), expected, true},
      {"expected given in standard form", expected, standard, true},
      {"first byte differs", flipped, expected, false},
      {"one byte shorter", base64urlEncode(shorter), expected, false},
      {"one byte longer", base64urlEncode(longer), expected, false},
      {"length leaves remainder 1", expected + "A", expected, false},
      {"character outside the alphabet", "*" + expected.substr(1), expected, false},
      {"white space", " " + expected, expected, false},
      {"empty presented", "", expected, false},
      // An empty expected proof only arises from a failed HMAC and must never open the door.
      {"both empty", "", "", false},
      {"undecodable expected", expected, "!!!!", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proofsMatch(c.presented, c.expected), c.matches) << c.name;
  }
}

TEST(PairingPrimitivesTest, EndpointHostTable) {
  struct Case {
    std::optional<std::string> endpoint;
    std::optional<std::string> host;
  };
  // A port is cut off only where the reading is certain: a single colon followed by a number up to
  // 65535. Otherwise the text comes back whole, as with myhost:70000 or the bare
  // fe80::1%en0:50512. Closed brackets settle the matter for IPv6 and are removed together with
  // the blanks inside them.
  const std::vector<Case> cases{
      {" \t192.168.1.20:50512\r\n", "192.168.1.20"},
      {"192.168.1.20", "192.168.1.20"},
      {"[fe80::1%en0]:50512", "fe80::1%en0"},
      {"[ ::1 ]:4000", "::1"},
      {"[::1", "[::1"},
      {"fe80::1%en0:50512", "fe80::1%en0:50512"},
      {"myhost:abc", "myhost:abc"},
      {"myhost:", "myhost:"},
      {"myhost:70000", "myhost:70000"},
      {"myhost:65535", "myhost"},
      {"myhost:-1", "myhost:-1"},
      {"myhost", "myhost"},
      {"\xC2\xA0myhost:80\xE2\x80\xA8", "myhost"},
      {"", std::nullopt},
      {"  \n ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> endpoint;
    // The view points into the table row, which outlives the call. A missing endpoint stays
    // missing and does not turn into an empty text.
    if (c.endpoint) endpoint = *c.endpoint;
    EXPECT_EQ(endpointHost(endpoint), c.host) << (c.endpoint ? *c.endpoint : "(none)");
  }
}

TEST(PairingPrimitivesTest, NetworkKindTable) {
  using K = SessionNetworkKind;
  struct Case {
    std::optional<std::string> endpoint;
    K kind;
  };
  // The rows sit at the edges of each range: 172.16 to 172.31 is local while 172.15 and 172.32 are
  // not, and 100.64 to 100.127 is the tailnet. An octet such as 300 spoils the address. Without
  // brackets ::1:4000 is unknown, because 4000 reads as one more group of the address;
  // fd7a:115c::5:4000 is private either way, since its first group decides.
  const std::vector<Case> cases{
      {"10.1.2.3:5000", K::localNetwork},
      {"172.16.0.1:5000", K::localNetwork},
      {"172.31.255.255:5000", K::localNetwork},
      {"192.168.0.9:5000", K::localNetwork},
      {"169.254.3.4:5000", K::localNetwork},
      {"172.15.0.1:5000", K::unknown},
      {"172.32.0.1:5000", K::unknown},
      {"192.169.0.1:5000", K::unknown},
      {"169.253.0.1:5000", K::unknown},
      {"100.64.0.1:5000", K::tailnet},
      {"100.127.255.255:5000", K::tailnet},
      {"100.63.0.1:5000", K::unknown},
      {"100.128.0.1:5000", K::unknown},
      {"127.0.0.1:5000", K::loopback},
      {"LOCALHOST", K::loopback},
      {"localhost:8080", K::loopback},
      {"10.0.0.300:5000", K::unknown},
      {"8.8.8.8:443", K::unknown},
      {"fe80::1%en0:50512", K::privateNetwork},
      {"FE80::1%eth0", K::privateNetwork},
      {"fd7a:115c::5:4000", K::privateNetwork},
      {"[fc00::1]:4000", K::privateNetwork},
      {"[::1]:4000", K::loopback},
      {"::1:4000", K::unknown},
      {"2001:db8::1:4000", K::unknown},
      // A dual-stack listener shows IPv4 clients as mapped addresses, with or without a port.
      {"::ffff:192.168.1.5", K::localNetwork},
      {"::ffff:192.168.1.5:50512", K::localNetwork},
      {"[::FFFF:100.64.0.1]:50512", K::tailnet},
      {"::ffff:127.0.0.1:50512", K::loopback},
      {"::ffff:8.8.8.8:443", K::unknown},
      {"::ffff:10.0.0.300", K::unknown},
      {"::ffff:c0a8:105", K::unknown},
      {"::ffff:fdxx", K::unknown},
      {"", K::unknown},
      {"   ", K::unknown},
      {std::nullopt, K::unknown},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> endpoint;
    if (c.endpoint) endpoint = *c.endpoint;
    // Compared by name, so a failure prints the two kinds in words.
    EXPECT_EQ(caseName(networkKindForRemoteAddress(endpoint)), caseName(c.kind))
        << (c.endpoint ? *c.endpoint : "(none)");
  }
}

}  // namespace
}  // namespace quillmere
