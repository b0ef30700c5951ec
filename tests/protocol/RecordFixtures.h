#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quillmere::testing {

// Stored fixtures of the protocol tests. CTest names the source tree; a binary run by hand
// finds the files next to this header.
inline std::string readProtocolFixture(const std::string& name) {
  std::filesystem::path dir;
  if (const char* source = std::getenv("QUILLMERE_SOURCE_DIR"); source && *source) {
    dir = std::filesystem::path(source) / "tests" / "protocol" / "fixtures";
  } else {
    dir = std::filesystem::path(__FILE__).parent_path() / "fixtures";
  }
  std::ifstream file(dir / name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace quillmere::testing
