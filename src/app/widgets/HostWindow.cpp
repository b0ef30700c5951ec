/*
 * Runs the main window: a set of tabs over the coordinator, menus built from tables, and the
 * pairing dialog. The selected tab goes both ways, as a click is stored in the settings and a
 * settings change selects the tab, with applyingTab_ stopping the echo. The window's geometry is
 * restored and cut to the screen before the first show, then fitted again after each show and
 * whenever the frame's thickness changes, and it is saved on close. The pairing dialog tells its
 * content's model that it is closing before it goes away.
 */
#include "app/widgets/HostWindow.h"

#include <QtGui/qguiapplication_platform.h>
#include <QAction>
#include <QCloseEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTabWidget>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "app/widgets/ConnectPane.h"
#include "app/widgets/DeviceSessionsPane.h"
#include "app/widgets/HostLogPane.h"
#include "app/widgets/PairedDevicesPane.h"
#include "app/widgets/PairingFlowWidget.h"
#include "app/widgets/WidgetSupport.h"
#include "base/Localized.h"

namespace quillmere {

namespace {

// The pairing content filling `container`, which it closes when done and whose height it sets.
PairingFlowWidget* placePairingContent(QWidget* container, HostCoordinator& coordinator, Executor& mainExecutor,
                                       const Clock& clock) {
  // Turns null when the container is destroyed, so a callback that arrives late does nothing.
  QPointer<QWidget> guard(container);
  auto* content = new PairingFlowWidget(PairingFlowWidget::Environment{.coordinator = coordinator,
                                                                       .mainExecutor = mainExecutor,
                                                                       .clock = clock,
                                                                       .dismiss =
                                                                           [guard] {
                                                                             if (guard) guard->close();
                                                                           },
                                                                       .heightChanged =
                                                                           [guard](int height) {
                                                                             if (guard)
                                                                               guard->setFixedSize(kPairingContentWidth,
                                                                                                   height);
                                                                           }},
                                        container);
  auto* layout = new QVBoxLayout(container);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  // Sets the opening height; later changes arrive through heightChanged above.
  container->setFixedSize(kPairingContentWidth, content->contentHeight());
  return content;
}

}  // namespace

// The order matters: the default size is set first, a stored geometry may replace it, and the
// result is cut to the screen. The tabs exist before applySelectedTab() runs, and the settings
// observer is attached only after them, because its callback uses tabs_.
HostWindow::HostWindow(Environment environment, QWidget* parent) : QMainWindow(parent), env_(std::move(environment)) {
  setObjectName(QStringLiteral("hostWindow"));
  setWindowTitle(qs(localized(kHostWindowTitle)));
  setMinimumSize(kHostWindowMinimumWidth, kHostWindowMinimumHeight);
  resize(kHostWindowDefaultWidth, kHostWindowDefaultHeight);
  restoreFrame();
  // The frame is not known before the window is shown, so this pass counts none; showEvent()
  // queues another.
  fitIntoScreen();

  tabs_ = new QTabWidget(this);
  tabs_->setDocumentMode(true);
  // Tabs are added in the order of kHostTabs. The handler below turns an index into a tab through
  // that array, while applySelectedTab() uses the tab's enum value as the index, so the array must
  // list the tabs in the order of their enum values.
  for (auto tab : kHostTabs) {
    QWidget* pane = nullptr;
    if (tab == HostTab::connect) {
      connect_ = new ConnectPane(ConnectPane::Environment{.coordinator = env_.coordinator,
                                                          .mainExecutor = env_.mainExecutor,
                                                          .startPairing = [this] { startPairing(); },
                                                          .analytics = env_.analytics},
                                 tabs_);
      pane = connect_;
    } else if (tab == HostTab::pairedDevices) {
      pairedDevices_ = new PairedDevicesPane(PairedDevicesPane::Environment{.coordinator = env_.coordinator,
                                                                            .mainExecutor = env_.mainExecutor,
                                                                            .locale = env_.locale,
                                                                            .startPairing = [this] { startPairing(); }},
                                             tabs_);
      pane = pairedDevices_;
    } else if (tab == HostTab::sessions) {
      pane = sessions_ = new DeviceSessionsPane(DeviceSessionsPane::Environment{.coordinator = env_.coordinator,
                                                                                .mainExecutor = env_.mainExecutor,
                                                                                .clock = env_.clock,
                                                                                .locale = env_.locale},
                                                tabs_);
    } else if (tab == HostTab::log) {
      pane = log_ = new HostLogPane(HostLogPane::Environment{.eventLog = env_.coordinator.eventLog(),
                                                             .mainExecutor = env_.mainExecutor,
                                                             .clock = env_.clock,
                                                             .settings = env_.settings,
                                                             .locale = env_.locale},
                                    tabs_);
    } else {
      pane = placeholderPane(tab);
    }
    tabs_->addTab(pane, symbolIcon(hostTabSymbolName(tab), QPalette::WindowText), actionText(hostTabLabel(tab)));
  }
  setCentralWidget(tabs_);
  // Selected before the signal is connected, so neither the first tab added nor this choice is
  // written to the settings.
  applySelectedTab();
  QObject::connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    // applyingTab_ is set while the change itself comes from the settings. The index is -1 when
    // there is no current tab.
    if (applyingTab_ || index < 0 || index >= static_cast<int>(kHostTabs.size())) return;
    storeSelectedHostTab(env_.settings, kHostTabs[static_cast<std::size_t>(index)]);
  });
  settingsObservation_ = env_.settings.observeChanges([this] { applySelectedTab(); });

  auto* toolbar = addToolBar(qs(localized("Refresh")));
  toolbar->setObjectName(QStringLiteral("hostToolbar"));
  toolbar->setMovable(false);
  toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  auto* refresh = toolbar->addAction(symbolIcon("arrow.clockwise", QPalette::WindowText),
                                     actionText(localized("Refresh")));
  refresh->setToolTip(plainToolTip(localized("Refresh")));
  QObject::connect(refresh, &QAction::triggered, this, [this] { env_.coordinator.refresh(); });

  buildMenus();
}

