// Remote input end to end on a real X server (Xvfb with openbox): client messages through input
// injection and the X11 backends into a window of the test X client that records what it gets.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "base/SerialQueue.h"
#include "base/Utf8.h"
#include "control/FocusedInputDiscoveryService.h"
#include "control/RemoteInputInjectionService.h"
#include "platform/linux/LinuxAccessibility.h"
#include "platform/linux/X11EventPoster.h"
#include "platform/linux/X11KeyCodes.h"
#include "platform/linux/X11KeyboardLayoutSource.h"
#include "platform/linux/X11Pasteboard.h"
#include "platform/linux/X11WindowAccessibility.h"
#include "platform/linux/X11WindowServer.h"
#include "platform/linux/X11Workspace.h"
#include "support/TempFolder.h"
#include "support/Unowned.h"
#include "support/X11RecordingWindow.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using Kind = RemoteControlMessage::Kind;
using Strings = std::vector<std::string>;

constexpr std::uint32_t kControlMask = 4;

class X11RemoteInputTest : public ::testing::Test {
 protected:
  // The input queue's work uses the fixture's backends: it ends before they do.
  void TearDown() override {
    service_.reset();
    inputQueue_->shutdown();
  }

  void SetUp() override {
    display_ = test::X11TestDisplay::shared();
    ASSERT_NE(display_, nullptr) << test::X11TestDisplay::problem();
    auto desktop = X11Desktop::open(display_->name());
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    desktop_ = *desktop;
    auto connection = X11InputConnection::open(display_->name());
    ASSERT_TRUE(connection.ok()) << connection.error();
    connection_ = *connection;
    windowServer_ = std::make_unique<X11WindowServer>(desktop_, connection_);
    workspace_ = std::make_unique<X11Workspace>(desktop_, std::make_shared<DesktopEntryIndex>(
                                                              std::vector{entries_.path / "applications"}));
    accessibility_ = std::make_unique<X11WindowAccessibility>(desktop_);
    poster_ = std::make_unique<X11EventPoster>(connection_, inputQueue_, systemClock(), test::kRecordingKeymapHold);
    layouts_ = std::make_unique<X11KeyboardLayoutSource>(connection_);
    service_ = std::make_unique<RemoteInputInjectionService>(
        RemoteInputInjectionService::Services{test::unowned(*poster_), test::unowned(*layouts_),
                                              test::unowned(*windowServer_), test::unowned(*workspace_),
                                              test::unowned(*accessibility_)},
        inputQueue_, systemClock(), ::getpid());

    std::string problem;
    recorder_ = test::X11RecordingWindow::open(*display_, 200, 150, 400, 300, problem);
    ASSERT_TRUE(recorder_) << problem;
    window_.id = recorder_->window();
    window_.processID = recorder_->processID();
    window_.frame = desktop_->facts(recorder_->window(), x11_facts::place).frame;
  }

  // Sends the message and waits until the input path has posted it (waiting on the real clock,
  // as the X server's clients read what was posted).
  RemoteInputInjectionService::Outcome send(RemoteControlMessage message) {
    auto posted = std::make_shared<std::promise<RemoteInputInjectionService::Outcome>>();
    auto outcome = posted->get_future();
    service_->handle(control::Input::from(std::move(message)), window_, std::nullopt,
                     {"", [posted](RemoteInputInjectionService::Outcome done) { posted->set_value(done); }});
    if (outcome.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the input was not posted within a minute";
      return RemoteInputInjectionService::Outcome::dropped;
    }
    return outcome.get();
  }

  void tap(double x, double y) {
    for (Kind kind : {Kind::pointerDown, Kind::pointerUp}) {
      RemoteControlMessage message;
      message.kind = kind;
      message.normalizedX = x;
      message.normalizedY = y;
      send(message);
    }
  }

  RemoteInputInjectionService::Outcome type(std::string text) {
    RemoteControlMessage message;
    message.kind = Kind::textInput;
    message.text = std::move(text);
    return send(message);
  }

