// The tray icon and the notices on a real X display with a tray host (trayer), under the test's own
// Xvfb and window manager.

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QApplication>
#include <QLineEdit>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QVBoxLayout>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/AppTestSupport.h"
#include "app/FakeCoordinatorTest.h"
#include "app/FakeHostCoordinator.h"
#include "app/widgets/ConnectPane.h"
#include "app/widgets/CurrentMirrorPanel.h"
#include "app/widgets/HostTrayIcon.h"
#include "app/widgets/HostWindow.h"
#include "app/widgets/SecurityAlertPanel.h"
#include "app/widgets/WidgetTestSupport.h"
#include "platform/linux/X11CaptureSource.h"
#include "platform/sim/MemorySettingsStore.h"
#include "support/Eventually.h"
#include "support/TempFolder.h"
#include "support/TrayHost.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Polls `done`, letting Qt run meanwhile, for at most ten seconds.
bool waitFor(const std::function<bool()>& done) {
  return test::eventually(done, {.meanwhile = [] { QApplication::processEvents(QEventLoop::AllEvents, 20); }});
}

bool isOverrideRedirect(const std::string& display, xcb_window_t window) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  bool unmanaged = false;
  if (!xcb_connection_has_error(connection)) {
    auto* attributes = xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window),
                                                       nullptr);
    unmanaged = attributes && attributes->override_redirect;
    std::free(attributes);
  }
  xcb_disconnect(connection);
  return unmanaged;
}

// The display, a tray host on its top edge, and one application on the X platform, for the whole
// test program. Null (with the reason in `problem`) when any of them cannot start.
struct TrayDesktop {
  static TrayDesktop* shared(std::string& problem) {
    static std::string why;
    static std::unique_ptr<TrayDesktop> desktop = [] {
      std::unique_ptr<TrayDesktop> made(new TrayDesktop);
      if (!made->start(why)) made.reset();
      return made;
    }();
    problem = why;
    return desktop.get();
  }
  bool start(std::string& problem) {
    auto* display = test::X11TestDisplay::shared();
    if (!display) {
      problem = test::X11TestDisplay::problem();
      return false;
    }
    name = display->name();
    trayHost = test::TrayHost::start(name, problem);
    if (!trayHost) return false;
    ::setenv("DISPLAY", name.c_str(), 1);
    qputenv("QT_QPA_PLATFORM", "xcb");
    static int argc = 1;
    static char programName[] = "app_desktop_tests";
    static char* argv[] = {programName, nullptr};
    // Kept for the life of the process, as the widget tests keep theirs.
    application = new QApplication(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    return true;
  }

  std::string name;
  std::unique_ptr<test::TrayHost> trayHost;
  QApplication* application = nullptr;
};

class TrayOnDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem;
    desktop = TrayDesktop::shared(problem);
    if (!desktop) GTEST_SKIP() << problem;
    coordinator = std::make_unique<apptest::FakeHostCoordinator>(executor, scheduler.clock(), folder.path);
    coordinator->frameServerStatusValue = FrameServerStatus::online(58224, {});
    alerts = std::make_unique<SecurityAlertPresenter>(
        SecurityAlertPresenter::Environment{.mainExecutor = executor, .settings = settings});
    tray = std::make_unique<HostTrayIcon>(HostTrayIcon::Environment{.coordinator = *coordinator,
                                                                    .mainExecutor = executor,
                                                                    .settings = settings,
                                                                    .perform = {},
                                                                    .alerts = alerts.get()});
  }
  void TearDown() override {
    tray.reset();
    alerts.reset();
    QApplication::processEvents();
  }
  void publish() {
    coordinator->announce();
    QApplication::processEvents();
  }
  QImage screen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }
  static bool anyPixel(const QImage& picture, const QRect& wanted, const std::function<bool(const QColor&)>& test) {
    // A tray host still laying itself out may report the icon partly off screen.
    QRect area = wanted & picture.rect();
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) {
        if (test(picture.pixelColor(x, y))) return true;
      }
    }
    return false;
  }
  // Whether the picture holds the streaming mark's red inside `area`.
  static bool showsStreamingMark(const QImage& picture, const QRect& area) {
    return anyPixel(picture, area, [](const QColor& c) {
      return std::abs(c.red() - 229) < 30 && std::abs(c.green() - 34) < 30 && std::abs(c.blue() - 73) < 30;
    });
  }
  // Whether something was drawn there on the black root window.
  static bool showsLight(const QImage& picture, const QRect& area) {
    return anyPixel(picture, area, [](const QColor& c) { return c.lightness() > 100; });
  }

  TrayDesktop* desktop = nullptr;
  VirtualScheduler scheduler;
  apptest::VirtualTimeQtExecutor executor{scheduler};
  MemorySettingsStore settings{std::shared_ptr<Executor>(&executor, [](Executor*) {})};
  test::TempFolder folder;
  std::unique_ptr<apptest::FakeHostCoordinator> coordinator;
  std::unique_ptr<SecurityAlertPresenter> alerts;
  std::unique_ptr<HostTrayIcon> tray;
};

