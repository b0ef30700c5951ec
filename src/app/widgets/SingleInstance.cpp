#include "app/widgets/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <algorithm>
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
// More than a request's line: no more than this is ever read from a connection.
constexpr qint64 kRequestBytes = 64;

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

// One bring-forward, and the connections that wait for its answer.
struct SingleInstance::FocusRound {
  bool over = false;
  std::vector<QPointer<QLocalSocket>> askers;

  // Once: the answer to each, or without one, their closing. A peer may have gone meanwhile.
  void finish(const char* answer) {
    if (over) return;
    over = true;
    for (const auto& peer : askers) {
      if (!peer) continue;
      if (answer) {
        peer->write(answer);
        peer->disconnectFromServer();
      } else {
        peer->abort();
      }
    }
    askers.clear();
  }
};

fs::path SingleInstance::defaultFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && fs::path(runtime).is_absolute()) return fs::path(runtime) / "quillmere";
  return fs::temp_directory_path() / ("quillmere-" + std::to_string(::geteuid()));
}

SingleInstance::SingleInstance(fs::path folder)
    : folder_(std::move(folder)), self_(std::make_shared<SingleInstance*>(this)) {}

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
  mainExecutor_ = &mainExecutor;
  QObject::connect(server, &QLocalServer::newConnection, server, [this, server] {
    while (auto* connection = server->nextPendingConnection()) admit(connection);
  });
  server_ = server;
  return true;
}

void SingleInstance::admit(QLocalSocket* connection) {
  QObject::connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
  std::erase_if(held_, [](const HeldConnection& held) {
    return !held.socket || held.socket->state() == QLocalSocket::UnconnectedState;
  });
  // Room is made by closing one that holds a place without asking; a later copy asks at once.
  if (held_.size() >= kMaxConnections) {
    auto idle = std::find_if(held_.begin(), held_.end(), [](const HeldConnection& held) { return !held.asked; });
    if (idle == held_.end()) {
      connection->abort();
      return;
    }
    QPointer<QLocalSocket> oldest = idle->socket;
    held_.erase(idle);
    oldest->abort();
  }
  connection->setReadBufferSize(kRequestBytes);
  held_.push_back({connection, false});
  QObject::connect(connection, &QLocalSocket::readyRead, connection, [this, connection] { readRequest(connection); });
  std::weak_ptr<SingleInstance*> weak = self_;
  mainExecutor_->postAfter(kSendTimeoutSeconds, [weak, peer = QPointer<QLocalSocket>(connection)] {
    auto self = weak.lock();
    if (!self || !peer) return;
    const auto& held = (*self)->held_;
    auto found = std::find_if(held.begin(), held.end(), [&](const HeldConnection& one) { return one.socket == peer; });
    if (found != held.end() && !found->asked) peer->abort();
  });
}

void SingleInstance::readRequest(QLocalSocket* connection) {
  if (!connection->canReadLine()) {
    if (connection->bytesAvailable() >= kRequestBytes) connection->abort();
    return;
  }
  const QByteArray line = connection->readLine(kRequestBytes);
  // One request a connection: what follows it stays unread, and the buffer full.
  QObject::disconnect(connection, &QLocalSocket::readyRead, nullptr, nullptr);
  if (line != kFocusRequest || !focusHandler_) {
    connection->abort();
    return;
  }
  for (auto& held : held_) {
    if (held.socket == connection) held.asked = true;
  }
  if (!round_ || round_->over) {
    auto round = std::make_shared<FocusRound>();
    round_ = round;
    // The answer may come after the later copies have given up, or their connections have gone.
    mainExecutor_->post([handler = focusHandler_, round] {
      handler([round](bool shown) { round->finish(shown ? kShownAnswer : kNotShownAnswer); });
    });
    mainExecutor_->postAfter(kAnswerTimeoutSeconds, [round] { round->finish(nullptr); });
  }
  round_->askers.emplace_back(connection);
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
