#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "platform/HotKeyRegistry.h"

namespace quillmere {

// The hot-key service of the simulated computer: other applications hold combinations that tests
// choose, the service can be made to refuse registrations, and tests press combinations as the
// user would.
class SimulatedHotKeyRegistry final : public HotKeyRegistry {
 public:
  using Combination = HotKeyRegistrations::Combination;

  explicit SimulatedHotKeyRegistry(std::shared_ptr<Executor> mainExecutor);

  Result<HotKeyID, HotKeyRegistryError> registerHotKey(std::uint32_t virtualKey, std::uint32_t modifiers,
                                                       std::function<void()> action) override;
  void unregisterHotKey(HotKeyID id) override;

  // Another application takes or gives up a combination.
  void takeByOtherApplication(std::uint32_t virtualKey, std::uint32_t modifiers);
  void releaseByOtherApplication(std::uint32_t virtualKey, std::uint32_t modifiers);
  // Registrations of this combination fail with `failed` and `status` (nothing: accepted again).
  void refuse(std::uint32_t virtualKey, std::uint32_t modifiers, std::optional<std::int32_t> status);

  // The user presses the combination: the action of the registration holding it is posted to the
  // main executor. False when no registration of this registry holds it.
  bool press(std::uint32_t virtualKey, std::uint32_t modifiers);

  bool isRegistered(std::uint32_t virtualKey, std::uint32_t modifiers) const;
  std::size_t registrationCount() const { return count_; }

 private:
  static Combination combination(std::uint32_t virtualKey, std::uint32_t modifiers);

  HotKeyRegistrations registrations_;
  std::set<Combination> takenByOthers_;
  std::map<Combination, std::int32_t> refusals_;
  std::size_t count_ = 0;
};

}  // namespace quillmere
