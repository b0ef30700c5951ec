/*
 * Checks the catalogue of installed applications against desktop entry files in temporary folders,
 * with a virtual clock deciding when its list is stale. A scan turns the files into entries, the
 * first folder winning for an identifier, and the list is kept for two minutes. Files written
 * after a scan therefore show up only once the clock has moved far enough, while a removed file is
 * noticed at the next lookup. Search folds case and accents, ranks the matches and then cuts them
 * to a limit.
 */
#include "control/InstalledApplicationCatalog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/VirtualScheduler.h"
#include "platform/linux/DesktopEntryApplications.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// Desktop entries in two data folders of a temporary folder: the user's first, then the system's.
class InstalledApplicationCatalogTest : public ::testing::Test {
 protected:
  // This folder is passed to the catalogue first, so an entry here wins over one with the same
  // identifier in systemFolder().
  fs::path userFolder() const { return folder_.path / "data-home/applications"; }
  fs::path systemFolder() const { return folder_.path / "data-dirs/share/applications"; }

  // Writes an entry; `extra` adds lines to its [Desktop Entry] group.
  static void entry(const fs::path& file, const std::string& name, const std::string& extra = "") {
    // An empty name leaves the Name line out altogether, which makes the catalogue use the
    // identifier as the name.
    test::writeTextFile(file, "[Desktop Entry]\nType=Application\nExec=true\n" +
                                  (name.empty() ? std::string() : "Name=" + name + "\n") + extra);
  }

  std::vector<std::string> names(const std::vector<InstalledApplicationCatalog::Entry>& entries) const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }

  std::vector<std::string> search(std::string_view query, std::set<std::string, std::less<>> excluded = {},
                                  std::size_t limit = 12) {
    return names(catalog.search(query, excluded, limit));
  }

  test::TempFolder folder_;
  VirtualScheduler scheduler;
  // Constructed last, because its arguments need folder_, through the two folder functions, and
  // the scheduler's clock.
  InstalledApplicationCatalog catalog{std::make_shared<DesktopEntryApplications>(
                                          std::vector<fs::path>{userFolder(), systemFolder()}),
                                      scheduler.clock()};
};

TEST_F(InstalledApplicationCatalogTest, RanksNamePrefixThenNameThenIdentifier) {
  entry(systemFolder() / "org.example.Calculator.desktop", "Calculator");
  entry(systemFolder() / "com.example.notepad.desktop", "Pad");
  entry(systemFolder() / "org.example.Sticky.desktop", "Sticky Notes");
  entry(systemFolder() / "org.example.Notes.desktop", "Notes");
  entry(systemFolder() / "org.example.Editor2.desktop", "Editor Beta");
  entry(systemFolder() / "org.example.Editor1.desktop", "Editor alpha");
  entry(systemFolder() / "org.example.Cafe.desktop", "Caf\u00e9 R\u00e9sum\u00e9");

  // Queries are trimmed and compared without case or accents. Notes begins with "note", Sticky
  // Notes contains it, and Pad has it just in its identifier com.example.notepad, which sets their
  // order. Within a rank, names are sorted without regard to case, so alpha precedes Beta, where
  // byte order would put B first.
  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"note", {"Notes", "Sticky Notes", "Pad"}},
      {"  NOTE\n", {"Notes", "Sticky Notes", "Pad"}},
      {"n\u00f4te", {"Notes", "Sticky Notes", "Pad"}},
      {"edit", {"Editor alpha", "Editor Beta"}},
      {"resume", {"Caf\u00e9 R\u00e9sum\u00e9"}},
      {"CAFE", {"Caf\u00e9 R\u00e9sum\u00e9"}},
      {"example.calc", {"Calculator"}},
      {"nothing like it", {}},
      {" \n\t", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(search(c.query), c.expected);
  }
}

