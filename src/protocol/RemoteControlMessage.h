#pragma once

// Every input and request an authenticated client sends: one flat record discriminated by `kind`.
// Each kind reads only its own fields and ignores the rest; a message that lacks the fields its
// kind needs still decodes, and the host then does nothing for it. The record holds no date.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/Json.h"
#include "base/JsonFields.h"
#include "base/Result.h"

namespace quillmere {

struct RemoteControlMessage {
  enum class Kind {
    pointerDown,
    pointerMove,
    pointerUp,
    scroll,
    textInput,
    keyPress,
    keyChord,
    requestWindowList,
    selectWindow,
    startStream,
    requestKeyFrame,
    requestMenuTree,
    performMenuItem,
    requestFocusedInput,
    pasteText,
    rotateSimulator,
    wakeDisplay,
    resizeWindow,
    restoreWindowSize,
    searchInstalledApps,
    launchApp,
    resolveHandoff,
    requestDeviceControls,
    performDeviceAction,
    selectDevice,
  };

  enum class Key { deleteBackward, returnKey, tab, escape, leftArrow, rightArrow, upArrow, downArrow };

  enum class Modifier { shift, control, option, command };

  enum class ScrollPhase { began, changed, ended, cancelled, momentumBegan, momentumChanged, momentumEnded };

  enum class NetworkProfile { standard, cellular };

  enum class SimulatorRotationDirection { left, right };

  // Points: the largest scroll one message makes on each axis.
  static constexpr double maximumScrollDelta = 320;

  Kind kind = Kind::requestWindowList;
  double normalizedX = 0;
  double normalizedY = 0;
  std::uint64_t sequenceNumber = 0;
  std::optional<std::string> text;
  std::optional<Key> key;
  std::optional<std::vector<Modifier>> modifiers;
  std::optional<std::uint32_t> windowID;
  double scrollDeltaX = 0;
  double scrollDeltaY = 0;
  std::optional<ScrollPhase> scrollPhase;
  std::optional<std::string> menuItemID;
  std::optional<std::uint64_t> menuGeneration;
  std::optional<NetworkProfile> networkProfile;
  std::optional<SimulatorRotationDirection> simulatorRotation;
  std::optional<double> windowWidthScale;
  std::optional<double> windowHeightScale;
  std::optional<bool> rememberWindowSize;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> handoffToken;
  std::optional<std::int64_t> deviceActionIndex;
  std::optional<std::uint64_t> deviceControlsGeneration;
  std::optional<std::string> deviceActionLabel;
  std::optional<std::string> deviceIdentifier;

  bool operator==(const RemoteControlMessage&) const = default;
  static Result<RemoteControlMessage, DecodeError> fromJson(JsonRef json);
  Json toJson() const;
  static auto jsonFields() {
    return std::tuple{jsonField("kind", &RemoteControlMessage::kind),
                      jsonField("normalizedX", &RemoteControlMessage::normalizedX),
                      jsonField("normalizedY", &RemoteControlMessage::normalizedY),
                      jsonField("sequenceNumber", &RemoteControlMessage::sequenceNumber),
                      jsonField("text", &RemoteControlMessage::text),
                      jsonField("key", &RemoteControlMessage::key),
                      jsonField("modifiers", &RemoteControlMessage::modifiers),
                      jsonField("windowID", &RemoteControlMessage::windowID),
                      jsonField("scrollDeltaX", &RemoteControlMessage::scrollDeltaX),
                      jsonField("scrollDeltaY", &RemoteControlMessage::scrollDeltaY),
                      jsonField("scrollPhase", &RemoteControlMessage::scrollPhase),
                      jsonField("menuItemID", &RemoteControlMessage::menuItemID),
                      jsonField("menuGeneration", &RemoteControlMessage::menuGeneration),
                      jsonField("networkProfile", &RemoteControlMessage::networkProfile),
                      jsonField("simulatorRotation", &RemoteControlMessage::simulatorRotation),
                      jsonField("windowWidthScale", &RemoteControlMessage::windowWidthScale),
                      jsonField("windowHeightScale", &RemoteControlMessage::windowHeightScale),
                      jsonField("rememberWindowSize", &RemoteControlMessage::rememberWindowSize),
                      jsonField("bundleIdentifier", &RemoteControlMessage::bundleIdentifier),
                      jsonField("handoffToken", &RemoteControlMessage::handoffToken),
                      jsonField("deviceActionIndex", &RemoteControlMessage::deviceActionIndex),
                      jsonField("deviceControlsGeneration", &RemoteControlMessage::deviceControlsGeneration),
                      jsonField("deviceActionLabel", &RemoteControlMessage::deviceActionLabel),
                      jsonField("deviceIdentifier", &RemoteControlMessage::deviceIdentifier)};
  }

