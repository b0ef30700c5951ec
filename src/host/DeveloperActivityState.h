#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/DeveloperActivityEvent.h"

namespace quillmere {

// The developer-activity feed the coordinator publishes: where agent tools drop their event
// files, and the recent events, newest first, no two with the same id.
struct DeveloperActivityState {
  static constexpr std::size_t recentEventLimit = 12;

  std::string eventDirectoryPath;
  std::vector<DeveloperActivityEvent> recentEvents;

  bool operator==(const DeveloperActivityState&) const = default;

  // Puts `event` first, dropping an earlier event with the same id (a newer status replaces it)
  // and the oldest beyond recentEventLimit.
  void record(DeveloperActivityEvent event);
};

// The kind on which the host acts itself; compared exactly.
inline constexpr const char* kAppLaunchedEventKind = "appLaunched";

inline bool isAppLaunchedEvent(const DeveloperActivityEvent& event) { return event.kind == kAppLaunchedEventKind; }

// The event's pid when it can name a process: 1 to 2^31 - 1. Anything else (0, negative, or too
// large for a process id) must match no window rather than wrap onto one.
std::optional<std::int32_t> launchedProcessID(const DeveloperActivityEvent& event);

}  // namespace quillmere
