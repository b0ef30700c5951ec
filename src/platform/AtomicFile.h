#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/Bytes.h"
#include "base/FileDescriptor.h"
#include "base/Result.h"

namespace quillmere {

enum class FolderLink { follow, refuse };

// Opens a folder, creating it (and its missing parents) with `mode` first when `create` is set.
// With FolderLink::refuse a symbolic link in place of the folder itself is an error (ELOOP or
// ENOTDIR). Errors are errno values.
Result<UniqueFd, int> openFolder(const std::filesystem::path& folder, bool create, mode_t mode, FolderLink link);

// The whole content of the regular file `name` inside the open folder; none when it does not
// exist. A symbolic link or anything but a regular file is an error, never followed.
Result<std::optional<Bytes>, int> readFileAt(int folderFd, const std::string& name);

// Replaces `name` inside the open folder so that a reader, or the next start after a crash,
// finds either the old content or the whole new one: the data goes to a fresh file in the same
// folder, is flushed to disk, renamed over `name`, and the folder is flushed. The file gets
// exactly `mode`. Success means the rename happened: a folder flush that fails after it is
// logged, not reported.
Result<void, int> replaceFileAt(int folderFd, const std::string& name, ByteView data, mode_t mode);

// Renames `from` to `to` inside the open folder (replacing `to`) and flushes the folder; as with
// replaceFileAt, only the rename decides success.
Result<void, int> renameAt(int folderFd, const std::string& from, const std::string& to);

}  // namespace quillmere
