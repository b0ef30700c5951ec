#pragma once

// Simulated displays and power management: online displays that sleep, and wake the way a test
// scripts it (after so many user-activity declarations, at a moment, or never), with a ledger of
// every display hold, declaration and activity the host made, stamped with the clock's time, so
// tests can tell what was held when and that each hold was taken once and released.
//
// Any thread may use it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "platform/DisplayPower.h"

namespace quillmere {

class SimulatedDisplays final : public DisplayPower {
 public:
  struct Hold {
    std::uint32_t id = 0;
    std::string name;
    double takenAt = 0;
    std::optional<double> releasedAt;
    bool operator==(const Hold&) const = default;
  };
  struct Declaration {
    std::string name;
    double at = 0;
    bool operator==(const Declaration&) const = default;
  };
  struct Activity {
    std::uint64_t id = 0;
    std::string reason;
    bool ended = false;
    bool operator==(const Activity&) const = default;
  };

  // One awake display of 1512 x 982 points; times come from `clock` (steady seconds).
  explicit SimulatedDisplays(const Clock& clock = systemClock());

  void setDisplays(std::vector<OnlineDisplay> displays);
  // Every online display goes to sleep (and the wake rule starts counting afresh), or wakes.
  void setAllAsleep(bool asleep);
  // Sleeping displays wake at the `count`-th declaration from now on (the default, with 1).
  void wakeAfterDeclarations(int count);
  // Sleeping displays wake once the clock reaches `steadySeconds`, whatever is declared.
  void wakeAt(double steadySeconds);
  void neverWake();

  // False makes every display-list read fail.
  void setDisplayListAvailable(bool available);
  // False refuses every hold, declaration or activity respectively.
  void setHoldsAvailable(bool available);
  void setDeclarationsAccepted(bool accepted);
  void setActivitiesAvailable(bool available);

  std::vector<Hold> holds() const;
  // The holds taken and not yet released.
  std::vector<Hold> heldNow() const;
  std::vector<Declaration> declarations() const;
  std::vector<Activity> activities() const;

  std::optional<std::uint32_t> holdDisplayAwake(std::string_view name) override;
  void releaseDisplayAwake(std::uint32_t holdID) override;
  bool declareUserActivity(std::string_view name) override;
  std::optional<std::vector<OnlineDisplay>> onlineDisplays() override;
  std::optional<std::uint64_t> beginActivity(std::string_view reason) override;
  void endActivity(std::uint64_t activityID) override;

 private:
  enum class WakeRule { afterDeclarations, atTime, never };

  // Under mutex_: applies a wake that is due by the clock.
  void wakeIfDue();
  void setAsleep(bool asleep);

  const Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<OnlineDisplay> displays_;
  WakeRule rule_ = WakeRule::afterDeclarations;
  int wakeDeclarations_ = 1;
  double wakeTime_ = 0;
  int declarationsWhileAsleep_ = 0;
  bool displayListAvailable_ = true;
  bool holdsAvailable_ = true;
  bool declarationsAccepted_ = true;
  bool activitiesAvailable_ = true;
  std::uint32_t nextHold_ = 1;
  std::uint64_t nextActivity_ = 1;
  std::vector<Hold> holds_;
  std::vector<Declaration> declarations_;
  std::vector<Activity> activities_;
};

}  // namespace quillmere
