#pragma once

// Icon files drawn by Qt's image readers (PNG, XPM, and SVG through the SVG plugin): an SVG is
// drawn at the size asked for, a bitmap scaled smoothly to it. Reading and drawing go through
// QImage alone, which any thread may use.

#include "platform/IconRenderer.h"

namespace quillmere {

class QtIconRenderer final : public IconRenderer {
 public:
  std::optional<Image> render(const std::filesystem::path& file, std::int32_t side) override;
};

}  // namespace quillmere
