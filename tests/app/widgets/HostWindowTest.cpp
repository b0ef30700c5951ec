/*
 * Exercises the host's main window over a fake coordinator: its tabs, menu commands, pairing
 * sheet, keyboard focus and remembered size. Time and queued work are driven by a virtual
 * scheduler, so a test acts, runs the pending events and then looks at the widgets. Actions are
 * judged from both ends, by what the window shows and by what reached the coordinator's call log,
 * the settings or the callback counters. The pairing tests go as far as decoding the QR picture on
 * the screen and answering it with a simulated phone. Sizes are compared after fitting to the
 * current screen, since the window may not get what it asked for.
 */
#include "app/widgets/HostWindow.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>

#include <algorithm>
#include <memory>

#include "app/AppTestSupport.h"
#include "app/FakeHostCoordinator.h"
#include "app/widgets/PairingFlowWidget.h"
#include "app/widgets/WidgetTestSupport.h"
#include "host/HostSettings.h"
#include "platform/sim/MemorySettingsStore.h"
#include "support/TempFolder.h"
#include "support/TestPhone.h"

namespace quillmere {
namespace {

// Nothing is shown until a test calls open(). That leaves room to store settings or replace the
// coordinator first, and to see how the window starts from them.
class HostWindowTest : public ::testing::Test {
 protected:
  HostWindowTest() {
    // Qt needs an application object before a widget can be made, so this comes before anything
    // else in the body.
    apptest::application();
    coordinator = std::make_unique<apptest::FakeHostCoordinator>(executor, scheduler.clock(), folder.path);
  }
  ~HostWindowTest() override {
    // Destroyed here and not left to the members' own destruction, so that events left behind by
    // the window run while the coordinator and executor still exist.
    window.reset();
    apptest::processEvents();
  }

  // Replaces an earlier window if there is one, so a reference returned by a previous call must
  // not be used afterwards. The three callbacks just count, which separates what the window asks
  // for from what the application would do about it.
  HostWindow& open() {
    window = std::make_unique<HostWindow>(
        HostWindow::Environment{.coordinator = *coordinator,
                                .mainExecutor = executor,
                                .clock = scheduler.clock(),
                                .settings = settings,
                                .locale = apptest::englishUS(),
                                .openPairingWindow = [this] { ++pairingWindowOpened; },
                                .logFindRequested = [this] { ++findRequests; },
                                .logClearRequested = [this] { ++clearRequests; }});
    window->show();
    apptest::processEvents();
    return *window;
  }
  // What `wanted` becomes on the screen the window shows on, with its frame: the whole of it at
  // scale 1, less at 1.5x.
  QSize fitted(QSize wanted) const {
    // The frame is what the window manager adds around the contents. It can be measured once the
    // window is showing, so call this after open().
    const QSize frame = window->frameGeometry().size() - window->size();
    return HostWindow::fittedToScreen(wanted, HostWindow::countedFrame(frame, window->devicePixelRatioF()),
                                      window->screen()->availableGeometry().size())
        .size;
  }
  // By its text without the mnemonic's mark.
  QAction* action(const QString& title) {
    for (auto* menu : window->menuBar()->findChildren<QMenu*>()) {
      for (auto* entry : menu->actions()) {
        // Removes the ampersands before comparing, so "&Refresh" matches "Refresh" and a test need
        // not know which letter is the mnemonic. An unknown title gives null.
        if (QString(entry->text()).remove(QLatin1Char('&')) == title) return entry;
      }
    }
    return nullptr;
  }

