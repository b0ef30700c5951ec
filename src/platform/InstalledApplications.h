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

// What starting an application gave.
struct LaunchedApplication {
  // The process started; nothing when no process of ours was (the desktop's message bus started
  // the application, or found it running).
  std::optional<std::int32_t> processID;
  // The startup-notification id the program was given; the windows it opens for this launch carry
  // it. Nothing when it was given none.
  std::optional<std::string> startupID;

  bool operator==(const LaunchedApplication&) const = default;
};

class InstalledApplications {
 public:
  virtual ~InstalledApplications() = default;

  // Every application found, the most important places first, each place in a stable order. The
  // same identifier may come more than once; the first one found is the one that counts.
  virtual std::vector<InstalledApplication> scanApplications() = 0;

  // Starts the application at `location` (never through a shell); a sentence for people saying why
  // it could not start.
  virtual Result<LaunchedApplication, std::string> openApplication(const std::filesystem::path& location) = 0;
  // Whether what lies at `location` is still there to be started: a scan's entry may have been
  // removed since.
  virtual bool isStillInstalled(const std::filesystem::path& location) = 0;

  // The application's icon drawn `side` pixels square; nothing when it has none that can be drawn.
  virtual std::optional<Image> applicationIcon(const InstalledApplication& application, std::int32_t side) = 0;
};

}  // namespace quillmere
