// The host as a process: started the way a user starts it, on the test's own X display, with a
// stand-in login manager on a private bus as its system and session bus, and its settings, keys,
// logs and runtime folder in a temporary home. A test phone meets it over loopback.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "base/Json.h"
#include "protocol/HostStateMessages.h"
#include "platform/linux/X11Pasteboard.h"
#include "protocol/PairingRecords.h"
#include "protocol/RemoteClientEnvelope.h"
#include "protocol/RemoteClipboardMessage.h"
#include "protocol/RemoteControlMessage.h"
#include "protocol/VideoMessages.h"
#include "protocol/WindowListMessages.h"
#include "support/AccessibilityBus.h"
#include "support/ChildProcess.h"
#include "support/H264Decoder.h"
#include "support/PhoneSocket.h"
#include "support/PhoneVisits.h"
#include "support/StandInLoginManager.h"
#include "support/TempFolder.h"
#include "support/TestPhone.h"
#include "support/X11RecordingWindow.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::seconds patience = 20s) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One temporary home for the host's files, shared by the processes of one test.
struct HostHome {
  test::TempFolder folder;

  HostHome() {
    for (const char* sub : {"home", "config", "data", "cache", "runtime"}) {
      fs::create_directory(folder.path / sub);
      fs::permissions(folder.path / sub, fs::perms::owner_all);
    }
  }
  fs::path dataFolder() const { return folder.path / "data" / "Quillmere"; }
};

// The host process, its standard input and output as the test's control channel.
class HostProcess {
 public:
  HostProcess(const HostHome& home, const std::string& display, const std::string& bus, std::uint16_t port,
              std::vector<std::string> arguments, const std::string& logName,
              const std::vector<std::string>& moreEnvironment) {
    const char* path = std::getenv("PATH");
    const char* authority = std::getenv("XAUTHORITY");
    std::vector<std::string> environment{
        "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
        "HOME=" + (home.folder.path / "home").string(),
        "XDG_CONFIG_HOME=" + (home.folder.path / "config").string(),
        "XDG_DATA_HOME=" + (home.folder.path / "data").string(),
        "XDG_CACHE_HOME=" + (home.folder.path / "cache").string(),
        "XDG_RUNTIME_DIR=" + (home.folder.path / "runtime").string(),
        "DISPLAY=" + display,
        "XAUTHORITY=" + std::string(authority ? authority : ""),
        "DBUS_SYSTEM_BUS_ADDRESS=" + bus,
        "DBUS_SESSION_BUS_ADDRESS=" + bus,
        "XDG_SESSION_ID=" + std::string(test::StandInLoginManager::kSessionID),
        "QUILLMERE_TEST_STREAM_PORT=" + std::to_string(port),
        "LANG=C.UTF-8",
    };
    environment.insert(environment.end(), moreEnvironment.begin(), moreEnvironment.end());
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    log_ = home.folder.path / logName;
    int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argv{QUILLMERE_END_TO_END_HOST};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = test::spawnChild(argv, environment, {input[0], output[1], log});
    ::close(input[0]);
    ::close(output[1]);
    ::close(log);
    input_ = input[1];
    output_ = output[0];
  }
  ~HostProcess() {
    if (pid_ > 0) stop(SIGKILL);
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // The answer line to one command; nothing when none comes within ten seconds.
  std::optional<std::string> command(const std::string& line) {
    std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
    return nextLine();
  }

  bool serverOnline() {
    return eventually([&] {
      auto status = command("status");
      return status && status->find("server=online") != std::string::npos;
    });
  }

  // The exit status once the process ends, within `patience`; nothing while it runs.
  std::optional<int> waitForExit(std::chrono::seconds patience = 15s) {
    std::optional<int> result;
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          pid_ = -1;
          result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        patience);
    return result;
  }

