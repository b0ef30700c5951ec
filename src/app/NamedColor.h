#pragma once

namespace quillmere {

// The colours the windows choose between, by role; the widgets map them to the palette.
// green: a ready service or an active session; orange: what the user must act on or look at;
// secondary: explanations and secondary columns; blue and red: the informational and error levels
// of the event log.
enum class NamedColor { primary, secondary, green, orange, blue, red };

}  // namespace quillmere
