#include "control/LocalizedText.h"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "base/Utf8.h"

namespace quillmere {
namespace {

icu::UnicodeString unicodeOf(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// One collator for the process, made for the locale in force at first use. ICU collators may be
// shared between threads for comparing.
const icu::Collator* collator() {
  static const std::unique_ptr<icu::Collator> shared = [] {
    UErrorCode status = U_ZERO_ERROR;
    // The C locale (ICU's en_US_POSIX) orders by code point, upper case first; it names no
    // language, so the root order serves it.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !made) {
      status = U_ZERO_ERROR;
      made.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
      if (U_FAILURE(status)) made.reset();
    }
    // Secondary strength: base letters and accents count, case does not.
    if (made) made->setStrength(icu::Collator::SECONDARY);
    return made;
  }();
  return shared.get();
}

}  // namespace

int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b) {
  icu::UnicodeString left = unicodeOf(a);
  icu::UnicodeString right = unicodeOf(b);
  if (const icu::Collator* shared = collator()) {
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult result = shared->compare(left, right, status);
    if (U_SUCCESS(status)) return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
  }
  return left.caseCompare(right, U_FOLD_CASE_DEFAULT);
}

bool localizedCaseInsensitiveContains(std::string_view text, std::string_view part) {
  if (part.empty()) return false;
  icu::UnicodeString haystack = unicodeOf(text);
  icu::UnicodeString needle = unicodeOf(part);
  haystack.foldCase();
  needle.foldCase();
  return haystack.indexOf(needle) >= 0;
}

}  // namespace quillmere

namespace quillmere {

std::vector<std::string> graphemeClusters(std::string_view text) {
  std::vector<std::string> clusters;
  if (text.empty()) return clusters;
  icu::UnicodeString whole = unicodeOf(text);
  // Making a break iterator loads rules; each thread keeps its own, as they are not shareable.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  if (!iterator) {
    std::string utf8;
    whole.toUTF8String(utf8);
    for (char32_t codePoint : decodeUTF8(utf8)) clusters.push_back(encodeUTF8({codePoint}));
    return clusters;
  }
  iterator->setText(whole);
  std::int32_t start = iterator->first();
  for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
    std::string cluster;
    whole.tempSubStringBetween(start, end).toUTF8String(cluster);
    clusters.push_back(std::move(cluster));
  }
  return clusters;
}

std::u16string toUTF16(std::string_view text) {
  icu::UnicodeString converted = unicodeOf(text);
  return std::u16string(converted.getBuffer(), static_cast<std::size_t>(converted.length()));
}

std::string fromUTF16(std::u16string_view text) {
  std::string out;
  icu::UnicodeString(text.data(), static_cast<std::int32_t>(text.size())).toUTF8String(out);
  return out;
}

}  // namespace quillmere