  VirtualScheduler scheduler;
  apptest::VirtualTimeQtExecutor executor{scheduler};
  // The store wants a shared pointer, but the executor is a member of this fixture. The deleter
  // that does nothing keeps the pointer from destroying it, and declaring the executor first makes
  // it outlive the store.
  MemorySettingsStore settings{std::shared_ptr<Executor>(&executor, [](Executor*) {})};
  test::TempFolder folder;
  std::unique_ptr<apptest::FakeHostCoordinator> coordinator;
  // Declared after the coordinator it refers to, so it would be destroyed first in any case.
  std::unique_ptr<HostWindow> window;
  int pairingWindowOpened = 0;
  int findRequests = 0;
  int clearRequests = 0;
};

TEST_F(HostWindowTest, FrameTabsAndRefreshOnAppearing) {
  auto& shown = open();
  EXPECT_EQ(shown.windowTitle(), "Quillmere Host");
  EXPECT_EQ(shown.minimumSize(), QSize(980, 640));
  EXPECT_EQ(shown.size(), fitted(QSize(1080, 720)));
  auto* tabs = shown.tabs();
  ASSERT_EQ(tabs->count(), 4);
  EXPECT_EQ(tabs->tabText(0), "Connect");
  EXPECT_EQ(tabs->tabText(1), "Paired Devices");
  EXPECT_EQ(tabs->tabText(2), "Sessions");
  EXPECT_EQ(tabs->tabText(3), "Log");
  // The whole log is compared: appearing causes one refresh and does not ask for a pairing code.
  EXPECT_EQ(coordinator->calls, std::vector<std::string>{"refresh"});
  apptest::screenshot(shown, "host-connect");
}

TEST_F(HostWindowTest, TheStoredTabIsShownAndAnUnknownOneStaysStored) {
  // The stored names are case sensitive. "Log" is not the known "log", so the first tab shows
  // instead of index 3, and merely opening the window must not overwrite the value. The user's own
  // tab change below does.
  settings.setValue(settings::selectedHostTab, std::string("Log"));
  auto& shown = open();
  EXPECT_EQ(shown.tabs()->currentIndex(), 0);
  EXPECT_EQ(settings.valueOf<std::string>(settings::selectedHostTab), "Log");

  shown.tabs()->setCurrentIndex(2);
  EXPECT_EQ(settings.valueOf<std::string>(settings::selectedHostTab), "sessions");

  // Another writer of the setting switches the open window.
  settings.setValue(settings::selectedHostTab, std::string("pairedDevices"));
  apptest::processEvents();
  EXPECT_EQ(shown.tabs()->currentIndex(), 1);
  apptest::screenshot(shown, "host-paired-devices-empty");
}

TEST_F(HostWindowTest, MenuCommandsAndTheirShortcuts) {
  open();
  // An entry without a shortcut is written as an empty string, which is what an empty key sequence
  // gives as text.
  struct Case {
    const char* title;
    const char* shortcut;
  } cases[] = {{"Pair Device...", "Ctrl+P"},
               {"Quit Quillmere", "Ctrl+Q"},
               {"Refresh", "Ctrl+R"},
               {"Find in Log", "Ctrl+F"},
               {"Clear Log...", ""}};
  for (const auto& c : cases) {
    auto* entry = action(QString::fromLatin1(c.title));
    ASSERT_TRUE(entry) << c.title;
    EXPECT_EQ(entry->shortcut().toString(), QString::fromLatin1(c.shortcut)) << c.title;
  }

  // The pairing window asks for the code: an open one keeps the code it shows while it is valid.
  coordinator->calls.clear();
  action(QStringLiteral("Pair Device..."))->trigger();
  // The menu command goes to the callback and makes no call on the coordinator itself.
  EXPECT_EQ(coordinator->calls, std::vector<std::string>{});
  EXPECT_EQ(pairingWindowOpened, 1);

  // Minimised on purpose: "Find in Log" has to bring the window back, switch to the Log tab and
  // store that choice before the search request is of use.
  window->showMinimized();
  action(QStringLiteral("Find in Log"))->trigger();
  EXPECT_EQ(settings.valueOf<std::string>(settings::selectedHostTab), "log");
  EXPECT_EQ(window->tabs()->currentIndex(), 3);
  EXPECT_FALSE(window->isMinimized());
  EXPECT_EQ(findRequests, 1);
  action(QStringLiteral("Clear Log..."))->trigger();
  EXPECT_EQ(clearRequests, 1);
}

TEST_F(HostWindowTest, ThePairingSheetAsksForACodeFirstAndFollowsThePendingRequest) {
  auto& shown = open();
  coordinator->calls.clear();
  // Unlike the menu command, this shows the pairing inside the host window, as a sheet.
  shown.startPairing();
  apptest::processEvents();
  auto* sheet = shown.pairingSheet();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(coordinator->calls.front(), "createPairingCode");
  EXPECT_EQ(sheet->size(), QSize(560, 340));
  apptest::screenshot(shown, *sheet, "host-pairing-sheet");

  // Asked again while it shows, the sheet keeps the valid code on its screen.
  const auto link = coordinator->manager->activeOffer()->qrPayloadURLString().value();
  // The link was read before this second call. The same sheet, a single code request in the log
  // and a picture that still decodes to that link together show that the code was not replaced.
  shown.startPairing();
  apptest::processEvents();
  EXPECT_EQ(shown.pairingSheet(), sheet);
  EXPECT_EQ(std::count(coordinator->calls.begin(), coordinator->calls.end(), "createPairingCode"), 1);
  EXPECT_EQ(apptest::readQRCodesShownBy(*sheet->findChild<QLabel*>(QStringLiteral("qrTile"))),
            std::vector<std::string>{link});

  // A waiting request needs room for its card, so the sheet grows from 340 to 420 and goes back
  // once the request is answered.
  coordinator->receivePairingRequest({"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  apptest::processEvents();
  EXPECT_EQ(sheet->size(), QSize(560, 420));
  // The answer names the request by its number. Rejecting ends the request but not the pairing, so
  // the sheet stays and shows the code again.
  coordinator->rejectPendingPairing(coordinator->pendingRequestNumber());
  apptest::processEvents();
  EXPECT_EQ(sheet->size(), QSize(560, 340));

  // Cancelling ends the sheet, so the check asks the window for it again and leaves the old
  // pointer alone.
  sheet->findChild<PairingFlowWidget*>()->model().cancel();
  apptest::processEvents();
  EXPECT_FALSE(shown.pairingSheet());
}

TEST_F(HostWindowTest, APhonePairsWithTheCodeOnTheScreenOnceAllowed) {
  auto& shown = open();
  shown.startPairing();
  apptest::processEvents();
  auto* sheet = shown.pairingSheet();
  ASSERT_TRUE(sheet);
  auto* tile = sheet->findChild<QLabel*>(QStringLiteral("qrTile"));
  ASSERT_TRUE(tile);
  auto scanned = apptest::readQRCodesShownBy(*tile);
  ASSERT_EQ(scanned.size(), 1u);
  // The phone below uses the text decoded from the picture, so this comparison ties the pixels on
  // the screen to the offer the manager will check the request against.
  EXPECT_EQ(scanned.front(), coordinator->manager->activeOffer()->qrPayloadURLString().value());

  TestPhone phone({"PHONE-9", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  ASSERT_TRUE(phone.scan(scanned.front()));
  // No answer comes back at once: the request is held for the user, which the sheet shows by
  // growing.
  EXPECT_FALSE(
      coordinator->manager->handlePairingRequest(phone.pairingRequest(scheduler.clock().now()), "192.168.1.40:61000"));
  apptest::processEvents();
  EXPECT_EQ(sheet->size(), QSize(560, 420));
  apptest::screenshot(shown, *sheet, "host-pairing-request");

  // Allowing has three visible results: the sheet closes, the device tab gains one row and the
  // manager stores the phone under the identifier it sent.
  sheet->findChild<QPushButton*>(QStringLiteral("allowPairing"))->click();
  apptest::processEvents();
  EXPECT_FALSE(shown.pairingSheet());
  shown.tabs()->setCurrentIndex(1);
  apptest::processEvents();
  auto* list = shown.findChild<QListWidget*>(QStringLiteral("deviceList"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(coordinator->manager->pairedDevices().front().peerDeviceID, "PHONE-9");
  apptest::screenshot(shown, "host-paired-device");
}

// Someone who moves through the window with Tab sees where the keyboard is, on every tab.
TEST_F(HostWindowTest, EveryButtonOfEveryTabShowsTheKeyboardFocus) {
  // Replaced before open(), because the window keeps a reference to the coordinator it is given.
  // The device is there so that the Paired Devices tab has a row with its buttons to check.
  coordinator =
      std::make_unique<apptest::FakeHostCoordinator>(executor, scheduler.clock(), folder.path,
                                                     std::vector{apptest::pairedDevice("D1", "Ada's iPhone")});
  auto& shown = open();
  for (int tab = 0; tab < shown.tabs()->count(); ++tab) {
    shown.tabs()->setCurrentIndex(tab);
    apptest::processEvents();
    // The helper returns the offending buttons, so a failure prints them along with the tab's
    // index.
    EXPECT_EQ(apptest::buttonsWithoutVisibleFocus(*shown.tabs()->currentWidget()), std::vector<std::string>{}) << tab;
  }
}

// A small screen, or one at 1.5 times, holds the whole window with its frame, even where the
// default or the remembered size and the minimum size are larger.
TEST(HostWindowFitTest, TheWindowAndItsFrameStayInsideTheAvailableScreen) {
  // A frame that adds 30 to the height and nothing to the width, which keeps the sums in the table
  // easy to follow.
  const QSize titleBar(0, 30);
  // The frame is taken off the available size, then both the size and the minimum are held to what
  // is left. In the second case 690 - 30 leaves 660, so 720 becomes 660 while the minimum of 640
  // still fits. In the third, 490 - 30 leaves 460 and the width 910, below the usual minimum, so
  // the minimum shrinks to 910 by 460 as well.
  struct Case {
    const char* name;
    QSize wanted;
    QSize available;
    HostWindow::FittedSize fitted;
  } cases[] = {
      {"default on a large screen", {1080, 720}, {1920, 1050}, {{1080, 720}, {980, 640}}},
      {"default at 1.5x of 1920x1080 with a panel", {1080, 720}, {1280, 690}, {{1080, 660}, {980, 640}}},
      {"remembered at 1.5x of 1366x768", {1200, 800}, {910, 490}, {{910, 460}, {910, 460}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HostWindow::fittedToScreen(c.wanted, titleBar, c.available), c.fitted) << c.name;
}

TEST_F(HostWindowTest, TheFrameIsRememberedAcrossWindows) {
  auto& shown = open();
  shown.resize(1200, 800);
  shown.close();
  // Ends the first window completely before the stored frame is read, so the size of the second
  // one can come from nowhere but the settings. The earlier reference is dead from here on.
  window.reset();
  ASSERT_TRUE(settings.valueOf<Bytes>(HostWindow::kFrameAutosaveName).has_value());
  auto& again = open();
  // Fitted first, because a screen smaller than 1200 by 800 plus the frame gives back less than
  // was saved.
  EXPECT_EQ(again.size(), fitted(QSize(1200, 800)));
}

}  // namespace
}  // namespace quillmere
