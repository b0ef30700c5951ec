#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

#include "base/Base64.h"
#include "base/Bytes.h"

namespace quillmere::test {

// What a relay computes to check a request: HMAC-SHA256 straight from OpenSSL, independent of
// the client's own code, as base64url without padding.
inline std::string relaySignature(ByteView key, std::string_view method, std::string_view path,
                                  std::string_view timestamp, std::string_view body) {
  std::string message = std::string(method) + "\n" + std::string(path) + "\n" + std::string(timestamp) + "\n" +
                        std::string(body);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  return base64urlEncode(ByteView(digest, length));
}

}  // namespace quillmere::test
