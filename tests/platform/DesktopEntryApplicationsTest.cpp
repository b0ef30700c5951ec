/*
 * Checks how desktop entry files become applications that can be listed, launched and drawn. The
 * tests write real entries and small programs below a temporary folder, point
 * DesktopEntryApplications at it and judge by effects: files the launched programs create, the
 * returned ids, the listing flags and the icon paths that reach a recording renderer. A launch
 * returns without waiting for the program's work, so tests that read a program's result first wait
 * for its file with appears().
 */
#include "platform/linux/DesktopEntryApplications.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/PrivateSecretService.h"
#include "support/RecordingIconRenderer.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// Waits (a bounded while) for a file the launched program writes.
bool appears(const fs::path& file) {
  // Looks up to 1000 times, 10 ms apart, so it gives up after about ten seconds but returns as
  // soon as the file is there.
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
  // The double quotes in Exec hold the space and the semicolon inside one argument, so touch
  // receives a single path ending in "made; touch hijacked".
  test::writeTextFile(entry, "[Desktop Entry]\nType=Application\nName=Touch\nExec=touch \"" + target.string() + "\"\n");
  DesktopEntryApplications applications({folder.path / "applications"});

  auto started = applications.openApplication(entry);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->processID);
  EXPECT_GT(*started->processID, 0);
  EXPECT_TRUE(appears(target));
  // A second command would create its file relative to a working directory, so both the test's own
  // directory and the temporary folder are looked at.
  EXPECT_FALSE(fs::exists("hijacked"));
  EXPECT_FALSE(fs::exists(folder.path / "hijacked"));
}

// Each launch hands its program a startup id of its own, with the display server's time of the
// launch, in the program's environment and nowhere else.
TEST(DesktopEntryApplicationsTest, EachProgramGetsAStartupIDOfItsOwnInItsEnvironment) {
  test::TempFolder folder;
  const fs::path program = folder.path / "bin/tell-startup-id";
  // The script writes to a .part file and then renames it. The rename makes the answer appear in
  // one step, so once appears() sees it the content is complete; writing to it directly could let
  // the test read an empty file.
  test::writeTextFile(program,
                      "#!/bin/sh\nprintf '%s' \"$DESKTOP_STARTUP_ID\" > \"$1.part\" && mv \"$1.part\" \"$1\"\n");
  // The entry starts the script by its path, which needs the execute permission.
  fs::permissions(program, fs::perms::owner_all);
  std::vector<std::string> told;
  std::vector<std::string> given;
  for (int launch = 0; launch < 2; ++launch) {
    const fs::path answer = folder.path / ("told-" + std::to_string(launch));
    const fs::path entry = folder.path / "applications/org.example.Tell.desktop";
    // The entry is rewritten in each round because the path of the answer file is part of its Exec
    // line.
    test::writeTextFile(entry, "[Desktop Entry]\nType=Application\nName=Tell\nExec=" + program.string() + " " +
                                   answer.string() + "\n");
    // The fixed 4242 plays the display server's time. A new object is made in each round, so the
    // ids must differ between instances in one process and not just between launches of one
    // instance.
    DesktopEntryApplications applications({folder.path / "applications"}, {}, nullptr,
                                          [] { return std::optional<std::uint32_t>(4242); });
    auto started = applications.openApplication(entry);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(started->startupID);
    given.push_back(*started->startupID);
    ASSERT_TRUE(appears(answer));
    told.push_back(test::readTextFile(answer));
  }
  // Both lists are filled in launch order, so this compares what each program saw with what its
  // own launch returned.
  EXPECT_EQ(told, given);
  EXPECT_NE(given[0], given[1]);
  for (const std::string& id : given) {
    // In a process numbered 1234 an id begins with quillmere-1234- and ends with _TIME4242.
    // Process and time are the same for both launches, so the part between has to tell them apart.
    EXPECT_TRUE(id.starts_with("quillmere-" + std::to_string(::getpid()) + "-")) << id;
    EXPECT_TRUE(id.ends_with("_TIME4242")) << id;
  }
  // Setting the variable in the test's own process would leak one launch's id into whatever is
  // started next.
  EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID"), nullptr);
}

