// Operations of features that are not built yet. Each one reports its call through
// Environment::unbuiltOperation and does nothing else: nothing is sent to a client, so no client
// is told that something happened. Building a feature replaces its operations here with the real
// ones in a file of their own.

#include <fmt/format.h>

#include "host/HostModel.h"

namespace quillmere {

void HostModel::reportUnbuilt(std::string_view operation, std::string_view detail) const {
  if (env_.unbuiltOperation) env_.unbuiltOperation(operation, detail);
}


}  // namespace quillmere
