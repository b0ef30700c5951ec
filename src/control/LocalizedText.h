#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// Text comparisons as a person reading the current locale expects them: letter case does not
// count, accents do. Both take UTF-8 (invalid sequences compare as U+FFFD).

// Negative when `a` sorts before `b`, 0 when they are equal, positive after.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b);

// Whether `text` contains `part`, letter case aside. An empty `part` is never contained.
bool localizedCaseInsensitiveContains(std::string_view text, std::string_view part);

// The characters of the text as a reader counts them (extended grapheme clusters), each as UTF-8.
std::vector<std::string> graphemeClusters(std::string_view text);

// UTF-8 to UTF-16 and back; invalid sequences and lone surrogates become U+FFFD.
std::u16string toUTF16(std::string_view text);
std::string fromUTF16(std::u16string_view text);

}  // namespace quillmere
