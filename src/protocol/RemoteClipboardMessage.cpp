#include "protocol/RemoteClipboardMessage.h"

namespace quillmere {

Result<RemoteClipboardMessage, DecodeError> RemoteClipboardMessage::fromJson(JsonRef json) {
  ObjectReader r(json, "RemoteClipboardMessage");
  RemoteClipboardMessage v;
  v.kind = r.required<ContentKind>("kind");
  v.text = r.required<std::string>("text");
  v.sequenceNumber = r.required<std::uint64_t>("sequenceNumber");
  return r.finish(std::move(v));
}

Json RemoteClipboardMessage::toJson() const {
  return ObjectWriter().set("kind", kind).set("text", text).set("sequenceNumber", sequenceNumber).build();
}

}  // namespace quillmere
