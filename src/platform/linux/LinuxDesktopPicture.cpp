#include "platform/linux/LinuxDesktopPicture.h"

#include <gio/gio.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace quillmere {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBackgroundSchema = "org.gnome.desktop.background";
constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using SettingsPointer = std::unique_ptr<GSettings, ObjectDeleter>;

// The settings of an installed schema that has `key`; null when either is missing (GSettings
// aborts the process on an unknown schema or key, so both are checked first).
SettingsPointer settingsWith(const char* schemaID, const char* key) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaID, TRUE);
  if (!schema) return nullptr;
  bool hasKey = g_settings_schema_has_key(schema, key);
  SettingsPointer settings(hasKey ? g_settings_new_full(schema, nullptr, nullptr) : nullptr);
  g_settings_schema_unref(schema);
  return settings;
}

std::string stringValue(GSettings* settings, const char* key) {
  GSettingsSchema* schema = nullptr;
  g_object_get(settings, "settings-schema", &schema, nullptr);
  bool hasKey = schema && g_settings_schema_has_key(schema, key);
  if (schema) g_settings_schema_unref(schema);
  if (!hasKey) return {};
  GVariant* value = g_settings_get_value(settings, key);
  std::string text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return text;
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The quoted value of a user-dirs.dirs line, its escapes undone.
std::string unquoted(std::string_view value) {
  std::string out;
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return out;
  value = value.substr(1, value.size() - 2);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

}  // namespace

LinuxDesktopPicture::LinuxDesktopPicture() {
  home_ = environmentValue("HOME");
  fs::path config = environmentValue("XDG_CONFIG_HOME");
  configHome_ = config.is_absolute() ? config : home_ / ".config";
}

LinuxDesktopPicture::LinuxDesktopPicture(fs::path home, fs::path configHome)
    : home_(std::move(home)), configHome_(std::move(configHome)) {}

std::optional<fs::path> LinuxDesktopPicture::desktopImagePath(const Screen&) {
  SettingsPointer background = settingsWith(kBackgroundSchema, "picture-uri");
  if (!background) return std::nullopt;
  if (stringValue(background.get(), "picture-options") == "none") return std::nullopt;
  std::string uri;
  if (SettingsPointer interface = settingsWith(kInterfaceSchema, "color-scheme");
      interface && stringValue(interface.get(), "color-scheme") == "prefer-dark") {
    uri = stringValue(background.get(), "picture-uri-dark");
  }
  if (uri.empty()) uri = stringValue(background.get(), "picture-uri");
  if (uri.empty()) return std::nullopt;
  gchar* file = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  if (!file) return std::nullopt;
  fs::path path = file;
  g_free(file);
  return path;
}

std::optional<fs::path> LinuxDesktopPicture::userFolder(UserFolder folder) {
  const std::string key = folder == UserFolder::documents ? "XDG_DOCUMENTS_DIR" : "XDG_PICTURES_DIR";
  std::ifstream in(configHome_ / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key + "=")) continue;
    std::string value = unquoted(line.substr(key.size() + 1));
    fs::path path;
    if (value.starts_with("$HOME/")) {
      path = home_ / value.substr(6);
    } else if (value == "$HOME") {
      path = home_;
    } else if (fs::path(value).is_absolute()) {
      path = value;
    } else {
      return std::nullopt;
    }
    // A folder set to the home folder itself means the user has none.
    if ((path / "").lexically_normal() == (home_ / "").lexically_normal()) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

}  // namespace quillmere
