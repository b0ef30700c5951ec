/*
 * Tests the settings window by clicking its controls and reading the stored settings, and the
 * other way round by changing settings or the coordinator's state and reading the controls. The
 * window is built over a fake coordinator, in-memory settings and a login item kept in a temporary
 * folder. Changes from outside reach it through the executor, so the tests run pending events
 * before they look.
 */
#include "app/widgets/HostSettingsWindow.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app/AppTestSupport.h"
#include "app/FakeHostCoordinator.h"
#include "app/widgets/HandoffShortcutRecorderControl.h"
#include "app/widgets/WidgetTestSupport.h"
#include "host/HostSettings.h"
#include "platform/sim/MemorySettingsStore.h"
#include "support/TempFolder.h"

namespace quillmere {
namespace {

using apptest::pairedDevice;

class HostSettingsWindowTest : public ::testing::Test {
 protected:
  HostSettingsWindowTest() { apptest::application(); }
  // The window goes first and pending events run after it, while the coordinator and settings it
  // was built from still exist.
  ~HostSettingsWindowTest() override {
    window.reset();
    apptest::processEvents();
  }

  // Makes a new coordinator on each call, so a window that is still open has to be reset before
  // calling again. Settings and the login item are fixture members and carry over to the next
  // window.
  HostSettingsWindow& open(std::vector<PairedDevice> devices = {}) {
    coordinator = std::make_unique<apptest::FakeHostCoordinator>(executor, scheduler.clock(), folder.path, devices);
    window = std::make_unique<HostSettingsWindow>(HostSettingsWindow::Environment{.coordinator = *coordinator,
                                                                                  .mainExecutor = executor,
                                                                                  .settings = settings,
                                                                                  .launchAtLogin = launchAtLogin,
                                                                                  .locale = apptest::englishUS(),
                                                                                  .beep = [this] { ++beeps; }});
    window->show();
    apptest::processEvents();
    return *window;
  }
  QCheckBox* toggle(std::string_view key) { return window->toggle(std::string(key)); }
  // Uses the label without a check, so a name that does not exist crashes the test instead of
  // failing it.
  QString text(const char* name) { return window->findChild<QLabel*>(QString::fromLatin1(name))->text(); }

