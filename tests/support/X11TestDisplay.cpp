/*
 * Brings up one X display for the test program and runs test clients on it. The first call of
 * shared() starts an Xvfb, then openbox on it, and waits until openbox manages a window; launch()
 * then spawns a client that talks over two pipes, reads its "ready" line and waits until its
 * windows are managed. Both waits open a connection of their own and poll properties of the root
 * window. The children share one environment, which is built from the server's name, cookie file
 * and folder, so those have to be set before the first child is spawned.
 */
#include "X11TestDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "ChildProcess.h"

namespace quillmere::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long to wait for other processes, on a machine that may be busy with other work; never a
// measure of speed.
constexpr auto kDisplayPatience = 30s;

// The window IDs a root property lists.
std::vector<std::uint32_t> rootWindows(xcb_connection_t* connection, const char* property) {
  // The atom is created if nobody has used the name yet, so a poll made before the window manager
  // is up gets a valid atom and simply finds no property.
  auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(property)), property);
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (!atom) return {};
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(connection, xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 4096),
                             nullptr);
  std::free(atom);
  std::vector<std::uint32_t> windows;
  // An unset property has format 0 and a failed request gives no reply; both leave the list empty.
  // The length is in bytes, so 12 bytes make three IDs.
  if (reply && reply->format == 32) {
    auto* ids = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    windows.assign(ids, ids + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  return windows;
}

// No mouse bindings: with the default ones the window manager grabs every click on a window and
// replays it, and on a busy machine a press and release posted back to back could be lost in that
// replay (a double click arrived as one). The tests raise and focus windows themselves.
constexpr const char* kOpenboxConfiguration = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
  <margins><top>0</top><bottom>0</bottom><left>0</left><right>0</right></margins>
  <mouse></mouse>
</openbox_config>
)";

// Written by the one start that shared() makes, and only when it fails.
std::string sharedDisplayProblem;

}  // namespace

// Closes this side of the pipes before the client is stopped. The descriptors are -1 until
// launch() has set them.
TestXClient::~TestXClient() {
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  stopChild(pid_, SIGTERM);
}

