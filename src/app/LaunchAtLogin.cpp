/*
 * Turns launch at login on and off by writing or deleting one desktop entry in the autostart
 * folder. The file itself is the state: status() reads it back, and LaunchAtLoginState takes its
 * toggle from there after a change instead of trusting the request. Development builds are turned
 * away before the folder is touched.
 */
#include "app/LaunchAtLogin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/Bytes.h"
#include "base/Localized.h"
#include "platform/AtomicFile.h"

namespace quillmere {

namespace fs = std::filesystem;

// A path such as a$b comes out as "a\\$b" and 5% as "5%%"; a bare percent sign would start a field
// code in an Exec line.
std::optional<std::string> desktopEntryExecArgument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return std::nullopt;
    // Inside quotes these four take a backslash; then every backslash is doubled once more,
    // because the key's value is itself an escaped string.
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

fs::path LaunchAtLogin::defaultAutostartFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config && fs::path(config).is_absolute()) return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / ".config" / "autostart";
}

fs::path LaunchAtLogin::entryPath() const { return env_.autostartFolder / (env_.applicationID + ".desktop"); }

// The added slash makes the prefix end at a folder boundary: with the tree /src/build,
// /src/build/host is inside but /src/build-old/host is not. Paths are normalized as text, so
// symbolic links are not resolved.
bool LaunchAtLogin::isDevelopmentBuild() const {
  if (env_.buildTree.empty()) return false;
  auto executable = env_.executable.lexically_normal().string();
  auto tree = env_.buildTree.lexically_normal().string();
  if (!tree.empty() && tree.back() != '/') tree += '/';
  return executable.rfind(tree, 0) == 0;
}

// A file that is missing or cannot be opened counts as not registered. An entry may also exist but
// be switched off, so the two disabling lines are looked for, matched as whole lines without
// trimming.
LoginItemStatus LaunchAtLogin::status() const {
  std::ifstream file(entryPath());
  if (!file) return LoginItemStatus::notRegistered;
  std::string line;
  while (std::getline(file, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return LoginItemStatus::notRegistered;
  }
  return LoginItemStatus::enabled;
}

bool LaunchAtLogin::isEnabled() const { return isAvailable() && status() == LoginItemStatus::enabled; }

std::optional<std::string> LaunchAtLogin::entryText() const {
  auto exec = desktopEntryExecArgument(env_.executable.string());
  if (!exec) return std::nullopt;
  std::string name;
  // Control characters are dropped because a line break in the name would end the Name line and
  // let the rest be read as another key.
  for (char c : env_.applicationName) {
    if (static_cast<unsigned char>(c) >= 0x20) name += c;
  }
  // TryExec is a plain string, where only the backslash needs its escape; a session skips the
  // entry once the program is gone, so a removed host leaves no dead login item behind.
  std::string tryExec;
  for (char c : env_.executable.string()) tryExec += c == '\\' ? std::string("\\\\") : std::string(1, c);
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=" << name << "\n"
       << "TryExec=" << tryExec << "\n"
       << "Exec=" << *exec << "\n"
       << "Terminal=false\n"
       << "X-GNOME-Autostart-enabled=true\n";
  return text.str();
}

// Turning off is idempotent: a missing folder or a missing entry already is the wanted result, so
// ENOENT counts as success there. When turning on, a missing text means the executable's path
// holds a control character, reported as EINVAL. Both the removal and the write go through the
// folder opened here.
Result<void, LaunchAtLoginError> LaunchAtLogin::setEnabled(bool enabled) {
  using Kind = LaunchAtLoginError::Kind;
  if (!isAvailable()) {
    return fail(LaunchAtLoginError{Kind::unavailableForDevelopmentBuild,
                                   localized("Launch at Login is unavailable for local development builds.")});
  }
  auto failure = [](int error) {
    return fail(LaunchAtLoginError{Kind::writeFailed,
                                   localized("The login item could not be changed: ") + std::strerror(error) + "."});
  };
  auto folder = openFolder(env_.autostartFolder, enabled, 0700, FolderLink::follow);
  if (!folder) {
    if (!enabled && folder.error() == ENOENT) return {};
    return failure(folder.error());
  }
  auto name = env_.applicationID + ".desktop";
  if (!enabled) {
    if (::unlinkat(folder->get(), name.c_str(), 0) != 0 && errno != ENOENT) return failure(errno);
    return {};
  }
  auto text = entryText();
  if (!text) return failure(EINVAL);
  auto written = replaceFileAt(folder->get(), name, asBytes(*text), 0644);
  if (!written) return failure(written.error());
  return {};
}

// The toggle is read back from the file even after a failure, so a refused change makes it spring
// back while the error explains why.
void LaunchAtLoginState::update(LaunchAtLogin& launchAtLogin, bool wanted) {
  auto result = launchAtLogin.setEnabled(wanted);
  if (result) {
    error.reset();
  } else {
    error = result.error().description;
  }
  enabled = launchAtLogin.isEnabled();
}

// A kept error hides the ordinary texts until an update succeeds; refresh() does not clear it.
std::string LaunchAtLoginState::detail(const LaunchAtLogin& launchAtLogin) const {
  if (error) return *error;
  if (launchAtLogin.isAvailable() && launchAtLogin.status() == LoginItemStatus::requiresApproval) {
    return localized("Requires approval in the desktop's startup settings.");
  }
  if (launchAtLogin.isAvailable()) return localized("Starts the Quillmere host when you sign in.");
  return localized("Unavailable for local development builds. Use an installed build to enable startup launch.");
}

}  // namespace quillmere
