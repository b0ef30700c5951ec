/*
 * Checks the text codecs and small value helpers against fixed tables: Base64 in both alphabets,
 * percent encoding, ISO 8601 dates, UTF-8 clean-up and UUID strings. Most tests pair inputs with
 * exact outputs, and the decoders and the date parser are also given malformed text that they must
 * refuse with an empty result, not repair. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "base/Base64.h"
#include "base/Date.h"
#include "base/Utf8.h"
#include "base/Uuid.h"

namespace quillmere {
namespace {

TEST(Base64Test, StandardRoundTripsAndRefusals) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  // The lengths cover each padding case: one byte gives two characters and "==", two give three
  // and "=", three give four and none. The bytes fb ff split into the six-bit values 62, 63 and
  // 60, which reach "+" and "/", the two characters the URL form replaces.
  const Case cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(asBytes(c.plain)), c.encoded);
    EXPECT_EQ(base64Decode(c.encoded), toBytes(c.plain)) << c.encoded;
  }
  // Missing or excess padding, a foreign character, the URL alphabet, data after padding and a
  // leading space. "Zh==" is subtler: it carries the bits of "f" plus a leftover bit that is not
  // zero, so accepting it would give one value two spellings.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zh==", "-_8=", "Zg==Zg==", " Zg=="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(Base64Test, UrlFormHasNoPaddingAndItsOwnAlphabet) {
  Bytes bytes{0xfb, 0xff, 0x01};
  EXPECT_EQ(base64urlEncode(bytes), "-_8B");
  EXPECT_EQ(base64urlDecode("-_8B"), bytes);
  // One byte fills two characters, 62 and 48, and the padding is left off.
  EXPECT_EQ(base64urlEncode(Bytes{0xfb}), "-w");
  // "a" holds six bits, too few for a byte, and "-x" has a leftover bit set where "-w" has none.
  for (const char* bad : {"-w==", "+/8B", "a", "-x", "ab c"}) EXPECT_FALSE(base64urlDecode(bad)) << bad;
}

TEST(Base64Test, PercentEncodingOfQueryValues) {
  EXPECT_EQ(percentEncodeQueryValue("192.168.1.20:58224"), "192.168.1.20:58224");
  EXPECT_EQ(percentEncodeQueryValue("abc-_XYZ09"), "abc-_XYZ09");
  // The percent sign itself is escaped, or the zone of the address would be read as an escape when
  // decoded.
  EXPECT_EQ(percentEncodeQueryValue("fe80::1%en0:1"), "fe80::1%25en0:1");
  EXPECT_EQ(percentEncodeQueryValue("a&b=c+d e"), "a%26b%3Dc%2Bd%20e");
  EXPECT_EQ(percentEncodeQueryValue("\xc3\xa9"), "%C3%A9");
}

TEST(DateTest, ISO8601Table) {
  struct Case {
    const char* text;
    // Empty where the text must be refused.
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-03-01T08:30:00Z", 1740817800},
      {"2024-02-29T23:59:59Z", 1709251199},
      {"2025-03-01T10:30:00+02:00", 1740817800},
      {"2025-03-01T03:30:00-05:00", 1740817800},
      {"2001-01-01T00:00:00Z", 978307200},
      {"1969-12-31T23:59:59Z", -1},
      {"2025-13-01T08:30:00Z", std::nullopt},
      {"2025-02-29T08:30:00Z", std::nullopt},
      {"2025-01-40T08:30:00Z", std::nullopt},
      {"2025-01-01T24:00:00Z", std::nullopt},
      {"2025-01-01T08:60:00Z", std::nullopt},
      {"2025-01-01T08:30:00", std::nullopt},
      {"2025-01-01T08:30:00.5Z", std::nullopt},
      {"2025-01-01 08:30:00Z", std::nullopt},
      {"2025-1-01T08:30:00Z", std::nullopt},
      {"2025-01-01T08:30:00+2:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parseISO8601(c.text);
    if (c.seconds) {
      // Stops here on a refusal, since the next line reads the parsed value.
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->secondsSince1970, *c.seconds) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
}

TEST(DateTest, FormatsWholeSecondsInUTC) {
  EXPECT_EQ(formatISO8601(Date{1740817800.9}), "2025-03-01T08:30:00Z");
  // Rounds down, not towards zero: -0.5 lies in the second that starts at -1. Cutting off the
  // fraction would give 1970-01-01T00:00:00Z.
  EXPECT_EQ(formatISO8601(Date{-0.5}), "1969-12-31T23:59:59Z");
  EXPECT_EQ(formatISO8601(Date{951782400}), "2000-02-29T00:00:00Z");
  // Reference seconds count from 2001-01-01T00:00:00Z, so 978307260 - 978307200 = 60.
  EXPECT_EQ(Date::fromReferenceSeconds(0).secondsSince1970, 978307200);
  EXPECT_EQ(Date{978307260}.referenceSeconds(), 60);
}

TEST(Utf8Test, SanitiseTrimLowerAndSingleCharacter) {
  EXPECT_EQ(sanitizeUTF8("ok"), "ok");
  // The byte ff cannot occur in UTF-8 and becomes U+FFFD, the bytes ef bf bd. In the two cases
  // below each byte of the bad sequence gets a replacement of its own.
  EXPECT_EQ(sanitizeUTF8("a\xff"), "a\xef\xbf\xbd");
  EXPECT_EQ(sanitizeUTF8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");                  // overlong
  EXPECT_EQ(sanitizeUTF8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  // The ideographic space U+3000 and the no-break space U+00A0 count as whitespace too; the space
  // inside the text stays.
  EXPECT_EQ(trimWhitespaceAndNewlines("\xe3\x80\x80 \n\tHi there\xc2\xa0\r\n"), "Hi there");
  EXPECT_EQ(trimWhitespaceAndNewlines(" \n "), "");
  EXPECT_EQ(lowercased("Hello \xc3\x89T\xc3\x89 \xce\xa3"), "hello \xc3\xa9t\xc3\xa9 \xcf\x83");

  struct Case {
    const char* text;
    bool single;
  };
  // One character is one extended grapheme cluster.
  const Case cases[] = {
      {"a", true},
      {"", false},
      {"ab", false},
      {"e\xcc\x81", true},                          // e + combining acute
      {"\xe2\x9d\xa4\xef\xb8\x8f", true},           // heart + variation selector 16
      {"\xcc\x81", true},                           // a lone combining mark stands alone
      {"\xf0\x9f\x98\x80", true},                   // one emoji outside the BMP
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", false},  // two emoji
      {"\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", true},   // the flag of France: two regional indicators
      {"\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", false},         // two flags
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", true},                                          // thumbs up with a skin tone
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", true},  // a family joined by ZWJ
      {"\xe0\xa4\x95\xe0\xa4\xbf", true},   // Devanagari ka with vowel sign i
      {"\xe0\xa4\x95\xe0\xa4\x96", false},  // two Devanagari letters
      {"\xe1\x84\x80\xe1\x85\xa1", true},   // Hangul jamo forming one syllable
      {"\r\n", true},
      {"\n\r", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSingleCharacter(c.text), c.single) << c.text;
}

TEST(UuidTest, UpperCaseVersionFour) {
  auto a = makeUUIDString();
  auto b = makeUUIDString();
  EXPECT_NE(a, b);
  EXPECT_TRUE(isUUIDString(a));
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), where a UUID carries its
  // version.
  EXPECT_EQ(a[14], '4');
  for (char c : a) EXPECT_FALSE(c >= 'a' && c <= 'z') << a;
  // One digit short in the last group; the next has the right length but an "x" in place of the
  // first hyphen.
  EXPECT_FALSE(isUUIDString("E621E1F8-C36C-495A-93FC-0C247A3E6E5"));
  EXPECT_FALSE(isUUIDString("E621E1F8xC36C-495A-93FC-0C247A3E6E5F"));
}

}  // namespace
}  // namespace quillmere
