#pragma once

// What the host does around each kind of control message, beside handling it: whether it passes
// the gate while the session is locked, and what it reads again afterwards. A kind added to
// RemoteControlMessage::Kind without its row here does not compile.

#include "protocol/RemoteControlMessage.h"

namespace quillmere {

struct ControlKindRule {
  // Viewing, not input: it passes while the screen is locked.
  bool passesLockedGate = false;
  // The focused input may have changed: it is read again shortly after.
  bool rechecksFocusedInput = false;
  // A copy or cut chord of this kind changes the clipboard: it is read again shortly after.
  bool rechecksClipboard = false;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
constexpr ControlKindRule controlKindRule(RemoteControlMessage::Kind kind) {
  using Kind = RemoteControlMessage::Kind;
  switch (kind) {
    case Kind::pointerDown:
      return {};
    case Kind::pointerMove:
      return {};
    case Kind::pointerUp:
      return {.rechecksFocusedInput = true};
    case Kind::scroll:
      return {};
    case Kind::textInput:
      return {.rechecksFocusedInput = true};
    case Kind::keyPress:
      return {.rechecksFocusedInput = true};
    case Kind::keyChord:
      return {.rechecksFocusedInput = true, .rechecksClipboard = true};
    case Kind::requestWindowList:
      return {.passesLockedGate = true};
    case Kind::selectWindow:
      return {.passesLockedGate = true};
    case Kind::startStream:
      return {.passesLockedGate = true};
    case Kind::requestKeyFrame:
      return {.passesLockedGate = true};
    case Kind::requestMenuTree:
      return {};
    case Kind::performMenuItem:
      return {};
    case Kind::requestFocusedInput:
      return {};
    case Kind::pasteText:
      return {.rechecksFocusedInput = true};
    case Kind::rotateSimulator:
      return {};
    case Kind::wakeDisplay:
      return {.passesLockedGate = true};
    case Kind::resizeWindow:
      return {};
    case Kind::restoreWindowSize:
      return {};
    case Kind::searchInstalledApps:
      return {};
    case Kind::launchApp:
      return {};
    case Kind::resolveHandoff:
      return {.passesLockedGate = true};
    case Kind::requestDeviceControls:
      return {};
    case Kind::performDeviceAction:
      return {};
    case Kind::selectDevice:
      return {};
  }
  return {};
}
#pragma GCC diagnostic pop

}  // namespace quillmere