  // Key presses each window of the client got of everything posted so far.
  std::map<std::uint32_t, std::size_t> pressesSoFar(test::X11RecordingWindow& client, std::uint32_t window) {
    std::optional<std::map<std::uint32_t, std::size_t>> presses;
    if (connection_->sync()) presses = client.keyPressesUntilMarked(window);
    if (!presses) ADD_FAILURE() << "the client's marker did not come";
    return presses.value_or(std::map<std::uint32_t, std::size_t>{});
  }

  MirrorWindow selectable(std::uint32_t id, pid_t processID) {
    MirrorWindow made;
    made.id = id;
    made.processID = processID;
    made.frame = desktop_->facts(id, x11_facts::place).frame;
    return made;
  }

  std::vector<test::RecordedEvent> buttonPresses(std::size_t count) {
    std::vector<test::RecordedEvent> presses;
    while (presses.size() < count) {
      auto event = recorder_->next();
      if (!event) break;
      if (event->kind == "button-press") presses.push_back(*event);
    }
    return presses;
  }

  test::X11TestDisplay* display_ = nullptr;
  test::TempFolder entries_;
  std::shared_ptr<SerialQueue> inputQueue_ = std::make_shared<SerialQueue>("input-test");
  std::shared_ptr<X11Desktop> desktop_;
  std::shared_ptr<X11InputConnection> connection_;
  std::unique_ptr<X11WindowServer> windowServer_;
  std::unique_ptr<X11Workspace> workspace_;
  std::unique_ptr<X11WindowAccessibility> accessibility_;
  std::unique_ptr<X11EventPoster> poster_;
  std::unique_ptr<X11KeyboardLayoutSource> layouts_;
  std::unique_ptr<RemoteInputInjectionService> service_;
  std::unique_ptr<test::X11RecordingWindow> recorder_;
  MirrorWindow window_;
};

TEST_F(X11RemoteInputTest, ATapLandsOnThePixelOfTheNormalisedPoint) {
  tap(0.25, 0.5);
  auto presses = buttonPresses(1);
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].window, window_.id);
  EXPECT_EQ(presses[0].detail, 1u);
  EXPECT_EQ(presses[0].x, 100);
  EXPECT_EQ(presses[0].y, 150);
}

TEST_F(X11RemoteInputTest, ADoubleTapArrivesAsTwoPressesWithinTheDoubleClickTime) {
  tap(0.5, 0.5);
  tap(0.5, 0.505);
  auto presses = buttonPresses(2);
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[1].x, presses[0].x);
  EXPECT_LE(std::abs(presses[1].y - presses[0].y), 2);
  EXPECT_LT(presses[1].time - presses[0].time, X11EventPoster::doubleClickSeconds * 1000);
}

TEST_F(X11RemoteInputTest, TextArrivesAsKeysOfTheUSLayout) {
  type("Hi\n");
  EXPECT_EQ(recorder_->keyPresses(4), (Strings{"Shift_L", "H", "i", "Return"}));
}

TEST_F(X11RemoteInputTest, ZAndYStillArriveAsZAndYOnAGermanLayout) {
  ASSERT_TRUE(test::setKeyboardLayout(*display_, {"de"}));
  type("zy");
  std::vector<test::RecordedEvent> presses;
  while (presses.size() < 2) {
    auto event = recorder_->next();
    if (!event) break;
    if (event->kind == "key-press") presses.push_back(*event);
  }
  ASSERT_TRUE(test::setKeyboardLayout(*display_, {"us"}));
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0].keysym, "z");
  EXPECT_EQ(presses[1].keysym, "y");
  // The German layout has z where the US layout has y, and the other way round.
  EXPECT_EQ(presses[0].detail, x11KeyCodeForVirtualKey(16));
  EXPECT_EQ(presses[1].detail, x11KeyCodeForVirtualKey(6));
}

