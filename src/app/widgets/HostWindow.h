#pragma once

#include <QDialog>
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>

#include "app/AppLocale.h"
#include "app/HostMenuCommands.h"
#include "app/HostTab.h"
#include "host/HostCoordinator.h"
#include "platform/SettingsStore.h"

class QTabWidget;

namespace quillmere {

class ConnectPane;
class DeviceSessionsPane;
class HostLogPane;
class PairedDevicesPane;
class PairingFlowWidget;

// "Quillmere Host": the four tabs, the Refresh button, the application's menu commands and the
// pairing sheet. The selected tab lives in the settings, so writing it elsewhere switches the tab.
class HostWindow final : public QMainWindow {
 public:
  struct Environment {
    HostCoordinator& coordinator;
    Executor& mainExecutor;
    const Clock& clock;
    SettingsStore& settings;
    const AppLocale& locale;
    // The "Pair Device..." command: the separate pairing window, which shows a code in force (it
    // asks the coordinator for one).
    std::function<void()> openPairingWindow;
    // The Log tab's two requests, after the window is in front and showing that tab.
    std::function<void()> logFindRequested;
    std::function<void()> logClearRequested;
    // The settings window (the "Settings..." command opens it).
    std::function<void()> openSettingsWindow = {};
    // The product-analytics client, for the events the panes send themselves; may be null.
    ProductAnalyticsClient* analytics = nullptr;
    // "Quit Quillmere": the application's one quit action, shown in the File menu and kept by the
    // window's sheets; null: the window makes its own, which runs `quit`.
    QAction* quitAction = nullptr;
    std::function<void()> quit = {};
  };

  // The setting under which the window's frame is remembered.
  static constexpr std::string_view kFrameAutosaveName = "QuillmereHostWindow";

  explicit HostWindow(Environment environment, QWidget* parent = nullptr);
  ~HostWindow() override;

  // The window's size and minimum size inside a screen's available area, with the window
  // manager's frame around it.
  struct FittedSize {
    QSize size;
    QSize minimum;
    bool operator==(const FittedSize&) const = default;
  };
  static FittedSize fittedToScreen(QSize wanted, QSize frame, QSize available);
  // The frame a fit counts: at a scale such as 1.5 the frame's pixels round to whole points
  // either way, and a point more keeps its last pixel on the screen.
  static QSize countedFrame(QSize frame, qreal devicePixelRatio);

  // Enables "Check for Updates...", which then runs `check`.
  void setCheckForUpdates(std::function<void()> check);
  // Brings the window forward: restored when minimised, raised and active.
  void focus();
  // "Find in Log" and "Clear Log...".
  void revealLogTab(HostMenuCommand command);
  void runCommand(HostMenuCommand command);
  // The Pair Device buttons: a new code, then the sheet; an open sheet keeps its valid code.
  void startPairing();
  QDialog* pairingSheet() const { return sheet_; }
  ConnectPane* connectPane() const { return connect_; }
  PairedDevicesPane* pairedDevicesPane() const { return pairedDevices_; }
  DeviceSessionsPane* sessionsPane() const { return sessions_; }
  HostLogPane* logPane() const { return log_; }
  QTabWidget* tabs() const { return tabs_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // On X11: the window shown and made active through the window manager (see focus()).
  void askWindowManagerToShow();
  void applySelectedTab();
  void saveFrame();
  void restoreFrame();
  void fitIntoScreen();
  // Fits again once the window manager's frame is known or changes (it comes after the window is
  // shown, with a move), never for a move or resize of the person's own.
  void refitForNewFrame();
  void buildMenus();
  QWidget* placeholderPane(HostTab tab);

  Environment env_;
  QTabWidget* tabs_ = nullptr;
  ConnectPane* connect_ = nullptr;
  PairedDevicesPane* pairedDevices_ = nullptr;
  DeviceSessionsPane* sessions_ = nullptr;
  HostLogPane* log_ = nullptr;
  QPointer<QDialog> sheet_;
  QAction* checkForUpdatesAction_ = nullptr;
  std::function<void()> checkForUpdates_;
  Observation settingsObservation_;
  bool applyingTab_ = false;
  // The window manager's frame the last fit counted.
  QSize fittedFrame_;
};

// "Pair Device": the pairing content alone, 560 wide and 340 or 420 high, as its own window or as
// the host window's sheet. A dialog, so that Return presses the content's default button.
class PairingWindow final : public QDialog {
 public:
  struct Environment {
    HostCoordinator& coordinator;
    Executor& mainExecutor;
    const Clock& clock;
  };
  explicit PairingWindow(Environment environment, QWidget* parent = nullptr);
  PairingFlowWidget* content() const { return content_; }
  // "Pair Device" while the window shows: it keeps its code while that is valid.
  void askedAgain();

  // Closing the window other than through its buttons cancels the pairing, as "Cancel Pairing"
  // does: a phone left waiting would be turned away by the next code anyway.
  void done(int result) override;

 protected:
  // A held Escape that closed another window first does not go on to close this one.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  PairingFlowWidget* content_ = nullptr;
};

}  // namespace quillmere
