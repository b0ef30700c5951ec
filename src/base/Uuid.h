#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillmere {

// A random (version 4) UUID in its standard upper-case text form, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string makeUUIDString();

// True for the 8-4-4-4-12 hex form (either case).
bool isUUIDString(std::string_view text);

// Where records get their identifiers; injectable so tests see fixed ids.
using UUIDSource = std::function<std::string()>;

}  // namespace quillmere
