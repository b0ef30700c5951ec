/*
 * Holds the toolbar of a device-tool window as plain values that can be compared and turned into
 * JSON. A message ties a list of actions to one window and a generation number, and each struct's
 * jsonFields() table pairs the wire keys with the members for reading and writing alike.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/Bytes.h"
#include "base/Json.h"
#include "base/JsonFields.h"
#include "base/Result.h"

namespace quillmere {

// One toolbar control of a device-tool window; identified by its index.
struct RemoteDeviceAction {
  std::int64_t index = 0;
  std::string label;
  std::optional<std::string> symbolName;
  // Optional independently of symbolName: the type allows both, either or neither, so a reader has
  // to handle all of these cases.
  std::optional<Bytes> glyphPNGData;
  std::optional<double> glyphScale;
  std::int64_t group = 0;

  bool operator==(const RemoteDeviceAction&) const = default;
  static auto jsonFields() {
    // The keys are string literals, so renaming a member leaves the JSON unchanged, while editing
    // a key changes the wire format.
    return std::tuple{jsonField("index", &RemoteDeviceAction::index),
                      jsonField("label", &RemoteDeviceAction::label),
                      jsonField("symbolName", &RemoteDeviceAction::symbolName),
                      jsonField("glyphPNGData", &RemoteDeviceAction::glyphPNGData),
                      jsonField("glyphScale", &RemoteDeviceAction::glyphScale),
                      jsonField("group", &RemoteDeviceAction::group)};
  }
};

// The toolbar controls of the selected device-tool window, in toolbar order.
struct RemoteDeviceControlsMessage {
  std::uint32_t windowID = 0;
  std::uint64_t generation = 0;
  std::vector<RemoteDeviceAction> actions;

  // Generation and action order both count: the same actions under a new generation, or in another
  // order, compare unequal.
  bool operator==(const RemoteDeviceControlsMessage&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("windowID", &RemoteDeviceControlsMessage::windowID),
                      jsonField("generation", &RemoteDeviceControlsMessage::generation),
                      jsonField("actions", &RemoteDeviceControlsMessage::actions)};
  }
};

}  // namespace quillmere
