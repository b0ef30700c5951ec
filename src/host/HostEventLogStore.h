#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Executor.h"
#include "base/Uuid.h"
#include "host/HostLogEntry.h"
#include "platform/AppPaths.h"

namespace quillmere {

// The diagnostic event log the user sees: the newest entries, kept in one JSON file that is read
// once at construction and replaced whole (atomically) by every save. Failures are never reported
// to callers; entries stay in memory and the next save tries again. A file that exists but does
// not load is moved aside to "HostLog.json.unreadable" before the first save, never written over.
// Confined to the main executor.
class HostEventLogStore final {
 public:
  static constexpr std::size_t retainedEntryLimit = 600;
  static constexpr const char* kFileName = "HostLog.json";

  struct Environment {
    Executor& mainExecutor;
    const Clock& clock;
    UUIDSource makeUUID = {};  // empty: random UUIDs
  };

  static std::filesystem::path defaultFileURL(const AppPaths& paths) { return paths.dataFolder / kFileName; }

  // Loads the file at once, so the entries of the last run come before anything appended.
  HostEventLogStore(Environment environment, std::filesystem::path fileURL);
  HostEventLogStore(const HostEventLogStore&) = delete;
  HostEventLogStore& operator=(const HostEventLogStore&) = delete;

  // In the order of recording, oldest first.
  const std::vector<HostLogEntry>& entries() const { return entries_; }
  const std::filesystem::path& fileURL() const { return fileURL_; }

  // Records one event dated `date`, or now, keeps the newest retainedEntryLimit and saves.
  void append(HostLogLevel level, HostLogCategory category, std::string title,
              std::optional<std::string> detail = std::nullopt, std::optional<Date> date = std::nullopt);
  // The Log tab's clear command: no entries, and a file that holds an empty array.
  void clear();
  void save();

  // Called after every change of entries() (the Log tab); replaces the handler set before.
  void setChangeHandler(std::function<void()> handler) { changeHandler_ = std::move(handler); }

 private:
  void assertOnMain() const;
  void load();
  void trim();
  void changed();

  Environment env_;
  std::filesystem::path fileURL_;
  std::vector<HostLogEntry> entries_;
  std::function<void()> changeHandler_;
  // Something is at fileURL_ that did not load; it goes aside before the first write.
  bool keepAsideBeforeSave_ = false;
  // Logged once until a save succeeds again, since every append saves.
  bool saveFailureLogged_ = false;
};

}  // namespace quillmere
