#pragma once

// Keeping the computer awake on Linux: an activity is a "sleep" inhibitor of the login manager.
// Holding the displays awake, declaring user activity and listing the online displays are not
// provided here yet: they answer as refused or unreadable.

#include <memory>

#include "platform/DisplayPower.h"
#include "platform/linux/LoginManagerSession.h"

namespace quillmere {

class LinuxDisplayPower final : public DisplayPower {
 public:
  explicit LinuxDisplayPower(std::shared_ptr<LoginManagerSession> loginManager);

  std::optional<std::uint32_t> holdDisplayAwake(std::string_view name) override;
  void releaseDisplayAwake(std::uint32_t holdID) override;
  bool declareUserActivity(std::string_view name) override;
  std::optional<std::vector<OnlineDisplay>> onlineDisplays() override;
  std::optional<std::uint64_t> beginActivity(std::string_view reason) override;
  void endActivity(std::uint64_t activityID) override;

 private:
  std::shared_ptr<LoginManagerSession> loginManager_;
};

}  // namespace quillmere
