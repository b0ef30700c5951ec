// The host as a process, met by a paired phone: pairing and goodbye, a second launch, typing,
// the clipboard, live video, taps and resizing.

#include <gio/gio.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Json.h"
#include "e2e/HostProcessFixture.h"
#include "platform/linux/X11Pasteboard.h"
#include "protocol/FocusedInputMessages.h"
#include "protocol/HostStateMessages.h"
#include "protocol/MenuMessages.h"
#include "protocol/RemoteClientEnvelope.h"
#include "protocol/RemoteClipboardMessage.h"
#include "protocol/RemoteControlMessage.h"
#include "support/AccessibilityBus.h"
#include "support/ChildProcess.h"
#include "support/PhoneSocket.h"
#include "support/PhoneVisits.h"
#include "support/TestPhone.h"
#include "support/X11RecordingWindow.h"
#include "support/X11TestDisplay.h"
#include "support/XTestHands.h"

namespace quillmere {
namespace {

using namespace e2etest;

bool portListens(std::uint16_t port) {
  PhoneSocket probe(port);
  return probe.connected();
}

// The headless host pairs the test phone when the approval is given, lets it authenticate,
// and at SIGTERM says goodbye, ends the session's audit and keeps everything in its own folders.
// It sends no product analytics, even where the environment names an analytics service.
TEST_F(HostProcessTest, TheHeadlessHostPairsAPhoneOverLoopbackAndSaysGoodbyeWhenTerminated) {
  hostEnvironment_ = {"QUILLMERE_ANALYTICS_TOKEN=token", "QUILLMERE_ANALYTICS_HOST=https://analytics.invalid"};
  ASSERT_NO_FATAL_FAILURE(startWithAuthenticatedPhone());
  auto& host = host_;
  PhoneSocket& socket = *socket_;
  TestPhoneCrypto* session = session_;
  auto hostSession = nextOfKind(socket, session, 20);
  ASSERT_TRUE(hostSession);
  EXPECT_EQ(decodeJson<RemoteHostSessionStatusMessage>(hostSession->text()).valueOr({}),
            (RemoteHostSessionStatusMessage{false, true, false, std::nullopt}));

  auto exited = host->stop(SIGTERM);
  auto goodbye = nextOfKind(socket, session, 17);
  ASSERT_TRUE(goodbye);
  EXPECT_EQ(goodbye->text(), R"({"message":"The Mac host is quitting."})");
  EXPECT_EQ(exited, 0) << host->log();

  // Its files are in the temporary home: the log, the session's audit with its end, the keys.
  const std::string log = test::readText(home_.dataFolder() / "HostLog.json");
  for (const char* title : {"Host started", "Pairing approved", "Client authenticated", "Host quitting"}) {
    EXPECT_NE(log.find(title), std::string::npos) << title;
  }
  const std::string audit = test::readText(home_.dataFolder() / "SessionAudit.json");
  EXPECT_NE(audit.find("The Mac host is quitting."), std::string::npos) << audit;
  EXPECT_TRUE(fs::exists(home_.dataFolder() / "Keychain"));
  EXPECT_TRUE(fs::exists(home_.folder.path / "config" / "Quillmere" / "Settings.json"));
  // No analytics identifier was read or made.
  for (const auto& item : fs::directory_iterator(home_.dataFolder() / "Keychain")) {
    EXPECT_EQ(item.path().filename().string().find("analytics"), std::string::npos) << item.path();
  }
}

// One host per user, whatever its mode: a windowed start beside a headless host starts nothing,
// and says that a host without a window runs.
TEST_F(HostProcessTest, AWindowedStartBesideAHeadlessHostLeavesOneHost) {
  const std::uint16_t port = freeLoopbackPort();
  auto headless = launch({"--headless"}, port, "headless.log");
  ASSERT_TRUE(headless->serverOnline()) << headless->log();

  const std::uint16_t secondPort = freeLoopbackPort();
  auto windowed = launch({}, secondPort, "windowed.log");
  auto said = windowed->line();
  EXPECT_EQ(windowed->waitForExit(), 0) << windowed->log();
  EXPECT_EQ(said, "quillmere-host: a Quillmere host already runs for this user, without a window.");
  EXPECT_FALSE(portListens(secondPort));
  EXPECT_EQ(headless->command("status"), "status server=online pending=0 paired=0");
  EXPECT_EQ(headless->stop(SIGTERM), 0) << headless->log();
}

// A Secret Service that owns its name on the session bus and answers the bus's pings but never a
// call of its own, as a keyring that waits in a prompt looks to a caller.
class SilentSecretService {
 public:
  explicit SilentSecretService(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(address.c_str(),
                                                         static_cast<GDBusConnectionFlags>(
                                                             G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                         nullptr, nullptr, &error);
    if (!connection_) {
      problem_ = error ? error->message : "cannot connect";
      g_clear_error(&error);
      return;
    }
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    g_dbus_connection_add_filter(
        connection_,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
          if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
              g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.DBus.Peer") != 0) {
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      problem_ = error ? error->message : "cannot own the name";
      g_clear_error(&error);
      return;
    }
    g_variant_unref(reply);
  }
  ~SilentSecretService() {
    if (!connection_) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  SilentSecretService(const SilentSecretService&) = delete;
  SilentSecretService& operator=(const SilentSecretService&) = delete;

  const std::string& problem() const { return problem_; }

 private:
  GDBusConnection* connection_ = nullptr;
  std::string problem_;
};

// A keyring that never answers holds up neither the window nor the end: the window comes up, the
// pairing window says why no code can be made and offers to try again, and SIGTERM ends the host
// at once.
TEST_F(HostProcessTest, AKeyringThatNeverAnswersHoldsUpNeitherTheWindowNorTheEnd) {
  SilentSecretService keyring(loginManager_->address());
  ASSERT_EQ(keyring.problem(), "");
  auto host = launch({}, freeLoopbackPort());
  ASSERT_TRUE(eventually([&] { return activeWindowTitle(display_->name()) == "Quillmere Host"; })) << host->log();
  EXPECT_EQ(host->command("code"), "link");

  // Pair Device, from the host window's key, as a person asks for it.
  test::XTestHands hands(display_->name());
  hands.chord({test::virtual_key::control}, test::virtual_key::keyP);
  std::optional<std::string> shown;
  EXPECT_TRUE(eventually([&] {
    shown = host->command("texts pairingWindow");
    return shown && shown->find("Try Again") != std::string::npos;
  })) << shown.value_or("no answer");
  EXPECT_EQ(shown,
            "texts Pair Device | No pairing code could be created. | Could not read this computer's pairing identity "
            "from the keychain. The keyring did not answer: it may be asking for its password. Answer it, then try "
            "again. | No Pairing Code | Cancel | Try Again");

  // Before, it never ended. The limit is loose for a loaded machine, and below the last-resort end
  // of a host that does not finish its goodbye, so that it is the goodbye that ends it.
  ::kill(host->pid(), SIGTERM);
  EXPECT_EQ(host->waitForExit(5s), 0) << host->log();
}

// File > Quit's key ends the host from its window, and a host with nothing going on ends at once:
// well before the 2 s that quitting may give windows changed for a phone to come back.
TEST_F(HostProcessTest, CtrlQEndsAnIdleHostAtOnce) {
  auto host = launch({}, freeLoopbackPort());
  ASSERT_TRUE(host->serverOnline()) << host->log();
  ASSERT_TRUE(eventually([&] { return activeWindowTitle(display_->name()) == "Quillmere Host"; })) << host->log();
  test::XTestHands hands(display_->name());
  hands.chord({test::virtual_key::control}, test::virtual_key::keyQ);
  EXPECT_EQ(host->waitForExit(2s), 0) << host->log();
}

// At one and a half times the default window is larger than this 1600 x 1000 screen: it comes up
// smaller, so that it and the window manager's frame, which comes after it is shown, fit.
TEST_F(HostProcessTest, AtOneAndAHalfTimesTheWindowAndItsFrameFitTheScreen) {
  hostEnvironment_ = {"QT_SCALE_FACTOR=1.5"};
  auto host = launch({}, freeLoopbackPort());
  ManagedWindows windows(display_->name());
  std::optional<xcb_window_t> window;
  ASSERT_TRUE(eventually([&] { return (window = windows.find("Quillmere Host")).has_value(); })) << host->log();
  std::optional<std::array<int, 4>> frame;
  EXPECT_TRUE(eventually([&] {
    frame = windows.outerFrame(*window);
    return frame && (*frame)[0] >= 0 && (*frame)[1] >= 0 && (*frame)[2] <= 1600 && (*frame)[3] <= 1000 &&
           (*frame)[3] - (*frame)[1] > 900;
  })) << (frame ? std::to_string((*frame)[0]) + "," + std::to_string((*frame)[1]) + " to " +
                      std::to_string((*frame)[2]) + "," + std::to_string((*frame)[3])
                : std::string("no frame"));
  EXPECT_EQ(host->stop(SIGTERM), 0) << host->log();
}

// A display that cannot be opened is one line and status 1, in both modes.
TEST_F(HostProcessTest, AnUnusableDisplayIsOneClearLine) {
  hostEnvironment_ = {"DISPLAY=:97.9"};
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"--headless"}}) {
    auto host = launch(arguments, freeLoopbackPort(), "unusable.log");
    EXPECT_EQ(host->waitForExit(), 1);
    EXPECT_EQ(host->log(),
              "quillmere-host: cannot open the X display \":97.9\": the X server refused the connection or is not "
              "running. The host needs an X11 session.\n");
  }
}

// A second launch starts nothing of its own and asks the running host to bring its window forward.
TEST_F(HostProcessTest, ASecondLaunchLeavesOneHostRunningAndBringsItsWindowForward) {
  const std::uint16_t port = freeLoopbackPort();
  auto first = launch({}, port, "first.log");
  ASSERT_TRUE(first->serverOnline()) << first->log();
  // A first start opens the host window.
  ASSERT_TRUE(eventually([&] { return activeWindowTitle(display_->name()) == "Quillmere Host"; })) << first->log();

  // Another window takes the focus, once the host's own follow-ups of its first focus are over,
  // and keeps it.
  std::this_thread::sleep_for(1s);
  std::string problem;
  auto other = display_->launch({"title=Other,x=200,y=200,w=400,h=300"}, problem);
  ASSERT_TRUE(other) << problem;
  ASSERT_TRUE(eventually([&] { return activeWindowTitle(display_->name()) == "Other"; }));
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(activeWindowTitle(display_->name()), "Other");

  const std::uint16_t secondPort = freeLoopbackPort();
  auto second = launch({}, secondPort, "second.log");
  EXPECT_EQ(second->waitForExit(), 0) << second->log();
  EXPECT_FALSE(portListens(secondPort));
  EXPECT_TRUE(eventually([&] { return activeWindowTitle(display_->name()) == "Quillmere Host"; }))
      << activeWindowTitle(display_->name()).value_or("no active window");
  EXPECT_EQ(first->command("status"), "status server=online pending=0 paired=0");

  EXPECT_EQ(first->stop(SIGTERM), 0) << first->log();
}

// A second start brings back a minimised window, every time, also when the person has typed in
// another window since (the start's own command), and says so only once the window is in front.
// Without a tray host closing the window minimises it; every other round closes it instead.
TEST_F(HostProcessTest, ASecondLaunchBringsBackTheMinimisedWindowEveryTime) {
  auto first = launch({}, freeLoopbackPort(), "first.log");
  ASSERT_TRUE(first->serverOnline()) << first->log();
  ManagedWindows windows(display_->name());
  std::optional<xcb_window_t> host;
  ASSERT_TRUE(eventually([&] { return (host = windows.find("Quillmere Host")).has_value(); })) << first->log();
  // Minimised once the host's own follow-ups of its first focus are over, as a person would.
  ASSERT_TRUE(eventually([&] { return activeWindowTitle(display_->name()) == "Quillmere Host"; }));
  std::this_thread::sleep_for(1s);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    if (round % 2 == 0) {
      windows.iconify(*host);
    } else {
      windows.close(*host);
    }
    ASSERT_TRUE(eventually([&] { return windows.isIconic(*host); }));
    // Another window has the focus, with input newer than anything the host has seen.
    const std::string title = "Terminal " + std::to_string(round);
    std::string problem;
    auto other = display_->launch({"title=" + title + ",x=200,y=200,w=400,h=300"}, problem);
    ASSERT_TRUE(other) << problem;
    ASSERT_TRUE(eventually([&] { return activeWindowTitle(display_->name()) == title; }));
    auto otherWindow = windows.find(title);
    ASSERT_TRUE(otherWindow);
    windows.touch(*otherWindow);

    auto second = launch({}, freeLoopbackPort(), "second.log");
    EXPECT_EQ(second->line(),
              "quillmere-host: a Quillmere host already runs for this user; its window was brought forward.");
    EXPECT_EQ(second->waitForExit(), 0);
    EXPECT_FALSE(windows.isIconic(*host));
    EXPECT_EQ(activeWindowTitle(display_->name()), "Quillmere Host");
  }
  EXPECT_EQ(first->stop(SIGTERM), 0) << first->log();
}

