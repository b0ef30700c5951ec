#include "control/LocalizedText.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace quillmere {
namespace {

icu::UnicodeString unicode(std::string_view text) {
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
  icu::UnicodeString left = unicode(a);
  icu::UnicodeString right = unicode(b);
  if (const icu::Collator* shared = collator()) {
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult result = shared->compare(left, right, status);
    if (U_SUCCESS(status)) return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
  }
  return left.caseCompare(right, U_FOLD_CASE_DEFAULT);
}

bool localizedCaseInsensitiveContains(std::string_view text, std::string_view part) {
  if (part.empty()) return false;
  icu::UnicodeString haystack = unicode(text);
  icu::UnicodeString needle = unicode(part);
  haystack.foldCase();
  needle.foldCase();
  return haystack.indexOf(needle) >= 0;
}

}  // namespace quillmere
