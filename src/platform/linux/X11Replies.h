#pragma once

// What xcb's replies need on every connection: they are freed with free(), and a property's
// values are read as 32-bit words.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace quillmere {

struct XReplyFree {
  void operator()(void* pointer) const { std::free(pointer); }
};
template <class T>
using XReply = std::unique_ptr<T, XReplyFree>;

// The property's 32-bit values; none when it is missing or of another format.
inline std::vector<std::uint32_t> x11PropertyWords(const xcb_get_property_reply_t* property) {
  if (!property || property->format != 32) return {};
  const auto* words = static_cast<const std::uint32_t*>(xcb_get_property_value(property));
  return std::vector<std::uint32_t>(words, words + xcb_get_property_value_length(property) / 4);
}

}  // namespace quillmere
