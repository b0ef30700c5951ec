// The host as `cmake --install` lays it out: its files under a prefix of the test's own, launch at
// login pointing at the installed program, and the host started from its autostart entry.

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/LaunchAtLogin.h"
#include "e2e/HostProcessFixture.h"
#include "support/ChildProcess.h"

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

int runToEnd(const std::vector<std::string>& argv) {
  const char* path = std::getenv("PATH");
  pid_t child = test::spawnChild(argv, {"PATH=" + std::string(path ? path : "/usr/bin:/bin")}, {-1, -1, -1});
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The host's listener takes every address of whatever network it is in: a private one, so that the
// test opens nothing outside this machine.
std::vector<std::string> inPrivateNetwork(const std::vector<std::string>& command) {
  std::vector<std::string> argv{test::findProgram("unshare")};
  if (::geteuid() != 0) argv.insert(argv.end(), {"--user", "--map-root-user"});
  argv.push_back("--net");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

bool privateNetworksWork() {
  if (test::findProgram("unshare").empty()) return false;
  return runToEnd(inPrivateNetwork({"/bin/true"})) == 0;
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

}  // namespace
}  // namespace quillmere
