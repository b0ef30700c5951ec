/*
 * Drives the connect tab of a real host window against a fake coordinator, then checks the labels,
 * rows, clipboard contents and painted pixels that result. A test first writes the coordinator's
 * value fields and then opens the window, which reads them. Fields changed later reach the widgets
 * by publish(), which announces the change and lets Qt deliver its events. Executor and clock both
 * come from one virtual scheduler, so no test waits on real time. The symbol test opens no window:
 * it builds the row data straight from the coordinator.
 */
#include "app/widgets/ConnectPane.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTabWidget>

#include <cmath>
#include <map>
#include <memory>

#include "app/AppTestSupport.h"
#include "app/CurrentActivity.h"
#include "app/FakeCoordinatorTest.h"
#include "app/FakeHostCoordinator.h"
#include "app/HostMenuBarMenu.h"
#include "app/RecordingAnalyticsClient.h"
#include "app/SymbolCatalog.h"
#include "app/widgets/CurrentMirrorPanel.h"
#include "app/widgets/HostWindow.h"
#include "app/widgets/WidgetSupport.h"
#include "app/widgets/WidgetTestSupport.h"
#include "host/HostSettings.h"
#include "platform/sim/MemorySettingsStore.h"
#include "support/TempFolder.h"

namespace quillmere {
namespace {

using Kind = HostConnectionHint::Kind;

// A picture of one colour with a block of another in its middle.
Image picture(int width, int height, QColor background, QColor block) {
  // Four bytes a pixel. The cast comes first so that the whole product is computed as size_t and
  // not as int.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Integer thirds with strict bounds: for 640 by 360 the block covers x 214 to 425 and y 121
      // to 239. The centre (320, 180) therefore has the block's colour and the outer third on each
      // side the background's, which the colour checks below depend on.
      bool inBlock = x > width / 3 && x < 2 * width / 3 && y > height / 3 && y < 2 * height / 3;
      QColor color = inBlock ? block : background;
      auto* pixel = &bytes[(static_cast<std::size_t>(y) * width + x) * 4];
      // Blue comes first and alpha last, the order makeBGRA takes; swapping red and blue here
      // would fail the colour checks. Alpha is full, so nothing beneath the picture shows through.
      pixel[0] = static_cast<std::uint8_t>(color.blue());
      pixel[1] = static_cast<std::uint8_t>(color.green());
      pixel[2] = static_cast<std::uint8_t>(color.red());
      pixel[3] = 255;
    }
  }
  return Image::makeBGRA(width, height, std::move(bytes));
}

// The id is what ties a window to the stream: a test puts the same number in
// selectedWindowIDValue. The last argument is the same for every window, so windows differ by id,
// application name and title.
MirrorWindow window(std::uint32_t id, std::string applicationName, std::string title) {
  return apptest::mirrorWindow(id, std::move(applicationName), std::move(title), {120, 80, 1440, 900});
}

// Owns the fakes and the window that refers to them. Tests change the coordinator's fields freely,
// but the window must not outlive the coordinator, settings, executor or analytics it was given.
class ConnectPaneTest : public ::testing::Test {
 protected:
  // Starts from the state where nothing is wrong: both permissions granted, the server online
  // without clients, and one hint of each kind used here. A test then overrides just the fields it
  // is about.
  ConnectPaneTest() {
    // Qt needs its application object before the first widget is made, so this precedes everything
    // else.
    apptest::application();
    coordinator = std::make_unique<apptest::FakeHostCoordinator>(executor, scheduler.clock(), folder.path);
    coordinator->permissionsValue = {true, true};
    coordinator->frameServerStatusValue = FrameServerStatus::online(58224, {});
    coordinator->hints = {{Kind::localNetwork, "192.168.1.20", 58224, "wlan0", "Wi-Fi"},
                          {Kind::tailscale, "100.64.0.7", 58224, "tailscale0", std::nullopt},
                          {Kind::hostname, "studio.local", 58224, std::nullopt, std::nullopt},
                          {Kind::otherNetwork, "10.8.0.2", 58224, "tun0", std::nullopt}};
  }
  // The window goes first, and the events still queued are delivered while the coordinator and the
  // other fakes are alive.
  ~ConnectPaneTest() override {
    window_.reset();
    apptest::processEvents();
  }

