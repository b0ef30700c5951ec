// Remote input on a real X server (the tests' Xvfb with openbox): from a decoded tap message to the
// XTest requests flushed, and typing 1,000 characters, each beside the bare XTest requests that
// the same input needs; how long handing a long text to the input path holds the caller (the
// coordinator's main thread), beside how long the text takes to type; and 200 distinct characters
// that no key types, into a window that records them.
//
//   quillmere_input_bench [--passes N] [--megabyte]
//   quillmere_input_bench --focus | --busy | --fairness | --thief | --moved
//
// Prints the median and 95th percentile of each, in milliseconds, as a Markdown table. With
// --megabyte the long texts include one of 1,048,000 characters, which takes about a minute to type.
//
// The other runs each answer one question about where input lands, and take a minute or more:
// --focus: a phone types "hello" into one of two windows of a client while the other has the
//   focus; how many presses each window got, over a few runs.
// --busy: 200 distinct characters no key types, into a client that is busy for 0.3 s or 1 s
//   whenever events arrive, with and without answering _NET_WM_PING; how many arrived right.
// --fairness: one phone types 100,000 characters into a window while another taps a second
//   window every half second; how long each tap took to arrive.
// --thief: a phone types 500 letters into a window while another program takes the focus every
//   10 ms, with and without a tap on the window first; how many letters each got, over 3 runs.
// --moved: a phone types 20,000 letters into one of two windows of a client; 1 s in, the other is
//   given the focus once (activated, as a click does, or by XSetInputFocus) or twice 0.15 s apart;
//   how many letters each window got and how long the text took, over 3 runs, beside the same
//   text without a move and the bare XTest presses of it.
//
// The display and its window manager run on the cores the process was not given (taskset -c 6,7
// leaves them the others), and in the last two the test clients too; the input path runs on those
// it was given.

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../BenchProcesses.h"
#include "BenchFigures.h"
#include "base/SerialQueue.h"
#include "base/Utf8.h"
#include "control/RemoteInputInjectionService.h"
#include "platform/linux/X11EventPoster.h"
#include "platform/linux/X11KeyCodes.h"
#include "platform/linux/X11KeyboardLayoutSource.h"
#include "platform/linux/X11WindowAccessibility.h"
#include "platform/linux/X11WindowServer.h"
#include "platform/linux/X11Workspace.h"
#include "support/Unowned.h"
#include "support/X11RecordingWindow.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

constexpr std::size_t kCharacters = 1000;

std::string text(std::size_t length, bool withAccents) {
  const std::string sentence = "The quick brown fox jumps over the lazy dog. ";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    // One in ten characters has no key on the US layout.
    if (withAccents && i % 10 == 9) {
      out += "\xc3\xa9";
    } else {
      out += sentence[i % sentence.size()];
    }
  }
  return out;
}

RemoteControlMessage message(RemoteControlMessage::Kind kind) {
  RemoteControlMessage made;
  made.kind = kind;
  made.normalizedX = 0.5;
  made.normalizedY = 0.5;
  return made;
}

// The input path on one display with its own backends.
struct InputPath {
  static std::unique_ptr<InputPath> open(test::X11TestDisplay& display) {
    auto desktop = X11Desktop::open(display.name());
    auto connection = X11InputConnection::open(display.name());
    if (!desktop || !connection) return nullptr;
    return std::unique_ptr<InputPath>(new InputPath(*desktop, *connection));
  }
  ~InputPath() {
    service.reset();
    inputQueue->shutdown();
  }

  MirrorWindow window(std::uint32_t id, pid_t processID) {
    MirrorWindow made;
    made.id = id;
    made.processID = processID;
    made.frame = desktop->facts(id, x11_facts::place).frame;
    return made;
  }
  // Hands the message to the input path from `origin` and waits until it is posted.
  RemoteInputInjectionService::Outcome post(const RemoteControlMessage& message, const MirrorWindow& target,
                                            const std::string& origin = {}) {
    auto done = std::make_shared<std::promise<RemoteInputInjectionService::Outcome>>();
    service->handle(control::Input::from(message), target, std::nullopt,
                    {origin, [done](RemoteInputInjectionService::Outcome outcome) { done->set_value(outcome); }});
    return done->get_future().get();
  }

