/*
 * Builds key tables for a few layouts and serves them as input sources whose answers tests can
 * change between lookups. A layout is assembled by chained calls on SimulatedKeyLayout, and
 * addLayout copies its entries into an immutable TableData, so a source already handed out does
 * not change when another layout is selected. Lookups read the selection and the switches under
 * one mutex, while translation runs without it and bumps an atomic counter that the installed
 * tables share.
 */
#include "platform/sim/SimulatedKeyboardLayouts.h"

#include "base/Utf8.h"

namespace quillmere {
namespace {

// Modifier states as the translation takes them.
constexpr std::uint32_t kNone = 0;
constexpr std::uint32_t kCommand = 1;
constexpr std::uint32_t kShift = 2;
// Both bits set, 1 + 2. The combined state has table entries of its own; nothing falls back from
// it to Shift or Command.
constexpr std::uint32_t kCommandShift = 3;

// A status the platform's key translation answers for a key it cannot translate.
constexpr std::int32_t kTranslationFailed = -50;

std::u16string utf16(const std::string& text) {
  std::u16string units;
  for (char32_t codePoint : decodeUTF8(text)) {
    if (codePoint >= 0x10000) {
      // Code points past U+FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
      // upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
      codePoint -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(codePoint));
    }
  }
  return units;
}

struct USKey {
  std::uint16_t keyCode;
  const char* plain;
  const char* shifted;
};

// The US layout's character keys, by virtual key code.
constexpr USKey kUSKeys[] = {
    {0, "a", "A"},    {1, "s", "S"},  {2, "d", "D"},  {3, "f", "F"},        {4, "h", "H"},        {5, "g", "G"},
    {6, "z", "Z"},    {7, "x", "X"},  {8, "c", "C"},  {9, "v", "V"},        {10, "§", "±"},       {11, "b", "B"},
    {12, "q", "Q"},   {13, "w", "W"}, {14, "e", "E"}, {15, "r", "R"},       {16, "y", "Y"},       {17, "t", "T"},
    {18, "1", "!"},   {19, "2", "@"}, {20, "3", "#"}, {21, "4", "$"},       {22, "6", "^"},       {23, "5", "%"},
    {24, "=", "+"},   {25, "9", "("}, {26, "7", "&"}, {27, "-", "_"},       {28, "8", "*"},       {29, "0", ")"},
    {30, "]", "}"},   {31, "o", "O"}, {32, "u", "U"}, {33, "[", "{"},       {34, "i", "I"},       {35, "p", "P"},
    {36, "\r", "\r"}, {37, "l", "L"}, {38, "j", "J"}, {39, "'", "\""},      {40, "k", "K"},       {41, ";", ":"},
    {42, "\\", "|"},  {43, ",", "<"}, {44, "/", "?"}, {45, "n", "N"},       {46, "m", "M"},       {47, ".", ">"},
    {48, "\t", "\t"}, {49, " ", " "}, {50, "`", "~"}, {51, "\x7f", "\x7f"}, {53, "\x1b", "\x1b"},
};

// Where the Dvorak layout puts its characters: the US key's character to Dvorak's.
constexpr std::pair<const char*, const char*> kDvorak[] = {
    {"q", "'"}, {"w", ","}, {"e", "."}, {"r", "p"}, {"t", "y"}, {"y", "f"}, {"u", "g"}, {"i", "c"}, {"o", "r"},
    {"p", "l"}, {"[", "/"}, {"]", "="}, {"s", "o"}, {"d", "e"}, {"f", "u"}, {"g", "i"}, {"h", "d"}, {"j", "h"},
    {"k", "t"}, {"l", "n"}, {";", "s"}, {"'", "-"}, {"z", ";"}, {"x", "q"}, {"c", "j"}, {"v", "k"}, {"b", "x"},
    {"n", "b"}, {",", "w"}, {".", "v"}, {"/", "z"}, {"-", "["}, {"=", "]"},
};

// Shifted forms of the Dvorak characters that are not letters; letters get theirs by ASCII
// arithmetic in dvorakWithCommandQwerty.
constexpr std::pair<const char*, const char*> kDvorakShifted[] = {
    {"'", "\""}, {",", "<"}, {".", ">"}, {"/", "?"}, {"=", "+"}, {"-", "_"}, {";", ":"}, {"[", "{"}, {"]", "}"},
};

// A layout's data, frozen when the layout was added. It owns its entries and shares the counter,
// so a caller can go on translating after the layout is replaced or the SimulatedKeyboardLayouts
// object is gone.
class TableData final : public KeyLayoutData {
 public:
  TableData(std::map<std::pair<std::uint16_t, std::uint32_t>, SimulatedKeyLayout::Entry> entries,
            std::shared_ptr<std::atomic<std::size_t>> translations)
      : entries_(std::move(entries)), translations_(std::move(translations)) {}

