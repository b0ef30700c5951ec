#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/IconRenderer.h"

namespace quillmere::test {

// Draws every file as a white square of the side asked for, and remembers which files it drew.
class RecordingIconRenderer final : public IconRenderer {
 public:
  std::optional<Image> render(const std::filesystem::path& file, std::int32_t side) override {
    std::lock_guard lock(mutex_);
    drawn_.push_back(file);
    return Image::makeBGRA(side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4, 0xFF));
  }
  std::vector<std::filesystem::path> drawn() const {
    std::lock_guard lock(mutex_);
    return drawn_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> drawn_;
};

}  // namespace quillmere::test