  std::shared_ptr<X11Desktop> desktop;
  std::shared_ptr<X11InputConnection> connection;
  std::shared_ptr<SerialQueue> inputQueue = std::make_shared<SerialQueue>("input-bench");
  X11WindowServer windowServer{desktop, connection};
  X11Workspace workspace{desktop, std::make_shared<DesktopEntryIndex>()};
  X11WindowAccessibility accessibility{desktop};
  X11EventPoster poster{connection, inputQueue};
  X11KeyboardLayoutSource layouts{connection};
  std::unique_ptr<RemoteInputInjectionService> service = std::make_unique<RemoteInputInjectionService>(
      RemoteInputInjectionService::Services{test::unowned(poster), test::unowned(layouts), test::unowned(windowServer),
                                            test::unowned(workspace), test::unowned(accessibility)},
      inputQueue, systemClock(), ::getpid());

 private:
  InputPath(std::shared_ptr<X11Desktop> desktop, std::shared_ptr<X11InputConnection> connection)
      : desktop(std::move(desktop)), connection(std::move(connection)) {}
};

int runFocus(test::X11TestDisplay& display) {
  std::printf("| run | presses in the selected window | presses in the focused sibling |\n|---|---:|---:|\n");
  for (int run = 1; run <= 3; ++run) {
    std::string problem;
    // The second window is opened last and has the focus; the phone selected the first.
    auto pair = test::X11RecordingWindow::openSeveral(display, {{100, 100, 400, 300}, {700, 100, 400, 300}}, problem);
    auto path = InputPath::open(display);
    if (!pair || !path) {
      std::fprintf(stderr, "%s\n", problem.c_str());
      return 1;
    }
    RemoteControlMessage hello = message(RemoteControlMessage::Kind::textInput);
    hello.text = "hello";
    path->post(hello, path->window(pair->windows()[0], pair->processID()));
    int selected = 0;
    int sibling = 0;
    while (selected + sibling < 5) {
      auto event = pair->next();
      if (!event) break;
      if (event->kind != "key-press") continue;
      (event->window == pair->windows()[0] ? selected : sibling)++;
    }
    std::printf("| %d | %d | %d |\n", run, selected, sibling);
  }
  return 0;
}

const char* outcomeName(RemoteInputInjectionService::Outcome outcome) {
  switch (outcome) {
    case RemoteInputInjectionService::Outcome::posted:
      return "posted";
    case RemoteInputInjectionService::Outcome::failed:
      return "failed";
    case RemoteInputInjectionService::Outcome::dropped:
      return "dropped";
  }
  return "?";
}

// Runs `launch` with the calling thread on the helpers' cores, so that what it starts runs there.
template <class Launch>
auto onHelpers(const bench::Cores& cores, Launch launch) {
  cores.pinThisThreadToHelpers();
  auto launched = launch();
  cores.pinThisThreadToHost();
  return launched;
}

int runThief(test::X11TestDisplay& display, const bench::Cores& cores) {
  constexpr std::size_t kLetters = 500;
  std::printf(
      "| tap first | run | letters in the thief | letters in the selected window | outcome | s |\n"
      "|---|---:|---:|---:|---|---:|\n");
  for (bool tapFirst : {false, true}) {
    for (int run = 1; run <= 3; ++run) {
      std::string problem;
      auto selected = onHelpers(cores,
                                [&] { return test::X11RecordingWindow::open(display, 200, 150, 400, 300, problem); });
      auto thief = onHelpers(cores, [&] {
        return selected ? test::X11RecordingWindow::openSeveral(display, {{700, 100, 300, 200}}, problem, ",steal=10")
                        : nullptr;
      });
      auto path = InputPath::open(display);
      if (!selected || !thief || !path) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
      }
      const MirrorWindow target = path->window(selected->window(), selected->processID());
      auto start = std::chrono::steady_clock::now();
      if (tapFirst) {
        for (auto kind : {RemoteControlMessage::Kind::pointerDown, RemoteControlMessage::Kind::pointerUp}) {
          path->post(message(kind), target);
        }
      }
      RemoteControlMessage typing = message(RemoteControlMessage::Kind::textInput);
      typing.text = std::string(kLetters, 'a');
      const auto outcome = path->post(typing, target);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      path->connection->sync();
      auto stolen = thief->keyPressesUntilMarked(thief->window());
      auto kept = selected->keyPressesUntilMarked(selected->window());
      if (!stolen || !kept) {
        std::fprintf(stderr, "a marker did not come\n");
        return 1;
      }
      std::printf("| %s | %d | %zu | %zu | %s | %.2f |\n", tapFirst ? "yes" : "no", run, (*stolen)[thief->window()],
                  (*kept)[selected->window()], outcomeName(outcome), seconds);
    }
  }
  return 0;
}