  // Makes the window from the coordinator's present state and returns its pane. The window owns
  // the pane, so the reference is good until window_ is reset or open() is called again. Showing
  // the window matters: isVisible() is false for a child as long as its window is hidden.
  ConnectPane& open() {
    window_ = std::make_unique<HostWindow>(HostWindow::Environment{.coordinator = *coordinator,
                                                                   .mainExecutor = executor,
                                                                   .clock = scheduler.clock(),
                                                                   .settings = settings,
                                                                   .locale = apptest::englishUS(),
                                                                   .openPairingWindow = {},
                                                                   .logFindRequested = {},
                                                                   .logClearRequested = {},
                                                                   .openSettingsWindow = {},
                                                                   .analytics = &analytics});
    window_->show();
    apptest::processEvents();
    return *window_->connectPane();
  }
  // The coordinator published a change.
  void publish() {
    // Processing events after the announcement lets queued updates and repaints finish before the
    // test looks at the widgets.
    coordinator->announce();
    apptest::processEvents();
  }
  // Finds the label by its object name anywhere in the window. The name must belong to a QLabel
  // there, since the result is used directly.
  QString text(const char* name) { return window_->findChild<QLabel*>(QString::fromLatin1(name))->text(); }

  // The order of these fields counts: the executor refers to the scheduler, and the settings store
  // to the executor. Members are destroyed in reverse, so each goes before what it refers to, and
  // window_, declared last, goes first.
  VirtualScheduler scheduler;
  apptest::VirtualTimeQtExecutor executor{scheduler};
  // The store wants a shared pointer, but the executor is a plain member of the fixture. The empty
  // deleter keeps the store from deleting it.
  MemorySettingsStore settings{std::shared_ptr<Executor>(&executor, [](Executor*) {})};
  test::TempFolder folder;
  apptest::RecordingAnalyticsClient analytics;
  std::unique_ptr<apptest::FakeHostCoordinator> coordinator;
  std::unique_ptr<HostWindow> window_;
};

TEST_F(ConnectPaneTest, ReadyForDevicesWithItsAddresses) {
  auto& pane = open();
  EXPECT_EQ(window_->tabs()->currentWidget(), &pane);
  EXPECT_EQ(text("headline"), "Ready for Devices");
  EXPECT_FALSE(pane.permissionSummary()->isVisible());
  // Four hints give three rows: the one of kind otherNetwork gets none.
  ASSERT_EQ(pane.hintRows().size(), 3u);
  EXPECT_EQ(pane.hintRows()[0]->findChild<QLabel*>(QStringLiteral("hintAddress"))->text(), "192.168.1.20:58224");
  // The address is part of the accessible name, so a screen reader can tell the copy buttons of
  // the rows apart.
  EXPECT_EQ(pane.hintRows()[0]->copyButton()->accessibleName(), "Copy address 192.168.1.20:58224");
  EXPECT_FALSE(window_->findChild<QLabel*>(QStringLiteral("noAddresses"))->isVisible());
  apptest::screenshot(*window_, "connect-ready");

  // With an otherNetwork hint alone the list is empty although a hint exists, so the noAddresses
  // label has to follow the rows shown and not the number of hints.
  coordinator->hints = {{Kind::otherNetwork, "10.8.0.2", 58224, "tun0", std::nullopt}};
  publish();
  EXPECT_TRUE(pane.hintRows().empty());
  EXPECT_TRUE(window_->findChild<QLabel*>(QStringLiteral("noAddresses"))->isVisible());
}

TEST_F(ConnectPaneTest, CopyingAnAddressLeavesExactlyHostAndPort) {
  auto& pane = open();
  // Puts other text on the clipboard first, so that an address left from before cannot make the
  // test pass.
  QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
  pane.hintRows()[0]->copyButton()->click();
  const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->text(), "192.168.1.20:58224");
  // Plain text must be the single format offered; a rich text version beside it could paste with
  // styling.
  EXPECT_EQ(copied->formats(), QStringList{QStringLiteral("text/plain")});
}

