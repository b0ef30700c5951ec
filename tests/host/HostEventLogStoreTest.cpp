/*
 * Tests a log store that holds entries in memory and mirrors them to a JSON array on disk. The
 * fixture runs store calls on a virtual main queue and then moves virtual time far enough for a
 * delayed save, so a test can read the file right after onMain(). Tests of loading write the file
 * before they create the store, and tests of reloading end one store and open another on the same
 * path. The derived fixture replaces the write queue with one that runs by hand, which separates
 * the moment a save is handed over from the moment it reaches the disk.
 */
#include "host/HostEventLogStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/Json.h"
#include "base/SystemLog.h"
#include "base/VirtualScheduler.h"
#include "support/ManualExecutor.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

using test::readTextFile;
using test::writeTextFile;

// Pads n to the twelve digits of the last group, so uuid(1) ends in 000000000001. An int never has
// more than ten digits, so the id keeps its length. It contains no letters, which makes it the
// same in upper and lower case.
std::string uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

// An entry as the file holds it; `seconds` after 2025-01-01T00:00:00Z.
std::string entryJson(int n, int seconds, const std::string& level = "info") {
  // Doubled braces are fmt's escape for literal ones. entryJson(2, 10) is dated
  // 2025-01-01T00:00:10Z. There is no detail key, so the entry also stands for one whose detail is
  // absent.
  return fmt::format(R"({{"id":"{}","date":"{}","level":"{}","category":"app","title":"Entry {}"}})", uuid(n),
                     formatISO8601(Date{1735689600.0 + seconds}).value(), level, n);
}

std::string fileOf(const std::vector<std::string>& entries) {
  std::string text = "[";
  // The comma goes before each entry except the first, so an empty list gives "[]".
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
  return text + "]";
}

class HostEventLogStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown() has to put the previous one back before
    // `logged` is destroyed. Each line is copied into a string of its own.
    previousSink = setSystemLogSink([this](std::string_view line) { logged.emplace_back(line); });
  }
  void TearDown() override { setSystemLogSink(previousSink); }

  // Runs `work` on the main executor, then lets a write that it left waiting happen.
  template <class F>
  auto onMain(F work) {
    using R = decltype(work());
    // An optional cannot hold void, so work without a result takes a branch of its own.
    if constexpr (std::is_void_v<R>) {
      main->post(work);
      settle();
    } else {
      std::optional<R> result;
      // The lambda refers to locals, which is sound only because settle() runs it before this
      // function returns; the dereference below relies on the same. Using optional lets R have no
      // default constructor, and the final move lets it be move-only, as the unique_ptr from
      // makeStore() is.
      main->post([&] { result.emplace(work()); });
      settle();
      return std::move(*result);
    }
  }
  void settle() {
    scheduler.runUntilIdle();
    // Whatever is still pending after runUntilIdle() waits for a later time, such as a save held
    // back by the write interval. With nothing pending the clock stays where it is, so creating a
    // store on a missing file does not shift the date of the first entry.
    if (scheduler.pendingTaskCount() > 0) scheduler.advanceBy(HostEventLogStore::kWriteInterval);
  }

  // The store is built on the main executor, where its other calls run too. The counter is raised
  // before use, so the first id is uuid(1001), clear of the numbers 0 to 749 used in prepared
  // files. It belongs to the fixture, so a second store in the same test continues the numbering.
  std::unique_ptr<HostEventLogStore> makeStore() {
    return onMain([&] {
      return std::make_unique<HostEventLogStore>(HostEventLogStore::Environment{.mainExecutor = *main,
                                                                                .clock = scheduler.clock(),
                                                                                .makeUUID =
                                                                                    [this] { return uuid(++nextID); },
                                                                                .writeQueue = writeQueue},
                                                 file);
    });
  }

  std::vector<std::string> titles(const HostEventLogStore& store) {
    std::vector<std::string> result;
    for (const auto& entry : store.entries()) result.push_back(entry.title);
    return result;
  }

  // Must come before `main` and `writeQueue`: members are initialised in the order of declaration,
  // and both queues are made from the scheduler. `file` depends on `temp` in the same way.
  VirtualScheduler scheduler;
  std::shared_ptr<Executor> main = scheduler.mainQueue();
  std::shared_ptr<Executor> writeQueue = scheduler.makeQueue(HostEventLogStore::kWriteQueueLabel);
  test::TempFolder temp;
  fs::path file = temp.path / "Quillmere" / "HostLog.json";
  int nextID = 1000;
  std::vector<std::string> logged;
  SystemLogSink previousSink;
};

