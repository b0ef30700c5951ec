#include "host/HostEventLogStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "platform/AtomicFile.h"

namespace quillmere {

namespace {

// The log names devices, addresses and windows; no other user needs to read it.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kLogFolderMode = 0755;

}  // namespace

// The entries as the file is to hold them, numbered so that an older one never replaces a newer.
struct HostEventLogStore::Snapshot {
  std::uint64_t generation = 0;
  std::vector<HostLogEntry> entries;
};

// Encodes and writes snapshots; shared with the tasks on the write queue so that they outlive
// nothing, and used by flush() on the main thread too.
class HostEventLogStore::Writer {
 public:
  Writer(std::filesystem::path fileURL, bool keepAsideFirst)
      : fileURL_(std::move(fileURL)), keepAsideBeforeWrite_(keepAsideFirst) {}

  void write(const Snapshot& snapshot) {
    std::lock_guard lock(mutex_);
    if (snapshot.generation <= written_) return;
    written_ = snapshot.generation;

    std::string text;
    try {
      text = dumpJson(JsonValue<std::vector<HostLogEntry>>::write(snapshot.entries));
    } catch (const UnwritableValue&) {
      // A date the clock got wrong cannot be written so that it reads back; the file keeps what it has.
      reportFailure("Event log entries cannot be encoded; the file is left as it is and entries are kept in memory.");
      return;
    }

    auto folder = openFolder(fileURL_.parent_path(), true, kLogFolderMode, FolderLink::follow);
    if (!folder) {
      reportFailure(
          fmt::format("Event log folder cannot be created (errno {}); entries are kept in memory.", folder.error()));
      return;
    }
    const std::string name = fileURL_.filename().string();
    if (keepAsideBeforeWrite_) {
      const std::string aside = name + ".unreadable";
      auto moved = renameAt(folder->get(), name, aside);
      if (!moved && moved.error() != ENOENT) {
        reportFailure(
            fmt::format("Event log file that did not load cannot be moved aside (errno {}); it is left "
                        "untouched and entries are kept in memory.",
                        moved.error()));
        return;
      }
      if (moved) systemLog(fmt::format("Event log file that did not load was moved aside to {}.", aside));
      keepAsideBeforeWrite_ = false;
    }
    auto written = replaceFileAt(folder->get(), name, asBytes(text), kFileMode);
    if (!written) {
      reportFailure(
          fmt::format("Event log file cannot be written (errno {}); entries are kept in memory.", written.error()));
      return;
    }
    failureLogged_ = false;
  }

  std::uint64_t written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  // Logged once until a write succeeds again, since every change writes.
  void reportFailure(const std::string& line) {
    if (!failureLogged_) systemLog(line);
    failureLogged_ = true;
  }

  const std::filesystem::path fileURL_;
  std::mutex mutex_;
  std::uint64_t written_ = 0;
  // Something is at the file's place that did not load; it goes aside before the first write.
  bool keepAsideBeforeWrite_ = false;
  bool failureLogged_ = false;
};

HostEventLogStore::HostEventLogStore(Environment environment, std::filesystem::path fileURL)
    : env_(std::move(environment)), fileURL_(std::move(fileURL)) {
  if (!env_.writeQueue) {
    ownQueue_ = std::make_shared<SerialQueue>(kWriteQueueLabel);
    env_.writeQueue = ownQueue_;
  }
  load();
}

HostEventLogStore::~HostEventLogStore() {
  flush();
  // Tasks still queued are older than what flush() wrote, and skip.
  if (ownQueue_) ownQueue_->shutdown();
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
  bool keepAside = false;
  auto finish = [&] { writer_ = std::make_shared<Writer>(fileURL_, keepAside); };
  auto folder = openFolder(fileURL_.parent_path(), false, kLogFolderMode, FolderLink::follow);
  if (!folder) {
    if (folder.error() != ENOENT) {
      systemLog(fmt::format("Event log folder cannot be opened (errno {}); the log starts empty.", folder.error()));
      keepAside = true;
    }
    return finish();
  }
  auto data = readFileAt(folder->get(), fileURL_.filename().string());
  if (!data) {
    systemLog(fmt::format("Event log file cannot be read (errno {}); the log starts empty.", data.error()));
    keepAside = true;
    return finish();
  }
  if (!data->has_value()) return finish();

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
    keepAside = true;
    return finish();
  }

  std::stable_sort(decoded.begin(), decoded.end(),
                   [](const HostLogEntry& a, const HostLogEntry& b) { return a.date < b.date; });
  std::size_t decodedCount = decoded.size();
  if (decodedCount > retainedEntryLimit) decoded.erase(decoded.begin(), decoded.end() - retainedEntryLimit);
  entries_ = std::move(decoded);
  finish();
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
  const std::size_t dropped = entries_.size() - retainedEntryLimit;
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(dropped));
  firstEntryNumber_ += dropped;
}

void HostEventLogStore::clear() {
  assertOnMain();
  firstEntryNumber_ += entries_.size();
  entries_.clear();
  changed();
  save();
}

void HostEventLogStore::save() {
  assertOnMain();
  dirty_ = true;
  if (writeScheduled_) return;
  const double wait = lastSnapshotAt_ ? *lastSnapshotAt_ + kWriteInterval - env_.clock.steadySeconds() : 0;
  writeScheduled_ = true;
  // The timer runs on this thread and the destructor cancels it, so `this` is alive when it runs.
  writeTimer_ = env_.mainExecutor.postAfter(std::max(wait, 0.0), [this] {
    writeScheduled_ = false;
    if (!dirty_) return;
    env_.writeQueue->post([writer = writer_, snapshot = takeSnapshot()] { writer->write(*snapshot); });
  });
}

std::shared_ptr<const HostEventLogStore::Snapshot> HostEventLogStore::takeSnapshot() {
  dirty_ = false;
  lastSnapshotAt_ = env_.clock.steadySeconds();
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->generation = ++generation_;
  snapshot->entries = entries_;
  return snapshot;
}

void HostEventLogStore::flush() {
  writeTimer_.cancel();
  writeScheduled_ = false;
  // A snapshot already handed to the write queue may not have been written yet.
  if (!dirty_ && writer_->written() == generation_) return;
  writer_->write(*takeSnapshot());
}

}  // namespace quillmere
