#include "app/widgets/HostApplicationShell.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <algorithm>
#include <memory>

#include "app/AppTestSupport.h"
#include "app/UpdateCheck.h"
#include "app/widgets/HandoffShortcutRecorderControl.h"
#include "app/widgets/HostSettingsWindow.h"
#include "app/widgets/HostTrayIcon.h"
#include "app/widgets/SecurityAlertPanel.h"
#include "app/widgets/ShellTestEnvironment.h"
#include "app/widgets/WidgetTestSupport.h"
#include "host/HostSettings.h"
#include "support/TestPhone.h"

namespace quillmere {
namespace {

class HostApplicationShellTest : public ::testing::Test, protected apptest::ShellTestEnvironment {
 protected:
  HostApplicationShellTest() {
    analytics->setStateProvider([] { return HostCheckInState{true, true, 0, 0}; });
  }
  ~HostApplicationShellTest() override {
    shell.reset();
    apptest::processEvents();
  }
  HostApplicationShell& make(std::optional<ProductAnalyticsClient::Configuration> configuration = std::nullopt) {
    HostApplicationShell::Environment environment{.coordinator = *coordinator,
                                                  .mainExecutor = executor,
                                                  .clock = scheduler.clock(),
                                                  .settings = settings,
                                                  .locale = apptest::englishUS(),
                                                  .analytics = *analytics,
                                                  .analyticsConfiguration = std::move(configuration)};
    environment.isTrayAvailable = [this] { return trayAvailable; };
    environment.isTerminating = [this] { return terminating; };
    environment.launchAtLogin = &launchAtLogin;
    shell = std::make_unique<HostApplicationShell>(std::move(environment));
    return *shell;
  }
  // Closes the host window as its title bar's close button does.
  void closeFromTitleBar() {
    shell->hostWindow()->close();
    apptest::processEvents();
  }