int runMoved(test::X11TestDisplay& display, const bench::Cores& cores) {
  constexpr std::size_t kLetters = 20000;
  struct Scenario {
    const char* name;
    // 0: no move; 1: activated; 2: XSetInputFocus.
    int by;
    int moves;
  };
  const Scenario scenarios[] = {{"no move", 0, 0},
                                {"activated once", 1, 1},
                                {"XSetInputFocus once", 2, 1},
                                {"activated twice, 0.15 s apart", 1, 2}};
  std::printf(
      "| focus moved | run | letters in the other window | letters in the selected window | outcome | typed "
      "in, s | bare XTest, s |\n|---|---:|---:|---:|---|---:|---:|\n");
  for (const Scenario& scenario : scenarios) {
    for (int run = 1; run <= 3; ++run) {
      std::string problem;
      auto pair = onHelpers(cores, [&] {
        return test::X11RecordingWindow::openSeveral(display, {{100, 100, 400, 300}, {700, 100, 400, 300}}, problem);
      });
      auto path = InputPath::open(display);
      xcb_connection_t* mover = xcb_connect(display.name().c_str(), nullptr);
      if (!pair || !path || xcb_connection_has_error(mover)) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        xcb_disconnect(mover);
        return 1;
      }
      const std::uint32_t one = pair->windows()[0];
      const std::uint32_t two = pair->windows()[1];
      // Everything the client's windows get, read as it comes so that the client never waits.
      std::map<std::uint32_t, std::size_t> presses;
      auto readUntilMarker = [&] {
        return std::thread([&] {
          cores.pinThisThreadToHelpers();
          while (auto event = pair->next()) {
            if (test::X11RecordingWindow::isMarker(*event)) return;
            if (event->kind == "key-press") ++presses[event->window];
          }
        });
      };

      // The bare requests first, into the selected window once it has the focus.
      path->desktop->raise(one, 1);
      std::thread reader = readUntilMarker();
      const std::uint8_t key = x11KeyCodeForVirtualKey(0).value_or(38);
      auto bareStart = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < kLetters; ++i) {
        xcb_test_fake_input(mover, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
        xcb_test_fake_input(mover, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
      }
      std::free(xcb_get_input_focus_reply(mover, xcb_get_input_focus(mover), nullptr));
      const double bare = std::chrono::duration<double>(std::chrono::steady_clock::now() - bareStart).count();
      pair->mark(one);
      reader.join();
      presses.clear();

      // Then the phone's text, the focus moved meanwhile.
      reader = readUntilMarker();
      RemoteControlMessage typing = message(RemoteControlMessage::Kind::textInput);
      typing.text = std::string(kLetters, 'a');
      auto done = std::make_shared<std::promise<RemoteInputInjectionService::Outcome>>();
      auto typed = done->get_future();
      auto start = std::chrono::steady_clock::now();
      path->service->handle(control::Input::from(std::move(typing)), path->window(one, pair->processID()), std::nullopt,
                            {"", [done](RemoteInputInjectionService::Outcome outcome) { done->set_value(outcome); }});
      for (int move = 0; move < scenario.moves; ++move) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(1000 + 150 * move));
        if (scenario.by == 1) {
          path->desktop->activate(two);
        } else {
          xcb_set_input_focus(mover, XCB_INPUT_FOCUS_PARENT, two, XCB_CURRENT_TIME);
          xcb_flush(mover);
        }
      }
      const auto outcome = typed.get();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      path->connection->sync();
      pair->mark(one);
      reader.join();
      xcb_disconnect(mover);
      std::printf("| %s | %d | %zu | %zu | %s | %.2f | %.2f |\n", scenario.name, run, presses[two], presses[one],
                  outcomeName(outcome), seconds, bare);
    }
  }
  return 0;
}

// Key codes without a keysym, which the poster may lend.
std::size_t spareKeyCodes(X11InputConnection& connection) {
  auto mapping = connection.keyboardMapping();
  if (!mapping || mapping->keysymsPerKeyCode == 0) return 0;
  const X11InputConnection::Keysyms empty(mapping->keysymsPerKeyCode, 0);
  std::size_t spare = 0;
  for (std::size_t index = 0; index < mapping->keysyms.size() / mapping->keysymsPerKeyCode; ++index) {
    spare += mapping->keysymsOf(static_cast<std::uint8_t>(mapping->firstKeyCode + index)) == empty ? 1 : 0;
  }
  return spare;
}