TEST_F(X11RemoteInputTest, CharactersWithoutAKeyArriveThroughLentKeyCodesAndTheKeymapIsTheSameAfterwards) {
  auto before = connection_->keyboardMapping();
  ASSERT_TRUE(before);
  type("\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(recorder_->keyPresses(2), (Strings{"eacute", "EuroSign"}));
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!poster_->lentKeyCodes().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(poster_->lentKeyCodes().empty());
  EXPECT_EQ(connection_->keyboardMapping(), before);
}

TEST_F(X11RemoteInputTest, TwoHundredDistinctCharactersWithoutAKeyAllArriveInOrder) {
  auto before = connection_->keyboardMapping();
  ASSERT_TRUE(before);
  // Far more than the display has spare key codes to lend at once.
  std::string text;
  Strings expected;
  for (char32_t character = 0x4E00; character < 0x4E00 + 200; ++character) {
    appendUTF8(text, character);
    expected.push_back(fmt::format("U{:X}", static_cast<std::uint32_t>(character)));
  }
  EXPECT_EQ(type(text), RemoteInputInjectionService::Outcome::posted);
  EXPECT_EQ(recorder_->keyPresses(200), expected);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!poster_->lentKeyCodes().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(connection_->keyboardMapping(), before);
}

TEST_F(X11RemoteInputTest, CommandCArrivesAsControlC) {
  RemoteControlMessage copy;
  copy.kind = Kind::keyChord;
  copy.text = "c";
  copy.modifiers = std::vector{RemoteControlMessage::Modifier::command};
  send(copy);
  auto events = recorder_->until([](const auto& event) { return event.kind == "key-press" && event.keysym == "c"; });
  ASSERT_TRUE(events);
  Strings presses;
  for (const auto& event : *events) {
    if (event.kind == "key-press") presses.push_back(event.keysym);
  }
  EXPECT_EQ(presses, (Strings{"Control_L", "c"}));
  EXPECT_EQ(events->back().state, kControlMask);
}

// Shortcuts are matched by the keysym their key gives: under a layout without Latin letters the
// chord's key is one that gives the letter (a lent key code), under a German layout the key that
// has it there.
TEST_F(X11RemoteInputTest, ChordsArriveAsTheirLatinKeysymUnderRussianAndGermanLayouts) {
  struct Case {
    const char* layout;
    const char* character;
    // The key code it must come on; nothing: any.
    std::optional<std::uint8_t> keyCode;
  };
  const Case cases[] = {
      {"ru", "a", std::nullopt},
      {"ru", "v", std::nullopt},
      {"de", "z", x11KeyCodeForVirtualKey(16)},
      {"de", "y", x11KeyCodeForVirtualKey(6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.layout, c.character));
    ASSERT_TRUE(test::setKeyboardLayout(*display_, {c.layout}));
    RemoteControlMessage chord;
    chord.kind = Kind::keyChord;
    chord.text = c.character;
    chord.modifiers = std::vector{RemoteControlMessage::Modifier::command};
    send(chord);
    auto events = recorder_->until([&](const auto& event) { return event.kind == "key-release" && event.detail > 0; });
    ASSERT_TRUE(events);
    auto press = std::find_if(events->rbegin(), events->rend(), [](const auto& event) {
      return event.kind == "key-press" && event.keysym != "Control_L";
    });
    ASSERT_NE(press, events->rend());
    EXPECT_EQ(press->keysym, c.character);
    EXPECT_EQ(press->state & kControlMask, kControlMask);
    if (c.keyCode) {
      EXPECT_EQ(press->detail, *c.keyCode);
    }
    // The rest of the chord: the key's release and Control's.
    recorder_->until([](const auto& event) { return event.kind == "key-release" && event.keysym == "Control_L"; });
  }
  ASSERT_TRUE(test::setKeyboardLayout(*display_, {"us"}));
}

TEST_F(X11RemoteInputTest, AScrollOf120PixelsArrivesAsThreeWheelClicks) {
  RemoteControlMessage scroll;
  scroll.kind = Kind::scroll;
  scroll.normalizedX = 0.5;
  scroll.normalizedY = 0.5;
  scroll.scrollDeltaY = 120;
  send(scroll);
  scroll.scrollDeltaY = -120;
  send(scroll);
  Strings buttons;
  for (const auto& press : buttonPresses(6)) buttons.push_back(std::to_string(press.detail));
  EXPECT_EQ(buttons, (Strings{"4", "4", "4", "5", "5", "5"}));
  static_assert(X11EventPoster::scrollPixelsPerClick == 40);
}

TEST_F(X11RemoteInputTest, FocusedInputFallsBackToThePointerWhichTheServerReports) {
  tap(0.25, 0.5);
  ASSERT_EQ(buttonPresses(1).size(), 1u);
  FocusedInputDiscoveryService focusedInput(*accessibility_, *poster_);
  RemoteFocusedInputMessage found = focusedInput.discover(window_, std::nullopt);
  EXPECT_EQ(found.source, RemoteFocusedInputMessage::Source::pointer);
  ASSERT_TRUE(found.normalizedFrame);
  EXPECT_DOUBLE_EQ(found.normalizedFrame->x, 99.0 / 400);
  EXPECT_DOUBLE_EQ(found.normalizedFrame->y, 149.0 / 300);
}

// Keys go where the focus is: with two windows of one client, the phone's keys land in the one it
// selected although the other had the focus and nothing covered the selected one.
TEST_F(X11RemoteInputTest, TypingLandsInTheSelectedWindowWhileASiblingOfTheSameClientHasTheFocus) {
  std::string problem;
  auto pair = test::X11RecordingWindow::openSeveral(*display_, {{100, 100, 400, 300}, {700, 100, 400, 300}}, problem);
  ASSERT_TRUE(pair) << problem;
  window_.id = pair->windows()[0];
  window_.processID = pair->processID();
  window_.frame = desktop_->facts(window_.id, x11_facts::place).frame;
  ASSERT_EQ(desktop_->holdsInputFocus(pair->windows()[1]), true);
  EXPECT_EQ(type("hello"), RemoteInputInjectionService::Outcome::posted);
  std::vector<std::uint32_t> windows;
  Strings keysyms;
  while (keysyms.size() < 5) {
    auto event = pair->next();
    if (!event) break;
    if (event->kind != "key-press") continue;
    windows.push_back(event->window);
    keysyms.push_back(event->keysym);
  }
  EXPECT_EQ(keysyms, (Strings{"h", "e", "l", "l", "o"}));
  EXPECT_EQ(windows, std::vector<std::uint32_t>(5, pair->windows()[0]));
}

// An application asks for the clipboard only when it gets to the paste chord, amid the events that
// follow it: the phone's select-all and copy sent right behind a paste wait until the application
// has taken the paste's text, so that the phone's text is what it pastes (not its own copy), where
// the phone pasted it (not over the selection), and what it copies holds it.
TEST_F(X11RemoteInputTest, APasteFollowedAtOnceBySelectAllAndCopyPastesThePhonesText) {
  auto pasteboard = X11Pasteboard::open(display_->name());
  ASSERT_TRUE(pasteboard.ok()) << pasteboard.error();
  auto clipboardQueue = std::make_shared<SerialQueue>("clipboard-test");
  std::string problem;
  auto editor = test::X11RecordingWindow::openSeveral(*display_, {{200, 150, 400, 300}}, problem, ",editor");
  ASSERT_TRUE(editor) << problem;
  window_.id = editor->window();
  window_.processID = editor->processID();
  window_.frame = desktop_->facts(window_.id, x11_facts::place).frame;
  auto chord = [](std::string character) {
    control::Input made;
    made.kind = Kind::keyChord;
    made.text = std::move(character);
    made.modifiers = {RemoteControlMessage::Modifier::command};
    return made;
  };

  // Each run: what was pasted, and what was copied after it.
  Strings got;
  Strings expected;
  for (int run = 0; run < 10; ++run) {
    const std::string text = fmt::format("phone{}", run);
    expected.push_back(text + " then ab" + text);
    ASSERT_TRUE((*pasteboard)->setString(text));
    const RemoteInputInjectionService::PastedText written{*pasteboard, clipboardQueue, (*pasteboard)->changeCount()};
    control::Input typed;
    typed.kind = Kind::textInput;
    typed.text = "ab";
    control::Input paste;
    paste.kind = Kind::pasteText;
    auto copied = std::make_shared<std::promise<void>>();
    service_->handle(typed, window_, std::nullopt, {"phone", nullptr});
    service_->handle(paste, window_, std::nullopt, {"phone", nullptr, written});
    service_->handle(chord("a"), window_, std::nullopt, {"phone", nullptr});
    service_->handle(chord("c"), window_, std::nullopt, {"phone", [copied](auto) { copied->set_value(); }});
    ASSERT_EQ(copied->get_future().wait_for(60s), std::future_status::ready);
    // The next run's text goes on the clipboard once the editor's copy has taken it.
    std::optional<std::string> inserted;
    std::optional<std::string> copy;
    while (!inserted || !copy) {
      auto event = editor->next();
      ASSERT_TRUE(event);
      if (event->kind == "pasted") inserted = event->text;
      if (event->kind == "copied") copy = event->text;
    }
    got.push_back(*inserted + " then " + *copy);
  }
  EXPECT_EQ(got, expected);
  service_.reset();
  clipboardQueue->shutdown();
}

// Without an accessibility bus, as on many desktops: the tap still lands in the window the phone
// chose, although a sibling of the same process covered it there and was its application's front
// window.
TEST_F(X11RemoteInputTest, ATapOnAWindowUnderASiblingLandsInItWithoutAnAccessibilityBus) {
  std::string problem;
  auto pair = test::X11RecordingWindow::openSeveral(*display_, {{200, 150, 400, 300}, {400, 250, 400, 300}}, problem);
  ASSERT_TRUE(pair) << problem;
  test::TempFolder folder;
  LinuxAccessibility accessibility(std::make_shared<X11WindowAccessibility>(desktop_),
                                   std::make_shared<AtspiAccessibility>("unix:path=" +
                                                                        (folder.path / "no-bus").string()));
  service_ =
      std::make_unique<RemoteInputInjectionService>(RemoteInputInjectionService::Services{test::unowned(*poster_),
                                                                                          test::unowned(*layouts_),
                                                                                          test::unowned(*windowServer_),
                                                                                          test::unowned(*workspace_),
                                                                                          test::unowned(accessibility)},
                                                    inputQueue_, systemClock(), ::getpid());
  MirrorWindow chosen;
  chosen.id = pair->windows()[0];
  chosen.processID = pair->processID();
  chosen.frame = desktop_->facts(chosen.id, x11_facts::place).frame;
  // (0.75, 0.75) of the chosen window lies where its sibling covers it.
  for (Kind kind : {Kind::pointerDown, Kind::pointerUp}) {
    RemoteControlMessage message;
    message.kind = kind;
    message.normalizedX = 0.75;
    message.normalizedY = 0.75;
    window_ = chosen;
    send(message);
  }
  auto events = pair->until([](const auto& event) { return event.kind == "button-press"; });
  // The input path is done with the accessibility made here before it goes.
  service_.reset();
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().window, chosen.id);
  EXPECT_EQ(events->back().x, 300);
  EXPECT_EQ(events->back().y, 225);
}

