#pragma once

#include <cstdint>

namespace quillmere {

// Raises this process's soft limit on open descriptors to its hard limit, so that a crowd of idle
// connections cannot leave the listener without descriptors for a phone that comes to log in.
// For process start; returns the soft limit in effect afterwards.
std::uint64_t raiseDescriptorLimit();

}  // namespace quillmere