// The observer's callback uses this window, so it is cancelled before the members and the child
// widgets go.
HostWindow::~HostWindow() { settingsObservation_.cancel(); }

QWidget* HostWindow::placeholderPane(HostTab tab) {
  // Filled by the panes of their own; until then the tab says only what it is.
  auto* pane = new QWidget(tabs_);
  auto* layout = new QVBoxLayout(pane);
  layout->setContentsMargins(24, 16, 24, 16);
  auto* title = plainLabel(hostTabLabel(tab), pane);
  title->setFont(systemFont(17, 600));
  layout->addWidget(title);
  layout->addStretch(1);
  return pane;
}

// Creates the menus first, in the order of their titles, and then sorts the commands into them.
// Each menu named in kHostMenuCommands needs an entry in kHostMenuTitles, since the lookup below
// would otherwise yield a null menu.
void HostWindow::buildMenus() {
  std::map<HostMenu, QMenu*> menus;
  for (const auto& title : kHostMenuTitles)
    menus[title.menu] = menuBar()->addMenu(mnemonicText(localized(title.title), title.mnemonic));
  for (const auto& item : kHostMenuCommands) {
    auto* menu = menus[item.menu];
    if (item.dividerBefore) menu->addSeparator();
    // A supplied quit action is shared, not copied, so that its key belongs to a single action;
    // two actions with one key make it ambiguous and neither runs. The rest of the loop body, with
    // its shortcut and connection, is skipped for it.
    if (item.command == HostMenuCommand::quit && env_.quitAction) {
      menu->addAction(env_.quitAction);
      continue;
    }
    auto* action = menu->addAction(mnemonicText(localized(item.title), item.mnemonic));
    if (item.command == HostMenuCommand::checkForUpdates) {
      // Stays disabled until setCheckForUpdates() supplies something to run.
      action->setEnabled(false);
      checkForUpdatesAction_ = action;
    }
    if (!item.shortcut.empty()) action->setShortcut(QKeySequence(qs(item.shortcut)));
    // A held key runs its command once, not once for each of the key's repeats.
    action->setAutoRepeat(false);
    // Lets the keys work while another window of the application has the focus.
    action->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(action, &QAction::triggered, this, [this, command = item.command] { runCommand(command); });
  }
}

