#pragma once

#include <array>
#include <optional>
#include <string>

#include "base/Date.h"
#include "base/Json.h"
#include "base/Result.h"

namespace quillmere {

// Lock, input and display state of the host as clients see it.
struct RemoteHostSessionStatusMessage {
  bool isScreenLocked = false;
  bool inputAvailable = false;
  bool displaysAsleep = false;
  std::optional<std::string> message;

  // A present message never equals an absent one; the coordinator publishes only on a change.
  bool operator==(const RemoteHostSessionStatusMessage&) const = default;
  static Result<RemoteHostSessionStatusMessage, DecodeError> fromJson(const Json& json);
  Json toJson() const;
};

// Who the host is and what it offers; sent once after authentication.
struct RemoteHostInfoMessage {
  std::string displayName;
  std::string hostName;
  std::optional<std::string> modelIdentifier;
  std::string symbolName;
  std::optional<bool> supportsWindowResize;
  std::optional<bool> supportsAppLaunch;
  std::optional<bool> supportsDeviceControls;
  std::optional<bool> supportsHandoff;
  std::optional<std::string> handoffShortcut;

  bool operator==(const RemoteHostInfoMessage&) const = default;
  static Result<RemoteHostInfoMessage, DecodeError> fromJson(const Json& json);
  Json toJson() const;
};

// The streamed window went away or was replaced.
struct RemoteStreamInterruptionMessage {
  enum class Reason { appClosed, windowChanged };

  static constexpr DateForm kDateForm = DateForm::referenceSeconds;

  Reason reason = Reason::appClosed;
  std::string appName;
  std::optional<std::string> windowTitle;
  std::optional<std::string> appBundleIdentifier;
  Date startedAt;

  bool operator==(const RemoteStreamInterruptionMessage&) const = default;
  static Result<RemoteStreamInterruptionMessage, DecodeError> fromJson(const Json& json);
  Json toJson() const;
};

template <>
struct EnumCases<RemoteStreamInterruptionMessage::Reason> {
  static constexpr std::array names{"appClosed", "windowChanged"};
};

// The last message a connection receives before the host closes it.
struct RemoteHostDisconnectMessage {
  std::string message;

  bool operator==(const RemoteHostDisconnectMessage&) const = default;
  static Result<RemoteHostDisconnectMessage, DecodeError> fromJson(const Json& json);
  Json toJson() const;
};

}  // namespace quillmere