  bool trayAvailable = true;
  bool terminating = false;
  LaunchAtLogin launchAtLogin{
      {folder.path / "autostart", "/usr/bin/quillmere-host", {}, "com.brevon7.quillmere", "Quillmere Host"}};
  std::unique_ptr<HostApplicationShell> shell;
};

TEST_F(HostApplicationShellTest, TheHostWindowOpensAtLaunchOnlyWhenTheCoordinatorAsks) {
  make().finishLaunching();
  apptest::processEvents();
  EXPECT_FALSE(shell->hostWindow());
  EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
  EXPECT_TRUE(client.events.empty());

  coordinator->showsWindowAtLaunch = true;
  make({{"token", "https://analytics.invalid", true}}).finishLaunching();
  apptest::processEvents();
  ASSERT_TRUE(shell->hostWindow());
  EXPECT_TRUE(shell->hostWindow()->isVisible());
  ASSERT_EQ(client.events.size(), 1u);
  EXPECT_EQ(std::get<std::string>(client.events.front().properties.at("trigger")), "launch");
}

TEST_F(HostApplicationShellTest, AFocusRequestReopensAClosedOrMinimisedWindow) {
  auto& app = make();
  app.reopen();
  apptest::processEvents();
  ASSERT_TRUE(app.hostWindow());
  EXPECT_TRUE(app.hostWindow()->isVisible());

  app.hostWindow()->showMinimized();
  // A later copy's request is answered once the window is in front.
  std::optional<bool> shown;
  app.reopen([&](bool inFront) { shown = inFront; });
  apptest::processEvents();
  EXPECT_FALSE(app.hostWindow()->isMinimized());
  scheduler.advanceBy(0.5);
  EXPECT_FALSE(shown);
  scheduler.advanceBy(HostApplicationShell::kFocusAnswerSeconds - 0.5);
  EXPECT_EQ(shown, true);

  app.hostWindow()->close();
  apptest::processEvents();
  EXPECT_FALSE(app.hostWindow());
  app.reopen();
  apptest::processEvents();
  ASSERT_TRUE(app.hostWindow());
  EXPECT_TRUE(app.hostWindow()->isVisible());
}

TEST_F(HostApplicationShellTest, CommandsWorkWithTheHostWindowClosed) {
  auto& app = make();
  app.runCommand(HostMenuCommand::pairDevice);
  apptest::processEvents();
  EXPECT_EQ(coordinator->calls.front(), "createPairingCode");
  ASSERT_TRUE(app.pairingWindow());
  EXPECT_TRUE(app.pairingWindow()->isVisible());
  EXPECT_EQ(app.pairingWindow()->size(), QSize(560, 340));

  app.runCommand(HostMenuCommand::findInLog);
  apptest::processEvents();
  ASSERT_TRUE(app.hostWindow());
  EXPECT_TRUE(app.hostWindow()->isVisible());
  EXPECT_EQ(app.hostWindow()->tabs()->currentIndex(), 3);
  EXPECT_EQ(settings.valueOf<std::string>(settings::selectedHostTab), "log");
}

// A key press as the keyboard gives it, to the window in front; `repeated` as the key's repeats
// while it is held.
void pressInFront(Qt::Key key, Qt::KeyboardModifiers modifiers, bool repeated = false) {
  QWidget* front = QApplication::activeWindow();
  ASSERT_TRUE(front);
  QTest::simulateEvent(front, true, key, modifiers, QString(), repeated);
  apptest::processEvents();
}

std::size_t codesMade(const apptest::FakeHostCoordinator& coordinator) {
  return static_cast<std::size_t>(std::count(coordinator.calls.begin(), coordinator.calls.end(), "createPairingCode"));
}

// "Pair Device" again while the pairing window shows, from the host window's key or the tray: the
// window keeps the code it shows while that is valid, and shows a new one once it expired. What the
// window shows is the code in force, which lets a phone that scanned it through to the approval.
TEST_F(HostApplicationShellTest, PairDeviceAgainShowsTheCodeInForce) {
  struct Case {
    const char* name;
    std::function<void(HostApplicationShell&)> ask;
  } cases[] = {
      {"Ctrl+P", [](HostApplicationShell&) { pressInFront(Qt::Key_P, Qt::ControlModifier); }},
      {"the tray's Pair Device",
       [](HostApplicationShell& app) {
         app.perform(HostMenuBarAction::pairDevice);
         apptest::processEvents();
       }},
  };
  int phones = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& app = make();
    app.reopen();
    apptest::processEvents();
    coordinator->calls.clear();
    auto shownCode = [&] {
      EXPECT_TRUE(app.pairingWindow() && app.pairingWindow()->isActiveWindow());
      auto* tile = app.pairingWindow() ? app.pairingWindow()->findChild<QLabel*>(QStringLiteral("qrTile")) : nullptr;
      return tile ? apptest::readQRCodesShownBy(*tile) : std::vector<std::string>{};
    };
    auto inForce = [&] { return coordinator->manager->activeOffer()->qrPayloadURLString().value(); };

    c.ask(app);
    const auto first = inForce();
    EXPECT_EQ(shownCode(), std::vector<std::string>{first});
    scheduler.advanceBy(30);
    app.hostWindow()->activateWindow();
    apptest::processEvents();
    c.ask(app);
    EXPECT_EQ(shownCode(), std::vector<std::string>{inForce()});
    EXPECT_EQ(inForce(), first);
    EXPECT_EQ(codesMade(*coordinator), 1u);

    scheduler.advanceBy(100);
    c.ask(app);
    EXPECT_EQ(codesMade(*coordinator), 2u);
    const auto shown = shownCode();
    ASSERT_EQ(shown, std::vector<std::string>{inForce()});
    EXPECT_NE(shown.front(), first);
    TestPhone phone({"PHONE-" + std::to_string(++phones), "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
    ASSERT_TRUE(phone.scan(shown.front()));
    EXPECT_FALSE(coordinator->manager->handlePairingRequest(phone.pairingRequest(scheduler.clock().now()),
                                                            "192.168.1.40:61000"));
    EXPECT_TRUE(coordinator->manager->pendingRequest());
    coordinator->cancelPairing();
  }
}

// Ctrl+P held down (a key release gone astray): the key's repeats, some 25 a second, ask for
// nothing; the window opens once, with one code.
TEST_F(HostApplicationShellTest, AHeldCtrlPMakesOneCode) {
  auto& app = make();
  app.reopen();
  apptest::processEvents();
  coordinator->calls.clear();
  pressInFront(Qt::Key_P, Qt::ControlModifier);
  for (int repeat = 1; repeat < 50; ++repeat) pressInFront(Qt::Key_P, Qt::ControlModifier, true);
  EXPECT_EQ(codesMade(*coordinator), 1u);
  // The window came up and asked for nothing more: it refreshed once, as it appeared.
  EXPECT_EQ(coordinator->calls, (std::vector<std::string>{"createPairingCode", "refresh"}));
  ASSERT_TRUE(app.pairingWindow());
  EXPECT_TRUE(app.pairingWindow()->isVisible());
}

// Return and Enter press the button that holds the focus in the host window and the settings
// window, as in a dialog; a check box keeps its state. Escape held down closes the window in front,
// not the pairing window that comes to the front after it.
TEST_F(HostApplicationShellTest, ReturnPressesTheFocusedButtonAndAHeldEscapeClosesOneWindow) {
  auto& app = make();
  app.reopen();
  apptest::processEvents();
  QPushButton* pair = nullptr;
  for (auto* button : app.hostWindow()->findChildren<QPushButton*>(QStringLiteral("pairDevice"))) {
    if (button->isVisible()) pair = button;
  }
  ASSERT_TRUE(pair);
  app.hostWindow()->activateWindow();
  pair->setFocus();
  apptest::processEvents();
  ASSERT_TRUE(pair->hasFocus());
  QTest::keyClick(pair, Qt::Key_Return);
  apptest::processEvents();
  QPointer<QDialog> sheet = app.hostWindow()->pairingSheet();
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->isVisible());

  app.perform(HostMenuBarAction::settings);
  apptest::processEvents();
  // It is deleted as it closes.
  QPointer<HostSettingsWindow> window = static_cast<HostSettingsWindow*>(app.settingsWindow());
  ASSERT_TRUE(window);
  window->activateWindow();
  apptest::processEvents();
  auto* taskbar = window->toggle(std::string(settings::showInDock));
  const bool shown = taskbar->isChecked();
  taskbar->setFocus();
  QTest::keyClick(taskbar, Qt::Key_Return);
  EXPECT_EQ(taskbar->isChecked(), shown);
  QPushButton* recorder = window->shortcutRecorder()->button();
  recorder->setFocus();
  QTest::keyClick(recorder, Qt::Key_Enter, Qt::KeypadModifier);
  apptest::processEvents();
  EXPECT_TRUE(window->shortcutRecorder()->recorder().isRecording());
  QTest::keyClick(recorder, Qt::Key_Escape);  // ends the recording
  apptest::processEvents();
  ASSERT_FALSE(window->shortcutRecorder()->recorder().isRecording());

  taskbar->setFocus();
  pressInFront(Qt::Key_Escape, Qt::NoModifier);
  EXPECT_TRUE(!window || !window->isVisible());
  sheet->activateWindow();
  apptest::processEvents();
  for (int repeat = 0; repeat < 10; ++repeat) pressInFront(Qt::Key_Escape, Qt::NoModifier, true);
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->isVisible());
}

// However the tray is set, the host is reachable: with no tray icon to show (the desktop has no tray
// host, or the icon is turned off) or with "Show in Dock" on, the host window keeps a taskbar
// entry: it is there from the start, and closing it minimises it, except when the host ends.
TEST_F(HostApplicationShellTest, TheHostWindowKeepsATaskbarEntryWhileNoTrayIconReachesTheHost) {
  struct Case {
    const char* name;
    bool trayHost;
    bool showInMenuBar;
    bool showInDock;
    bool windowAtStart;  // shown, or minimised in the taskbar
  };
  for (const Case& c :
       {Case{"no tray host", false, true, false, true}, Case{"tray icon turned off", true, false, true, true},
        Case{"both turned off by hand", true, false, false, true},
        Case{"Show in Dock beside the tray icon", true, true, true, false}}) {
    SCOPED_TRACE(c.name);
    trayAvailable = c.trayHost;
    settings.setValue(settings::showInMenuBar, c.showInMenuBar);
    settings.setValue(settings::showInDock, c.showInDock);
    make().finishLaunching();
    scheduler.advanceBy(0.5);
    apptest::processEvents();
    ASSERT_TRUE(shell->hostWindow());
    EXPECT_TRUE(shell->hostWindow()->isVisible());
    EXPECT_EQ(shell->hostWindow()->isMinimized(), !c.windowAtStart);

    closeFromTitleBar();
    ASSERT_TRUE(shell->hostWindow());
    EXPECT_TRUE(shell->hostWindow()->isMinimized());
    shell->reopen();
    apptest::processEvents();
    EXPECT_FALSE(shell->hostWindow()->isMinimized());
    scheduler.advanceBy(0.5);
  }

  // The application's end closes it for good.
  terminating = true;
  closeFromTitleBar();
  EXPECT_FALSE(shell->hostWindow());
}

// Without a tray host the settings show the host as it is reached: no tray icon, a taskbar entry,
// both boxes locked, and the reason under them.
TEST_F(HostApplicationShellTest, WithoutATrayHostTheSettingsShowTheTaskbarEntryInForce) {
  trayAvailable = false;
  make().finishLaunching();
  shell->perform(HostMenuBarAction::settings);
  apptest::processEvents();
  auto* window = static_cast<HostSettingsWindow*>(shell->settingsWindow());
  ASSERT_TRUE(window);
  auto* tray = window->toggle(std::string(settings::showInMenuBar));
  auto* taskbar = window->toggle(std::string(settings::showInDock));
  EXPECT_FALSE(tray->isChecked());
  EXPECT_FALSE(tray->isEnabled());
  EXPECT_TRUE(taskbar->isChecked());
  EXPECT_FALSE(taskbar->isEnabled());
  EXPECT_TRUE(shell->keepsTaskbarEntry());
  auto* note = window->findChild<QLabel*>(QStringLiteral("noTrayNote"));
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->isVisible());
  EXPECT_EQ(note->text(), "This desktop has no system tray, so Quillmere Host stays in the taskbar.");
  apptest::screenshot(*window, "settings-no-tray");
}

