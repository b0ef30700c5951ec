#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillmere {

// Receives one already-escaped event line (no prefix, no newline).
using SystemLogSink = std::function<void(std::string_view line)>;

// Writes one event to the system log; control characters in `line` are escaped first, so text
// from outside can never start a forged line. Safe from any thread.
void systemLog(std::string_view line);

// Replaces where events go and returns the sink in place before (empty means standard error,
// as "quillmere: <line>"). Once it returns, the previous sink is no longer being called.
SystemLogSink setSystemLogSink(SystemLogSink sink);

// `text` with C0 controls, DEL, C1 controls, U+2028/U+2029 and invalid UTF-8 written as escapes
// ("\n", "\r", "\t", "\xHH", "\u2028") and a backslash doubled, so the result is one printable,
// unambiguous line.
std::string escapeForLog(std::string_view text);

}  // namespace quillmere
