#include "pairing/SessionAuditStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "platform/AtomicFile.h"

namespace quillmere {

namespace {

// Sessions name devices and addresses; no other user needs to read them.
constexpr mode_t kFileMode = 0600;

bool startedLater(const SessionAuditRecord& a, const SessionAuditRecord& b) { return a.startedAt > b.startedAt; }

}  // namespace

// The records as the file is to hold them, numbered so that an older one never replaces a newer.
struct SessionAuditStore::Snapshot {
  std::uint64_t generation = 0;
  std::vector<SessionAuditRecord> records;
};

// What the write queue needs, shared with the tasks posted to it so that they outlive nothing.
class SessionAuditStore::Writer {
 public:
  explicit Writer(std::filesystem::path dataFolder) : dataFolder_(std::move(dataFolder)) {}

  void write(const Snapshot& snapshot) {
    std::lock_guard lock(mutex_);
    if (snapshot.generation <= written_) return;
    written_ = snapshot.generation;

    auto encoded = encodeSessionAuditFile(snapshot.records);
    if (!encoded) {
      // One record with a date that would not read back must not cost the others.
      std::vector<SessionAuditRecord> writable;
      std::copy_if(snapshot.records.begin(), snapshot.records.end(), std::back_inserter(writable),
                   [](const SessionAuditRecord& record) { return toJsonChecked(record).has_value(); });
      systemLog(fmt::format("Session audit: {} record(s) hold a date that cannot be stored; left out of the file.",
                            snapshot.records.size() - writable.size()));
      encoded = encodeSessionAuditFile(writable);
      if (!encoded) return;
    }
    auto folder = openFolder(dataFolder_, true, 0755, FolderLink::follow);
    if (!folder) {
      systemLog(fmt::format("Session audit folder cannot be created (errno {}).", folder.error()));
      return;
    }
    auto written = replaceFileAt(folder->get(), kFileName, asBytes(*encoded), kFileMode);
    if (!written) systemLog(fmt::format("Session audit file cannot be written (errno {}).", written.error()));
  }

