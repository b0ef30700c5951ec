#pragma once

#include <string>

#include "app/NamedColor.h"

namespace quillmere {

// A status row of the Connect tab: a coloured symbol beside a title and a detail.
struct ReadinessRow {
  std::string title;
  std::string detail;
  std::string systemImage;
  NamedColor color = NamedColor::secondary;

  bool operator==(const ReadinessRow&) const = default;
};

}  // namespace quillmere
