/*
 * Checks how desktop entry files are turned into an index that names applications and matches
 * windows to them. One test calls the locale lookup on a plain map; the others write files below a
 * temporary folder and query an index built over the user's folder first and the system's second.
 * That order decides which file wins when two share an id. Files written after the first queries
 * must show up in later ones on the same index.
 */
#include "platform/linux/DesktopEntryIndex.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/TempFolder.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

TEST(DesktopEntryIndexTest, TheNameFollowsTheMostSpecificLocale) {
  std::map<std::string, std::string, std::less<>> names = {{"Name", "Files"},
                                                           {"Name[pt]", "Arquivos PT"},
                                                           {"Name[pt_BR]", "Arquivos"},
                                                           {"Name[sr@latin]", "Datoteke"}};
  // The encoding after the dot does not count: pt_BR.UTF-8 finds Name[pt_BR]. pt_PT has no name of
  // its own and falls back to Name[pt], sr_RS@latin drops the country and finds Name[sr@latin],
  // and the rest end at the plain Name.
  struct Case {
    const char* locale;
    const char* name;
  } cases[] = {
      {"pt_BR.UTF-8", "Arquivos"}, {"pt_PT.UTF-8", "Arquivos PT"}, {"sr_RS@latin", "Datoteke"},
      {"de_DE.UTF-8", "Files"},    {"C.UTF-8", "Files"},           {"", "Files"},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(localizedEntryName(names, testCase.locale), testCase.name) << testCase.locale;
  }
}

class DesktopEntryIndexFolderTest : public ::testing::Test {
 protected:
  void write(const fs::path& path, const std::string& content) {
    // An ofstream does not create folders. The temporary stream below closes at the end of its
    // statement, so the content is on disk when write returns.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
  fs::path user() const { return folder_.path / "user/applications"; }
  fs::path system() const { return folder_.path / "system/applications"; }

  test::TempFolder folder_;
};

TEST_F(DesktopEntryIndexFolderTest, WindowsFindTheirEntryByClassApplicationIDOrName) {
  write(system() / "org.example.Mail.desktop",
        "[Desktop Entry]\nType=Application\nName=Mail\nStartupWMClass=MailWin\n");
  write(system() / "org.gnome.Nautilus.desktop", "[Desktop Entry]\nType=Application\nName=Files\n");
  // The subfolder becomes part of the id: kde/konsole.desktop is kde-konsole.
  write(system() / "kde/konsole.desktop", "[Desktop Entry]\nType=Application\nName=Konsole\n");
  // The action group has a Name too, which must not replace the one of the main group; the last
  // check of this test looks at that.
  write(system() / "xterm.desktop",
        "# comment\n[Desktop Entry]\nType=Application\nName=XTerm\n[Desktop Action new]\nName=Other\n");
  DesktopEntryIndex index({user(), system()});

  // MailWin matches through StartupWMClass, and the row with x and y can only match through its
  // GTK id. "nautilus" finds org.gnome.Nautilus by the last part of the id, as the entry's own
  // name is Files.
  struct Case {
    const char* instance;
    const char* className;
    std::optional<std::string> gtkID;
    std::optional<std::string> id;
  } cases[] = {
      {"mail", "MailWin", std::nullopt, "org.example.Mail"},
      {"org.gnome.Nautilus", "Org.gnome.Nautilus", std::nullopt, "org.gnome.Nautilus"},
      {"x", "y", "org.gnome.Nautilus", "org.gnome.Nautilus"},
      {"nautilus", "Nautilus", std::nullopt, "org.gnome.Nautilus"},
      {"kde-konsole", "K", std::nullopt, "kde-konsole"},
      {"xterm", "XTerm", std::nullopt, "xterm"},
      {"unknown", "Unknown", std::nullopt, std::nullopt},
  };
  for (const auto& testCase : cases) {
    auto entry = index.entryForWindow(testCase.instance, testCase.className, testCase.gtkID);
    EXPECT_EQ(entry ? std::optional<std::string>(entry->id) : std::nullopt, testCase.id) << testCase.instance;
  }
  EXPECT_EQ(index.entry("xterm")->name, "XTerm");
}

TEST_F(DesktopEntryIndexFolderTest, TheUsersEntryHidesTheSystemsAndChangesAreSeen) {
  write(system() / "a.desktop", "[Desktop Entry]\nType=Application\nName=System A\n");
  write(system() / "b.desktop", "[Desktop Entry]\nType=Application\nName=System B\n");
  write(user() / "a.desktop", "[Desktop Entry]\nType=Application\nName=User A\n");
  // Hidden=true removes the id altogether; the system's b must not come back in its place.
  write(user() / "b.desktop", "[Desktop Entry]\nType=Application\nName=B\nHidden=true\n");
  DesktopEntryIndex index({user(), system()});
  EXPECT_EQ(index.entry("a")->name, "User A");
  EXPECT_FALSE(index.entry("b"));

  write(system() / "c.desktop", "[Desktop Entry]\nType=Link\nName=Not an application\n");
  // The file holds New\sone, where \s is the escape for a space.
  write(system() / "d.desktop", "[Desktop Entry]\nType=Application\nName=New\\sone\n");
  EXPECT_FALSE(index.entry("c"));
  EXPECT_EQ(index.entry("d")->name, "New one");
}

}  // namespace
}  // namespace quillmere
