#include "pairing/SessionAuditStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/SystemLog.h"
#include "platform/AtomicFile.h"

namespace quillmere {

namespace {

// Sessions name devices and addresses; no other user needs to read them.
constexpr mode_t kFileMode = 0600;

}  // namespace

SessionAuditStore::SessionAuditStore(std::filesystem::path dataFolder, const Clock& clock)
    : dataFolder_(std::move(dataFolder)), clock_(&clock) {}

Date SessionAuditStore::cutoff(Date now) {
  double whole = std::floor(now.secondsSince1970);
  if (!std::isfinite(whole)) return now;
  auto seconds = static_cast<std::time_t>(whole);
  // localtime_r need not look at TZ again; the user may have changed zones since the last load.
  ::tzset();
  std::tm local{};
  if (!::localtime_r(&seconds, &local)) return now;
  local.tm_mday -= 30;
  local.tm_isdst = -1;
  errno = 0;
  std::time_t back = std::mktime(&local);
  if (back == static_cast<std::time_t>(-1) && errno != 0) return now;
  return Date{static_cast<double>(back) + (now.secondsSince1970 - whole)};
}

SessionAuditStore::FileContents SessionAuditStore::read() const {
  FileContents contents;
  auto folder = openFolder(dataFolder_, false, 0700, FolderLink::follow);
  if (!folder) {
    if (folder.error() == ENOENT) return contents;
    systemLog(fmt::format("Session audit folder cannot be opened (errno {}); left untouched.", folder.error()));
    contents.mayWrite = false;
    return contents;
  }
  auto data = readFileAt(folder->get(), kFileName);
  if (!data) {
    systemLog(fmt::format("Session audit file cannot be read (errno {}); left untouched.", data.error()));
    contents.mayWrite = false;
    return contents;
  }
  if (!data->has_value()) return contents;

  auto decoded = decodeSessionAuditFile(asText(**data));
  if (!decoded) {
    auto moved = renameAt(folder->get(), kFileName, kUnreadableFileName);
    if (!moved) {
      systemLog(fmt::format("Session audit file does not decode and cannot be moved aside (errno {}); left untouched.",
                            moved.error()));
      contents.mayWrite = false;
    } else {
      systemLog(fmt::format("Session audit file does not decode ({}); moved aside to {}.", decoded.error().message,
                            kUnreadableFileName));
    }
    return contents;
  }
  contents.records = std::move(decoded).value();
  std::stable_sort(contents.records.begin(), contents.records.end(),
                   [](const SessionAuditRecord& a, const SessionAuditRecord& b) { return a.startedAt > b.startedAt; });
  return contents;
}

void SessionAuditStore::save(const std::vector<SessionAuditRecord>& records) const {
  auto encoded = encodeSessionAuditFile(records);
  if (!encoded) {
    systemLog("Session audit not written: a record holds a date that cannot be stored.");
    return;
  }
  std::string& text = *encoded;
  auto folder = openFolder(dataFolder_, true, 0755, FolderLink::follow);
  if (!folder) {
    systemLog(fmt::format("Session audit folder cannot be created (errno {}).", folder.error()));
    return;
  }
  auto written = replaceFileAt(folder->get(), kFileName, asBytes(text), kFileMode);
  if (!written) systemLog(fmt::format("Session audit file cannot be written (errno {}).", written.error()));
}

std::vector<SessionAuditRecord> SessionAuditStore::load(Date now) const {
  FileContents contents = read();
  if (!contents.mayWrite) return {};
  Date limit = cutoff(now);
  std::erase_if(contents.records, [&](const SessionAuditRecord& record) { return record.startedAt < limit; });
  save(contents.records);
  return contents.records;
}

void SessionAuditStore::append(const SessionAuditRecord& record) const {
  FileContents contents = read();
  if (!contents.mayWrite) return;
  std::erase_if(contents.records, [&](const SessionAuditRecord& entry) { return entry.id == record.id; });
  contents.records.push_back(record);
  save(contents.records);
}

void SessionAuditStore::appendWindowSelection(const SessionWindowSelection& selection,
                                              std::string_view sessionID) const {
  FileContents contents = read();
  if (!contents.mayWrite) return;
  auto found = std::find_if(contents.records.begin(), contents.records.end(),
                            [&](const SessionAuditRecord& entry) { return entry.id == sessionID; });
  if (found == contents.records.end()) return;
  found->selectedWindows.push_back(selection);
  save(contents.records);
}

void SessionAuditStore::endSession(std::string_view sessionID, const std::optional<std::string>& disconnectReason) const {
  FileContents contents = read();
  if (!contents.mayWrite) return;
  auto found = std::find_if(contents.records.begin(), contents.records.end(),
                            [&](const SessionAuditRecord& entry) { return entry.id == sessionID; });
  if (found == contents.records.end()) return;
  found->endedAt = clock_->now();
  found->disconnectReason = disconnectReason;
  save(contents.records);
}

}  // namespace quillmere
