/*
 * Decodes, encodes and tests UTF-8 text by code points. decodeOne() is the shared reader:
 * decodeUTF8() and isValidUTF8() loop over it, while trimming and lower-casing work on the decoded
 * code points and write them back as UTF-8, so their output is well-formed even when the input is
 * not. Finding user-perceived characters is left to ICU, through a break iterator kept for each
 * thread.
 */
#include "base/Utf8.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <memory>

#include <locale.h>

namespace quillmere {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i]; advances i past it (one byte for an invalid sequence).
char32_t decodeOne(std::string_view text, std::size_t& i, bool& valid) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  valid = true;
  if (c < 0x80) {
    ++i;
    return c;
  }
  int length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  // These masks also accept leads such as C0 and F7 that can begin nothing valid; the minimum and
  // range test after the loop turns those down.
  if ((c & 0xE0) == 0xC0) {
    length = 2;
    cp = c & 0x1F;
    minimum = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3;
    cp = c & 0x0F;
    minimum = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4;
    cp = c & 0x07;
    minimum = 0x10000;
  } else {
    ++i;
    valid = false;
    return kReplacement;
  }
  // Checked before the following bytes are read, so a sequence cut off at the end never reads past
  // the text. A final E2 82 gives two U+FFFD, one for each byte.
  if (i + static_cast<std::size_t>(length) > text.size()) {
    ++i;
    valid = false;
    return kReplacement;
  }
  for (int k = 1; k < length; ++k) {
    unsigned char next = byte(i + static_cast<std::size_t>(k));
    if ((next & 0xC0) != 0x80) {
      // Moves on by one byte, not by the whole length, so the byte that broke the sequence is read
      // again as a possible lead: C3 41 gives U+FFFD and then A.
      ++i;
      valid = false;
      return kReplacement;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    valid = false;
    return kReplacement;
  }
  i += static_cast<std::size_t>(length);
  return cp;
}

locale_t utf8Locale() {
  // Made once and kept, without touching the process-wide locale. It is null if the system lacks
  // this locale, and lowercased() then leaves non-ASCII characters as they are.
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

std::vector<char32_t> decodeUTF8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  bool valid = true;
  for (std::size_t i = 0; i < text.size();) out.push_back(decodeOne(text, i, valid));
  return out;
}

void appendUTF8(std::string& out, char32_t cp) {
  // Surrogates and values beyond U+10FFFF have no UTF-8 form; replacing them keeps the output
  // well-formed.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC is split into 2, 0x02 and 0x2C, which gives the bytes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encodeUTF8(const std::vector<char32_t>& codePoints) {
  std::string out;
  out.reserve(codePoints.size());
  for (char32_t cp : codePoints) appendUTF8(out, cp);
  return out;
}

bool isValidUTF8(std::string_view text) {
  bool valid = true;
  for (std::size_t i = 0; i < text.size();) {
    decodeOne(text, i, valid);
    if (!valid) return false;
  }
  return true;
}

std::string sanitizeUTF8(std::string_view text) {
  if (isValidUTF8(text)) return std::string(text);
  return encodeUTF8(decodeUTF8(text));
}

bool isWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
  auto cps = decodeUTF8(text);
  std::size_t begin = 0, end = cps.size();
  while (begin < end && isWhitespaceOrNewline(cps[begin])) ++begin;
  while (end > begin && isWhitespaceOrNewline(cps[end - 1])) --end;
  // Text that is all white space leaves begin equal to end and gives an empty string.
  return encodeUTF8(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(begin),
                                          cps.begin() + static_cast<std::ptrdiff_t>(end)));
}

std::string lowercased(std::string_view text) {
  locale_t locale = utf8Locale();
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : decodeUTF8(text)) {
    if (cp < 0x80) {
      // ASCII is folded by hand, so it works the same with or without the locale.
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else {
      appendUTF8(out, locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale)) : cp);
    }
  }
  return out;
}

namespace {

struct BreakIteratorCloser {
  void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
struct TextCloser {
  void operator()(UText* text) const { utext_close(text); }
};

// Opening one loads ICU's break rules, so each thread keeps its own iterator.
UBreakIterator* characterBreaks() {
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, BreakIteratorCloser> opened(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    // A failed open is remembered as null and not tried again, so isSingleCharacter() then answers
    // false on this thread.
    if (U_FAILURE(status)) opened.reset();
    return opened;
  }();
  return iterator.get();
}

}  // namespace

bool isSingleCharacter(std::string_view text) {
  if (text.empty()) return false;
  UBreakIterator* breaks = characterBreaks();
  if (!breaks) return false;
  UErrorCode status = U_ZERO_ERROR;
  // Ill-formed UTF-8 reads as U+FFFD, as everywhere else in this file.
  std::unique_ptr<UText, TextCloser> utf8(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
  if (U_FAILURE(status)) return false;
  ubrk_setUText(breaks, utf8.get(), &status);
  if (U_FAILURE(status)) return false;
  // From the start, the first step must find a boundary and the second must find none. "ab" has
  // boundaries at 1 and 2, so it fails; an e with a combining accent has only the one at its end,
  // so it passes.
  ubrk_first(breaks);
  // The iterator keeps a shallow copy of `utf8`, read only until the next setUText.
  return ubrk_next(breaks) != UBRK_DONE && ubrk_next(breaks) == UBRK_DONE;
}

}  // namespace quillmere
