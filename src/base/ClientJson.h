#pragma once

// The JSON type in which client bodies are read. A body can carry an unlock password, so no
// copy of its text may stay behind in freed memory: the strings and containers of the tree, the
// parser's token buffer and the parser's copy of the characters of the token it reads all release
// their memory through a wiping allocator, and the parser's error texts quote no byte of it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iosfwd>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/WipingAllocator.h"

namespace quillmere {

// One byte of a client body as the parser reads it (through ClientBodyIterator). The parser
// keeps the characters of the current token in a std::vector of its character type, hence this
// type of our own, whose std::allocator wipes (below). Its conversions to a character are used
// only where the parser quotes the token in an error text, and give '?'.
struct ClientByte {
  unsigned char value = 0;

  constexpr ClientByte() = default;
  constexpr explicit ClientByte(char c) : value(static_cast<unsigned char>(c)) {}
  constexpr explicit ClientByte(unsigned char c) : value(c) {}
  constexpr explicit operator char() const { return '?'; }
  constexpr explicit operator unsigned char() const { return '?'; }

  friend constexpr bool operator==(ClientByte, ClientByte) = default;
};

// Reads a body's characters as ClientBytes, without copying them.
class ClientBodyIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = ClientByte;
  using difference_type = std::ptrdiff_t;
  using pointer = const ClientByte*;
  using reference = ClientByte;

  ClientBodyIterator() = default;
  explicit ClientBodyIterator(const char* at) : at_(at) {}

  ClientByte operator*() const { return ClientByte(*at_); }
  ClientBodyIterator& operator++() {
    ++at_;
    return *this;
  }
  ClientBodyIterator operator++(int) {
    ClientBodyIterator before = *this;
    ++at_;
    return before;
  }
  friend bool operator==(const ClientBodyIterator&, const ClientBodyIterator&) = default;

 private:
  const char* at_ = nullptr;
};

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

using ClientJson = nlohmann::basic_json<std::map, std::vector, WipedString, bool, std::int64_t, std::uint64_t, double,
                                        WipingAllocator>;

}  // namespace quillmere

// Character traits for the parser's character type.
template <>
struct std::char_traits<quillmere::ClientByte> {
  using char_type = quillmere::ClientByte;
  using int_type = int;
  using off_type = std::streamoff;
  using pos_type = std::streampos;
  using state_type = std::mbstate_t;

  static constexpr void assign(char_type& to, const char_type& from) noexcept { to = from; }
  static constexpr bool eq(char_type a, char_type b) noexcept { return a.value == b.value; }
  static constexpr bool lt(char_type a, char_type b) noexcept { return a.value < b.value; }
  static constexpr int compare(const char_type* a, const char_type* b, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
      if (a[i].value != b[i].value) return a[i].value < b[i].value ? -1 : 1;
    }
    return 0;
  }
  static constexpr std::size_t length(const char_type* text) noexcept {
    std::size_t count = 0;
    while (text[count].value != 0) ++count;
    return count;
  }
  static constexpr const char_type* find(const char_type* text, std::size_t count, const char_type& c) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
      if (text[i].value == c.value) return text + i;
    }
    return nullptr;
  }
  static char_type* move(char_type* to, const char_type* from, std::size_t count) noexcept {
    if (count != 0) std::memmove(to, from, count);
    return to;
  }
  static char_type* copy(char_type* to, const char_type* from, std::size_t count) noexcept {
    if (count != 0) std::memcpy(to, from, count);
    return to;
  }
  static char_type* assign(char_type* to, std::size_t count, char_type c) noexcept {
    for (std::size_t i = 0; i < count; ++i) to[i] = c;
    return to;
  }
  static constexpr char_type to_char_type(int_type c) noexcept { return char_type(static_cast<unsigned char>(c)); }
  static constexpr int_type to_int_type(char_type c) noexcept { return c.value; }
  static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
  static constexpr int_type eof() noexcept { return -1; }
  static constexpr int_type not_eof(int_type c) noexcept { return c == eof() ? 0 : c; }
};

// The parser's vector of the current token's characters releases through the wiping allocator.
template <>
class std::allocator<quillmere::ClientByte> {
 public:
  using value_type = quillmere::ClientByte;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  constexpr allocator() noexcept = default;
  constexpr allocator(const allocator&) noexcept = default;
  template <class U>
  constexpr allocator(const std::allocator<U>&) noexcept {}
  allocator& operator=(const allocator&) = default;

  [[nodiscard]] value_type* allocate(std::size_t count) {
    return quillmere::WipingAllocator<value_type>().allocate(count);
  }
  void deallocate(value_type* memory, std::size_t count) noexcept {
    quillmere::WipingAllocator<value_type>().deallocate(memory, count);
  }

  friend bool operator==(const allocator&, const allocator&) noexcept { return true; }
};