  bool isEmpty() const override { return entries_.empty(); }

  Result<KeyTranslation, std::int32_t> translate(std::uint16_t virtualKey, std::uint32_t modifierState,
                                                 std::uint32_t deadKeyState, std::size_t maximumUnits) const override {
    // Counted before the search, so missing and failing keys count as well.
    ++*translations_;
    auto found = entries_.find({virtualKey, modifierState});
    // A key without an entry is no failure: it gives no units and hands the pending dead-key state
    // back unchanged.
    if (found == entries_.end()) return KeyTranslation{{}, deadKeyState};
    const SimulatedKeyLayout::Entry& entry = found->second;
    // Text longer than the caller's limit fails as a whole rather than being cut.
    if (entry.fails || entry.units.size() > maximumUnits) return fail(kTranslationFailed);
    // The entry's own state replaces the incoming one, so an ordinary key, whose state is 0, ends
    // a pending composition without combining with it.
    return KeyTranslation{entry.units, entry.deadKeyState};
  }

 private:
  std::map<std::pair<std::uint16_t, std::uint32_t>, SimulatedKeyLayout::Entry> entries_;
  std::shared_ptr<std::atomic<std::size_t>> translations_;
};

}  // namespace

SimulatedKeyLayout::SimulatedKeyLayout(std::string identifier) : identifier_(std::move(identifier)) {}

// A later entry for the same key and state replaces the earlier one, which lets a layout start
// from the US table and overwrite single keys.
void SimulatedKeyLayout::set(std::uint16_t keyCode, std::uint32_t modifierState, Entry entry) {
  entries_.insert_or_assign({keyCode, modifierState}, std::move(entry));
}

SimulatedKeyLayout& SimulatedKeyLayout::key(std::uint16_t keyCode, const std::string& plain,
                                            const std::string& shifted) {
  set(keyCode, kNone, Entry{utf16(plain)});
  set(keyCode, kShift, Entry{utf16(shifted)});
  // This fills the Command states too, so a key that differs under Command needs its commandKey
  // call after key, not before.
  return commandKey(keyCode, plain, shifted);
}

SimulatedKeyLayout& SimulatedKeyLayout::commandKey(std::uint16_t keyCode, const std::string& plain,
                                                   const std::string& shifted) {
  set(keyCode, kCommand, Entry{utf16(plain)});
  set(keyCode, kCommandShift, Entry{utf16(shifted)});
  return *this;
}

SimulatedKeyLayout& SimulatedKeyLayout::deadKey(std::uint16_t keyCode, std::uint32_t modifierState) {
  set(keyCode, modifierState, Entry{{}, 1});
  return *this;
}

SimulatedKeyLayout& SimulatedKeyLayout::failingKey(std::uint16_t keyCode) {
  // All four states are overwritten, so no earlier text survives under one of them.
  for (std::uint32_t state : {kNone, kCommand, kShift, kCommandShift}) set(keyCode, state, Entry{{}, 0, true});
  return *this;
}

SimulatedKeyLayout SimulatedKeyLayout::us() {
  SimulatedKeyLayout layout("test.us");
  for (const USKey& key : kUSKeys) layout.key(key.keyCode, key.plain, key.shifted);
  return layout;
}

SimulatedKeyLayout SimulatedKeyLayout::swappedZYWithDeadGrave() {
  SimulatedKeyLayout layout = us();
  // addLayout stores layouts by identifier, so a copy still named "test.us" would replace the US
  // layout.
  layout.identifier_ = "test.us-zy-dead-grave";
  layout.key(6, "y", "Y").key(16, "z", "Z");
  // Just states 0 and 1 go dead; with Shift the key still gives ~ from the US table.
  layout.deadKey(50, kNone).deadKey(50, kCommand);
  return layout;
}

SimulatedKeyLayout SimulatedKeyLayout::dvorakWithCommandQwerty() {
  SimulatedKeyLayout layout("test.dvorak-command-qwerty");
  for (const USKey& us : kUSKeys) {
    std::string plain = us.plain;
    std::string shifted = us.shifted;
    // Finds the US character in the map: key 1 turns s into o and O, key 12 turns q into ' and ".
    // Characters not listed, such as a or 1, keep their US pair.
    for (const auto& [from, to] : kDvorak) {
      if (plain != from) continue;
      plain = to;
      shifted = to;
      // For a letter, shifted already holds the same single byte, so replacing its first character
      // is enough: o - a + A is O.
      if (plain.size() == 1 && plain[0] >= 'a' && plain[0] <= 'z') shifted[0] = static_cast<char>(plain[0] - 'a' + 'A');
      for (const auto& [base, upper] : kDvorakShifted) {
        if (plain == base) shifted = upper;
      }
      // Stopping at the first match matters because plain has changed: q became ', and going on
      // would carry it through - to [.
      break;
    }
    layout.set(us.keyCode, kNone, Entry{utf16(plain)});
    layout.set(us.keyCode, kShift, Entry{utf16(shifted)});
    // Reads the US texts from the table again, since plain and shifted may hold Dvorak's by now.
    layout.commandKey(us.keyCode, us.plain, us.shifted);
  }
  return layout;
}

