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
// request over the socket, waits for its answer (whether its window came forward) and then quits
// without starting anything.
class SingleInstance {
 public:
  enum class Role { primary, secondary, unavailable };
  // What became of a focus request: the window came forward, or it did not; the first copy took
  // the request but did not say (within the bound); or it takes none (it has no windows).
  enum class FocusAnswer { shown, notShown, unanswered, refused };

  // For reaching the first copy and handing it the request, and then for its answer.
  static constexpr double kSendTimeoutSeconds = 2.0;
  static constexpr double kAnswerTimeoutSeconds = 3.0;
  // Tells the later copy whether the window came forward; it may be called once, at any time.
  using FocusAnswerer = std::function<void(bool shown)>;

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
  // Primary: called on the main executor for each focus request a later copy sends, with the
  // function that answers it.
  void setFocusHandler(std::function<void(FocusAnswerer answer)> handler) { focusHandler_ = std::move(handler); }
  // Secondary: sends the focus request; `done` runs once with what became of it.
  void sendFocusRequest(Executor& mainExecutor, std::function<void(FocusAnswer answer)> done);

  std::filesystem::path socketPath() const { return folder_ / "host.socket"; }
  std::filesystem::path lockPath() const { return folder_ / "host.lock"; }

 private:
  std::filesystem::path folder_;
  UniqueFd lock_;
  QPointer<QLocalServer> server_;
  std::function<void(FocusAnswerer)> focusHandler_;
};

}  // namespace quillmere
