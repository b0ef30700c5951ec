/*
 * Types a whole text as one key press and release that both carry it, releasing even when the
 * press failed, then wipes the copy.
 */
#include "platform/EventPoster.h"

#include <openssl/crypto.h>

namespace quillmere {

TextPosting EventPoster::postText(std::u16string_view text) {
  KeyboardEvent key{0, true, 0, false, std::u16string(text)};
  const bool down = postKeyboardEvent(key);
  key.keyDown = false;
  const bool up = postKeyboardEvent(key);
  // The text may be a password's.
  OPENSSL_cleanse(key.unicodeString.data(), key.unicodeString.size() * sizeof(char16_t));
  return TextPosting{text.size(), 0, !(down && up)};
}

}  // namespace quillmere
