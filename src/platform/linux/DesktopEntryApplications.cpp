#include "platform/linux/DesktopEntryApplications.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/Localized.h"
#include "base/Utf8.h"
#include "platform/linux/DesktopEntryIndex.h"
#include "platform/linux/SecretServiceKeychain.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// Entry folders nest at most a few levels; deeper ones are not read.
constexpr int kDeepestFolder = 4;
// How long a launch waits to hear from a D-Bus-activated application; it may well come up later.
constexpr int kActivationAnswerMilliseconds = 5000;
constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;

struct KeyFileDeleter {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

bool isTrue(GKeyFile* file, const char* key) { return g_key_file_get_boolean(file, kGroup, key, nullptr) != FALSE; }

std::string text(GKeyFile* file, const char* key, bool localized) {
  gchar* value = localized ? g_key_file_get_locale_string(file, kGroup, key, nullptr, nullptr)
                           : g_key_file_get_string(file, kGroup, key, nullptr);
  std::string out = value ? sanitizeUTF8(value) : std::string();
  g_free(value);
  return out;
}

// The items of a list value ("GNOME;KDE;").
std::vector<std::string> listValue(GKeyFile* file, const char* key) {
  std::vector<std::string> items;
  gchar** values = g_key_file_get_string_list(file, kGroup, key, nullptr, nullptr);
  for (gchar** value = values; value && *value; ++value) {
    if (**value) items.emplace_back(*value);
  }
  g_strfreev(values);
  return items;
}

bool sharesAny(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::any_of(a.begin(), a.end(),
                     [&](const std::string& item) { return std::find(b.begin(), b.end(), item) != b.end(); });
}

// Whether the entry is for these desktops: none of them is in NotShowIn, and one is in OnlyShowIn
// when that is given.
bool showsIn(GKeyFile* file, const std::vector<std::string>& desktops) {
  if (sharesAny(listValue(file, G_KEY_FILE_DESKTOP_KEY_NOT_SHOW_IN), desktops)) return false;
  std::vector<std::string> only = listValue(file, G_KEY_FILE_DESKTOP_KEY_ONLY_SHOW_IN);
  return only.empty() || sharesAny(only, desktops);
}

// Whether the program TryExec names is there to run: an executable file at an absolute path, or
// one found on $PATH.
bool tryExecFound(GKeyFile* file) {
  std::string program = text(file, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, false);
  if (program.empty()) return true;
  gchar* found = g_find_program_in_path(program.c_str());
  g_free(found);
  return found != nullptr;
}

// The entry of one file; nothing when the file is no readable desktop entry.
std::optional<InstalledApplication> readEntry(const fs::path& path, std::string id,
                                              const std::vector<std::string>& desktops) {
  std::unique_ptr<GKeyFile, KeyFileDeleter> file(g_key_file_new());
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
  if (!g_key_file_has_group(file.get(), kGroup)) return std::nullopt;
  InstalledApplication entry;
  entry.bundleIdentifier = std::move(id);
  entry.name = trimWhitespaceAndNewlines(text(file.get(), G_KEY_FILE_DESKTOP_KEY_NAME, true));
  if (entry.name.empty()) entry.name = sanitizeUTF8(path.stem().string());
  entry.url = path;
  entry.isBackgroundOnly = isTrue(file.get(), G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY) ||
                           isTrue(file.get(), G_KEY_FILE_DESKTOP_KEY_HIDDEN) ||
                           text(file.get(), G_KEY_FILE_DESKTOP_KEY_TYPE, false) !=
                               G_KEY_FILE_DESKTOP_TYPE_APPLICATION ||
                           !showsIn(file.get(), desktops) || !tryExecFound(file.get());
  if (std::string icon = text(file.get(), G_KEY_FILE_DESKTOP_KEY_ICON, false); !icon.empty()) {
    entry.iconName = std::move(icon);
  }
  if (std::string windowClass = text(file.get(), G_KEY_FILE_DESKTOP_KEY_STARTUP_WM_CLASS, false);
      !windowClass.empty()) {
    entry.windowClass = std::move(windowClass);
  }
  return entry;
}

// The desktop entries below one folder, in path order, with their ids relative to `root`.
void scanFolder(const fs::path& root, const fs::path& folder, int depth, const std::vector<std::string>& desktops,
                std::vector<InstalledApplication>& out) {
  std::error_code error;
  std::vector<fs::path> items;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    items.push_back(it->path());
  std::sort(items.begin(), items.end());
  for (const fs::path& path : items) {
    std::error_code kindError;
    if (fs::is_directory(path, kindError)) {
      if (depth < kDeepestFolder) scanFolder(root, path, depth + 1, desktops, out);
      continue;
    }
    if (path.extension() != ".desktop") continue;
    // Lexically, so that an entry that is a link keeps the id of where it lies.
    std::string id = path.lexically_relative(root).replace_extension().string();
    std::replace(id.begin(), id.end(), '/', '-');
    if (auto entry = readEntry(path, std::move(id), desktops)) out.push_back(std::move(*entry));
  }
}

// "/org/example/App" for "org.example.App"; a "-", which object paths cannot hold, becomes "_".
std::string applicationObjectPath(const std::string& busName) {
  std::string path = "/" + busName;
  std::replace(path.begin(), path.end(), '.', '/');
  std::replace(path.begin(), path.end(), '-', '_');
  return path;
}

// Asks the application's bus name to activate, through a connection of its own to the session bus
// named now (never the process's shared one, which would end the process should that bus go, and
// never a bus started for the purpose). The bus starts the application's service when it is not
// running; an answer that is slow to come counts as started.
Result<LaunchedApplication, std::string> activateOnSessionBus(const std::string& busName) {
  auto failure = [](GError* error) {
    if (error) g_dbus_error_strip_remote_error(error);
    std::string why = error && error->message ? sanitizeUTF8(error->message)
                                              : localized("The app could not be started.");
    if (error) g_error_free(error);
    return fail(why);
  };
  auto address = SecretServiceKeychain::sessionBusAddress();
  if (!address) return fail(localized("The app could not be started."));
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address->c_str(),
                                                                static_cast<GDBusConnectionFlags>(
                                                                    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                                nullptr, nullptr, &error);
  if (!bus) return failure(error);
  GVariantBuilder platformData;
  g_variant_builder_init(&platformData, G_VARIANT_TYPE_VARDICT);
  GVariant* reply = g_dbus_connection_call_sync(bus, busName.c_str(), applicationObjectPath(busName).c_str(),
                                                "org.freedesktop.Application", "Activate",
                                                g_variant_new("(a{sv})", &platformData), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kActivationAnswerMilliseconds, nullptr, &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply) {
    g_variant_unref(reply);
    return LaunchedApplication{};
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    g_error_free(error);
    return LaunchedApplication{};
  }
  return failure(error);
}

// A startup id no other launch has: this process, a count of its launches and, where known, the
// display server's time of this one.
std::string newStartupID(const std::optional<std::uint32_t>& serverTime) {
  static std::atomic<std::uint64_t> launches{0};
  std::string id = fmt::format("quillmere-{}-{}", ::getpid(), ++launches);
  if (serverTime) id += fmt::format("_TIME{}", *serverTime);
  return id;
}

}  // namespace

