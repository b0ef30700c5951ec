#pragma once

// The host as a process for the end-to-end tests: started the way a user starts it, on the test's
// own X display, with a stand-in login manager on a private bus as its system and session bus, and
// its settings, keys, logs and runtime folder in a temporary home. A test phone meets it over
// loopback.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Json.h"
#include "protocol/PairingRecords.h"
#include "protocol/RemoteClientEnvelope.h"
#include "protocol/RemoteControlMessage.h"
#include "protocol/VideoMessages.h"
#include "protocol/WindowListMessages.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/H264Decoder.h"
#include "support/PhoneSocket.h"
#include "support/PhoneVisits.h"
#include "support/StandInLoginManager.h"
#include "support/TempFolder.h"
#include "support/TestPhone.h"
#include "support/X11TestDisplay.h"

namespace quillmere::e2etest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds patience = 20s) {
  return test::eventually(condition, {.limit = patience, .interval = 20ms});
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
  // `arguments` follow the end-to-end host, or, when `program` is given, the program.
  HostProcess(const HostHome& home, const std::string& display, const std::string& bus, std::uint16_t port,
              std::vector<std::string> arguments, const std::string& logName,
              const std::vector<std::string>& moreEnvironment, const std::string& program = {}) {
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
    // A variable given again replaces the one above.
    for (const auto& variable : moreEnvironment) {
      const auto name = variable.substr(0, variable.find('=') + 1);
      std::erase_if(environment, [&](const std::string& entry) { return entry.rfind(name, 0) == 0; });
      environment.push_back(variable);
    }
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    log_ = home.folder.path / logName;
    int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argv{program.empty() ? std::string(QUILLMERE_END_TO_END_HOST) : program};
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
  pid_t pid() const { return pid_; }
  // The next line it writes to its standard output; nothing when none comes within ten seconds.
  std::optional<std::string> line() { return nextLine(); }

  // The process's resident memory; nothing once it has ended.
  std::optional<std::uint64_t> residentBytes() const {
    if (pid_ <= 0) return std::nullopt;
    const std::string status = test::readText("/proc/" + std::to_string(pid_) + "/status");
    auto line = status.find("VmRSS:");
    if (line == std::string::npos) return std::nullopt;
    return std::strtoull(status.c_str() + line + 6, nullptr, 10) * 1024;
  }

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
    return std::make_unique<HostProcess>(home_, display_->name(), loginManager_->address(), port, std::move(arguments),
                                         logName, hostEnvironment_, hostProgram_);
  }

  // Pairs the phone through the host's pairing code, approved as a person would approve it;
  // `pairedBefore` phones are paired already.
  void pair(HostProcess& host, std::uint16_t port, TestPhone& phone, int pairedBefore = 0) {
    auto link = host.command("code");
    ASSERT_TRUE(link && link->rfind("link ", 0) == 0) << link.value_or("no answer");
    ASSERT_TRUE(phone.scan(link->substr(5)));
    auto pairing = sendPairingRequest(port, phone);
    ASSERT_TRUE(pairing);
    // Held until someone approves: the host approves nothing on its own.
    const std::string paired = std::to_string(pairedBefore);
    ASSERT_TRUE(
        eventually([&] { return host.command("status") == "status server=online pending=1 paired=" + paired; }));
    EXPECT_EQ(host.command("approve"), "approved 1");
    ASSERT_TRUE(receivePairing(*pairing, phone));
    EXPECT_EQ(host.command("status"), "status server=online pending=0 paired=" + std::to_string(pairedBefore + 1));
  }

  // A host (headless unless other arguments are given) with the phone paired and authenticated on
  // `socket_`.
  void startWithAuthenticatedPhone(std::vector<std::string> arguments = {"--headless"}) {
    port_ = freeLoopbackPort();
    host_ = launch(std::move(arguments), port_);
    ASSERT_TRUE(host_->serverOnline()) << host_->log();
    ASSERT_NO_FATAL_FAILURE(pair(*host_, port_, phone_));
    socket_ = std::make_unique<PhoneSocket>(port_);
    session_ = authenticate(*socket_, phone_);
    ASSERT_TRUE(session_);
  }

  bool send(const RemoteControlMessage& message) {
    return socket_->write(TestPhoneWire::sealedFrame(*session_, controlEnvelope(message)));
  }

