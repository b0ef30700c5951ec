#pragma once

#include <QAction>
#include <QPointer>

#include <optional>

#include "app/AppLocale.h"
#include "app/HostMenuBarMenu.h"
#include "app/HostMenuCommands.h"
#include "app/LaunchAtLogin.h"
#include "app/ProductAnalytics.h"
#include "app/UpdateCheck.h"
#include "app/widgets/HostWindow.h"

namespace quillmere {

class HostTrayIcon;
class SecurityAlertPresenter;

// The application around its windows: opens and brings forward the host window (at launch when
// the coordinator asks, on a focus request from a later copy, from the commands), opens the
// pairing window, shows the tray icon with its menu, starts product analytics once launching has
// finished, and keeps running when the last window closes. Main executor only.
//
// The host stays reachable: while "Show in Taskbar" is on, or no tray icon can be shown (the setting
// is off, or the desktop has no tray host), the host window keeps a taskbar entry: it is there
// from the start (minimised when nobody asked for it), and closing it minimises it.
class HostApplicationShell {
 public:
  struct Environment {
    HostCoordinator& coordinator;
    Executor& mainExecutor;
    const Clock& clock;
    SettingsStore& settings;
    const AppLocale& locale;
    ProductAnalytics& analytics;
    std::optional<ProductAnalyticsClient::Configuration> analyticsConfiguration;
    // The login item the settings window switches; the settings window is offered only with one.
    LaunchAtLogin* launchAtLogin = nullptr;
    // The shortcut recorder's refusal; empty: the system beep.
    std::function<void()> beep = {};
    // The client itself, for the events the windows send; may be null.
    ProductAnalyticsClient* analyticsClient = nullptr;
    // The notices' presenter, told where the tray icon is; may be null. The same one the
    // coordinator raises its notices with (HostShellHooks), made before the coordinator and kept
    // until the shell is gone.
    SecurityAlertPresenter* securityAlerts = nullptr;
    // The tray menu's "Quit Quillmere"; empty: the application quits.
    std::function<void()> quit = {};
    // Whether the application is ending, when windows close for good; empty: never.
    std::function<bool()> isTerminating = {};
    // Whether the desktop has a tray host; empty: asks the toolkit.
    std::function<bool()> isTrayAvailable = {};
    // "Check for Updates..."; null where the build cannot check, which disables the command.
    UpdateChecker* updateChecker = nullptr;
  };

  // The second focus attempt, for a window that was not ready at the first.
  static constexpr double kFocusRetrySeconds = 0.15;
  // Follow-ups that make a brought-forward window active when the window manager was slow.
  static constexpr double kFocusFollowUpSeconds[] = {0.1, 0.35};
  // When a later copy's request is answered: the window in front by then, or not.
  static constexpr double kFocusAnswerSeconds = 1.0;

  explicit HostApplicationShell(Environment environment);
  ~HostApplicationShell();
  HostApplicationShell(const HostApplicationShell&) = delete;
  HostApplicationShell& operator=(const HostApplicationShell&) = delete;

  // Analytics, then the host window when the coordinator wants it shown at launch.
  void finishLaunching();

  // Brings an open host window forward; false when none is open.
  bool focusHostWindow();
  // Opens the host window when none is open; it shows on the next turn.
  void openHostWindow();
  // A focus attempt on the next turn, and one more shortly after when that found no window.
  void showHostWindowWhenReady();
  // A later copy asked for the window, or the user asked to reopen the application. `shown`, when
  // given, learns whether the window is in front kFocusAnswerSeconds later.
  void reopen(std::function<void(bool shown)> shown = {});

  // "Pair Device": a new code, then the pairing window; an open window comes forward and keeps its
  // code while that is valid.
  void openPairingWindow();
  // Opens the settings window, or brings the open one forward.
  void openSettingsWindow();
  void runCommand(HostMenuCommand command);
  // Reads the update feed and tells the user what it offers.
  void checkForUpdates();
  // The host window on the given tab: the tab is stored first, so an open window switches too.
  void showHostWindowOnTab(HostTab tab);
  // What a tray menu item asks for.
  void perform(HostMenuBarAction action);

  HostWindow* hostWindow() const { return hostWindow_; }
  QWidget* pairingWindow() const { return pairingWindow_; }
  QWidget* settingsWindow() const { return settingsWindow_; }
  // The answer of the last update check, while it shows.
  QWidget* updateMessage() const { return updateMessage_; }
  HostTrayIcon* tray() const { return tray_.get(); }
  // "Quit Quillmere" (Ctrl+Q), one action for every window of the application: in the host
  // window's File menu, and held by the pairing and settings windows, so the key quits from any of
  // them, also while the host window is closed.
  QAction* quitAction() const { return quitAction_.get(); }
  // The host window keeps a taskbar entry (see above).
  bool keepsTaskbarEntry() const;

 private:
  class CloseToTaskbar;
  bool isTrayAvailable() const;
  bool isTrayIconReachable() const;
  // The application ends: windows close for good.
  bool isEnding() const;
  // Gives the host window its taskbar entry when it is to have one and has none.
  void applyTaskbarPolicy();
  Environment env_;
  QPointer<HostWindow> hostWindow_;
  QPointer<PairingWindow> pairingWindow_;
  QPointer<QWidget> settingsWindow_;
  QPointer<QWidget> updateMessage_;
  std::unique_ptr<HostTrayIcon> tray_;
  std::unique_ptr<QAction> quitAction_;
  std::unique_ptr<CloseToTaskbar> closeToTaskbar_;
  std::unique_ptr<QObject> returnPressesButtons_;
  Observation settingsObservation_;
  bool quitting_ = false;
  std::shared_ptr<HostApplicationShell*> self_;
};

}  // namespace quillmere
