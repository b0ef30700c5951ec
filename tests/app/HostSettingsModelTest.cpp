/*
 * Checks what the settings window shows, computed from stored values, a coordinator, the login
 * item and whether the desktop has a tray. The first tests call small functions for labels,
 * recipients and permission rows directly. The later ones use a fixture that gathers the sources
 * and asks hostSettingsState for one snapshot, so a test changes a source and then calls state()
 * again. The snapshot may differ from what is stored: it shows the value in force when a stored
 * one is unusable or the desktop cannot follow it.
 */
#include "app/HostSettingsModel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <memory>
#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/FakeHostCoordinator.h"
#include "base/VirtualScheduler.h"
#include "host/HostSettings.h"
#include "platform/sim/MemorySettingsStore.h"
#include "support/TempFolder.h"

namespace quillmere {
namespace {

using apptest::pairedDevice;

// The start shared by all expected handoff texts. It ends in a space because the next sentence is
// appended directly.
constexpr const char* kLead =
    "Leaving your desk? Press the shortcut and your iPhone gets a notification. Tap it to keep working in the same "
    "window. ";

TEST(HostSettingsModelTest, TheTimeoutPickerOffersSixLabelledValues) {
  std::vector<std::string> labels;
  for (auto minutes : kIdleTimeoutOptions) labels.push_back(idleTimeoutLabel(minutes));
  EXPECT_EQ(labels,
            (std::vector<std::string>{"1 Minute", "5 Minutes", "10 Minutes", "15 Minutes", "30 Minutes", "Never"}));
  // Labels also work for values the picker does not offer: a negative number reads as Never, and 2
  // takes the plural, unlike 1 in the list above.
  EXPECT_EQ(idleTimeoutLabel(-3), "Never");
  EXPECT_EQ(idleTimeoutLabel(2), "2 Minutes");
}

TEST(HostSettingsModelTest, MenuBarAndDockAreNeverBothSwitchedOff) {
  VirtualScheduler scheduler;
  MemorySettingsStore settings{scheduler.mainQueue()};
  // Reads the store anew at each call, so an expectation sees the writes just before it. In the
  // result the first value says whether the menu-bar box can be changed, the second the Dock box.
  auto enablement = [&] {
    return menuBarAndDockEnablement(settings::isMenuBarIconShown(settings), settings::showsInDock(settings));
  };
  // Fresh: the menu-bar item is the only one on, so it is locked.
  EXPECT_EQ(enablement(), (MenuBarAndDockEnablement{false, true}));
  settings.setValue(settings::showInDock, true);
  EXPECT_EQ(enablement(), (MenuBarAndDockEnablement{true, true}));
  // Goes through the function that keeps one of the two on, unlike setValue, which writes a single
  // key. With the Dock icon already on, nothing else has to change, and the Dock box is now the
  // locked one.
  settings::setShowInMenuBar(settings, false);
  EXPECT_EQ(enablement(), (MenuBarAndDockEnablement{true, false}));
  // Turning the menu-bar item off with the Dock icon off turns the Dock icon on.
  settings.setValue(settings::showInMenuBar, true);
  // Plain writes that set up the starting point: menu-bar item on, Dock icon off.
  settings.setValue(settings::showInDock, false);
  settings::setShowInMenuBar(settings, false);
  // Looks at the stored value itself, which shows that the Dock icon was really switched on in the
  // store and not just computed for display.
  EXPECT_EQ(settings.valueOf<bool>(settings::showInDock), true);
  EXPECT_EQ(enablement(), (MenuBarAndDockEnablement{true, false}));
}

TEST(HostSettingsModelTest, RecipientsAreTheRegisteredDevicesNotRevokedInPlainOrder) {
  // Devices 2 and 6 share a name, 5 differs from them in case alone, 3 is revoked, and 4 appears
  // in no set of registrations below.
  const std::vector<PairedDevice> paired{pairedDevice("1", "Zoe"),
                                         pairedDevice("2", "Adam"),
                                         pairedDevice("3", "Old Phone", true),
                                         pairedDevice("4", "Not Registered"),
                                         pairedDevice("5", "adam"),
                                         pairedDevice("6", "Adam")};
  // Order and wording come from different places. Names are sorted by plain comparison, where Z
  // (0x5A) comes before a (0x61), so Zoe precedes adam. The locale just joins the sorted names,
  // giving "und" for German while the sentence around it stays English.
  struct Case {
    std::set<std::string> registered;
    const char* locale;
    std::string text;
  } cases[] = {
      {{},
       "en_US",
       std::string(kLead) + "No paired iPhone has handoff notifications turned on yet. Connect from Quillmere on "
                            "iPhone to turn them on."},
      // A revoked device that still has a registration is left out.
      {{"3"},
       "en_US",
       std::string(kLead) + "No paired iPhone has handoff notifications turned on yet. Connect from Quillmere on "
                            "iPhone to turn them on."},
      {{"1"}, "en_US", std::string(kLead) + "Notifies: Zoe."},
      {{"1", "2", "3"}, "en_US", std::string(kLead) + "Notifies: Adam and Zoe."},
      // Plain comparison puts capitals first; equal names are each listed.
      {{"1", "2", "5", "6"}, "en_US", std::string(kLead) + "Notifies: Adam, Adam, Zoe, and adam."},
      {{"1", "2"}, "de_DE", std::string(kLead) + "Notifies: Adam und Zoe."},
  };
  for (const auto& c : cases) {
    const AppLocale locale(c.locale, apptest::kZone);
    // Two stages in one expression: the first picks and orders the devices, the second turns their
    // names into the sentence.
    EXPECT_EQ(handoffRecipientsText(handoffRecipientDevices(paired, c.registered), locale), c.text)
        << c.registered.size() << " " << c.locale;
  }
}

TEST(HostSettingsModelTest, PermissionRowsSayWhatIsNeeded) {
  // A row's colour goes with its state: green when allowed, orange when something is still needed.
  EXPECT_EQ(screenRecordingPermissionRow(true), (PermissionRowState{"Screen Recording", "Allowed", NamedColor::green}));
  EXPECT_EQ(screenRecordingPermissionRow(false),
            (PermissionRowState{"Screen Recording", "Needed", NamedColor::orange}));
  EXPECT_EQ(accessibilityPermissionRow(true), (PermissionRowState{"Accessibility", "Allowed", NamedColor::green}));
  EXPECT_EQ(accessibilityPermissionRow(false),
            (PermissionRowState{"Accessibility", "Needed for input", NamedColor::orange}));
  // Input works; only the accessibility bus is missing.
  EXPECT_EQ(accessibilityPermissionRow(false, true),
            (PermissionRowState{"Accessibility", "Needed for menus", NamedColor::orange}));
  // An explanation is optional. The two panes the host asks about have one, and another pane name
  // gives none.
  EXPECT_TRUE(privacySettingsExplanation(kScreenCapturePrivacyPane));
  EXPECT_TRUE(privacySettingsExplanation(kAccessibilityPrivacyPane));
  EXPECT_FALSE(privacySettingsExplanation("Privacy_Camera"));
}

// Members are built in the order declared and destroyed in reverse. The scheduler has to come
// first, since the main executor is taken from it, and the settings store and coordinator are in
// turn given that executor.
class HostSettingsStateTest : public ::testing::Test {
 protected:
  // The coordinator is created through onMain, so its constructor runs on the executor it is
  // handed. The constructor body runs after the members are set up, which is why folder and
  // scheduler can be used here.
  HostSettingsStateTest() {
    apptest::onMain(scheduler, *main, [&] {
      coordinator = std::make_unique<apptest::FakeHostCoordinator>(*main, scheduler.clock(), folder.path);
    });
  }
  // Destroys the coordinator on the main executor as well. Left to the member's own destructor, it
  // would go away outside that executor.
  ~HostSettingsStateTest() override {
    apptest::onMain(scheduler, *main, [&] { coordinator.reset(); });
  }