TEST_F(TrayOnDesktopTest, TheIconSwitchesToStreamingAndANoticeAppearsUnderIt) {
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  ASSERT_TRUE(waitFor([&] { return !tray->iconGeometry().isEmpty(); })) << "the tray host never embedded the icon";
  // The tray host may still move the icon while it lays itself out; every check reads it anew.
  bool painted = waitFor([&] { return showsLight(screen(), tray->iconGeometry()); });
  QRect icon = tray->iconGeometry();
  apptest::savePicture(QGuiApplication::primaryScreen()->grabWindow(0), "desktop-tray-idle");
  ASSERT_TRUE(painted) << icon.x() << "," << icon.y() << " " << icon.width() << "x" << icon.height();
  EXPECT_FALSE(showsStreamingMark(screen(), icon));

  // A window of the person at the desk has the keyboard focus.
  QWidget front;
  auto* field = new QLineEdit(&front);
  (new QVBoxLayout(&front))->addWidget(field);
  front.setGeometry(200, 300, 400, 120);
  front.show();
  front.activateWindow();
  field->setFocus();
  ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == field && front.isActiveWindow(); }));

  coordinator->windowsValue = {};
  coordinator->streamStatusValue = LiveStreamStatus::live("notes.txt");
  coordinator->frameServerStatusValue = FrameServerStatus::online(58224, {{"c1", "Ada's iPhone", "iphone"}});
  publish();
  EXPECT_TRUE(tray->isStreaming());
  EXPECT_TRUE(waitFor([&] { return showsStreamingMark(screen(), tray->iconGeometry()); }))
      << "the tray never showed the streaming icon";

  alerts->enqueue({"Started streaming notes.txt", "record.circle", HostSecurityAlert::Tint::accent});
  auto* panel = alerts->panel();
  ASSERT_TRUE(panel);
  ASSERT_TRUE(waitFor([&] { return panel->isVisible() && showsLight(screen(), panel->geometry()); }));
  QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
  QRect placed = panel->geometry();
  icon = tray->iconGeometry();
  EXPECT_EQ(placed.size(), QSize(340, 72));
  EXPECT_EQ(placed.top(), icon.bottom() + 1 + 8);
  EXPECT_LE(placed.right(), visible.right() - 8);
  EXPECT_GE(placed.left(), visible.left() + 8);
  // Centred on the icon unless the right margin pushes it left.
  EXPECT_TRUE(placed.center().x() == icon.center().x() || placed.right() == visible.right() - 8);
  apptest::savePicture(QGuiApplication::primaryScreen()->grabWindow(0), "desktop-notice-under-tray");

  // Unmanaged: the window manager neither puts it on one desktop nor gives it the focus.
  EXPECT_TRUE(isOverrideRedirect(desktop->name, static_cast<xcb_window_t>(panel->winId())));

  // The notice took nothing from the window in front.
  QApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), field);
  EXPECT_TRUE(front.isActiveWindow());

  scheduler.advanceBy(4);
  EXPECT_TRUE(waitFor([&] { return !panel->isVisible(); }));
}