  std::optional<int> stop(int signal) {
    ::kill(pid_, signal);
    auto status = waitForExit();
    if (!status && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return status;
  }

  std::string log() const { return test::readText(log_); }

 private:
  std::optional<std::string> nextLine() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      if (auto end = unread_.find('\n'); end != std::string::npos) {
        std::string line = unread_.substr(0, end);
        unread_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{output_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[512];
      ssize_t count = ::read(output_, buffer, sizeof buffer);
      if (count <= 0) return std::nullopt;
      unread_.append(buffer, static_cast<std::size_t>(count));
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string unread_;
  fs::path log_;
};

class HostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = test::X11TestDisplay::shared();
    if (!display_) GTEST_SKIP() << test::X11TestDisplay::problem();
    std::string error;
    bool missing = false;
    loginManager_ = std::make_unique<test::StandInLoginManager>(error, missing);
    if (missing) GTEST_SKIP() << error;
    ASSERT_EQ(error, "");
  }

  std::unique_ptr<HostProcess> launch(std::vector<std::string> arguments, std::uint16_t port,
                                      const std::string& logName = "host.log") {
    return std::make_unique<HostProcess>(home_, display_->name(), loginManager_->address(), port,
                                         std::move(arguments), logName, hostEnvironment_);
  }

  // Pairs the phone through the host's pairing code, approved as a person would approve it.
  void pair(HostProcess& host, std::uint16_t port, TestPhone& phone) {
    auto link = host.command("code");
    ASSERT_TRUE(link && link->rfind("link ", 0) == 0) << link.value_or("no answer");
    ASSERT_TRUE(phone.scan(link->substr(5)));
    auto pairing = sendPairingRequest(port, phone);
    ASSERT_TRUE(pairing);
    // Held until someone approves: the host approves nothing on its own.
    ASSERT_TRUE(eventually([&] { return host.command("status") == "status server=online pending=1 paired=0"; }));
    EXPECT_EQ(host.command("approve"), "approved 1");
    ASSERT_TRUE(receivePairing(*pairing, phone));
    EXPECT_EQ(host.command("status"), "status server=online pending=0 paired=1");
  }

  // A headless host with the phone paired and authenticated on `socket_`.
  void startWithAuthenticatedPhone() {
    port_ = freeLoopbackPort();
    host_ = launch({"--headless"}, port_);
    ASSERT_TRUE(host_->serverOnline()) << host_->log();
    ASSERT_NO_FATAL_FAILURE(pair(*host_, port_, phone_));
    socket_ = std::make_unique<PhoneSocket>(port_);
    session_ = authenticate(*socket_, phone_);
    ASSERT_TRUE(session_);
  }

  bool send(const RemoteControlMessage& message);

  // Asks for the window list, and once it names the window, selects it.
  void selectFromTheList(std::uint32_t windowID) {
    RemoteControlMessage request;
    request.kind = RemoteControlMessage::Kind::requestWindowList;
    ASSERT_TRUE(send(request));
    bool listed = false;
    while (!listed) {
      auto packet = nextOfKind(*socket_, session_, 2);
      ASSERT_TRUE(packet) << host_->log();
      auto list = decodeJson<RemoteWindowListMessage>(packet->text());
      ASSERT_TRUE(list);
      for (const auto& summary : list->windows) listed = listed || summary.id == windowID;
    }
    RemoteControlMessage select;
    select.kind = RemoteControlMessage::Kind::selectWindow;
    select.windowID = windowID;
    ASSERT_TRUE(send(select));
  }

  test::X11TestDisplay* display_ = nullptr;
  std::unique_ptr<test::StandInLoginManager> loginManager_;
  // Added to the environment of the hosts the test launches.
  std::vector<std::string> hostEnvironment_;
  HostHome home_;
  std::uint16_t port_ = 0;
  std::unique_ptr<HostProcess> host_;
  TestPhone phone_{LocalDeviceIdentity{"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"}};
  std::unique_ptr<PhoneSocket> socket_;
  TestPhoneCrypto* session_ = nullptr;
};

// The headless host pairs the test phone when the approval is given, lets it authenticate,
// and at SIGTERM says goodbye, ends the session's audit and keeps everything in its own folders.
TEST_F(HostProcessTest, TheHeadlessHostPairsAPhoneOverLoopbackAndSaysGoodbyeWhenTerminated) {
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
}

// The X11 window the window manager has active, and its title.
std::optional<std::string> activeWindowTitle(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  std::optional<std::string> title;
  auto atom = [&](const char* name) {
    auto* reply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
    xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  };
  if (!xcb_connection_has_error(connection)) {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    auto* active = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr);
    if (active && xcb_get_property_value_length(active) == 4) {
      xcb_window_t window = *static_cast<xcb_window_t*>(xcb_get_property_value(active));
      auto* name = xcb_get_property_reply(
          connection, xcb_get_property(connection, 0, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 256),
          nullptr);
      if (name) {
        title = std::string(static_cast<const char*>(xcb_get_property_value(name)),
                            static_cast<std::size_t>(xcb_get_property_value_length(name)));
      }
      std::free(name);
    }
    std::free(active);
  }
  xcb_disconnect(connection);
  return title;
}

