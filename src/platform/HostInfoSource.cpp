/*
 * Picks a symbol name by testing the lowercased model and display name against one kind of
 * computer after another; the first match wins, so the order decides when model and name disagree.
 */
#include "platform/HostInfoSource.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace quillmere {

namespace {

std::string lowercased(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative char values other than EOF, hence the unsigned char
  // parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string symbolNameForMacModel(const std::optional<std::string>& model, std::string_view displayName,
                                  std::string_view fallback) {
  const std::string m = lowercased(model.value_or(""));
  const std::string name = lowercased(displayName);

  // These identifiers do not name the product, so they are listed: "Mac14,13" gives macstudio,
  // while "Mac14,3" with the name "Mac mini" matches only by name, further down.
  static constexpr std::array studioModels{"mac13,1", "mac13,2", "mac14,13", "mac14,14", "mac15,13", "mac15,14"};
  if (std::any_of(studioModels.begin(), studioModels.end(), [&](const char* p) { return startsWith(m, p); }) ||
      contains(name, "mac studio")) {
    return "macstudio";
  }
  if (startsWith(m, "macmini") || contains(name, "mac mini")) return "macmini";
  if (startsWith(m, "macpro") || contains(name, "mac pro")) return "macpro.gen3";
  if (startsWith(m, "imac") || contains(name, "imac")) return "desktopcomputer";
  if (startsWith(m, "macbook") || contains(name, "macbook")) return "macbook";
  return std::string(fallback);
}

}  // namespace quillmere