TEST_F(InstalledApplicationCatalogTest, BlankQueryLeavesTheCatalogUnscanned) {
  entry(systemFolder() / "a.desktop", "A");
  // Had this blank search scanned, its list of one entry would still be in use a second later, and
  // b.desktop would be missed.
  EXPECT_TRUE(search("   ").empty());
  scheduler.advanceBy(1);
  entry(systemFolder() / "b.desktop", "B");
  // The first real search scans now, and sees both.
  EXPECT_EQ(catalog.currentEntries().size(), 2u);
}

TEST_F(InstalledApplicationCatalogTest, KeepsEqualMatchesInScanOrder) {
  // The names are equal but for case, so scan order decides, with the user's folder first. Sorting
  // by identifier would put a.second before z.first.
  entry(userFolder() / "z.first.desktop", "Same");
  entry(systemFolder() / "a.second.desktop", "Same");
  entry(systemFolder() / "b.third.desktop", "same");
  auto found = catalog.search("same", {}, 12);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].bundleIdentifier, "z.first");
  EXPECT_EQ(found[1].bundleIdentifier, "a.second");
  EXPECT_EQ(found[2].bundleIdentifier, "b.third");
}

TEST_F(InstalledApplicationCatalogTest, ListsBackgroundOnlyEntriesButNeverFindsThemOrExcludedOnes) {
  entry(systemFolder() / "tool.plain.desktop", "Tool Plain");
  entry(systemFolder() / "tool.nodisplay.desktop", "Tool NoDisplay", "NoDisplay=true\n");
  entry(systemFolder() / "tool.hidden.desktop", "Tool Hidden", "Hidden=true\n");
  test::writeTextFile(systemFolder() / "tool.link.desktop", "[Desktop Entry]\nType=Link\nName=Tool Link\nURL=x\n");
  entry(systemFolder() / "tool.excluded.desktop", "Tool Excluded");
  // This entry is missing from the full list, unlike the background-only ones, which are listed
  // and just kept out of searches.
  entry(systemFolder() / "com.brevon7.quillmere.desktop", "Tool Quillmere");

  auto entries = catalog.currentEntries();
  std::vector<std::pair<std::string, bool>> listed;
  for (const auto& e : entries) listed.emplace_back(e.name, e.isBackgroundOnly);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, bool>>{{"Tool Excluded", false},
                                                               {"Tool Hidden", true},
                                                               {"Tool Link", true},
                                                               {"Tool NoDisplay", true},
                                                               {"Tool Plain", false}}));
  // The exclusion goes by identifier, not by name.
  EXPECT_EQ(search("tool", {"tool.excluded"}), (std::vector<std::string>{"Tool Plain"}));
}

TEST_F(InstalledApplicationCatalogTest, FirstFolderWinsForOneIdentifier) {
  entry(userFolder() / "org.example.Editor.desktop", "Editor (mine)");
  entry(systemFolder() / "org.example.Editor.desktop", "Editor");
  // A hidden user entry still hides the system one, as the desktop does.
  entry(userFolder() / "org.example.Viewer.desktop", "Viewer (removed)", "Hidden=true\n");
  entry(systemFolder() / "org.example.Viewer.desktop", "Viewer");

  auto entries = catalog.currentEntries();
  ASSERT_EQ(entries.size(), 2u);
  // The identifier is the file name without .desktop, and the whole entry, path included, comes
  // from the user's folder.
  EXPECT_EQ(entries[0], (InstalledApplicationCatalog::Entry{"org.example.Editor", "Editor (mine)",
                                                            userFolder() / "org.example.Editor.desktop", false,
                                                            std::nullopt, std::nullopt}));
  EXPECT_EQ(entries[1].name, "Viewer (removed)");
  EXPECT_TRUE(search("viewer").empty());
}

