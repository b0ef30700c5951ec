/*
 * Checks a store that keeps session records in memory and in one JSON file, looking both at what
 * it returns and at what reaches the disk. Time comes from a virtual scheduler, and most tests
 * give the store a write queue that holds its tasks until told to run them, so the test decides
 * when a queued write happens. Records are built by small helpers, passed through the store and
 * read back by decoding the file. Because writes are deferred, a test flushes the store, runs the
 * held tasks or destroys the store before it expects new content in the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/Date.h"
#include "base/SystemLog.h"
#include "base/VirtualScheduler.h"
#include "pairing/SessionAuditStore.h"
#include "support/ManualExecutor.h"
#include "support/TempFolder.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

using test::TempFolder;

// The environment belongs to the whole process, so the chosen zone applies to every local-time
// conversion until this object goes out of scope.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable is changed.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  // The second tzset makes the C library take up the restored value; without it, later tests could
  // still compute in the zone set here.
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all. That differs from being set to an empty string, so the
  // destructor removes the variable in this case.
  std::optional<std::string> previous_;
};

// A text that does not parse fails the test but still yields a default Date, so the caller never
// reads an empty optional.
Date at(const char* iso) {
  auto date = parseISO8601(iso);
  EXPECT_TRUE(date.has_value()) << iso;
  return date.value_or(Date{});
}

// The end time, disconnect reason and selected windows keep their defaults. Two calls with the
// same arguments give equal records, which the comparisons of whole records below rely on.
SessionAuditRecord record(std::string id, const char* startedAt) {
  SessionAuditRecord value;
  value.id = std::move(id);
  value.pairedDeviceID = "DEVICE";
  value.pairedDeviceName = "Anna's phone";
  value.startedAt = at(startedAt);
  value.networkKind = SessionNetworkKind::localNetwork;
  value.remoteAddress = "192.168.1.20:50000";
  return value;
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same here.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary that closes at the end of its statement, so the text is in the file
// before the store looks at it.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A failed decode is reported as a test failure and turned into an empty list, so the result is
// not dereferenced when it holds no value.
std::vector<SessionAuditRecord> recordsInFile(const fs::path& path) {
  auto decoded = decodeSessionAuditFile(readFile(path));
  EXPECT_TRUE(decoded.ok());
  return decoded ? *decoded : std::vector<SessionAuditRecord>{};
}

// Order is preserved, so a comparison with the result checks sorting as well as which records are
// present.
template <class Records>
std::vector<std::string> ids(const Records& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

// Returns 0 when the path cannot be examined. lstat looks at the name itself and does not follow a
// symbolic link.
ino_t inodeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The members depend on their declaration order: relaunch() builds store_ from the folder, clock
// and queues, so those are declared above it.
class SessionAuditStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousSink_ = setSystemLogSink([this](std::string_view line) { logged_.emplace_back(line); });
  }
  // The sink appends to logged_ through this. It has to be replaced here because logged_ is
  // destroyed before store_, whose destructor can still write the file.
  void TearDown() override { setSystemLogSink(previousSink_); }

  fs::path dataFolder() const { return temp_.path / "data" / "Quillmere"; }
  fs::path file() const { return dataFolder() / "SessionAudit.json"; }
  fs::path aside() const { return dataFolder() / "SessionAudit.json.unreadable"; }

  // The store of the next start of the application, over the same folder.
  std::unique_ptr<SessionAuditStore> relaunch() {
    // In store_ = relaunch() the new store is built before the old one is destroyed, so the old
    // store should have nothing pending by then.
    return std::make_unique<SessionAuditStore>(dataFolder(), *main_, clock_, writes_);
  }
  // What the file holds once the store wrote what is pending.
  std::vector<SessionAuditRecord> flushed(SessionAuditStore& store) {
    // flush() writes by itself and does not wait for the tasks held in writes_, so no runAll() is
    // needed first.
    store.flush();
    return recordsInFile(file());
  }

  TempFolder temp_;
  // Noon UTC on 20 March 2025. Most records below start shortly before it, well inside the
  // retention period, so that loading does not drop them.
  VirtualScheduler scheduler_{at("2025-03-20T12:00:00Z")};
  // This is the scheduler's own clock, so advancing the scheduler also moves the time that the
  // store sees.
  VirtualClock& clock_ = scheduler_.clock();
  std::shared_ptr<Executor> main_ = scheduler_.mainQueue();
  // A write queue whose tasks run only when the test says so.
  std::shared_ptr<test::ManualExecutor> writes_ = std::make_shared<test::ManualExecutor>();
  std::unique_ptr<SessionAuditStore> store_ = relaunch();
  SystemLogSink previousSink_;
  std::vector<std::string> logged_;
};

TEST_F(SessionAuditStoreTest, LoadWithoutAFileCreatesTheFolderAndAnEmptyPrivateFile) {
  EXPECT_TRUE(store_->load(clock_.now()).empty());
  store_->flush();
  EXPECT_EQ(readFile(file()), "[]");
  // The mask 07777 strips the file type and keeps the permission bits, leaving 0600: read and
  // write for the owner and nothing for others.
  struct stat info {};
  ASSERT_EQ(::lstat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(store_->fileURL(), file());
}

TEST_F(SessionAuditStoreTest, RetentionIsThirtyCalendarDaysInTheLocalTimeZone) {
  // The cutoff itself is inside the period: a record that started exactly on it is kept, and one
  // that started a second earlier is dropped.
  struct Case {
    const char* zone;
    const char* now;
    const char* startedAt;
    bool kept;
  };
  // US Eastern time written as a rule, so these rows need no time-zone database.
  const char* eastern = "EST5EDT,M3.2.0,M11.1.0";
  // In UTC, 30 days before noon on 20 March is noon on 18 February: 20 days back reach 28
  // February, and 10 more reach the 18th.
  std::vector<Case> cases{
      {"UTC0", "2025-03-20T12:00:00Z", "2025-02-19T12:00:00Z", true},   // 29 days
      {"UTC0", "2025-03-20T12:00:00Z", "2025-02-17T12:00:00Z", false},  // 31 days
      {"UTC0", "2025-03-20T12:00:00Z", "2025-02-18T12:00:00Z", true},   // exactly at the cutoff
      {"UTC0", "2025-03-20T12:00:00Z", "2025-02-18T11:59:59Z", false},
      // Spring forward in between: noon EDT back to noon EST is 30 days less one hour.
      {eastern, "2025-03-20T16:00:00Z", "2025-02-18T17:00:00Z", true},
      {eastern, "2025-03-20T16:00:00Z", "2025-02-18T16:59:59Z", false},
      {eastern, "2025-03-20T16:00:00Z", "2025-02-18T16:00:00Z", false},  // 30 x 24 hours would keep it
      // Fall back in between: noon EST back to noon EDT is 30 days and one hour.
      {eastern, "2025-11-20T17:00:00Z", "2025-10-21T16:00:00Z", true},
      {eastern, "2025-11-20T17:00:00Z", "2025-10-21T16:30:00Z", true},  // 30 x 24 hours would drop it
      {eastern, "2025-11-20T17:00:00Z", "2025-10-21T15:59:59Z", false},
  };
  // These rows repeat some of the cases above with a named zone. A missing database counts as a
  // failure, so the rows cannot drop out unnoticed, while the remaining cases still run.
  if (fs::exists("/usr/share/zoneinfo/America/New_York")) {
    cases.push_back({"America/New_York", "2025-03-20T16:00:00Z", "2025-02-18T17:00:00Z", true});
    cases.push_back({"America/New_York", "2025-03-20T16:00:00Z", "2025-02-18T16:00:00Z", false});
    cases.push_back({"America/New_York", "2025-11-20T17:00:00Z", "2025-10-21T16:30:00Z", true});
  } else {
    ADD_FAILURE() << "the time-zone database (tzdata) is missing";
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.now + " " + c.startedAt);
    // Declared before the store, so the store is created, used and destroyed while this zone is in
    // force.
    ScopedTimeZone zone(c.zone);
    // OLD is the record under test. NOW starts at the current time and must survive in each row,
    // which shows that loading does not simply drop everything.
    writeFile(file(), encodeSessionAuditFile({record("OLD", c.startedAt), record("NOW", c.now)}).value());
    auto store = relaunch();
    auto kept = store->load(at(c.now));
    auto expected = c.kept ? std::vector<std::string>{"NOW", "OLD"} : std::vector<std::string>{"NOW"};
    EXPECT_EQ(ids(kept), expected);
    // A dropped record also has to leave the file, because loading writes back the list it
    // returns.
    EXPECT_EQ(ids(flushed(*store)), expected);
  }
}

TEST_F(SessionAuditStoreTest, AppendReplacesARecordWithTheSameIdAndGoesLastInTheFile) {
  store_->append(record("B", "2025-03-19T10:00:00Z"));
  store_->append(record("A", "2025-03-18T10:00:00Z"));
  SessionAuditRecord replacement = record("B", "2025-03-20T09:00:00Z");
  replacement.disconnectReason = "replaced";
  store_->append(replacement);
  // Every change but an append leaves the file newest first; an append puts its record last.
  EXPECT_EQ(ids(flushed(*store_)), (std::vector<std::string>{"A", "B"}));
  // C goes last although it is the newest, while the records before it are put newest first: A, B
  // becomes B, A and then C follows.
  store_->append(record("C", "2025-03-20T11:00:00Z"));
  EXPECT_EQ(ids(flushed(*store_)), (std::vector<std::string>{"B", "A", "C"}));

  const auto& loaded = store_->load(clock_.now());
  EXPECT_EQ(ids(loaded), (std::vector<std::string>{"C", "B", "A"}));
  // Compares the whole record, to show that the second B took the place of the first and did not
  // merely share its id.
  EXPECT_EQ(loaded[1], replacement);
  // A load writes the sorted list back.
  EXPECT_EQ(ids(flushed(*store_)), (std::vector<std::string>{"C", "B", "A"}));
  // And the next start reads what was written.
  store_ = relaunch();
  EXPECT_EQ(ids(store_->load(clock_.now())), (std::vector<std::string>{"C", "B", "A"}));
}

TEST_F(SessionAuditStoreTest, RecordsThatStartedTogetherKeepTheirOrder) {
  // The store already exists at this point, so the test relies on the file being read at first use
  // and not at construction. OLD comes first in the file, which forces the load to sort.
  writeFile(file(), encodeSessionAuditFile({record("OLD", "2025-03-01T10:00:00Z"), record("X", "2025-03-20T10:00:00Z"),
                                            record("Y", "2025-03-20T10:00:00Z"), record("Z", "2025-03-20T10:00:00Z")})
                        .value());
  EXPECT_EQ(ids(store_->load(clock_.now())), (std::vector<std::string>{"X", "Y", "Z", "OLD"}));
  // A new record that started with them goes after them, as a stable sort of the file would put it.
  store_->append(record("W", "2025-03-20T10:00:00Z"));
  // W ties with X, Y and Z, so it follows Z but still comes before the older record.
  EXPECT_EQ(ids(store_->load(clock_.now())), (std::vector<std::string>{"X", "Y", "Z", "W", "OLD"}));
}

TEST_F(SessionAuditStoreTest, WindowSelectionsAndEndsChangeOnlyTheirSession) {
  store_->append(record("A", "2025-03-20T10:00:00Z"));
  store_->append(record("B", "2025-03-20T11:00:00Z"));
  SessionWindowSelection editor{"Editor", "main.cpp", at("2025-03-20T10:05:00Z")};
  // The same selection is added twice on purpose: repeats are kept as separate entries, not
  // merged.
  store_->appendWindowSelection(editor, "A");
  store_->appendWindowSelection(editor, "A");

  store_->endSession("A", "Connection closed.");
  clock_.setStartDate(at("2025-03-20T12:30:00Z"));
  // Ending a session again replaces both values. The end time moves from 12:00 to 12:30, and the
  // missing reason clears the earlier one.
  store_->endSession("A", std::nullopt);

  auto records = flushed(*store_);
  // The last change was an end and not an append, so the file is newest first, with B at 11:00
  // before A at 10:00.
  ASSERT_EQ(ids(records), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(records[1].selectedWindows, (std::vector<SessionWindowSelection>{editor, editor}));
  EXPECT_EQ(records[1].endedAt, at("2025-03-20T12:30:00Z"));
  EXPECT_EQ(records[1].disconnectReason, std::nullopt);
  EXPECT_EQ(records[0], record("B", "2025-03-20T11:00:00Z"));
}

TEST_F(SessionAuditStoreTest, AnUnknownSessionWritesNothing) {
  store_->append(record("A", "2025-03-20T10:00:00Z"));
  store_->flush();
  std::string before = readFile(file());
  ino_t inode = inodeOf(file());

  store_->endSession("missing", "Connection closed.");
  store_->appendWindowSelection(SessionWindowSelection{"Editor", "main.cpp", clock_.now()}, "missing");
  // Five seconds is longer than the spacing between writes. Together with running the held tasks
  // and flushing, this would bring out any write that the two calls had asked for.
  scheduler_.advanceBy(5);
  writes_->runAll();
  store_->flush();

  EXPECT_EQ(readFile(file()), before);
  EXPECT_EQ(inodeOf(file()), inode);  // every write replaces the file, so an unchanged inode means none
}

TEST_F(SessionAuditStoreTest, AnUndecodableFileIsMovedAsideKeepingTheNewestCopy) {
  const std::vector<std::string> garbage{
      "[{\"broken",
      // A record without selectedWindows spoils the whole file.
      R"([{"id":"A","pairedDeviceID":"D","pairedDeviceName":"n","startedAt":"2025-03-20T10:00:00Z","networkKind":"loopback"}])",
      R"([{"id":"A","pairedDeviceID":"D","pairedDeviceName":"n","startedAt":"2025-03-20T10:00:00Z","networkKind":"moon","selectedWindows":[]}])",
      "\xFF\xFE",
  };
  // Even cases first touch the file through load and odd ones through append, so both ways in have
  // to notice that it cannot be decoded.
  for (std::size_t i = 0; i < garbage.size(); ++i) {
    SCOPED_TRACE(i);
    writeFile(file(), garbage[i]);
    store_ = relaunch();
    if (i % 2 == 0) {
      EXPECT_TRUE(store_->load(clock_.now()).empty());
      store_->flush();
      EXPECT_EQ(readFile(file()), "[]");
    } else {
      store_->append(record("NEW", "2025-03-20T11:00:00Z"));
      EXPECT_EQ(ids(flushed(*store_)), std::vector<std::string>{"NEW"});
    }
    // Each pass replaces the copy set aside by the one before, byte for byte, so only the newest
    // unreadable content remains.
    EXPECT_EQ(readFile(aside()), garbage[i]);
  }
  ASSERT_FALSE(logged_.empty());
  EXPECT_NE(logged_.back().find("moved aside"), std::string::npos) << logged_.back();
}

TEST_F(SessionAuditStoreTest, AFileThatCannotBeReadIsNeverWrittenOver) {
  // A folder where the file should be cannot be read as one.
  fs::create_directories(file());
  // The inner file shows afterwards that the folder was neither replaced nor emptied.
  std::ofstream(file() / "keep") << "kept";

  EXPECT_TRUE(store_->load(clock_.now()).empty());
  store_->append(record("A", "2025-03-20T10:00:00Z"));
  store_->endSession("A", std::nullopt);
  scheduler_.advanceBy(5);
  writes_->runAll();
  // Destroying the store is the last chance for a pending write, after the timer and the write
  // queue have had theirs.
  store_.reset();

  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(readFile(file() / "keep"), "kept");
  // Only content that was read but could not be decoded is moved aside; a path that cannot be read
  // stays where it is.
  EXPECT_FALSE(fs::exists(aside()));
}

TEST_F(SessionAuditStoreTest, WritesLeaveNoTemporaryFilesBehind) {
  store_->append(record("A", "2025-03-20T10:00:00Z"));
  store_->endSession("A", "done");
  (void)store_->load(clock_.now());
  store_->flush();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dataFolder())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"SessionAudit.json"});
}

// The file is written on the write queue, at once for the first change and then at most once a
// second with everything that changed meanwhile.
TEST_F(SessionAuditStoreTest, WritesGoToTheWriteQueueAtMostOnceASecond) {
  store_->append(record("A", "2025-03-20T10:00:00Z"));
  // Lets the store's work on the main queue run, which hands the write over to writes_ but does
  // not perform it.
  scheduler_.runUntilIdle();
  EXPECT_FALSE(fs::exists(file())) << "written on the caller's thread";
  ASSERT_EQ(writes_->heldCount(), 1u);
  writes_->runAll();
  EXPECT_EQ(ids(recordsInFile(file())), std::vector<std::string>{"A"});

  scheduler_.advanceBy(0.25);
  store_->append(record("B", "2025-03-20T11:00:00Z"));
  scheduler_.advanceBy(0.5);
  store_->endSession("A", "Connection closed.");
  store_->append(record("C", "2025-03-20T11:30:00Z"));
  // Now 0.25 + 0.5 + 0.24 = 0.99 seconds after the first write, just short of the one-second
  // spacing.
  scheduler_.advanceBy(0.24);
  EXPECT_EQ(writes_->heldCount(), 0u);

  scheduler_.advanceBy(0.01);  // one second after the first write
  ASSERT_EQ(writes_->heldCount(), 1u);
  writes_->runAll();
  auto records = recordsInFile(file());
  // Ending A sorted A, B into B, A, and appending C then put it last. One write carries all three
  // changes.
  EXPECT_EQ(ids(records), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(records[1].disconnectReason, "Connection closed.");

  scheduler_.advanceBy(10);
  EXPECT_EQ(writes_->heldCount(), 0u);  // nothing changed since
}

TEST_F(SessionAuditStoreTest, FlushWritesWhatIsPendingAndNoOlderWriteUndoesIt) {
  store_->append(record("A", "2025-03-20T10:00:00Z"));
  scheduler_.runUntilIdle();
  ASSERT_EQ(writes_->heldCount(), 1u);  // handed to the write queue, not yet written
  store_->append(record("B", "2025-03-20T11:00:00Z"));

  store_->flush();
  EXPECT_EQ(ids(recordsInFile(file())), (std::vector<std::string>{"A", "B"}));
  ino_t inode = inodeOf(file());
  // The held task is older than the flush and knew only of A. Running it now must leave the newer
  // file alone, which the unchanged inode shows.
  writes_->runAll();
  scheduler_.advanceBy(5);
  // The flush already covered B, so the delayed write that would have carried it is no longer due.
  EXPECT_EQ(writes_->heldCount(), 0u);
  EXPECT_EQ(inodeOf(file()), inode);
  EXPECT_EQ(ids(recordsInFile(file())), (std::vector<std::string>{"A", "B"}));
}

TEST_F(SessionAuditStoreTest, TheLastChangesAreWrittenWhenTheStoreGoes) {
  store_->append(record("A", "2025-03-20T10:00:00Z"));
  store_->endSession("A", "The Mac host is quitting.");
  // The tasks in writes_ are never run here, so the destructor has to write the file itself before
  // it returns.
  store_.reset();
  auto records = recordsInFile(file());
  ASSERT_EQ(ids(records), std::vector<std::string>{"A"});
  EXPECT_EQ(records[0].disconnectReason, "The Mac host is quitting.");
}

TEST_F(SessionAuditStoreTest, WithoutAWriteQueueTheStoreWritesOnAQueueOfItsOwn) {
  {
    SessionAuditStore store(dataFolder(), *main_, clock_);
    store.append(record("A", "2025-03-20T10:00:00Z"));
    // Hands the first write to the store's own queue, which the test cannot hold back. B follows
    // while that write may still be running, so the result is checked only after the store is
    // destroyed.
    scheduler_.runUntilIdle();
    store.append(record("B", "2025-03-20T11:00:00Z"));
  }
  EXPECT_EQ(ids(recordsInFile(file())), (std::vector<std::string>{"A", "B"}));
}

TEST_F(SessionAuditStoreTest, ARecordWithADateThatCannotBeStoredIsLeftOutOfTheFile) {
  store_->append(record("A", "2025-03-20T10:00:00Z"));
  SessionAuditRecord odd = record("B", "2025-03-20T11:00:00Z");
  // The value counts seconds from 1970 and is the first second after 9999-12-31T23:59:59Z.
  odd.endedAt = Date{253402300800.0};  // year 10000, which no reader takes
  store_->append(odd);
  // One record that cannot be encoded must not stop the others from being saved.
  EXPECT_EQ(ids(flushed(*store_)), std::vector<std::string>{"A"});
}

TEST(SessionAuditCutoffTest, KeepsTheFractionOfASecondAndTheWallClockTime) {
  ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
  // 16:00Z is noon in daylight time (UTC-4). Thirty calendar days earlier, noon is in standard
  // time (UTC-5), hence 17:00Z, with the quarter second carried over.
  Date now = at("2025-03-20T16:00:00Z").adding(0.25);
  EXPECT_EQ(SessionAuditStore::cutoff(now), at("2025-02-18T17:00:00Z").adding(0.25));
}

}  // namespace
}  // namespace quillmere
