#include "app/widgets/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/SystemLog.h"

namespace quillmere {

namespace fs = std::filesystem;

namespace {

constexpr char kFocusRequest[] = "focus\n";
constexpr char kShownAnswer[] = "shown\n";
constexpr char kNotShownAnswer[] = "not-shown\n";

// The folder exists, is a real folder of this user, and nobody else may enter it.
bool makePrivateFolder(const fs::path& folder) {
  auto opened = openFolder(folder, true, 0700, FolderLink::refuse);
  if (!opened) return false;
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0 || info.st_uid != ::geteuid()) return false;
  if ((info.st_mode & 077) != 0 && ::fchmod(opened->get(), 0700) != 0) return false;
  return true;
}

}  // namespace

fs::path SingleInstance::defaultFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && fs::path(runtime).is_absolute()) return fs::path(runtime) / "quillmere";
  return fs::temp_directory_path() / ("quillmere-" + std::to_string(::geteuid()));
}

SingleInstance::SingleInstance(fs::path folder) : folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() { delete server_.data(); }

SingleInstance::Role SingleInstance::acquire() {
  if (!makePrivateFolder(folder_)) {
    systemLog("QuillmereApp single-instance folder unusable");
    return Role::unavailable;
  }
  UniqueFd lock(::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return Role::unavailable;
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? Role::secondary : Role::unavailable;
  lock_ = std::move(lock);
  // Only the lock holder gets here, so a socket file left behind is a crashed copy's; a copy
  // without windows leaves none, so later copies learn that nobody takes focus requests.
  ::unlink(socketPath().c_str());
  return Role::primary;
}

bool SingleInstance::listen(Executor& mainExecutor) {
  auto path = QString::fromStdString(socketPath().string());
  auto* server = new QLocalServer;
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(path)) {
    delete server;
    return false;
  }
  QObject::connect(server, &QLocalServer::newConnection, server, [this, server, &mainExecutor] {
    while (auto* connection = server->nextPendingConnection()) {
      QObject::connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
      QObject::connect(connection, &QLocalSocket::readyRead, connection, [this, connection, &mainExecutor] {
        while (connection->canReadLine()) {
          if (connection->readLine() != kFocusRequest || !focusHandler_) continue;
          // The answer may come after the later copy has given up, or the connection has gone.
          mainExecutor.post([handler = focusHandler_, peer = QPointer<QLocalSocket>(connection)] {
            handler([peer](bool shown) {
              if (!peer) return;
              peer->write(shown ? kShownAnswer : kNotShownAnswer);
              peer->disconnectFromServer();
            });
          });
        }
        // A peer that never ends its line gets no more than one line's worth of buffer.
        if (connection->bytesAvailable() > 64) connection->abort();
      });
    }
  });
  server_ = server;
  return true;
}

void SingleInstance::sendFocusRequest(Executor& mainExecutor, std::function<void(FocusAnswer answer)> done) {
  auto* socket = new QLocalSocket;
  auto finished = std::make_shared<bool>(false);
  auto written = std::make_shared<bool>(false);
  auto finish = [socket, finished, done = std::move(done)](FocusAnswer answer) {
    if (*finished) return;
    *finished = true;
    socket->abort();
    socket->deleteLater();
    if (done) done(answer);
  };
  QObject::connect(socket, &QLocalSocket::connected, socket, [socket] { socket->write(kFocusRequest); });
  QObject::connect(socket, &QLocalSocket::bytesWritten, socket, [socket, written] {
    if (socket->bytesToWrite() == 0) *written = true;
  });
  // The answer line; without one, a closed connection after the request went is no answer.
  auto answered = [socket, finish, written] {
    if (socket->canReadLine()) {
      const QByteArray line = socket->readLine();
      finish(line == kShownAnswer      ? FocusAnswer::shown
             : line == kNotShownAnswer ? FocusAnswer::notShown
                                       : FocusAnswer::unanswered);
    } else if (socket->state() != QLocalSocket::ConnectedState) {
      finish(*written ? FocusAnswer::unanswered : FocusAnswer::refused);
    }
  };
  QObject::connect(socket, &QLocalSocket::readyRead, socket, answered);
  QObject::connect(socket, &QLocalSocket::errorOccurred, socket, answered);
  QObject::connect(socket, &QLocalSocket::disconnected, socket, answered);
  mainExecutor.postAfter(kSendTimeoutSeconds, [finish, written] {
    if (!*written) finish(FocusAnswer::refused);
  });
  mainExecutor.postAfter(kSendTimeoutSeconds + kAnswerTimeoutSeconds, [finish] { finish(FocusAnswer::unanswered); });
  socket->connectToServer(QString::fromStdString(socketPath().string()));
}

}  // namespace quillmere