TEST(DesktopEntryApplicationsTest, ReportsWhatCannotStart) {
  test::TempFolder folder;
  fs::path missingProgram = folder.path / "applications/org.example.Missing.desktop";
  test::writeTextFile(missingProgram,
                      "[Desktop Entry]\nType=Application\nName=Missing\nExec=quillmere-no-such-program\n");
  DesktopEntryApplications applications({folder.path / "applications"});

  // An application the session bus activates, whose name no service owns there.
  fs::path unknownOnBus = folder.path / "applications/org.example.Nobody.desktop";
  // Exec=true names a program that would start, so the expected failure shows that Exec is not
  // used as a way out when activation over the bus fails.
  test::writeTextFile(unknownOnBus,
                      "[Desktop Entry]\nType=Application\nName=Nobody\nDBusActivatable=true\nExec=true\n");
  std::string problem;
  bool missing = false;
  test::PrivateSessionBus bus(problem, missing);
  // A problem is accepted only when missing is set as well; the bus case is then left out below
  // instead of failing the test.
  ASSERT_TRUE(problem.empty() || missing) << problem;
  // Points the lookup at the private bus, so the outcome does not depend on the services of the
  // session the test runs in.
  test::ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  // The file none.desktop is never written, which covers an entry that does not exist at all.
  std::vector<fs::path> locations{folder.path / "applications/none.desktop", missingProgram};
  if (!missing) locations.push_back(unknownOnBus);

  for (const fs::path& location : locations) {
    SCOPED_TRACE(location);
    auto started = applications.openApplication(location);
    ASSERT_FALSE(started);
    EXPECT_FALSE(started.error().empty());
  }
}

// Entries for other desktops, or whose program is missing, are not offered; they stay listed, and
// so still hide entries of the same id further down.
TEST(DesktopEntryApplicationsTest, OffersOnlyEntriesForThisDesktopWhoseProgramIsThere) {
  test::TempFolder folder;
  const fs::path user = folder.path / "user/applications";
  const fs::path system = folder.path / "system/applications";
  const fs::path program = folder.path / "bin/tool";
  const fs::path notAProgram = folder.path / "bin/readme";
  test::writeTextFile(program, "#!/bin/sh\n");
  // Only the tool gets the execute permission. The readme exists too, so try.not.executable shows
  // that being there is not enough.
  fs::permissions(program, fs::perms::owner_all);
  test::writeTextFile(notAProgram, "text\n");
  struct Case {
    const char* id;
    std::string keys;
    bool offered;
  };
  // Judged against the desktop names ubuntu and GNOME given below. OnlyShowIn needs one match, so
  // XFCE;GNOME passes and KDE alone does not; NotShowIn must have none. TryExec takes a name found
  // on the PATH or an absolute path, and either must lead to something executable.
  const std::vector<Case> cases = {
      {"plain", "", true},
      {"only.kde", "OnlyShowIn=KDE;\n", false},
      {"only.gnome.or.xfce", "OnlyShowIn=XFCE;GNOME;\n", true},
      {"not.gnome", "NotShowIn=GNOME;\n", false},
      {"not.kde", "NotShowIn=KDE;\n", true},
      {"try.missing", "TryExec=quillmere-no-such-program\n", false},
      {"try.on.path", "TryExec=sh\n", true},
      {"try.absolute", "TryExec=" + program.string() + "\n", true},
      {"try.not.executable", "TryExec=" + notAProgram.string() + "\n", false},
  };
  for (const auto& c : cases) {
    test::writeTextFile(system / (std::string(c.id) + ".desktop"),
                        "[Desktop Entry]\nType=Application\nName=" + std::string(c.id) + "\nExec=true\n" + c.keys);
  }
  // The user's entry for another desktop still hides the system's entry of that id.
  test::writeTextFile(system / "shadowed.desktop", "[Desktop Entry]\nType=Application\nName=theirs\nExec=true\n");
  test::writeTextFile(user / "shadowed.desktop",
                      "[Desktop Entry]\nType=Application\nName=mine\nExec=true\nOnlyShowIn=KDE;\n");

  DesktopEntryApplications applications({user, system}, {"ubuntu", "GNOME"});
  std::map<std::string, bool> offered;
  // An entry that is not offered is still returned, marked as background only, hence the negation.
  // try_emplace keeps the first entry of an id, so a later duplicate could not cover up a wrong
  // first one.
  for (const auto& entry : applications.scanApplications())
    offered.try_emplace(entry.bundleIdentifier, !entry.isBackgroundOnly);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Checked before the lookup below, because operator[] would add an absent id as false and make
    // it look like an entry that is merely not offered.
    ASSERT_TRUE(offered.count(c.id));
    EXPECT_EQ(offered[c.id], c.offered);
  }
  // The system's entry carries no restriction and would be offered, so false means it did not show
  // through.
  EXPECT_FALSE(offered["shadowed"]);
  // Where the session names no desktop, entries meant only for some desktops are not offered.
  DesktopEntryApplications nowhere({system}, {});
  // With no desktop name, OnlyShowIn can find no match and hides the entry, while NotShowIn has
  // nothing to object to and leaves it offered.
  for (const auto& entry : nowhere.scanApplications()) {
    if (entry.bundleIdentifier == "only.gnome.or.xfce") {
      EXPECT_TRUE(entry.isBackgroundOnly);
    } else if (entry.bundleIdentifier == "not.gnome") {
      EXPECT_FALSE(entry.isBackgroundOnly);
    }
  }
}

