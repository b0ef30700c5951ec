#include "app/widgets/HostApplicationShell.h"

#include <QApplication>

namespace quillmere {

HostApplicationShell::HostApplicationShell(Environment environment)
    : env_(std::move(environment)), self_(std::make_shared<HostApplicationShell*>(this)) {
  QApplication::setQuitOnLastWindowClosed(false);
}

HostApplicationShell::~HostApplicationShell() {
  delete hostWindow_.data();
  delete pairingWindow_.data();
}

void HostApplicationShell::finishLaunching() {
  env_.analytics.start(env_.analyticsConfiguration);
  if (env_.coordinator.showsHostWindowAtLaunch()) {
    openHostWindow();
    showHostWindowWhenReady();
  }
}

bool HostApplicationShell::focusHostWindow() {
  if (!hostWindow_) return false;
  hostWindow_->focus();
  std::weak_ptr<HostApplicationShell*> weak = self_;
  for (double delay : kFocusFollowUpSeconds) {
    env_.mainExecutor.postAfter(delay, [weak] {
      auto self = weak.lock();
      if (!self || !(*self)->hostWindow_ || (*self)->hostWindow_->isActiveWindow()) return;
      (*self)->hostWindow_->focus();
    });
  }
  return true;
}

void HostApplicationShell::openHostWindow() {
  if (hostWindow_) return;
  auto* window = new HostWindow(HostWindow::Environment{env_.coordinator, env_.mainExecutor, env_.clock, env_.settings,
                                                        env_.locale, [this] { openPairingWindow(); }, {}, {}});
  window->setAttribute(Qt::WA_DeleteOnClose);
  hostWindow_ = window;
}

void HostApplicationShell::showHostWindowWhenReady() {
  std::weak_ptr<HostApplicationShell*> weak = self_;
  env_.mainExecutor.post([weak] {
    auto self = weak.lock();
    if (!self || (*self)->focusHostWindow()) return;
    (*self)->env_.mainExecutor.postAfter(kFocusRetrySeconds, [weak] {
      if (auto again = weak.lock()) (*again)->focusHostWindow();
    });
  });
}

void HostApplicationShell::reopen() {
  if (focusHostWindow()) return;
  openHostWindow();
  showHostWindowWhenReady();
}

void HostApplicationShell::openPairingWindow() {
  if (!pairingWindow_) {
    pairingWindow_ = new PairingWindow(PairingWindow::Environment{env_.coordinator, env_.mainExecutor, env_.clock});
  }
  pairingWindow_->show();
  pairingWindow_->raise();
  pairingWindow_->activateWindow();
}

void HostApplicationShell::runCommand(HostMenuCommand command) {
  if (command == HostMenuCommand::findInLog || command == HostMenuCommand::clearLog) openHostWindow();
  if (hostWindow_) {
    hostWindow_->runCommand(command);
    return;
  }
  if (command == HostMenuCommand::pairDevice) {
    env_.coordinator.createPairingCode();
    openPairingWindow();
  } else if (command == HostMenuCommand::refresh) {
    env_.coordinator.refresh();
  }
}

}  // namespace quillmere