bool portListens(std::uint16_t port) {
  PhoneSocket probe(port);
  return probe.connected();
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

std::string controlEnvelope(const RemoteControlMessage& message) {
  RemoteClientEnvelope envelope;
  envelope.kind = RemoteClientEnvelope::Kind::control;
  envelope.control = message;
  return encodeJson(envelope).value_or("");
}

bool HostProcessTest::send(const RemoteControlMessage& message) {
  return socket_->write(TestPhoneWire::sealedFrame(*session_, controlEnvelope(message)));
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
      *session, controlEnvelope(RemoteControlMessage::makeTextChord("c", {RemoteControlMessage::Modifier::command}, 1)))));
  auto copied = nextOfKind(socket, session, 13);
  ASSERT_TRUE(copied) << host->log();
  auto copiedText = decodeJson<RemoteClipboardMessage>(copied->text());
  ASSERT_TRUE(copiedText);
  EXPECT_EQ(copiedText->text, "from the computer");

  EXPECT_EQ(host->stop(SIGTERM), 0) << host->log();
}

// The video as the phone shows it: a decoder from each format, dropped at each reset.
class PhoneVideo {
 public:
  // The next decoded picture that passes the test, within thirty seconds.
  std::optional<DecodedPicture> nextPicture(PhoneSocket& socket, TestPhoneCrypto* session,
                                            const std::function<bool(const DecodedPicture&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A still window may send nothing for a while: wait for the next packet up to the deadline.
      const auto left = std::max(
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()), 1000us);
      timeval patience{static_cast<time_t>(left.count() / 1'000'000),
                       static_cast<suseconds_t>(left.count() % 1'000'000)};
      ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      auto packet = socket.nextPacket(session);
      if (!packet) return std::nullopt;
      if (packet->kind == 8) decoder_.reset();
      if (packet->kind == 3) {
        auto format = decodeJson<RemoteVideoFormatMessage>(packet->text());
        decoder_ = format ? H264Decoder::create(format->sps, format->pps) : nullptr;
        EXPECT_TRUE(decoder_) << "the format does not make a decoder: " << packet->text();
      }
      if (packet->kind != 4 || !decoder_) continue;
      auto frame = RemoteVideoFrameMessage::fromBinaryPayload(packet->body);
      if (!frame) {
        ADD_FAILURE() << "a video frame does not decode";
        return std::nullopt;
      }
      auto picture = decoder_->decode(frame->data);
      if (!picture) {
        ADD_FAILURE() << "libavcodec refuses a frame: " << picture.error();
        return std::nullopt;
      }
      if (*picture && wanted(**picture)) return std::move(**picture);
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<H264Decoder> decoder_;
};

bool hasSize(const DecodedPicture& picture, int width, int height) {
  return picture.width == width && picture.height == height;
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

// After choosing the window the phone watches it live at its size, taps it where it sees a pixel
// and the window is clicked at that pixel, and asks for half its size and gets it.
TEST_F(HostProcessTest, APairedPhoneWatchesTheWindowClicksWhereItTapsAndHalvesIt) {
  constexpr int kWidth = 480;
  constexpr int kHeight = 320;
  std::string problem;
  auto window = test::X11RecordingWindow::open(*display_, 120, 120, kWidth, kHeight, problem);
  ASSERT_TRUE(window) << problem;
  ASSERT_EQ(windowSize(display_->name(), window->window()), std::pair(kWidth, kHeight));
  // Resizing goes through the accessibility interface, which the host trusts only while an
  // accessibility bus answers, as on a desktop session.
  auto* accessibilityBus = test::AccessibilityBus::shared();
  if (!accessibilityBus) GTEST_SKIP() << test::AccessibilityBus::problem();
  hostEnvironment_.push_back("AT_SPI_BUS_ADDRESS=" + accessibilityBus->address());
  ASSERT_NO_FATAL_FAILURE(startWithAuthenticatedPhone());
  ASSERT_NO_FATAL_FAILURE(selectFromTheList(window->window()));
  PhoneVideo video;
  auto picture = video.nextPicture(*socket_, session_, [&](const auto& p) { return hasSize(p, kWidth, kHeight); });
  ASSERT_TRUE(picture) << host_->log();
  // It is the window's own picture: the test client fills it with 30 60 c0 (R G B).
  const std::vector<std::uint8_t> bgra = picture->toBgra();
  const std::uint8_t* middle = bgra.data() + (std::size_t(kHeight / 2) * kWidth + kWidth / 2) * 4;
  EXPECT_NEAR(middle[0], 0xc0, 16);
  EXPECT_NEAR(middle[1], 0x60, 16);
  EXPECT_NEAR(middle[2], 0x30, 16);

  // The phone names the place on the picture it shows: the middle of the tapped pixel.
  constexpr int kTapX = 300;
  constexpr int kTapY = 100;
  std::uint64_t sequence = 1;
  for (auto kind : {RemoteControlMessage::Kind::pointerDown, RemoteControlMessage::Kind::pointerUp}) {
    RemoteControlMessage tap;
    tap.kind = kind;
    tap.normalizedX = (kTapX + 0.5) / picture->width;
    tap.normalizedY = (kTapY + 0.5) / picture->height;
    tap.sequenceNumber = sequence++;
    ASSERT_TRUE(send(tap));
  }
  auto events = window->until([](const auto& event) { return event.kind == "button-press"; });
  ASSERT_TRUE(events) << host_->log();
  EXPECT_EQ(events->back().window, window->window());
  EXPECT_EQ(events->back().detail, 1u);
  EXPECT_EQ(events->back().x, kTapX);
  EXPECT_EQ(events->back().y, kTapY);

  RemoteControlMessage resize;
  resize.kind = RemoteControlMessage::Kind::resizeWindow;
  resize.windowWidthScale = 0.5;
  resize.windowHeightScale = 0.5;
  resize.sequenceNumber = sequence++;
  ASSERT_TRUE(send(resize));
  std::optional<std::pair<int, int>> size;
  EXPECT_TRUE(eventually(
      [&] {
        size = windowSize(display_->name(), window->window());
        return size == std::pair(kWidth / 2, kHeight / 2);
      },
      30s))
      << (size ? std::to_string(size->first) + " x " + std::to_string(size->second) : "no size") << "\n"
      << test::readText(home_.dataFolder() / "HostLog.json");
  // The phone's video follows the window to its new size.
  EXPECT_TRUE(video.nextPicture(*socket_, session_, [&](const auto& p) { return hasSize(p, kWidth / 2, kHeight / 2); }))
      << host_->log();

  EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
}

}  // namespace
}  // namespace quillmere
