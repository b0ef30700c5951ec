#pragma once

// Each kind of control message decoded into a struct of its own, holding only what that kind
// reads, so that the host's dispatcher is a visit over the types; and what the host does around
// each kind beside handling it. Only the host and the control services that carry the commands out
// include this: a kind added here recompiles them, not every reader of the wire record.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/ControlHandler.h"
#include "protocol/RemoteControlMessage.h"

namespace quillmere {

// Every struct lists the kinds it stands for in `kinds` (each kind has exactly one struct) and reads
// them in `from`, member by member with designated initialisers, so that two members of one type
// cannot be swapped silently; a struct without `from` reads nothing.
namespace control {

using Kind = RemoteControlMessage::Kind;

// Pointer, scroll and key input, with what the input path reads of it; the input path carries
// these out in the order they came.
struct Input {
  static constexpr std::array kinds{Kind::pointerDown, Kind::pointerMove, Kind::pointerUp, Kind::scroll,
                                    Kind::textInput,   Kind::keyPress,    Kind::keyChord};
  // One of `kinds`; or pasteText for the paste chord the host presses once a phone's text is on
  // the clipboard.
  Kind kind = Kind::pointerDown;
  double normalizedX = 0;
  double normalizedY = 0;
  std::uint64_t sequenceNumber = 0;
  std::optional<std::string> text;
  std::optional<RemoteControlMessage::Key> key;
  // No list and an empty one both mean no modifiers.
  std::vector<RemoteControlMessage::Modifier> modifiers;
  double scrollDeltaX = 0;
  double scrollDeltaY = 0;
  // The text may be a megabyte: moved, not copied.
  static Input from(RemoteControlMessage message);
  // As RemoteControlMessage::chordCharacter.
  std::optional<std::string> chordCharacter() const;
  bool operator==(const Input&) const = default;
};

struct RequestWindowList {
  static constexpr std::array kinds{Kind::requestWindowList};
  bool operator==(const RequestWindowList&) const = default;
};

struct SelectWindow {
  static constexpr std::array kinds{Kind::selectWindow};
  std::optional<std::uint32_t> windowID;
  static SelectWindow from(const RemoteControlMessage& message) { return {.windowID = message.windowID}; }
  bool operator==(const SelectWindow&) const = default;
};

struct StartStream {
  static constexpr std::array kinds{Kind::startStream};
  RemoteControlMessage::NetworkProfile networkProfile = RemoteControlMessage::NetworkProfile::standard;
  static StartStream from(const RemoteControlMessage& message) {
    return {.networkProfile = message.effectiveNetworkProfile()};
  }
  bool operator==(const StartStream&) const = default;
};

// Answered by the stream server itself.
struct RequestKeyFrame {
  static constexpr std::array kinds{Kind::requestKeyFrame};
  bool operator==(const RequestKeyFrame&) const = default;
};

struct RequestMenuTree {
  static constexpr std::array kinds{Kind::requestMenuTree};
  bool operator==(const RequestMenuTree&) const = default;
};

struct PerformMenuItem {
  static constexpr std::array kinds{Kind::performMenuItem};
  std::optional<std::string> menuItemID;
  std::optional<std::uint64_t> menuGeneration;
  static PerformMenuItem from(const RemoteControlMessage& message) {
    return {.menuItemID = message.menuItemID, .menuGeneration = message.menuGeneration};
  }
  bool operator==(const PerformMenuItem&) const = default;
};

struct RequestFocusedInput {
  static constexpr std::array kinds{Kind::requestFocusedInput};
  bool operator==(const RequestFocusedInput&) const = default;
};

struct PasteText {
  static constexpr std::array kinds{Kind::pasteText};
  std::optional<std::string> text;
  std::uint64_t sequenceNumber = 0;
  // The text may be a megabyte: moved, not copied.
  static PasteText from(RemoteControlMessage message) {
    return {.text = std::move(message.text), .sequenceNumber = message.sequenceNumber};
  }
  bool operator==(const PasteText&) const = default;
};

struct RotateSimulator {
  static constexpr std::array kinds{Kind::rotateSimulator};
  std::optional<RemoteControlMessage::SimulatorRotationDirection> direction;
  std::uint64_t sequenceNumber = 0;
  static RotateSimulator from(const RemoteControlMessage& message) {
    return {.direction = message.simulatorRotation, .sequenceNumber = message.sequenceNumber};
  }
  bool operator==(const RotateSimulator&) const = default;
};

struct WakeDisplay {
  static constexpr std::array kinds{Kind::wakeDisplay};
  bool operator==(const WakeDisplay&) const = default;
};

struct ResizeWindow {
  static constexpr std::array kinds{Kind::resizeWindow};
  // (width, height), both greater than 0; nothing otherwise.
  std::optional<std::pair<double, double>> scales;
  std::optional<bool> rememberWindowSize;
  static ResizeWindow from(const RemoteControlMessage& message) {
    return {.scales = message.resizeScales(), .rememberWindowSize = message.rememberWindowSize};
  }
  bool operator==(const ResizeWindow&) const = default;
};

struct RestoreWindowSize {
  static constexpr std::array kinds{Kind::restoreWindowSize};
  bool operator==(const RestoreWindowSize&) const = default;
};

struct SearchInstalledApps {
  static constexpr std::array kinds{Kind::searchInstalledApps};
  std::string query;
  std::uint64_t sequenceNumber = 0;
  static SearchInstalledApps from(const RemoteControlMessage& message) {
    return {.query = message.searchQuery(), .sequenceNumber = message.sequenceNumber};
  }
  bool operator==(const SearchInstalledApps&) const = default;
};

struct LaunchApp {
  static constexpr std::array kinds{Kind::launchApp};
  std::optional<std::string> bundleIdentifier;
  std::uint64_t sequenceNumber = 0;
  static LaunchApp from(const RemoteControlMessage& message) {
    return {.bundleIdentifier = message.bundleIdentifier, .sequenceNumber = message.sequenceNumber};
  }
  bool operator==(const LaunchApp&) const = default;
};

// Answered by the stream server itself.
struct ResolveHandoff {
  static constexpr std::array kinds{Kind::resolveHandoff};
  std::optional<std::string> handoffToken;
  static ResolveHandoff from(const RemoteControlMessage& message) { return {.handoffToken = message.handoffToken}; }
  bool operator==(const ResolveHandoff&) const = default;
};

struct RequestDeviceControls {
  static constexpr std::array kinds{Kind::requestDeviceControls};
  bool operator==(const RequestDeviceControls&) const = default;
};

struct PerformDeviceAction {
  static constexpr std::array kinds{Kind::performDeviceAction};
  std::optional<std::int64_t> deviceActionIndex;
  std::optional<std::string> deviceActionLabel;
  std::optional<std::uint64_t> deviceControlsGeneration;
  static PerformDeviceAction from(const RemoteControlMessage& message) {
    return {.deviceActionIndex = message.deviceActionIndex,
            .deviceActionLabel = message.deviceActionLabel,
            .deviceControlsGeneration = message.deviceControlsGeneration};
  }
  bool operator==(const PerformDeviceAction&) const = default;
};

struct SelectDevice {
  static constexpr std::array kinds{Kind::selectDevice};
  std::optional<std::uint32_t> windowID;
  std::optional<std::string> deviceIdentifier;
  static SelectDevice from(const RemoteControlMessage& message) {
    return {.windowID = message.windowID, .deviceIdentifier = message.deviceIdentifier};
  }
  bool operator==(const SelectDevice&) const = default;
};

using Command = std::variant<Input, RequestWindowList, SelectWindow, StartStream, RequestKeyFrame, RequestMenuTree,
                             PerformMenuItem, RequestFocusedInput, PasteText, RotateSimulator, WakeDisplay,
                             ResizeWindow, RestoreWindowSize, SearchInstalledApps, LaunchApp, ResolveHandoff,
                             RequestDeviceControls, PerformDeviceAction, SelectDevice>;

// The struct of the message's kind, with what that kind reads of it.
Command decode(RemoteControlMessage message);

}  // namespace control

// What the host does around each kind of control message, beside handling it: whether it passes
// the gate while the session is locked, and what it reads again afterwards. A kind added to
// RemoteControlMessage::Kind without its row here does not compile.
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
