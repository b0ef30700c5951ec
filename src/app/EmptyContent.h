#pragma once

#include <string>

namespace quillmere {

// What a pane shows in place of its list while there is nothing to list.
struct EmptyContent {
  std::string title;
  std::string symbolName;
  std::string description;

  bool operator==(const EmptyContent&) const = default;
};

}  // namespace quillmere