// A paired phone meets the desktop: the window list names the test's window, typing reaches it,
// and the clipboard goes both ways.
TEST_F(HostProcessTest, APairedPhoneSeesTheWindowTypesIntoItAndSharesTheClipboard) {
  std::string problem;
  auto window = test::X11RecordingWindow::open(*display_, 120, 120, 480, 320, problem);
  ASSERT_TRUE(window) << problem;
  ASSERT_NO_FATAL_FAILURE(startWithAuthenticatedPhone());
  auto& host = host_;
  PhoneSocket& socket = *socket_;
  TestPhoneCrypto* session = session_;

  ASSERT_NO_FATAL_FAILURE(selectFromTheList(window->window()));
  RemoteControlMessage typing;
  typing.kind = RemoteControlMessage::Kind::textInput;
  typing.text = "Hello";
  ASSERT_TRUE(socket.write(TestPhoneWire::sealedFrame(*session, controlEnvelope(typing))));
  std::string typed;
  while (typed != "Hello") {
    auto event = window->next();
    ASSERT_TRUE(event) << "typed so far: " << typed << "\n" << host->log();
    if (event->kind == "key-press" && event->keysym.size() == 1) typed += event->keysym;
  }

  // The phone's text lands on the desktop's clipboard.
  RemoteClientEnvelope clipboard;
  clipboard.kind = RemoteClientEnvelope::Kind::clipboard;
  clipboard.clipboard = RemoteClipboardMessage{RemoteClipboardMessage::ContentKind::plainText, "from the phone", 1};
  ASSERT_TRUE(socket.write(TestPhoneWire::sealedFrame(*session, encodeJson(clipboard).value_or(""))));
  auto desktopClipboard = X11Pasteboard::open(display_->name());
  ASSERT_TRUE(desktopClipboard) << desktopClipboard.error();
  EXPECT_TRUE(eventually([&] { return (*desktopClipboard)->string() == "from the phone"; }));

  // Text copied on the computer reaches the phone after its copy chord.
  ASSERT_TRUE((*desktopClipboard)->setString("from the computer"));
  ASSERT_TRUE(socket.write(TestPhoneWire::sealedFrame(
      *session,
      controlEnvelope(RemoteControlMessage::makeTextChord("c", {RemoteControlMessage::Modifier::command}, 1)))));
  auto copied = nextOfKind(socket, session, 13);
  ASSERT_TRUE(copied) << host->log();
  auto copiedText = decodeJson<RemoteClipboardMessage>(copied->text());
  ASSERT_TRUE(copiedText);
  EXPECT_EQ(copiedText->text, "from the computer");

  EXPECT_EQ(host->stop(SIGTERM), 0) << host->log();
}

