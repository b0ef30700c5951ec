/*
 * Reads, replaces and renames files by name relative to an open folder descriptor, which
 * openFolder supplies, so these steps do not resolve the folder's path again. A replacement is
 * built under a temporary name and takes the real one only by the rename, so an earlier failure
 * leaves the old file as it was. Failures travel as errno values, picked up right after the call
 * that failed.
 */
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "base/Bytes.h"
#include "base/SystemLog.h"

namespace quillmere {

namespace {

// EIO stands in for 0, so that a failure never carries the code for success.
int lastError() { return errno != 0 ? errno : EIO; }

std::string temporaryName(const std::string& name) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  std::array<std::uint8_t, 6> noise{};
  auto value = generator();
  // Takes the low six bytes, lowest first: 0x0102030405060708 gives 08 07 06 05 04 03.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return "." + name + ".tmp-" + toHex(noise);
}

// Once the rename is done the new content is what every reader sees; a failed flush of the
// folder only leaves its durability across a power cut open. Reporting that as a failed write
// would have callers act as if the old content were still there.
void syncFolderAfterRename(int folderFd, const std::string& name) {
  if (::fsync(folderFd) != 0) {
    systemLog(fmt::format("Folder of {} could not be flushed after the rename (errno {}); the new content stands.",
                          name, lastError()));
  }
}

}  // namespace

Result<UniqueFd, int> openFolder(const std::filesystem::path& folder, bool create, mode_t mode, FolderLink link) {
  if (create) {
    std::error_code ignored;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ignored);
    // An existing entry passes here whatever it is; O_DIRECTORY below turns away a plain file.
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return fail(lastError());
  }
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (link == FolderLink::refuse) flags |= O_NOFOLLOW;
  int fd = ::open(folder.c_str(), flags);
  if (fd < 0) return fail(lastError());
  return UniqueFd(fd);
}

Result<std::optional<Bytes>, int> readFileAt(int folderFd, const std::string& name) {
  auto content = readRegularFileAt(folderFd, name);
  if (content.ok()) return std::optional<Bytes>(std::move(*content));
  const FileReadFailure& failure = content.error();
  // Absence is accepted only from the opening step; the same errno from a later one stays an
  // error.
  if (failure.kind == FileReadFailure::Kind::notOpened && failure.error == ENOENT) return std::optional<Bytes>{};
  return fail(failure.error);
}

Result<void, int> replaceFileAt(int folderFd, const std::string& name, ByteView data, mode_t mode) {
  std::string temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    temporary = temporaryName(name);
    fd.reset(::openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    // A taken name leads to another draw, up to 16 in all; other errors end the attempt at once.
    if (!fd.valid() && errno != EEXIST) return fail(lastError());
  }
  if (!fd.valid()) return fail(EEXIST);

  // The argument is evaluated before the body runs, so closing and unlinking cannot overwrite the
  // errno being reported.
  auto abandon = [&](int error) -> Result<void, int> {
    fd.reset();
    ::unlinkat(folderFd, temporary.c_str(), 0);
    return fail(error);
  };

  // The umask may have narrowed the mode; the caller asked for exactly this one.
  if (::fchmod(fd.get(), mode) != 0) return abandon(lastError());
  std::size_t written = 0;
  while (written < data.size()) {
    // A write may take only part: after 4096 of 10000 bytes, the next starts at 4096 with 5904
    // left.
    ssize_t count = ::write(fd.get(), data.data() + written, data.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return abandon(lastError());
    }
    written += static_cast<std::size_t>(count);
  }
  // Must precede the rename, or a crash could leave the real name on incomplete content.
  if (::fsync(fd.get()) != 0) return abandon(lastError());
  // release() gives up ownership first, so abandon cannot close the same descriptor twice.
  if (::close(fd.release()) != 0) return abandon(lastError());
  if (::renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) return abandon(lastError());
  syncFolderAfterRename(folderFd, name);
  return {};
}

Result<void, int> renameAt(int folderFd, const std::string& from, const std::string& to) {
  if (::renameat(folderFd, from.c_str(), folderFd, to.c_str()) != 0) return fail(lastError());
  syncFolderAfterRename(folderFd, to);
  return {};
}

}  // namespace quillmere
