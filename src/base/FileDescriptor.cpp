/*
 * Closes owned descriptors and reads whole regular files up to a size limit. The type and size
 * checks use the open descriptor, not the name, so they describe the very file that is then read
 * in chunks until its end.
 */
#include "base/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace quillmere {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// An errno of 0 becomes EIO, so a failure always carries an error code.
FileReadFailure readFailure(FileReadFailure::Kind kind) { return {kind, errno != 0 ? errno : EIO}; }

}  // namespace

Result<Bytes, FileReadFailure> readRegularFileAt(int folderFd, const std::string& name, std::size_t limit) {
  using Kind = FileReadFailure::Kind;
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open, and O_NOFOLLOW refuses a
  // symbolic link in the last part of the name.
  UniqueFd fd(::openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return fail(readFailure(Kind::notOpened));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(readFailure(Kind::failed));
  if (!S_ISREG(info.st_mode)) return fail(FileReadFailure{Kind::notAFile, S_ISDIR(info.st_mode) ? EISDIR : EINVAL});
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > limit) {
    return fail(FileReadFailure{Kind::tooLarge, EFBIG});
  }

  Bytes data;
  data.reserve(static_cast<std::size_t>(info.st_size));
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(readFailure(Kind::failed));
    }
    if (count == 0) break;
    // The file may have grown since fstat.
    if (static_cast<std::size_t>(count) > limit - data.size()) return fail(FileReadFailure{Kind::tooLarge, EFBIG});
    // `data` never grows past `limit`, so the subtraction in the check above cannot wrap.
    data.insert(data.end(), buffer.begin(), buffer.begin() + count);
  }
  return data;
}

}  // namespace quillmere