TEST_F(ConnectPaneTest, ALiveStreamShowsItsWindowAndPicture) {
  // The window's id and the selected id must agree for the panel to find the application name,
  // here "Editor", that the availability text uses.
  coordinator->windowsValue = {window(7, "Editor", "notes.txt")};
  coordinator->selectedWindowIDValue = 7;
  coordinator->streamStatusValue = LiveStreamStatus::starting("notes.txt");
  coordinator->frameServerStatusValue = FrameServerStatus::online(58224, {{"c1", "Ada's iPhone", "iphone"}});
  auto& pane = open();
  auto* panel = pane.currentMirrorPanel();
  EXPECT_EQ(text("headline"), "Ada's iPhone Connected");
  EXPECT_EQ(text("availability"), "Editor is available on connected devices.");
  EXPECT_EQ(panel->statusRow()->row().title, "Starting Live View");
  EXPECT_TRUE(panel->preview()->picture().isNull());
  apptest::screenshot(*window_, "connect-starting");

  // A picture much wider than the panel: fitted inside with its proportions.
  coordinator->streamStatusValue = LiveStreamStatus::live("notes.txt");
  // 1800 by 450 is a ratio of 4.0. The width is the tighter limit, so the picture reaches the 10
  // pixel margin on the left and right and keeps its proportions in height.
  coordinator->liveFrameValue = picture(1800, 450, QColor(40, 90, 200), QColor(250, 170, 30));
  coordinator->applicationIcon = picture(64, 64, QColor(120, 60, 200), QColor(255, 255, 255));
  publish();
  const auto* shown = &panel->preview()->picture();
  ASSERT_FALSE(shown->isNull());
  auto target = panel->preview()->pictureRect();
  EXPECT_NEAR(target.width() / target.height(), 4.0, 0.01);
  EXPECT_NEAR(target.left(), 10, 0.01);
  EXPECT_NEAR(target.right(), panel->preview()->width() - 10, 0.01);
  QImage grabbed = panel->preview()->grab().toImage();
  EXPECT_EQ(apptest::colorAt(grabbed, target.center()), QColor(250, 170, 30));
  // Five pixels in from the left edge is still background, because the block begins only after a
  // third of the picture's width.
  EXPECT_EQ(apptest::colorAt(grabbed, QPointF(target.left() + 5, target.center().y())), QColor(40, 90, 200));
  EXPECT_EQ(panel->statusRow()->row().title, "Live");
  apptest::screenshot(*window_, "connect-live");

  // The same picture again is not converted again; a new one is.
  auto cacheKey = panel->preview()->picture().cacheKey();
  publish();
  EXPECT_EQ(panel->preview()->picture().cacheKey(), cacheKey);
  // Same size and background, with just the block's colour changed: a comparison by size alone
  // would miss this picture.
  coordinator->liveFrameValue = picture(1800, 450, QColor(40, 90, 200), QColor(20, 200, 60));
  publish();
  EXPECT_NE(panel->preview()->picture().cacheKey(), cacheKey);

  // Stopped: the picture is cleared and the panel idle.
  coordinator->streamStatusValue = LiveStreamStatus::idle();
  coordinator->liveFrameValue.reset();
  publish();
  EXPECT_TRUE(panel->preview()->picture().isNull());
  EXPECT_EQ(panel->findChild<QLabel*>(QStringLiteral("activityTitle"))->text(), "No App Selected");
}

// The preview shows the coordinator's picture without copying it, and holds it for as long as it
// shows it: the coordinator may let go of a picture before the panel takes the next.
TEST_F(ConnectPaneTest, ThePreviewKeepsTheFrameItShowsWithoutCopyingIt) {
  coordinator->windowsValue = {window(7, "Editor", "notes.txt")};
  coordinator->selectedWindowIDValue = 7;
  coordinator->streamStatusValue = LiveStreamStatus::live("notes.txt");
  coordinator->liveFrameValue = picture(640, 360, QColor(40, 90, 200), QColor(250, 170, 30));
  // Remembers where the coordinator's pixels lie. Should the preview copy them, its own address
  // would differ.
  const std::uint8_t* pixels = coordinator->liveFrameValue->pixels->data();
  auto& pane = open();
  auto* preview = pane.currentMirrorPanel()->preview();
  // constBits() and not bits(): the latter may detach the image, which copies the pixels and
  // changes the address.
  EXPECT_EQ(preview->picture().constBits(), pixels);

  // Let go without publish(), so the preview is not told. The grab below paints again and needs
  // the pixels, which exist now only if the preview shares their ownership.
  coordinator->liveFrameValue.reset();
  QImage grabbed = preview->grab().toImage();
  EXPECT_EQ(apptest::colorAt(grabbed, preview->pictureRect().center()), QColor(250, 170, 30));
}