void HostWindow::runCommand(HostMenuCommand command) {
  switch (command) {
    case HostMenuCommand::pairDevice:
      if (env_.openPairingWindow) env_.openPairingWindow();
      break;
    case HostMenuCommand::settings:
      if (env_.openSettingsWindow) env_.openSettingsWindow();
      break;
    case HostMenuCommand::quit:
      // buildMenus() connects the menu's quit item to this function only when there was no quit
      // action, so that item normally ends in env_.quit.
      if (env_.quitAction) {
        env_.quitAction->trigger();
      } else if (env_.quit) {
        env_.quit();
      }
      break;
    case HostMenuCommand::refresh:
      env_.coordinator.refresh();
      break;
    case HostMenuCommand::findInLog:
    case HostMenuCommand::clearLog:
      revealLogTab(command);
      break;
    case HostMenuCommand::checkForUpdates:
      if (checkForUpdates_) checkForUpdates_();
      break;
  }
}

// Stores the check and enables its menu item to match; an empty function disables the item again.
// Needs the action that buildMenus() made.
void HostWindow::setCheckForUpdates(std::function<void()> check) {
  checkForUpdates_ = std::move(check);
  checkForUpdatesAction_->setEnabled(static_cast<bool>(checkForUpdates_));
}

void HostWindow::focus() {
  // show() alone would leave a minimised window minimised.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
  // Comes last because it does nothing until the window is visible and has a native handle.
  askWindowManagerToShow();
}

void HostWindow::askWindowManagerToShow() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  // Goes on only under X11, with a live connection and a visible native window; elsewhere the
  // toolkit calls in focus() are all there is.
  if (QGuiApplication::platformName() != QLatin1String("xcb") || !x11 || !x11->connection() || !windowHandle() ||
      !isVisible()) {
    return;
  }
  // Whatever the toolkit believes of the window's state: mapping it is how a client takes its
  // window back from the window manager's minimising, and mapping a shown window does nothing.
  // The toolkit's own activation carries the time of the last X event the application saw,
  // which a window manager's focus-stealing prevention turns down when the person has since
  // typed elsewhere (the command that started a second copy); every caller here acts for the
  // person, which is what the request's "user action" source says.
  xcb_connection_t* connection = x11->connection();
  const auto window = static_cast<xcb_window_t>(winId());
  xcb_map_window(connection, window);
  // The 0 asks the server to create the atom if it does not exist yet, and 18 is the length of the
  // name.
  xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, 18, "_NET_ACTIVE_WINDOW");
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (atom) {
    // The braces zero the fields that are not set below.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    // Marks the data as 32-bit units, which matches the use of data32.
    event.format = 32;
    event.window = window;
    event.type = atom->atom;
    event.data.data32[0] = 2;  // a user action
    event.data.data32[1] = XCB_CURRENT_TIME;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // The request goes to the root window with the substructure masks, which is how it reaches the
    // window manager and not the window itself.
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    std::free(atom);
  }
  // xcb only queues requests, so without the flush the mapping and the message could wait for some
  // later traffic. It stands outside the block above so that the mapping is sent even when there
  // is no atom.
  xcb_flush(connection);
}

