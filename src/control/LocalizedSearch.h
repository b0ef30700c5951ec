#pragma once

// Matching a search typed by a person against names: letter case and accents do not count. Both
// take UTF-8 (invalid sequences compare as U+FFFD); an empty query matches nothing.

#include <string_view>

namespace quillmere {

// Whether `text` begins with `prefix`, without regard to case or diacritics and independent of
// the locale.
bool hasPrefixIgnoringCaseAndDiacritics(std::string_view text, std::string_view prefix);

// Whether `text` contains `part` as a reader of the current locale would find it: without regard
// to case or diacritics, by the locale's collation.
bool localizedStandardContains(std::string_view text, std::string_view part);

}  // namespace quillmere