TEST(DesktopEntryApplicationsTest, AnApplicationsIconIsTheOneItsEntryNames) {
  test::TempFolder folder;
  const fs::path entries = folder.path / "applications";
  const fs::path icons = folder.path / "icons";
  // Declares one folder of size 64, the size asked for below, so the lookup has an exact match.
  test::writeTextFile(icons / "hicolor/index.theme", "[Icon Theme]\nDirectories=64x64/apps\n[64x64/apps]\nSize=64\n");
  // Plain text is enough as content, since the recording renderer stands in for real drawing.
  test::writeTextFile(icons / "hicolor/64x64/apps/org.example.Paint.png", "picture");
  test::writeTextFile(entries / "org.example.Paint.desktop",
                      "[Desktop Entry]\nType=Application\nName=Paint\nExec=true\nIcon=org.example.Paint\n");
  test::writeTextFile(entries / "org.example.Plain.desktop",
                      "[Desktop Entry]\nType=Application\nName=Plain\nExec=true\n");
  auto renderer = std::make_shared<test::RecordingIconRenderer>();
  auto theme = std::make_shared<IconTheme>("hicolor", std::vector{icons});
  DesktopEntryApplications applications({entries}, {}, std::make_shared<ThemeIcons>(renderer, theme));
  // Made without an icon source, so it has no icon even for the entry that names one.
  DesktopEntryApplications withoutIcons({entries}, {});

  for (const auto& entry : applications.scanApplications()) {
    SCOPED_TRACE(entry.bundleIdentifier);
    const bool hasIcon = entry.bundleIdentifier == "org.example.Paint";
    EXPECT_EQ(entry.iconName.has_value(), hasIcon);
    auto icon = applications.applicationIcon(entry, 64);
    EXPECT_EQ(icon.has_value(), hasIcon);
    // Without an icon this compares 64 with itself and passes; the line before has already checked
    // whether there should be one.
    EXPECT_EQ(icon ? icon->width : 64, 64);
    EXPECT_FALSE(withoutIcons.applicationIcon(entry, 64));
  }
  // Exactly one drawing: neither the entry without an Icon key nor the object without icons
  // reached the renderer.
  EXPECT_EQ(renderer->drawn(), (std::vector<fs::path>{icons / "hicolor/64x64/apps/org.example.Paint.png"}));
}

}  // namespace
}  // namespace quillmere