int runBusy(test::X11TestDisplay& display) {
  std::printf(
      "| client busy per wake | answers pings | spare key codes | right of 200 | typed in, s |\n"
      "|---|---|---:|---:|---:|\n");
  char32_t first = 0x4E00;
  for (int busy : {300, 1000}) {
    for (bool ping : {false, true}) {
      std::string problem;
      auto recorder = test::X11RecordingWindow::openSeveral(display, {{200, 150, 400, 300}}, problem,
                                                            fmt::format(",busy={}{}", busy, ping ? ",ping" : ""));
      auto path = InputPath::open(display);
      if (!recorder || !path) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
      }
      const std::size_t spare = spareKeyCodes(*path->connection);
      RemoteControlMessage distinct = message(RemoteControlMessage::Kind::textInput);
      distinct.text.emplace();
      std::vector<std::string> expected;
      for (char32_t character = first; character < first + 200; ++character) {
        appendUTF8(*distinct.text, character);
        expected.push_back(fmt::format("U{:X}", static_cast<std::uint32_t>(character)));
      }
      // Characters of their own each run, so that nothing lent before helps.
      first += 200;
      auto start = std::chrono::steady_clock::now();
      path->post(distinct, path->window(recorder->window(), recorder->processID()));
      double typed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::vector<std::string> arrived = recorder->keyPresses(200);
      // Given back here: each run starts with every spare key code free.
      path->poster.restoreLentKeyCodes();
      std::size_t right = 0;
      for (std::size_t i = 0; i < arrived.size(); ++i) right += arrived[i] == expected[i] ? 1 : 0;
      std::printf("| %.1f s | %s | %zu | %zu | %.1f |\n", busy / 1000.0, ping ? "yes" : "no", spare, right, typed);
    }
  }
  return 0;
}

int runFairness(test::X11TestDisplay& display) {
  std::string problem;
  auto typedInto = display.launch({"title=Typed,class=typed.Typed,x=50,y=100,w=500,h=400"}, problem);
  auto tapped = test::X11RecordingWindow::open(display, 700, 100, 500, 400, problem);
  auto path = InputPath::open(display);
  if (!typedInto || !tapped || !path) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  const MirrorWindow typedWindow = path->window(typedInto->windows().front(), typedInto->processID());
  const MirrorWindow tappedWindow = path->window(tapped->window(), tapped->processID());
  constexpr std::size_t kLongText = 100000;
  constexpr int kTaps = 8;

  // The arrival of each tap, as the tapped window's client reports it.
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::atomic<bool> typedAll = false;
  std::thread reader([&] {
    while (arrivals.size() < std::size_t(kTaps)) {
      auto event = tapped->next();
      // Taps that wait behind the text may take longer than the recorder's patience.
      if (!event && typedAll) return;
      if (event && event->kind == "button-press") arrivals.push_back(std::chrono::steady_clock::now());
    }
  });

  RemoteControlMessage typing = message(RemoteControlMessage::Kind::textInput);
  typing.text = text(kLongText, false);
  auto typedDone = std::make_shared<std::promise<void>>();
  auto start = std::chrono::steady_clock::now();
  path->service->handle(control::Input::from(std::move(typing)), typedWindow, std::nullopt,
                        {"typist", [typedDone](RemoteInputInjectionService::Outcome) { typedDone->set_value(); }});
  std::vector<std::chrono::steady_clock::time_point> handed;
  for (int tap = 0; tap < kTaps; ++tap) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(500 + 500 * tap));
    handed.push_back(std::chrono::steady_clock::now());
    for (auto kind : {RemoteControlMessage::Kind::pointerDown, RemoteControlMessage::Kind::pointerUp}) {
      path->service->handle(control::Input::from(message(kind)), tappedWindow, std::nullopt, {"tapper", nullptr});
    }
  }
  typedDone->get_future().wait();
  double typed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  typedAll = true;
  reader.join();
  std::vector<double> latencies;
  for (std::size_t i = 0; i < arrivals.size() && i < handed.size(); ++i) {
    latencies.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - handed[i]).count());
  }
  std::printf("%zu characters typed into one window in %.1f s; taps on another window, one every 0.5 s:\n\n", kLongText,
              typed);
  std::printf("| tap | handed at, s | landed after, ms |\n|---:|---:|---:|\n");
  for (std::size_t i = 0; i < latencies.size(); ++i) {
    std::printf("| %zu | %.1f | %.0f |\n", i + 1, std::chrono::duration<double>(handed[i] - start).count(),
                latencies[i]);
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    std::printf("\nmedian %.0f ms, largest %.0f ms, %zu of %d taps arrived\n", latencies[latencies.size() / 2],
                latencies.back(), latencies.size(), kTaps);
  }
  return 0;
}

