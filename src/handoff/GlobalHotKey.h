#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/Result.h"
#include "platform/HotKeyRegistry.h"
#include "protocol/HandoffRecords.h"

namespace quillmere {

// The away-handoff hot key: one shortcut registered system-wide for as long as the object lives.
// A new shortcut means a new object; destroying it unregisters the shortcut. Main thread only.
class GlobalHotKey {
 public:
  // `alreadyTaken` when another application (or another hot key of this host) holds the
  // combination, else `failed` with the registry's status.
  using RegistrationError = HotKeyRegistryError;
  using Action = std::function<void()>;

  // Registers the shortcut's key with the modifiers of its flags; `action` then runs on the main
  // executor once per press. A failure leaves nothing registered.
  static Result<std::unique_ptr<GlobalHotKey>, RegistrationError> create(std::shared_ptr<HotKeyRegistry> registry,
                                                                         const HandoffShortcut& shortcut,
                                                                         Action action);
  ~GlobalHotKey();

  GlobalHotKey(const GlobalHotKey&) = delete;
  GlobalHotKey& operator=(const GlobalHotKey&) = delete;

  // The registry's modifier mask for event modifier flags: command, shift, option and control;
  // every other bit is dropped.
  static std::uint32_t carbonModifiers(std::uint64_t modifierFlags);

 private:
  GlobalHotKey(std::shared_ptr<HotKeyRegistry> registry, HotKeyRegistry::HotKeyID hotKeyRef);

  std::shared_ptr<HotKeyRegistry> registry_;
  HotKeyRegistry::HotKeyID hotKeyRef_;
};

}  // namespace quillmere
