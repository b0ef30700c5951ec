// The host as the end-to-end tests run it: the host's own start, listening on loopback only, at
// the port in QUILLMERE_TEST_STREAM_PORT, and answering the test on its standard input and output
// in place of a person at the computer. The relay QUILLMERE_PUSH_RELAY_URL names may be a test's
// own on plain http at 127.0.0.1. The shipped host has no such channel and reaches relays only
// over https.
//
// Commands, one a line, each answered with one line:
//   status   -> "status server=<offline|online|failed> pending=<0|1> paired=<n>"
//   code     -> "link <pairing link>" (or "link" when no code could be made)
//   approve  -> "approved <0|1>"
//   texts W  -> "texts <text> | <text> | ..." what the top-level window named W shows: its labels' and
//               buttons' texts, in the order of its widgets; "texts" when no such window shows

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <fmt/format.h>

#include "app/HostComposition.h"
#include "app/widgets/HostLaunch.h"

namespace quillmere {
namespace {

const char* serverKind(FrameServerStatus::Kind kind) {
  switch (kind) {
    case FrameServerStatus::Kind::offline:
      return "offline";
    case FrameServerStatus::Kind::online:
      return "online";
    case FrameServerStatus::Kind::failed:
      return "failed";
  }
  return "unknown";
}

std::string answer(HostModel& model, const std::string& command) {
  if (command == "status") {
    std::size_t paired = 0;
    for (const auto& device : model.pairingManager().pairedDevices()) paired += device.isRevoked ? 0 : 1;
    return fmt::format("status server={} pending={} paired={}", serverKind(model.frameServerStatus().kind),
                       model.pairingManager().pendingRequest() ? 1 : 0, paired);
  }
  if (command == "code") {
    model.createPairingCode();
    const auto& offer = model.pairingManager().activeOffer();
    auto link = offer ? offer->qrPayloadURLString() : std::nullopt;
    return link ? "link " + *link : "link";
  }
  if (command.rfind("texts ", 0) == 0) {
    const QString name = QString::fromStdString(command.substr(6));
    std::string shown = "texts";
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (window->objectName() != name || !window->isVisible()) continue;
      for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisible()) continue;
        QString text;
        if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) text = button->text();
        if (!text.isEmpty()) shown += (shown == "texts" ? " " : " | ") + text.toStdString();
      }
    }
    return shown;
  }
  if (command == "approve") {
    const auto& pending = model.pairingManager().pendingRequest();
    return fmt::format("approved {}", pending && model.approvePendingPairing(pending->number) ? 1 : 0);
  }
  return "unknown " + command;
}

void reply(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Reads commands on its own thread and runs each on the main executor; stops when released.
class Control {
 public:
  Control(HostModel& model, std::shared_ptr<Executor> main) : model_(model), main_(std::move(main)) {
    if (::pipe(stop_) != 0) return;
    thread_ = std::thread([this] { read(); });
  }
  ~Control() {
    if (thread_.joinable()) {
      char byte = 0;
      (void)!::write(stop_[1], &byte, 1);
      thread_.join();
    }
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

 private:
  void read() {
    std::string pending;
    char buffer[256];
    for (;;) {
      pollfd fds[2] = {{0, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      ssize_t count = ::read(0, buffer, sizeof buffer);
      if (count <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(count));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::string command = pending.substr(0, end);
        pending.erase(0, end + 1);
        main_->post([&model = model_, command] { reply(answer(model, command)); });
      }
    }
  }

  HostModel& model_;
  std::shared_ptr<Executor> main_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) {
  quillmere::HostLaunchHooks hooks;
  hooks.bindAddress = "127.0.0.1";
  hooks.allowLoopbackRelayHttp = true;
  if (const char* port = std::getenv("QUILLMERE_TEST_STREAM_PORT")) {
    hooks.streamPort = static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10));
  }
  hooks.started = [](quillmere::HostComposition& host, std::shared_ptr<quillmere::Executor> main) {
    return std::static_pointer_cast<void>(std::make_shared<quillmere::Control>(host.model(), std::move(main)));
  };
  return quillmere::runHost(argc, argv, hooks);
}
