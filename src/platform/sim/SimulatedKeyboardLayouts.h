#pragma once

// Simulated keyboard layouts: each a table of what every key gives under each modifier state, and
// a current input source that tests switch between layouts (or to an input method) at will, even
// between two lookups of one typed text. Any thread may use it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/KeyboardLayoutSource.h"

namespace quillmere {

class SimulatedKeyLayout {
 public:
  struct Entry {
    std::u16string units;
    std::uint32_t deadKeyState = 0;
    bool fails = false;
  };

  explicit SimulatedKeyLayout(std::string identifier);

  // The key gives `plain` without modifiers and with Command, `shifted` with Shift and with
  // Command and Shift (UTF-8).
  SimulatedKeyLayout& key(std::uint16_t keyCode, const std::string& plain, const std::string& shifted);
  // What the key gives with Command held (modifier states 1 and 3), where it differs.
  SimulatedKeyLayout& commandKey(std::uint16_t keyCode, const std::string& plain, const std::string& shifted);
  // Under that modifier state the key starts a composition and gives nothing of its own.
  SimulatedKeyLayout& deadKey(std::uint16_t keyCode, std::uint32_t modifierState);
  // Translating the key fails under every state.
  SimulatedKeyLayout& failingKey(std::uint16_t keyCode);

  const std::string& identifier() const { return identifier_; }
  const std::map<std::pair<std::uint16_t, std::uint32_t>, Entry>& entries() const { return entries_; }

  // "test.us": the US layout's character keys.
  static SimulatedKeyLayout us();
  // "test.us-zy-dead-grave": US with the z and y keys swapped and the grave accent key dead.
  static SimulatedKeyLayout swappedZYWithDeadGrave();
  // "test.dvorak-command-qwerty": Dvorak letters and punctuation, but US keys while Command is held.
  static SimulatedKeyLayout dvorakWithCommandQwerty();
  // "test.cyrillic": Cyrillic letters on the letter keys, with Command held too; US keys elsewhere.
  static SimulatedKeyLayout cyrillic();

 private:
  void set(std::uint16_t keyCode, std::uint32_t modifierState, Entry entry);

  std::string identifier_;
  std::map<std::pair<std::uint16_t, std::uint32_t>, Entry> entries_;
};

class SimulatedKeyboardLayouts final : public KeyboardLayoutSource {
 public:
  // The US layout is installed and current.
  SimulatedKeyboardLayouts();

  // Installs (or replaces) a layout.
  void addLayout(SimulatedKeyLayout layout);
  // Makes the installed layout current; nothing names no current layout at all.
  void select(std::optional<std::string> identifier);
  // An input method becomes the current input source, over the current layout.
  void setInputMethodActive(bool active);
  // While false the current layout has no key-layout data.
  void setLayoutDataAvailable(bool available);

  // Called (outside any lock) after each lookup of the current layout, with its number from 1,
  // before the answer is returned.
  void onLayoutLookup(std::function<void(std::size_t lookupNumber)> observer);
  std::size_t layoutLookupCount() const;
  // Keys translated through any layout's data.
  std::size_t translationCount() const;

  std::optional<InputSource> currentKeyboardLayoutInputSource() override;
  std::optional<InputSource> currentKeyboardInputSource() override;

 private:
  std::optional<InputSource> layoutSource();

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const KeyLayoutData>> layouts_;
  std::optional<std::string> current_;
  bool inputMethodActive_ = false;
  bool layoutDataAvailable_ = true;
  std::size_t lookups_ = 0;
  std::function<void(std::size_t)> observer_;
  std::shared_ptr<std::atomic<std::size_t>> translations_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace quillmere