// The window's size as the X server has it; nothing when it cannot be read.
std::optional<std::pair<int, int>> windowSize(const std::string& display, std::uint32_t window) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  std::optional<std::pair<int, int>> size;
  if (!xcb_connection_has_error(connection)) {
    if (auto* geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr)) {
      size = std::pair<int, int>(geometry->width, geometry->height);
      std::free(geometry);
    }
  }
  xcb_disconnect(connection);
  return size;
}

// The phone's tap (a press and a release) on the middle of a pixel of the picture it shows.
void tapPixel(const DecodedPicture& picture, int x, int y, std::uint64_t& sequence,
              const std::function<bool(const RemoteControlMessage&)>& send) {
  for (auto kind : {RemoteControlMessage::Kind::pointerDown, RemoteControlMessage::Kind::pointerUp}) {
    RemoteControlMessage tap;
    tap.kind = kind;
    tap.normalizedX = (x + 0.5) / picture.width;
    tap.normalizedY = (y + 0.5) / picture.height;
    tap.sequenceNumber = sequence++;
    ASSERT_TRUE(send(tap));
  }
}

// The phone asks for half the window's size, which the window then has.
void halveWindow(const std::string& display, const fs::path& dataFolder, std::uint32_t window, int width, int height,
                 std::uint64_t& sequence, const std::function<bool(const RemoteControlMessage&)>& send) {
  RemoteControlMessage resize;
  resize.kind = RemoteControlMessage::Kind::resizeWindow;
  resize.windowWidthScale = 0.5;
  resize.windowHeightScale = 0.5;
  resize.sequenceNumber = sequence++;
  ASSERT_TRUE(send(resize));
  std::optional<std::pair<int, int>> size;
  EXPECT_TRUE(eventually(
      [&] {
        size = windowSize(display, window);
        return size == std::pair(width / 2, height / 2);
      },
      30s))
      << (size ? std::to_string(size->first) + " x " + std::to_string(size->second) : "no size") << "\n"
      << test::readText(dataFolder / "HostLog.json");
}