TEST_F(HostEventLogStoreTest, NoFileStartsEmptyAndTheFirstAppendWritesExactlyOneEntry) {
  auto store = makeStore();
  EXPECT_TRUE(store->entries().empty());
  // Opening a store without a file creates nothing, not even the folder; that is left to the first
  // save.
  EXPECT_FALSE(fs::exists(file.parent_path()));

  onMain([&] {
    store->append(HostLogLevel::info, HostLogCategory::system, "Host started",
                  "Retaining the latest 600 diagnostic events.");
  });
  // Compares the exact text, so a change in key order or spacing fails here even if the JSON means
  // the same.
  EXPECT_EQ(readTextFile(file),
            R"([{"category":"system","date":"2025-01-01T00:00:00Z",)"
            R"("detail":"Retaining the latest 600 diagnostic events.",)"
            R"("id":"00000000-0000-4000-8000-000000001001","level":"info","title":"Host started"}])");
  // The mask drops the bits outside the permissions; what remains must be mode 0600, with nothing
  // for group or others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HostEventLogStoreTest, LevelAndCategoryNamesAreExactAndDatesWholeSeconds) {
  auto store = makeStore();
  const std::vector<std::pair<HostLogLevel, std::string>> levels = {{HostLogLevel::info, "info"},
                                                                    {HostLogLevel::success, "success"},
                                                                    {HostLogLevel::warning, "warning"},
                                                                    {HostLogLevel::error, "error"}};
  const std::vector<std::pair<HostLogCategory, std::string>> categories = {{HostLogCategory::app, "app"},
                                                                           {HostLogCategory::connection, "connection"},
                                                                           {HostLogCategory::display, "display"},
                                                                           {HostLogCategory::pairing, "pairing"},
                                                                           {HostLogCategory::performance,
                                                                            "performance"},
                                                                           {HostLogCategory::stream, "stream"},
                                                                           {HostLogCategory::system, "system"}};
  // 10:00:00.7 on 2025-01-01.
  const Date date{1735689600.0 + 36000.7};
  // Four levels are appended first and seven categories after them, so category i is found at
  // index 4 + i of the file. They share one date, which means that their order after reloading
  // cannot come from the dates.
  onMain([&] {
    for (const auto& [level, name] : levels) store->append(level, HostLogCategory::app, name, std::nullopt, date);
    for (const auto& [category, name] : categories) {
      store->append(HostLogLevel::info, category, name, std::nullopt, date);
    }
  });
  // Memory keeps the .7 of a second. The file drops it, giving 10:00:00Z and not 10:00:01Z, so the
  // reloaded store sees 36000 seconds where this one sees 36000.7.
  EXPECT_EQ(store->entries().front().date, date);

  auto parsed = parseJson(readTextFile(file));
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->size(), levels.size() + categories.size());
  for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_EQ((*parsed)[i]["level"], levels[i].second);
  for (std::size_t i = 0; i < categories.size(); ++i) {
    EXPECT_EQ((*parsed)[levels.size() + i]["category"], categories[i].second);
  }
  for (const auto& entry : *parsed) EXPECT_EQ(entry["date"], "2025-01-01T10:00:00Z");

  // The first store ends before the second is created, so the second can have its entries only
  // from the file.
  store.reset();
  auto reloaded = makeStore();
  ASSERT_EQ(reloaded->entries().size(), levels.size() + categories.size());
  EXPECT_EQ(reloaded->entries().front().date, Date{1735689600.0 + 36000});
  EXPECT_EQ(reloaded->entries()[1].level, HostLogLevel::success);
  EXPECT_EQ(reloaded->entries().back().category, HostLogCategory::system);
}

TEST_F(HostEventLogStoreTest, AbsentAndEmptyDetailStayDifferent) {
  auto store = makeStore();
  onMain([&] {
    store->append(HostLogLevel::info, HostLogCategory::app, "No detail");
    store->append(HostLogLevel::info, HostLogCategory::app, "Empty detail", "");
  });
  auto parsed = parseJson(readTextFile(file));
  ASSERT_TRUE(parsed.ok());
  // No detail leaves the key out, while an empty detail is written as an empty string. That is
  // what lets the reloaded store tell the two apart.
  EXPECT_FALSE((*parsed)[0].contains("detail"));
  EXPECT_EQ((*parsed)[1]["detail"], "");

  store.reset();
  auto reloaded = makeStore();
  ASSERT_EQ(reloaded->entries().size(), 2u);
  EXPECT_EQ(reloaded->entries()[0].detail, std::nullopt);
  EXPECT_EQ(reloaded->entries()[1].detail, std::optional<std::string>(""));
  EXPECT_NE(reloaded->entries()[0].detail, reloaded->entries()[1].detail);
}

