#include "host/HostEventLogStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/SystemLog.h"
#include "platform/AtomicFile.h"

namespace quillmere {

namespace {

// The log names devices, addresses and windows; no other user needs to read it.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kLogFolderMode = 0755;

}  // namespace

HostEventLogStore::HostEventLogStore(Environment environment, std::filesystem::path fileURL)
    : env_(std::move(environment)), fileURL_(std::move(fileURL)) {
  load();
}

void HostEventLogStore::assertOnMain() const {
  assert(env_.mainExecutor.isCurrent() && "HostEventLogStore is confined to the main executor");
}

void HostEventLogStore::changed() {
  if (changeHandler_) changeHandler_();
}

void HostEventLogStore::load() {
  assertOnMain();
  entries_.clear();
  auto folder = openFolder(fileURL_.parent_path(), false, kLogFolderMode, FolderLink::follow);
  if (!folder) {
    if (folder.error() == ENOENT) return;
    systemLog(fmt::format("Event log folder cannot be opened (errno {}); the log starts empty.", folder.error()));
    keepAsideBeforeSave_ = true;
    return;
  }
  auto data = readFileAt(folder->get(), fileURL_.filename().string());
  if (!data) {
    systemLog(fmt::format("Event log file cannot be read (errno {}); the log starts empty.", data.error()));
    keepAsideBeforeSave_ = true;
    return;
  }
  if (!data->has_value()) return;

  std::vector<HostLogEntry> decoded;
  std::string error;
  auto parsed = parseJson(asText(**data));
  if (!parsed) {
    error = parsed.error().message;
  } else {
    JsonValue<std::vector<HostLogEntry>>::read(*parsed, decoded, error);
  }
  if (!error.empty()) {
    systemLog(fmt::format("Event log file does not decode ({}); the log starts empty.", error));
    keepAsideBeforeSave_ = true;
    return;
  }

  std::stable_sort(decoded.begin(), decoded.end(),
                   [](const HostLogEntry& a, const HostLogEntry& b) { return a.date < b.date; });
  std::size_t decodedCount = decoded.size();
  if (decodedCount > retainedEntryLimit) decoded.erase(decoded.begin(), decoded.end() - retainedEntryLimit);
  entries_ = std::move(decoded);
  if (entries_.size() != decodedCount) save();
}

void HostEventLogStore::append(HostLogLevel level, HostLogCategory category, std::string title,
                               std::optional<std::string> detail, std::optional<Date> date) {
  assertOnMain();
  HostLogEntry entry;
  entry.id = env_.makeUUID ? env_.makeUUID() : makeUUIDString();
  entry.date = date.value_or(env_.clock.now());
  entry.level = level;
  entry.category = category;
  entry.title = std::move(title);
  entry.detail = std::move(detail);
  entries_.push_back(std::move(entry));
  trim();
  changed();
  save();
}

void HostEventLogStore::trim() {
  if (entries_.size() <= retainedEntryLimit) return;
  entries_.erase(entries_.begin(), entries_.end() - retainedEntryLimit);
}

void HostEventLogStore::clear() {
  assertOnMain();
  entries_.clear();
  changed();
  save();
}

void HostEventLogStore::save() {
  assertOnMain();
  auto reportFailure = [this](const std::string& line) {
    if (!saveFailureLogged_) systemLog(line);
    saveFailureLogged_ = true;
  };
  std::string text;
  try {
    text = dumpJson(JsonValue<std::vector<HostLogEntry>>::write(entries_));
  } catch (const UnwritableValue&) {
    // A date the clock got wrong cannot be written so that it reads back; the file keeps what it has.
    reportFailure("Event log entries cannot be encoded; the file is left as it is and entries are kept in memory.");
    return;
  }

  auto folder = openFolder(fileURL_.parent_path(), true, kLogFolderMode, FolderLink::follow);
  if (!folder) {
    reportFailure(fmt::format("Event log folder cannot be created (errno {}); entries are kept in memory.",
                              folder.error()));
    return;
  }
  const std::string name = fileURL_.filename().string();
  if (keepAsideBeforeSave_) {
    const std::string aside = name + ".unreadable";
    auto moved = renameAt(folder->get(), name, aside);
    if (!moved && moved.error() != ENOENT) {
      reportFailure(fmt::format("Event log file that did not load cannot be moved aside (errno {}); it is left "
                                "untouched and entries are kept in memory.",
                                moved.error()));
      return;
    }
    if (moved) systemLog(fmt::format("Event log file that did not load was moved aside to {}.", aside));
    keepAsideBeforeSave_ = false;
  }
  auto written = replaceFileAt(folder->get(), name, asBytes(text), kFileMode);
  if (!written) {
    reportFailure(fmt::format("Event log file cannot be written (errno {}); entries are kept in memory.",
                              written.error()));
    return;
  }
  saveFailureLogged_ = false;
}

}  // namespace quillmere