TEST_F(HostApplicationShellTest, TurningShowInDockOnGivesTheClosedHostWindowItsTaskbarEntry) {
  make().finishLaunching();
  apptest::processEvents();
  EXPECT_FALSE(shell->hostWindow());
  settings.setValue(settings::showInDock, true);
  apptest::processEvents();
  ASSERT_TRUE(shell->hostWindow());
  EXPECT_TRUE(shell->hostWindow()->isMinimized());

  // Off again: closing closes.
  settings.setValue(settings::showInDock, false);
  shell->reopen();
  apptest::processEvents();
  closeFromTitleBar();
  EXPECT_FALSE(shell->hostWindow());
}

// A network that never reaches the feed: the answer comes on the main executor, as libcurl's does.
class UnreachableFeed final : public HttpTransport {
 public:
  explicit UnreachableFeed(Executor& main) : main_(main) {}
  void send(HttpRequest request, HttpCompletion completion) override {
    requested.push_back(request.url);
    main_.post([completion] { completion(fail(HttpTransportError{"no route to host"})); });
  }
  std::vector<std::string> requested;

 private:
  Executor& main_;
};

// "Check for Updates..." is there in the tray menu and the host window's menus, enabled exactly
// where the build can check, and its answer reaches the user.
TEST_F(HostApplicationShellTest, CheckForUpdatesIsEnabledWhereTheBuildCanCheckAndAnswers) {
  auto feed = std::make_shared<UnreachableFeed>(executor);
  UpdateChecker checker(feed, {"https://updates.quillmere.invalid/feed", "unused"}, "0.1.0");
  auto updateActions = [&] {
    std::vector<QAction*> found;
    for (auto* action : shell->tray()->menu()->actions()) {
      if (action->text() == "Check for Updates...") found.push_back(action);
    }
    shell->openHostWindow();
    for (auto* action : shell->hostWindow()->findChildren<QAction*>()) {
      if (action->text() == "Check for &Updates...") found.push_back(action);
    }
    return found;
  };
  for (bool canCheck : {false, true}) {
    SCOPED_TRACE(canCheck);
    HostApplicationShell::Environment environment{.coordinator = *coordinator,
                                                  .mainExecutor = executor,
                                                  .clock = scheduler.clock(),
                                                  .settings = settings,
                                                  .locale = apptest::englishUS(),
                                                  .analytics = *analytics,
                                                  .analyticsConfiguration = std::nullopt};
    environment.isTrayAvailable = [] { return true; };
    if (canCheck) environment.updateChecker = &checker;
    shell = std::make_unique<HostApplicationShell>(std::move(environment));
    auto actions = updateActions();
    ASSERT_EQ(actions.size(), 2u);
    for (auto* action : actions) EXPECT_EQ(action->isEnabled(), canCheck);
  }

  shell->perform(HostMenuBarAction::checkForUpdates);
  apptest::processEvents();
  EXPECT_EQ(feed->requested, std::vector<std::string>{"https://updates.quillmere.invalid/feed"});
  auto* told = qobject_cast<QMessageBox*>(shell->updateMessage());
  ASSERT_TRUE(told);
  EXPECT_TRUE(told->isVisible());
  EXPECT_EQ(told->text(), "Could not check for updates.");
  EXPECT_EQ(told->informativeText(), "The update feed could not be reached: no route to host.");
}

