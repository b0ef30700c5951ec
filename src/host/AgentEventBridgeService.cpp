#include "host/AgentEventBridgeService.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/Bytes.h"
#include "base/FileDescriptor.h"
#include "base/Json.h"
#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "platform/AtomicFile.h"

namespace quillmere {

// Outside the unnamed namespace: the bridge's state, declared in the header, keeps one.
namespace agent_event_files {

// What tells one file from another that later took its name.
struct FileIdentity {
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::pair<std::int64_t, std::int64_t> modified;  // seconds, nanoseconds

  bool operator==(const FileIdentity&) const = default;
};

}  // namespace agent_event_files

namespace {

using agent_event_files::FileIdentity;

// The folder holds what the host reads as its user's own events; nobody else may write there.
constexpr mode_t kFolderMode = 0700;

bool isEventFileName(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view extension(name.c_str() + dot + 1);
  static constexpr std::string_view kJson = "json";
  return std::equal(extension.begin(), extension.end(), kJson.begin(), kJson.end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b; });
}

// The names in the folder, hidden ones left out, in name order so that files with equal dates
// keep one order from poll to poll. None when the folder cannot be listed.
std::optional<std::vector<std::string>> listFolder(int folderFd) {
  int listingFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listingFd < 0) return std::nullopt;
  DIR* directory = ::fdopendir(listingFd);
  if (!directory) {
    ::close(listingFd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  bool failed = errno != 0;
  ::closedir(directory);
  if (failed) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

// Why a file's content was not read.
enum class EventFileRefusal {
  // Gone, or a failure that may pass (out of descriptors, an I/O error): tried again later.
  passing,
  // A link, a folder, a FIFO or a device: never opened, never touched.
  notAFile,
  // A regular file that can never be read as it is: larger than the limit, or not readable by us.
  unreadable,
};

// The whole content of a regular file of at most `limit` bytes. Never follows a link and never
// waits on a FIFO or device.
Result<Bytes, EventFileRefusal> readSmallRegularFile(int folderFd, const std::string& name, std::size_t limit) {
  auto content = readRegularFileAt(folderFd, name, limit);
  if (content.ok()) return std::move(*content);
  const FileReadFailure& failure = content.error();
  switch (failure.kind) {
    case FileReadFailure::Kind::notOpened:
      if (failure.error == ELOOP) return fail(EventFileRefusal::notAFile);
      if (failure.error == EACCES || failure.error == EPERM) return fail(EventFileRefusal::unreadable);
      return fail(EventFileRefusal::passing);
    case FileReadFailure::Kind::notAFile:
      return fail(EventFileRefusal::notAFile);
    case FileReadFailure::Kind::tooLarge:
      return fail(EventFileRefusal::unreadable);
    case FileReadFailure::Kind::failed:
      break;
  }
  return fail(EventFileRefusal::passing);
}

// One event object, or an array of them; none when the content is neither.
std::optional<std::vector<DeveloperActivityEvent>> decodeEventFile(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return std::nullopt;
  if (parsed->is_array()) {
    std::vector<DeveloperActivityEvent> events;
    std::string error;
    if (!JsonValue<std::vector<DeveloperActivityEvent>>::read(*parsed, events, error)) return std::nullopt;
    return events;
  }
  auto event = DeveloperActivityEvent::fromJson(*parsed);
  if (!event) return std::nullopt;
  return std::vector<DeveloperActivityEvent>{std::move(event).value()};
}

struct Candidate {
  std::string name;
  std::optional<FileIdentity> identity;
};

// Enough free names beside one file; after that the file stays where it is.
constexpr int kAsideNameAttempts = 20;

}  // namespace

struct AgentEventBridgeService::State {
  State(std::filesystem::path folder, Executor& mainExecutor, Executor& queue)
      : folder(std::move(folder)), mainExecutor(mainExecutor), queue(queue) {}

  const std::filesystem::path folder;
  Executor& mainExecutor;
  // Valid while the generation is current: the bridge moves the generation on before the queue goes.
  Executor& queue;

  std::mutex mutex;
  std::uint64_t generation = 0;  // guarded
  TaskHandle timer;              // guarded

  // A file with more events than one poll takes: read once, handed out a poll's worth at a time,
  // and removed once its last event is out.
  struct SlicedFile {
    std::string name;
    agent_event_files::FileIdentity identity;
    std::vector<DeveloperActivityEvent> events;
    std::size_t next = 0;
  };

  // Only on the queue.
  // Names skipped while a file that could not be deleted or moved aside still carries them.
  std::set<std::string> undeletedFileNames;
  std::optional<SlicedFile> sliced;
  bool purgePending = false;
  std::optional<std::string> loggedRefusal;

  bool isCurrent(std::uint64_t expected) {
    std::lock_guard lock(mutex);
    return generation == expected;
  }

  std::optional<UniqueFd> openFolderChecked();
  void purge(int folderFd);
  std::vector<DeveloperActivityEvent> scan(int folderFd);
  void removeDelivered(int folderFd, const std::string& name);
  void moveAside(int folderFd, const std::string& name);

  static void poll(const std::weak_ptr<State>& weak, std::uint64_t generation, const EventHandler& handler);
};

std::optional<UniqueFd> AgentEventBridgeService::State::openFolderChecked() {
  std::optional<std::string> refusal;
  auto opened = openFolder(folder, false, kFolderMode, FolderLink::refuse);
  if (!opened) {
    // A missing folder simply has no events yet.
    if (opened.error() == ENOENT) return std::nullopt;
    if (opened.error() == ELOOP || opened.error() == ENOTDIR) {
      refusal = "is a symbolic link or not a folder";
    } else {
      refusal = fmt::format("cannot be opened (errno {})", opened.error());
    }
  } else {
    struct stat info {};
    if (::fstat(opened->get(), &info) != 0) {
      refusal = fmt::format("cannot be examined (errno {})", errno);
    } else if (info.st_uid != ::geteuid()) {
      refusal = "belongs to another user";
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      refusal = "can be written by other users";
    }
  }
  if (!refusal) {
    loggedRefusal.reset();
    return std::move(opened).value();
  }
  if (loggedRefusal != refusal) {
    systemLog(
        fmt::format("Agent-event folder {} {}; its files are neither read nor deleted.", folder.string(), *refusal));
    loggedRefusal = refusal;
  }
  return std::nullopt;
}

void AgentEventBridgeService::State::purge(int folderFd) {
  auto names = listFolder(folderFd);
  if (!names) return;
  // unlinkat without AT_REMOVEDIR removes a link or a file itself and leaves folders alone.
  for (const auto& name : *names) {
    if (isEventFileName(name)) ::unlinkat(folderFd, name.c_str(), 0);
  }
}

void AgentEventBridgeService::State::removeDelivered(int folderFd, const std::string& name) {
  if (::unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT) undeletedFileNames.insert(name);
}

void AgentEventBridgeService::State::moveAside(int folderFd, const std::string& name) {
  // The new name no longer ends in ".json": never read again, never purged, kept for whoever
  // wants to look at it.
  for (int attempt = 1; attempt <= kAsideNameAttempts; ++attempt) {
    std::string aside = attempt == 1 ? name + ".unreadable" : fmt::format("{}.unreadable-{}", name, attempt);
    if (::renameat2(folderFd, name.c_str(), folderFd, aside.c_str(), RENAME_NOREPLACE) == 0) {
      systemLog(fmt::format("Agent-event file {} cannot be read; moved aside as {}.", name, aside));
      return;
    }
    if (errno == ENOENT) return;
    if (errno != EEXIST) break;
  }
  systemLog(fmt::format("Agent-event file {} cannot be read and cannot be moved aside; it is left alone.", name));
  undeletedFileNames.insert(name);
}

std::vector<DeveloperActivityEvent> AgentEventBridgeService::State::scan(int folderFd) {
  std::vector<DeveloperActivityEvent> events;
  auto names = listFolder(folderFd);
  if (!names) return events;

  // A name is skipped only while a file that could not be deleted still carries it; once gone, the
  // name may be used again by a new file.
  std::erase_if(undeletedFileNames,
                [&](const std::string& name) { return !std::binary_search(names->begin(), names->end(), name); });

  std::vector<Candidate> candidates;
  for (auto& name : *names) {
    if (!isEventFileName(name) || undeletedFileNames.contains(name)) continue;
    Candidate candidate{std::move(name), std::nullopt};
    struct stat info {};
    if (::fstatat(folderFd, candidate.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      candidate.identity = FileIdentity{static_cast<std::uint64_t>(info.st_ino),
                                        static_cast<std::int64_t>(info.st_size),
                                        {info.st_mtim.tv_sec, info.st_mtim.tv_nsec}};
    }
    candidates.push_back(std::move(candidate));
  }
  // Undated files first: an empty optional orders before any value.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    auto modified = [](const Candidate& c) { return c.identity ? std::optional(c.identity->modified) : std::nullopt; };
    return modified(a) < modified(b);
  });
  if (sliced) {
    auto same = [&](const Candidate& c) { return c.name == sliced->name && c.identity == sliced->identity; };
    if (std::none_of(candidates.begin(), candidates.end(), same)) {
      // Taken away, or rewritten under its name: its slices end.
      sliced.reset();
    } else {
      // What was begun is finished first, whatever came in since.
      std::stable_partition(candidates.begin(), candidates.end(), same);
    }
  }

  std::size_t room = kMaximumEventsPerPoll;
  for (const auto& candidate : candidates) {
    if (room == 0) break;
    if (!sliced || sliced->name != candidate.name) {
      auto content = readSmallRegularFile(folderFd, candidate.name, kMaximumFileSize);
      if (!content) {
        if (content.error() == EventFileRefusal::unreadable) moveAside(folderFd, candidate.name);
        continue;
      }
      auto decoded = decodeEventFile(asText(*content));
      if (!decoded) continue;
      if (decoded->size() <= kMaximumEventsPerPoll) {
        // A file that fits one poll comes whole; when this poll has no room left for it, it and
        // the files after it wait for the next one, so the order of the files holds.
        if (decoded->size() > room) break;
        room -= decoded->size();
        for (auto& event : *decoded) events.push_back(std::move(event));
        removeDelivered(folderFd, candidate.name);
        continue;
      }
      if (!candidate.identity) continue;
      sliced = SlicedFile{candidate.name, *candidate.identity, std::move(*decoded), 0};
    }
    const std::size_t count = std::min(room, sliced->events.size() - sliced->next);
    for (std::size_t i = 0; i < count; ++i) events.push_back(std::move(sliced->events[sliced->next + i]));
    sliced->next += count;
    room -= count;
    if (sliced->next < sliced->events.size()) break;
    removeDelivered(folderFd, sliced->name);
    sliced.reset();
  }
  return events;
}

void AgentEventBridgeService::State::poll(const std::weak_ptr<State>& weak, std::uint64_t generation,
                                          const EventHandler& handler) {
  auto state = weak.lock();
  if (!state || !state->isCurrent(generation)) return;

  std::vector<DeveloperActivityEvent> events;
  if (auto folderFd = state->openFolderChecked()) {
    if (state->purgePending) {
      state->purge(folderFd->get());
      state->purgePending = false;
    }
    events = state->scan(folderFd->get());
  }
  for (auto& event : events) {
    state->mainExecutor.post([weak, handler, event = std::move(event)] {
      if (weak.lock()) handler(event);
    });
  }

  std::lock_guard lock(state->mutex);
  if (state->generation != generation) return;
  state->timer = state->queue.postAfter(kPollInterval,
                                        [weak, generation, handler] { poll(weak, generation, handler); });
}

AgentEventBridgeService::AgentEventBridgeService(std::filesystem::path eventDirectoryURL, Executor& mainExecutor,
                                                 std::shared_ptr<Executor> queue)
    : eventDirectoryURL_(std::move(eventDirectoryURL)),
      queue_(queue ? std::move(queue) : std::make_shared<SerialQueue>(kQueueLabel)),
      state_(std::make_shared<State>(eventDirectoryURL_, mainExecutor, *queue_)) {}

AgentEventBridgeService::~AgentEventBridgeService() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    state_->timer.cancel();
  }
  state_.reset();
  // A poll under way finishes first when the queue is ours; it then finds its generation gone.
  queue_.reset();
}

void AgentEventBridgeService::start(EventHandler handler) {
  std::weak_ptr<State> weak = state_;
  std::lock_guard lock(state_->mutex);
  state_->timer.cancel();
  std::uint64_t generation = ++state_->generation;
  state_->timer = queue_->postAfter(0, [weak, generation, handler = std::move(handler)] {
    auto state = weak.lock();
    if (!state || !state->isCurrent(generation)) return;
    // Created owner-only; an existing folder is checked, never changed.
    auto created = openFolder(state->folder, true, kFolderMode, FolderLink::refuse);
    (void)created;
    state->undeletedFileNames.clear();
    state->sliced.reset();
    state->purgePending = true;
    state->loggedRefusal.reset();
    State::poll(weak, generation, handler);
  });
}

}  // namespace quillmere
