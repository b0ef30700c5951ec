#include "X11RecordingWindow.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "ChildProcess.h"

namespace quillmere::test {
namespace {

using namespace std::chrono_literals;

std::optional<RecordedEvent> parse(const std::string& line) {
  std::istringstream words(line);
  RecordedEvent event;
  if (!(words >> event.kind >> event.window)) return std::nullopt;
  if (event.kind == "focus-in") return event;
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
  std::ostringstream spec;
  spec << "title=Recorder,class=recorder.Recorder,record,x=" << x << ",y=" << y << ",w=" << width << ",h=" << height;
  auto client = display.launch({spec.str()}, problem);
  if (!client) return nullptr;
  std::unique_ptr<X11RecordingWindow> window(new X11RecordingWindow(std::move(client)));
  // The window manager gives a new window the focus.
  if (!window->until([&](const RecordedEvent& event) { return event.kind == "focus-in"; })) {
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

std::vector<std::string> X11RecordingWindow::keyPresses(std::size_t count) {
  std::vector<std::string> keysyms;
  while (keysyms.size() < count) {
    std::optional<RecordedEvent> event = next();
    if (!event) break;
    if (event->kind == "key-press") keysyms.push_back(event->keysym);
  }
  return keysyms;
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
