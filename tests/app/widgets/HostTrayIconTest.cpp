/*
 * Drives the host's tray icon through a complete HostApplicationShell built on fake services, and
 * checks its menu, its drawing and its visibility. A test sets values on the fake coordinator,
 * announces them and lets queued events run. It then reads the menu actions or the rendered icon.
 * Triggered menu entries travel back the other way, into the shell's windows, the stored settings
 * and the coordinator's call log. The application palette is shared by the whole process, so the
 * fixture saves it and puts it back.
 */
#include "app/widgets/HostTrayIcon.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTabWidget>

#include <memory>

#include "app/AppTestSupport.h"
#include "app/FakeCoordinatorTest.h"
#include "app/widgets/HostApplicationShell.h"
#include "app/widgets/ShellTestEnvironment.h"
#include "app/widgets/WidgetTestSupport.h"
#include "host/HostSettings.h"

namespace quillmere {
namespace {

// The coordinator, executor, scheduler, settings and folder come from the ShellTestEnvironment
// base. A base is built before the members declared here and destroyed after them, so the shell
// can hold references into it for its whole life.
class HostTrayIconTest : public ::testing::Test, protected apptest::ShellTestEnvironment {
 protected:
  HostTrayIconTest() {
    // Set before the shell exists, so the first menu is built for a server that is online with an
    // empty client list.
    coordinator->frameServerStatusValue = FrameServerStatus::online(58224, {});
    HostApplicationShell::Environment environment{.coordinator = *coordinator,
                                                  .mainExecutor = executor,
                                                  .clock = scheduler.clock(),
                                                  .settings = settings,
                                                  .locale = apptest::englishUS(),
                                                  .analytics = *analytics,
                                                  .analyticsConfiguration = std::nullopt,
                                                  .launchAtLogin = &launchAtLogin,
                                                  .analyticsClient = &client,
                                                  .quit = [this] { ++quitRequests; }};
    // Answers the tray question with a fixed yes, so the tests do not depend on whether the
    // desktop they run on has a tray.
    environment.isTrayAvailable = [] { return true; };
    shell = std::make_unique<HostApplicationShell>(std::move(environment));
    apptest::processEvents();
  }
  // The shell goes first, while the services it refers to still exist. Restoring the palette
  // afterwards reaches no shell widgets, and the last pass lets events left by both steps run
  // before the base is torn down.
  ~HostTrayIconTest() override {
    shell.reset();
    QApplication::setPalette(originalPalette);
    apptest::processEvents();
  }
  HostTrayIcon& tray() { return *shell->tray(); }
  // Values assigned to the fake are plain fields. The tests call this after changing them so that
  // the tray hears of the change and has redrawn before the next check.
  void publish() {
    coordinator->announce();
    apptest::processEvents();
  }
  // By its text before the shortcut it shows.
  QAction* action(const QString& title) {
    // Searches the menu afresh on each call, so a caller gets an entry of the menu as it is now,
    // or null when no entry has that title.
    for (auto* entry : tray().menu()->actions()) {
      // Entry texts carry their shortcut after a tab: "Settings...\tCtrl+," is found as
      // "Settings...". A text without a tab is compared whole.
      if (entry->text().section(QLatin1Char('\t'), 0, 0) == title) return entry;
    }
    return nullptr;
  }
  // The icon drawn 22 pixels square, whatever the scale.
  QImage drawnIcon() { return tray().icon()->icon().pixmap(QSize(22, 22), 1.0).toImage(); }
  // The colour of the drawing's left edge, halfway down.
  QColor glyphColor() { return drawnIcon().pixelColor(1, 10); }

