#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/TempFolder.h"

namespace quillmere::test {

// A tray host (trayer) along the top edge of a test display, at its right, 24 pixels high, for
// tests that look at a tray icon. Stopped when destroyed.
class TrayHost {
 public:
  // Null, with the reason in `problem`, when trayer is missing or has not taken the display's
  // tray selection within ten seconds.
  static std::unique_ptr<TrayHost> start(const std::string& display, std::string& problem);
  // Whether any program holds the display's tray selection.
  static bool runsOn(const std::string& display);

  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

 private:
  TrayHost() = default;
  TempFolder home_;
  pid_t pid_ = -1;
};

}  // namespace quillmere::test