int run(int passes, bool megabyte) {
  test::X11TestDisplay* display = test::X11TestDisplay::shared();
  if (!display) {
    std::fprintf(stderr, "no X display: %s\n", test::X11TestDisplay::problem().c_str());
    return 1;
  }
  std::string problem;
  auto client = display->launch({"title=Target,class=target.Target,x=200,y=150,w=400,h=300"}, problem);
  if (!client) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  auto desktop = X11Desktop::open(display->name());
  auto connection = X11InputConnection::open(display->name());
  if (!desktop || !connection) return 1;
  auto inputQueue = std::make_shared<SerialQueue>("input-bench");
  X11WindowServer windowServer(*desktop, *connection);
  X11Workspace workspace(*desktop, std::make_shared<DesktopEntryIndex>());
  X11WindowAccessibility accessibility(*desktop);
  X11EventPoster poster(*connection, inputQueue);
  X11KeyboardLayoutSource layouts(*connection);
  RemoteInputInjectionService service({test::unowned(poster), test::unowned(layouts), test::unowned(windowServer),
                                       test::unowned(workspace), test::unowned(accessibility)},
                                      inputQueue, systemClock(), ::getpid());
  // Hands the message to the input path and waits until it is posted.
  auto posted = [&](const RemoteControlMessage& message, const MirrorWindow& target) {
    auto done = std::make_shared<std::promise<void>>();
    service.handle(control::Input::from(message), target, std::nullopt,
                   {"", [done](RemoteInputInjectionService::Outcome) { done->set_value(); }});
    done->get_future().wait();
  };
  MirrorWindow window;
  window.id = client->windows().front();
  window.processID = client->processID();
  window.frame = (*desktop)->facts(window.id, x11_facts::place).frame;
  Point centre{window.frame.x + window.frame.width / 2, window.frame.y + window.frame.height / 2};
  if (service.isPointCovered(window, centre)) {
    std::fprintf(stderr, "the target window is not in front\n");
    return 1;
  }

  RemoteControlMessage down = message(RemoteControlMessage::Kind::pointerDown);
  RemoteControlMessage up = message(RemoteControlMessage::Kind::pointerUp);
  RemoteControlMessage typing = message(RemoteControlMessage::Kind::textInput);
  typing.text = text(kCharacters, false);
  RemoteControlMessage accented = typing;
  accented.text = text(kCharacters, true);

  Figures press = measure(
      passes, [&] { posted(down, window); }, [&] { posted(up, window); });
  Figures tap = measure(passes, [&] {
    posted(down, window);
    posted(up, window);
  });
  int typingPasses = std::max(5, passes / 20);
  Figures typed = measure(typingPasses, [&] { posted(typing, window); });
  Figures typedAccents = measure(
      typingPasses, [&] { posted(accented, window); }, [&] { poster.restoreLentKeyCodes(); });

  // Long texts: the caller's time in handle(), and the time until the text is typed.
  struct LongText {
    std::size_t characters;
    double held;
    double typed;
  };
  std::vector<LongText> longTexts;
  std::vector<std::size_t> lengths{64 * 1024};
  if (megabyte) lengths.push_back(1048000);
  for (std::size_t length : lengths) {
    RemoteControlMessage longText = message(RemoteControlMessage::Kind::textInput);
    longText.text = text(length, false);
    auto done = std::make_shared<std::promise<void>>();
    auto start = std::chrono::steady_clock::now();
    // Moved in, as the coordinator hands it on.
    service.handle(control::Input::from(std::move(longText)), window, std::nullopt,
                   {"", [done](RemoteInputInjectionService::Outcome) { done->set_value(); }});
    auto returned = std::chrono::steady_clock::now();
    done->get_future().wait();
    auto end = std::chrono::steady_clock::now();
    longTexts.push_back({length, std::chrono::duration<double, std::milli>(returned - start).count(),
                         std::chrono::duration<double, std::milli>(end - start).count()});
  }

  // 200 distinct characters no key types, into a window that records what arrives.
  auto recorder = test::X11RecordingWindow::open(*display, 200, 150, 400, 300, problem);
  if (!recorder) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  MirrorWindow recording;
  recording.id = recorder->window();
  recording.processID = recorder->processID();
  recording.frame = (*desktop)->facts(recording.id, x11_facts::place).frame;
  RemoteControlMessage distinct = message(RemoteControlMessage::Kind::textInput);
  distinct.text.emplace();
  for (char32_t character = 0x4E00; character < 0x4E00 + 200; ++character) appendUTF8(*distinct.text, character);
  auto distinctStart = std::chrono::steady_clock::now();
  posted(distinct, recording);
  double distinctTyped =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - distinctStart).count();
  std::size_t arrived = 0;
  for (const std::string& keysym : recorder->keyPresses(200)) {
    if (keysym == fmt::format("U{:X}", 0x4E00 + arrived)) ++arrived;
  }

  // The bare requests: the same events straight through XCB on a connection of their own.
  xcb_connection_t* raw = xcb_connect(display->name().c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(raw)).data->root;
  auto x = static_cast<std::int16_t>(centre.x);
  auto y = static_cast<std::int16_t>(centre.y);
  auto rawPress = [&](bool release) {
    xcb_test_fake_input(raw, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, y, 0);
    xcb_test_fake_input(raw, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    if (release) {
      xcb_test_fake_input(raw, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, y, 0);
      xcb_test_fake_input(raw, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    }
    xcb_flush(raw);
  };
  auto rawRelease = [&] {
    xcb_test_fake_input(raw, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    xcb_flush(raw);
  };
  Figures rawDown = measure(
      passes, [&] { rawPress(false); }, rawRelease);
  Figures rawTap = measure(passes, [&] { rawPress(true); });
  std::uint8_t key = x11KeyCodeForVirtualKey(0).value_or(38);
  Figures rawTyped = measure(typingPasses, [&] {
    for (std::size_t i = 0; i < kCharacters; ++i) {
      xcb_test_fake_input(raw, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
      xcb_test_fake_input(raw, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    }
    xcb_flush(raw);
  });
  xcb_disconnect(raw);

  std::printf("Remote input on an X display; taps %d passes, typing %d passes\n\n", passes, typingPasses);
  std::printf("| measured | median ms | p95 ms |\n|---|---:|---:|\n");
  std::printf("| pointer-down message to XTest requests flushed | %.3f | %.3f |\n", press.median, press.p95);
  std::printf("| bare XTest: motion and press, flushed | %.3f | %.3f |\n", rawDown.median, rawDown.p95);
  std::printf("| tap (down and up messages) | %.3f | %.3f |\n", tap.median, tap.p95);
  std::printf("| bare XTest: motion, press, motion, release, flushed | %.3f | %.3f |\n", rawTap.median, rawTap.p95);
  std::printf("| text message of %zu characters typed through the layout | %.2f | %.2f |\n", kCharacters, typed.median,
              typed.p95);
  std::printf("| the same with one character in ten without a key (lent key code) | %.2f | %.2f |\n",
              typedAccents.median, typedAccents.p95);
  std::printf("| bare XTest: %zu key presses and releases, flushed | %.2f | %.2f |\n", kCharacters, rawTyped.median,
              rawTyped.p95);
  std::printf("\n| long text (one pass) | caller held, ms | typed after, ms |\n|---|---:|---:|\n");
  for (const LongText& longText : longTexts) {
    std::printf("| %zu characters | %.3f | %.0f |\n", longText.characters, longText.held, longText.typed);
  }
  std::printf("\n200 distinct characters without a key: %zu arrived in order, typed in %.0f ms\n", arrived,
              distinctTyped);
  return 0;
}

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) {
  // The display and its window manager run on the cores the process was not given.
  const quillmere::bench::Cores cores = quillmere::bench::Cores::detect();
  quillmere::test::X11TestDisplay* display = quillmere::onHelpers(cores, [] {
    return quillmere::test::X11TestDisplay::shared();
  });
  if (!display) {
    std::fprintf(stderr, "no X display: %s\n", quillmere::test::X11TestDisplay::problem().c_str());
    return 1;
  }
  bool megabyte = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    megabyte = megabyte || argument == "--megabyte";
    if (argument == "--focus") return quillmere::runFocus(*display);
    if (argument == "--busy") return quillmere::runBusy(*display);
    if (argument == "--fairness") return quillmere::runFairness(*display);
    if (argument == "--thief") return quillmere::runThief(*display, cores);
    if (argument == "--moved") return quillmere::runMoved(*display, cores);
  }
  return quillmere::run(quillmere::passesArgument(argc, argv, 500), megabyte);
}
