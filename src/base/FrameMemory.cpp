#include "base/FrameMemory.h"

#include <malloc.h>

namespace quillmere {

void returnLargeFramesToSystem() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace quillmere
