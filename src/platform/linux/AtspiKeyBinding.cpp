#include "platform/linux/AtspiKeyBinding.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "base/Utf8.h"

namespace quillmere {
namespace {

constexpr std::int64_t kShift = 1;
constexpr std::int64_t kOption = 2;
constexpr std::int64_t kControl = 4;
constexpr std::int64_t kNoCommand = 8;
// Control is the command modifier, which the mask shows by leaving kNoCommand out.
constexpr std::int64_t kCommand = -1;

struct NamedKey {
  std::string_view name;
  std::int64_t virtualKey;
  std::int64_t glyph;
};

// Named keys with their virtual key codes and the menu glyphs that draw them.
constexpr std::array kNamedKeys{
    NamedKey{"return", 36, 0x0b},  NamedKey{"enter", 76, 0x04},      NamedKey{"kp_enter", 76, 0x04},
    NamedKey{"tab", 48, 0x02},     NamedKey{"space", 49, 0x09},      NamedKey{"backspace", 51, 0x17},
    NamedKey{"esc", 53, 0x1b},     NamedKey{"escape", 53, 0x1b},     NamedKey{"del", 117, 0x0a},
    NamedKey{"delete", 117, 0x0a}, NamedKey{"ins", 114, 0x67},       NamedKey{"insert", 114, 0x67},
    NamedKey{"help", 114, 0x67},   NamedKey{"home", 115, 0x66},      NamedKey{"end", 119, 0x69},
    NamedKey{"pgup", 116, 0x62},   NamedKey{"page_up", 116, 0x62},   NamedKey{"prior", 116, 0x62},
    NamedKey{"pgdown", 121, 0x6b}, NamedKey{"page_down", 121, 0x6b}, NamedKey{"next", 121, 0x6b},
    NamedKey{"left", 123, 0x64},   NamedKey{"right", 124, 0x65},     NamedKey{"down", 125, 0x6a},
    NamedKey{"up", 126, 0x68},     NamedKey{"f1", 122, 0x6f},        NamedKey{"f2", 120, 0x70},
    NamedKey{"f3", 99, 0x71},      NamedKey{"f4", 118, 0x72},        NamedKey{"f5", 96, 0x73},
    NamedKey{"f6", 97, 0x74},      NamedKey{"f7", 98, 0x75},         NamedKey{"f8", 100, 0x76},
    NamedKey{"f9", 101, 0x77},     NamedKey{"f10", 109, 0x78},       NamedKey{"f11", 103, 0x79},
    NamedKey{"f12", 111, 0x7a},    NamedKey{"f13", 105, 0x87},       NamedKey{"f14", 107, 0x88},
    NamedKey{"f15", 113, 0x89},
};

// GTK's names of the printable keys that are not their own character.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kCharacterNames{{
    {"plus", "+"},        {"minus", "-"},        {"equal", "="},     {"comma", ","},      {"period", "."},
    {"slash", "/"},       {"backslash", "\\"},   {"semicolon", ";"}, {"apostrophe", "'"}, {"grave", "`"},
    {"bracketleft", "["}, {"bracketright", "]"}, {"question", "?"},  {"exclam", "!"},     {"asterisk", "*"},
    {"underscore", "_"},  {"numbersign", "#"},   {"dollar", "$"},    {"percent", "%"},    {"ampersand", "&"},
    {"at", "@"},
}};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::int64_t> modifierNamed(std::string_view name) {
  std::string key = lower(name);
  if (key == "ctrl" || key == "control" || key == "primary") return kCommand;
  if (key == "shift") return kShift;
  if (key == "alt" || key == "mod1" || key == "option") return kOption;
  if (key == "meta" || key == "super" || key == "hyper") return kControl;
  return std::nullopt;
}

// The accelerator among GTK's three fields, or the binding itself.
std::string_view acceleratorPart(std::string_view binding) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t end = binding.find(';', start);
    fields.push_back(binding.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A lone ";" is a key of its own, not a separator.
  if (fields.size() == 3) return fields[2];
  return binding;
}

}  // namespace

std::optional<MenuKeyBinding> parseMenuKeyBinding(std::string_view binding) {
  std::string_view rest = acceleratorPart(binding);
  // Only the first chord of a sequence ("Ctrl+K, Ctrl+C") has a menu shortcut's shape.
  if (auto comma = rest.find(", "); comma != std::string_view::npos) rest = rest.substr(0, comma);
  std::int64_t mask = kNoCommand;
  bool command = false;
  auto take = [&](std::int64_t modifier) {
    if (modifier == kCommand) {
      command = true;
    } else {
      mask |= modifier;
    }
  };
  while (!rest.empty()) {
    if (rest.front() == '<') {
      auto close = rest.find('>');
      if (close == std::string_view::npos) return std::nullopt;
      auto modifier = modifierNamed(rest.substr(1, close - 1));
      if (!modifier) return std::nullopt;
      take(*modifier);
      rest.remove_prefix(close + 1);
      continue;
    }
    auto plus = rest.find('+');
    // "Ctrl++": the key is the final "+".
    if (plus == std::string_view::npos || plus + 1 >= rest.size()) break;
    auto modifier = modifierNamed(rest.substr(0, plus));
    if (!modifier) break;
    take(*modifier);
    rest.remove_prefix(plus + 1);
  }
  if (rest.empty()) return std::nullopt;
  if (command) mask &= ~kNoCommand;

  MenuKeyBinding found;
  found.modifiers = mask;
  std::string name = lower(rest);
  for (const NamedKey& key : kNamedKeys) {
    if (key.name == name) {
      found.virtualKey = key.virtualKey;
      found.glyph = key.glyph;
      return found;
    }
  }
  for (const auto& [gtkName, character] : kCharacterNames) {
    if (gtkName == name) {
      found.character = std::string(character);
      return found;
    }
  }
  if (!isSingleCharacter(rest)) return std::nullopt;
  // Menus show letters in upper case, whatever case the toolkit wrote.
  std::string character(rest);
  if (character.size() == 1) character[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(character[0])));
  // A bare letter is a mnemonic, which works only while its menu is open.
  if (mask == kNoCommand) return std::nullopt;
  found.character = std::move(character);
  return found;
}

}  // namespace quillmere
