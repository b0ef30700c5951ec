#include "base/WipingAllocator.h"

#include <openssl/crypto.h>

namespace quillmere {

void wipeAndDelete(void* memory, std::size_t bytes) noexcept {
  if (!memory) return;
  OPENSSL_cleanse(memory, bytes);
  // Unsized: clang does not declare the sized form unless sized deallocation is switched on.
  ::operator delete(memory);
}

}  // namespace quillmere
