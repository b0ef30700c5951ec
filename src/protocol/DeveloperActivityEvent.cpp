/*
 * Gives an event read from JSON a newly made id when the reader has no "id" key.
 */
#include "protocol/DeveloperActivityEvent.h"

#include "base/Uuid.h"

namespace quillmere {

void DeveloperActivityEvent::afterJsonRead(DeveloperActivityEvent& event, const ObjectReader& r) {
  if (!r.has("id")) event.id = makeUUIDString();
}

}  // namespace quillmere