// After choosing the window the phone watches it live at its size, taps it where it sees a pixel
// and the window is clicked at that pixel, and asks for half its size and gets it.
TEST_F(HostProcessTest, APairedPhoneWatchesTheWindowClicksWhereItTapsAndHalvesIt) {
  constexpr int kWidth = 480;
  constexpr int kHeight = 320;
  std::string problem;
  auto window = test::X11RecordingWindow::open(*display_, 120, 120, kWidth, kHeight, problem);
  ASSERT_TRUE(window) << problem;
  ASSERT_EQ(windowSize(display_->name(), window->window()), std::pair(kWidth, kHeight));
  // With an accessibility bus, as on many desktop sessions (a test without one follows).
  auto* accessibilityBus = test::AccessibilityBus::shared();
  if (!accessibilityBus) GTEST_SKIP() << test::AccessibilityBus::problem();
  hostEnvironment_.push_back("AT_SPI_BUS_ADDRESS=" + accessibilityBus->address());
  ASSERT_NO_FATAL_FAILURE(startWithAuthenticatedPhone());
  ASSERT_NO_FATAL_FAILURE(selectFromTheList(window->window()));
  PhoneVideo video;
  auto picture = video.nextPicture(*socket_, session_, [&](const auto& p) { return hasSize(p, kWidth, kHeight); });
  ASSERT_TRUE(picture) << host_->log();
  expectRecordingWindowColour(*picture);

  // The phone names the place on the picture it shows: the middle of the tapped pixel.
  constexpr int kTapX = 300;
  constexpr int kTapY = 100;
  std::uint64_t sequence = 1;
  auto sender = [this](const RemoteControlMessage& message) { return send(message); };
  ASSERT_NO_FATAL_FAILURE(tapPixel(*picture, kTapX, kTapY, sequence, sender));
  auto events = window->until([](const auto& event) { return event.kind == "button-press"; });
  ASSERT_TRUE(events) << host_->log();
  EXPECT_EQ(events->back().window, window->window());
  EXPECT_EQ(events->back().detail, 1u);
  EXPECT_EQ(events->back().x, kTapX);
  EXPECT_EQ(events->back().y, kTapY);

  ASSERT_NO_FATAL_FAILURE(
      halveWindow(display_->name(), home_.dataFolder(), window->window(), kWidth, kHeight, sequence, sender));
  // The phone's video follows the window to its new size, and shows the window, not a part of the
  // picture around it.
  auto halved = video.nextPicture(*socket_, session_,
                                  [&](const auto& p) { return hasSize(p, kWidth / 2, kHeight / 2); });
  ASSERT_TRUE(halved) << host_->log();
  expectRecordingWindowColour(*halved);

  EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
}

