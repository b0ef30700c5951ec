#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// Every text shown to a user or sent to a client passes through here, keyed by its English text.
// The table is empty for now, so the English text comes back.
inline std::string localized(std::string_view english) { return std::string(english); }

}  // namespace quillmere