  // Read during construction, before a test body can change the palette.
  QPalette originalPalette = QApplication::palette();
  LaunchAtLogin launchAtLogin{
      {folder.path / "autostart", "/usr/bin/quillmere-host", {}, "com.brevon7.quillmere", "Quillmere Host"}};
  std::unique_ptr<HostApplicationShell> shell;
  // Counts calls of the quit callback, which stands in for really ending the test process.
  int quitRequests = 0;
};

TEST_F(HostTrayIconTest, TheMenuTextsShortcutsAndEnabledStates) {
  // The ampersand is there for a reason: Qt reads a single one in a menu text as a mnemonic mark,
  // so the expected entry has it doubled.
  coordinator->windowsValue = {apptest::mirrorWindow(7, "Editor", "notes & drafts")};
  coordinator->selectedWindowIDValue = 7;
  coordinator->streamStatusValue = LiveStreamStatus::live("notes & drafts");
  coordinator->frameServerStatusValue = FrameServerStatus::online(58224, {{"c1", "Ada's iPhone", "iphone"},
                                                                          {"c2", "Bo's\tiPad", "ipad"}});
  publish();
  // One row per menu entry, in menu order. Separators count as rows, and Qt reports them as
  // enabled, hence true in both columns.
  struct Expected {
    const char* text;
    const char* shortcut;
    bool enabled;
    bool separator;
  } expected[] = {
      {"Show Quillmere", "", true, false},
      {"Pair Device", "", true, false},
      {"Device Sessions", "", true, false},
      {"Check for Updates...", "", false, false},
      {"", "", true, true},
      {"Editor \u2014 notes && drafts", "", true, false},
      {"Ada's iPhone", "", false, false},
      // A phone's name on one line, its tab a blank.
      {"Bo's iPad", "", false, false},
      {"", "", true, true},
      {"Settings...", "Ctrl+,", true, false},
      {"Quit Quillmere", "Ctrl+Q", true, false},
  };
  auto actions = tray().menu()->actions();
  // Must stop the test on a mismatch, because the loop below uses the menu's index to read the
  // expected array.
  ASSERT_EQ(actions.size(), static_cast<qsizetype>(std::size(expected)));
  for (qsizetype i = 0; i < actions.size(); ++i) {
    const auto& want = expected[i];
    EXPECT_EQ(actions[i]->isSeparator(), want.separator) << i;
    // The shortcut shows in the menu; the key itself is the host window's.
    EXPECT_EQ(actions[i]->text(),
              QString::fromUtf8(want.text) +
                  (*want.shortcut ? QLatin1Char('\t') + QString::fromLatin1(want.shortcut) : QString()))
        << i;
    EXPECT_TRUE(actions[i]->shortcut().isEmpty()) << i;
    EXPECT_EQ(actions[i]->isEnabled(), want.enabled) << i;
  }
  tray().menu()->popup(QPoint(40, 40));
  apptest::processEvents();
  apptest::screenshot(*tray().menu(), "tray-menu-streaming");
  tray().menu()->hide();

  // A failed server replaces the client lines with its message. The message entry is disabled, as
  // the client lines were, and the phone listed a moment ago must be gone.
  coordinator->frameServerStatusValue = FrameServerStatus::failed("The port 58224 is in use.");
  publish();
  auto* failure = action(QStringLiteral("The port 58224 is in use."));
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->isEnabled());
  EXPECT_FALSE(action(QStringLiteral("Ada's iPhone")));
}

TEST_F(HostTrayIconTest, ItemsOpenTheWindowOnTheirTabAndReachTheShell) {
  // No window has been asked for yet, so this entry has to create the host window as well as
  // choose its tab. Index 2 is Sessions.
  action(QStringLiteral("Device Sessions"))->trigger();
  apptest::processEvents();
  ASSERT_TRUE(shell->hostWindow());
  EXPECT_TRUE(shell->hostWindow()->isVisible());
  EXPECT_EQ(shell->hostWindow()->tabs()->currentIndex(), 2);

  // The status line switches the open window to Connect.
  action(QStringLiteral("Not Mirroring"))->trigger();
  apptest::processEvents();
  EXPECT_EQ(shell->hostWindow()->tabs()->currentIndex(), 0);
  // Choosing a tab from the tray also writes the setting, so the choice is stored and not just
  // shown.
  EXPECT_EQ(settings.valueOf<std::string>(settings::selectedHostTab), "connect");

  // Emptied so that front() is the first call caused by "Pair Device", which has to be the request
  // for a code.
  coordinator->calls.clear();
  action(QStringLiteral("Pair Device"))->trigger();
  apptest::processEvents();
  EXPECT_EQ(coordinator->calls.front(), "createPairingCode");
  ASSERT_TRUE(shell->pairingWindow());
  EXPECT_TRUE(shell->pairingWindow()->isVisible());

  action(QStringLiteral("Settings..."))->trigger();
  apptest::processEvents();
  ASSERT_TRUE(shell->settingsWindow());
  EXPECT_TRUE(shell->settingsWindow()->isVisible());
  action(QStringLiteral("Quit Quillmere"))->trigger();
  EXPECT_EQ(quitRequests, 1);
}

TEST_F(HostTrayIconTest, TheIconFollowsTheStreamAndThePalette) {
  // From a light desktop, whichever palette the run draws in.
  QPalette light = QApplication::palette();
  // Both roles are set, so the idle drawing has to come out dark on a light background: black text
  // gives a lightness well under 100.
  light.setColor(QPalette::Window, QColor(239, 239, 239));
  light.setColor(QPalette::WindowText, Qt::black);
  QApplication::setPalette(light);
  apptest::processEvents();
  EXPECT_FALSE(tray().isStreaming());
  QColor idleLight = glyphColor();
  EXPECT_LT(idleLight.lightness(), 100);

  // A stream that is starting does not count as streaming while the client list is empty. The next
  // step leaves the stream status alone and adds one client, and that turns the flag on.
  coordinator->streamStatusValue = LiveStreamStatus::starting("notes.txt");
  publish();
  EXPECT_FALSE(tray().isStreaming());
  coordinator->frameServerStatusValue = FrameServerStatus::online(58224, {{"c1", "Ada's iPhone", "iphone"}});
  publish();
  EXPECT_TRUE(tray().isStreaming());
  // The streaming drawing has the red mark at its top right.
  EXPECT_EQ(drawnIcon().pixelColor(18, 4), QColor(229, 34, 73));

  // The client is still connected here, so this checks that the streaming drawing follows the
  // palette too. Text at 230 in each channel has lightness 230, above the limit of 200.
  QPalette dark = QApplication::palette();
  dark.setColor(QPalette::Window, QColor(40, 40, 40));
  dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
  QApplication::setPalette(dark);
  apptest::processEvents();
  EXPECT_GT(glyphColor().lightness(), 200);
}

TEST_F(HostTrayIconTest, TurningTheTrayIconOffTurnsTheWindowListEntryOn) {
  EXPECT_TRUE(tray().icon()->isVisible());
  settings::setShowInMenuBar(settings, false);
  apptest::processEvents();
  EXPECT_FALSE(tray().icon()->isVisible());
  EXPECT_FALSE(tray().isShown());
  // The setting is read as an optional, so this fails for a value that was never stored as well as
  // for false. Nothing in the test writes it directly: it follows from hiding the tray icon.
  EXPECT_EQ(settings.valueOf<bool>(settings::showInDock), true);
  settings::setShowInMenuBar(settings, true);
  apptest::processEvents();
  EXPECT_TRUE(tray().icon()->isVisible());
}

}  // namespace
}  // namespace quillmere
