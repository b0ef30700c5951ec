#include "protocol/UnlockMessages.h"

namespace quillmere {

Result<RemoteUnlockRequestMessage, DecodeError> RemoteUnlockRequestMessage::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteUnlockRequestMessage");
  RemoteUnlockRequestMessage v;
  // Read in place: a std::string copy of the password would be freed without being wiped.
  if (const Json* password = r.find("password"); !password) {
    r.fail("password: missing");
  } else if (!password->is_string()) {
    r.fail("password: expected text");
  } else {
    v.password = SecretString(password->get_ref<const std::string&>());
  }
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
