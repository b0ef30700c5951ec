#pragma once

// Hot keys on an X11 display: each combination is a passive key grab on the root window, made
// for every state of Caps Lock and Num Lock so that the locks do not get in the way. Command is
// Super (Mod4), option is Alt (Mod1); key codes go through the X11 key-code table.
//
// A grab that another client holds (BadAccess) is reported as `alreadyTaken`, after the grabs
// already made for the other lock states are released again. Other refusals are `failed` with the
// X error code, or with one of the negative statuses below.
//
// The display connection is the registry's own; its events are read on a thread of the registry,
// which posts each press to the main executor. A press is the key going down; the repeats of a key
// held down, and its other lock-state grabs, add nothing.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/HotKeyRegistry.h"

namespace quillmere {

// Tells the presses of keys from their auto-repeats, one key event at a time. With detectable
// auto-repeat (asked of XKB) a held key sends more presses and one release at the end; without it
// every repeat is a release and a press that share one timestamp.
class X11KeyPressFilter {
 public:
  explicit X11KeyPressFilter(bool detectableAutoRepeat) : detectableAutoRepeat_(detectableAutoRepeat) {}

  // True for the press of a key that was up; false for repeats and for releases.
  bool isNewPress(bool press, std::uint8_t keyCode, std::uint32_t time);

 private:
  struct KeyState {
    bool down = false;
    bool released = false;
    std::uint32_t releaseTime = 0;
  };

  bool detectableAutoRepeat_;
  std::array<KeyState, 256> keys_{};
};

class X11HotKeyRegistry final : public HotKeyRegistry {
 public:
  // No connection to the display (it could not be opened, or it was lost).
  static constexpr std::int32_t kStatusNoDisplay = -1;
  // The virtual key code has no X key code.
  static constexpr std::int32_t kStatusNoKeyCode = -2;

  // `displayName` as for XOpenDisplay; empty means $DISPLAY. A display that cannot be opened
  // makes every registration fail with kStatusNoDisplay.
  explicit X11HotKeyRegistry(std::shared_ptr<Executor> mainExecutor, std::string displayName = {});
  ~X11HotKeyRegistry() override;

  X11HotKeyRegistry(const X11HotKeyRegistry&) = delete;
  X11HotKeyRegistry& operator=(const X11HotKeyRegistry&) = delete;

  Result<HotKeyID, HotKeyRegistryError> registerHotKey(std::uint32_t virtualKey, std::uint32_t modifiers,
                                                       std::function<void()> action) override;
  void unregisterHotKey(HotKeyID id) override;

 private:
  struct Core;
  std::unique_ptr<Core> core_;
};

}  // namespace quillmere
