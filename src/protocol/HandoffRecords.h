#pragma once

// The away-handoff records: a phone's push registration, the message that registers or withdraws
// it, the answer naming a handed-off window, and the hot key that starts a handoff. None of them
// holds a date.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "base/Json.h"
#include "base/JsonFields.h"
#include "base/Result.h"

namespace quillmere {

struct PushRegistration {
  std::string handle;
  // Base64url signing secret as the phone sent it (trailing "=" optional); never shown or logged.
  std::string secret;

  bool operator==(const PushRegistration&) const = default;
  static constexpr bool sentByClients = true;
  static auto jsonFields() {
    return std::tuple{jsonField("handle", &PushRegistration::handle), jsonField("secret", &PushRegistration::secret)};
  }
};

// The stored form of all registrations: paired-device id to that device's registration, written
// as one JSON object through JsonValue<PushRegistrations>.
using PushRegistrations = std::map<std::string, PushRegistration>;

// No registration means the phone withdraws its registration; it is written as {}.
struct RemotePushRegistrationMessage {
  std::optional<PushRegistration> registration;

  bool operator==(const RemotePushRegistrationMessage&) const = default;
  static constexpr bool sentByClients = true;
  static auto jsonFields() {
    return std::tuple{jsonField("registration", &RemotePushRegistrationMessage::registration)};
  }
};

struct RemoteHandoffTargetMessage {
  std::string token;
  std::optional<std::uint32_t> windowID;
  std::optional<std::string> applicationName;

  bool operator==(const RemoteHandoffTargetMessage&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("token", &RemoteHandoffTargetMessage::token),
                      jsonField("windowID", &RemoteHandoffTargetMessage::windowID),
                      jsonField("applicationName", &RemoteHandoffTargetMessage::applicationName)};
  }
};

struct HandoffShortcut {
  static constexpr std::uint64_t kShiftFlag = 0x20000;
  static constexpr std::uint64_t kControlFlag = 0x40000;
  static constexpr std::uint64_t kOptionFlag = 0x80000;
  static constexpr std::uint64_t kCommandFlag = 0x100000;

  std::uint32_t keyCode = 4;
  std::uint64_t modifierFlags = kControlFlag | kOptionFlag | kCommandFlag;
  std::string keyLabel = "H";

  // Control, option and command with H.
  static HandoffShortcut defaultShortcut() { return {}; }

  bool operator==(const HandoffShortcut&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("keyCode", &HandoffShortcut::keyCode),
                      jsonField("modifierFlags", &HandoffShortcut::modifierFlags),
                      jsonField("keyLabel", &HandoffShortcut::keyLabel)};
  }

  // "⌃⌥⇧⌘" as the flags are set, in that order, then the key label: "⌃⌥⌘H" by default. What
  // phones receive.
  std::string displayString() const;
  // The same as a Linux desktop writes it, for the windows: "Ctrl+Alt+Super+H" by default. The
  // command modifier is the Super key here.
  std::string desktopDisplayString() const;
};

}  // namespace quillmere
