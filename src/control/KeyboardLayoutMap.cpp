/*
 * Translates characters into the key and modifier flags that type them on the current keyboard
 * layout. refresh() compares the layout's identifier with the one last loaded and, on a change,
 * builds a typing map and a command map by translating a fixed set of keys under several modifier
 * states. When no layout or no layout data is available, a built-in US map takes over. The stroke
 * lookups refresh first, so a layout switch takes effect at the next lookup; the maps are shared
 * state without a lock here.
 */
#include "control/KeyboardLayoutMap.h"

#include <utility>
#include <vector>

#include "base/Utf8.h"
#include "control/LocalizedText.h"

namespace quillmere {
namespace {

// The Shift state is not stored: it follows from which table an entry is in, so an entry in the
// wrong table would type another character.
struct USKey {
  std::string_view character;
  std::uint16_t keyCode;
};

constexpr USKey kUSLetters[] = {
    {"a", 0},  {"s", 1},  {"d", 2},  {"f", 3},  {"h", 4},  {"g", 5},  {"z", 6},  {"x", 7},  {"c", 8},
    {"v", 9},  {"b", 11}, {"q", 12}, {"w", 13}, {"e", 14}, {"r", 15}, {"y", 16}, {"t", 17}, {"o", 31},
    {"u", 32}, {"i", 34}, {"p", 35}, {"l", 37}, {"j", 38}, {"k", 40}, {"n", 45}, {"m", 46},
};

constexpr USKey kUSUnshiftedSymbols[] = {
    {"1", 18},  {"2", 19}, {"3", 20}, {"4", 21}, {"6", 22}, {"5", 23}, {"=", 24}, {"9", 25},
    {"7", 26},  {"-", 27}, {"8", 28}, {"0", 29}, {"]", 30}, {"[", 33}, {"'", 39}, {";", 41},
    {"\\", 42}, {",", 43}, {"/", 44}, {".", 47}, {"`", 50}, {" ", 49},
};

constexpr USKey kUSShiftedSymbols[] = {
    {"!", 18},  {"@", 19}, {"#", 20}, {"$", 21}, {"^", 22}, {"%", 23}, {"+", 24},
    {"(", 25},  {"&", 26}, {"_", 27}, {"*", 28}, {")", 29}, {"}", 30}, {"{", 33},
    {"\"", 39}, {":", 41}, {"|", 42}, {"<", 43}, {"?", 44}, {">", 47}, {"~", 50},
};

template <std::size_t N>
std::optional<std::uint16_t> usKeyCode(const USKey (&table)[N], std::string_view character) {
  for (const USKey& key : table) {
    if (key.character == character) return key.keyCode;
  }
  return std::nullopt;
}

// Codes 0 to 50 without two make 49, and the two appended ones make 51, the array's size. The size
// must follow any change to the set: spare places would stay 0 and repeat key 0.
constexpr auto kTranslatedKeyCodes = [] {
  std::array<std::uint16_t, 51> codes{};
  std::size_t next = 0;
  for (std::uint16_t code = 0; code <= 50; ++code) {
    if (code != 36 && code != 48) codes[next++] = code;
  }
  codes[next++] = 93;
  codes[next++] = 94;
  return codes;
}();

// Rejects control characters, delete and the Unicode private use area, none of which is text that
// a client would ask to type.
bool isExcludedScalar(char32_t scalar) {
  return scalar < 0x20 || scalar == 0x7F || (scalar >= 0xE000 && scalar <= 0xF8FF);
}

}  // namespace

KeyboardLayoutMap::KeyboardLayoutMap(KeyboardLayoutSource& source) : source_(source) {}

std::span<const std::uint16_t> KeyboardLayoutMap::translatedKeyCodes() { return kTranslatedKeyCodes; }

// Built once, on first use. Each letter is entered twice, so "a" gives key 0 without flags and "A"
// gives key 0 with Shift; the arithmetic relies on the table holding single lower-case ASCII
// letters.
const KeyStrokeMap& KeyboardLayoutMap::usFallbackTypingMap() {
  static const KeyStrokeMap map = [] {
    KeyStrokeMap built;
    for (const USKey& key : kUSLetters) {
      built.emplace(std::string(key.character), KeyStroke{key.keyCode, 0});
      std::string upper(key.character);
      upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
      built.emplace(std::move(upper), KeyStroke{key.keyCode, event_flags::shift});
    }
    for (const USKey& key : kUSUnshiftedSymbols) built.emplace(std::string(key.character), KeyStroke{key.keyCode, 0});
    for (const USKey& key : kUSShiftedSymbols) {
      built.emplace(std::string(key.character), KeyStroke{key.keyCode, event_flags::shift});
    }
    return built;
  }();
  return map;
}

// Forgetting the identifier keeps refresh() from taking its early return for a layout that was
// never loaded. The command map is emptied so that strokes of the previous layout cannot be found.
void KeyboardLayoutMap::useFallback() {
  fallback_ = true;
  layoutID.reset();
  typingKeyStrokes = usFallbackTypingMap();
  commandKeyStrokes.clear();
}

void KeyboardLayoutMap::refresh() {
  std::optional<InputSource> current = source_.currentKeyboardLayoutInputSource();
  if (!current) {
    useFallback();
    return;
  }
  // Spares the rebuild, which translates every listed key in every state, on each lookup under an
  // unchanged layout.
  if (current->identifier == layoutID) return;
  layoutID = current->identifier;
  if (!current->layoutData) {
    // Without data the next call tries again.
    useFallback();
    return;
  }
  fallback_ = false;
  typingKeyStrokes = buildKeyStrokes(*current->layoutData, typingStates);
  commandKeyStrokes = buildKeyStrokes(*current->layoutData, commandStates);
}

// The order of the states is a preference: the first stroke found for a text is kept. Within one
// state the earlier key wins, so a character on both key 10 and key 50 maps to key 10.
KeyStrokeMap KeyboardLayoutMap::buildKeyStrokes(const KeyLayoutData& data, std::span<const TranslationState> states) {
  KeyStrokeMap built;
  if (data.isEmpty()) return built;
  for (const TranslationState& state : states) {
    for (std::uint16_t keyCode : kTranslatedKeyCodes) {
      auto translated = data.translate(keyCode, state.modifierState, 0, maximumTranslatedUnits);
      // A dead key leaves a pending state and waits for another key, so pressing it alone would
      // not type the character.
      if (!translated || translated->units.empty() || translated->deadKeyState != 0) continue;
      std::string text = fromUTF16(translated->units);
      // Counts user-perceived characters, so a letter with a combining mark is accepted, while a
      // key that produces two letters is left out.
      if (graphemeClusters(text).size() != 1) continue;
      if (built.count(text)) continue;
      bool excluded = false;
      for (char32_t scalar : decodeUTF8(text)) excluded = excluded || isExcludedScalar(scalar);
      if (excluded) continue;
      built.emplace(std::move(text), KeyStroke{keyCode, state.flags});
    }
  }
  return built;
}

// Looks in the command map, then the typing map, then the US tables, so a shortcut still gets a
// key when the layout cannot type its character. On a layout without Latin letters, "A" can thus
// end as key 0 with Shift.
std::optional<KeyStroke> KeyboardLayoutMap::commandKeyStroke(std::string_view character) {
  refresh();
  if (auto found = commandKeyStrokes.find(character); found != commandKeyStrokes.end()) return found->second;
  if (auto found = typingKeyStrokes.find(character); found != typingKeyStrokes.end()) return found->second;
  std::string lower = lowercased(character);
  if (auto code = usKeyCode(kUSLetters, lower)) {
    return KeyStroke{*code, lower != character ? event_flags::shift : 0};
  }
  if (auto code = usKeyCode(kUSUnshiftedSymbols, character)) return KeyStroke{*code, 0};
  if (auto code = usKeyCode(kUSShiftedSymbols, character)) return KeyStroke{*code, event_flags::shift};
  return std::nullopt;
}

// Stricter than commandKeyStroke(): with a loaded layout, a character found in neither map gives
// nothing rather than a US key position that may type something else.
std::optional<KeyStroke> KeyboardLayoutMap::chordKeyStroke(std::string_view character) {
  refresh();
  if (fallback_) return commandKeyStroke(character);
  if (auto found = commandKeyStrokes.find(character); found != commandKeyStrokes.end()) return found->second;
  if (auto found = typingKeyStrokes.find(character); found != typingKeyStrokes.end()) return found->second;
  return std::nullopt;
}

// Reads the current input source, not the layout source used by refresh(), and leaves the maps
// alone. A missing source or type counts as no input method.
bool KeyboardLayoutMap::isInputMethodActive() {
  std::optional<InputSource> current = source_.currentKeyboardInputSource();
  if (!current || !current->type) return false;
  return *current->type != InputSourceType::keyboardLayout;
}

}  // namespace quillmere