SimulatedKeyLayout SimulatedKeyLayout::cyrillic() {
  // The Cyrillic letters on the US letter keys, as a Russian layout has them.
  static constexpr USKey kLetters[] = {
      {0, "ф", "Ф"},  {1, "ы", "Ы"},  {2, "в", "В"},  {3, "а", "А"},  {4, "р", "Р"},  {5, "п", "П"},  {6, "я", "Я"},
      {7, "ч", "Ч"},  {8, "с", "С"},  {9, "м", "М"},  {11, "и", "И"}, {12, "й", "Й"}, {13, "ц", "Ц"}, {14, "у", "У"},
      {15, "к", "К"}, {16, "н", "Н"}, {17, "е", "Е"}, {31, "щ", "Щ"}, {32, "г", "Г"}, {34, "ш", "Ш"}, {35, "з", "З"},
      {37, "д", "Д"}, {38, "о", "О"}, {40, "л", "Л"}, {45, "т", "Т"}, {46, "ь", "Ь"},
  };
  SimulatedKeyLayout layout = us();
  layout.identifier_ = "test.cyrillic";
  for (const USKey& letter : kLetters) layout.key(letter.keyCode, letter.plain, letter.shifted);
  return layout;
}

SimulatedKeyboardLayouts::SimulatedKeyboardLayouts() {
  SimulatedKeyLayout us = SimulatedKeyLayout::us();
  // The identifier is copied before the layout is moved away on the next line.
  current_ = us.identifier();
  addLayout(std::move(us));
}

void SimulatedKeyboardLayouts::addLayout(SimulatedKeyLayout layout) {
  std::lock_guard lock(mutex_);
  layouts_.insert_or_assign(layout.identifier(), std::make_shared<TableData>(layout.entries(), translations_));
}

// The identifier is not checked here; one that is not installed makes later layout lookups give
// nothing.
void SimulatedKeyboardLayouts::select(std::optional<std::string> identifier) {
  std::lock_guard lock(mutex_);
  current_ = std::move(identifier);
}

void SimulatedKeyboardLayouts::setInputMethodActive(bool active) {
  std::lock_guard lock(mutex_);
  inputMethodActive_ = active;
}

void SimulatedKeyboardLayouts::setLayoutDataAvailable(bool available) {
  std::lock_guard lock(mutex_);
  layoutDataAvailable_ = available;
}

void SimulatedKeyboardLayouts::onLayoutLookup(std::function<void(std::size_t)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::size_t SimulatedKeyboardLayouts::layoutLookupCount() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

std::size_t SimulatedKeyboardLayouts::translationCount() const { return translations_->load(); }

// Call with mutex_ held: it reads guarded fields without locking, and both callers already own the
// mutex, which is not recursive.
std::optional<InputSource> SimulatedKeyboardLayouts::layoutSource() {
  if (!current_) return std::nullopt;
  auto found = layouts_.find(*current_);
  if (found == layouts_.end()) return std::nullopt;
  InputSource source{found->first, InputSourceType::keyboardLayout, nullptr};
  // With data switched off the source is still returned, but with null layoutData, unlike the
  // empty answer for no current layout.
  if (layoutDataAvailable_) source.layoutData = found->second;
  return source;
}

std::optional<InputSource> SimulatedKeyboardLayouts::currentKeyboardLayoutInputSource() {
  std::optional<InputSource> source;
  std::function<void(std::size_t)> observer;
  std::size_t number = 0;
  {
    std::lock_guard lock(mutex_);
    source = layoutSource();
    number = ++lookups_;
    observer = observer_;
  }
  // Runs on a copy after the lock is released, so the observer may call select or addLayout
  // without deadlocking. Its change shows from the next lookup on, since this answer is already
  // taken.
  if (observer) observer(number);
  return source;
}

// Neither counts as a layout lookup nor calls the observer. An active input method hides the
// layout here, while currentKeyboardLayoutInputSource goes on giving it.
std::optional<InputSource> SimulatedKeyboardLayouts::currentKeyboardInputSource() {
  std::lock_guard lock(mutex_);
  if (inputMethodActive_) return InputSource{std::string("test.input-method"), InputSourceType::inputMethod, nullptr};
  return layoutSource();
}

}  // namespace quillmere
