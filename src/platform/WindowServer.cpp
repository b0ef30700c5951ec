#include "platform/WindowServer.h"

#include <cmath>

namespace quillmere {

std::optional<Rect> rectFromBoundsDictionary(const WindowBoundsDictionary& dictionary) {
  double values[4];
  const char* keys[4] = {"X", "Y", "Width", "Height"};
  for (int i = 0; i < 4; ++i) {
    auto found = dictionary.find(keys[i]);
    if (found == dictionary.end() || !std::isfinite(found->second)) return std::nullopt;
    values[i] = found->second;
  }
  return Rect{values[0], values[1], values[2], values[3]};
}

}  // namespace quillmere
