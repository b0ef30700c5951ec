#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "base/Bytes.h"
#include "base/Result.h"

namespace quillmere {

// An owned file descriptor, closed when it dies.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Why readRegularFileAt read nothing.
struct FileReadFailure {
  enum class Kind {
    // The name did not open: `error` tells why (ENOENT when it does not exist, ELOOP for a
    // symbolic link, EACCES when it may not be read).
    notOpened,
    // Not a regular file (a folder, a FIFO, a device): `error` is EISDIR for a folder, else EINVAL.
    notAFile,
    // Larger than the limit, at the start or while it was read.
    tooLarge,
    // Opened, then could not be examined or read: `error` tells why.
    failed,
  };
  Kind kind = Kind::failed;
  int error = 0;
};

// The whole content of the regular file `name` inside the open folder, of at most `limit` bytes.
// Never follows a symbolic link and never waits on a FIFO or a device.
Result<Bytes, FileReadFailure> readRegularFileAt(int folderFd, const std::string& name,
                                                 std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace quillmere
