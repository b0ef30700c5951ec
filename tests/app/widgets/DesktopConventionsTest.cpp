// The keys a Linux desktop application answers, pressed as a person presses them: Ctrl+Q quits from
// every window of the host, Escape and Ctrl+W close a secondary window, and the menus open with
// Alt and a letter.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <memory>

#include "app/AppTestSupport.h"
#include "app/widgets/HandoffShortcutRecorderControl.h"
#include "app/widgets/HostApplicationShell.h"
#include "app/widgets/HostSettingsWindow.h"
#include "app/widgets/ShellTestEnvironment.h"
#include "app/widgets/WidgetSupport.h"
#include "app/widgets/WidgetTestSupport.h"
#include "host/HostSettings.h"

namespace quillmere {
namespace {

class DesktopConventionsTest : public ::testing::Test, protected apptest::ShellTestEnvironment {
 protected:
  ~DesktopConventionsTest() override {
    shell.reset();
    apptest::processEvents();
  }
  HostApplicationShell& make() {
    shell.reset();
    HostApplicationShell::Environment environment{.coordinator = *coordinator,
                                                  .mainExecutor = executor,
                                                  .clock = scheduler.clock(),
                                                  .settings = settings,
                                                  .locale = apptest::englishUS(),
                                                  .analytics = *analytics,
                                                  .analyticsConfiguration = std::nullopt,
                                                  .launchAtLogin = &launchAtLogin};
    environment.quit = [this] { ++quitRequests; };
    environment.isTrayAvailable = [] { return true; };
    shell = std::make_unique<HostApplicationShell>(std::move(environment));
    return *shell;
  }
  // Puts the window in front and presses the keys there.
  void press(QWidget* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    window->activateWindow();
    apptest::processEvents();
    QTest::keyClick(window, key, modifiers);
    apptest::processEvents();
  }

