#pragma once

#include <cstddef>
#include <limits>
#include <new>

namespace quillmere {

// Overwrites `bytes` bytes at `memory` with zeros in a way the compiler cannot drop, then frees
// memory that came from ::operator new.
void wipeAndDelete(void* memory, std::size_t bytes) noexcept;

// An allocator whose memory is wiped before it is freed, for containers that may hold text a
// client sent (an unlock password, for one): nothing of it stays behind in freed memory.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  [[nodiscard]] T* allocate(std::size_t count) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned types need an aligned operator new");
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(count * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t count) noexcept { wipeAndDelete(memory, count * sizeof(T)); }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace quillmere
