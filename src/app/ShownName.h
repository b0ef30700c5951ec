#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere {

// Names that came from a phone or another program (a phone's name, a window's title, an
// application's name) as the windows show them: on one line, whatever the name holds. Control
// characters, line and paragraph separators, bidirectional controls and invalid UTF-8 each become a
// visible U+FFFD, so none can break a card into lines or turn the text around it; a name longer
// than the limit is cut and ends in "…". A tab is a blank. Only for the screen: texts sent to
// phones keep the name as it came.
inline constexpr std::size_t kShownNameCharacters = 64;
// For a sentence that quotes such names (a log entry's detail, a status line, a notice).
inline constexpr std::size_t kShownSentenceCharacters = 400;

std::string shownText(std::string_view text, std::size_t maxCharacters);
inline std::string shownName(std::string_view name) { return shownText(name, kShownNameCharacters); }

}  // namespace quillmere
