#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quillmere::test {

// The whole file as bytes; empty when it cannot be read.
inline std::string readTextFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file with `text`, creating its folders first.
inline void writeTextFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace quillmere::test
