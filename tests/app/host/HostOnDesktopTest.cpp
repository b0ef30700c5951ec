// The whole host as a person meets it: the host's own start with its Linux backends, its windows,
// tray icon and notices, on the test's own X display with a window manager and a tray host, its
// system and session bus a stand-in login manager's private bus, its files in a temporary home. A
// test phone meets it over loopback. The person's hands are XTest clicks and key presses from
// another client of the display, their eyes screenshots of the screen.
//
// The host runs on this thread exactly as it runs for a user (its Qt event loop); the test's steps
// run on a thread of their own, as a person and a phone outside the application act, and read the
// widgets through short tasks on the host's main executor.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "app/HostComposition.h"
#include "app/widgets/ConnectPane.h"
#include "app/widgets/CurrentMirrorPanel.h"
#include "app/widgets/HandoffShortcutRecorderControl.h"
#include "app/widgets/HostLaunch.h"
#include "app/widgets/HostSettingsWindow.h"
#include "app/widgets/HostWindow.h"
#include "app/widgets/PairedDevicesPane.h"
#include "app/widgets/SecurityAlertPanel.h"
#include "app/widgets/WidgetTestSupport.h"
#include "base/Json.h"
#include "host/HostSettings.h"
#include "protocol/RemoteClientEnvelope.h"
#include "protocol/RemoteControlMessage.h"
#include "protocol/WindowListMessages.h"
#include "support/AccessibilityBus.h"
#include "support/Eventually.h"
#include "support/PhoneSocket.h"
#include "support/PhoneVisits.h"
#include "support/QRCodeReader.h"
// GLib and the stand-in use names that Qt keeps as keywords.
#pragma push_macro("signals")
#pragma push_macro("emit")
#undef signals
#undef emit
#include "support/StandInLoginManager.h"
#pragma pop_macro("emit")
#pragma pop_macro("signals")
#include "support/TempFolder.h"
#include "support/TestPhone.h"
#include "support/TrayHost.h"
#include "support/X11RecordingWindow.h"
#include "support/X11Redirection.h"
#include "support/X11TestDisplay.h"
#include "support/XTestHands.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for the X server, the window manager and the host; never a measure of speed.
constexpr auto kPatience = 30s;

namespace vk = test::virtual_key;

// The tray host's band along the top edge of the screen.
constexpr int kTrayBand = 24;

// The tray's streaming icon carries a red mark; nothing else in the tray is that red.
bool isStreamingRed(QRgb pixel) {
  return std::abs(qRed(pixel) - 229) < 30 && std::abs(qGreen(pixel) - 34) < 30 && std::abs(qBlue(pixel) - 73) < 30;
}

bool near(QRgb seen, QRgb wanted, int tolerance) {
  return std::abs(qRed(seen) - qRed(wanted)) <= tolerance && std::abs(qGreen(seen) - qGreen(wanted)) <= tolerance &&
         std::abs(qBlue(seen) - qBlue(wanted)) <= tolerance;
}

bool eventually(const std::function<bool()>& condition) {
  return test::eventually(condition, {.limit = kPatience, .interval = 25ms});
}

void savePicture(const QImage& picture, const std::string& name) {
  const char* binary = std::getenv("QUILLMERE_BINARY_DIR");
  QDir folder(QString::fromStdString(binary ? std::string(binary) + "/screenshots" : std::string("screenshots")));
  folder.mkpath(QStringLiteral("."));
  EXPECT_TRUE(picture.save(folder.filePath(QString::fromStdString(name + apptest::screenshotVariantSuffix() + ".png"))))
      << name;
}

// What a camera held to the screen reads: the QR codes in that part of the picture.
std::vector<std::string> readQRCodes(const QImage& picture) {
  QImage argb = picture.convertToFormat(QImage::Format_ARGB32);
  std::vector<std::uint8_t> bytes;
  for (int y = 0; y < argb.height(); ++y) {
    const auto* row = argb.constScanLine(y);
    bytes.insert(bytes.end(), row, row + static_cast<std::size_t>(argb.width()) * 4);
  }
  return test::readQRCodes(Image::makeBGRA(argb.width(), argb.height(), std::move(bytes)));
}

// The display, a tray host along its top edge, and a private bus with the stand-in login manager,
// for the whole program; null (with the reason) when any of them cannot start.
struct Desktop {
  static Desktop* shared(std::string& problem) {
    static std::string why;
    static std::unique_ptr<Desktop> desktop = [] {
      std::unique_ptr<Desktop> made(new Desktop);
      if (!made->start(why)) made.reset();
      return made;
    }();
    problem = why;
    return desktop.get();
  }

