#pragma once

// Sounds for tests: the application and system sounds a test declares, and a record of every
// play, stop and beep, in order.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SoundPlayer.h"

namespace quillmere {

class SimulatedSoundPlayer final : public SoundPlayer {
 public:
  SimulatedSoundPlayer();

  void addResourceSound(std::string name);
  void addSystemSound(std::string name);

  // "play NAME", "stop NAME" (NAME as asked for) and "beep".
  std::vector<std::string> events() const;
  void clearEvents();

  std::shared_ptr<PlayableSound> resourceSound(std::string_view name) override;
  std::shared_ptr<PlayableSound> systemSound(std::string_view name) override;
  void beep() override;

 private:
  struct State {
    mutable std::mutex mutex;
    std::set<std::string, std::less<>> resources;
    std::set<std::string, std::less<>> system;
    std::vector<std::string> events;

    void record(std::string event);
  };

  std::shared_ptr<State> state_;
};

}  // namespace quillmere
