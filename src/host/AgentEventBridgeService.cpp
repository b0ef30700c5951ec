#include "host/AgentEventBridgeService.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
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

// What tells one file from another that later took its name, or from itself rewritten.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::pair<std::int64_t, std::int64_t> modified;  // seconds, nanoseconds

  bool operator==(const FileIdentity&) const = default;
};

// What was read of the file a name holds, while that file has not been removed: the events already
// delivered from it (by their text as written, since an event without an id gets a new one at
// every reading), and those read and not yet delivered.
struct ReadFile {
  FileIdentity identity;
  std::unordered_multiset<std::string> delivered;
  std::vector<DeveloperActivityEvent> pending;
  std::vector<std::string> pendingTexts;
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

// The events of a file and the text of each as written.
struct DecodedEvents {
  std::vector<DeveloperActivityEvent> events;
  std::vector<std::string> texts;
};

// One event object, or an array of them; none when the content is neither.
std::optional<DecodedEvents> decodeEventFile(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return std::nullopt;
  DecodedEvents decoded;
  if (parsed->is_array()) {
    std::string error;
    if (!JsonValue<std::vector<DeveloperActivityEvent>>::read(*parsed, decoded.events, error)) return std::nullopt;
    for (const Json& element : *parsed) decoded.texts.push_back(dumpJson(element));
    return decoded;
  }
  auto event = fromJson<DeveloperActivityEvent>(*parsed);
  if (!event) return std::nullopt;
  decoded.events.push_back(std::move(event).value());
  decoded.texts.push_back(dumpJson(*parsed));
  return decoded;
}

std::optional<FileIdentity> identityAt(int folderFd, const std::string& name) {
  struct stat info {};
  if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::int64_t>(info.st_size),
                      {info.st_mtim.tv_sec, info.st_mtim.tv_nsec}};
}

