#pragma once

#include <QPointer>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "platform/AtomicFile.h"

class QLocalServer;
class QLocalSocket;

namespace quillmere {

// One running copy per user, windowed or headless. The first copy holds an exclusive lock on a
// file in an owner-only folder of the user's runtime directory and, when it has windows, listens
// on a local socket beside it; a later copy fails to take the lock, sends the first one a focus
// request over the socket, waits for its answer (whether its window came forward) and then quits
// without starting anything. Any program of the user can reach the socket, so the first copy takes
// one request a connection, brings its window forward once for all the requests that come while it
// does, and holds few connections, none of them for long.
class SingleInstance {
 public:
  enum class Role { primary, secondary, unavailable };
  // What became of a focus request: the window came forward, or it did not; the first copy took
  // the request but did not say (within the bound); or it takes none (it has no windows).
  enum class FocusAnswer { shown, notShown, unanswered, refused };

  // For reaching the first copy and handing it the request, and then for its answer.
  static constexpr double kSendTimeoutSeconds = 2.0;
  static constexpr double kAnswerTimeoutSeconds = 3.0;
  // The first copy closes a connection that has not sent its request within kSendTimeoutSeconds,
  // and one that it has not answered within kAnswerTimeoutSeconds. It holds this many at once: a
  // new one beyond them closes the oldest that has sent nothing yet, or, when all have, is closed.
  static constexpr std::size_t kMaxConnections = 8;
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
  // Primary: called on the main executor for a focus request a later copy sends, with the function
  // that answers it and every request that comes before it answers (or kAnswerTimeoutSeconds pass).
  void setFocusHandler(std::function<void(FocusAnswerer answer)> handler) { focusHandler_ = std::move(handler); }
  // Secondary: sends the focus request; `done` runs once with what became of it.
  void sendFocusRequest(Executor& mainExecutor, std::function<void(FocusAnswer answer)> done);

  std::filesystem::path socketPath() const { return folder_ / "host.socket"; }
  std::filesystem::path lockPath() const { return folder_ / "host.lock"; }

 private:
  struct FocusRound;
  struct HeldConnection {
    QPointer<QLocalSocket> socket;
    bool asked = false;
  };

  void admit(QLocalSocket* connection);
  void readRequest(QLocalSocket* connection);

  std::filesystem::path folder_;
  UniqueFd lock_;
  Executor* mainExecutor_ = nullptr;
  QPointer<QLocalServer> server_;
  // Oldest first.
  std::vector<HeldConnection> held_;
  // The bring-forward under way, or the last one.
  std::shared_ptr<FocusRound> round_;
  std::function<void(FocusAnswerer)> focusHandler_;
  std::shared_ptr<SingleInstance*> self_;
};

}  // namespace quillmere
