#include "protocol/DeveloperActivityEvent.h"

#include "base/Uuid.h"

namespace quillmere {

Result<DeveloperActivityEvent, DecodeError> DeveloperActivityEvent::fromJson(const Json& json) {
  return readJsonFields<DeveloperActivityEvent>(json, "DeveloperActivityEvent");
}

void DeveloperActivityEvent::afterJsonRead(DeveloperActivityEvent& event, const ObjectReader& r) {
  if (!r.has("id")) event.id = makeUUIDString();
}

Json DeveloperActivityEvent::toJson() const { return writeJsonFields(*this); }

}  // namespace quillmere
