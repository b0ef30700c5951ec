#pragma once

// Keeping the displays and the computer awake, and what state the displays are in.
//
// Threads: any thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/Json.h"

namespace quillmere {

// One display that is connected and switched on; `bounds` in global points, origin at the top-left
// corner of the primary display, y downwards.
struct OnlineDisplay {
  std::uint32_t displayID = 0;
  Rect bounds;
  bool isAsleep = false;
  bool operator==(const OnlineDisplay&) const = default;
};

class DisplayPower {
 public:
  virtual ~DisplayPower() = default;

  // Keeps the displays from idling to sleep until released; the name says why, to whoever lists
  // such holds. Nothing when the hold cannot be taken.
  virtual std::optional<std::uint32_t> holdDisplayAwake(std::string_view name) = 0;
  virtual void releaseDisplayAwake(std::uint32_t holdID) = 0;
  // Counts as the user touching the computer: wakes sleeping displays. False when refused.
  virtual bool declareUserActivity(std::string_view name) = 0;

  // The online displays, the main one first; nothing when they cannot be read.
  virtual std::optional<std::vector<OnlineDisplay>> onlineDisplays() = 0;

  // Keeps the computer from idle sleep while user-initiated work runs; nothing when refused.
  virtual std::optional<std::uint64_t> beginActivity(std::string_view reason) = 0;
  virtual void endActivity(std::uint64_t activityID) = 0;
};

}  // namespace quillmere
