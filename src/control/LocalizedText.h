#pragma once

#include <string_view>

namespace quillmere {

// Text comparisons as a person reading the current locale expects them: letter case does not
// count, accents do. Both take UTF-8 (invalid sequences compare as U+FFFD).

// Negative when `a` sorts before `b`, 0 when they are equal, positive after.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b);

// Whether `text` contains `part`, letter case aside. An empty `part` is never contained.
bool localizedCaseInsensitiveContains(std::string_view text, std::string_view part);

}  // namespace quillmere
