#pragma once

// Launch at login as an XDG autostart entry: "<autostart folder>/<application id>.desktop", written
// atomically, starting the executable that runs now. An executable inside the build tree it was
// built in cannot register, since that path is not meant to outlive the build.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace quillmere {

// Why a change of the login item failed; `description` is shown under the toggle.
struct LaunchAtLoginError {
  enum class Kind { unavailableForDevelopmentBuild, writeFailed };

  Kind kind = Kind::writeFailed;
  std::string description;

  bool operator==(const LaunchAtLoginError&) const = default;
};

// The login item's state as the system reports it. This system has no approval step.
enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

// One argument of a desktop entry's Exec key, quoted by the desktop-entry rules (quoting, then the
// string escapes of the file format), "%" doubled. Nothing for text the format cannot carry
// (control characters).
std::optional<std::string> desktopEntryExecArgument(std::string_view argument);

class LaunchAtLogin {
 public:
  struct Environment {
    std::filesystem::path autostartFolder;  // $XDG_CONFIG_HOME/autostart
    std::filesystem::path executable;       // what runs at login
    std::filesystem::path buildTree;        // empty: no build tree to tell apart
    std::string applicationID;              // the entry's file name without ".desktop"
    std::string applicationName;
  };

  // $XDG_CONFIG_HOME (else ~/.config) with "autostart"; a relative XDG value is ignored.
  static std::filesystem::path defaultAutostartFolder();

  explicit LaunchAtLogin(Environment environment) : env_(std::move(environment)) {}

  std::filesystem::path entryPath() const;
  bool isDevelopmentBuild() const;
  bool isAvailable() const { return !isDevelopmentBuild(); }
  LoginItemStatus status() const;
  // False whenever launch at login is unavailable.
  bool isEnabled() const;
  Result<void, LaunchAtLoginError> setEnabled(bool enabled);
  // The entry this would write.
  std::optional<std::string> entryText() const;

 private:
  Environment env_;
};

// The settings window's view of it: the toggle's state and the line under it.
struct LaunchAtLoginState {
  bool enabled = false;
  std::optional<std::string> error;

  // Sets the login item, keeps or clears the failure, then shows the real state.
  void update(LaunchAtLogin& launchAtLogin, bool wanted);
  void refresh(const LaunchAtLogin& launchAtLogin) { enabled = launchAtLogin.isEnabled(); }
  std::string detail(const LaunchAtLogin& launchAtLogin) const;
};

}  // namespace quillmere
