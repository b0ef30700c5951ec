/*
 * Compares two UTF-8 texts through ICU, falling back to the decoded texts if no NFC normalizer can
 * be had.
 */
#include "app/PlainTextOrder.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace quillmere {

int comparePlainText(const std::string& a, const std::string& b) {
  icu::UnicodeString left = icu::UnicodeString::fromUTF8(a);
  icu::UnicodeString right = icu::UnicodeString::fromUTF8(b);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) {
    left = nfc->normalize(left, status);
    right = nfc->normalize(right, status);
  }
  // Plain UTF-16 order would put U+1F600, stored as surrogates, before U+FF5E; this puts it after.
  return left.compareCodePointOrder(right);
}

}  // namespace quillmere
