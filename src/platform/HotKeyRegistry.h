#pragma once

// System-wide hot keys: a key combination that runs an action whichever application is in front.
//
// Key codes are the platform's virtual key codes; modifiers are the hot-key modifier mask below
// (not the event flag masks). A combination is held by at most one registration system-wide; the
// registry refuses one that another application, or another registration of its own, holds.
//
// Threads: register and unregister on the main thread. Each press runs the action once, on the
// main executor the registry was given; holding the keys down (auto-repeat) is one press. Once
// unregisterHotKey returns, the action never runs again, even for a press already under way.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/Executor.h"
#include "base/Result.h"

namespace quillmere {

namespace hot_key_modifiers {
inline constexpr std::uint32_t command = 0x100;
inline constexpr std::uint32_t shift = 0x200;
inline constexpr std::uint32_t option = 0x800;
inline constexpr std::uint32_t control = 0x1000;
inline constexpr std::uint32_t all = command | shift | option | control;
}  // namespace hot_key_modifiers

struct HotKeyRegistryError {
  enum class Kind { alreadyTaken, failed };

  Kind kind = Kind::failed;
  // For `failed`: the backend's status for the refusal.
  std::int32_t status = 0;

  static HotKeyRegistryError alreadyTaken() { return {Kind::alreadyTaken, 0}; }
  static HotKeyRegistryError failed(std::int32_t status) { return {Kind::failed, status}; }
  bool operator==(const HotKeyRegistryError&) const = default;
};

class HotKeyRegistry {
 public:
  using HotKeyID = std::uint64_t;

  virtual ~HotKeyRegistry() = default;

  // Modifier bits outside hot_key_modifiers::all are ignored. Nothing stays registered when this
  // fails.
  virtual Result<HotKeyID, HotKeyRegistryError> registerHotKey(std::uint32_t virtualKey, std::uint32_t modifiers,
                                                               std::function<void()> action) = 0;
  // Unknown or already unregistered identifiers are ignored.
  virtual void unregisterHotKey(HotKeyID id) = 0;
};

// For backends: the registrations a registry holds, and the delivery of their presses to the main
// executor under the rules above.
class HotKeyRegistrations {
 public:
  struct Combination {
    std::uint32_t virtualKey = 0;
    std::uint32_t modifiers = 0;
    auto operator<=>(const Combination&) const = default;
  };

  explicit HotKeyRegistrations(std::shared_ptr<Executor> mainExecutor);

  bool holds(Combination combination) const;
  HotKeyRegistry::HotKeyID add(Combination combination, std::function<void()> action);
  // The combination the registration held; nothing when there was none.
  std::optional<Combination> remove(HotKeyRegistry::HotKeyID id);

  // From any thread: posts the action of the registration holding `combination` to the main
  // executor; false when none holds it.
  bool press(Combination combination);

 private:
  struct Entry {
    Combination combination;
    std::function<void()> action;
  };
  struct State {
    mutable std::mutex mutex;
    std::map<HotKeyRegistry::HotKeyID, Entry> entries;
    HotKeyRegistry::HotKeyID nextID = 1;
  };

  std::shared_ptr<Executor> mainExecutor_;
  std::shared_ptr<State> state_;
};

}  // namespace quillmere
