#pragma once

// Simulated displays and power management: online displays that sleep and wake as a test says,
// and a ledger of every hold, activity and user-activity declaration the host made, so tests can
// check that each was begun once and ended. Any thread may use it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/DisplayPower.h"

namespace quillmere {

class SimulatedDisplayPower final : public DisplayPower {
 public:
  struct Activity {
    std::uint64_t id = 0;
    std::string reason;
    bool ended = false;
    bool operator==(const Activity&) const = default;
  };
  struct Hold {
    std::uint32_t id = 0;
    std::string name;
    bool released = false;
    bool operator==(const Hold&) const = default;
  };

  // One awake display of 1512 x 982 points.
  SimulatedDisplayPower();

  void setDisplays(std::vector<OnlineDisplay> displays);
  // Every online display sleeps, or every one is awake.
  void setAllAsleep(bool asleep);
  // False makes every display-list read fail.
  void setDisplayListAvailable(bool available);
  // False makes every activity request fail.
  void setActivitiesAvailable(bool available);

  std::vector<Activity> activities() const;
  // The activities begun and not yet ended.
  std::vector<Activity> activeActivities() const;
  std::vector<Hold> holds() const;
  std::vector<std::string> userActivityDeclarations() const;

  std::optional<std::uint32_t> holdDisplayAwake(std::string_view name) override;
  void releaseDisplayAwake(std::uint32_t holdID) override;
  bool declareUserActivity(std::string_view name) override;
  std::optional<std::vector<OnlineDisplay>> onlineDisplays() override;
  std::optional<std::uint64_t> beginActivity(std::string_view reason) override;
  void endActivity(std::uint64_t activityID) override;

 private:
  mutable std::mutex mutex_;
  std::vector<OnlineDisplay> displays_;
  bool displayListAvailable_ = true;
  bool activitiesAvailable_ = true;
  std::vector<Activity> activities_;
  std::vector<Hold> holds_;
  std::vector<std::string> declarations_;
};

}  // namespace quillmere
