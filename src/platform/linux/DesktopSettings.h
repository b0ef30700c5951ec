#pragma once

// Text values of the desktop's own settings (GSettings schemas such as
// "org.gnome.desktop.interface"), read afresh at each call.
//
// Threads: any thread.

#include <optional>
#include <string>

namespace quillmere {

// The value of a text key; nothing when the schema or the key is not installed (GSettings would
// end the process over an unknown one, so both are checked first) or the value is no text.
std::optional<std::string> desktopSettingText(const char* schemaID, const char* key);

}  // namespace quillmere
