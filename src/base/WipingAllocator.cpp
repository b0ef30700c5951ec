#include "base/WipingAllocator.h"

#include <openssl/crypto.h>

namespace quillmere {

void wipeAndDelete(void* memory, std::size_t bytes) noexcept {
  if (!memory) return;
  OPENSSL_cleanse(memory, bytes);
  ::operator delete(memory, bytes);
}

}  // namespace quillmere