  ~Desktop() {
    // The hosts reached the private bus through the process's shared connections, which end the
    // process when their bus goes away; the bus goes before the process does.
    for (auto type : {G_BUS_TYPE_SYSTEM, G_BUS_TYPE_SESSION}) {
      if (GDBusConnection* connection = g_bus_get_sync(type, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        g_object_unref(connection);
      }
    }
  }

  bool start(std::string& problem) {
    display = test::X11TestDisplay::shared();
    if (!display) {
      problem = test::X11TestDisplay::problem();
      return false;
    }
    trayHost = test::TrayHost::start(display->name(), problem);
    if (!trayHost) return false;
    bool missing = false;
    loginManager = std::make_unique<test::StandInLoginManager>(problem, missing);
    if (!problem.empty()) return false;
    ::setenv("DISPLAY", display->name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", loginManager->address().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", loginManager->address().c_str(), 1);
    ::setenv("XDG_SESSION_ID", test::StandInLoginManager::kSessionID, 1);
    // Input is granted where an accessibility bus answers, as on a desktop session.
    if (auto* accessibility = test::AccessibilityBus::shared()) {
      ::setenv("AT_SPI_BUS_ADDRESS", accessibility->address().c_str(), 1);
    }
    // A relay request, were one made, stays on this machine.
    ::setenv("QUILLMERE_PUSH_RELAY_URL", "http://127.0.0.1:9", 1);
    return true;
  }

  test::X11TestDisplay* display = nullptr;
  std::unique_ptr<test::TrayHost> trayHost;
  std::unique_ptr<test::StandInLoginManager> loginManager;
};

// The running host as the test's steps see it from their own thread.
class RunningHost {
 public:
  RunningHost(HostComposition& host, std::shared_ptr<Executor> main) : host_(host), main_(std::move(main)) {}

  HostModel& model() { return host_.model(); }
  SettingsStore& settings() { return host_.settings(); }
  void terminate() { host_.terminate(); }
  void stop() { stopped_ = true; }

  // Runs `work` on the host's main executor and hands back its result; nothing when the host does
  // not get to it in time or has ended.
  template <class F>
  auto onMain(F work) -> std::optional<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto done = std::make_shared<std::promise<R>>();
    auto future = done->get_future();
    main_->post([done, work = std::move(work)]() mutable { done->set_value(work()); });
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (future.wait_for(20ms) != std::future_status::ready) {
      if (stopped_ || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    }
    return future.get();
  }

  // Polls `condition` on the main executor.
  bool eventuallyOnMain(const std::function<bool()>& condition) {
    return eventually([&] { return onMain(condition).value_or(false); });
  }

  // The whole screen as the X server shows it.
  QImage screen() {
    return onMain([] { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }).value_or(QImage());
  }

  // How many entries of the coordinator's log have that title.
  std::size_t logEntries(const std::string& title) {
    return onMain([this, title] {
             return static_cast<std::size_t>(
                 std::count_if(model().eventLog().entries().begin(), model().eventLog().entries().end(),
                               [&](const HostLogEntry& entry) { return entry.title == title; }));
           })
        .value_or(0);
  }

 private:
  HostComposition& host_;
  std::shared_ptr<Executor> main_;
  std::atomic<bool> stopped_ = false;
};

// Main executor only.
template <class T>
T* topLevel(const char* objectName) {
  for (auto* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QLatin1String(objectName)) return dynamic_cast<T*>(widget);
  }
  return nullptr;
}

HostWindow* hostWindow() { return topLevel<HostWindow>("hostWindow"); }

// Where a person would click the widget: its middle, once its window is on screen (and in front,
// where asked). Main executor only.
std::optional<QPoint> clickablePoint(QWidget* widget, bool inFront = true) {
  if (!widget || !widget->isVisible() || !widget->isEnabled()) return std::nullopt;
  QWidget* window = widget->window();
  if (!window->windowHandle() || !window->windowHandle()->isExposed()) return std::nullopt;
  if (inFront && !window->isActiveWindow()) return std::nullopt;
  return widget->mapToGlobal(widget->rect().center());
}

// The screen part that shows the window with its frame. Main executor only.
QRect frameOf(QWidget* window) { return window ? window->frameGeometry() : QRect(); }

// Where a person clicks the widget that `find` names: its middle, once the screen shows it there
// as it draws itself (its window placed, in front and painted); nothing when it never does.
std::optional<QPoint> shownOnScreen(RunningHost& host, const std::function<QWidget*()>& find) {
  std::optional<QPoint> middle;
  eventually([&] {
    auto drawn = host.onMain([&]() -> std::optional<std::pair<QRect, QImage>> {
                       QWidget* widget = find();
                       if (!clickablePoint(widget, false)) return std::nullopt;
                       return std::pair(QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()),
                                        widget->grab().toImage().convertToFormat(QImage::Format_RGB32));
                     })
                     .value_or(std::nullopt);
    if (!drawn) return false;
    const auto& [area, drawing] = *drawn;
    QImage seen = host.screen().copy(area).convertToFormat(QImage::Format_RGB32);
    if (seen.size() != drawing.size()) return false;
    // Rounded corners show what lies behind the widget, which its own picture does not hold.
    int differing = 0;
    for (int y = 0; y < seen.height(); ++y) {
      for (int x = 0; x < seen.width(); ++x) differing += seen.pixel(x, y) != drawing.pixel(x, y) ? 1 : 0;
    }
    if (differing * 10 > seen.width() * seen.height()) return false;
    middle = area.center();
    return true;
  });
  return middle;
}

