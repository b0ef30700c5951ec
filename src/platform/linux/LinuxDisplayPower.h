#pragma once

// Display power on a Linux X11 desktop.
// - A hold is an inhibition of the desktop's screen saver on the session bus
//   (org.freedesktop.ScreenSaver), whose cookie is the hold's id; where no screen-saver service
//   takes it, the X server's screen saver is suspended instead (MIT-SCREEN-SAVER), which also
//   keeps DPMS from switching the monitors off.
// - User activity resets the X screen saver, as input does, and switches DPMS monitors back on.
// - The online displays are the RandR monitors, the primary one first; they are asleep while
//   DPMS has switched the monitors off (DPMS covers every monitor of the X screen at once).
// - Keeping the whole computer awake belongs to the login manager: activities go to the functions
//   given, and are refused without them.
//
// Any thread. Calls on the bus wait at most busTimeout for an answer.

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/DisplayPower.h"
#include "platform/linux/X11Desktop.h"

typedef struct _GDBusConnection GDBusConnection;

namespace quillmere {

class LinuxDisplayPower final : public DisplayPower {
 public:
  static constexpr int busTimeoutMilliseconds = 2000;
  static constexpr const char* applicationName = "Quillmere";

  struct Configuration {
    // The desktop whose monitors are the displays; without one no display can be read.
    std::shared_ptr<X11Desktop> desktop{};
    // The X display whose screen saver and DPMS are driven ($DISPLAY when empty); set `useX` false
    // to drive none.
    std::string displayName{};
    bool useX = true;
    // The bus of the screen-saver service; the user's session bus when empty.
    std::string sessionBusAddress{};
    std::function<std::optional<std::uint64_t>(std::string_view reason)> beginActivity{};
    std::function<void(std::uint64_t activityID)> endActivity{};
  };

  explicit LinuxDisplayPower(Configuration configuration);
  ~LinuxDisplayPower() override;
  LinuxDisplayPower(const LinuxDisplayPower&) = delete;
  LinuxDisplayPower& operator=(const LinuxDisplayPower&) = delete;

  std::optional<std::uint32_t> holdDisplayAwake(std::string_view name) override;
  void releaseDisplayAwake(std::uint32_t holdID) override;
  bool declareUserActivity(std::string_view name) override;
  std::optional<std::vector<OnlineDisplay>> onlineDisplays() override;
  std::optional<std::uint64_t> beginActivity(std::string_view reason) override;
  void endActivity(std::uint64_t activityID) override;

 private:
  enum class HoldKind { inhibition, suspension };

  // Under mutex_.
  GDBusConnection* bus();
  std::optional<std::uint32_t> inhibit(std::string_view name);
  void unInhibit(std::uint32_t cookie);
  bool setSuspended(bool suspended);
  // Whether DPMS has switched the monitors off; nothing when the server has no DPMS.
  std::optional<bool> monitorsOff();

  Configuration configuration_;
  std::mutex mutex_;
  xcb_connection_t* x_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  bool hasScreenSaverExtension_ = false;
  bool hasDPMS_ = false;
  GDBusConnection* bus_ = nullptr;
  std::map<std::uint32_t, HoldKind> holds_;
};

}  // namespace quillmere
