/*
 * Defines what the host tells clients about itself: its current state, its identity and abilities,
 * the loss of a streamed window, and the reason for a disconnect. The structs are plain values;
 * each one's jsonFields() table drives both reading and writing, and the defaulted equality
 * compares every member. Enum values travel as the names listed in their EnumCases specialization.
 */
#pragma once

#include <array>
#include <optional>
#include <string>
#include <tuple>

#include "base/Date.h"
#include "base/Json.h"
#include "base/JsonFields.h"
#include "base/Result.h"

namespace quillmere {

// Lock, input and display state of the host as clients see it.
struct RemoteHostSessionStatusMessage {
  bool isScreenLocked = false;
  // With the defaults, a fresh status claims an unlocked screen and awake displays but no input,
  // so input has to be switched on explicitly.
  bool inputAvailable = false;
  bool displaysAsleep = false;
  std::optional<std::string> message;

  // A present message never equals an absent one; the coordinator publishes only on a change.
  bool operator==(const RemoteHostSessionStatusMessage&) const = default;
  static auto jsonFields() {
    // The third argument gives displaysAsleep a fallback of false, so JSON without that key can
    // still be read; the other two flags have no such fallback.
    return std::tuple{jsonField("isScreenLocked", &RemoteHostSessionStatusMessage::isScreenLocked),
                      jsonField("inputAvailable", &RemoteHostSessionStatusMessage::inputAvailable),
                      jsonField("displaysAsleep", &RemoteHostSessionStatusMessage::displaysAsleep, false),
                      jsonField("message", &RemoteHostSessionStatusMessage::message)};
  }
};

// Who the host is and what it offers; sent once after authentication.
struct RemoteHostInfoMessage {
  std::string displayName;
  std::string hostName;
  std::optional<std::string> modelIdentifier;
  std::string symbolName;
  // The optional flags have three states: an absent value is distinct from false, also in
  // comparisons, so test for presence before reading the value.
  std::optional<bool> supportsWindowResize;
  std::optional<bool> supportsAppLaunch;
  std::optional<bool> supportsDeviceControls;
  std::optional<bool> supportsHandoff;
  std::optional<std::string> handoffShortcut;

  bool operator==(const RemoteHostInfoMessage&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("displayName", &RemoteHostInfoMessage::displayName),
                      jsonField("hostName", &RemoteHostInfoMessage::hostName),
                      jsonField("modelIdentifier", &RemoteHostInfoMessage::modelIdentifier),
                      jsonField("symbolName", &RemoteHostInfoMessage::symbolName),
                      jsonField("supportsWindowResize", &RemoteHostInfoMessage::supportsWindowResize),
                      jsonField("supportsAppLaunch", &RemoteHostInfoMessage::supportsAppLaunch),
                      jsonField("supportsDeviceControls", &RemoteHostInfoMessage::supportsDeviceControls),
                      jsonField("supportsHandoff", &RemoteHostInfoMessage::supportsHandoff),
                      jsonField("handoffShortcut", &RemoteHostInfoMessage::handoffShortcut)};
  }
};

// The streamed window went away or was replaced.
struct RemoteStreamInterruptionMessage {
  // Keep the enumerators in the same order as the names in EnumCases below; a new reason needs an
  // entry in both.
  enum class Reason { appClosed, windowChanged };

  // Selects how startedAt is represented in JSON. It is handed to jsonDateField for reading and
  // writing alike, so changing it changes the wire format.
  static constexpr DateForm kDateForm = DateForm::referenceSeconds;

  Reason reason = Reason::appClosed;
  std::string appName;
  std::optional<std::string> windowTitle;
  std::optional<std::string> appBundleIdentifier;
  Date startedAt;

  bool operator==(const RemoteStreamInterruptionMessage&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("reason", &RemoteStreamInterruptionMessage::reason),
                      jsonField("appName", &RemoteStreamInterruptionMessage::appName),
                      jsonField("windowTitle", &RemoteStreamInterruptionMessage::windowTitle),
                      jsonField("appBundleIdentifier", &RemoteStreamInterruptionMessage::appBundleIdentifier),
                      jsonDateField("startedAt", &RemoteStreamInterruptionMessage::startedAt, kDateForm)};
  }
};

template <>
struct EnumCases<RemoteStreamInterruptionMessage::Reason> {
  // Positions match the enumerator values: windowChanged has value 1 and its name stands at index
  // 1.
  static constexpr std::array names{"appClosed", "windowChanged"};
};

// The last message a connection receives before the host closes it.
struct RemoteHostDisconnectMessage {
  std::string message;

  bool operator==(const RemoteHostDisconnectMessage&) const = default;
  static auto jsonFields() { return std::tuple{jsonField("message", &RemoteHostDisconnectMessage::message)}; }
};

}  // namespace quillmere
