#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.h"

namespace quillmere {

// Standard alphabet with "=" padding, as JSON byte fields carry it.
std::string base64Encode(ByteView bytes);
// Refuses any character outside the alphabet, missing or misplaced padding, and
// non-zero bits in the unused tail of the last character.
std::optional<Bytes> base64Decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding: the text form of tokens, secrets and proofs.
std::string base64urlEncode(ByteView bytes);
// Refuses padding and any character outside the URL-safe alphabet.
std::optional<Bytes> base64urlDecode(std::string_view text);

// Percent-encodes a URL query value: unreserved characters (letters, digits, "-._~") and the
// query's safe ":", "@", "/", "?" stay; everything else, "&", "=", "+" and "%" included,
// becomes %XX with upper-case hex digits.
std::string percentEncodeQueryValue(std::string_view value);

}  // namespace quillmere
