#pragma once

namespace quillmere {

// Sets the process's allocator so that captured frames (15 MB each at 1440p), large and
// short-lived, are served from fresh mappings and go back to the system when freed, where the
// heap would keep the peak for good. Called once at start, before the first frame.
void returnLargeFramesToSystem();

}  // namespace quillmere