// The presenter is made before the coordinator and the shell, and outlives the shell: notices the
// coordinator raises after the shell (and its tray) are gone still show.
TEST_F(HostApplicationShellTest, TheNoticesOutliveTheShellAndItsTray) {
  SecurityAlertPresenter alerts(SecurityAlertPresenter::Environment{.mainExecutor = executor, .settings = settings});
  HostApplicationShell::Environment environment{.coordinator = *coordinator,
                                                .mainExecutor = executor,
                                                .clock = scheduler.clock(),
                                                .settings = settings,
                                                .locale = apptest::englishUS(),
                                                .analytics = *analytics,
                                                .analyticsConfiguration = std::nullopt};
  environment.securityAlerts = &alerts;
  shell = std::make_unique<HostApplicationShell>(environment);
  ASSERT_TRUE(shell->tray());

  alerts.enqueue({"Ada's iPhone connected", "iphone", HostSecurityAlert::Tint::green});
  apptest::processEvents();
  ASSERT_TRUE(alerts.panel());
  EXPECT_TRUE(alerts.panel()->isVisible());

  shell.reset();
  alerts.enqueue({"Ada's iPhone disconnected", "iphone", HostSecurityAlert::Tint::orange});
  scheduler.advanceBy(4);
  apptest::processEvents();
  EXPECT_TRUE(alerts.panel()->isVisible());
  EXPECT_EQ(alerts.panel()->titleText(), "Ada's iPhone disconnected");
  scheduler.advanceBy(4);
  apptest::processEvents();
  EXPECT_FALSE(alerts.panel()->isVisible());
}

}  // namespace
}  // namespace quillmere
