// Remote input on a real X server (the tests' Xvfb with openbox): from a decoded tap message to the
// XTest requests flushed, and typing 1,000 characters, each beside the bare XTest requests that
// the same input needs; how long handing a long text to the input path holds the caller (the
// coordinator's main thread), beside how long the text takes to type; and 200 distinct characters
// that no key types, into a window that records them.
//
//   quillmere_input_bench [--passes N] [--megabyte]
//
// Prints the median and 95th percentile of each, in milliseconds, as a Markdown table. With
// --megabyte the long texts include one of 1,048,000 characters, which takes about a minute to type.

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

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
  X11WindowServer windowServer(*desktop);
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
  bool megabyte = false;
  for (int i = 1; i < argc; ++i) megabyte = megabyte || std::strcmp(argv[i], "--megabyte") == 0;
  return quillmere::run(quillmere::passesArgument(argc, argv, 500), megabyte);
}
