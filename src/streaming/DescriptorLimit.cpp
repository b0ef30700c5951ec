/*
 * Reads the process's descriptor limits and lifts the soft one as far as the hard one, which takes
 * no privilege.
 */
#include "streaming/DescriptorLimit.h"

#include <sys/resource.h>

#include <fmt/format.h>

#include "base/SystemLog.h"

namespace quillmere {

std::uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  // A result of 0 means that the limit could not be read.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      // Replaced only on success, so a refused raise returns the old soft limit.
      limit = raised;
    } else {
      systemLog(fmt::format("QuillmereStream Server could not raise the descriptor limit soft={} hard={}",
                            static_cast<std::uint64_t>(limit.rlim_cur), static_cast<std::uint64_t>(limit.rlim_max)));
    }
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace quillmere
