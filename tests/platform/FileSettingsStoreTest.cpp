/*
 * Checks how settings travel to a JSON file and back, and what becomes of content the store cannot
 * use. The fixture can open several stores on one folder, and a fresh store's snapshot shows what
 * really reached the file. Observers are called through the virtual scheduler's main executor, so
 * a test has to run it before it can expect them to hear anything. The last test uses an in-memory
 * store to pin down how switches are read.
 */
#include "platform/linux/FileSettingsStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/VirtualScheduler.h"
#include "platform/sim/MemorySettingsStore.h"
#include "support/TempFolder.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// Returns the exact bytes, and an empty string for a file that cannot be opened.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Replaces the whole content but creates no folder, so the folder must exist before the call.
void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class FileSettingsStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<FileSettingsStore> open() {
    return std::make_unique<FileSettingsStore>(folder_.path / "Quillmere", scheduler_.mainQueue());
  }
  fs::path file() const { return folder_.path / "Quillmere" / FileSettingsStore::kFileName; }

  test::TempFolder folder_;
  VirtualScheduler scheduler_;
};

TEST_F(FileSettingsStoreTest, EveryKindOfValueReadsBackFromTheFile) {
  // The bytes 254 and 255 cannot occur in UTF-8 text, so the blob only survives if the store
  // encodes it for JSON.
  SettingsValues values = {{"flag", false},
                           {"count", std::int64_t{-7}},
                           {"scale", 0.5},
                           {"tab", std::string("connect")},
                           {"blob", Bytes{0, 1, 254, 255}},
                           {"list", std::vector<std::string>{"desktop", "documents"}},
                           {"empty", std::vector<std::string>{}}};
  {
    // The block ends this store before the file is read again by a new one.
    auto store = open();
    for (const auto& [key, value] : values) store->setValue(key, value);
    store->removeValue("empty");
  }
  values.erase("empty");
  EXPECT_EQ(open()->snapshot(), values);

  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask drops the file type bits. The file must be open to its owner alone, and so must the
  // folder, which the store itself had to create here.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(FileSettingsStoreTest, AnUnreadableFileIsKeptAsideAndNotOverwritten) {
  fs::create_directories(file().parent_path());
  writeFile(file(), "{\"flag\": tru");
  auto store = open();
  EXPECT_EQ(store->snapshot(), SettingsValues{});
  EXPECT_EQ(readFile(file().parent_path() / "Settings.unreadable.json"), "{\"flag\": tru");

  store->setValue("flag", true);
  // The first store is still open and the scheduler has not run, so setValue must have written the
  // file before it returned.
  EXPECT_EQ(open()->valueOf<bool>("flag"), true);

  // A second unreadable file takes the next free name.
  writeFile(file(), "[]");
  // The text [] is valid JSON but not an object, so it counts as unreadable too. Opening is enough
  // to move it aside.
  open();
  EXPECT_EQ(readFile(file().parent_path() / "Settings.unreadable.json"), "{\"flag\": tru");
  EXPECT_EQ(readFile(file().parent_path() / "Settings.unreadable-2.json"), "[]");
}

TEST_F(FileSettingsStoreTest, EntriesOfAnUnknownFormAreWrittenBackUntouched) {
  fs::create_directories(file().parent_path());
  writeFile(file(), R"({"future": {"kind": "colour", "value": [1, 2]}, "mixed": [1, "a"], "flag": true})");
  auto store = open();
  // An unknown kind and a list that mixes numbers with text are left out of the snapshot, though
  // they stay in the file.
  EXPECT_EQ(store->snapshot(), (SettingsValues{{"flag", true}}));
  store->setValue("count", std::int64_t{2});
  // Setting a key replaces its unknown entry; only entries nobody sets are carried over.
  store->setValue("mixed", std::string("now text"));

  auto stored = parseJson(readFile(file()));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)["future"], Json::parse(R"({"kind": "colour", "value": [1, 2]})"));
  EXPECT_EQ((*stored)["mixed"], "now text");
  EXPECT_EQ((*stored)["count"], 2);
}

TEST_F(FileSettingsStoreTest, ObserversHearOfEachChangeOnTheMainExecutor) {
  auto store = open();
  int heard = 0;
  int heardLater = 0;
  Observation observation = store->observeChanges([&] { ++heard; });
  Observation later = store->observeChanges([&] { ++heardLater; });
  store->setValue("a", true);
  store->removeValue("absent");  // no change, nothing to hear
  // Nothing is called from inside setValue; the notice waits for the executor.
  EXPECT_EQ(heard, 0);
  scheduler_.runUntilIdle();
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(heardLater, 1);

  store->setValue("a", false);
  // Cancelled after the change but before its delivery: the notice already on its way must not
  // arrive either.
  later.cancel();
  scheduler_.runUntilIdle();
  EXPECT_EQ(heard, 2);
  EXPECT_EQ(heardLater, 1);
}

TEST(SettingsStoreTest, ASwitchIsOnUnlessStoredAsFalse) {
  VirtualScheduler scheduler;
  // Only a stored boolean false turns a switch off. The number 0 and the text NO are not booleans,
  // so they leave it on, as a missing key does.
  MemorySettingsStore store(scheduler.mainQueue(),
                            {{"off", false}, {"on", true}, {"number", std::int64_t{0}}, {"text", std::string("NO")}});
  EXPECT_FALSE(store.isOnUnlessFalse("off"));
  EXPECT_TRUE(store.isOnUnlessFalse("on"));
  EXPECT_TRUE(store.isOnUnlessFalse("number"));
  EXPECT_TRUE(store.isOnUnlessFalse("text"));
  EXPECT_TRUE(store.isOnUnlessFalse("absent"));
}

}  // namespace
}  // namespace quillmere
