#pragma once

// Sounds through libcanberra's event sounds, and the beep as the X bell.
//
// The application's sounds are files in its sound folder (name plus ".oga", ".ogg" or ".wav"),
// which lies beside the program: "../share/quillmere/sounds" from the program's folder, in the
// build tree as where it is installed;
// system sounds are events of the desktop's sound theme. Without a sound service or an audio
// device, playing does nothing. The bell goes through a display connection of the player's own,
// opened at the first beep (and again after the display was lost).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SoundPlayer.h"

namespace quillmere {

struct CanberraEvents;
struct X11Bell;

class LinuxSoundPlayer final : public SoundPlayer {
 public:
  // `displayName` as for XOpenDisplay (empty means $DISPLAY); without a sound folder there are no
  // application sounds.
  LinuxSoundPlayer(std::string displayName, std::optional<std::filesystem::path> soundFolder);
  ~LinuxSoundPlayer() override;

  LinuxSoundPlayer(const LinuxSoundPlayer&) = delete;
  LinuxSoundPlayer& operator=(const LinuxSoundPlayer&) = delete;

  std::shared_ptr<PlayableSound> resourceSound(std::string_view name) override;
  std::shared_ptr<PlayableSound> systemSound(std::string_view name) override;
  void beep() override;

  // The sound folder of the program at `executable`; nothing when it has none.
  static std::optional<std::filesystem::path> soundFolderBeside(const std::filesystem::path& executable);

  // The sound-theme event that stands for a system sound name; nothing for names it has none for.
  static std::optional<std::string_view> themeEvent(std::string_view systemSoundName);

 private:
  std::optional<std::filesystem::path> soundFolder_;
  std::shared_ptr<CanberraEvents> events_;
  std::unique_ptr<X11Bell> bell_;
};

}  // namespace quillmere
