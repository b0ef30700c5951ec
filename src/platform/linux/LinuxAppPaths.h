#pragma once

#include "platform/AppPaths.h"

namespace quillmere {

// The XDG folders of this user, each with "Quillmere" appended: $XDG_DATA_HOME (else
// ~/.local/share) and $XDG_CONFIG_HOME (else ~/.config). A relative XDG value is ignored, as the
// XDG rules require.
AppPaths linuxAppPaths();

}  // namespace quillmere