// Collects output in unread_ until it holds a line break. One read may bring more than a line:
// from "a\nb" this returns "a" and keeps "b" for the next call, which waits for the rest of it.
std::optional<std::string> TestXClient::nextLine() {
  auto deadline = std::chrono::steady_clock::now() + kDisplayPatience;
  while (unread_.find('\n') == std::string::npos && output_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{output_, POLLIN, 0};
    // The short timeout brings the loop back to its deadline check even when the client stays
    // silent.
    if (::poll(&readable, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t got = ::read(output_, buffer, sizeof buffer);
    // At the end of the output or on a read error the wait is over at once; an unfinished line is
    // not handed out.
    if (got <= 0) break;
    unread_.append(buffer, static_cast<std::size_t>(got));
  }
  std::size_t end = unread_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = unread_.substr(0, end);
  unread_.erase(0, end + 1);
  return line;
}

const std::string& X11TestDisplay::problem() { return sharedDisplayProblem; }

X11TestDisplay* X11TestDisplay::shared() {
  // The initialiser runs once, also when threads race for it. A failure is remembered as well:
  // later calls return null without another attempt.
  static std::unique_ptr<X11TestDisplay> display = [] {
    std::unique_ptr<X11TestDisplay> made(new X11TestDisplay);
    if (!made->start(sharedDisplayProblem)) made.reset();
    return made;
  }();
  return display.get();
}

// HOME and the XDG folders lie in the server's own folder, so that programs which follow them use
// neither the user's settings nor the user's caches.
std::vector<std::string> X11TestDisplay::environment() const {
  const char* path = std::getenv("PATH");
  return {"DISPLAY=" + name_,
          "XAUTHORITY=" + server_->authority().string(),
          "HOME=" + folder_.string(),
          "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
          "XDG_CACHE_HOME=" + (folder_ / "cache").string(),
          "XDG_DATA_HOME=" + (folder_ / "data").string(),
          std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
}

bool X11TestDisplay::start(std::string& problem) {
  std::string openbox = findProgram("openbox");
  if (openbox.empty()) {
    problem = "Xvfb and openbox are needed (scripts/install-deps installs them)";
    return false;
  }
  server_ = XvfbServer::start("1600x1000x24", problem);
  if (!server_) return false;
  folder_ = server_->folder();
  name_ = server_->name();
  ::setenv("XAUTHORITY", server_->authority().c_str(), 1);

  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  fs::create_directories(folder_ / "config");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openbox is spawned to read it.
  std::ofstream(folder_ / "rc.xml") << kOpenboxConfiguration;
  int managerLog = ::open((folder_ / "openbox.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  windowManager_ = spawnChild({openbox, "--sm-disable", "--config-file", (folder_ / "rc.xml").string()}, environment(),
                              {nullFd, managerLog, managerLog});
  ::close(managerLog);
  ::close(nullFd);
  if (!waitForWindowManager()) {
    // The log has to be read here: when start() fails, shared() destroys the object, and the
    // folder goes with the server.
    problem = "openbox did not start: " + readText(folder_ / "openbox.log");
    return false;
  }
  return true;
}

// The window manager is a client of the server and has its files in the server's folder, so it is
// stopped first.
X11TestDisplay::~X11TestDisplay() {
  stopChild(windowManager_, SIGTERM);
  server_.reset();
}

// Works in two phases under a single deadline: first the announcement on the root window, then a
// probe window that must turn up in the client list.
bool X11TestDisplay::waitForWindowManager() {
  xcb_connection_t* connection = xcb_connect(name_.c_str(), nullptr);
  auto deadline = std::chrono::steady_clock::now() + kDisplayPatience;
  bool announced = false;
  while (!xcb_connection_has_error(connection) && !announced && std::chrono::steady_clock::now() < deadline) {
    announced = !rootWindows(connection, "_NET_SUPPORTING_WM_CHECK").empty();
    if (!announced) std::this_thread::sleep_for(10ms);
  }
  // The window manager announces itself before it takes over new windows: a window shown in
  // between would stay unmanaged. Ready is when a probe window gets managed.
  bool ready = false;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  while (announced && !ready && !xcb_connection_has_error(connection) && std::chrono::steady_clock::now() < deadline) {
    xcb_window_t probe = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(connection, probe);
    xcb_flush(connection);
    // A probe shown too early may never be managed, so each gets at most one second before a new
    // one replaces it. With 0.4 seconds left overall, the last one gets 0.4.
    auto probeDeadline = std::min(deadline, std::chrono::steady_clock::now() + 1s);
    while (!ready && std::chrono::steady_clock::now() < probeDeadline) {
      auto listed = rootWindows(connection, "_NET_CLIENT_LIST");
      ready = std::find(listed.begin(), listed.end(), probe) != listed.end();
      if (!ready) std::this_thread::sleep_for(10ms);
    }
    // Removed whether it was managed or not, so that no probe is left among the tests' windows.
    xcb_destroy_window(connection, probe);
    xcb_flush(connection);
  }
  xcb_disconnect(connection);
  return ready;
}

bool X11TestDisplay::waitUntilManaged(const std::vector<std::uint32_t>& windows) {
  xcb_connection_t* connection = xcb_connect(name_.c_str(), nullptr);
  bool managed = false;
  auto deadline = std::chrono::steady_clock::now() + kDisplayPatience;
  while (!xcb_connection_has_error(connection) && !managed && std::chrono::steady_clock::now() < deadline) {
    auto listed = rootWindows(connection, "_NET_CLIENT_LIST");
    // All the windows must be in the same reading of the list; others in it do not matter. An
    // empty request is met at the first reading.
    managed = std::all_of(windows.begin(), windows.end(), [&](std::uint32_t window) {
      return std::find(listed.begin(), listed.end(), window) != listed.end();
    });
    if (!managed) std::this_thread::sleep_for(10ms);
  }
  xcb_disconnect(connection);
  return managed;
}

std::unique_ptr<TestXClient> X11TestDisplay::launch(const std::vector<std::string>& windowSpecs, std::string& problem) {
  std::vector<std::string> argv = {QUILLMERE_TEST_X_CLIENT};
  for (const auto& spec : windowSpecs) {
    argv.push_back("--window");
    argv.push_back(spec);
  }
  int input[2];
  int output[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return nullptr;
  }
  // From here on the client object owns what is stored in it, so the early returns below stop the
  // child and close the pipes through its destructor.
  std::unique_ptr<TestXClient> client(new TestXClient);
  client->pid_ = spawnChild(argv, environment(), {input[0], output[1], STDERR_FILENO});
  client->input_ = input[1];
  client->output_ = output[0];
  ::close(input[0]);
  ::close(output[1]);
  // The child's pipe ends were closed on this side just before, so a client that dies early ends
  // its output and the wait stops without using up its thirty seconds.
  std::istringstream words(client->nextLine().value_or(""));
  std::string word;
  words >> word;
  if (word != "ready") {
    problem = "the test client did not start";
    return nullptr;
  }
  // The rest of the line is the window IDs: "ready 41 42" gives two, in the order of the
  // descriptions.
  for (std::uint32_t window = 0; words >> window;) client->windows_.push_back(window);
  if (client->windows_.size() != windowSpecs.size() || !waitUntilManaged(client->windows_)) {
    problem = "the window manager did not take the test client's windows";
    return nullptr;
  }
  return client;
}

}  // namespace quillmere::test
