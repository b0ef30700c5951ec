#pragma once

// Draws picture files the desktop names as icons (PNG, SVG, XPM and the like) at the size the host
// sends, through the UI toolkit.
//
// Threads: any thread.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/Image.h"

namespace quillmere {

class IconRenderer {
 public:
  virtual ~IconRenderer() = default;

  // The picture in `file` drawn into a square of `side` pixels, its aspect kept and centred on a
  // transparent ground; nothing when the file cannot be read as a picture.
  virtual std::optional<Image> render(const std::filesystem::path& file, std::int32_t side) = 0;
};

}  // namespace quillmere
