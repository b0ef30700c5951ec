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
#include <vector>

#include "base/Json.h"
#include "base/JsonFields.h"
#include "base/Result.h"
#include "protocol/RemoteControlValues.h"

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

  // The values other records name too, under the names the message has always given them.
  using Key = RemoteKey;
  using Modifier = RemoteModifier;
  using ScrollPhase = RemoteScrollPhase;
  using NetworkProfile = RemoteNetworkProfile;
  using SimulatorRotationDirection = quillmere::SimulatorRotationDirection;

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
  static constexpr bool sentByClients = true;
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
  static std::optional<std::string> chordCharacterOf(const std::optional<Key>& key,
                                                     const std::optional<std::string>& text);
  // `startStream` without a profile starts as `standard`.
  NetworkProfile effectiveNetworkProfile() const { return networkProfile.value_or(NetworkProfile::standard); }
  // `resizeWindow` acts only when both factors are present and greater than 0: (width, height).
  std::optional<std::pair<double, double>> resizeScales() const;
  // `searchInstalledApps`: the query trimmed of white space and newlines; no text reads as "".
  std::string searchQuery() const;
};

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

static_assert(EnumCases<RemoteControlMessage::Kind>::names.size() ==
              static_cast<std::size_t>(RemoteControlMessage::Kind::selectDevice) + 1);

}  // namespace quillmere
