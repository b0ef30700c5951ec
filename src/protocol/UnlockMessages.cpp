#include "protocol/UnlockMessages.h"

namespace quillmere {

Result<RemoteUnlockRequestMessage, DecodeError> RemoteUnlockRequestMessage::fromJson(JsonRef json) {
  ObjectReader r(json, "RemoteUnlockRequestMessage");
  RemoteUnlockRequestMessage v;
  // Straight into wiped memory: a std::string copy would be freed without being wiped.
  v.password = r.required<SecretString>("password");
  v.sequenceNumber = r.required<std::uint64_t>("sequenceNumber");
  return r.finish(std::move(v));
}

Json RemoteUnlockRequestMessage::toJson() const {
  return ObjectWriter()
      .set("password", std::string(password.reveal()))
      .set("sequenceNumber", sequenceNumber)
      .build();
}

Result<RemoteUnlockResultMessage, DecodeError> RemoteUnlockResultMessage::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteUnlockResultMessage");
  RemoteUnlockResultMessage v;
  v.status = r.required<Status>("status");
  v.message = r.required<std::string>("message");
  v.sequenceNumber = r.optional<std::uint64_t>("sequenceNumber");
  return r.finish(std::move(v));
}

Json RemoteUnlockResultMessage::toJson() const {
  return ObjectWriter()
      .set("status", status)
      .set("message", message)
      .setOptional("sequenceNumber", sequenceNumber)
      .build();
}

}  // namespace quillmere
