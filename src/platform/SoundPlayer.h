#pragma once

// Short sounds that acknowledge what the user did: sounds by name, and the system beep.
//
// Threads: the main thread. Playing never waits for the sound to finish; where no sound can be
// played (no sound service, no audio device, no such sound), playing does nothing.

#include <memory>
#include <string_view>

namespace quillmere {

class PlayableSound {
 public:
  virtual ~PlayableSound() = default;

  // Starts the sound from its beginning; a play still under way goes on unless stopped first.
  virtual void play() = 0;
  // Cuts off the sound if it is playing.
  virtual void stop() = 0;
};

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;

  // The application's own sound of that name; nothing when it is missing or cannot be loaded.
  virtual std::shared_ptr<PlayableSound> resourceSound(std::string_view name) = 0;
  // The system's sound of that name; nothing when the system has none by that name.
  virtual std::shared_ptr<PlayableSound> systemSound(std::string_view name) = 0;
  // The system beep.
  virtual void beep() = 0;
};

}  // namespace quillmere
