#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/Date.h"
#include "protocol/SessionAuditRecords.h"

namespace quillmere {

// The session audit: one JSON file in the application's data folder, read whole and replaced
// whole (atomically) by every operation. Nothing is reported to callers. A file that cannot be
// read is never written over; one that reads but does not decode is moved aside to
// "SessionAudit.json.unreadable" (replacing an older such copy) before a new file is started.
class SessionAuditStore {
 public:
  static constexpr const char* kFileName = "SessionAudit.json";
  static constexpr const char* kUnreadableFileName = "SessionAudit.json.unreadable";

  explicit SessionAuditStore(std::filesystem::path dataFolder, const Clock& clock = systemClock());

  std::filesystem::path fileURL() const { return dataFolder_ / kFileName; }

  // The records that started at or after cutoff(now), newest first; writes them back.
  std::vector<SessionAuditRecord> load(Date now) const;
  // Adds the record at the end of the file, replacing a record with the same id.
  void append(const SessionAuditRecord& record) const;
  void appendWindowSelection(const SessionWindowSelection& selection, std::string_view sessionID) const;
  // Ends the session now with the given reason; an unknown id writes nothing.
  void endSession(std::string_view sessionID, const std::optional<std::string>& disconnectReason) const;
  void save(const std::vector<SessionAuditRecord>& records) const;

  // The same wall-clock time 30 calendar days before `now`, in the current local time zone
  // (so a daylight-saving change in between does not shift it); `now` when that cannot be
  // computed.
  static Date cutoff(Date now);

 private:
  struct FileContents {
    std::vector<SessionAuditRecord> records;  // newest first
    bool mayWrite = true;
  };
  FileContents read() const;

  std::filesystem::path dataFolder_;
  const Clock* clock_;
};

}  // namespace quillmere