TEST_F(HostEventLogStoreTest, LoadingMoreThan600KeepsTheNewestByDateAndRewritesTheFile) {
  // 750 entries, dates in a shuffled order: entry n is dated n seconds in.
  std::vector<std::string> entries;
  for (int i = 0; i < 750; ++i) {
    // 7 and 750 have no common factor, so n takes each value from 0 to 749 once, out of order: i =
    // 107 gives 749 and i = 108 gives 6.
    int n = (i * 7) % 750;
    entries.push_back(entryJson(n, n));
  }
  writeTextFile(file, fileOf(entries));

  auto store = makeStore();
  ASSERT_EQ(store->entries().size(), 600u);
  for (std::size_t i = 0; i < 600; ++i) {
    // 750 - 600 = 150 of the oldest entries are dropped, so index 0 holds entry 150 and index 599
    // holds entry 749.
    ASSERT_EQ(store->entries()[i].id, uuid(static_cast<int>(150 + i)));
  }

  std::vector<std::string> kept;
  for (int n = 150; n < 750; ++n) kept.push_back(entryJson(n, n));
  // Nothing was appended, so the trimmed file results from loading alone. Both sides are parsed
  // first because entryJson() does not promise the store's own key order.
  EXPECT_EQ(parseJson(readTextFile(file)).value(), parseJson(fileOf(kept)).value());
}

TEST_F(HostEventLogStoreTest, UpTo600AreSortedStablyInMemoryButTheFileIsNotRewritten) {
  // Entries 2 and 3 share a date and keep their file order; the ids are read in either case.
  std::string lowerCaseID = entryJson(4, 5);
  // Both pieces are six characters long, so the id stays well formed and merely gains lower-case
  // letters. Its date, second 5, is the earliest of the four and puts it first after sorting.
  lowerCaseID.replace(lowerCaseID.find("-4000-"), 6, "-4abc-");
  const std::string text = fileOf({entryJson(1, 30), entryJson(2, 10), entryJson(3, 10), lowerCaseID});
  writeTextFile(file, text);

  auto store = makeStore();
  EXPECT_EQ(titles(*store), (std::vector<std::string>{"Entry 4", "Entry 2", "Entry 3", "Entry 1"}));
  // In memory the id is in upper case, while the comparison below shows that the file keeps its
  // lower-case letters and its unsorted order.
  EXPECT_EQ(store->entries()[0].id, "00000000-0000-4ABC-8000-000000000004");
  EXPECT_EQ(readTextFile(file), text);
}

TEST_F(HostEventLogStoreTest, AppendingTo600DropsTheFirst) {
  std::vector<std::string> entries;
  for (int n = 0; n < 600; ++n) entries.push_back(entryJson(n, n));
  writeTextFile(file, fileOf(entries));
  auto store = makeStore();

  // The new entry takes the scheduler's time, which is close to 00:00:00, while Entry 599 is dated
  // 00:09:59. It still has to come last: append() places by arrival, not by date, and makes room
  // by dropping the front.
  onMain([&] { store->append(HostLogLevel::warning, HostLogCategory::stream, "Newest"); });
  ASSERT_EQ(store->entries().size(), 600u);
  EXPECT_EQ(store->entries().front().title, "Entry 1");
  EXPECT_EQ(store->entries().back().title, "Newest");
  EXPECT_EQ(parseJson(readTextFile(file))->size(), 600u);
}

