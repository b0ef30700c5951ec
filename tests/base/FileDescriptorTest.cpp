/*
 * Makes one kind of directory entry per row in a fresh temporary folder, opens that folder and
 * reads the entry by name relative to the folder's descriptor. The result is compared with the
 * expected text, or with the expected failure kind and errno value.
 */
#include "base/FileDescriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "support/TempFolder.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFileAtTest, ReadsOnlyARegularFileWithinItsLimit) {
  using Kind = FileReadFailure::Kind;
  struct Case {
    const char* name;
    std::function<void(const fs::path& entry)> make;
    // Largest size accepted, itself included: with a limit of 5, "12345" is read and "123456" is
    // refused.
    std::size_t limit;
    std::optional<std::string> content;  // none: refused as `kind` with `error`
    // Compared only when content is none; rows that succeed carry Kind::failed and 0 as filler.
    Kind kind;
    int error;
  };
  const Case cases[] = {
      {"a regular file", [](const fs::path& entry) { std::ofstream(entry) << "{\"a\":1}"; }, 1024, "{\"a\":1}",
       Kind::failed, 0},
      {"an empty file", [](const fs::path& entry) { std::ofstream{entry}; }, 1024, "", Kind::failed, 0},
      {"a file exactly at the limit", [](const fs::path& entry) { std::ofstream(entry) << "12345"; }, 5, "12345",
       Kind::failed, 0},
      {"a file over the limit", [](const fs::path& entry) { std::ofstream(entry) << "123456"; }, 5, std::nullopt,
       Kind::tooLarge, EFBIG},
      {"nothing by that name", [](const fs::path&) {}, 1024, std::nullopt, Kind::notOpened, ENOENT},
      {"a link to a regular file",
       [](const fs::path& entry) {
         // The target exists in the same folder, so the refusal comes from the entry being a link
         // and not from a dangling one.
         std::ofstream(entry.parent_path() / "target") << "secret";
         fs::create_symlink(entry.parent_path() / "target", entry);
       },
       1024, std::nullopt, Kind::notOpened, ELOOP},
      {"a folder", [](const fs::path& entry) { fs::create_directory(entry); }, 1024, std::nullopt, Kind::notAFile,
       EISDIR},
      // Opening a FIFO with no writer would wait for one.
      {"a FIFO", [](const fs::path& entry) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }, 1024, std::nullopt,
       Kind::notAFile, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own folder, because they all use the name "entry".
    test::TempFolder folder;
    c.make(folder.path / "entry");
    UniqueFd folderFd(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folderFd.valid());

    auto read = readRegularFileAt(folderFd.get(), "entry", c.limit);
    // Tests the optional, not the string: an empty file must succeed with zero bytes.
    if (c.content) {
      ASSERT_TRUE(read.ok()) << read.error().error;
      EXPECT_EQ(std::string(asText(*read)), *c.content);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().kind, c.kind);
      EXPECT_EQ(read.error().error, c.error);
    }
  }
}

}  // namespace
}  // namespace quillmere
