/*
 * Turns menu actions, window commands, settings changes and focus requests into windows that are
 * created, shown or minimised. Construction makes the tray icon, quit action and close filter
 * first; finishLaunching() then decides whether the host window appears, waits minimised or is not
 * made. The host window is made in one step and shown in another, a later turn of the main
 * executor or a minimised start. Windows are held through QPointer, so one that has been deleted
 * reads as null and is built again on the next request. keepsTaskbarEntry() and isEnding() are
 * asked afresh at each decision, so a changed setting counts from the next one.
 */
#include "app/widgets/HostApplicationShell.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QUrl>

#include "app/widgets/HostSettingsWindow.h"
#include "app/widgets/HostTrayIcon.h"
#include "app/widgets/WidgetSupport.h"
#include "base/Localized.h"
#include "host/HostSettings.h"

namespace quillmere {

// Closing the host window minimises it while it keeps a taskbar entry, except when the
// application ends (the toolkit closes every window then, and a refused close would stop it).
class HostApplicationShell::CloseToTaskbar final : public QObject {
 public:
  explicit CloseToTaskbar(HostApplicationShell& shell) : shell_(shell) {}

 protected:
  // Installed on the host window by openHostWindow(). Returning false lets the event go on to the
  // window, so a close that is not held back here proceeds as usual.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close || watched != shell_.hostWindow_.data()) return false;
    if (!shell_.keepsTaskbarEntry() || shell_.isEnding()) return false;
    // A close event starts out accepted, so consuming it is not enough: without ignore() the
    // toolkit would carry on closing and WA_DeleteOnClose would delete the window.
    event->ignore();
    shell_.hostWindow_->showMinimized();
    return true;
  }

 private:
  HostApplicationShell& shell_;
};

// self_ holds a pointer to this shell and is the only lasting strong reference. Delayed callbacks
// take weak copies and lock them, so after the shell is gone they find null instead of a dangling
// pointer.
HostApplicationShell::HostApplicationShell(Environment environment)
    : env_(std::move(environment)), self_(std::make_shared<HostApplicationShell*>(this)) {
  // The tray icon can be all that is left of the application, so closing the last window must not
  // end the event loop.
  QApplication::setQuitOnLastWindowClosed(false);
  tray_ = std::make_unique<HostTrayIcon>(
      HostTrayIcon::Environment{.coordinator = env_.coordinator,
                                .mainExecutor = env_.mainExecutor,
                                .settings = env_.settings,
                                .perform = [this](HostMenuBarAction action) { perform(action); },
                                .alerts = env_.securityAlerts,
                                .updateCheckAvailable = env_.updateChecker != nullptr});
  const auto& quit = hostMenuCommandItem(HostMenuCommand::quit);
  quitAction_ = std::make_unique<QAction>(mnemonicText(localized(quit.title), quit.mnemonic));
  quitAction_->setObjectName(QStringLiteral("quitAction"));
  quitAction_->setShortcut(QKeySequence(qs(quit.shortcut)));
  quitAction_->setShortcutContext(Qt::ApplicationShortcut);
  QObject::connect(quitAction_.get(), &QAction::triggered, quitAction_.get(),
                   [this] { perform(HostMenuBarAction::quit); });
  // Has to exist before any call to openHostWindow(), which installs it on the new window.
  closeToTaskbar_ = std::make_unique<CloseToTaskbar>(*this);
  returnPressesButtons_ = pressFocusedButtonsOnReturn();
  // Subscribed last, because a settings change can open the host window, and that needs
  // quitAction_ and closeToTaskbar_.
  settingsObservation_ = env_.settings.observeChanges([this] { applyTaskbarPolicy(); });
}

HostApplicationShell::~HostApplicationShell() {
  // Cancelled first, so that no settings change can open a new host window while the old ones are
  // being deleted. The windows go before the members, since they use quitAction_ and callbacks
  // that hold this shell. Deleting sends no close event, so the close filter has no say; deleting
  // a null pointer does nothing.
  settingsObservation_.cancel();
  tray_.reset();
  delete hostWindow_.data();
  delete pairingWindow_.data();
  delete settingsWindow_.data();
}

void HostApplicationShell::finishLaunching() {
  env_.analytics.start(env_.analyticsConfiguration);
  // Without a tray icon the window is the only way in, so it shows at every start.
  if (env_.coordinator.showsHostWindowAtLaunch() || !isTrayIconReachable()) {
    openHostWindow();
    showHostWindowWhenReady();
  } else {
    // Reached only with a reachable tray icon, so a minimised window is made here only when the
    // taskbar setting is on.
    applyTaskbarPolicy();
  }
}