  VirtualScheduler scheduler;
  apptest::VirtualTimeQtExecutor executor{scheduler};
  // The deleter does nothing because the executor is a member of this fixture and not the
  // settings' to delete.
  MemorySettingsStore settings{std::shared_ptr<Executor>(&executor, [](Executor*) {})};
  test::TempFolder folder;
  // The program path has a space in it, as an installed one may, and the autostart folder is
  // inside the temporary folder.
  LaunchAtLogin launchAtLogin{
      {folder.path / "autostart", "/opt/Quillmere Host/quillmere-host", {}, "com.brevon7.quillmere", "Quillmere Host"}};
  std::unique_ptr<apptest::FakeHostCoordinator> coordinator;
  std::unique_ptr<HostSettingsWindow> window;
  int beeps = 0;
};

TEST_F(HostSettingsWindowTest, EveryToggleWritesItsSetting) {
  open();
  for (auto key : {settings::preventMacSleep, settings::showDesktopWallpaper, settings::restoreWindowSizesOnDisconnect,
                   settings::applyRememberedWindowSizes, settings::awayHandoffEnabled, settings::allowRemoteUnlock}) {
    // Names the setting in a failure message, which otherwise would not say which turn of the loop
    // failed.
    SCOPED_TRACE(std::string(key));
    auto* box = toggle(key);
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isChecked());
    // Checked while nothing is stored: these settings are on by default, and opening the window
    // does not write the default.
    EXPECT_FALSE(settings.value(key).has_value());
    box->click();
    EXPECT_EQ(settings.valueOf<bool>(key), false);
    box->click();
    // Switching back on stores an explicit true and does not return to the unset state.
    EXPECT_EQ(settings.valueOf<bool>(key), true);
  }
  // Another writer of a setting shows at once.
  settings.setValue(settings::allowRemoteUnlock, false);
  apptest::processEvents();
  EXPECT_FALSE(toggle(settings::allowRemoteUnlock)->isChecked());
}

TEST_F(HostSettingsWindowTest, EveryControlShowsTheKeyboardFocus) {
  auto& shown = open();
  // Comparing with an empty list makes a failure print the controls that show no focus.
  EXPECT_EQ(apptest::buttonsWithoutVisibleFocus(shown), std::vector<std::string>{});
}

TEST_F(HostSettingsWindowTest, TheMenuBarItemAndTheDockIconAreNeverBothOff) {
  open();
  auto* menuBar = toggle(settings::showInMenuBar);
  auto* dock = toggle(settings::showInDock);
  EXPECT_TRUE(menuBar->isChecked());
  // The one that is on alone is disabled, so it cannot be switched off. With both on, as after the
  // next click, both are free.
  EXPECT_FALSE(menuBar->isEnabled());
  EXPECT_FALSE(dock->isChecked());
  EXPECT_TRUE(dock->isEnabled());

  dock->click();
  EXPECT_EQ(settings.valueOf<bool>(settings::showInDock), true);
  EXPECT_TRUE(menuBar->isEnabled());
  EXPECT_TRUE(dock->isEnabled());

  menuBar->click();
  EXPECT_EQ(settings.valueOf<bool>(settings::showInMenuBar), false);
  EXPECT_TRUE(menuBar->isEnabled());
  // The roles have swapped: the dock icon is now the last one on, so it is the one that is locked.
  EXPECT_FALSE(dock->isEnabled());
}

TEST_F(HostSettingsWindowTest, ThePickerOffersSixTimeoutsAndStoresTheChosenMinutes) {
  open();
  auto* picker = window->idleTimeoutPicker();
  QStringList labels;
  for (int i = 0; i < picker->count(); ++i) labels << picker->itemText(i);
  EXPECT_EQ(labels, (QStringList{"1 Minute", "5 Minutes", "10 Minutes", "15 Minutes", "30 Minutes", "Never"}));
  EXPECT_EQ(picker->currentText(), "5 Minutes");
  // "Never" is stored as 0 minutes, not as a missing value. Setting the index from code does not
  // send Qt's activated signal, so the picker has to store on a change of index for this to work.
  picker->setCurrentIndex(5);
  EXPECT_EQ(settings.valueOf<std::int64_t>(settings::idleLiveViewTimeoutMinutes), 0);
  picker->setCurrentIndex(0);
  EXPECT_EQ(settings.valueOf<std::int64_t>(settings::idleLiveViewTimeoutMinutes), 1);
}

TEST_F(HostSettingsWindowTest, HandoffShowsItsProblemOnlyWhileOnAndNamesTheRecipients) {
  // Zoe comes before Adam here so that the expected text shows the names being sorted. The iPad
  // differs by its last argument and is left out of the text, although its ID is registered below
  // like the others.
  open({pairedDevice("1", "Zoe"), pairedDevice("2", "Adam"), pairedDevice("3", "Old iPad", true)});
  coordinator->registeredPairIDs = {"1", "2", "3"};
  coordinator->hotKeyProblem = "Ctrl+Alt+Super+H is already used by another app. Choose a different shortcut.";
  coordinator->permissionsValue = {true, false};
  // The fields above are set directly on the fake; this call tells the window to read them again.
  coordinator->announce();
  apptest::processEvents();

  auto* problem = window->findChild<QLabel*>(QStringLiteral("handoffProblem"));
  EXPECT_TRUE(problem->isVisible());
  EXPECT_EQ(problem->text(), QString::fromStdString(*coordinator->hotKeyProblem));
  EXPECT_EQ(text("handoffRecipients"),
            "Leaving your desk? Press the shortcut and your iPhone gets a notification. Tap it to keep working in the "
            "same window. Notifies: Adam and Zoe.");
  EXPECT_EQ(text("screenRecordingValue"), "Allowed");
  EXPECT_EQ(text("accessibilityValue"), "Needed for input");
  EXPECT_TRUE(window->findChild<QWidget*>(QStringLiteral("shortcutRow"))->isEnabled());
  apptest::savePicture(window->form()->grab(), "settings-window");

  // The coordinator still reports its problem, so the label is hidden by the switch alone.
  toggle(settings::awayHandoffEnabled)->click();
  apptest::processEvents();
  EXPECT_FALSE(problem->isVisible());
  EXPECT_FALSE(window->findChild<QWidget*>(QStringLiteral("shortcutRow"))->isEnabled());
  // The button inside the row is checked as well, since that is what would start recording a
  // shortcut.
  EXPECT_FALSE(window->shortcutRecorder()->button()->isEnabled());
  apptest::savePicture(window->form()->grab(), "settings-window-handoff-off");
}

TEST_F(HostSettingsWindowTest, LaunchAtLoginWritesTheEntryAndShowsAFailureInOrange) {
  open();
  auto* login = toggle("launchAtLogin");
  EXPECT_TRUE(login->isEnabled());
  EXPECT_FALSE(login->isChecked());
  EXPECT_EQ(text("launchAtLoginDetail"), "Starts the Quillmere host when you sign in.");
  login->click();
  EXPECT_TRUE(login->isChecked());
  // The switch works on the real file system: turning it on creates the desktop entry and turning
  // it off removes it.
  EXPECT_TRUE(std::filesystem::exists(folder.path / "autostart" / "com.brevon7.quillmere.desktop"));
  login->click();
  EXPECT_FALSE(login->isChecked());
  EXPECT_FALSE(std::filesystem::exists(folder.path / "autostart" / "com.brevon7.quillmere.desktop"));

  std::filesystem::remove_all(folder.path / "autostart");
  // With a plain file in the folder's place no entry can be created beneath it. The folder has to
  // be removed first, as a file cannot be opened over it, and the temporary stream closes the file
  // before the click.
  std::ofstream(folder.path / "autostart") << "a file where the folder belongs";
  login->click();
  // After the failure the box goes back to off, matching what is on disk, and does not keep the
  // click.
  EXPECT_FALSE(login->isChecked());
  auto* detail = window->findChild<QLabel*>(QStringLiteral("launchAtLoginDetail"));
  EXPECT_TRUE(detail->text().startsWith("The login item could not be changed: "));
  EXPECT_EQ(detail->palette().color(QPalette::WindowText), QColor(230, 126, 0));

  // Opened anew, the window shows the state again rather than the old failure.
  window.reset();
  open();
  EXPECT_EQ(text("launchAtLoginDetail"), "Starts the Quillmere host when you sign in.");
}

TEST_F(HostSettingsWindowTest, ThePermissionButtonsExplainWhatThisSystemNeeds) {
  open();
  window->findChild<QPushButton*>(QStringLiteral("Privacy_Accessibility"))->click();
  apptest::processEvents();
  auto* box = window->findChild<QMessageBox*>(QStringLiteral("privacyExplanation"));
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), "Accessibility");
  EXPECT_TRUE(box->informativeText().contains("XTEST"));
  // Closing the box and running events clears it away, so that the next search by the same name
  // does not find the old one.
  box->accept();
  apptest::processEvents();

  // The explanation follows the grant as it stands.
  for (bool granted : {false, true}) {
    // Changed without an announcement, so the text has to be taken from the coordinator at the
    // time of the click.
    coordinator->permissionsValue.screenCaptureGranted = granted;
    window->findChild<QPushButton*>(QStringLiteral("Privacy_ScreenCapture"))->click();
    apptest::processEvents();
    box = window->findChild<QMessageBox*>(QStringLiteral("privacyExplanation"));
    ASSERT_TRUE(box);
    // One comparison covers both turns: the phrase is missing without the grant and present with
    // it.
    EXPECT_EQ(box->informativeText().contains("Nothing needs to be turned on"), granted);
    box->accept();
    apptest::processEvents();
  }
}

}  // namespace
}  // namespace quillmere
