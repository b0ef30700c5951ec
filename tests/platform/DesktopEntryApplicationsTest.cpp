#include "platform/linux/DesktopEntryApplications.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/PrivateSecretService.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// Waits (a bounded while) for a file the launched program writes.
bool appears(const fs::path& file) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(DesktopEntryApplicationsTest, StartsTheEntrysCommandWithItsArgumentsAsTheyStand) {
  test::TempFolder folder;
  fs::path entry = folder.path / "applications/org.example.Touch.desktop";
  // A shell would run the second command and split the name; an argument vector keeps it whole.
  fs::path target = folder.path / "made; touch hijacked";
  test::writeTextFile(entry, "[Desktop Entry]\nType=Application\nName=Touch\nExec=touch \"" + target.string() +
                                 "\"\n");
  DesktopEntryApplications applications({folder.path / "applications"});

  auto started = applications.openApplication(entry);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->has_value());
  EXPECT_GT(**started, 0);
  EXPECT_TRUE(appears(target));
  EXPECT_FALSE(fs::exists("hijacked"));
  EXPECT_FALSE(fs::exists(folder.path / "hijacked"));
}

TEST(DesktopEntryApplicationsTest, ReportsWhatCannotStart) {
  test::TempFolder folder;
  fs::path missingProgram = folder.path / "applications/org.example.Missing.desktop";
  test::writeTextFile(missingProgram,
                      "[Desktop Entry]\nType=Application\nName=Missing\nExec=quillmere-no-such-program\n");
  DesktopEntryApplications applications({folder.path / "applications"});

  // An application the session bus activates, whose name no service owns there.
  fs::path unknownOnBus = folder.path / "applications/org.example.Nobody.desktop";
  test::writeTextFile(unknownOnBus, "[Desktop Entry]\nType=Application\nName=Nobody\nDBusActivatable=true\nExec=true\n");
  std::string problem;
  bool missing = false;
  test::PrivateSessionBus bus(problem, missing);
  ASSERT_TRUE(problem.empty() || missing) << problem;
  test::ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  std::vector<fs::path> locations{folder.path / "applications/none.desktop", missingProgram};
  if (!missing) locations.push_back(unknownOnBus);

  for (const fs::path& location : locations) {
    SCOPED_TRACE(location);
    auto started = applications.openApplication(location);
    ASSERT_FALSE(started);
    EXPECT_FALSE(started.error().empty());
  }
}

}  // namespace
}  // namespace quillmere
