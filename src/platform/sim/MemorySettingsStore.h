#pragma once

#include "platform/SettingsStore.h"

namespace quillmere {

// Settings kept in memory only, for tests and the demo mode; change notifications go to the given
// main executor.
class MemorySettingsStore final : public BasicSettingsStore {
 public:
  explicit MemorySettingsStore(std::shared_ptr<Executor> mainExecutor, SettingsValues initial = {})
      : BasicSettingsStore(std::move(mainExecutor), std::move(initial)) {}
};

}  // namespace quillmere