// Main executor only.
bool anyNoticeShowing() {
  for (auto* widget : QApplication::topLevelWidgets()) {
    if (dynamic_cast<SecurityAlertPanel*>(widget) && widget->isVisible()) return true;
  }
  return false;
}

class HostOnDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem;
    desktop_ = Desktop::shared(problem);
    if (!desktop_) GTEST_SKIP() << problem;
    for (const char* sub : {"home", "config", "data", "cache", "runtime"}) {
      fs::create_directory(home_.path / sub);
      fs::permissions(home_.path / sub, fs::perms::owner_all);
    }
    ::setenv("HOME", (home_.path / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_.path / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_.path / "runtime").c_str(), 1);
    port_ = freeLoopbackPort();
  }

  // Starts the host as a user does, runs `steps` beside it, then ends the host; the host's exit
  // status.
  int runHostWith(const std::function<void(RunningHost&)>& steps) {
    HostLaunchHooks hooks;
    hooks.bindAddress = "127.0.0.1";
    hooks.streamPort = port_;
    hooks.started = [&steps](HostComposition& host, std::shared_ptr<Executor> main) -> std::shared_ptr<void> {
      if (apptest::screenshotsInDarkTheme()) QApplication::setPalette(apptest::darkScreenshotPalette());
      auto running = std::make_shared<RunningHost>(host, std::move(main));
      auto* worker = new std::thread([running, &steps] {
        steps(*running);
        running->terminate();
      });
      // Released once the event loop has ended.
      return std::shared_ptr<void>(worker, [running](void* thread) {
        running->stop();
        auto* worker = static_cast<std::thread*>(thread);
        worker->join();
        delete worker;
      });
    };
    static char name[] = "quillmere-host";
    static char* argv[] = {name, nullptr};
    return runHost(1, argv, hooks);
  }

  // The host window in front with its first tab showing, and the server taking connections.
  void waitForTheHost(RunningHost& host) {
    ASSERT_TRUE(host.eventuallyOnMain([] {
      auto* window = hostWindow();
      return window && window->windowHandle() && window->windowHandle()->isExposed() && window->isActiveWindow();
    })) << "the host window never came up in front";
    // The application makes sure of its first focus with follow-ups shortly after launch, which
    // bring the host window forward again; a person starts using it once it has stayed in front.
    auto activeSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] {
      if (!host.onMain([] { return hostWindow()->isActiveWindow(); }).value_or(false)) {
        activeSince = std::chrono::steady_clock::now();
      }
      return std::chrono::steady_clock::now() - activeSince > 1s;
    }));
    ASSERT_TRUE(host.eventuallyOnMain(
        [&] { return host.model().frameServerStatus().kind == FrameServerStatus::Kind::online; }));
  }

  // Pairs the phone the way the person at the computer allows it, without the pairing window:
  // for the tests whose subject comes after pairing.
  void pairThroughTheCoordinator(RunningHost& host, TestPhone& phone) {
    auto link = host.onMain([&] {
      host.model().createPairingCode();
      const auto& offer = host.model().pairingManager().activeOffer();
      return offer ? offer->qrPayloadURLString().value_or("") : std::string();
    });
    ASSERT_TRUE(link && phone.scan(*link)) << link.value_or("no answer");
    auto pairing = sendPairingRequest(port_, phone);
    ASSERT_TRUE(pairing);
    ASSERT_TRUE(host.eventuallyOnMain([&] { return host.model().pairingManager().pendingRequest().has_value(); }));
    ASSERT_EQ(host.onMain([&] {
      return host.model().approvePendingPairing(host.model().pairingManager().pendingRequest()->number);
    }),
              true);
    ASSERT_TRUE(receivePairing(*pairing, phone));
  }

  // Control+P, the "Pair Device..." shortcut, until the pairing window is in front; the pairing link
  // it offers. The window deletes itself once it closes.
  std::string openThePairingWindow(RunningHost& host, test::XTestHands& hands, QPointer<QWidget>& pairingWindow) {
    hands.chord({vk::control}, vk::keyP);
    EXPECT_TRUE(host.eventuallyOnMain([&] {
      pairingWindow = topLevel<QWidget>("pairingWindow");
      return pairingWindow && pairingWindow->windowHandle() && pairingWindow->windowHandle()->isExposed() &&
             pairingWindow->isActiveWindow();
    })) << "Control+P opened no pairing window in front";
    return host
        .onMain([&] {
          const auto& offer = host.model().pairingManager().activeOffer();
          return offer ? offer->qrPayloadURLString().value_or("") : std::string();
        })
        .value_or("");
  }

  // Shows that tab by clicking it, and saves a picture of the window.
  void clickTabAndSave(RunningHost& host, test::XTestHands& hands, int index, const std::string& name) {
    ASSERT_TRUE(shownOnScreen(host, [] { return hostWindow()->tabs()->tabBar(); })) << "the tabs are not on screen";
    auto at = host.onMain([index] {
      QTabBar* bar = hostWindow()->tabs()->tabBar();
      return bar->mapToGlobal(bar->tabRect(index).center());
    });
    ASSERT_TRUE(at);
    hands.click(at->x(), at->y());
    ASSERT_TRUE(host.eventuallyOnMain([index] { return hostWindow()->tabs()->currentIndex() == index; }));
    saveWindow(
        host, [] { return frameOf(hostWindow()); }, name);
  }

  // Saves the screen part that `where` names, once two pictures in a row agree (the window has
  // painted what it shows).
  void saveWindow(RunningHost& host, const std::function<QRect()>& where, const std::string& name) {
    QImage last;
    QImage picture;
    eventually([&] {
      QRect area = host.onMain(where).value_or(QRect());
      picture = host.screen().copy(area);
      bool settled = !picture.isNull() && picture == last;
      last = picture;
      return settled;
    });
    savePicture(picture, name);
  }

  // Authenticates the paired phone on `socket`; its end of the session, or null.
  TestPhoneCrypto* connect(RunningHost& host, PhoneSocket& socket, TestPhone& phone) {
    TestPhoneCrypto* session = authenticate(socket, phone);
    if (session && !host.eventuallyOnMain([&] { return !host.model().frameServerStatus().clients.empty(); })) {
      ADD_FAILURE() << "the host does not list the phone among its clients";
      return nullptr;
    }
    return session;
  }

  // The phone paired through the coordinator, then authenticated on a connection of its own.
  struct ConnectedPhone {
    std::unique_ptr<PhoneSocket> socket;
    TestPhoneCrypto* session = nullptr;
  };
  ConnectedPhone pairAndConnect(RunningHost& host, TestPhone& phone) {
    ConnectedPhone connected;
    pairThroughTheCoordinator(host, phone);
    if (HasFatalFailure()) return connected;
    connected.socket = std::make_unique<PhoneSocket>(port_);
    connected.session = connect(host, *connected.socket, phone);
    return connected;
  }

  Desktop* desktop_ = nullptr;
  test::TempFolder home_;
  std::uint16_t port_ = 0;
};

