#include "protocol/FocusedInputMessages.h"

namespace quillmere {

Result<RemoteFocusedInputMessage, DecodeError> RemoteFocusedInputMessage::fromJson(const Json& json) {
  ObjectReader r(json, "RemoteFocusedInputMessage");
  RemoteFocusedInputMessage v;
  v.windowID = r.required<std::uint32_t>("windowID");
  v.normalizedFrame = r.optional<Rect>("normalizedFrame");
  v.normalizedContainerFrame = r.optional<Rect>("normalizedContainerFrame");
  v.source = r.required<Source>("source");
  return r.finish(std::move(v));
}

Json RemoteFocusedInputMessage::toJson() const {
  return ObjectWriter()
      .set("windowID", windowID)
      .setOptional("normalizedFrame", normalizedFrame)
      .setOptional("normalizedContainerFrame", normalizedContainerFrame)
      .set("source", source)
      .build();
}

}  // namespace quillmere