  HostSettingsState state() { return state(launchAtLogin); }
  // Takes a fresh snapshot on the main executor and returns it by value, so an earlier result
  // stays unchanged when a test alters the settings. The login item and the tray are parameters
  // because some tests replace them.
  HostSettingsState state(const LaunchAtLogin& item, bool trayAvailable = true) {
    return apptest::onMain(scheduler, *main, [&] {
      return hostSettingsState(settings, *coordinator, item, launchState, apptest::englishUS(), trayAvailable);
    });
  }

  VirtualScheduler scheduler;
  std::shared_ptr<Executor> main = scheduler.mainQueue();
  test::TempFolder folder;
  MemorySettingsStore settings{main};
  std::unique_ptr<apptest::FakeHostCoordinator> coordinator;
  // The autostart folder lies inside the temporary folder, so switching the login item on in a
  // test leaves the real user's autostart entries alone.
  LaunchAtLogin launchAtLogin{
      {folder.path / "autostart", "/usr/bin/quillmere-host", {}, "com.brevon7.quillmere", "Quillmere Host"}};
  LaunchAtLoginState launchState;
};

TEST_F(HostSettingsStateTest, AFreshAccountShowsTheDefaults) {
  // Nothing has been stored yet, so these are the defaults a new user sees. Changing a default in
  // the settings code has to be matched here.
  auto shown = state();
  EXPECT_TRUE(shown.showInMenuBar);
  EXPECT_FALSE(shown.showInDock);
  EXPECT_TRUE(shown.preventMacSleep);
  EXPECT_EQ(shown.idleTimeoutMinutes, 5);
  EXPECT_TRUE(shown.showDesktopWallpaper);
  EXPECT_TRUE(shown.restoreWindowSizesOnDisconnect);
  EXPECT_TRUE(shown.applyRememberedWindowSizes);
  EXPECT_TRUE(shown.awayHandoffEnabled);
  EXPECT_TRUE(shown.shortcutRowEnabled);
  EXPECT_TRUE(shown.allowRemoteUnlock);
  EXPECT_FALSE(shown.launchAtLogin);
  EXPECT_TRUE(shown.launchAtLoginToggleEnabled);
  EXPECT_EQ(shown.launchAtLoginDetail, "Starts the Quillmere host when you sign in.");
  EXPECT_EQ(shown.launchAtLoginDetailColor, NamedColor::secondary);
}

// The two boxes show where the host is reachable now: without a system tray there is no tray icon
// and the window stays in the taskbar, whatever the settings ask, and the boxes say why they are
// locked.
TEST_F(HostSettingsStateTest, TheTrayAndTaskbarBoxesShowWhatIsInForce) {
  const std::string noTray = "This desktop has no system tray, so Quillmere Host stays in the taskbar.";
  // Separates what is stored, which may be nothing, from what the boxes show and whether they can
  // be changed.
  struct Case {
    const char* name;
    bool trayAvailable;
    std::optional<bool> showInMenuBar;  // stored; none: never set
    std::optional<bool> showInDock;
    bool trayShown;
    bool taskbarShown;
    MenuBarAndDockEnablement enablement;
    bool note;
  } cases[] = {
      {"fresh, with a tray", true, std::nullopt, std::nullopt, true, false, {false, true}, false},
      {"fresh, without a tray", false, std::nullopt, std::nullopt, false, true, {false, false}, true},
      {"both on, without a tray", false, true, true, false, true, {false, false}, true},
      {"tray off, with a tray", true, false, true, false, true, {true, false}, false},
      {"both off by hand, with a tray", true, false, false, false, true, {true, false}, false},
      {"both on, with a tray", true, true, true, true, true, {true, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store lives through all cases. Removing both keys first makes an absent value mean never
    // set, rather than left over from the case before.
    settings.removeValue(settings::showInMenuBar);
    settings.removeValue(settings::showInDock);
    if (c.showInMenuBar) settings.setValue(settings::showInMenuBar, *c.showInMenuBar);
    if (c.showInDock) settings.setValue(settings::showInDock, *c.showInDock);
    auto shown = state(launchAtLogin, c.trayAvailable);
    EXPECT_EQ(shown.showInMenuBar, c.trayShown);
    EXPECT_EQ(shown.showInDock, c.taskbarShown);
    EXPECT_EQ(shown.menuBarAndDock, c.enablement);
    EXPECT_EQ(shown.noTrayNote, c.note ? std::optional<std::string>(noTray) : std::nullopt);
  }
}

TEST_F(HostSettingsStateTest, TheHotKeyProblemShowsOnlyWhileHandoffIsOn) {
  // The problem text stays set in the coordinator for the whole test, so its absence further down
  // comes from the handoff setting alone.
  coordinator->hotKeyProblem = "Ctrl+Alt+Super+H is already used by another app. Choose a different shortcut.";
  EXPECT_EQ(state().handoffProblem, coordinator->hotKeyProblem);
  settings.setValue(settings::awayHandoffEnabled, false);
  auto off = state();
  EXPECT_FALSE(off.handoffProblem);
  EXPECT_FALSE(off.shortcutRowEnabled);
  // A Boolean stored as text reads as on.
  settings.setValue(settings::awayHandoffEnabled, std::string("no"));
  EXPECT_TRUE(state().shortcutRowEnabled);
}

TEST_F(HostSettingsStateTest, AStoredTimeoutThePickerDoesNotOfferShowsAsTheOneInUse) {
  // The picker can show just the values it offers, so a stored 7 appears as 5, the default. Text
  // is not converted either: the string "10" also gives 5, although the number 10 is offered. Zero
  // is a proper choice and must not be taken for a missing value.
  const std::pair<SettingsValue, std::int64_t> cases[] = {{std::int64_t{0}, 0},
                                                          {std::int64_t{30}, 30},
                                                          {std::int64_t{7}, 5},
                                                          {std::string("10"), 5}};
  for (const auto& [stored, shown] : cases) {
    settings.setValue(settings::idleLiveViewTimeoutMinutes, stored);
    EXPECT_EQ(state().idleTimeoutMinutes, shown);
  }
}

TEST_F(HostSettingsStateTest, AFailedLoginItemChangeIsOrangeUntilOneSucceeds) {
  std::filesystem::create_directories(folder.path);
  // A regular file at this path keeps the login item's folder from being created there, so the
  // change below fails. The stream is a temporary and closes at the end of the statement, so the
  // file is complete before the update.
  std::ofstream(folder.path / "autostart") << "a file where the folder belongs";
  // launchState remembers the outcome of the last change, and that is where the next snapshot gets
  // the error text from.
  launchState.update(launchAtLogin, true);
  auto failed = state();
  EXPECT_FALSE(failed.launchAtLogin);
  EXPECT_EQ(failed.launchAtLoginDetailColor, NamedColor::orange);
  // rfind with position 0 tests for a prefix: it returns 0 when the text begins with it. The rest
  // is the cause of the failure and is left unchecked, as its wording can vary by system.
  EXPECT_EQ(failed.launchAtLoginDetail.rfind("The login item could not be changed: ", 0), 0u);

  // With the file out of the way the same call succeeds, and that success clears the remembered
  // error and its colour.
  std::filesystem::remove(folder.path / "autostart");
  launchState.update(launchAtLogin, true);
  auto done = state();
  EXPECT_TRUE(done.launchAtLogin);
  EXPECT_EQ(done.launchAtLoginDetailColor, NamedColor::secondary);
}

TEST_F(HostSettingsStateTest, ADevelopmentBuildCannotSwitchLaunchAtLogin) {
  // The program path lies inside the build folder given as the next value, and that marks it as a
  // development build. The toggle is then locked and the detail says why, without any change
  // having been tried.
  LaunchAtLogin development{{folder.path / "autostart", folder.path / "build" / "host", folder.path / "build",
                             "com.brevon7.quillmere", "Quillmere Host"}};
  auto shown = state(development);
  EXPECT_FALSE(shown.launchAtLoginToggleEnabled);
  EXPECT_FALSE(shown.launchAtLogin);
  EXPECT_EQ(shown.launchAtLoginDetail,
            "Unavailable for local development builds. Use an installed build to enable startup launch.");
}

}  // namespace
}  // namespace quillmere
