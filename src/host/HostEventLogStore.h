#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Executor.h"
#include "base/QueueLabels.h"
#include "base/Uuid.h"
#include "host/HostLogEntry.h"
#include "platform/AppPaths.h"

namespace quillmere {

class SerialQueue;

// The diagnostic event log the user sees: the newest entries, kept in one JSON file that is read
// once at construction and replaced whole (atomically) on a queue of its own, at most once a
// second and once more by flush(), so that an entry costs the main thread next to nothing however
// full the log is. Failures are never reported to callers; entries stay in memory and the next
// write tries again. A file that exists but does not load is moved aside to
// "HostLog.json.unreadable" before the first write, never written over.
// Confined to the main executor.
class HostEventLogStore final {
 public:
  static constexpr std::size_t retainedEntryLimit = 600;
  static constexpr const char* kFileName = "HostLog.json";
  static constexpr const char* kWriteQueueLabel = queue_labels::eventLog;
  // Seconds between two writes of the file at the least.
  static constexpr double kWriteInterval = 1.0;

  struct Environment {
    Executor& mainExecutor;
    const Clock& clock;
    UUIDSource makeUUID = {};  // empty: random UUIDs
    // Where the file is encoded and written; empty: a queue of the store's own.
    std::shared_ptr<Executor> writeQueue = {};
  };

  static std::filesystem::path defaultFileURL(const AppPaths& paths) { return paths.dataFolder / kFileName; }

  // Loads the file at once, so the entries of the last run come before anything appended.
  HostEventLogStore(Environment environment, std::filesystem::path fileURL);
  // Writes what is still pending (flush()).
  ~HostEventLogStore();
  HostEventLogStore(const HostEventLogStore&) = delete;
  HostEventLogStore& operator=(const HostEventLogStore&) = delete;

  // In the order of recording, oldest first.
  const std::vector<HostLogEntry>& entries() const { return entries_; }
  const std::filesystem::path& fileURL() const { return fileURL_; }

  // Every entry gets the next number when it is recorded and keeps it while it is retained:
  // entries()[i] has number firstEntryNumber() + i. What a reader saw before tells it from these
  // what was dropped at the front and appended at the end since.
  std::uint64_t firstEntryNumber() const { return firstEntryNumber_; }
  std::uint64_t endEntryNumber() const { return firstEntryNumber_ + entries_.size(); }

  // Records one event dated `date`, or now, keeps the newest retainedEntryLimit and saves.
  void append(HostLogLevel level, HostLogCategory category, std::string title,
              std::optional<std::string> detail = std::nullopt, std::optional<Date> date = std::nullopt);
  // The Log tab's clear command: no entries, and a file that holds an empty array.
  void clear();
  // Schedules a write of the whole log: at once when none was taken in the last kWriteInterval,
  // else when that is up.
  void save();
  // Writes what is pending at once, on the calling thread, and returns when it is on disk. The host
  // calls it when it quits.
  void flush();

  // Called after every change of entries() (the Log tab); replaces the handler set before.
  void setChangeHandler(std::function<void()> handler) { changeHandler_ = std::move(handler); }

 private:
  struct Snapshot;
  class Writer;

  void assertOnMain() const;
  void load();
  void trim();
  void changed();
  std::shared_ptr<const Snapshot> takeSnapshot();

  Environment env_;
  std::filesystem::path fileURL_;
  std::vector<HostLogEntry> entries_;
  std::uint64_t firstEntryNumber_ = 0;
  std::function<void()> changeHandler_;
  std::shared_ptr<SerialQueue> ownQueue_;
  std::shared_ptr<Writer> writer_;

  bool dirty_ = false;
  bool writeScheduled_ = false;
  TaskHandle writeTimer_;
  std::optional<double> lastSnapshotAt_;
  std::uint64_t generation_ = 0;
};

}  // namespace quillmere