  // Asks for the window list, and once it names the window, selects it.
  void selectFromTheList(std::uint32_t windowID) {
    ASSERT_NO_FATAL_FAILURE(quillmere::selectFromTheList(*socket_, *session_, windowID)) << host_->log();
  }

  test::X11TestDisplay* display_ = nullptr;
  std::unique_ptr<test::StandInLoginManager> loginManager_;
  // Added to the environment of the hosts the test launches.
  std::vector<std::string> hostEnvironment_;
  // Another build of the end-to-end host to launch instead of this one's, when given.
  std::string hostProgram_;
  HostHome home_;
  std::uint16_t port_ = 0;
  std::unique_ptr<HostProcess> host_;
  TestPhone phone_{LocalDeviceIdentity{"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"}};
  std::unique_ptr<PhoneSocket> socket_;
  TestPhoneCrypto* session_ = nullptr;
};

// The X11 window the window manager has active, and its title.
inline std::optional<std::string> activeWindowTitle(const std::string& display) {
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
    auto* active = xcb_get_property_reply(connection,
                                          xcb_get_property(connection, 0, root, atom("_NET_ACTIVE_WINDOW"),
                                                           XCB_ATOM_WINDOW, 0, 1),
                                          nullptr);
    if (active && xcb_get_property_value_length(active) == 4) {
      xcb_window_t window = *static_cast<xcb_window_t*>(xcb_get_property_value(active));
      auto* name = xcb_get_property_reply(connection,
                                          xcb_get_property(connection, 0, window, atom("_NET_WM_NAME"),
                                                           atom("UTF8_STRING"), 0, 256),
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

// The processor time, user and system, that a process or one of its threads has had, from its
// stat file ("/proc/PID/stat", "/proc/PID/task/TID/stat"); nothing when it cannot be read.
inline std::optional<double> statCpuSeconds(const std::string& statFile) {
  const std::string stat = test::readText(statFile);
  // After the command name, which is in parentheses and may hold blanks: the state, then ten
  // fields before the user and system times.
  const auto nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string skipped;
  for (int i = 0; i < 11; ++i) fields >> skipped;
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A program run to its end with only PATH and `environment`, its output dropped; its exit status.
inline int runToEnd(const std::vector<std::string>& argv, std::vector<std::string> environment = {}) {
  const char* path = std::getenv("PATH");
  environment.push_back("PATH=" + std::string(path ? path : "/usr/bin:/bin"));
  pid_t child = test::spawnChild(argv, environment, {-1, -1, -1});
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The host's listener takes every address of whatever network it is in: a private one, so that the
// test opens nothing outside this machine.
inline std::vector<std::string> inPrivateNetwork(const std::vector<std::string>& command) {
  std::vector<std::string> argv{test::findProgram("unshare")};
  if (::geteuid() != 0) argv.insert(argv.end(), {"--user", "--map-root-user"});
  argv.push_back("--net");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

inline bool privateNetworksWork() {
  if (test::findProgram("unshare").empty()) return false;
  return runToEnd(inPrivateNetwork({"/bin/true"})) == 0;
}

// The top-level windows of a display as the window manager lists them, and what a person does to
// them with the window manager's buttons.
class ManagedWindows {
 public:
  explicit ManagedWindows(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
  ~ManagedWindows() { xcb_disconnect(connection_); }
  ManagedWindows(const ManagedWindows&) = delete;
  ManagedWindows& operator=(const ManagedWindows&) = delete;

  // The managed window with that title; none when the manager lists none.
  std::optional<xcb_window_t> find(const std::string& title) {
    auto clients = property(root(), "_NET_CLIENT_LIST", XCB_ATOM_WINDOW);
    for (std::size_t at = 0; at + 4 <= clients.size(); at += 4) {
      xcb_window_t window = 0;
      std::memcpy(&window, clients.data() + at, 4);
      if (property(window, "_NET_WM_NAME", atom("UTF8_STRING")) == title) return window;
    }
    return std::nullopt;
  }
  // The window with the manager's frame around it, on the screen: left, top, right, bottom (past
  // the last pixel); nothing while the manager has not said how large its frame is.
  std::optional<std::array<int, 4>> outerFrame(xcb_window_t window) {
    auto extents = property(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
    if (extents.size() != 16) return std::nullopt;
    std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
    std::memcpy(&left, extents.data(), 4);
    std::memcpy(&right, extents.data() + 4, 4);
    std::memcpy(&top, extents.data() + 8, 4);
    std::memcpy(&bottom, extents.data() + 12, 4);
    auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    auto* place = xcb_translate_coordinates_reply(connection_,
                                                  xcb_translate_coordinates(connection_, window, root(), 0, 0),
                                                  nullptr);
    std::optional<std::array<int, 4>> frame;
    if (geometry && place) {
      frame = std::array<int, 4>{place->dst_x - int(left), place->dst_y - int(top),
                                 place->dst_x + geometry->width + int(right),
                                 place->dst_y + geometry->height + int(bottom)};
    }
    std::free(geometry);
    std::free(place);
    return frame;
  }
  // Minimised: the ICCCM state the manager gives it is Iconic.
  bool isIconic(xcb_window_t window) {
    auto state = property(window, "WM_STATE", atom("WM_STATE"));
    std::uint32_t value = 0;
    if (state.size() >= 4) std::memcpy(&value, state.data(), 4);
    return value == 3;
  }
  // A person's last input in that window is now: the window manager's focus-stealing prevention
  // then keeps requests older than this from taking the focus away from it.
  void touch(xcb_window_t window) {
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t userTime = atom("_NET_WM_USER_TIME");
    const std::uint32_t zero = 0;
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, userTime, XCB_ATOM_CARDINAL, 32, 1, &zero);
    xcb_flush(connection_);
    xcb_timestamp_t now = XCB_CURRENT_TIME;
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY)
        now = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
      std::free(event);
      if (now != XCB_CURRENT_TIME) break;
    }
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, userTime, XCB_ATOM_CARDINAL, 32, 1, &now);
    xcb_flush(connection_);
  }
  // As the title bar's close button asks for it.
  void close(xcb_window_t window) {
    send(window, window, atom("WM_PROTOCOLS"), atom("WM_DELETE_WINDOW"), XCB_EVENT_MASK_NO_EVENT);
  }
  // As the title bar's minimise button asks for it.
  void iconify(xcb_window_t window) {
    send(window, root(), atom("WM_CHANGE_STATE"), 3,
         XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
  }

 private:
  // A client message about `window`, with its first datum, sent to `to`.
  void send(xcb_window_t window, xcb_window_t to, xcb_atom_t type, std::uint32_t datum, std::uint32_t mask) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    event.data.data32[0] = datum;
    xcb_send_event(connection_, 0, to, mask, reinterpret_cast<const char*>(&event));
    xcb_flush(connection_);
  }
  xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root; }
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }
  std::string property(xcb_window_t window, const char* name, xcb_atom_t type) {
    auto* reply = xcb_get_property_reply(connection_,
                                         xcb_get_property(connection_, 0, window, atom(name), type, 0, 4096), nullptr);
    std::string value;
    if (reply) {
      value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                   static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    return value;
  }

  xcb_connection_t* connection_;
};

// The video as the phone shows it: a decoder from each format, dropped at each reset.
class PhoneVideo {
 public:
  // The next decoded picture that passes the test, within thirty seconds. `seen`, when given,
  // sees every packet on the way, the video's too.
  std::optional<DecodedPicture> nextPicture(PhoneSocket& socket, TestPhoneCrypto* session,
                                            const std::function<bool(const DecodedPicture&)>& wanted,
                                            const std::function<void(const HostPacket&)>& seen = {}) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A still window may send nothing for a while: wait for the next packet up to the deadline.
      const auto left =
          std::max(std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()),
                   1000us);
      timeval patience{static_cast<time_t>(left.count() / 1'000'000),
                       static_cast<suseconds_t>(left.count() % 1'000'000)};
      ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      auto packet = socket.nextPacket(session);
      if (!packet) return std::nullopt;
      if (seen) seen(*packet);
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

inline bool hasSize(const DecodedPicture& picture, int width, int height) {
  return picture.width == width && picture.height == height;
}

// Expects a recording window's own picture: the test client fills it with 30 60 c0 (R G B).
inline void expectRecordingWindowColour(const DecodedPicture& picture) {
  const std::vector<std::uint8_t> bgra = picture.toBgra();
  const std::uint8_t* middle = bgra.data() + (std::size_t(picture.height / 2) * picture.width + picture.width / 2) * 4;
  EXPECT_NEAR(middle[0], 0xc0, 16);
  EXPECT_NEAR(middle[1], 0x60, 16);
  EXPECT_NEAR(middle[2], 0x30, 16);
}

}  // namespace quillmere::e2etest
