/*
 * Opens windows through a client process that reports input as lines of text, and turns those
 * lines into events a test can wait for. next parses the lines, and until, keyPresses and
 * keyPressesUntilMarked read through it from the same stream, so an event one of them passes over
 * is gone for the others. A marker, which is a synthetic Escape key press, shows where a count may
 * stop. setKeyboardLayout runs setxkbmap as a separate process and waits for it.
 */
#include "X11RecordingWindow.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "ChildProcess.h"

namespace quillmere::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kEscapeKeyCode = 9;

// Reads the kind and window, then the fields of that kind: "key-press 7 9 Escape 0 100" gives
// window 7, detail 9, keysym Escape, state 0 and time 100. An unknown kind or a missing field
// gives nothing.
std::optional<RecordedEvent> parse(const std::string& line) {
  std::istringstream words(line);
  RecordedEvent event;
  if (!(words >> event.kind >> event.window)) return std::nullopt;
  if (event.kind == "focus-in") return event;
  if (event.kind == "pasted" || event.kind == "copied" || event.kind == "text") {
    std::getline(words, event.text);
    // Drops just the separating space, so spaces that begin the text itself survive; empty text is
    // valid.
    if (!event.text.empty()) event.text.erase(0, 1);
    return event;
  }
  if (event.kind == "button-press" || event.kind == "button-release") {
    if (words >> event.detail >> event.x >> event.y >> event.time) return event;
  } else if (event.kind == "key-press" || event.kind == "key-release") {
    if (words >> event.detail >> event.keysym >> event.state >> event.time) return event;
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<X11RecordingWindow> X11RecordingWindow::open(X11TestDisplay& display, int x, int y, int width,
                                                             int height, std::string& problem) {
  return openSeveral(display, {{x, y, width, height}}, problem);
}

std::unique_ptr<X11RecordingWindow> X11RecordingWindow::openSeveral(X11TestDisplay& display,
                                                                    const std::vector<std::array<int, 4>>& frames,
                                                                    std::string& problem, const std::string& moreKeys) {
  std::vector<std::string> specs;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::ostringstream spec;
    // The first title is "Recorder", the second "Recorder 2". moreKeys is added to every spec as
    // it stands, so it must bring its own leading comma.
    spec << "title=Recorder" << (i == 0 ? std::string() : " " + std::to_string(i + 1))
         << ",class=recorder.Recorder,record,x=" << frames[i][0] << ",y=" << frames[i][1] << ",w=" << frames[i][2]
         << ",h=" << frames[i][3] << moreKeys;
    specs.push_back(spec.str());
  }
  auto client = display.launch(specs, problem);
  if (!client) return nullptr;
  std::unique_ptr<X11RecordingWindow> window(new X11RecordingWindow(std::move(client), display.name()));
  // The window manager gives a new window the focus: the last one keeps it (or a window of the
  // client's own outside it, where the client takes the focus itself).
  const std::vector<std::uint32_t>& opened = window->windows();
  auto earlier = [&](std::uint32_t focused) {
    return std::find(opened.begin(), opened.end() - 1, focused) != opened.end() - 1;
  };
  // Focus on an earlier window is passed over, as it may still move on to the last. Events read
  // while waiting are dropped, so the caller starts after the focus change.
  if (!window->until([&](const RecordedEvent& event) { return event.kind == "focus-in" && !earlier(event.window); })) {
    problem = "the recording window did not get the focus";
    return nullptr;
  }
  return window;
}

std::optional<RecordedEvent> X11RecordingWindow::next() {
  while (std::optional<std::string> line = client_->nextLine()) {
    if (auto event = parse(*line)) return event;
  }
  return std::nullopt;
}

std::optional<std::vector<RecordedEvent>> X11RecordingWindow::until(
    const std::function<bool(const RecordedEvent&)>& test) {
  std::vector<RecordedEvent> events;
  while (std::optional<RecordedEvent> event = next()) {
    events.push_back(*event);
    if (test(*event)) return events;
  }
  return std::nullopt;
}

// Other events are consumed on the way. The result is shorter than count when the events end
// first.
std::vector<std::string> X11RecordingWindow::keyPresses(std::size_t count) {
  std::vector<std::string> keysyms;
  while (keysyms.size() < count) {
    std::optional<RecordedEvent> event = next();
    if (!event) break;
    if (event->kind == "key-press") keysyms.push_back(event->keysym);
  }
  return keysyms;
}

bool X11RecordingWindow::sendMarker(const std::string& displayName, std::uint32_t window) {
  xcb_connection_t* connection = xcb_connect(displayName.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return false;
  }
  xcb_key_press_event_t press{};
  press.response_type = XCB_KEY_PRESS;
  press.detail = kEscapeKeyCode;
  press.event = window;
  press.same_screen = 1;
  xcb_send_event(connection, 0, window, XCB_EVENT_MASK_KEY_PRESS, reinterpret_cast<const char*>(&press));
  // Sent once the server answers what came after it.
  xcb_get_input_focus_reply_t* answer = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
  const bool sent = answer != nullptr;
  std::free(answer);
  xcb_disconnect(connection);
  return sent;
}

bool X11RecordingWindow::isMarker(const RecordedEvent& event) {
  return event.kind == "key-press" && isMarkerKey(event.detail, event.keysym);
}

// Both must match: a layout can give key code 9 another keysym, and another key can produce
// Escape. A real Escape from that key looks the same, so tests that count presses must not send
// it.
bool X11RecordingWindow::isMarkerKey(std::uint32_t keyCode, const std::string& keysym) {
  return keyCode == kEscapeKeyCode && keysym == "Escape";
}

std::optional<std::map<std::uint32_t, std::size_t>> X11RecordingWindow::keyPressesUntilMarked(std::uint32_t window) {
  // Marking comes first, so that reading has a point to stop at. Windows without presses have no
  // entry: an empty map means no presses, while nothing means the marker was not sent or did not
  // arrive.
  if (!mark(window)) return std::nullopt;
  auto events = until(isMarker);
  if (!events) return std::nullopt;
  std::map<std::uint32_t, std::size_t> presses;
  for (const RecordedEvent& event : *events) {
    if (event.kind == "key-press" && !isMarker(event)) ++presses[event.window];
  }
  return presses;
}

bool setKeyboardLayout(X11TestDisplay& display, const std::vector<std::string>& arguments) {
  std::string program = findProgram("setxkbmap");
  if (program.empty()) return false;
  std::vector<std::string> argv{program, "-display", display.name()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const char* authority = std::getenv("XAUTHORITY");
  pid_t child = spawnChild(argv, {std::string("XAUTHORITY=") + (authority ? authority : "")}, {-1, -1, STDERR_FILENO});
  if (child <= 0) return false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  // WNOHANG gives 0 while the child runs; once it has ended, the call reaps it and fills status.
  // Only a normal exit with code 0 counts as success.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      stopChild(child, SIGKILL);
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quillmere::test