// Another program that takes the focus every 10 ms gets none of the text, with or without a tap on
// the selected window first: the host gives up on the text once activating the window twice did
// not keep the focus there.
TEST_F(X11RemoteInputTest, AWindowThatTakesTheFocusEveryTenMillisecondsGetsNoneOfAText) {
  for (bool tapFirst : {false, true}) {
    SCOPED_TRACE(tapFirst ? "a tap first" : "no tap");
    std::string problem;
    auto thief = test::X11RecordingWindow::openSeveral(*display_, {{700, 100, 300, 200}}, problem, ",steal=10");
    ASSERT_TRUE(thief) << problem;
    if (tapFirst) tap(0.5, 0.5);
    EXPECT_EQ(type(std::string(500, 'a')), RemoteInputInjectionService::Outcome::failed);
    EXPECT_EQ(pressesSoFar(*thief, thief->window()), (std::map<std::uint32_t, std::size_t>{}));
  }
}

// The focus goes to another window while a long text is typed (as a click activates it, or by
// XSetInputFocus), once or twice 0.15 s apart: that window gets at most a piece of the text each
// time, and the selected window the rest once the host has activated it again.
TEST_F(X11RemoteInputTest, AFocusMovedWhileATextIsTypedTakesAtMostAPieceWithIt) {
  struct Case {
    const char* name;
    bool byActivation;
    int moves;
  };
  const Case cases[] = {{"XSetInputFocus", false, 1}, {"activated twice", true, 2}};
  constexpr std::size_t kLength = 2000;
  constexpr std::size_t kMoveAfter = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string problem;
    auto pair = test::X11RecordingWindow::openSeveral(*display_, {{100, 100, 400, 300}, {700, 100, 400, 300}}, problem);
    ASSERT_TRUE(pair) << problem;
    const std::uint32_t one = pair->windows()[0];
    const std::uint32_t two = pair->windows()[1];
    window_ = selectable(one, pair->processID());

    std::map<std::uint32_t, std::size_t> presses;
    std::atomic<std::size_t> intoOne = 0;
    std::atomic<bool> reading = true;
    std::thread reader([&] {
      while (reading) {
        auto event = pair->next();
        if (!event || test::X11RecordingWindow::isMarker(*event)) return;
        if (event->kind != "key-press") continue;
        ++presses[event->window];
        if (event->window == one) ++intoOne;
      }
    });
    auto outcome = std::make_shared<std::promise<RemoteInputInjectionService::Outcome>>();
    auto typed = outcome->get_future();
    RemoteControlMessage typing;
    typing.kind = Kind::textInput;
    typing.text = std::string(kLength, 'a');
    service_->handle(control::Input::from(std::move(typing)), window_, std::nullopt,
                     {"", [outcome](RemoteInputInjectionService::Outcome done) { outcome->set_value(done); }});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (intoOne < kMoveAfter && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    for (int move = 0; move < c.moves; ++move) {
      if (move > 0) std::this_thread::sleep_for(150ms);
      if (c.byActivation) {
        desktop_->activate(two);
      } else {
        xcb_connection_t* connection = xcb_connect(display_->name().c_str(), nullptr);
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, two, XCB_CURRENT_TIME);
        xcb_flush(connection);
        xcb_disconnect(connection);
      }
    }
    ASSERT_EQ(typed.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(typed.get(), RemoteInputInjectionService::Outcome::posted);
    const bool marked = connection_->sync() && pair->mark(two);
    if (!marked) reading = false;
    reader.join();
    ASSERT_TRUE(marked);
    EXPECT_LE(presses[two], c.moves * (RemoteInputInjectionService::pieceLength + 1));
    EXPECT_EQ(presses[one] + presses[two], kLength);
  }
}

// A client that takes the focus on its own terms may put it on a window of its own outside the
// selected one: keys go there, as the client wants.
TEST_F(X11RemoteInputTest, TypingReachesAClientThatPutsTheFocusOnAWindowOfItsOwn) {
  std::string problem;
  auto taker = test::X11RecordingWindow::openSeveral(*display_, {{100, 100, 400, 300}}, problem, ",takefocus");
  ASSERT_TRUE(taker) << problem;
  auto other = test::X11RecordingWindow::open(*display_, 700, 100, 400, 300, problem);
  ASSERT_TRUE(other) << problem;
  window_ = selectable(taker->window(), taker->processID());
  ASSERT_EQ(desktop_->holdsInputFocus(taker->window()), false);
  EXPECT_EQ(type("hello"), RemoteInputInjectionService::Outcome::posted);
  EXPECT_EQ(desktop_->holdsInputFocus(taker->window()), true);
  const auto presses = pressesSoFar(*taker, taker->window());
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_NE(presses.begin()->first, taker->window());
  EXPECT_EQ(presses.begin()->second, 5u);
  EXPECT_EQ(pressesSoFar(*other, other->window()), (std::map<std::uint32_t, std::size_t>{}));
}

}  // namespace
}  // namespace quillmere