  LaunchAtLogin launchAtLogin{
      {folder.path / "autostart", "/usr/bin/quillmere-host", {}, "com.brevon7.quillmere", "Quillmere Host"}};
  std::unique_ptr<HostApplicationShell> shell;
  int quitRequests = 0;
};

// Ctrl+Q quits wherever the focus is: in the host window, over its pairing sheet, and in the pairing
// and settings windows, also while no host window is open (closed to the tray).
TEST_F(DesktopConventionsTest, CtrlQQuitsFromEveryWindow) {
  struct Case {
    const char* name;
    std::function<QWidget*(HostApplicationShell&)> open;
  } cases[] = {
      {"host window",
       [](HostApplicationShell& app) {
         app.reopen();
         return static_cast<QWidget*>(app.hostWindow());
       }},
      {"pairing sheet",
       [](HostApplicationShell& app) {
         app.reopen();
         app.hostWindow()->startPairing();
         return static_cast<QWidget*>(app.hostWindow()->pairingSheet());
       }},
      {"pairing window, no host window",
       [](HostApplicationShell& app) {
         app.perform(HostMenuBarAction::pairDevice);
         return app.pairingWindow();
       }},
      {"settings window, no host window",
       [](HostApplicationShell& app) {
         app.perform(HostMenuBarAction::settings);
         return app.settingsWindow();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quitRequests = 0;
    QWidget* window = c.open(make());
    apptest::processEvents();
    ASSERT_TRUE(window && window->isVisible());
    press(window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quitRequests, 1);
  }

  // The host window's File menu holds it, with its key.
  auto& app = make();
  app.reopen();
  apptest::processEvents();
  QAction* quit = nullptr;
  for (auto* menu : app.hostWindow()->menuBar()->findChildren<QMenu*>()) {
    for (auto* action : menu->actions()) {
      if (action == app.quitAction()) quit = action;
    }
  }
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->text(), "&Quit Quillmere");
  EXPECT_EQ(quit->shortcut().toString(), "Ctrl+Q");
  quitRequests = 0;
  quit->trigger();
  EXPECT_EQ(quitRequests, 1);
}

// The secondary windows close on Escape and Ctrl+W; the shortcut recorder keeps Escape while it
// records, where it ends the recording instead. A closed pairing window cancels the pairing.
TEST_F(DesktopConventionsTest, EscapeAndCtrlWCloseTheSecondaryWindows) {
  struct Case {
    const char* name;
    bool settingsWindow;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  } cases[] = {
      {"settings, Escape", true, Qt::Key_Escape, Qt::NoModifier},
      {"settings, Ctrl+W", true, Qt::Key_W, Qt::ControlModifier},
      {"pairing, Escape", false, Qt::Key_Escape, Qt::NoModifier},
      {"pairing, Ctrl+W", false, Qt::Key_W, Qt::ControlModifier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& app = make();
    coordinator->calls.clear();
    app.perform(c.settingsWindow ? HostMenuBarAction::settings : HostMenuBarAction::pairDevice);
    apptest::processEvents();
    QPointer<QWidget> window = c.settingsWindow ? app.settingsWindow() : app.pairingWindow();
    ASSERT_TRUE(window && window->isVisible());
    press(window, c.key, c.modifiers);
    EXPECT_TRUE(!window || !window->isVisible());
    if (!c.settingsWindow) {
      EXPECT_EQ(coordinator->calls.back(), "cancelPairing");
    }
  }

  auto& app = make();
  app.perform(HostMenuBarAction::settings);
  apptest::processEvents();
  auto* settingsWindow = static_cast<HostSettingsWindow*>(app.settingsWindow());
  auto* recorder = settingsWindow->shortcutRecorder();
  recorder->button()->click();
  ASSERT_TRUE(recorder->recorder().isRecording());
  press(settingsWindow, Qt::Key_Escape);
  EXPECT_FALSE(recorder->recorder().isRecording());
  EXPECT_TRUE(settingsWindow->isVisible());
  press(settingsWindow, Qt::Key_Escape);
  EXPECT_FALSE(app.settingsWindow());
}

// Every menu and every item in them has its letter, shown underlined; a letter the text lacks
// (in a translation) leaves the text as it is.
TEST_F(DesktopConventionsTest, TheMenusOpenWithAltAndALetter) {
  auto& app = make();
  app.reopen();
  apptest::processEvents();
  QStringList titles;
  for (auto* menu : app.hostWindow()->menuBar()->actions()) {
    titles << menu->text();
    for (auto* item : menu->menu()->actions()) {
      if (!item->isSeparator()) titles << item->text();
    }
  }
  EXPECT_EQ(titles, (QStringList{"&File", "&Pair Device...", "&Settings...", "&Quit Quillmere", "&View", "&Refresh",
                                 "&Find in Log", "&Clear Log...", "&Help", "Check for &Updates..."}));
  auto* file = app.hostWindow()->menuBar()->actions().front()->menu();
  file->popup(QPoint(40, 40));
  apptest::processEvents();
  apptest::screenshot(*file, "host-file-menu");
  file->hide();

  struct Case {
    const char* text;
    char mnemonic;
    const char* shown;
  } cases[] = {
      {"Check for Updates...", 'U', "Check for &Updates..."},
      {"Notes & Drafts", 'D', "Notes && &Drafts"},
      {"Fichier", 'F', "&Fichier"},
      {"Datei", 'F', "Datei"},
      {"Refresh", 0, "Refresh"},
  };
  for (const auto& c : cases) EXPECT_EQ(mnemonicText(c.text, c.mnemonic), QString::fromUtf8(c.shown)) << c.text;
}

// The pairing window has a fixed size: its title bar offers closing, not maximising.
TEST_F(DesktopConventionsTest, ThePairingWindowOffersNoMaximise) {
  auto& app = make();
  app.perform(HostMenuBarAction::pairDevice);
  apptest::processEvents();
  const auto flags = app.pairingWindow()->windowFlags();
  EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
}

}  // namespace
}  // namespace quillmere