DesktopEntryApplications::DesktopEntryApplications(std::vector<fs::path> folders,
                                                   std::vector<std::string> currentDesktops,
                                                   std::shared_ptr<ThemeIcons> icons, ServerTime serverTime)
    : folders_(std::move(folders)),
      currentDesktops_(std::move(currentDesktops)),
      icons_(std::move(icons)),
      serverTime_(std::move(serverTime)) {}

bool DesktopEntryApplications::isStillInstalled(const fs::path& location) {
  std::error_code error;
  return fs::is_regular_file(location, error);
}

std::vector<fs::path> DesktopEntryApplications::standardFolders() { return DesktopEntryIndex::standardFolders(); }

std::vector<std::string> DesktopEntryApplications::currentDesktopNames() {
  std::vector<std::string> names;
  const char* value = std::getenv("XDG_CURRENT_DESKTOP");
  std::string_view text = value ? value : "";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.find(':', start), text.size());
    if (end > start) names.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::vector<InstalledApplication> DesktopEntryApplications::scanApplications() {
  std::vector<InstalledApplication> found;
  for (const fs::path& folder : folders_) scanFolder(folder, folder, 0, currentDesktops_, found);
  return found;
}

std::optional<Image> DesktopEntryApplications::applicationIcon(const InstalledApplication& application,
                                                               std::int32_t side) {
  if (!icons_ || !application.iconName) return std::nullopt;
  return icons_->icon(*application.iconName, side);
}

Result<LaunchedApplication, std::string> DesktopEntryApplications::openApplication(const fs::path& location) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(location.c_str());
  if (!info) return fail(localized("The app could not be read."));
  if (g_desktop_app_info_get_boolean(info, "DBusActivatable")) {
    g_object_unref(info);
    // Its file's name is its name on the bus.
    std::string busName = location.stem().string();
    if (!g_dbus_is_name(busName.c_str()) || g_dbus_is_unique_name(busName.c_str())) {
      return fail(localized("The app could not be read."));
    }
    return activateOnSessionBus(busName);
  }
  // In the program's environment alone: what this process starts later must not inherit it.
  const std::string startupID = newStartupID(serverTime_ ? serverTime_() : std::nullopt);
  GAppLaunchContext* context = g_app_launch_context_new();
  g_app_launch_context_setenv(context, "DESKTOP_STARTUP_ID", startupID.c_str());
  GPid pid = 0;
  GError* error = nullptr;
  gboolean launched = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, context, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid launchedPid, gpointer data) { *static_cast<GPid*>(data) = launchedPid; }, &pid, &error);
  g_object_unref(context);
  g_object_unref(info);
  if (!launched) {
    std::string why = error && error->message ? sanitizeUTF8(error->message)
                                              : localized("The app could not be started.");
    if (error) g_error_free(error);
    return fail(why);
  }
  return LaunchedApplication{static_cast<std::int32_t>(pid), startupID};
}

}  // namespace quillmere