// "Pair Device" from the host window's menu shortcut shows a code that a camera reads back as the
// pairing link; the phone asks with it, the approval card shows, a click on Allow Pairing lets the
// phone in, and the phone is listed under Paired Devices.
TEST_F(HostOnDesktopTest, APhonePairsThroughTheQRCodeAndTheAllowButton) {
  int status = runHostWith([&](RunningHost& host) {
    ASSERT_NO_FATAL_FAILURE(waitForTheHost(host));
    test::XTestHands hands(desktop_->display->name());
    ASSERT_TRUE(hands.ok());

    QPointer<QWidget> pairingWindow;
    const std::string offered = openThePairingWindow(host, hands, pairingWindow);
    ASSERT_FALSE(offered.empty());
    // What the screen shows is what the phone's camera reads.
    std::vector<std::string> read;
    EXPECT_TRUE(eventually([&] {
      read = readQRCodes(host.screen().copy(host.onMain([&] { return frameOf(pairingWindow); }).value_or(QRect())));
      return !read.empty();
    })) << "no QR code on screen";
    ASSERT_EQ(read, std::vector<std::string>{offered});
    saveWindow(
        host, [&] { return frameOf(pairingWindow); }, "host-pairing-code");

    TestPhone phone(LocalDeviceIdentity{"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
    ASSERT_TRUE(phone.scan(read.front()));
    auto pairing = sendPairingRequest(port_, phone);
    ASSERT_TRUE(pairing);

    // The approval card, taller, with the phone's name.
    ASSERT_TRUE(host.eventuallyOnMain([&] {
      auto* allow = pairingWindow->findChild<QAbstractButton*>(QStringLiteral("allowPairing"));
      return allow && allow->isVisible() && pairingWindow->height() == kPairingContentPendingHeight;
    })) << "no approval card";
    auto namesPhone = host.onMain([&] {
      for (auto* label : pairingWindow->findChildren<QLabel*>()) {
        if (label->isVisible() && label->text().contains(QStringLiteral("Ada's iPhone"))) return true;
      }
      return false;
    });
    EXPECT_EQ(namesPhone, true);
    saveWindow(
        host, [&] { return frameOf(pairingWindow); }, "host-pairing-pending");

    auto allowAt = shownOnScreen(host,
                                 [&] { return pairingWindow->findChild<QWidget*>(QStringLiteral("allowPairing")); });
    ASSERT_TRUE(allowAt) << "the screen never showed the Allow Pairing button";
    EXPECT_EQ(host.onMain([&] { return host.model().pairingManager().pairedDevices().size(); }), 0u);
    hands.click(allowAt->x(), allowAt->y());

    ASSERT_TRUE(receivePairing(*pairing, phone));
    EXPECT_TRUE(host.eventuallyOnMain([&] { return !pairingWindow || !pairingWindow->isVisible(); }));
    auto paired = host.onMain([&] { return host.model().pairingManager().pairedDevices(); });
    ASSERT_TRUE(paired);
    ASSERT_EQ(paired->size(), 1u);
    EXPECT_EQ(paired->front().displayName, "Ada's iPhone");
    EXPECT_EQ(phone.pairID(), paired->front().id);

    // Paired Devices lists it.
    ASSERT_NO_FATAL_FAILURE(clickTabAndSave(host, hands, 1, "host-paired-devices"));
    EXPECT_TRUE(host.eventuallyOnMain([] {
      auto* pane = hostWindow()->pairedDevicesPane();
      auto* list = pane->findChild<QListWidget*>(QStringLiteral("deviceList"));
      if (!list || !list->isVisible() || list->count() != 1) return false;
      for (auto* label : pane->findChildren<QLabel*>()) {
        if (label->isVisible() && label->text() == QStringLiteral("Ada's iPhone")) return true;
      }
      return false;
    })) << "Paired Devices does not list the phone";
  });
  EXPECT_EQ(status, 0);
}

// The host's answer to a pairing request; nothing when the connection ends without one.
std::optional<PairingResponse> pairingAnswer(PhoneSocket& socket) {
  auto reply = nextOfKind(socket, nullptr, 11);
  if (!reply) return std::nullopt;
  auto response = decodeJson<PairingResponse>(reply->text());
  return response ? std::optional(std::move(response).value()) : std::nullopt;
}

// Someone who saw the code sends a request under the phone's name just before the person clicks
// Allow Pairing on the phone's card: the click pairs nobody, the card shows the rival as a new
// request, and closing the window with Escape answers the rival, which was never approved.
TEST_F(HostOnDesktopTest, ARivalRequestJustBeforeTheClickApprovesNothingThatWasNotOnScreen) {
  int status = runHostWith([&](RunningHost& host) {
    ASSERT_NO_FATAL_FAILURE(waitForTheHost(host));
    test::XTestHands hands(desktop_->display->name());
    ASSERT_TRUE(hands.ok());
    QPointer<QWidget> pairingWindow;
    const std::string link = openThePairingWindow(host, hands, pairingWindow);
    ASSERT_FALSE(link.empty());

    TestPhone phone(LocalDeviceIdentity{"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
    ASSERT_TRUE(phone.scan(link));
    auto pairing = sendPairingRequest(port_, phone);
    ASSERT_TRUE(pairing);
    auto allowAt = shownOnScreen(host,
                                 [&] { return pairingWindow->findChild<QWidget*>(QStringLiteral("allowPairing")); });
    ASSERT_TRUE(allowAt) << "the screen never showed the Allow Pairing button";

    TestPhone rival(LocalDeviceIdentity{"PHONE-9", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
    ASSERT_TRUE(rival.scan(link));
    auto rivalPairing = sendPairingRequest(port_, rival);
    ASSERT_TRUE(rivalPairing);
    ASSERT_TRUE(host.eventuallyOnMain([&] {
      const auto& pending = host.model().pairingManager().pendingRequest();
      return pending && pending->request.phoneIdentity.id == "PHONE-9";
    }));
    hands.click(allowAt->x(), allowAt->y());

    auto replaced = pairingAnswer(*pairing);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->message, "Another pairing request replaced this one. Scan the current code again.");
    // Once the card takes decisions again, it shows the rival as new, and nothing was paired.
    ASSERT_TRUE(host.eventuallyOnMain([&] {
      auto* allow = pairingWindow->findChild<QWidget*>(QStringLiteral("allowPairing"));
      auto* notice = pairingWindow->findChild<QWidget*>(QStringLiteral("pendingReplacedNotice"));
      return allow && allow->isEnabled() && notice && notice->isVisible();
    })) << "the card does not show the rival as a new request";
    saveWindow(
        host, [&] { return frameOf(pairingWindow); }, "host-pairing-replaced");
    EXPECT_EQ(host.onMain([&] { return host.model().pairingManager().pairedDevices().size(); }), 0u);
    EXPECT_EQ(host.onMain([&] { return host.model().pendingPairingConnectionID().has_value(); }), true);

    // Escape is Cancel Pairing: the held rival hears so, and the window closes.
    ASSERT_TRUE(host.eventuallyOnMain([&] { return pairingWindow->isActiveWindow(); }));
    hands.chord({}, vk::escape);
    auto cancelled = pairingAnswer(*rivalPairing);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, PairingResponse::Status::rejected);
    EXPECT_EQ(cancelled->message, "Pairing was cancelled on the Mac.");
    EXPECT_TRUE(host.eventuallyOnMain([&] { return !pairingWindow || !pairingWindow->isVisible(); }));
    EXPECT_EQ(host.onMain([&] { return host.model().pairingManager().pairedDevices().size(); }), 0u);
  });
  EXPECT_EQ(status, 0);
}

// A phone's connection taking in the video as it comes, on a thread of its own, until it goes.
class VideoIntake {
 public:
  VideoIntake(PhoneSocket& socket, TestPhoneCrypto* session) : socket_(socket) {
    thread_ = std::thread([this, session] {
      while (watching_) {
        if (!socket_.nextPacket(session)) std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~VideoIntake() {
    watching_ = false;
    ::shutdown(socket_.fd(), SHUT_RDWR);
    thread_.join();
  }
  VideoIntake(const VideoIntake&) = delete;
  VideoIntake& operator=(const VideoIntake&) = delete;

 private:
  PhoneSocket& socket_;
  std::atomic<bool> watching_ = true;
  std::thread thread_;
};

// Where the tray shows the streaming icon's red: its bounds in the tray host's band along the top
// edge; empty when it shows none.
QRect streamingMarkIn(const QImage& screen) {
  QRect found;
  for (int y = 0; y < std::min(screen.height(), kTrayBand); ++y) {
    for (int x = 0; x < screen.width(); ++x) {
      if (isStreamingRed(screen.pixel(x, y))) found |= QRect(x, y, 1, 1);
    }
  }
  return found;
}

// Main executor only.
SecurityAlertPanel* visibleNotice(const QString& title) {
  for (auto* widget : QApplication::topLevelWidgets()) {
    auto* panel = dynamic_cast<SecurityAlertPanel*>(widget);
    if (!panel || !panel->isVisible()) continue;
    for (auto* label : panel->findChildren<QLabel*>()) {
      if (label->text() == title) return panel;
    }
  }
  return nullptr;
}

// The paired phone watches a window of another program: the tray icon turns to streaming, the
// notice of it shows under the icon, and the Connect tab previews the window as it is on screen.
TEST_F(HostOnDesktopTest, StreamingAWindowShowsInTheTrayANoticeAndTheConnectTabsPreview) {
  constexpr QRgb kWindowColour = 0x2a9d5c;
  std::string problem;
  auto canvas = desktop_->display->launch({"title=Canvas,class=canvas.Canvas,x=1160,y=640,w=400,h=300,colour=2a9d5c"},
                                          problem);
  ASSERT_TRUE(canvas) << problem;
  const std::uint32_t canvasID = canvas->windows().front();

  int status = runHostWith([&](RunningHost& host) {
    ASSERT_NO_FATAL_FAILURE(waitForTheHost(host));
    // Once the tray host shows the icon, it is the idle one.
    ASSERT_TRUE(eventually([&] {
      QImage band = host.screen().copy(0, 0, 1600, kTrayBand);
      for (int y = 0; y < band.height(); ++y) {
        for (int x = 0; x < band.width(); ++x) {
          if (QColor(band.pixel(x, y)).lightness() > 100) return true;
        }
      }
      return false;
    })) << "the tray host shows no icon";
    EXPECT_TRUE(streamingMarkIn(host.screen()).isEmpty());

    TestPhone phone(LocalDeviceIdentity{"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
    auto [socket, session] = pairAndConnect(host, phone);
    ASSERT_TRUE(session);
    ASSERT_NO_FATAL_FAILURE(selectFromTheList(*socket, *session, canvasID));
    // The phone takes in the video as it comes, until the test is done.
    VideoIntake video(*socket, session);

    // The notice of the stream, seen on screen together with the tray's streaming icon.
    QImage seen;
    QRect notice;
    ASSERT_TRUE(eventually([&] {
      auto shown = host.onMain([]() -> std::optional<std::pair<QImage, QRect>> {
        auto* panel = visibleNotice(QStringLiteral("Started streaming Canvas"));
        if (!panel) return std::nullopt;
        return std::pair(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), panel->geometry());
      });
      if (!shown || !*shown) return false;
      std::tie(seen, notice) = **shown;
      return !streamingMarkIn(seen).isEmpty();
    })) << "no notice of the stream while the tray shows the streaming icon";
    savePicture(seen, "host-streaming-notice");
    const QRect mark = streamingMarkIn(seen);
    EXPECT_EQ(notice.size(), QSize(340, 72));
    // Under the tray host's band, with the icon above the notice (or as near as the margin allows).
    EXPECT_GE(notice.top(), kTrayBand);
    EXPECT_LE(notice.top(), kTrayBand + 16);
    const int rightmost = seen.width() - 1 - 8;
    EXPECT_LE(notice.right(), rightmost);
    EXPECT_GE(mark.center().x(), notice.left());
    EXPECT_TRUE(mark.center().x() <= notice.right() || notice.right() == rightmost)
        << "icon at x " << mark.center().x() << ", notice from " << notice.left() << " to " << notice.right();

    // The Connect tab previews the window: its middle has the window's colour on screen.
    std::optional<QPoint> middle;
    EXPECT_TRUE(eventually([&] {
      middle = host.onMain([]() -> std::optional<QPoint> {
                     auto* window = hostWindow();
                     auto* preview = window->connectPane()->currentMirrorPanel()->preview();
                     if (window->tabs()->currentIndex() != 0 || preview->picture().isNull() ||
                         !window->windowHandle()->isExposed()) {
                       return std::nullopt;
                     }
                     return preview->mapToGlobal(preview->pictureRect().center().toPoint());
                   })
                   .value_or(std::nullopt);
      return middle && near(host.screen().pixel(*middle), kWindowColour, 3);
    })) << "the preview's middle shows "
        << (middle ? QColor(host.screen().pixel(*middle)).name().toStdString() : std::string("no picture"));
    saveWindow(
        host, [] { return frameOf(hostWindow()); }, "host-connect-streaming");
    EXPECT_EQ(host.onMain([&] { return host.model().streamStatus().isRunning(); }), true);
  });
  EXPECT_EQ(status, 0);
}

// A window that repaints all the time is read by the stream straight from the screen, and nothing of
// the host keeps it redirected meanwhile (not the stills taken as the stream starts and as the phone
// selects the window again, nor the window list, the preview or its icon): each paint of a
// redirected window costs the display another copy of it onto the screen.
TEST_F(HostOnDesktopTest, AWindowStreamedFromTheScreenIsNotRedirectedByTheHost) {
  std::string problem;
  auto video = desktop_->display->launch({"title=Video,class=video.Video,x=1160,y=640,w=400,h=300,repaint=5"}, problem);
  ASSERT_TRUE(video) << problem;
  const std::uint32_t videoID = video->windows().front();
  xcb_connection_t* looking = xcb_connect(desktop_->display->name().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(looking));
  struct Disconnect {
    xcb_connection_t* connection;
    ~Disconnect() { xcb_disconnect(connection); }
  } disconnect{looking};

  int status = runHostWith([&](RunningHost& host) {
    ASSERT_NO_FATAL_FAILURE(waitForTheHost(host));
    TestPhone phone(LocalDeviceIdentity{"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
    auto [socket, session] = pairAndConnect(host, phone);
    ASSERT_TRUE(session);
    // Selected, and the stream started at once as a phone does, then selected again as a phone does
    // that shows the list again: each start takes a still of the window, and the second selection
    // keeps the running stream and takes a still for the phone to start from.
    ASSERT_NO_FATAL_FAILURE(selectFromTheList(*socket, *session, videoID));
    RemoteControlMessage start;
    start.kind = RemoteControlMessage::Kind::startStream;
    ASSERT_TRUE(sendControl(*socket, *session, start));
    ASSERT_TRUE(
        host.eventuallyOnMain([&] { return host.model().streamStatus().kind == LiveStreamStatus::Kind::live; }));
    ASSERT_NO_FATAL_FAILURE(selectFromTheList(*socket, *session, videoID));
    VideoIntake frames(*socket, session);
    EXPECT_TRUE(eventually([&] { return !test::isRedirected(looking, videoID); }))
        << "the streamed window stays redirected";
  });
  EXPECT_EQ(status, 0);
}

bool isKey(const test::RecordedEvent& event, const char* keysym) {
  return event.kind == "key-press" &&
         QString::fromStdString(event.keysym).compare(QLatin1String(keysym), Qt::CaseInsensitive) == 0;
}

// The tabs and the settings window as a person sees them; there the recorder takes control+alt+K
// typed on the keyboard, the host gives up its old hot key for it, and the new combination starts
// the handoff, which without a phone that takes handoff notifications reports that it skipped.
TEST_F(HostOnDesktopTest, TheRecordedShortcutBecomesTheHandoffHotKey) {
  std::string problem;
  auto other = test::X11RecordingWindow::open(*desktop_->display, 1160, 640, 400, 300, problem);
  ASSERT_TRUE(other) << problem;

  int status = runHostWith([&](RunningHost& host) {
    ASSERT_NO_FATAL_FAILURE(waitForTheHost(host));
    test::XTestHands hands(desktop_->display->name());
    ASSERT_TRUE(hands.ok());

    // A phone paired, with one visit over and one going on, for the tabs to show something.
    TestPhone phone(LocalDeviceIdentity{"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
    ASSERT_NO_FATAL_FAILURE(pairThroughTheCoordinator(host, phone));
    {
      PhoneSocket earlier(port_);
      ASSERT_TRUE(connect(host, earlier, phone));
    }
    ASSERT_TRUE(host.eventuallyOnMain([&] { return host.model().frameServerStatus().clients.empty(); }));
    PhoneSocket socket(port_);
    ASSERT_TRUE(connect(host, socket, phone));

    ASSERT_TRUE(host.eventuallyOnMain([] { return hostWindow()->isActiveWindow(); }));
    // No Avahi daemon answers on the test's system bus: the Connect tab says phones cannot discover
    // the host, which still takes them by address.
    EXPECT_TRUE(host.eventuallyOnMain([&] { return !host.model().isAnnouncedOnLocalNetwork(); }));
    const char* tabs[] = {"host-tab-connect", "host-tab-paired-devices", "host-tab-sessions", "host-tab-log"};
    for (int index = 0; index < 4; ++index) ASSERT_NO_FATAL_FAILURE(clickTabAndSave(host, hands, index, tabs[index]));

    // The shortcut the host starts with answers.
    const std::string skipped = "Handoff skipped";
    ASSERT_EQ(host.logEntries(skipped), 0u);
    hands.chord({vk::control, vk::option, vk::command}, vk::keyH);
    ASSERT_TRUE(eventually([&] { return host.logEntries(skipped) == 1; })) << "the default shortcut started nothing";

    // Settings... from the host window's menu shortcut.
    ASSERT_TRUE(host.eventuallyOnMain([] { return hostWindow()->isActiveWindow(); }));
    hands.chord({vk::control}, vk::comma);
    HostSettingsWindow* settings = nullptr;
    ASSERT_TRUE(host.eventuallyOnMain([&] {
      settings = topLevel<HostSettingsWindow>("settingsWindow");
      return settings && settings->windowHandle() && settings->windowHandle()->isExposed() &&
             settings->isActiveWindow();
    })) << "Control+comma opened no settings window in front";
    // The notices of the phone's visits are over (they may cover the window).
    ASSERT_TRUE(host.eventuallyOnMain([] { return !anyNoticeShowing(); }));
    saveWindow(
        host, [&] { return frameOf(settings); }, "host-settings-window");

    auto recordAt = shownOnScreen(host, [&] { return settings->shortcutRecorder()->button(); });
    ASSERT_TRUE(recordAt) << "the screen never showed the shortcut recorder";
    hands.click(recordAt->x(), recordAt->y());
    ASSERT_TRUE(host.eventuallyOnMain([&] { return settings->shortcutRecorder()->recorder().isRecording(); }));
    hands.chord({vk::control, vk::option}, vk::keyK);
    ASSERT_TRUE(host.eventuallyOnMain([&] { return !settings->shortcutRecorder()->recorder().isRecording(); }));
    auto stored = host.onMain([&] { return settings::storedAwayHandoffShortcut(host.settings()); });
    EXPECT_EQ(stored, (HandoffShortcut{vk::keyK, HandoffShortcut::kControlFlag | HandoffShortcut::kOptionFlag, "K"}));
    EXPECT_EQ(host.onMain([&] { return settings->shortcutRecorder()->button()->text().toStdString(); }), "Ctrl+Alt+K");
    auto hotKeyProblem = host.onMain([&] { return host.model().handoffHotKeyProblem(); });
    ASSERT_TRUE(hotKeyProblem);
    EXPECT_EQ(*hotKeyProblem, std::nullopt);
    saveWindow(
        host, [&] { return frameOf(settings); }, "host-settings-window-recorded");

    // In another program's window: the old combination reaches that window now, the new one is
    // the host's and starts the handoff, and Z marks the end.
    hands.focus(other->window());
    ASSERT_TRUE(other->until([&](const auto& event) { return event.kind == "focus-in"; }));
    hands.chord({vk::control, vk::option, vk::command}, vk::keyH);
    hands.chord({vk::control, vk::option}, vk::keyK);
    hands.chord({}, vk::keyZ);
    auto received = other->until([](const auto& event) { return isKey(event, "z"); });
    ASSERT_TRUE(received) << "the window never received Z";
    EXPECT_TRUE(std::any_of(received->begin(), received->end(), [](const auto& event) { return isKey(event, "h"); }))
        << "the old shortcut is still the host's";
    EXPECT_FALSE(std::any_of(received->begin(), received->end(), [](const auto& event) { return isKey(event, "k"); }))
        << "the new shortcut is not the host's";
    EXPECT_TRUE(eventually([&] { return host.logEntries(skipped) == 2; })) << "the new shortcut started nothing";
    auto detail = host.onMain([&] { return host.model().eventLog().entries().back().detail; });
    EXPECT_EQ(detail, std::optional<std::string>("No paired phone has handoff notifications turned on."));
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace quillmere