// An entry whose file was removed after the scan gives way, before the next scan, to the next entry
// of its identifier, or to none.
TEST_F(InstalledApplicationCatalogTest, AnEntryRemovedSinceTheScanGivesWayToTheNextOfItsIdentifier) {
  entry(userFolder() / "org.example.Editor.desktop", "Editor (mine)");
  entry(systemFolder() / "org.example.Editor.desktop", "Editor");
  entry(userFolder() / "org.example.Notes.desktop", "Notes (mine)");
  EXPECT_EQ(names(catalog.currentEntries()), (std::vector<std::string>{"Editor (mine)", "Notes (mine)"}));

  // 60 s is short of the two minutes, so what follows cannot come from a rescan. Editor has a
  // system entry to give way to; Notes has none and disappears.
  scheduler.advanceBy(60);
  fs::remove(userFolder() / "org.example.Editor.desktop");
  fs::remove(userFolder() / "org.example.Notes.desktop");
  auto entries = catalog.currentEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "Editor");
  EXPECT_EQ(entries[0].url, systemFolder() / "org.example.Editor.desktop");
  // Notes contains "e" as well, so a removed entry still in the list would be found here.
  EXPECT_EQ(search("e"), (std::vector<std::string>{"Editor"}));
  const auto editor = catalog.entryFor("org.example.Editor");
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->url, systemFolder() / "org.example.Editor.desktop");
  EXPECT_FALSE(catalog.entryFor("org.example.Notes"));
}

TEST_F(InstalledApplicationCatalogTest, IdentifiersAndNamesOfEntries) {
  entry(systemFolder() / "kde/org.example.Paint.desktop", "Paint");
  entry(systemFolder() / "nameless-tool.desktop", "");
  test::writeTextFile(systemFolder() / "broken.desktop", "no group here\n");
  test::writeTextFile(systemFolder() / "readme.txt", "[Desktop Entry]\nName=Not an entry\n");
  entry(systemFolder() / "a/b/c/d/e/too-deep.desktop", "Too Deep");

  // A subfolder becomes part of the identifier, joined by a hyphen, and an entry without a name
  // shows its identifier. The file without a group, the one with another extension and the one
  // five folders down are left out.
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& e : catalog.currentEntries()) listed.emplace_back(e.bundleIdentifier, e.name);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"kde-org.example.Paint", "Paint"},
                                                                      {"nameless-tool", "nameless-tool"}}));
}

TEST_F(InstalledApplicationCatalogTest, RescansOnlyOnceTheListIsTwoMinutesOld) {
  entry(systemFolder() / "org.example.Old.desktop", "Old App");
  EXPECT_EQ(search("app"), (std::vector<std::string>{"Old App"}));
  entry(systemFolder() / "org.example.New.desktop", "New App");
  // At 119 s the search still answers from the first scan and does not renew its age: one more
  // second makes the list 120 s old, and it is scanned again.
  scheduler.advanceBy(119);
  EXPECT_EQ(search("app"), (std::vector<std::string>{"Old App"}));
  scheduler.advanceBy(1);
  EXPECT_EQ(search("app"), (std::vector<std::string>{"New App", "Old App"}));
}

TEST_F(InstalledApplicationCatalogTest, ReturnsAtMostTheLimit) {
  for (int i = 0; i < 30; ++i) {
    // Names count down while file names count up: Tool00.desktop is named Tool 29. The first
    // twelve can be Tool 00 to Tool 11 only if sorting by name comes before the cut.
    entry(systemFolder() / fmt::format("org.example.Tool{:02}.desktop", i), fmt::format("Tool {:02}", 29 - i));
  }
  auto twelve = search("tool");
  ASSERT_EQ(twelve.size(), 12u);
  EXPECT_EQ(twelve.front(), "Tool 00");
  EXPECT_EQ(twelve.back(), "Tool 11");
  // Matches Tool 00 to Tool 09, fewer than the default limit of 12, so nothing is cut.
  EXPECT_EQ(search("tool 0").size(), 10u);
  EXPECT_EQ(search("tool", {}, 5).size(), 5u);
  EXPECT_EQ(search("tool 29", {}, 12), (std::vector<std::string>{"Tool 29"}));
}

}  // namespace
}  // namespace quillmere