  // The chords the host builds for its own input injection (paste, rotation fallback). An empty
  // modifier list is stored as no list, so these never carry [].
  static RemoteControlMessage makeTextChord(std::string text, const std::vector<Modifier>& modifiers,
                                            std::uint64_t sequenceNumber);
  static RemoteControlMessage makeKeyChord(Key key, const std::vector<Modifier>& modifiers,
                                           std::uint64_t sequenceNumber);

  // How the kinds read their fields, so that every handler agrees.

  // No list and an empty list both mean no modifiers.
  std::vector<Modifier> modifierList() const { return modifiers.value_or(std::vector<Modifier>{}); }
  // A `keyChord` without `key` presses the one character of `text`; nothing when the text is not
  // exactly one character (one extended grapheme cluster: a flag or a letter with its marks is one).
  std::optional<std::string> chordCharacter() const;
  // `startStream` without a profile starts as `standard`.
  NetworkProfile effectiveNetworkProfile() const { return networkProfile.value_or(NetworkProfile::standard); }
  // `resizeWindow` acts only when both factors are present and greater than 0: (width, height).
  std::optional<std::pair<double, double>> resizeScales() const;
  // `searchInstalledApps`: the query trimmed of white space and newlines; no text reads as "".
  std::string searchQuery() const;
};

// Each kind of control message decoded into a struct of its own, holding only what that kind
// reads, so that the host's dispatcher is a visit over the types. Every struct lists the kinds it
// stands for in `kinds` (each kind has exactly one struct) and reads them in `from`; a struct
// without `from` reads nothing.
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
  static SelectWindow from(const RemoteControlMessage& message) { return {message.windowID}; }
  bool operator==(const SelectWindow&) const = default;
};

struct StartStream {
  static constexpr std::array kinds{Kind::startStream};
  RemoteControlMessage::NetworkProfile networkProfile = RemoteControlMessage::NetworkProfile::standard;
  static StartStream from(const RemoteControlMessage& message) { return {message.effectiveNetworkProfile()}; }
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
    return {message.menuItemID, message.menuGeneration};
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
  static PasteText from(RemoteControlMessage message) { return {std::move(message.text), message.sequenceNumber}; }
  bool operator==(const PasteText&) const = default;
};

struct RotateSimulator {
  static constexpr std::array kinds{Kind::rotateSimulator};
  std::optional<RemoteControlMessage::SimulatorRotationDirection> direction;
  std::uint64_t sequenceNumber = 0;
  static RotateSimulator from(const RemoteControlMessage& message) {
    return {message.simulatorRotation, message.sequenceNumber};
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
    return {message.resizeScales(), message.rememberWindowSize};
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
    return {message.searchQuery(), message.sequenceNumber};
  }
  bool operator==(const SearchInstalledApps&) const = default;
};

struct LaunchApp {
  static constexpr std::array kinds{Kind::launchApp};
  std::optional<std::string> bundleIdentifier;
  std::uint64_t sequenceNumber = 0;
  static LaunchApp from(const RemoteControlMessage& message) {
    return {message.bundleIdentifier, message.sequenceNumber};
  }
  bool operator==(const LaunchApp&) const = default;
};

