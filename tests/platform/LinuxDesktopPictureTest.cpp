/*
 * Checks how the desktop picture and the user's folders are read from GSettings and from
 * user-dirs.dirs. The memory backend is chosen while globals are initialised, ahead of any test,
 * because GSettings picks its default backend once, on first use. The picture test writes settings
 * and reads them back in the same process; the folder test rewrites a file under a temporary
 * config folder.
 */
#include "platform/linux/LinuxDesktopPicture.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/TempFolder.h"
#include "support/TextFile.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// Settings written here stay in this process; the user's own desktop settings are never touched.
const bool kMemorySettings = ::setenv("GSETTINGS_BACKEND", "memory", 1) == 0;

// g_settings_new aborts the program when a schema is missing, so this has to be asked first. The
// default source is itself null where no schemas are installed. TRUE extends the search to parent
// sources, and the reference gained by the lookup is dropped again.
bool schemaInstalled(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
  if (schema) g_settings_schema_unref(schema);
  return schema != nullptr;
}

TEST(LinuxDesktopPictureTest, ReadsTheBackgroundSetting) {
  ASSERT_TRUE(kMemorySettings);
  if (!schemaInstalled("org.gnome.desktop.background") || !schemaInstalled("org.gnome.desktop.interface")) {
    GTEST_SKIP() << "the desktop's settings schemas are not installed (gsettings-desktop-schemas)";
  }
  GSettings* background = g_settings_new("org.gnome.desktop.background");
  GSettings* interface = g_settings_new("org.gnome.desktop.interface");
  struct Case {
    const char* name;
    const char* uri;
    const char* darkURI;
    const char* options;
    const char* colorScheme;
    std::optional<fs::path> path;
  };
  // The dark picture needs both the prefer-dark scheme and a URI that is not empty; otherwise the
  // light one is used. File URIs are decoded, so a%20b.jpg becomes "a b.jpg".
  const std::vector<Case> cases = {
      {"a local file", "file:///usr/share/backgrounds/a%20b.jpg", "", "zoom", "default",
       "/usr/share/backgrounds/a b.jpg"},
      {"the dark picture of a dark desktop", "file:///light.png", "file:///dark.png", "zoom", "prefer-dark",
       "/dark.png"},
      {"a dark desktop without a dark picture", "file:///light.png", "", "zoom", "prefer-dark", "/light.png"},
      {"the dark picture of a light desktop", "file:///light.png", "file:///dark.png", "zoom", "prefer-light",
       "/light.png"},
      {"no picture shown", "file:///light.png", "", "none", "default", std::nullopt},
      {"not a local file", "https://pictures.invalid/a.jpg", "", "zoom", "default", std::nullopt},
      {"unset", "", "", "zoom", "default", std::nullopt},
  };
  LinuxDesktopPicture pictures;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_settings_set_string(background, "picture-uri", c.uri);
    g_settings_set_string(background, "picture-uri-dark", c.darkURI);
    ASSERT_TRUE(g_settings_set_string(background, "picture-options", c.options));
    ASSERT_TRUE(g_settings_set_string(interface, "color-scheme", c.colorScheme));
    EXPECT_EQ(pictures.desktopImagePath(Screen{}), c.path);
  }
  g_object_unref(interface);
  g_object_unref(background);
}

TEST(LinuxDesktopPictureTest, FindsTheUserFoldersByTheirXDGNames) {
  test::TempFolder folder;
  fs::path home = folder.path / "home";
  fs::path config = folder.path / "config";
  LinuxDesktopPicture pictures(home, config);
  // Asked before the file exists. The same object must find the folders once it is written, so
  // this first miss may not be remembered.
  EXPECT_EQ(pictures.userFolder(UserFolder::documents), std::nullopt);

  test::writeTextFile(config / "user-dirs.dirs",
                      "# written by xdg-user-dirs-update\n"
                      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                      "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                      "XDG_PICTURES_DIR=\"/srv/pictures/\\\"ada\\\"\"\n");
  EXPECT_EQ(pictures.userFolder(UserFolder::documents), home / "Dokumente");
  // In the file the inner quotes are escaped with backslashes, which must be removed from the
  // path.
  EXPECT_EQ(pictures.userFolder(UserFolder::pictures), fs::path("/srv/pictures/\"ada\""));

  // By the xdg-user-dirs convention, a folder that is the home folder itself is switched off. The
  // other value is neither absolute nor based on $HOME, so it does not count.
  test::writeTextFile(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/\"\nXDG_PICTURES_DIR=relative\n");
  EXPECT_EQ(pictures.userFolder(UserFolder::documents), std::nullopt);
  EXPECT_EQ(pictures.userFolder(UserFolder::pictures), std::nullopt);
}

}  // namespace
}  // namespace quillmere
