#include "control/LocalizedSearch.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/stsearch.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace quillmere {
namespace {

icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// The text decomposed, without its nonspacing marks, case-folded: what stays when case and
// accents are set aside.
icu::UnicodeString folded(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* decomposition = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString source = unicode(text);
  icu::UnicodeString decomposed = U_SUCCESS(status) ? decomposition->normalize(source, status) : source;
  if (U_FAILURE(status)) decomposed = source;
  icu::UnicodeString bare;
  for (std::int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
    i += U16_LENGTH(c);
  }
  return bare.foldCase(U_FOLD_CASE_DEFAULT);
}

// A primary-strength collator of the current locale for this thread: string searches set their
// own state on the collator they use, so threads do not share one.
icu::RuleBasedCollator* primaryCollator() {
  thread_local std::unique_ptr<icu::RuleBasedCollator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    // The C locale (ICU's en_US_POSIX) names no language; the root collation serves it.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
    auto* rules = dynamic_cast<icu::RuleBasedCollator*>(made.get());
    if (U_FAILURE(status) || !rules) return std::unique_ptr<icu::RuleBasedCollator>();
    made.release();
    rules->setStrength(icu::Collator::PRIMARY);
    return std::unique_ptr<icu::RuleBasedCollator>(rules);
  }();
  return collator.get();
}

}  // namespace

bool hasPrefixIgnoringCaseAndDiacritics(std::string_view text, std::string_view prefix) {
  icu::UnicodeString start = folded(prefix);
  return !start.isEmpty() && folded(text).startsWith(start);
}

bool localizedStandardContains(std::string_view text, std::string_view part) {
  if (part.empty() || text.empty()) return false;
  icu::RuleBasedCollator* collator = primaryCollator();
  if (!collator) return folded(text).indexOf(folded(part)) >= 0;
  UErrorCode status = U_ZERO_ERROR;
  icu::StringSearch search(unicode(part), unicode(text), collator, nullptr, status);
  if (U_FAILURE(status)) return folded(text).indexOf(folded(part)) >= 0;
  std::int32_t found = search.first(status);
  return U_SUCCESS(status) && found != USEARCH_DONE;
}

}  // namespace quillmere
