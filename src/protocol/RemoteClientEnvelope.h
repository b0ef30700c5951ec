#pragma once

// The wrapper of every client-to-host message, and the reading of one client body: an envelope
// first, then a bare control message, else nothing the host accepts. Dates inside an envelope
// (a pairing request's) are ISO-8601 text.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/Boxed.h"
#include "base/Json.h"
#include "base/JsonFields.h"
#include "base/Result.h"
#include "protocol/HandoffRecords.h"
#include "protocol/PairingRecords.h"
#include "protocol/RemoteClipboardMessage.h"
#include "protocol/UnlockMessages.h"

namespace quillmere {

struct RemoteControlMessage;

// The envelope's control message is read and written where the message is defined, so that
// writing or comparing an envelope does not need the message's header.
template <>
struct JsonValue<Boxed<RemoteControlMessage>> {
  static bool read(const Json& value, Boxed<RemoteControlMessage>& out, std::string& error);
  static bool read(const ClientJson& value, Boxed<RemoteControlMessage>& out, std::string& error);
  static Json write(const Boxed<RemoteControlMessage>& value);
};

// Decoding does not tie the payloads to the kind: the receiver uses only the payload that `kind`
// names, and answers a missing one itself. Every payload present must decode.
struct RemoteClientEnvelope {
  enum class Kind { pairingRequest, authRequest, control, clipboard, unlockRequest, pushRegistration };

  Kind kind = Kind::control;
  std::optional<PairingRequest> pairingRequest;
  std::optional<PairingAuthRequest> authRequest;
  std::optional<Boxed<RemoteControlMessage>> control;
  std::optional<RemoteClipboardMessage> clipboard;
  std::optional<RemoteUnlockRequestMessage> unlockRequest;
  std::optional<RemotePushRegistrationMessage> pushRegistration;

  bool operator==(const RemoteClientEnvelope&) const = default;
  static constexpr bool sentByClients = true;
  static auto jsonFields() {
    return std::tuple{jsonField("kind", &RemoteClientEnvelope::kind),
                      jsonField("pairingRequest", &RemoteClientEnvelope::pairingRequest),
                      jsonField("authRequest", &RemoteClientEnvelope::authRequest),
                      jsonField("control", &RemoteClientEnvelope::control),
                      jsonField("clipboard", &RemoteClientEnvelope::clipboard),
                      jsonField("unlockRequest", &RemoteClientEnvelope::unlockRequest),
                      jsonField("pushRegistration", &RemoteClientEnvelope::pushRegistration)};
  }
};

template <>
struct EnumCases<RemoteClientEnvelope::Kind> {
  static constexpr std::array names{"pairingRequest", "authRequest",   "control",
                                    "clipboard",      "unlockRequest", "pushRegistration"};
};

// A body that is neither an envelope nor a bare control message. The reason names only record
// and member names, never values from the body.
struct InvalidClientBody {
  std::string reason;
  bool operator==(const InvalidClientBody&) const = default;
};

using ClientBody = std::variant<RemoteClientEnvelope, RemoteControlMessage, InvalidClientBody>;

// What one client body is. Whether a bare control message is acceptable (only from an
// authenticated connection) is the caller's decision. The body is parsed as ClientJson, so no
// copy of its text (an unlock request carries a password) stays behind in freed memory.
ClientBody classifyClientBody(std::string_view body) noexcept;

}  // namespace quillmere