// Brings the window forward and selects the log tab before the pane acts, so the search field can
// take the focus and a clear request appears over the log. The optional callback in the
// environment runs last.
void HostWindow::revealLogTab(HostMenuCommand command) {
  focus();
  storeSelectedHostTab(env_.settings, HostTab::log);
  // Selects the tab at once, whenever the settings observer may report; a later report finds the
  // tab already current and returns early.
  applySelectedTab();
  if (command == HostMenuCommand::findInLog) {
    log_->focusSearchField();
  } else {
    log_->handleClearRequest();
  }
  auto& request = command == HostMenuCommand::findInLog ? env_.logFindRequested : env_.logClearRequested;
  if (request) request();
}

// Brings the tab bar in line with the stored tab. The flag covers just the setCurrentIndex() call,
// whose signal would otherwise store the same tab again.
void HostWindow::applySelectedTab() {
  auto index = static_cast<int>(selectedHostTab(env_.settings));
  if (tabs_->currentIndex() == index) return;
  applyingTab_ = true;
  tabs_->setCurrentIndex(index);
  applyingTab_ = false;
}

// Keeps to one pairing sheet at a time. While one is open, a further request is passed to it and
// no second code is created here. The cast holds because only a PairingWindow is ever put into
// sheet_ here.
void HostWindow::startPairing() {
  if (auto* shown = static_cast<PairingWindow*>(sheet_.data())) {
    shown->askedAgain();
    return;
  }
  // The code is requested before the sheet's content is built on the same coordinator.
  env_.coordinator.createPairingCode();
  auto* sheet = new PairingWindow(PairingWindow::Environment{.coordinator = env_.coordinator,
                                                             .mainExecutor = env_.mainExecutor,
                                                             .clock = env_.clock},
                                  this);
  sheet->setObjectName(QStringLiteral("pairingSheet"));
  sheet->setWindowModality(Qt::WindowModal);
  // The window beneath is blocked while the sheet shows; the quit key is not.
  if (env_.quitAction) sheet->addAction(env_.quitAction);
  sheet_ = sheet;
  // Returns at once, unlike exec(); the sheet handles the rest through its own callbacks.
  sheet->open();
}

void HostWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Asks for current data each time the window appears.
  env_.coordinator.refresh();
  // Once placed, the window manager's frame is known and counts too.
  QMetaObject::invokeMethod(
      this,
      [window = QPointer<HostWindow>(this)] {
        if (window) window->fitIntoScreen();
      },
      Qt::QueuedConnection);
}

// Cuts a wanted size to the room left inside the frame. With 1200 x 900 wanted, a frame of 2 x 40
// and 1366 x 768 available, the room is 1364 x 728 and the size becomes 1200 x 728. The minimum is
// cut to the same room, or it would hold the window larger than the screen. The room never drops
// below 1 x 1.
HostWindow::FittedSize HostWindow::fittedToScreen(QSize wanted, QSize frame, QSize available) {
  const QSize room(std::max(1, available.width() - frame.width()), std::max(1, available.height() - frame.height()));
  return {wanted.boundedTo(room),
          QSize(std::min(kHostWindowMinimumWidth, room.width()), std::min(kHostWindowMinimumHeight, room.height()))};
}

// Adds one point each way at a fractional scale, where device pixels do not always make whole
// points: a frame of 2 x 30 counts as 3 x 31 at 1.5 and stays 2 x 30 at 2.
QSize HostWindow::countedFrame(QSize frame, qreal devicePixelRatio) {
  const int rounding = devicePixelRatio == std::floor(devicePixelRatio) ? 0 : 1;
  return frame + QSize(rounding, rounding);
}

