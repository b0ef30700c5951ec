/*
 * Keeps each secret in a file of its own and reports failures as KeychainError, an errno value
 * with a readable text. load and save take the same path: openPrivateFolder opens and checks the
 * folder, fileName joins the two names into one, and the read or replace then works relative to
 * the open descriptor. Nothing but the folder's path is kept between calls, so each call checks
 * the folder afresh.
 */
#include "platform/linux/FileKeychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/AtomicFile.h"

namespace quillmere {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

KeychainError fileError(int error, std::string_view what) {
  return KeychainError{error, fmt::format("{}: {}", what, std::strerror(error))};
}

// Works byte by byte and encodes "%" itself, so different texts never give the same result: "a+b"
// becomes "a%2Bb". A dot is kept except at the start, so ".." becomes "%2E.".
std::string encodeComponent(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 (c == '.' && i != 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The folder holds secrets, so it must be ours and closed to everyone else; a folder that we own
// but that is open wider (made by hand, or by an older copy) is narrowed rather than refused.
Result<UniqueFd, KeychainError> openPrivateFolder(const std::filesystem::path& folder, bool create) {
  auto opened = openFolder(folder, create, kFolderMode, FolderLink::refuse);
  if (!opened) return fail(fileError(opened.error(), "cannot open the keychain folder"));
  UniqueFd fd = std::move(opened).value();
  struct stat info {};
  // Inspects the open descriptor, not the path, so the folder checked here is the very one the
  // caller goes on to use.
  if (::fstat(fd.get(), &info) != 0) return fail(fileError(errno, "cannot inspect the keychain folder"));
  if (info.st_uid != ::geteuid()) return fail(KeychainError{EPERM, "the keychain folder belongs to another user"});
  // A folder of mode 0755 leaves 055 under the mask and is set to 0700; one of 0700 leaves 0 and
  // is not touched.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), kFolderMode) != 0) {
    return fail(fileError(errno, "cannot make the keychain folder private"));
  }
  return fd;
}

}  // namespace

FileKeychain::FileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::string FileKeychain::fileName(std::string_view service, std::string_view account) {
  // "+" is always encoded inside a component, so it separates the two unambiguously.
  return encodeComponent(service) + "+" + encodeComponent(account);
}

Result<std::optional<Bytes>, KeychainError> FileKeychain::load(std::string_view service, std::string_view account) {
  struct stat info {};
  // A folder that does not exist yet means there is no item, which is not an error. Other lstat
  // failures fall through to the open below, which reports them.
  if (::lstat(folder_.c_str(), &info) != 0 && errno == ENOENT) return std::optional<Bytes>{};
  auto folder = openPrivateFolder(folder_, false);
  if (!folder) return fail(folder.error());
  auto data = readFileAt(folder->get(), fileName(service, account));
  if (!data) return fail(fileError(data.error(), "cannot read a keychain item"));
  return std::move(data).value();
}

Result<void, KeychainError> FileKeychain::save(std::string_view service, std::string_view account, ByteView data) {
  // Saving may create the folder, while load passes false and leaves the disk as it was.
  auto folder = openPrivateFolder(folder_, true);
  if (!folder) return fail(folder.error());
  auto written = replaceFileAt(folder->get(), fileName(service, account), data, kFileMode);
  if (!written) return fail(fileError(written.error(), "cannot write a keychain item"));
  return {};
}

}  // namespace quillmere