// Answered by the stream server itself.
struct ResolveHandoff {
  static constexpr std::array kinds{Kind::resolveHandoff};
  std::optional<std::string> handoffToken;
  static ResolveHandoff from(const RemoteControlMessage& message) { return {message.handoffToken}; }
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
    return {message.deviceActionIndex, message.deviceActionLabel, message.deviceControlsGeneration};
  }
  bool operator==(const PerformDeviceAction&) const = default;
};

struct SelectDevice {
  static constexpr std::array kinds{Kind::selectDevice};
  std::optional<std::uint32_t> windowID;
  std::optional<std::string> deviceIdentifier;
  static SelectDevice from(const RemoteControlMessage& message) { return {message.windowID, message.deviceIdentifier}; }
  bool operator==(const SelectDevice&) const = default;
};

using Command = std::variant<Input, RequestWindowList, SelectWindow, StartStream, RequestKeyFrame, RequestMenuTree,
                             PerformMenuItem, RequestFocusedInput, PasteText, RotateSimulator, WakeDisplay,
                             ResizeWindow, RestoreWindowSize, SearchInstalledApps, LaunchApp, ResolveHandoff,
                             RequestDeviceControls, PerformDeviceAction, SelectDevice>;

// The struct of the message's kind, with what that kind reads of it.
Command decode(RemoteControlMessage message);

}  // namespace control

// The Mac virtual key code each special key is posted with.
constexpr std::uint16_t virtualKeyCode(RemoteControlMessage::Key key) {
  using Key = RemoteControlMessage::Key;
  switch (key) {
    case Key::deleteBackward:
      return 51;
    case Key::returnKey:
      return 36;
    case Key::tab:
      return 48;
    case Key::escape:
      return 53;
    case Key::leftArrow:
      return 123;
    case Key::rightArrow:
      return 124;
    case Key::upArrow:
      return 126;
    case Key::downArrow:
      return 125;
  }
  return 0;
}

template <>
struct EnumCases<RemoteControlMessage::Kind> {
  static constexpr std::array names{
      "pointerDown",
      "pointerMove",
      "pointerUp",
      "scroll",
      "textInput",
      "keyPress",
      "keyChord",
      "requestWindowList",
      "selectWindow",
      "startStream",
      "requestKeyFrame",
      "requestMenuTree",
      "performMenuItem",
      "requestFocusedInput",
      "pasteText",
      "rotateSimulator",
      "wakeDisplay",
      "resizeWindow",
      "restoreWindowSize",
      "searchInstalledApps",
      "launchApp",
      "resolveHandoff",
      "requestDeviceControls",
      "performDeviceAction",
      "selectDevice",
  };
};

template <>
struct EnumCases<RemoteControlMessage::Key> {
  static constexpr std::array names{"deleteBackward", "returnKey",  "tab",     "escape",
                                    "leftArrow",      "rightArrow", "upArrow", "downArrow"};
};

template <>
struct EnumCases<RemoteControlMessage::Modifier> {
  static constexpr std::array names{"shift", "control", "option", "command"};
};

template <>
struct EnumCases<RemoteControlMessage::ScrollPhase> {
  static constexpr std::array names{"began",         "changed",         "ended",        "cancelled",
                                    "momentumBegan", "momentumChanged", "momentumEnded"};
};

template <>
struct EnumCases<RemoteControlMessage::NetworkProfile> {
  static constexpr std::array names{"standard", "cellular"};
};

template <>
struct EnumCases<RemoteControlMessage::SimulatorRotationDirection> {
  static constexpr std::array names{"left", "right"};
};

static_assert(EnumCases<RemoteControlMessage::Kind>::names.size() ==
              static_cast<std::size_t>(RemoteControlMessage::Kind::selectDevice) + 1);
static_assert(EnumCases<RemoteControlMessage::ScrollPhase>::names.size() ==
              static_cast<std::size_t>(RemoteControlMessage::ScrollPhase::momentumEnded) + 1);

}  // namespace quillmere