// Many desktops run no accessibility bus, and many programs (Xt, Motif, Java, programs of other
// machines) leave out their process id. With neither, the phone still finds the window it wants,
// watches it, taps into it where a sibling window of the same program covered it, halves it, and
// hears that the program shows no menu bar rather than that a permission is missing.
TEST_F(HostProcessTest, WithoutAnAccessibilityBusThePhoneWatchesTapsAndResizesAWindowThatNamesNoProcess) {
  constexpr int kWidth = 480;
  constexpr int kHeight = 320;
  std::string problem;
  // The second window opens in front and covers the lower right of the first.
  auto windows = test::X11RecordingWindow::openSeveral(*display_, {{120, 120, kWidth, kHeight}, {360, 280, 480, 320}},
                                                       problem, ",nopid");
  ASSERT_TRUE(windows) << problem;
  const std::uint32_t chosen = windows->windows()[0];
  // The session's bus offers no accessibility bus, and none is named.
  ASSERT_NO_FATAL_FAILURE(startWithAuthenticatedPhone());
  ASSERT_NO_FATAL_FAILURE(selectFromTheList(chosen));
  PhoneVideo video;
  auto picture = video.nextPicture(*socket_, session_, [&](const auto& p) { return hasSize(p, kWidth, kHeight); });
  ASSERT_TRUE(picture) << host_->log();
  expectRecordingWindowColour(*picture);

  // A pixel that the sibling covers.
  constexpr int kTapX = 400;
  constexpr int kTapY = 240;
  std::uint64_t sequence = 1;
  auto sender = [this](const RemoteControlMessage& message) { return send(message); };
  ASSERT_NO_FATAL_FAILURE(tapPixel(*picture, kTapX, kTapY, sequence, sender));
  auto events = windows->until([](const auto& event) { return event.kind == "button-press"; });
  ASSERT_TRUE(events) << host_->log();
  EXPECT_EQ(events->back().window, chosen);
  EXPECT_EQ(events->back().x, kTapX);
  EXPECT_EQ(events->back().y, kTapY);
  // The text field is found where the pointer is, as for a program that shows none.
  auto focused = nextOfKind(*socket_, session_, 18);
  ASSERT_TRUE(focused) << host_->log();
  EXPECT_EQ(decodeJson<RemoteFocusedInputMessage>(focused->text()).valueOr({}).source,
            RemoteFocusedInputMessage::Source::pointer)
      << focused->text();

  RemoteControlMessage menus;
  menus.kind = RemoteControlMessage::Kind::requestMenuTree;
  menus.sequenceNumber = sequence++;
  ASSERT_TRUE(send(menus));
  std::optional<RemoteMenuTreeMessage> tree;
  while (!tree || tree->windowID != chosen) {
    auto packet = nextOfKind(*socket_, session_, 15);
    ASSERT_TRUE(packet) << host_->log();
    tree = decodeJson<RemoteMenuTreeMessage>(packet->text()).valueOr({});
  }
  EXPECT_EQ(tree->status, RemoteMenuTreeMessage::Status::noMenuBar);
  EXPECT_EQ(tree->statusMessage, "The selected app did not expose a menu bar.");

  ASSERT_NO_FATAL_FAILURE(halveWindow(display_->name(), home_.dataFolder(), chosen, kWidth, kHeight, sequence, sender));

  EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
}

}  // namespace
}  // namespace quillmere
