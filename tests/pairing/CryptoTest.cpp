/*
 * Checks the pairing crypto wrappers against published RFC vectors and against the inputs they
 * must refuse. Small byte builders feed tables of cases, and results are compared as hex so that a
 * mismatch prints readably. The ChaCha20-Poly1305 tests share one set of RFC 8439 inputs. They run
 * it through the one-shot functions first, then through a cipher object that keeps its key across
 * messages and must agree with the one-shot results. The remaining tests cover random bytes and
 * constant-time comparison.
 */
#include "pairing/Crypto.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <utility>

namespace quillmere {
namespace {

// A bad digit in a literal is reported together with its text, but EXPECT does not stop the test,
// so the caller goes on with whatever fromHex left in out.
Bytes hex(std::string_view text) {
  Bytes out;
  EXPECT_TRUE(fromHex(text, out)) << text;
  return out;
}

Bytes repeated(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

// Both ends are included: range(0x01, 0x19) gives 25 bytes. The counter is an int so that a last
// value of 0xff would still end the loop, where a byte counter would wrap to 0 and run on.
Bytes range(std::uint8_t first, std::uint8_t last) {
  Bytes out;
  for (int b = first; b <= last; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(CryptoTest, HmacSha256MatchesRfc4231) {
  struct Case {
    const char* name;
    Bytes key;
    Bytes data;
    std::string expected;  // case 5 is truncated to 128 bits
  };
  const std::vector<Case> cases{
      {"1", repeated(0x0b, 20), toBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", toBytes("Jefe"), toBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeated(0xaa, 20), repeated(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", range(0x01, 0x19), repeated(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", repeated(0x0c, 20), toBytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {"6", repeated(0xaa, 131), toBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeated(0xaa, 131),
       toBytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
               "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    auto mac = crypto::hmacSha256(c.key, c.data);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(mac) << c.name;
    // Two hex digits stand for one byte, so the expected text decides how much of the MAC is
    // compared: 64 digits check all 32 bytes, while the 32 digits of case 5 check the first 16.
    EXPECT_EQ(toHex(ByteView(*mac).first(c.expected.size() / 2)), c.expected) << "RFC 4231 case " << c.name;
  }
}

TEST(CryptoTest, HmacSha256TakesAnEmptyKeyAndMessage) {
  // An empty key is a valid HMAC key; OpenSSL must not take it for a missing one.
  auto mac = crypto::hmacSha256({}, {});
  ASSERT_TRUE(mac);
  EXPECT_EQ(toHex(*mac), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(CryptoTest, HkdfSha256MatchesRfc5869) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    std::size_t length;
    std::string expected;
  };
  // The 42 bytes asked for are more than one 32-byte SHA-256 block, so both cases need a second
  // expand round, of which 10 bytes are used.
  const std::vector<Case> cases{
      {"1", repeated(0x0b, 22), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"3 (no salt, no info)",
       repeated(0x0b, 22),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = crypto::hkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm) << c.name;
    EXPECT_EQ(toHex(okm->view()), c.expected) << "RFC 5869 case " << c.name;
  }
}

// HKDF numbers its output blocks with a single byte starting at 1, which caps SHA-256 output at
// 255 * 32 = 8160 bytes. The test takes both sides of that limit, 8161 refused and 8160 granted,
// and also expects a length of zero to be refused.
TEST(CryptoTest, HkdfSha256RefusesImpossibleLengths) {
  EXPECT_FALSE(crypto::hkdfSha256(toBytes("ikm"), {}, {}, 0));
  EXPECT_FALSE(crypto::hkdfSha256(toBytes("ikm"), {}, {}, 255 * 32 + 1));
  EXPECT_TRUE(crypto::hkdfSha256(toBytes("ikm"), {}, {}, 255 * 32));
}

// Default member initializers give each instance its own full copy of the vector, so a test can
// alter one field without disturbing another test or loop pass.
struct Rfc8439 {
  Bytes key = range(0x80, 0x9f);
  Bytes nonce = hex("070000004041424344454647");
  Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  Bytes plaintext = toBytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.");
  Bytes ciphertext = hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
      "c64b6116");
  Bytes tag = hex("1ae10b594f09e26a7e902ecbd0600691");
};

TEST(CryptoTest, ChaCha20Poly1305SealMatchesRfc8439) {
  Rfc8439 v;
  auto sealed = crypto::chacha20Poly1305Seal(v.key, v.nonce, v.aad, v.plaintext);
  ASSERT_TRUE(sealed);
  Bytes expected = v.ciphertext;
  // The one-shot seal returns the ciphertext with the tag appended, so the expected value is
  // joined in the same order.
  expected.insert(expected.end(), v.tag.begin(), v.tag.end());
  EXPECT_EQ(toHex(*sealed), toHex(expected));
}

TEST(CryptoTest, ChaCha20Poly1305OpenMatchesRfc8439AndRefusesAnyChange) {
  Rfc8439 v;
  auto opened = crypto::chacha20Poly1305Open(v.key, v.nonce, v.aad, v.ciphertext, v.tag);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, v.plaintext);

  struct Case {
    const char* name;
    // A pointer to member lets one loop reach whichever input the row names, and index picks the
    // byte to alter in it.
    Bytes Rfc8439::*field;
    std::size_t index;
  };
  const std::vector<Case> changes{
      {"key", &Rfc8439::key, 0},  {"nonce", &Rfc8439::nonce, 11},
      {"aad", &Rfc8439::aad, 4},  {"ciphertext", &Rfc8439::ciphertext, 57},
      {"tag", &Rfc8439::tag, 15},
  };
  // Each pass starts from a fresh vector, so exactly one bit differs from the inputs that opened
  // above. A refusal can then be put down to the named field alone.
  for (const auto& c : changes) {
    Rfc8439 changed;
    (changed.*c.field)[c.index] ^= 0x01;
    EXPECT_FALSE(crypto::chacha20Poly1305Open(changed.key, changed.nonce, changed.aad, changed.ciphertext, changed.tag))
        << c.name;
  }
}

TEST(CryptoTest, ChaCha20Poly1305RefusesWrongSizes) {
  Rfc8439 v;
  EXPECT_FALSE(crypto::chacha20Poly1305Seal(Bytes(31), v.nonce, v.aad, v.plaintext));
  EXPECT_FALSE(crypto::chacha20Poly1305Seal(v.key, Bytes(8), v.aad, v.plaintext));
  // A tag cut to 15 bytes must be refused outright, although those bytes match the start of the
  // right tag.
  EXPECT_FALSE(crypto::chacha20Poly1305Open(v.key, v.nonce, v.aad, v.ciphertext, ByteView(v.tag).first(15)));
  // The form that writes into caller buffers needs room for the whole ciphertext; out is one byte
  // short here.
  Bytes out(v.plaintext.size() - 1), tag(16);
  EXPECT_FALSE(crypto::chacha20Poly1305Seal(v.key, v.nonce, v.aad, v.plaintext, out, tag));
}

TEST(CryptoTest, ChaCha20Poly1305SealsAndOpensEmptyPlaintext) {
  Rfc8439 v;
  auto sealed = crypto::chacha20Poly1305Seal(v.key, v.nonce, {}, {});
  ASSERT_TRUE(sealed);
  // With no plaintext the sealed result is the tag alone. This is why the whole of it can be
  // handed to open below as the tag, beside an empty ciphertext.
  ASSERT_EQ(sealed->size(), 16u);
  auto opened = crypto::chacha20Poly1305Open(v.key, v.nonce, {}, {}, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

// Gives repeatable bytes that vary with position and seed: seed 0x40 starts 0x40, 0x5f, 0x7e. The
// cast keeps the low eight bits, so long buffers wrap around.
Bytes patterned(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
  return out;
}

// One keyed context per direction carries a run of messages; any state left over from a
// message, or from a refused one, would make a later record differ or fail to open.
TEST(CryptoTest, ChaCha20Poly1305KeyedOnceMatchesTheOneShotFormsMessageAfterMessage) {
  using Cipher = crypto::ChaCha20Poly1305;
  Rfc8439 v;
  Cipher sealer(Cipher::Mode::seal, v.key);
  Cipher opener(Cipher::Mode::open, v.key);

  struct Tamper {
    const char* name;
    std::function<void(Bytes& nonce, Bytes& aad, Bytes& ciphertext, Bytes& tag)> change;
  };
  const std::vector<Tamper> tampers{
      {"tag", [](Bytes&, Bytes&, Bytes&, Bytes& tag) { tag[0] ^= 0x01; }},
      {"ciphertext",
       [](Bytes&, Bytes&, Bytes& ciphertext, Bytes& tag) {
         // An empty ciphertext has no last byte to flip, and back() on it would be undefined, so
         // for size 0 the row alters the tag instead.
         if (ciphertext.empty())
           tag[15] ^= 0x80;
         else
           ciphertext.back() ^= 0x80;
       }},
      {"associated data", [](Bytes&, Bytes& aad, Bytes&, Bytes&) { aad.push_back(0); }},
      {"nonce", [](Bytes& nonce, Bytes&, Bytes&, Bytes&) { nonce[4] ^= 0x01; }},
  };

  // 63, 64 and 65 lie around the 64-byte ChaCha20 block. The small sizes return after 25000 so
  // that leftovers of a long message would show up in a short one.
  const std::size_t sizes[] = {0, 1, 63, 64, 65, 4097, 25000, 1, 0};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    auto size = sizes[i];
    Bytes nonce = v.nonce;
    // The message number replaces the last nonce byte, so no nonce repeats under the one key.
    nonce.back() = static_cast<std::uint8_t>(i);
    // Messages 0, 3 and 6 carry no associated data; the others carry i * 5 bytes, for example 5
    // for message 1 and 40 for message 8.
    Bytes aad = i % 3 == 0 ? Bytes{} : patterned(i * 5, 0x40);
    Bytes plaintext = patterned(size, static_cast<std::uint8_t>(i));

    Bytes ciphertext(size), tag(crypto::kPoly1305TagSize);
    ASSERT_TRUE(sealer.seal(nonce, aad, plaintext, ciphertext, tag)) << size;
    Bytes sealed = ciphertext;
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    EXPECT_EQ(sealed, crypto::chacha20Poly1305Seal(v.key, nonce, aad, plaintext)) << size;

    // The refused attempts come before the genuine message and use the same opener, so the final
    // open also proves that a failed tag check leaves the context usable. Each change works on
    // copies.
    for (const auto& t : tampers) {
      Bytes n = nonce, a = aad, c = ciphertext, g = tag;
      t.change(n, a, c, g);
      EXPECT_FALSE(opener.open(n, a, c, g)) << t.name << ", " << size;
    }
    EXPECT_EQ(opener.open(nonce, aad, ciphertext, tag), plaintext) << size;
  }
}

TEST(CryptoTest, ChaCha20Poly1305ObjectRefusesWithoutAKeyOrInTheOtherMode) {
  using Cipher = crypto::ChaCha20Poly1305;
  Rfc8439 v;
  struct Case {
    const char* name;
    // A factory builds the cipher inside the loop. The lambdas capture v by reference, so v has to
    // outlive the table.
    std::function<Cipher()> make;
    bool seals;
    bool opens;
  };
  const std::vector<Case> cases{
      {"sealer", [&] { return Cipher(Cipher::Mode::seal, v.key); }, true, false},
      {"opener", [&] { return Cipher(Cipher::Mode::open, v.key); }, false, true},
      {"default", [] { return Cipher(); }, false, false},
      {"31-byte key", [&] { return Cipher(Cipher::Mode::seal, ByteView(v.key).first(31)); }, false, false},
      {"moved to",
       [&] {
         Cipher from(Cipher::Mode::open, v.key);
         Cipher to(std::move(from));
         return to;
       },
       false, true},
      {"moved from",
       [&] {
         Cipher from(Cipher::Mode::open, v.key);
         Cipher to(std::move(from));
         // Hands back the object whose contents have already gone to another cipher; it must
         // refuse both operations.
         return from;
       },
       false, false},
  };
  for (const auto& c : cases) {
    auto cipher = c.make();
    Bytes ciphertext(v.plaintext.size()), tag(crypto::kPoly1305TagSize);
    // Both operations run on the same object, seal first, so the opener rows also show that a
    // refused seal does not spoil a following open.
    EXPECT_EQ(cipher.seal(v.nonce, v.aad, v.plaintext, ciphertext, tag), c.seals) << c.name;
    EXPECT_EQ(cipher.open(v.nonce, v.aad, v.ciphertext, v.tag).has_value(), c.opens) << c.name;
  }
}

TEST(CryptoTest, SystemRandomBytesFillsTheBuffer) {
  // Both buffers start as zeros, so a call that reported success without writing would leave them
  // equal. Two honest 32-byte draws match with a chance of 1 in 2^256.
  Bytes a(32), b(32);
  ASSERT_TRUE(crypto::systemRandomBytes(a));
  ASSERT_TRUE(crypto::systemRandomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(crypto::systemRandomBytes({}));
}

TEST(CryptoTest, ConstantTimeEqual) {
  struct Case {
    Bytes a, b;
    bool equal;
  };
  // The unequal pairs differ in the last byte, in the first byte, or in length. The {1, 2, 3} and
  // {1, 2} row makes sure that a matching prefix does not count as equality.
  const std::vector<Case> cases{
      {{}, {}, true},
      {{1, 2, 3}, {1, 2, 3}, true},
      {{1, 2, 3}, {1, 2, 4}, false},
      {{0, 2, 3}, {1, 2, 3}, false},
      {{1, 2, 3}, {1, 2}, false},
      {{}, {0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::constantTimeEqual(c.a, c.b), c.equal) << toHex(c.a) << " vs " << toHex(c.b);
  }
}

}  // namespace
}  // namespace quillmere
