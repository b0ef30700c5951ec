#include "app/ShownName.h"
#include "base/Utf8.h"

namespace quillmere {

namespace {

bool breaksTheLine(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // C0, DEL and C1 (NEL among them)
  if (c == 0x2028 || c == 0x2029) return true;            // line and paragraph separators
  // Marks, embeddings, overrides and isolates that reorder the text around them.
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string shownText(std::string_view text, std::size_t maxCharacters) {
  // No character takes more than four bytes, so the rest of a long text (a megabyte of a name)
  // never needs reading.
  std::vector<char32_t> codePoints = decodeUTF8(text.substr(0, 4 * (maxCharacters + 1)));
  const bool cut = codePoints.size() > maxCharacters;
  if (cut) codePoints.resize(maxCharacters > 0 ? maxCharacters - 1 : 0);
  std::string shown;
  shown.reserve(text.size() < 4 * maxCharacters ? text.size() : 4 * maxCharacters);
  for (char32_t c : codePoints) {
    // A tab alone reads as the gap it stands for.
    if (c == U'\t') c = U' ';
    appendUTF8(shown, breaksTheLine(c) ? char32_t{0xFFFD} : c);
  }
  if (cut) shown += "\u2026";
  return shown;
}

}  // namespace quillmere
