/*
 * Ties a system-wide shortcut to an object's lifetime: create() registers it and wraps the
 * returned identifier, and the destructor gives that identifier back. The shared registry pointer
 * keeps the registry alive until then.
 */
#include "handoff/GlobalHotKey.h"

#include <utility>

namespace quillmere {

Result<std::unique_ptr<GlobalHotKey>, GlobalHotKey::RegistrationError> GlobalHotKey::create(
    std::shared_ptr<HotKeyRegistry> registry, const HandoffShortcut& shortcut, Action action) {
  auto registered = registry->registerHotKey(shortcut.keyCode, carbonModifiers(shortcut.modifierFlags),
                                             std::move(action));
  if (!registered) return fail(registered.error());
  // An object exists only after a successful registration, so the destructor has no empty case to
  // handle. The constructor is private, which rules out make_unique.
  return std::unique_ptr<GlobalHotKey>(new GlobalHotKey(std::move(registry), *registered));
}

GlobalHotKey::GlobalHotKey(std::shared_ptr<HotKeyRegistry> registry, HotKeyRegistry::HotKeyID hotKeyRef)
    : registry_(std::move(registry)), hotKeyRef_(hotKeyRef) {}

GlobalHotKey::~GlobalHotKey() { registry_->unregisterHotKey(hotKeyRef_); }

std::uint32_t GlobalHotKey::carbonModifiers(std::uint64_t modifierFlags) {
  // Flags add up bit by bit; with none of the four set the mask is 0.
  std::uint32_t modifiers = 0;
  if (modifierFlags & HandoffShortcut::kCommandFlag) modifiers |= hot_key_modifiers::command;
  if (modifierFlags & HandoffShortcut::kShiftFlag) modifiers |= hot_key_modifiers::shift;
  if (modifierFlags & HandoffShortcut::kOptionFlag) modifiers |= hot_key_modifiers::option;
  if (modifierFlags & HandoffShortcut::kControlFlag) modifiers |= hot_key_modifiers::control;
  return modifiers;
}

}  // namespace quillmere
