/*
 * Builds the app's data and config folders, looking up the home folder only when an XDG variable
 * is unset or not absolute.
 */
#include "platform/linux/LinuxAppPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quillmere {

namespace {

std::filesystem::path homeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no size, so 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A return of 0 with `found` still null means the user has no entry.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

std::filesystem::path xdgFolder(const char* variable, const char* fallbackUnderHome) {
  const char* value = std::getenv(variable);
  if (value && *value == '/') return value;
  return homeFolder() / fallbackUnderHome;
}

}  // namespace

AppPaths linuxAppPaths() {
  return AppPaths{xdgFolder("XDG_DATA_HOME", ".local/share") / "Quillmere",
                  xdgFolder("XDG_CONFIG_HOME", ".config") / "Quillmere"};
}

}  // namespace quillmere
