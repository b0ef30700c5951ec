#pragma once

// The applications installed on the computer, as the places that hold them list them, and starting
// one of them.
//
// Threads: any thread; calls read the disk and may take a while.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/Image.h"
#include "base/Result.h"

namespace quillmere {

struct InstalledApplication {
  // The application's identity; empty when the item has none.
  std::string bundleIdentifier;
  std::string name;
  // Where the application lies; what openApplication takes.
  std::filesystem::path url;
  // Runs without a user interface of its own, or asks not to be offered to people.
  bool isBackgroundOnly = false;
  // The window class (WM_CLASS) its windows carry, when it names one that differs from its identity.
  std::optional<std::string> windowClass;
  // Its icon as the desktop names it: an icon of the desktop's icon theme, or a picture file.
  std::optional<std::string> iconName;

  bool operator==(const InstalledApplication&) const = default;
};

class InstalledApplications {
 public:
  virtual ~InstalledApplications() = default;

  // Every application found, the most important places first, each place in a stable order. The
  // same identifier may come more than once; the first one found is the one that counts.
  virtual std::vector<InstalledApplication> scanApplications() = 0;

  // Starts the application at `location` (never through a shell): the process it started; nothing
  // when no process of ours was started (the desktop's message bus started the application, or
  // found it running); or a sentence for people saying why it could not start.
  virtual Result<std::optional<std::int32_t>, std::string> openApplication(const std::filesystem::path& location) = 0;

  // The application's icon drawn `side` pixels square; nothing when it has none that can be drawn.
  virtual std::optional<Image> applicationIcon(const InstalledApplication& application, std::int32_t side) = 0;
};

}  // namespace quillmere