// A name beside `name` for a file that has to make way: "status.json" gives "status-2.json".
std::string nameBeside(const std::string& name, int attempt) {
  const auto dot = name.rfind('.');
  return fmt::format("{}-{}{}", name.substr(0, dot), attempt, name.substr(dot));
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

  // Only on the queue.
  // Names skipped while an unreadable file that could not be moved aside still carries them.
  std::set<std::string> undeletedFileNames;
  // What was read of each name whose file has not been removed since: a file with more events
  // than one poll takes, handed out a poll's worth at a time; a file that could not be removed; a
  // file put in the place of one that was being removed.
  std::map<std::string, agent_event_files::ReadFile> readFiles;
  bool purgePending = false;
  std::optional<std::string> loggedRefusal;
  // Tests change the folder here.
  std::function<void(const std::string& name)> afterRead;

  bool isCurrent(std::uint64_t expected) {
    std::lock_guard lock(mutex);
    return generation == expected;
  }

  std::optional<UniqueFd> openFolderChecked();
  void purge(int folderFd);
  std::vector<DeveloperActivityEvent> scan(int folderFd);
  // Reads the file anew; false when it cannot be read or does not decode yet.
  bool read(int folderFd, const Candidate& candidate);
  void removeIfUnchanged(int folderFd, const std::string& name);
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

void AgentEventBridgeService::State::removeIfUnchanged(int folderFd, const std::string& name) {
  auto found = readFiles.find(name);
  if (found == readFiles.end()) return;
  // The name is taken off the file first, so that the file checked is the file removed. A hidden
  // name is never read nor purged.
  std::string removing;
  for (int attempt = 1; attempt <= kAsideNameAttempts; ++attempt) {
    removing = fmt::format(".removing-{}-{}", attempt, name);
    if (::renameat2(folderFd, name.c_str(), folderFd, removing.c_str(), RENAME_NOREPLACE) == 0) break;
    // Gone already: nothing of it is left to read. Otherwise it stays, and is not read again
    // while it is the file that was read.
    if (errno == ENOENT) readFiles.erase(found);
    if (errno != EEXIST || attempt == kAsideNameAttempts) return;
  }
  if (identityAt(folderFd, removing) == found->second.identity) {
    ::unlinkat(folderFd, removing.c_str(), 0);
    readFiles.erase(found);
    return;
  }
  // Another file took the name after the reading: it is put back unread, beside the name should
  // yet another have come meanwhile.
  for (int attempt = 1; attempt <= kAsideNameAttempts; ++attempt) {
    const std::string back = attempt == 1 ? name : nameBeside(name, attempt);
    if (::renameat2(folderFd, removing.c_str(), folderFd, back.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EEXIST) break;
  }
  systemLog(fmt::format("Agent-event file {} was replaced while it was read and cannot be put back; it is kept as {}.",
                        name, removing));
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

bool AgentEventBridgeService::State::read(int folderFd, const Candidate& candidate) {
  auto content = readSmallRegularFile(folderFd, candidate.name, kMaximumFileSize);
  if (!content) {
    if (content.error() == EventFileRefusal::unreadable) moveAside(folderFd, candidate.name);
    return false;
  }
  // Written to while it was read: the next poll reads it whole.
  if (!candidate.identity || identityAt(folderFd, candidate.name) != candidate.identity) return false;
  auto decoded = decodeEventFile(asText(*content));
  if (!decoded) return false;
  if (afterRead) afterRead(candidate.name);

  // A file rewritten under its name delivers only the events it did not deliver before.
  agent_event_files::ReadFile& file = readFiles[candidate.name];
  file.identity = *candidate.identity;
  std::unordered_multiset<std::string> before = file.delivered;
  file.pending.clear();
  file.pendingTexts.clear();
  for (std::size_t i = 0; i < decoded->events.size(); ++i) {
    if (auto same = before.find(decoded->texts[i]); same != before.end()) {
      before.erase(same);
      continue;
    }
    file.pending.push_back(std::move(decoded->events[i]));
    file.pendingTexts.push_back(std::move(decoded->texts[i]));
  }
  return true;
}

std::vector<DeveloperActivityEvent> AgentEventBridgeService::State::scan(int folderFd) {
  std::vector<DeveloperActivityEvent> events;
  auto names = listFolder(folderFd);
  if (!names) return events;

  // A name is skipped only while a file that could not be moved aside still carries it, and what
  // was read under a name is forgotten once the name is gone; the name may then be used again by
  // a new file.
  auto listed = [&](const std::string& name) { return std::binary_search(names->begin(), names->end(), name); };
  std::erase_if(undeletedFileNames, [&](const std::string& name) { return !listed(name); });
  std::erase_if(readFiles, [&](const auto& entry) { return !listed(entry.first); });

  std::vector<Candidate> candidates;
  for (auto& name : *names) {
    if (!isEventFileName(name) || undeletedFileNames.contains(name)) continue;
    Candidate candidate{std::move(name), std::nullopt};
    candidate.identity = identityAt(folderFd, candidate.name);
    candidates.push_back(std::move(candidate));
  }
  // Undated files first: an empty optional orders before any value.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    auto modified = [](const Candidate& c) { return c.identity ? std::optional(c.identity->modified) : std::nullopt; };
    return modified(a) < modified(b);
  });
  // What was begun is finished first, whatever came in since.
  std::stable_partition(candidates.begin(), candidates.end(), [&](const Candidate& c) {
    auto found = readFiles.find(c.name);
    return found != readFiles.end() && !found->second.pending.empty();
  });

  std::size_t room = kMaximumEventsPerPoll;
  for (const auto& candidate : candidates) {
    if (room == 0) break;
    auto found = readFiles.find(candidate.name);
    const bool unchanged = found != readFiles.end() && found->second.identity == candidate.identity;
    // A file already read and still the same is not read again: it has either events waiting or
    // none left and could not be removed.
    if (unchanged && found->second.pending.empty()) continue;
    if (!unchanged) {
      if (!read(folderFd, candidate)) continue;
      found = readFiles.find(candidate.name);
    }
    agent_event_files::ReadFile& file = found->second;
    // A file that fits one poll comes whole; when this poll has no room left for it, it and the
    // files after it wait for the next one, so the order of the files holds.
    if (file.pending.size() <= kMaximumEventsPerPoll && file.pending.size() > room) break;
    const std::size_t count = std::min(room, file.pending.size());
    for (std::size_t i = 0; i < count; ++i) {
      events.push_back(std::move(file.pending[i]));
      file.delivered.insert(std::move(file.pendingTexts[i]));
    }
    file.pending.erase(file.pending.begin(), file.pending.begin() + static_cast<std::ptrdiff_t>(count));
    file.pendingTexts.erase(file.pendingTexts.begin(), file.pendingTexts.begin() + static_cast<std::ptrdiff_t>(count));
    room -= count;
    if (!file.pending.empty()) break;
    removeIfUnchanged(folderFd, candidate.name);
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
                                                 std::shared_ptr<Executor> queue,
                                                 std::function<void(const std::string& name)> afterRead)
    : eventDirectoryURL_(std::move(eventDirectoryURL)),
      queue_(queue ? std::move(queue) : std::make_shared<SerialQueue>(kQueueLabel)),
      state_(std::make_shared<State>(eventDirectoryURL_, mainExecutor, *queue_)) {
  state_->afterRead = std::move(afterRead);
}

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
    state->readFiles.clear();
    state->purgePending = true;
    state->loggedRefusal.reset();
    State::poll(weak, generation, handler);
  });
}

}  // namespace quillmere