// A window of another program, captured from the display as the stream captures it, is what the
// Connect tab's preview shows on that display, while the tray shows the stream and the notice
// announces it.
TEST_F(TrayOnDesktopTest, TheConnectTabShowsTheCapturedWindowWhileTheTrayShowsTheStream) {
  constexpr QRgb kWindowColour = 0x2a9d5c;
  std::string problem;
  auto client =
      test::X11TestDisplay::shared()->launch({"title=Canvas,class=canvas.Canvas,x=760,y=560,w=480,h=300,colour=2a9d5c"},
                                             problem);
  ASSERT_TRUE(client) << problem;
  std::uint32_t windowID = client->windows().front();

  X11CaptureSource capture(desktop->name);
  CaptureStreamConfiguration configuration;
  configuration.width = 480;
  configuration.height = 300;
  configuration.showsCursor = false;
  std::promise<Result<Image, CaptureSourceError>> captured;
  capture.captureImage(CaptureContentFilter{windowID, {0, 0, 480, 300}, 1}, configuration,
                       [&](Result<Image, CaptureSourceError> result) { captured.set_value(std::move(result)); });
  auto picture = captured.get_future().get();
  ASSERT_TRUE(picture);

  coordinator->windowsValue = {apptest::mirrorWindow(windowID, "Canvas", "Canvas", {760, 560, 480, 300})};
  coordinator->selectedWindowIDValue = windowID;
  coordinator->streamStatusValue = LiveStreamStatus::live("Canvas");
  coordinator->frameServerStatusValue = FrameServerStatus::online(58224, {{"c1", "Ada's iPhone", "iphone"}});
  coordinator->permissionsValue = {true, true};
  coordinator->liveFrameValue = *picture;

  HostWindow window(HostWindow::Environment{.coordinator = *coordinator,
                                            .mainExecutor = executor,
                                            .clock = scheduler.clock(),
                                            .settings = settings,
                                            .locale = apptest::englishUS(),
                                            .openPairingWindow = {},
                                            .logFindRequested = {},
                                            .logClearRequested = {},
                                            .openSettingsWindow = {},
                                            .analytics = nullptr});
  window.move(40, 60);
  window.show();
  publish();
  alerts->enqueue({"Started streaming Canvas", "record.circle", HostSecurityAlert::Tint::accent});

  auto* preview = window.connectPane()->currentMirrorPanel()->preview();
  ASSERT_FALSE(preview->picture().isNull());
  QPoint centre = preview->mapToGlobal(preview->pictureRect().center().toPoint());
  auto showsWindowColour = [&] {
    QColor seen = screen().pixelColor(centre);
    return std::abs(seen.red() - qRed(kWindowColour)) <= 2 && std::abs(seen.green() - qGreen(kWindowColour)) <= 2 &&
           std::abs(seen.blue() - qBlue(kWindowColour)) <= 2;
  };
  EXPECT_TRUE(waitFor(showsWindowColour))
      << "the preview's centre shows " << screen().pixelColor(centre).name().toStdString();
  EXPECT_TRUE(waitFor([&] { return showsStreamingMark(screen(), tray->iconGeometry()); }));
  EXPECT_TRUE(waitFor([&] {
    auto* panel = alerts->panel();
    return panel && panel->isVisible() && showsLight(screen(), panel->geometry());
  }));
  apptest::savePicture(QGuiApplication::primaryScreen()->grabWindow(0), "desktop-connect-live");

  scheduler.advanceBy(4);
  QApplication::processEvents();
}

}  // namespace
}  // namespace quillmere
