/*
 * Checks how a launch-at-login entry is built, written, read back and removed, with a temporary
 * folder in place of the user's autostart folder. The first test covers the quoting of one command
 * argument, and the fixture tests cover the entry file that contains it. LaunchAtLogin does the
 * file work, while LaunchAtLoginState keeps the toggle value and the error from which the detail
 * line is made. After an update the toggle reports what really holds, even when the change failed.
 */
#include "app/LaunchAtLogin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/TempFolder.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened yields an empty string, so a missing entry shows up as a failed
// comparison and not as an exception.
std::string readFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Two passes apply in order. For a"b, quoting gives a\"b, and escaping that as a string value
// doubles the backslash to a\\"b. A single backslash becomes two, then four. A percent sign is
// doubled because a lone one starts a field code in Exec. A newline or tab yields no argument at
// all.
TEST(DesktopEntryExecTest, ArgumentsAreQuotedThenEscapedAsAStringValue) {
  struct Case {
    const char* argument;
    std::optional<std::string> written;
  } cases[] = {
      {"/usr/bin/quillmere-host", "\"/usr/bin/quillmere-host\""},
      {"/opt/My Apps/host", "\"/opt/My Apps/host\""},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
      {"/opt/$HOME/`x`", "\"/opt/\\\\$HOME/\\\\`x\\\\`\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%/host", "\"/opt/100%%/host\""},
      {"/opt/line\nbreak", std::nullopt},
      {"/opt/tab\there", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopEntryExecArgument(c.argument), c.written) << c.argument;
}

class LaunchAtLoginTest : public ::testing::Test {
 protected:
  // Items made in the same test share one entry path, since the folder and identifier are fixed;
  // just the executable and build tree differ.
  LaunchAtLogin make(fs::path executable, fs::path buildTree = {}) {
    return LaunchAtLogin({folder.path / "config" / "autostart", std::move(executable), std::move(buildTree),
                          "com.brevon7.quillmere", "Quillmere Host"});
  }
  test::TempFolder folder;
};

TEST_F(LaunchAtLoginTest, TheEntryIsWrittenAndRemovedInTheAutostartFolder) {
  auto item = make("/opt/Quillmere Host/bin/quillmere-host");
  EXPECT_TRUE(item.isAvailable());
  EXPECT_FALSE(item.isEnabled());
  LaunchAtLoginState state;
  state.refresh(item);
  EXPECT_EQ(state.detail(item), "Starts the Quillmere host when you sign in.");

  state.update(item, true);
  EXPECT_TRUE(state.enabled);
  EXPECT_FALSE(state.error);
  auto path = folder.path / "config" / "autostart" / "com.brevon7.quillmere.desktop";
  EXPECT_EQ(readFile(path),
            "[Desktop Entry]\nType=Application\nName=Quillmere Host\nTryExec=/opt/Quillmere Host/bin/quillmere-host\n"
            "Exec=\"/opt/Quillmere Host/bin/quillmere-host\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  // A backslash in the path is escaped in TryExec as in any string value.
  auto odd = make("/opt/back\\slash/quillmere-host");
  ASSERT_TRUE(odd.entryText());
  EXPECT_NE(odd.entryText()->find("TryExec=/opt/back\\\\slash/quillmere-host\n"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Nothing is left over from the atomic replacement.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  state.update(item, false);
  EXPECT_FALSE(state.enabled);
  EXPECT_FALSE(fs::exists(path));
  // Turning it off again, or with no folder at all, is no failure.
  fs::remove_all(folder.path / "config");
  EXPECT_TRUE(item.setEnabled(false));
}

TEST_F(LaunchAtLoginTest, AnEntryTheUserDisabledReadsAsOff) {
  auto item = make("/usr/bin/quillmere-host");
  ASSERT_TRUE(item.setEnabled(true));
  // The temporary stream closes at the end of this statement, so the added line is in the file
  // before isEnabled reads it.
  std::ofstream(item.entryPath(), std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(item.isEnabled());
}

TEST_F(LaunchAtLoginTest, AnExecutableInsideItsBuildTreeCannotRegister) {
  auto item = make(folder.path / "build" / "release" / "src" / "app" / "quillmere-host",
                   folder.path / "build" / "release");
  EXPECT_TRUE(item.isDevelopmentBuild());
  LaunchAtLoginState state;
  state.refresh(item);
  EXPECT_EQ(state.detail(item),
            "Unavailable for local development builds. Use an installed build to enable startup launch.");

  state.update(item, true);
  EXPECT_FALSE(state.enabled);
  EXPECT_EQ(state.error, "Launch at Login is unavailable for local development builds.");
  EXPECT_EQ(state.detail(item), *state.error);
  EXPECT_FALSE(fs::exists(item.entryPath()));

  // An entry written by an installed copy does not count for a development build.
  ASSERT_TRUE(make("/usr/bin/quillmere-host").setEnabled(true));
  EXPECT_FALSE(item.isEnabled());
  // A sibling folder whose name merely starts like the build tree is not inside it.
  EXPECT_FALSE(
      make(folder.path / "build" / "release-2" / "host", folder.path / "build" / "release").isDevelopmentBuild());
}

TEST_F(LaunchAtLoginTest, AFailedWriteIsShownAndTheToggleShowsTheRealState) {
  fs::create_directories(folder.path / "config");
  // The config folder has to exist for this file to be created; the file then blocks the autostart
  // folder of the same name.
  std::ofstream(folder.path / "config" / "autostart") << "a file where the folder belongs";
  auto item = make("/usr/bin/quillmere-host");
  LaunchAtLoginState state;
  state.update(item, true);
  EXPECT_FALSE(state.enabled);
  ASSERT_TRUE(state.error);
  // rfind from position 0 is a starts-with test; the text after the prefix is left open.
  EXPECT_EQ(state.error->rfind("The login item could not be changed: ", 0), 0u);
  EXPECT_EQ(state.detail(item), *state.error);
}

}  // namespace
}  // namespace quillmere