bool HostApplicationShell::isTrayAvailable() const {
  return env_.isTrayAvailable ? env_.isTrayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

bool HostApplicationShell::isTrayIconReachable() const {
  return isTrayAvailable() && settings::isMenuBarIconShown(env_.settings);
}

// quitting_ covers a quit asked for through perform() and is not cleared again; the callback
// covers an end that began elsewhere.
bool HostApplicationShell::isEnding() const { return quitting_ || (env_.isTerminating && env_.isTerminating()); }

// With the setting off and the tray icon reachable this is false, and closing really closes. With
// the setting off and no tray host it is true, since the taskbar is then the way back.
bool HostApplicationShell::keepsTaskbarEntry() const {
  return settings::showsInDock(env_.settings) || !isTrayIconReachable();
}

// Only ever adds a window. When the setting is turned off, an open window stays as it is, and its
// next close goes through.
void HostApplicationShell::applyTaskbarPolicy() {
  if (hostWindow_ || !keepsTaskbarEntry() || isEnding()) return;
  openHostWindow();
  hostWindow_->showMinimized();
}

// True means that a window was there to ask, not that it is in front already. Both follow-ups are
// posted at once and counted from now, at 0.1 and 0.35 seconds; each does nothing if the window is
// active by then.
bool HostApplicationShell::focusHostWindow() {
  if (!hostWindow_) return false;
  hostWindow_->focus();
  std::weak_ptr<HostApplicationShell*> weak = self_;
  for (double delay : kFocusFollowUpSeconds) {
    env_.mainExecutor.postAfter(delay, [weak] {
      // The window is looked up again, as it may have been closed or replaced during the delay.
      auto self = weak.lock();
      if (!self || !(*self)->hostWindow_ || (*self)->hostWindow_->isActiveWindow()) return;
      (*self)->hostWindow_->focus();
    });
  }
  return true;
}

void HostApplicationShell::openHostWindow() {
  if (hostWindow_) return;
  auto* window = new HostWindow(HostWindow::Environment{.coordinator = env_.coordinator,
                                                        .mainExecutor = env_.mainExecutor,
                                                        .clock = env_.clock,
                                                        .settings = env_.settings,
                                                        .locale = env_.locale,
                                                        .openPairingWindow = [this] { openPairingWindow(); },
                                                        .logFindRequested = {},
                                                        .logClearRequested = {},
                                                        .openSettingsWindow = [this] { openSettingsWindow(); },
                                                        .analytics = env_.analyticsClient,
                                                        .quitAction = quitAction_.get()});
  if (env_.updateChecker) window->setCheckForUpdates([this] { checkForUpdates(); });
  // An accepted close deletes the window, which empties hostWindow_ and lets the next
  // openHostWindow() build a new one.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->installEventFilter(closeToTaskbar_.get());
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

void HostApplicationShell::reopen(std::function<void(bool shown)> shown) {
  if (!focusHostWindow()) {
    openHostWindow();
    showHostWindowWhenReady();
  }
  if (!shown) return;
  // Said only once the window manager has shown it: the request may also have been refused.
  std::weak_ptr<HostApplicationShell*> weak = self_;
  // Posted after the focus attempts: a new window's retry at 0.15 seconds has its last follow-up
  // 0.35 later, at about 0.5, well before the answer at 1.0. The callback is called even when the
  // shell is gone, then with false, so the asker still gets its answer.
  env_.mainExecutor.postAfter(kFocusAnswerSeconds, [weak, shown = std::move(shown)] {
    auto self = weak.lock();
    HostWindow* window = self ? (*self)->hostWindow_.data() : nullptr;
    shown(window && window->isVisible() && !window->isMinimized() && window->isActiveWindow());
  });
}

void HostApplicationShell::openPairingWindow() {
  // An open window keeps the code a phone may be scanning while it is valid.
  if (pairingWindow_) {
    pairingWindow_->askedAgain();
  } else {
    env_.coordinator.createPairingCode();
    pairingWindow_ = new PairingWindow(PairingWindow::Environment{.coordinator = env_.coordinator,
                                                                  .mainExecutor = env_.mainExecutor,
                                                                  .clock = env_.clock});
    pairingWindow_->addAction(quitAction_.get());
  }
  pairingWindow_->show();
  pairingWindow_->raise();
  pairingWindow_->activateWindow();
}

void HostApplicationShell::openSettingsWindow() {
  // Without a login item there is nothing to bind the window's launchAtLogin reference to, so the
  // request is dropped.
  if (!env_.launchAtLogin) return;
  if (!settingsWindow_) {
    auto* window = new HostSettingsWindow(
        HostSettingsWindow::Environment{.coordinator = env_.coordinator,
                                        .mainExecutor = env_.mainExecutor,
                                        .settings = env_.settings,
                                        .launchAtLogin = *env_.launchAtLogin,
                                        .locale = env_.locale,
                                        .beep = env_.beep,
                                        .isTrayAvailable = [this] { return isTrayAvailable(); }});
    // Built anew each time it opens.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->addAction(quitAction_.get());
    settingsWindow_ = window;
  }
  settingsWindow_->show();
  settingsWindow_->raise();
  settingsWindow_->activateWindow();
}

void HostApplicationShell::runCommand(HostMenuCommand command) {
  // The log commands act on the host window, so one is made for them when none is open.
  if (command == HostMenuCommand::findInLog || command == HostMenuCommand::clearLog) openHostWindow();
  // An open host window handles every command itself. The branches below serve the time without
  // one, when a command not listed there does nothing.
  if (hostWindow_) {
    hostWindow_->runCommand(command);
    return;
  }
  if (command == HostMenuCommand::pairDevice) {
    openPairingWindow();
  } else if (command == HostMenuCommand::settings) {
    openSettingsWindow();
  } else if (command == HostMenuCommand::refresh) {
    env_.coordinator.refresh();
  } else if (command == HostMenuCommand::checkForUpdates) {
    checkForUpdates();
  } else if (command == HostMenuCommand::quit) {
    perform(HostMenuBarAction::quit);
  }
}

void HostApplicationShell::checkForUpdates() {
  if (!env_.updateChecker) return;
  std::weak_ptr<HostApplicationShell*> weak = self_;
  // The answer may arrive after the shell has gone, so it is dropped if the lock fails.
  env_.updateChecker->check([weak](UpdateCheckResult result) {
    auto self = weak.lock();
    if (!self) return;
    HostApplicationShell& shell = **self;
    // At most one answer shows at a time: an older box is deleted first, and one already closed
    // has left the pointer null.
    delete shell.updateMessage_.data();
    auto told = updateCheckMessage(result);
    auto* box = new QMessageBox(QMessageBox::Information, qs(localized("Check for Updates")), qs(told.text));
    box->setObjectName(QStringLiteral("updateMessage"));
    box->setInformativeText(qs(told.detail));
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (told.offersDownloadPage) {
      // The handler keeps its own copy of the page address, because the result ends with this
      // callback and the click comes later.
      auto* open = box->addButton(actionText(localized("Open Download Page")), QMessageBox::AcceptRole);
      // The page comes from a feed whose signature verified, and is https (UpdateCheck).
      QObject::connect(open, &QAbstractButton::clicked, box,
                       [page = QUrl(qs(result.offer->downloadPage))] { QDesktopServices::openUrl(page); });
      box->addButton(QMessageBox::Close);
    } else {
      box->addButton(QMessageBox::Ok);
    }
    shell.updateMessage_ = box;
    // Shown without blocking, so the main executor keeps running while the box is open.
    box->show();
    box->raise();
    box->activateWindow();
  });
}

void HostApplicationShell::showHostWindowOnTab(HostTab tab) {
  storeSelectedHostTab(env_.settings, tab);
  reopen();
}

void HostApplicationShell::perform(HostMenuBarAction action) {
  switch (action) {
    case HostMenuBarAction::showHostWindow:
      reopen();
      break;
    case HostMenuBarAction::pairDevice:
      openPairingWindow();
      break;
    case HostMenuBarAction::deviceSessions:
      showHostWindowOnTab(HostTab::sessions);
      break;
    case HostMenuBarAction::showConnectTab:
      showHostWindowOnTab(HostTab::connect);
      break;
    case HostMenuBarAction::checkForUpdates:
      checkForUpdates();
      break;
    case HostMenuBarAction::settings:
      openSettingsWindow();
      break;
    case HostMenuBarAction::quit:
      // Set before either way of quitting, so that isEnding() is already true when the windows get
      // their close events; otherwise the filter would minimise the host window instead of letting
      // it close. It also stops applyTaskbarPolicy() from opening a window during the shutdown.
      quitting_ = true;
      if (env_.quit) {
        env_.quit();
      } else {
        QApplication::quit();
      }
      break;
  }
}

}  // namespace quillmere
