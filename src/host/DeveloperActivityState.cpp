/*
 * Maintains the recent-event list and narrows event pids to process ids.
 */
#include "host/DeveloperActivityState.h"

#include <limits>
#include <utility>

namespace quillmere {

void DeveloperActivityState::record(DeveloperActivityEvent event) {
  // Erasing before inserting lets a full list of 12 take a repeated id without losing its oldest
  // event.
  std::erase_if(recentEvents, [&](const DeveloperActivityEvent& earlier) { return earlier.id == event.id; });
  recentEvents.insert(recentEvents.begin(), std::move(event));
  if (recentEvents.size() > recentEventLimit) recentEvents.resize(recentEventLimit);
}

std::optional<std::int32_t> launchedProcessID(const DeveloperActivityEvent& event) {
  if (!event.pid) return std::nullopt;
  std::int64_t pid = *event.pid;
  // Checked while still 64-bit: 4294967297 would narrow to 1.
  if (pid < 1 || pid > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(pid);
}

}  // namespace quillmere
