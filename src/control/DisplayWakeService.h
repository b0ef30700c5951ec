#pragma once

// Wakes the displays the way an application may: one named hold that keeps them from idling to
// sleep, released holdSeconds after the latest wake; user-activity declarations; a wait of ten
// polls 150 ms apart until some display is awake; and a click at the main display's centre.
//
// Threads: wakeDisplay and displaysAsleep from any thread. The waiting operations wait through
// the display-interaction queue's postAfter (never by sleeping a thread) and complete on that
// queue. The hold's release runs on the main executor. The hold state is guarded by one lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/Executor.h"
#include "control/DisplayWaking.h"
#include "platform/DisplayPower.h"
#include "platform/EventPoster.h"

namespace quillmere {

// The centre of the main display's bounds; nothing when the displays cannot be read or none is on.
std::optional<Point> mainDisplayCenter(DisplayPower& displays);

class DisplayWakeService final : public DisplayWaking, public std::enable_shared_from_this<DisplayWakeService> {
 public:
  static constexpr const char* assertionName = "Quillmere remote wake (hold display awake)";
  static constexpr const char* userActivityName = "Quillmere remote wake";
  static constexpr int wakePolls = 10;
  static constexpr double wakePollInterval = 0.15;
  static constexpr double clickPause = 0.04;

  static std::shared_ptr<DisplayWakeService> make(std::shared_ptr<DisplayPower> displays,
                                                  std::shared_ptr<EventPoster> events,
                                                  std::shared_ptr<Executor> interactionQueue,
                                                  std::shared_ptr<Executor> mainExecutor);
  // Cancels the pending release and releases a held hold.
  ~DisplayWakeService() override;
  DisplayWakeService(const DisplayWakeService&) = delete;
  DisplayWakeService& operator=(const DisplayWakeService&) = delete;

  bool wakeDisplay() override;
  void wakeDisplayAndWait(std::function<void(bool displayAwake)> completion) override;
  bool displaysAsleep() override;
  void clickMainDisplayCenter(std::function<void()> completion) override;

 private:
  DisplayWakeService(std::shared_ptr<DisplayPower> displays, std::shared_ptr<EventPoster> events,
                     std::shared_ptr<Executor> interactionQueue, std::shared_ptr<Executor> mainExecutor);

  // Under mutex_: takes the hold unless one is held; true when this call took it.
  bool holdAssertion();
  // Under mutex_: (re)schedules the release holdSeconds from now.
  void scheduleRelease();
  void release(std::uint64_t generation);
  void poll(int remaining, std::function<void(bool)> completion);
  // Runs `completion` on the interaction queue: now when already there, else posted.
  void completeOnQueue(std::function<void()> completion);

  std::shared_ptr<DisplayPower> displays_;
  std::shared_ptr<EventPoster> events_;
  std::shared_ptr<Executor> interactionQueue_;
  std::shared_ptr<Executor> mainExecutor_;

  std::mutex mutex_;
  std::optional<std::uint32_t> heldAssertionID_;
  std::optional<TaskHandle> releaseWorkItem_;
  std::uint64_t releaseGeneration_ = 0;
};

}  // namespace quillmere
