#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/Json.h"
#include "base/JsonFields.h"
#include "base/Result.h"
#include "base/SecretString.h"

namespace quillmere {

// Client to host: the login password to type at the lock screen. The password stays in a
// SecretString from the moment it is read; decoding errors never quote it.
struct RemoteUnlockRequestMessage {
  SecretString password;
  std::uint64_t sequenceNumber = 0;

  bool operator==(const RemoteUnlockRequestMessage&) const = default;
  static constexpr bool sentByClients = true;
  static auto jsonFields() {
    return std::tuple{jsonField("password", &RemoteUnlockRequestMessage::password),
                      jsonField("sequenceNumber", &RemoteUnlockRequestMessage::sequenceNumber)};
  }
};

// Host to client: how an unlock attempt ended.
struct RemoteUnlockResultMessage {
  enum class Status { unlocked, incorrectPassword, wakeFailed, remoteUnlockDisabled, rateLimited, notLocked, failed };

  Status status = Status::failed;
  std::string message;
  std::optional<std::uint64_t> sequenceNumber;

  bool operator==(const RemoteUnlockResultMessage&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("status", &RemoteUnlockResultMessage::status),
                      jsonField("message", &RemoteUnlockResultMessage::message),
                      jsonField("sequenceNumber", &RemoteUnlockResultMessage::sequenceNumber)};
  }
};

template <>
struct EnumCases<RemoteUnlockResultMessage::Status> {
  static constexpr std::array names{"unlocked",    "incorrectPassword", "wakeFailed", "remoteUnlockDisabled",
                                    "rateLimited", "notLocked",         "failed"};
};

}  // namespace quillmere