TEST_F(HostEventLogStoreTest, AFileThatDoesNotLoadIsKeptAsideBeforeTheFirstSave) {
  struct Case {
    const char* name;
    std::string content;
  };
  std::string noID = entryJson(2, 2);
  // Removes the 6 characters that open the id field, the 36 of the id, and the closing quote with
  // its comma, which leaves valid JSON without that key.
  noID.erase(noID.find(R"("id")"), std::string(R"("id":")").size() + 36 + 2);
  std::string fraction = entryJson(2, 2);
  // Only the Z is replaced, so the date ends in :02.5Z and its closing quote stays.
  fraction.replace(fraction.find("Z\""), 1, ".5Z");
  std::string badID = entryJson(2, 2);
  // Keeps the length and the dashes but puts in an x, which is no hexadecimal digit.
  badID.replace(badID.find("-8000-"), 6, "-80x0-");
  // The first four files hold a good entry beside the bad one, so the empty result expected below
  // means that one bad entry rejects the whole file. "Info" is refused for its capital letter
  // alone.
  const std::vector<Case> cases = {
      {"unknown level", fileOf({entryJson(1, 1), entryJson(2, 2, "Info")})},
      {"missing id", fileOf({entryJson(1, 1), noID})},
      {"fraction of a second", fileOf({entryJson(1, 1), fraction})},
      {"malformed id", fileOf({entryJson(1, 1), badID})},
      {"not an array", entryJson(1, 1)},
      {"not JSON", "[{\"id\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the kept copy of the previous case together with the file, so each case starts
    // without a leftover .unreadable file.
    fs::remove_all(file.parent_path());
    writeTextFile(file, c.content);
    logged.clear();

    auto store = makeStore();
    EXPECT_TRUE(store->entries().empty());
    // Loading alone reports the problem in one log line but leaves the file where it is; only a
    // save moves it.
    EXPECT_EQ(readTextFile(file), c.content);
    EXPECT_EQ(logged.size(), 1u);

    onMain([&] { store->append(HostLogLevel::info, HostLogCategory::system, "Host started"); });
    EXPECT_EQ(readTextFile(file.parent_path() / "HostLog.json.unreadable"), c.content);
    ASSERT_EQ(parseJson(readTextFile(file))->size(), 1u);

    // Only the first save moves the file aside; the kept copy stays as it was.
    onMain([&] { store->append(HostLogLevel::info, HostLogCategory::app, "Next"); });
    EXPECT_EQ(parseJson(readTextFile(file))->size(), 2u);
    EXPECT_EQ(readTextFile(file.parent_path() / "HostLog.json.unreadable"), c.content);
  }
}

TEST_F(HostEventLogStoreTest, ALinkInPlaceOfTheFileIsMovedAsideNotWrittenThrough) {
  const fs::path target = temp.path / "elsewhere.json";
  writeTextFile(target, fileOf({entryJson(1, 1)}));
  fs::create_directories(file.parent_path());
  fs::create_symlink(target, file);

  auto store = makeStore();
  // The link's target holds one valid entry, so an empty store shows that the link was not
  // followed for reading either.
  EXPECT_TRUE(store->entries().empty());
  onMain([&] { store->append(HostLogLevel::info, HostLogCategory::system, "Host started"); });

  EXPECT_EQ(readTextFile(target), fileOf({entryJson(1, 1)}));
  // is_symlink() looks at the link itself and not at its target, so this proves that the link was
  // moved and not copied as a file.
  EXPECT_TRUE(fs::is_symlink(file.parent_path() / "HostLog.json.unreadable"));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(parseJson(readTextFile(file))->size(), 1u);
}

TEST_F(HostEventLogStoreTest, SavingReplacesTheFileInsteadOfRewritingIt) {
  auto store = makeStore();
  onMain([&] { store->append(HostLogLevel::info, HostLogCategory::app, "First"); });
  const std::string before = readTextFile(file);

  // A reader that opened the old file keeps seeing all of it.
  int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  onMain([&] { store->append(HostLogLevel::info, HostLogCategory::app, "Second"); });
  // Sixteen bytes more than the old text, so that longer content would show up as a difference
  // instead of being cut off to match. With the file rewritten in place, the descriptor would
  // deliver the new, longer array.
  std::string seen(before.size() + 16, '\0');
  ssize_t count = ::pread(reader, seen.data(), seen.size(), 0);
  ::close(reader);
  ASSERT_GE(count, 0);
  seen.resize(static_cast<std::size_t>(count));
  EXPECT_EQ(seen, before);

  EXPECT_EQ(parseJson(readTextFile(file))->size(), 2u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) names.push_back(entry.path().filename());
  // The log must be the only name in the folder, so a save leaves no temporary file behind.
  EXPECT_EQ(names, std::vector<std::string>{"HostLog.json"});
}

TEST_F(HostEventLogStoreTest, AFailedSaveKeepsTheEntriesForTheNextOne) {
  auto store = makeStore();
  // A file where the folder should be: nothing can be written.
  writeTextFile(file.parent_path(), "in the way");
  // Both appends happen in one turn and lead to a single attempt to save, hence the single log
  // line expected below.
  onMain([&] {
    store->append(HostLogLevel::info, HostLogCategory::app, "One");
    store->append(HostLogLevel::info, HostLogCategory::app, "Two");
  });
  EXPECT_EQ(titles(*store), (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(logged.size(), 1u);

  fs::remove(file.parent_path());
  // A save writes the whole list and not just the latest entry, so One and Two reach the disk
  // along with Three.
  onMain([&] { store->append(HostLogLevel::info, HostLogCategory::app, "Three"); });
  EXPECT_EQ(parseJson(readTextFile(file))->size(), 3u);
}

TEST_F(HostEventLogStoreTest, AnEntryThatCannotBeEncodedIsKeptButNothingIsWritten) {
  auto store = makeStore();
  onMain([&] { store->append(HostLogLevel::info, HostLogCategory::app, "One"); });
  const std::string before = readTextFile(file);
  // NaN is no point in time, and 1.0e18 seconds lies some 32 billion years ahead, far beyond a
  // four-digit year.
  for (double broken : {std::nan(""), 1.0e18}) {
    onMain(
        [&] { store->append(HostLogLevel::info, HostLogCategory::app, "Broken clock", std::nullopt, Date{broken}); });
  }
  EXPECT_EQ(titles(*store), (std::vector<std::string>{"One", "Broken clock", "Broken clock"}));
  // One entry that cannot be encoded stops the save as a whole, and the file keeps its last good
  // content. The two broken entries come in separate turns, yet only one log line is expected.
  EXPECT_EQ(readTextFile(file), before);
  EXPECT_EQ(logged.size(), 1u);
}

TEST_F(HostEventLogStoreTest, ClearLeavesAnEmptyArrayAndEveryChangeIsReported) {
  auto store = makeStore();
  int changes = 0;
  store->setChangeHandler([&] { ++changes; });
  onMain([&] {
    store->append(HostLogLevel::info, HostLogCategory::app, "One");
    store->append(HostLogLevel::info, HostLogCategory::app, "Two");
  });
  // Changes are reported per call and not per turn or save: two appends in one turn count as two,
  // and clear() counts as one however many entries it removes.
  EXPECT_EQ(changes, 2);

  onMain([&] { store->clear(); });
  EXPECT_EQ(changes, 3);
  EXPECT_TRUE(store->entries().empty());
  EXPECT_EQ(readTextFile(file), "[]");

  store.reset();
  auto next = makeStore();
  onMain([&] { next->append(HostLogLevel::info, HostLogCategory::system, "Host started"); });
  EXPECT_EQ(titles(*next), std::vector<std::string>{"Host started"});
}

// Gives the store a write queue that counts what is posted and runs it only on request, so a test
// can look at the file while a save is handed over but not yet carried out.
class HostEventLogStoreWritingTest : public HostEventLogStoreTest {
 protected:
  // Uses the executor that `held` points to at the time of the call, so a test that wants to count
  // from zero has to replace `held` first.
  std::unique_ptr<HostEventLogStore> makeHeldStore() {
    return onMain([&] {
      return std::make_unique<HostEventLogStore>(HostEventLogStore::Environment{.mainExecutor = *main,
                                                                                .clock = scheduler.clock(),
                                                                                .makeUUID =
                                                                                    [this] { return uuid(++nextID); },
                                                                                .writeQueue = held},
                                                 file);
    });
  }
  std::size_t entriesInFile() {
    auto parsed = parseJson(readTextFile(file));
    // Text that does not parse counts as 0, so this alone cannot tell an empty log from a broken
    // file.
    return parsed.ok() ? parsed->size() : 0;
  }

  // Keeps what is posted until the test lets it run.
  std::shared_ptr<test::ManualExecutor> held = std::make_shared<test::ManualExecutor>();
};

TEST_F(HostEventLogStoreWritingTest, AppendingLeavesTheFileToTheWriteQueueAtMostOnceASecond) {
  struct Case {
    const char* name;
    int entries;
    double apart;  // seconds between two appends; 0: all in one turn of the main executor
    std::size_t writes;
  };
  // The first append is written at once and later ones wait for the interval to end. Fifteen
  // appends 0.2 seconds apart run from 0 to 2.8 seconds and give writes at 0, 1, 2 and 3, four in
  // all. Two seconds apart, each append finds the interval over and gets its own write.
  const Case cases[] = {
      {"one entry", 1, 0, 1},
      {"a burst of 50 in one turn", 50, 0, 1},
      {"five a second for three seconds", 15, 0.2, 4},
      {"one every two seconds", 3, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file.parent_path());
    held = std::make_shared<test::ManualExecutor>();
    auto store = makeHeldStore();
    main->post([&] {
      // A burst is appended entirely in this turn. For spaced cases only the first entry is added
      // here, and the loop further down adds the rest as it moves the clock.
      for (int i = 0; i < (c.apart == 0 ? c.entries : 1); ++i) {
        store->append(HostLogLevel::info, HostLogCategory::performance, "App list sent");
      }
      // Nothing reaches the disk on the main executor.
      EXPECT_FALSE(fs::exists(file));
    });
    scheduler.runUntilIdle();
    for (int i = 1; c.apart > 0 && i < c.entries; ++i) {
      scheduler.advanceBy(c.apart);
      main->post([&] { store->append(HostLogLevel::info, HostLogCategory::performance, "App list sent"); });
      scheduler.runUntilIdle();
    }
    // Lets a save that still waits for its interval be handed to the queue, so the count below
    // includes the last one. The file must stay absent until runAll().
    scheduler.advanceBy(HostEventLogStore::kWriteInterval);
    EXPECT_FALSE(fs::exists(file));
    held->runAll();
    EXPECT_EQ(held->postedCount(), c.writes);
    EXPECT_EQ(entriesInFile(), static_cast<std::size_t>(c.entries));
    onMain([&] { store.reset(); });
  }
}

TEST_F(HostEventLogStoreWritingTest, FlushAndTheStoresEndWriteWhatIsPendingAndAnOlderWriteNeverFollows) {
  auto store = makeHeldStore();
  onMain([&] { store->append(HostLogLevel::info, HostLogCategory::app, "One"); });
  ASSERT_EQ(held->postedCount(), 1u);  // handed to the queue, not yet written
  onMain([&] {
    store->append(HostLogLevel::info, HostLogCategory::app, "Two");
    // flush() writes on the spot and does not go through the held queue, which is why the file has
    // both entries while the earlier save is still waiting there.
    store->flush();
  });
  EXPECT_EQ(entriesInFile(), 2u);
  held->runAll();  // the older snapshot comes too late and is passed over
  EXPECT_EQ(entriesInFile(), 2u);

  // An entry whose write is still waiting for its second reaches the disk when the store goes.
  main->post([&] { store->append(HostLogLevel::info, HostLogCategory::app, "Three"); });
  // Used instead of settle(), which would move the clock on and end the wait this step needs.
  scheduler.runUntilIdle();
  onMain([&] { store.reset(); });
  EXPECT_EQ(entriesInFile(), 3u);
}

// The first number counts the entries that have left the list and the end number those ever added,
// so their difference is the size. Loading 599 gives 0 and 599, and four more make 603 with 3
// pushed out. Clearing moves the first number up to 603 and does not start again from zero.
TEST_F(HostEventLogStoreWritingTest, EntryNumbersTellWhatWasDroppedAndWhatWasAdded) {
  std::vector<std::string> entries;
  for (int n = 0; n < 599; ++n) entries.push_back(entryJson(n, n));
  writeTextFile(file, fileOf(entries));
  auto store = makeHeldStore();
  struct Step {
    const char* name;
    std::function<void()> change;
    std::uint64_t first;
    std::uint64_t end;
  };
  auto add = [&](int count) {
    // `count` is captured by value because the call to add() has returned long before the step
    // runs.
    return [&store, count] {
      for (int i = 0; i < count; ++i) store->append(HostLogLevel::info, HostLogCategory::app, "Added");
    };
  };
  // The steps share one store and build on each other, so their order matters.
  const std::vector<Step> steps = {
      {"loaded", [] {}, 0, 599},
      {"one more fits", add(1), 0, 600},
      {"three more push three out", add(3), 3, 603},
      {"cleared", [&] { store->clear(); }, 603, 603},
      {"after the clear", add(2), 603, 605},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    onMain(step.change);
    EXPECT_EQ(store->firstEntryNumber(), step.first);
    EXPECT_EQ(store->endEntryNumber(), step.end);
    EXPECT_EQ(store->entries().size(), step.end - step.first);
  }
}

}  // namespace
}  // namespace quillmere
