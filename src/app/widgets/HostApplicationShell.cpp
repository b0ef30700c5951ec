#include "app/widgets/HostApplicationShell.h"

#include <QApplication>

#include "app/widgets/HostTrayIcon.h"
#include "app/widgets/HostSettingsWindow.h"

namespace quillmere {

HostApplicationShell::HostApplicationShell(Environment environment)
    : env_(std::move(environment)), self_(std::make_shared<HostApplicationShell*>(this)) {
  QApplication::setQuitOnLastWindowClosed(false);
  // No updater exists for this platform's builds, so "Check for Updates..." stays disabled.
  tray_ = std::make_unique<HostTrayIcon>(HostTrayIcon::Environment{
      env_.coordinator, env_.mainExecutor, env_.settings, [this](HostMenuBarAction action) { perform(action); },
      env_.securityAlerts, false});
}

HostApplicationShell::~HostApplicationShell() {
  tray_.reset();
  delete hostWindow_.data();
  delete pairingWindow_.data();
  delete settingsWindow_.data();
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
                                                        env_.locale, [this] { openPairingWindow(); }, {}, {},
                                                        [this] { openSettingsWindow(); }, env_.analyticsClient});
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

void HostApplicationShell::openSettingsWindow() {
  if (!env_.launchAtLogin) return;
  if (!settingsWindow_) {
    auto* window = new HostSettingsWindow(HostSettingsWindow::Environment{
        env_.coordinator, env_.mainExecutor, env_.settings, *env_.launchAtLogin, env_.locale, env_.beep});
    // Built anew each time it opens.
    window->setAttribute(Qt::WA_DeleteOnClose);
    settingsWindow_ = window;
  }
  settingsWindow_->show();
  settingsWindow_->raise();
  settingsWindow_->activateWindow();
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
  } else if (command == HostMenuCommand::settings) {
    openSettingsWindow();
  } else if (command == HostMenuCommand::refresh) {
    env_.coordinator.refresh();
  }
}

void HostApplicationShell::showHostWindowOnTab(HostTab tab) {
  storeSelectedHostTab(env_.settings, tab);
  reopen();
}

void HostApplicationShell::perform(HostMenuBarAction action) {
  switch (action) {
    case HostMenuBarAction::showHostWindow: reopen(); break;
    case HostMenuBarAction::pairDevice:
      env_.coordinator.createPairingCode();
      openPairingWindow();
      break;
    case HostMenuBarAction::deviceSessions: showHostWindowOnTab(HostTab::sessions); break;
    case HostMenuBarAction::showConnectTab: showHostWindowOnTab(HostTab::connect); break;
    case HostMenuBarAction::checkForUpdates: break;
    case HostMenuBarAction::settings: openSettingsWindow(); break;
    case HostMenuBarAction::quit:
      if (env_.quit) {
        env_.quit();
      } else {
        QApplication::quit();
      }
      break;
  }
}

}  // namespace quillmere
