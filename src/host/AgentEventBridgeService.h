#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/Executor.h"
#include "base/QueueLabels.h"
#include "platform/AppPaths.h"
#include "protocol/DeveloperActivityEvent.h"

namespace quillmere {

// Turns the JSON files that agent tools drop into a folder into developer-activity events. Once
// started it polls the folder every second on its own queue, oldest file first; a file holding one
// event or an array of events is delivered and deleted, one that does not decode stays and is
// tried again at every poll. Files present when it starts are deleted unread.
//
// The folder is outside input: it is used only while it is a real folder (not a link) owned by
// this user and writable by no one else; entries are opened without following links or blocking,
// only regular files up to kMaximumFileSize are read, and nothing inside an event is opened or
// run. A regular file that can never be read (larger than that, or not readable) is renamed to
// its name plus ".unreadable" and logged. At most kMaximumEventsPerPoll events are taken per
// poll; the rest wait for the next one. A file with more events than that is read once and handed
// out over the next polls, in order, before any other file; it is deleted once its last event is
// out.
//
// What was read is known by the file's identity (device, inode, size, modification time): a file
// is deleted only while it is still the file read (one put in its place meanwhile stays, to be
// read), and a file rewritten under its name before it was deleted delivers only the events it
// had not delivered yet, compared as they are written.
class AgentEventBridgeService final {
 public:
  static constexpr const char* kQueueLabel = queue_labels::agentEvents;
  static constexpr const char* kFolderName = "AgentEvents";
  static constexpr double kPollInterval = 1.0;
  static constexpr std::size_t kMaximumFileSize = 1024 * 1024;
  static constexpr std::size_t kMaximumEventsPerPoll = 100;

  // Runs on the main executor, once per event, in the order the events were read.
  using EventHandler = std::function<void(const DeveloperActivityEvent&)>;

  static std::filesystem::path defaultEventDirectoryURL(const AppPaths& paths) {
    return paths.dataFolder / kFolderName;
  }

  // Touches nothing on disk. `queue` runs every poll; when none is given the bridge makes its own
  // SerialQueue labelled kQueueLabel. `afterRead`, for tests, is called on the queue with the name
  // of each file read, before it is deleted.
  AgentEventBridgeService(std::filesystem::path eventDirectoryURL, Executor& mainExecutor,
                          std::shared_ptr<Executor> queue = nullptr,
                          std::function<void(const std::string& name)> afterRead = nullptr);
  // Stops polling; an event read but not yet delivered is dropped.
  ~AgentEventBridgeService();
  AgentEventBridgeService(const AgentEventBridgeService&) = delete;
  AgentEventBridgeService& operator=(const AgentEventBridgeService&) = delete;

  const std::filesystem::path& eventDirectoryURL() const { return eventDirectoryURL_; }

  // Creates the folder, purges it and polls at once and then every kPollInterval. Calling it again
  // replaces the earlier polling and handler and forgets what the earlier one recorded.
  void start(EventHandler handler);

 private:
  struct State;

  std::filesystem::path eventDirectoryURL_;
  std::shared_ptr<Executor> queue_;
  std::shared_ptr<State> state_;
};

}  // namespace quillmere
