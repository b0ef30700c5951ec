/*
 * Checks two operations that end in a rename inside an open folder: putting new content under a
 * name, and moving one name to another. They run on real folders in a temporary place, opened
 * either normally or so that flushing them fails. The system log is captured, which lets a test
 * tell a failed flush from a failed rename. The rule throughout is that the rename alone decides
 * the result, and a flush that fails after it is only logged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/SystemLog.h"
#include "platform/AtomicFile.h"
#include "support/TempFolder.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A folder descriptor opened with O_PATH names the folder for renameat but cannot be flushed
// (fsync fails with EBADF): the state of a folder whose flush fails after the rename.
enum class FolderHandle { ordinary, unflushable };

// The returned UniqueFd owns the descriptor. A failed open gives an invalid one, so callers check
// valid() before using it.
UniqueFd openFolderAs(const fs::path& folder, FolderHandle handle) {
  int flags = O_DIRECTORY | O_CLOEXEC | (handle == FolderHandle::unflushable ? O_PATH : O_RDONLY);
  return UniqueFd(::open(folder.c_str(), flags));
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousSink_ = setSystemLogSink([this](std::string_view line) { logged_.emplace_back(line); });
  }
  void TearDown() override { setSystemLogSink(previousSink_); }

  // Matches part of the message text, so rewording that message in the log would break these
  // tests.
  bool loggedFlushFailure() const {
    return std::any_of(logged_.begin(), logged_.end(),
                       [](const std::string& line) { return line.find("could not be flushed") != std::string::npos; });
  }

  TempFolder temp_;
  std::vector<std::string> logged_;
  SystemLogSink previousSink_;
};

TEST_F(AtomicFileTest, OnlyTheRenameDecidesWhetherAReplacementSucceeded) {
  struct Case {
    const char* name;
    FolderHandle handle;
    bool directoryInTheWay;
    bool succeeds;
    bool flushFailureLogged;
  };
  const Case cases[] = {
      {"ordinary folder", FolderHandle::ordinary, false, true, false},
      // The data landed; calling it a failure made an approval answer "rejected" for a stored pairing.
      {"folder flush fails after the rename", FolderHandle::unflushable, false, true, true},
      {"rename fails: a folder holds the name", FolderHandle::ordinary, true, false, false},
      {"rename fails on an unflushable folder", FolderHandle::unflushable, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Log lines from an earlier case would otherwise count as a flush failure of this one.
    logged_.clear();
    fs::path folder = temp_.path / c.name;
    fs::create_directories(folder);
    if (c.directoryInTheWay) {
      // A file cannot be renamed over a folder, which makes the replacement fail at its last step,
      // once the new content has been prepared.
      fs::create_directories(folder / "item" / "inside");
    } else {
      std::ofstream(folder / "item") << "old";
    }
    UniqueFd fd = openFolderAs(folder, c.handle);
    ASSERT_TRUE(fd.valid());

    auto written = replaceFileAt(fd.get(), "item", asBytes(std::string_view("new content")), 0600);

    EXPECT_EQ(written.ok(), c.succeeds) << (written ? 0 : written.error());
    if (c.succeeds) {
      EXPECT_EQ(readText(folder / "item"), "new content");
      struct stat info {};
      ASSERT_EQ(::stat((folder / "item").c_str(), &info), 0);
      // The old file was created with default permissions, so 0600 must come from the call and not
      // from the file it replaced.
      EXPECT_EQ(info.st_mode & 07777, 0600u);
    } else {
      EXPECT_TRUE(fs::is_directory(folder / "item"));
    }
    // In the last case the folder cannot be flushed either, yet nothing is logged, because the
    // flush matters only after a rename that worked.
    EXPECT_EQ(loggedFlushFailure(), c.flushFailureLogged);
    // Success or not, no temporary file stays behind.
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"item"});
  }
}

TEST_F(AtomicFileTest, ARenameStandsWhenTheFolderCannotBeFlushed) {
  for (FolderHandle handle : {FolderHandle::ordinary, FolderHandle::unflushable}) {
    SCOPED_TRACE(handle == FolderHandle::ordinary ? "ordinary" : "unflushable");
    logged_.clear();
    fs::path folder = temp_.path / (handle == FolderHandle::ordinary ? "a" : "b");
    fs::create_directories(folder);
    std::ofstream(folder / "from") << "moved";
    UniqueFd fd = openFolderAs(folder, handle);
    ASSERT_TRUE(fd.valid());

    EXPECT_TRUE(renameAt(fd.get(), "from", "to").ok());
    EXPECT_EQ(readText(folder / "to"), "moved");
    EXPECT_EQ(loggedFlushFailure(), handle == FolderHandle::unflushable);

    // A rename that fails must leave the existing target with its content.
    EXPECT_FALSE(renameAt(fd.get(), "missing", "to").ok());
    EXPECT_EQ(readText(folder / "to"), "moved");
  }
}

}  // namespace
}  // namespace quillmere
