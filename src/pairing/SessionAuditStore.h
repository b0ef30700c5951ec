#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Clock.h"
#include "base/Date.h"
#include "base/Executor.h"
#include "base/QueueLabels.h"
#include "protocol/SessionAuditRecords.h"

namespace quillmere {

class SerialQueue;

// The session audit: one JSON file in the application's data folder. The file is read whole once,
// at the first operation; from then on the records live here, and the whole file is replaced
// (atomically) on a serial queue of its own, at most once a second and once more by flush(), so
// that an operation costs the same however long the audit has grown. Nothing is reported to
// callers. A file that cannot be read is never written over; one that reads but does not decode
// is moved aside to "SessionAudit.json.unreadable" (replacing an older such copy) before a new one
// starts.
//
// Confined to one thread, the one `executor` runs on (the main executor), like its owner.
class SessionAuditStore {
 public:
  static constexpr const char* kFileName = "SessionAudit.json";
  static constexpr const char* kUnreadableFileName = "SessionAudit.json.unreadable";
  static constexpr const char* kWriteQueueLabel = queue_labels::sessionAudit;
  // Seconds between two writes of the file at the least.
  static constexpr double kWriteInterval = 1.0;

  // The file is written on `writeQueue`, or on a queue of the store's own when none is given;
  // `executor` times the writes.
  SessionAuditStore(std::filesystem::path dataFolder, Executor& executor, const Clock& clock = systemClock(),
                    std::shared_ptr<Executor> writeQueue = nullptr);
  // Writes what is still pending (flush()).
  ~SessionAuditStore();
  SessionAuditStore(const SessionAuditStore&) = delete;
  SessionAuditStore& operator=(const SessionAuditStore&) = delete;

  std::filesystem::path fileURL() const { return dataFolder_ / kFileName; }

  // Drops the records that started before cutoff(now) and returns the rest, newest first; the
  // file is written again, also when nothing was dropped.
  const std::deque<SessionAuditRecord>& load(Date now);
  // Adds the record, replacing a record with the same id; until the next change it is the last
  // record of the file.
  void append(const SessionAuditRecord& record);
  void appendWindowSelection(const SessionWindowSelection& selection, std::string_view sessionID);
  // Ends the session now with the given reason; an unknown id writes nothing.
  void endSession(std::string_view sessionID, const std::optional<std::string>& disconnectReason);

  // Writes what is pending at once, on the calling thread, and returns when it is on disk. The
  // host calls it when it quits.
  void flush();

  // The records as they stand, newest first (none before the first operation has read the file).
  const std::deque<SessionAuditRecord>& records() const { return records_; }

  // The same wall-clock time 30 calendar days before `now`, in the current local time zone
  // (so a daylight-saving change in between does not shift it); `now` when that cannot be
  // computed.
  static Date cutoff(Date now);

 private:
  struct Snapshot;
  class Writer;

  void readOnce();
  void forget(const std::string& id);
  // Schedules a write: at once when none happened in the last second, else when the second is up.
  void recordsChanged();
  std::shared_ptr<const Snapshot> takeSnapshot();

  std::filesystem::path dataFolder_;
  Executor& executor_;
  const Clock* clock_;
  std::shared_ptr<SerialQueue> ownQueue_;
  std::shared_ptr<Executor> writeQueue_;
  std::shared_ptr<Writer> writer_;

  bool read_ = false;
  // False when the file exists but cannot be read: it is then left alone for good.
  bool mayWrite_ = true;
  // Newest first; records that started together keep the order in which they came.
  std::deque<SessionAuditRecord> records_;
  // How many records hold each id (a file edited by hand may repeat one).
  std::unordered_map<std::string, std::size_t> idCounts_;
  // The record that the last change appended, which the file holds last (every other change
  // leaves the file in the order above).
  std::optional<std::string> appendedID_;

  bool dirty_ = false;
  bool writeScheduled_ = false;
  TaskHandle writeTimer_;
  double lastSnapshotAt_ = 0;
  bool snapshotTaken_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace quillmere