// The preview tells the coordinator the room it has in pixels, and draws a picture made for that
// room pixel for pixel, even where centring it would put it half a pixel off: one-pixel columns
// come through unblurred.
TEST_F(ConnectPaneTest, APictureMadeForThePreviewsRoomIsDrawnPixelForPixel) {
  coordinator->windowsValue = {window(7, "Editor", "notes.txt")};
  coordinator->selectedWindowIDValue = 7;
  coordinator->streamStatusValue = LiveStreamStatus::live("notes.txt");
  auto& pane = open();
  auto* preview = pane.currentMirrorPanel()->preview();
  // Renders the preview once before the room it reported is read.
  preview->grab();
  const qreal ratio = preview->devicePixelRatioF();
  const auto [roomWidth, roomHeight] = coordinator->livePreviewRoom;
  // The margin is 10 logical pixels on each side and is taken off before scaling. A preview 400
  // wide at a ratio of 1.5 has room for (400 - 20) * 1.5 = 570 device pixels.
  EXPECT_EQ(roomWidth, int((preview->width() - 20) * ratio));
  EXPECT_EQ(roomHeight, int((preview->height() - 20) * ratio));

  // One pixel narrower than the room, so that centring it leaves half a pixel on each side.
  const int width = roomWidth - 1;
  const int height = roomHeight;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t pixel = 0; pixel < bytes.size() / 4; ++pixel) {
    // The remainder by width gives the column, so every row starts white and alternates with
    // black. Without it an odd width would shift the pattern from one row to the next.
    const std::uint8_t shade = (pixel % static_cast<std::size_t>(width)) % 2 == 0 ? 255 : 0;
    bytes[pixel * 4] = bytes[pixel * 4 + 1] = bytes[pixel * 4 + 2] = shade;
    bytes[pixel * 4 + 3] = 255;
  }
  coordinator->liveFrameValue = Image::makeBGRA(width, height, std::move(bytes));
  publish();
  QImage grabbed = preview->grab().toImage();
  const QRectF target = preview->pictureRect();
  // pictureRect() is in logical pixels and the grabbed image in device pixels, hence the ratio.
  // Rounding gives the whole column at which the picture should start.
  const int left = int(std::round(target.x() * ratio));
  const int row = int((target.y() + target.height() / 2) * ratio);
  int wrong = 0;
  // Checks the middle half of one row. Blurring would turn the columns grey and a shift by one
  // column would swap black and white; either way the count rises. Green stands for all three
  // colours, which are equal here.
  for (int x = width / 4; x < width * 3 / 4; ++x) {
    const int expected = x % 2 == 0 ? 255 : 0;
    if (grabbed.pixelColor(left + x, row).green() != expected) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

// While streaming, a new picture of the same size repaints the picture alone: repainting the panel
// beneath it would draw the panel's frame again several times a second.
TEST_F(ConnectPaneTest, ANewPictureRepaintsOnlyThePicture) {
  coordinator->windowsValue = {window(7, "Editor", "notes.txt")};
  coordinator->selectedWindowIDValue = 7;
  coordinator->streamStatusValue = LiveStreamStatus::live("notes.txt");
  coordinator->liveFrameValue = picture(640, 360, QColor(40, 90, 200), QColor(250, 170, 30));
  auto& pane = open();
  auto* panel = pane.currentMirrorPanel();
  auto* pictureView = panel->findChild<QWidget*>(QStringLiteral("previewPicture"));
  ASSERT_TRUE(pictureView);

  struct PaintCounter : QObject {
    std::map<QObject*, int> paints;
    bool eventFilter(QObject* watched, QEvent* event) override {
      // Counts the paint event and returns false, so that the widget still receives it and paints
      // as usual.
      if (event->type() == QEvent::Paint) ++paints[watched];
      return false;
    }
  } counter;
  // Installed after open(), so the first paints of the new window are not counted.
  for (QObject* watched : std::initializer_list<QObject*>{panel, panel->preview(), pictureView}) {
    watched->installEventFilter(&counter);
  }
  coordinator->liveFrameValue = picture(640, 360, QColor(40, 90, 200), QColor(20, 200, 60));
  publish();
  EXPECT_GE(counter.paints[pictureView], 1);
  // Indexing the map gives 0 for a widget that was never painted, so no entry has to exist.
  EXPECT_EQ(counter.paints[panel], 0);
  EXPECT_EQ(counter.paints[panel->preview()], 0);
  // Grabbing paints the widgets too, so it has to come after the counts are checked.
  QImage grabbed = panel->preview()->grab().toImage();
  EXPECT_EQ(apptest::colorAt(grabbed, panel->preview()->pictureRect().center()), QColor(20, 200, 60));
}

TEST_F(ConnectPaneTest, AFailedServerWithClientsGoneAndAFailedStream) {
  coordinator->frameServerStatusValue = FrameServerStatus::failed(
      "The port 58224 is already in use by another program.");
  // Server and stream fail together, and the panel's status row reports the stream's failure. The
  // screenshot records how the rest of the tab looks without any address.
  coordinator->streamStatusValue = LiveStreamStatus::failed("The window was closed.");
  coordinator->hints.clear();
  auto& pane = open();
  EXPECT_EQ(pane.currentMirrorPanel()->statusRow()->row().title, "Live View Failed");
  apptest::screenshot(*window_, "connect-failed");
}

// Input works without an accessibility bus: the tab says what works and what needs the bus, and
// the explanation says the same.
TEST_F(ConnectPaneTest, WithoutTheAccessibilityBusTheTabSaysWhatWorks) {
  // The second permission is missing, yet input is granted, so the headline stays "Ready for
  // Devices" while the permission summary is still shown.
  coordinator->permissionsValue = {true, false};
  coordinator->inputGrantedValue = true;
  auto& pane = open();
  EXPECT_EQ(text("headline"), "Ready for Devices");
  ASSERT_TRUE(pane.permissionSummary()->isVisible());
  apptest::screenshot(*window_, "connect-no-accessibility-bus");
  // The second permission keeps index 1 even though the first one is granted.
  pane.permissionSummary()->button(1)->click();
  apptest::processEvents();
  ASSERT_TRUE(pane.openExplanation());
  EXPECT_TRUE(
      pane.openExplanation()->informativeText().contains(QStringLiteral("taps, typing, resizing and streaming work")));
  apptest::screenshot(*pane.openExplanation(), "connect-accessibility-bus-explained");
}

TEST_F(ConnectPaneTest, MissingPermissionsAskAndExplain) {
  coordinator->permissionsValue = {false, false};
  coordinator->frameServerStatusValue = FrameServerStatus::online(58224, {{"c1", "Ada's iPhone", "iphone"},
                                                                          {"c2", "Bo's iPad", "ipad"},
                                                                          {"c3", "Cy", "iphone"}});
  auto& pane = open();
  // Missing permissions outrank the three connected devices in the headline; the count appears at
  // the end of the test, once both are granted.
  EXPECT_EQ(text("headline"), "Setup Needed");
  ASSERT_TRUE(pane.permissionSummary()->isVisible());
  apptest::screenshot(*window_, "connect-permissions");

  auto* allow = pane.permissionSummary()->button(0);
  EXPECT_EQ(allow->text(), "Allow");
  allow->click();
  apptest::processEvents();
  // One click does three things: it records one analytics event, has the coordinator refresh its
  // permissions, and opens an explanation.
  ASSERT_EQ(analytics.events.size(), 1u);
  EXPECT_EQ(analytics.events.front().name, "screen_recording_permission_requested");
  EXPECT_EQ(coordinator->calls.back(), "refreshPermissions");
  ASSERT_TRUE(pane.openExplanation());
  EXPECT_TRUE(pane.openExplanation()->informativeText().contains(QStringLiteral("Composite")));
  // Closed before the next button is pressed, so that the explanation found afterwards is the one
  // that button opened.
  pane.openExplanation()->close();
  apptest::processEvents();

  // Set while the window is already open, so the explanation has to look at the desktop when it is
  // asked for. The value is a list separated by colons, with GNOME as its second entry.
  qputenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  pane.permissionSummary()->button(1)->click();
  apptest::processEvents();
  ASSERT_TRUE(pane.openExplanation());
  EXPECT_TRUE(pane.openExplanation()->informativeText().contains(QStringLiteral("org.gnome.desktop.interface")));
  // Still one event: explaining the second permission records none.
  EXPECT_EQ(analytics.events.size(), 1u);
  apptest::screenshot(*pane.openExplanation(), "connect-accessibility-explained");
  // The environment belongs to the whole process, so a value left here would reach the tests that
  // run later.
  qunsetenv("XDG_CURRENT_DESKTOP");

  coordinator->permissionsValue = {true, true};
  publish();
  EXPECT_FALSE(pane.permissionSummary()->isVisible());
  EXPECT_EQ(text("headline"), "3 Devices Connected");
}

TEST_F(ConnectPaneTest, OutsideTextStaysPlain) {
  // Application name, window title, stream title and device name all come from outside and carry
  // markup here. QLabel's default format guesses whether text is rich, and would take such names
  // for HTML.
  coordinator->windowsValue = {window(7, "<b>Editor</b>", "<img src=\"/etc/passwd\">")};
  coordinator->selectedWindowIDValue = 7;
  coordinator->streamStatusValue = LiveStreamStatus::live("<img src=\"/etc/passwd\">");
  coordinator->frameServerStatusValue = FrameServerStatus::online(58224, {{"c1", "<i>Eve</i>", "iphone"}});
  open();
  for (auto* label : window_->findChildren<QLabel*>()) {
    // Empty labels are skipped, as they have nothing to format.
    if (!label->text().isEmpty()) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
  }
  EXPECT_EQ(text("headline"), "<i>Eve</i> Connected");
}

// Every symbol these views name is shipped, so none falls back to the question mark.
TEST_F(ConnectPaneTest, EverySymbolIsShipped) {
  // These three names are listed by hand; the loops below collect the others from the data the
  // views are built from.
  std::vector<std::string> symbols{"stop.circle", "doc.on.doc", "qrcode.viewfinder"};
  coordinator->windowsValue = {window(7, "Editor", "notes.txt")};
  coordinator->selectedWindowIDValue = 7;
  // Goes through 4 server states, 3 permission states and 4 stream states, 48 combinations, since
  // the symbols depend on the state. Repeated names are harmless and are merely checked again.
  for (const auto& server : {FrameServerStatus::online(1, {}), FrameServerStatus::online(1, {{"c", "n", "iphone"}}),
                             FrameServerStatus::failed("x"), FrameServerStatus::offline()}) {
    for (const auto& permissions :
         {HostPermissionState{true, true}, HostPermissionState{false, true}, HostPermissionState{true, false}}) {
      for (const auto& stream : {LiveStreamStatus::idle(), LiveStreamStatus::starting("a"), LiveStreamStatus::live("a"),
                                 LiveStreamStatus::failed("a")}) {
        coordinator->frameServerStatusValue = server;
        coordinator->permissionsValue = permissions;
        coordinator->streamStatusValue = stream;
        auto snapshot = connectPaneSnapshot(*coordinator);
        for (const auto* row :
             {&snapshot.serviceRow, &snapshot.devicesRow, &snapshot.permissionsRow, &snapshot.connectionServiceRow}) {
          symbols.push_back(row->systemImage);
        }
        for (const auto& row : snapshot.permissionRows) symbols.push_back(row.systemImage);
        for (const auto& row : snapshot.addresses) symbols.push_back(row.systemImage);
        for (const auto& item : hostMenuBarItems(*coordinator, false)) {
          // A menu item may have no symbol, and an empty name is not one to look up.
          if (!item.systemImage.empty()) symbols.push_back(item.systemImage);
        }
        auto shown = mirroredWindow(stream, coordinator->windowsValue, 7);
        symbols.push_back(liveViewStatusRow(stream).systemImage);
        symbols.push_back(emptyPreview(shown).systemImage);
        symbols.push_back(currentActivityHeader(shown, false).systemImage);
      }
    }
  }
  // The pane lists no address of this kind, so its symbol is asked for directly.
  symbols.push_back(connectionHintRow({Kind::otherNetwork, "h", 1, std::nullopt, std::nullopt}).systemImage);
  for (const auto& symbol : symbols) {
    // Two separate conditions: the catalog must know the name, and the icon file it maps to must
    // be among the program's Qt resources.
    EXPECT_TRUE(SymbolCatalog::knows(symbol)) << symbol;
    EXPECT_TRUE(
        QFile::exists(QStringLiteral(":/icons/") + qs(SymbolCatalog::iconName(symbol)) + QStringLiteral(".svg")))
        << symbol;
  }
}

// Someone who moves through the tab with Tab sees where the keyboard is, on every button.
TEST_F(ConnectPaneTest, EveryButtonShowsTheKeyboardFocus) {
  // With both permissions missing the summary is shown, so its buttons are checked along with the
  // copy buttons. Comparing with an empty list makes a failure print the buttons concerned.
  coordinator->permissionsValue = {false, false};
  auto& pane = open();
  EXPECT_EQ(apptest::buttonsWithoutVisibleFocus(pane), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillmere
