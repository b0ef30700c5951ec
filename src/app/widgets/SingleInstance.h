#pragma once

#include <QPointer>

#include <filesystem>
#include <functional>
#include <string>

#include "base/Executor.h"
#include "platform/AtomicFile.h"

class QLocalServer;

namespace quillmere {

// One running copy per user, windowed or headless. The first copy holds an exclusive lock on a
// file in an owner-only folder of the user's runtime directory and, when it has windows, listens
// on a local socket beside it; a later copy fails to take the lock, sends the first one a focus
// request over the socket and then quits without starting anything.
class SingleInstance {
 public:
  enum class Role { primary, secondary, unavailable };

  static constexpr double kSendTimeoutSeconds = 2.0;

  // $XDG_RUNTIME_DIR/quillmere; without a usable runtime directory, an owner-only folder in the
  // temporary directory named after the user id.
  static std::filesystem::path defaultFolder();

  explicit SingleInstance(std::filesystem::path folder);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock (primary) or finds it taken (secondary). `unavailable` when the folder cannot
  // be made private to this user; the caller then runs as the only copy it can know of. Needs no
  // event loop, so it can come before the display is opened.
  Role acquire();
  // Primary with windows: takes focus requests from later copies; false when it cannot.
  bool listen(Executor& mainExecutor);
  // Primary: called on the main executor for each focus request a later copy sends.
  void setFocusHandler(std::function<void()> handler) { focusHandler_ = std::move(handler); }
  // Secondary: sends the focus request; `done` runs once it was written (true) or could not be
  // (false: the first copy takes none, as a host without windows does).
  void sendFocusRequest(Executor& mainExecutor, std::function<void(bool delivered)> done);

  std::filesystem::path socketPath() const { return folder_ / "host.socket"; }
  std::filesystem::path lockPath() const { return folder_ / "host.lock"; }

 private:
  std::filesystem::path folder_;
  UniqueFd lock_;
  QPointer<QLocalServer> server_;
  std::function<void()> focusHandler_;
};

}  // namespace quillmere
