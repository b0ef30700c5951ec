#pragma once

// The user's settings: typed values under text keys, read when needed and never cached by their
// readers. Changes are announced on the main executor.
//
// Threads: any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Bytes.h"
#include "base/Executor.h"
#include "platform/Observation.h"

namespace quillmere {

using SettingsValue = std::variant<bool, std::int64_t, double, std::string, Bytes, std::vector<std::string>>;
using SettingsValues = std::map<std::string, SettingsValue, std::less<>>;

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // The stored value; nothing when the key has none.
  virtual std::optional<SettingsValue> value(std::string_view key) const = 0;
  virtual void setValue(std::string_view key, SettingsValue value) = 0;
  // Removing a key without a value is no change.
  virtual void removeValue(std::string_view key) = 0;

  // Calls `onChange` on the main executor after each change, until the observation ends.
  virtual Observation observeChanges(std::function<void()> onChange) = 0;

  // The value when it is stored with type T; nothing when it is absent or of another type.
  template <class T>
  std::optional<T> valueOf(std::string_view key) const {
    auto stored = value(key);
    if (!stored) return std::nullopt;
    if (auto* typed = std::get_if<T>(&*stored)) return std::move(*typed);
    return std::nullopt;
  }

  // A switch that is on unless it is stored as false: absent, or stored as anything but a Boolean,
  // counts as true.
  bool isOnUnlessFalse(std::string_view key) const { return valueOf<bool>(key).value_or(true); }
};

// The part every store shares: the values in memory, and the observers called after a change.
// Subclasses keep the values elsewhere too by overriding didChange.
class BasicSettingsStore : public SettingsStore {
 public:
  explicit BasicSettingsStore(std::shared_ptr<Executor> mainExecutor, SettingsValues initial = {});

  std::optional<SettingsValue> value(std::string_view key) const override;
  void setValue(std::string_view key, SettingsValue value) override;
  void removeValue(std::string_view key) override;
  Observation observeChanges(std::function<void()> onChange) override;

  SettingsValues snapshot() const;

 protected:
  // Called with the values after each change, under the store's lock, so that the calls come in
  // the order of the changes.
  virtual void didChange(const SettingsValues& values);

 private:
  struct Observers;
  void announce();

  std::shared_ptr<Executor> mainExecutor_;
  mutable std::mutex mutex_;
  SettingsValues values_;
  std::shared_ptr<Observers> observers_;
};

}  // namespace quillmere