  std::uint64_t written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  const std::filesystem::path dataFolder_;
  std::mutex mutex_;
  std::uint64_t written_ = 0;
};

SessionAuditStore::SessionAuditStore(std::filesystem::path dataFolder, Executor& executor, const Clock& clock,
                                     std::shared_ptr<Executor> writeQueue)
    : dataFolder_(std::move(dataFolder)),
      executor_(executor),
      clock_(&clock),
      writeQueue_(std::move(writeQueue)),
      writer_(std::make_shared<Writer>(dataFolder_)) {
  if (!writeQueue_) {
    ownQueue_ = std::make_shared<SerialQueue>(kWriteQueueLabel);
    writeQueue_ = ownQueue_;
  }
}

SessionAuditStore::~SessionAuditStore() {
  flush();
  // Tasks still queued are older than what flush() wrote, and skip.
  if (ownQueue_) ownQueue_->shutdown();
}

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

void SessionAuditStore::readOnce() {
  if (read_) return;
  read_ = true;
  auto folder = openFolder(dataFolder_, false, 0700, FolderLink::follow);
  if (!folder) {
    if (folder.error() == ENOENT) return;
    systemLog(fmt::format("Session audit folder cannot be opened (errno {}); left untouched.", folder.error()));
    mayWrite_ = false;
    return;
  }
  auto data = readFileAt(folder->get(), kFileName);
  if (!data) {
    systemLog(fmt::format("Session audit file cannot be read (errno {}); left untouched.", data.error()));
    mayWrite_ = false;
    return;
  }
  if (!data->has_value()) return;

  auto decoded = decodeSessionAuditFile(asText(**data));
  if (!decoded) {
    auto moved = renameAt(folder->get(), kFileName, kUnreadableFileName);
    if (!moved) {
      systemLog(fmt::format("Session audit file does not decode and cannot be moved aside (errno {}); left untouched.",
                            moved.error()));
      mayWrite_ = false;
    } else {
      systemLog(fmt::format("Session audit file does not decode ({}); moved aside to {}.", decoded.error().message,
                            kUnreadableFileName));
    }
    return;
  }
  std::vector<SessionAuditRecord> records = std::move(decoded).value();
  std::stable_sort(records.begin(), records.end(), startedLater);
  for (const auto& record : records) ++idCounts_[record.id];
  records_.assign(std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
}

void SessionAuditStore::forget(const std::string& id) {
  auto count = idCounts_.find(id);
  if (count != idCounts_.end() && --count->second == 0) idCounts_.erase(count);
}

const std::deque<SessionAuditRecord>& SessionAuditStore::load(Date now) {
  readOnce();
  // Newest first, so whatever has aged out is at the back.
  const Date limit = cutoff(now);
  while (!records_.empty() && records_.back().startedAt < limit) {
    forget(records_.back().id);
    records_.pop_back();
  }
  appendedID_.reset();
  recordsChanged();
  return records_;
}

void SessionAuditStore::append(const SessionAuditRecord& record) {
  readOnce();
  // A new session has a new id: the records are only searched when the id is already there.
  if (idCounts_.erase(record.id) != 0) {
    std::erase_if(records_, [&](const SessionAuditRecord& entry) { return entry.id == record.id; });
  }
  ++idCounts_[record.id];
  // Where a stable sort of the file, holding the new record last, would put it.
  auto at = std::upper_bound(records_.begin(), records_.end(), record, startedLater);
  records_.insert(at, record);
  appendedID_ = record.id;
  recordsChanged();
}

void SessionAuditStore::appendWindowSelection(const SessionWindowSelection& selection, std::string_view sessionID) {
  readOnce();
  auto found = std::find_if(records_.begin(), records_.end(),
                            [&](const SessionAuditRecord& entry) { return entry.id == sessionID; });
  if (found == records_.end()) return;
  found->selectedWindows.push_back(selection);
  appendedID_.reset();
  recordsChanged();
}

void SessionAuditStore::endSession(std::string_view sessionID, const std::optional<std::string>& disconnectReason) {
  readOnce();
  auto found = std::find_if(records_.begin(), records_.end(),
                            [&](const SessionAuditRecord& entry) { return entry.id == sessionID; });
  if (found == records_.end()) return;
  found->endedAt = clock_->now();
  found->disconnectReason = disconnectReason;
  appendedID_.reset();
  recordsChanged();
}

void SessionAuditStore::recordsChanged() {
  if (!mayWrite_) return;
  dirty_ = true;
  if (writeScheduled_) return;
  double wait = snapshotTaken_ ? lastSnapshotAt_ + kWriteInterval - clock_->steadySeconds() : 0;
  writeScheduled_ = true;
  // The timer runs on this thread and the destructor cancels it, so `this` is alive when it runs.
  writeTimer_ = executor_.postAfter(std::max(wait, 0.0), [this] {
    writeScheduled_ = false;
    if (!dirty_) return;
    auto snapshot = takeSnapshot();
    writeQueue_->post([writer = writer_, snapshot] { writer->write(*snapshot); });
  });
}

std::shared_ptr<const SessionAuditStore::Snapshot> SessionAuditStore::takeSnapshot() {
  dirty_ = false;
  snapshotTaken_ = true;
  lastSnapshotAt_ = clock_->steadySeconds();
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->generation = ++generation_;
  snapshot->records.reserve(records_.size());
  std::optional<SessionAuditRecord> last;
  for (const auto& record : records_) {
    if (!last && appendedID_ && record.id == *appendedID_) {
      last = record;
    } else {
      snapshot->records.push_back(record);
    }
  }
  if (last) snapshot->records.push_back(std::move(*last));
  return snapshot;
}

void SessionAuditStore::flush() {
  writeTimer_.cancel();
  writeScheduled_ = false;
  if (!mayWrite_) return;
  // A snapshot already handed to the write queue may not have been written yet.
  if (!dirty_ && writer_->written() == generation_) return;
  writer_->write(*takeSnapshot());
}

}  // namespace quillmere
