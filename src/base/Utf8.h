#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// Decodes UTF-8 into code points; each invalid or overlong sequence yields one U+FFFD.
std::vector<char32_t> decodeUTF8(std::string_view text);
std::string encodeUTF8(const std::vector<char32_t>& codePoints);
void appendUTF8(std::string& out, char32_t codePoint);

// Replaces every invalid sequence with U+FFFD, so outside text can always be written as JSON.
std::string sanitizeUTF8(std::string_view text);
bool isValidUTF8(std::string_view text);

// Unicode white space (the White_Space property: spaces, tabs, line and paragraph separators).
bool isWhitespaceOrNewline(char32_t codePoint);
// Drops white space and newlines at both ends.
std::string trimWhitespaceAndNewlines(std::string_view text);

// Full Unicode simple lower-casing of every code point.
std::string lowercased(std::string_view text);

// True when the text is exactly one user-perceived character, one extended grapheme cluster:
// a letter with its combining marks or vowel signs, a flag, an emoji with its modifiers or a
// joined emoji sequence, CR LF. What a key chord accepts as "exactly one character".
bool isSingleCharacter(std::string_view text);

}  // namespace quillmere
