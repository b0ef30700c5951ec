#pragma once

#include <filesystem>

namespace quillmere {

// The application's own folders; tests point them into a temporary folder.
struct AppPaths {
  std::filesystem::path dataFolder;    // logs, session audit, agent events
  std::filesystem::path configFolder;  // settings

  bool operator==(const AppPaths&) const = default;
};

}  // namespace quillmere