void HostWindow::fitIntoScreen() {
  QScreen* shownOn = screen();
  if (!shownOn) return;
  // A small screen, or a large scale (1.5 makes 1080 points 1620 pixels), has less room than the
  // default or a remembered size asks for; the frame stays whole on the screen.
  const QRect available = shownOn->availableGeometry();
  // A hidden window has no known frame, so its plain geometry is used and the frame counts as
  // zero.
  const QRect outer = isVisible() ? frameGeometry() : geometry();
  // Remembered so that refitForNewFrame() can tell a changed frame from an ordinary move or
  // resize.
  fittedFrame_ = outer.size() - size();
  const auto fitted = fittedToScreen(size(), countedFrame(fittedFrame_, devicePixelRatioF()), available.size());
  // The minimum comes first, because resize() cannot go below the one in force.
  setMinimumSize(fitted.minimum);
  if (fitted.size != size()) resize(fitted.size);
  if (!isVisible()) return;
  const QRect placed = frameGeometry();
  // right() is the last point inside the rectangle, hence the + 1. On a screen from 0 to 1919 a
  // window 1000 wide may start at 920 at most, so 1100 becomes 920. The inner max keeps the upper
  // bound from falling below the lower one, which std::clamp does not allow; a window that is too
  // wide then starts at the left edge.
  const int x = std::clamp(placed.x(), available.left(),
                           std::max(available.left(), available.right() + 1 - placed.width()));
  const int y = std::clamp(placed.y(), available.top(),
                           std::max(available.top(), available.bottom() + 1 - placed.height()));
  // move() places a top-level window by its frame, which matches the frame geometry used above.
  if (x != placed.x() || y != placed.y()) move(x, y);
}

void HostWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  refitForNewFrame();
}

void HostWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  refitForNewFrame();
}

// Both move and resize events lead here, since a frame of a new thickness shows up through them.
void HostWindow::refitForNewFrame() {
  // With an unchanged frame nothing happens, so the moves and resizes that fitIntoScreen() makes
  // do not start another round.
  if (!isVisible() || frameGeometry().size() - size() == fittedFrame_) return;
  // Queued, so that the window is not resized from within the event that is still being handled.
  QMetaObject::invokeMethod(
      this,
      [window = QPointer<HostWindow>(this)] {
        if (window) window->fitIntoScreen();
      },
      Qt::QueuedConnection);
}

void HostWindow::closeEvent(QCloseEvent* event) {
  // Saved before the base class handles the closing, while the window still has its place on
  // screen.
  saveFrame();
  QMainWindow::closeEvent(event);
}

void HostWindow::saveFrame() {
  auto geometry = saveGeometry();
  env_.settings.setValue(kFrameAutosaveName, Bytes(geometry.begin(), geometry.end()));
}

// With nothing stored, the default size set by the constructor stands. Data that Qt does not
// accept as a geometry is ignored as well.
void HostWindow::restoreFrame() {
  auto stored = env_.settings.valueOf<Bytes>(kFrameAutosaveName);
  if (!stored) return;
  restoreGeometry(QByteArray(reinterpret_cast<const char*>(stored->data()), static_cast<qsizetype>(stored->size())));
}

PairingWindow::PairingWindow(Environment environment, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("pairingWindow"));
  // Its size is fixed, so the title bar offers no maximise.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  closeOnDesktopKeys(this);
  setWindowTitle(qs(localized(kPairingWindowTitle)));
  // The dialog deletes itself once closed; startPairing() counts on sheet_ being null after that
  // to open a new one.
  setAttribute(Qt::WA_DeleteOnClose);
  content_ = placePairingContent(this, environment.coordinator, environment.mainExecutor, environment.clock);
}

void PairingWindow::askedAgain() {
  if (content_) content_->model().askedAgain();
}

void PairingWindow::keyPressEvent(QKeyEvent* event) {
  // Ignores the repeats of a held Escape, so a key still down from closing something else does not
  // close this dialog too. A fresh press gets through.
  if (event->isAutoRepeat() && event->matches(QKeySequence::Cancel)) return;
  QDialog::keyPressEvent(event);
}

void PairingWindow::done(int result) {
  // Escape and the title bar's close button end here as well as the content's own buttons.
  if (content_) content_->model().closing();
  QDialog::done(result);
}

}  // namespace quillmere
