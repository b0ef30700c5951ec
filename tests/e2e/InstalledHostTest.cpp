// The host as `cmake --install` lays it out: its files under a prefix of the test's own, launch at
// login pointing at the installed program, and the host started from its autostart entry.

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/LaunchAtLogin.h"
#include "e2e/HostProcessFixture.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"

namespace quillmere {
namespace {

using namespace e2etest;

// The argument vector of a desktop entry's Exec line, as a session that starts the entry reads it.
std::optional<std::vector<std::string>> entryCommand(const fs::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return std::nullopt;
  const char* line = g_app_info_get_commandline(G_APP_INFO(info));
  std::optional<std::vector<std::string>> command;
  gchar** argv = nullptr;
  if (line && g_shell_parse_argv(line, nullptr, &argv, nullptr)) {
    command.emplace();
    for (gchar** argument = argv; *argument; ++argument) command->push_back(*argument);
    g_strfreev(argv);
  }
  g_object_unref(info);
  return command;
}

std::string entryIcon(const fs::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return {};
  gchar* icon = g_desktop_app_info_get_string(info, "Icon");
  std::string name = icon ? icon : "";
  g_free(icon);
  g_object_unref(info);
  return name;
}

TEST_F(HostProcessTest, TheInstalledHostStartsAtLoginFromItsAutostartEntry) {
  // A prefix with a blank and a dollar in it, as a home folder may have.
  const fs::path prefix = home_.folder.path / "local prefix $HOME";
  ASSERT_EQ(runToEnd({QUILLMERE_CMAKE, "--install", QUILLMERE_BUILD_TREE, "--prefix", prefix.string()}), 0);

  const fs::path program = prefix / "bin" / "quillmere-host";
  struct stat info {};
  ASSERT_EQ(::stat(program.c_str(), &info), 0);
  EXPECT_TRUE(info.st_mode & S_IXUSR);
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/scalable/apps/com.brevon7.quillmere.svg"));
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/quillmere/sounds/HandoffPing.wav"));
  const fs::path menuEntry = prefix / "share/applications/com.brevon7.quillmere.desktop";
  EXPECT_EQ(entryCommand(menuEntry), std::vector<std::string>{program.string()});
  EXPECT_EQ(entryIcon(menuEntry), "com.brevon7.quillmere");

  // Launch at login as the installed host offers it: available, since the program is outside the
  // build tree, and pointing at the installed program.
  LaunchAtLogin launchAtLogin({home_.folder.path / "config" / "autostart", program, QUILLMERE_BUILD_TREE,
                               "com.brevon7.quillmere", "Quillmere"});
  ASSERT_TRUE(launchAtLogin.isAvailable());
  ASSERT_TRUE(launchAtLogin.setEnabled(true));
  EXPECT_TRUE(launchAtLogin.isEnabled());
  auto command = entryCommand(launchAtLogin.entryPath());
  ASSERT_EQ(command, std::vector<std::string>{program.string()});

  if (!privateNetworksWork()) GTEST_SKIP() << "no private network namespace to start the host in";
  const auto argv = inPrivateNetwork(*command);
  auto host = std::make_unique<HostProcess>(home_, display_->name(), loginManager_->address(), 0,
                                            std::vector<std::string>(argv.begin() + 1, argv.end()), "installed.log",
                                            hostEnvironment_, argv.front());
  // On its first start the host window opens.
  EXPECT_TRUE(eventually([&] { return activeWindowTitle(display_->name()) == "Quillmere Host"; })) << host->log();
  EXPECT_EQ(host->stop(SIGTERM), 0) << host->log();
}

// Everything under the prefix, relative to it, folders with a trailing "/".
std::vector<std::string> contents(const fs::path& prefix) {
  std::vector<std::string> found;
  for (const auto& item : fs::recursive_directory_iterator(prefix)) {
    found.push_back(item.path().lexically_relative(prefix).string() + (item.is_directory() ? "/" : ""));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// scripts/remove takes away all that an install put into a prefix, also when another prefix was
// installed into since (the build tree's install_manifest.txt names only the last one), and the
// login item that starts that prefix's program. A login item whose program is gone is one a
// session passes over.
TEST_F(HostProcessTest, InstallingThenRemovingLeavesNothing) {
  const fs::path first = home_.folder.path / "first prefix $HOME";
  const fs::path second = home_.folder.path / "second";
  const fs::path config = home_.folder.path / "config";
  for (const auto& prefix : {first, second, first}) {
    ASSERT_EQ(runToEnd({QUILLMERE_CMAKE, "--install", QUILLMERE_BUILD_TREE, "--prefix", prefix.string()}), 0);
  }
  const std::vector<std::string> installed{"bin/",
                                           "bin/quillmere-host",
                                           "share/",
                                           "share/applications/",
                                           "share/applications/com.brevon7.quillmere.desktop",
                                           "share/icons/",
                                           "share/icons/hicolor/",
                                           "share/icons/hicolor/scalable/",
                                           "share/icons/hicolor/scalable/apps/",
                                           "share/icons/hicolor/scalable/apps/com.brevon7.quillmere.svg",
                                           "share/quillmere/",
                                           "share/quillmere/installed-files",
                                           "share/quillmere/sounds/",
                                           "share/quillmere/sounds/HandoffPing.wav"};
  ASSERT_EQ(contents(first), installed);
  // The menu entry is on the build tree's list of what it installed.
  EXPECT_NE(test::readText(fs::path(QUILLMERE_BUILD_TREE) / "install_manifest.txt").find("quillmere.desktop"),
            std::string::npos);

  LaunchAtLogin launchAtLogin({config / "autostart", first / "bin" / "quillmere-host", QUILLMERE_BUILD_TREE,
                               "com.brevon7.quillmere", "Quillmere"});
  ASSERT_TRUE(launchAtLogin.setEnabled(true));
  ASSERT_TRUE(entryCommand(launchAtLogin.entryPath()));

  const char* source = std::getenv("QUILLMERE_SOURCE_DIR");
  ASSERT_TRUE(source);
  const std::string remove = (fs::path(source) / "scripts" / "remove").string();
  auto removeFrom = [&](const fs::path& prefix) {
    return runToEnd({remove}, {"QUILLMERE_PREFIX=" + prefix.string(), "HOME=" + (home_.folder.path / "home").string(),
                               "XDG_CONFIG_HOME=" + config.string(),
                               "XDG_RUNTIME_DIR=" + (home_.folder.path / "runtime").string()});
  };
  ASSERT_EQ(removeFrom(first), 0);
  EXPECT_EQ(contents(first), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(launchAtLogin.entryPath()));
  EXPECT_EQ(contents(second), installed);

  // The other prefix's login item, its program deleted by hand: the session skips it.
  LaunchAtLogin secondLogin({config / "autostart", second / "bin" / "quillmere-host", QUILLMERE_BUILD_TREE,
                             "com.brevon7.quillmere", "Quillmere"});
  ASSERT_TRUE(secondLogin.setEnabled(true));
  fs::remove(second / "bin" / "quillmere-host");
  EXPECT_FALSE(entryCommand(secondLogin.entryPath()));
  ASSERT_EQ(removeFrom(second), 0);
  EXPECT_EQ(contents(second), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(secondLogin.entryPath()));
}

// A damaged list of what was installed costs the user nothing: only the host's own files go, each
// reached inside the prefix through real folders, and the removal passes over every other entry
// and goes on. Here the prefix is reached through a link, as a home folder on another disk is.
TEST(InstalledHostRemovalTest, ADamagedListRemovesOnlyTheHostsOwnFiles) {
  test::TempFolder folder;
  const fs::path prefix = folder.path / "prefix";
  ASSERT_EQ(runToEnd({QUILLMERE_CMAKE, "--install", QUILLMERE_BUILD_TREE, "--prefix", prefix.string()}), 0);
  fs::create_directory_symlink(prefix, folder.path / "linked prefix");
  const fs::path outside = folder.path / "outside";
  fs::create_directories(outside / "empty");
  fs::create_directory_symlink(outside, prefix / "share/quillmere/outside");
  fs::create_directories(prefix / "share/empty of theirs");
  struct Entry {
    const char* line;
    const char* kept;  // relative to the test's folder
  } entries[] = {
      {"bin/users-own-tool", "prefix/bin/users-own-tool"},
      {"share/other/notes.txt", "prefix/share/other/notes.txt"},
      {"share/empty of theirs/", "prefix/share/empty of theirs"},
      {"share/quillmere/outside/notes.txt", "outside/notes.txt"},
      {"share/quillmere/outside/empty/", "outside/empty"},
      // A folder of the host's named without its "/".
      {"share/quillmere/sounds", nullptr},
  };
  std::string list = test::readTextFile(prefix / "share/quillmere/installed-files");
  for (const auto& entry : entries) {
    list += std::string(entry.line) + "\n";
    if (entry.kept && !fs::exists(folder.path / entry.kept)) test::writeTextFile(folder.path / entry.kept, "theirs");
  }
  test::writeTextFile(prefix / "share/quillmere/installed-files", list);

  const char* source = std::getenv("QUILLMERE_SOURCE_DIR");
  ASSERT_TRUE(source);
  EXPECT_EQ(runToEnd({(fs::path(source) / "scripts" / "remove").string()},
                     {"QUILLMERE_PREFIX=" + (folder.path / "linked prefix").string(), "HOME=" + folder.path.string(),
                      "XDG_CONFIG_HOME=" + (folder.path / "config").string(),
                      "XDG_RUNTIME_DIR=" + (folder.path / "runtime").string()}),
            0);
  for (const auto& entry : entries) {
    if (entry.kept) {
      EXPECT_TRUE(fs::exists(folder.path / entry.kept)) << entry.line;
    }
  }
  EXPECT_EQ(contents(prefix),
            (std::vector<std::string>{"bin/", "bin/users-own-tool", "share/", "share/empty of theirs/", "share/other/",
                                      "share/other/notes.txt", "share/quillmere/", "share/quillmere/outside/"}));
}

}  // namespace
}  // namespace quillmere
