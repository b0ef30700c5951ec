/*
 * Turns sound names into objects that play through one shared libcanberra context, and rings the X
 * bell over a display connection kept apart from it. Looking a name up touches the file system or
 * the event table but no sound service; the context is opened by the first play, under a mutex
 * that also orders plays against stops. Each sound shares ownership of the context, so a sound may
 * outlive the player that made it.
 */
#include "platform/linux/LinuxSoundPlayer.h"

#include <canberra.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <system_error>
#include <utility>

#ifndef QUILLMERE_SOUND_FOLDER
#error "The build sets QUILLMERE_SOUND_FOLDER, where the sounds lie below the prefix."
#endif

namespace quillmere {
namespace {

// System sound names to events of the freedesktop sound theme, which falls back from a missing
// "message-sent-instant" to "message-sent" and then "message".
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kThemeEvents{{
    {"Pop", "message-sent-instant"},
}};

}  // namespace

// One libcanberra context for every sound of the player, opened at the first play; none when
// libcanberra cannot start, and then playing does nothing.
struct CanberraEvents {
  // Guards `tried` and `context`; `nextID` is atomic instead, because sounds are constructed
  // without the lock.
  std::mutex mutex;
  // Set before the attempt, so a failed start is remembered and not repeated at every play.
  bool tried = false;
  ca_context* context = nullptr;
  std::atomic<std::uint32_t> nextID{1};

  ~CanberraEvents() {
    if (context) ca_context_destroy(context);
  }

  // Under `mutex`.
  ca_context* open() {
    if (tried) return context;
    tried = true;
    ca_context* made = nullptr;
    if (ca_context_create(&made) != CA_SUCCESS) return nullptr;
    ca_context_change_props(made, CA_PROP_APPLICATION_NAME, "Quillmere", CA_PROP_APPLICATION_ID,
                            "com.brevon7.quillmere", nullptr);
    // Stored in `context` only once it is open, so stop() and the destructor see either null or an
    // opened context.
    if (ca_context_open(made) != CA_SUCCESS) {
      ca_context_destroy(made);
      return nullptr;
    }
    context = made;
    return context;
  }
};

namespace {

class CanberraSound final : public PlayableSound {
 public:
  // `property` is CA_PROP_EVENT_ID or CA_PROP_MEDIA_FILENAME.
  CanberraSound(std::shared_ptr<CanberraEvents> events, const char* property, std::string value)
      : events_(std::move(events)), id_(events_->nextID++), property_(property), value_(std::move(value)) {}

  void play() override {
    std::lock_guard lock(events_->mutex);
    if (ca_context* context = events_->open()) {
      // The outcome is dropped: a sound that cannot play is silence, never an error to report.
      ca_context_play(context, id_, property_, value_.c_str(), nullptr);
    }
  }

  // Reads `context` directly and not through open(), so a stop before the first play does not
  // start libcanberra. The id belongs to the object, so replays share it and one cancel covers
  // them all.
  void stop() override {
    std::lock_guard lock(events_->mutex);
    if (events_->context) ca_context_cancel(events_->context, id_);
  }

 private:
  std::shared_ptr<CanberraEvents> events_;
  std::uint32_t id_;
  // Not copied: the pointer must outlive the sound, as the CA_PROP string literals do.
  const char* property_;
  std::string value_;
};

}  // namespace

struct X11Bell {
  std::string displayName;
  std::mutex mutex;
  xcb_connection_t* connection = nullptr;

  ~X11Bell() {
    if (connection) xcb_disconnect(connection);
  }

  void ring() {
    std::lock_guard lock(mutex);
    // An xcb connection that has failed stays failed, so it is replaced before the bell is rung.
    if (connection && xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      connection = nullptr;
    }
    if (!connection) {
      xcb_connection_t* opened = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
      // xcb_connect reports failure through the returned object, not by null, and that object must
      // still be disconnected to free it.
      if (xcb_connection_has_error(opened)) {
        xcb_disconnect(opened);
        return;
      }
      connection = opened;
    }
    // At the user's base bell volume.
    xcb_bell(connection, 0);
    // xcb only queues the request; without the flush the bell would wait in the buffer.
    xcb_flush(connection);
  }
};

LinuxSoundPlayer::LinuxSoundPlayer(std::string displayName, std::optional<std::filesystem::path> soundFolder)
    : soundFolder_(std::move(soundFolder)),
      events_(std::make_shared<CanberraEvents>()),
      bell_(std::make_unique<X11Bell>()) {
  bell_->displayName = std::move(displayName);
}

LinuxSoundPlayer::~LinuxSoundPlayer() = default;

std::shared_ptr<PlayableSound> LinuxSoundPlayer::resourceSound(std::string_view name) {
  // The name becomes one path component, so "a/b" and "../a" are refused. "chime" is tried as
  // chime.oga, chime.ogg, then chime.wav.
  if (!soundFolder_ || name.empty() || name.find('/') != std::string_view::npos || name.front() == '.') return nullptr;
  for (std::string_view extension : {".oga", ".ogg", ".wav"}) {
    std::filesystem::path file = *soundFolder_ / (std::string(name) + std::string(extension));
    std::error_code error;
    if (std::filesystem::is_regular_file(file, error)) {
      return std::make_shared<CanberraSound>(events_, CA_PROP_MEDIA_FILENAME, file.string());
    }
  }
  return nullptr;
}

std::shared_ptr<PlayableSound> LinuxSoundPlayer::systemSound(std::string_view name) {
  auto event = themeEvent(name);
  if (!event) return nullptr;
  return std::make_shared<CanberraSound>(events_, CA_PROP_EVENT_ID, std::string(*event));
}

void LinuxSoundPlayer::beep() { bell_->ring(); }

std::optional<std::filesystem::path> LinuxSoundPlayer::soundFolderBeside(const std::filesystem::path& executable) {
  // The first parent_path() drops the program's name, the second its folder: "/usr/bin/app" gives
  // "/usr".
  std::filesystem::path folder = executable.parent_path().parent_path() / QUILLMERE_SOUND_FOLDER;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return std::nullopt;
  return folder;
}

std::optional<std::string_view> LinuxSoundPlayer::themeEvent(std::string_view systemSoundName) {
  for (const auto& [name, event] : kThemeEvents) {
    if (name == systemSoundName) return event;
  }
  return std::nullopt;
}

}  // namespace quillmere
