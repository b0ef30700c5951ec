// Synthetic input and key layouts on a real X server (Xvfb with openbox), checked against a window
// of the test X client that records what it receives.

#include "platform/linux/X11EventPoster.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "base/SerialQueue.h"
#include "platform/linux/X11Desktop.h"
#include "platform/linux/X11InputConnection.h"
#include "platform/linux/X11KeyCodes.h"
#include "platform/linux/X11KeyboardLayoutSource.h"
#include "support/ScopedEnvironment.h"
#include "support/X11RecordingWindow.h"
#include "support/XvfbServer.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Waits for what the X server and its clients do; never a measure of speed.
constexpr auto kPosterPatience = 10s;

constexpr std::uint32_t kControlMask = 4;

class X11EventPosterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = test::X11TestDisplay::shared();
    ASSERT_NE(display_, nullptr) << test::X11TestDisplay::problem();
    auto connection = X11InputConnection::open(display_->name());
    ASSERT_TRUE(connection.ok()) << connection.error();
    connection_ = *connection;
    poster_ = std::make_unique<X11EventPoster>(connection_, queue_, systemClock(), test::kRecordingKeymapHold);
    std::string problem;
    recorder_ = test::X11RecordingWindow::open(*display_, 200, 150, 400, 300, problem);
    ASSERT_TRUE(recorder_) << problem;
    auto desktop = X11Desktop::open(display_->name());
    ASSERT_TRUE(desktop.ok());
    frame_ = (*desktop)->facts(recorder_->window(), x11_facts::place).frame;
  }

  KeyboardEvent key(std::uint16_t virtualKey, bool down, bool flagsChanged = false) {
    return KeyboardEvent{virtualKey, down, 0, flagsChanged, {}};
  }

  // Posts the text as the input path does: what the poster cannot type yet, after the wait it
  // asks for. True when all of it went without a failure.
  bool type(std::u16string text) {
    bool failed = false;
    while (!text.empty()) {
      TextPosting posted = poster_->postText(text);
      failed = failed || posted.failed;
      text.erase(0, posted.postedUnits);
      if (!text.empty()) std::this_thread::sleep_for(std::chrono::duration<double>(posted.retryAfter));
    }
    return !failed;
  }

  // The mapping once every lent key code is back; nothing when that does not happen in time.
  std::optional<X11InputConnection::KeyboardMapping> mappingOnceRestored() {
    auto deadline = std::chrono::steady_clock::now() + kPosterPatience;
    while (!poster_->lentKeyCodes().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (!poster_->lentKeyCodes().empty()) return std::nullopt;
    return connection_->keyboardMapping();
  }

  test::X11TestDisplay* display_ = nullptr;
  std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("input-test");
  std::shared_ptr<X11InputConnection> connection_;
  std::unique_ptr<X11EventPoster> poster_;
  std::unique_ptr<test::X11RecordingWindow> recorder_;
  Rect frame_;
};

TEST_F(X11EventPosterTest, MouseEventsPressButtonOneAtThePixelThatHoldsThePoint) {
  const struct {
    Point inWindow;
    std::int32_t x;
    std::int32_t y;
  } cases[] = {
      {{100.4, 50.6}, 100, 50},
      {{0, 0}, 0, 0},
      // The right half of the last column and the lower half of the last row are still the window.
      {{frame_.width - 0.3, frame_.height - 0.3}, std::int32_t(frame_.width) - 1, std::int32_t(frame_.height) - 1},
  };
  for (const auto& [inWindow, x, y] : cases) {
    Point point{frame_.x + inWindow.x, frame_.y + inWindow.y};
    ASSERT_TRUE(poster_->postMouseEvent({MouseEventType::leftMouseDown, point, 1}));
    ASSERT_TRUE(poster_->postMouseEvent({MouseEventType::leftMouseUp, point, 1}));
    auto events = recorder_->until([](const auto& event) { return event.kind == "button-release"; });
    ASSERT_TRUE(events) << inWindow.x << ", " << inWindow.y;
    const test::RecordedEvent& press = events->at(events->size() - 2);
    EXPECT_EQ(press.kind, "button-press");
    EXPECT_EQ(press.window, recorder_->window());
    EXPECT_EQ(press.detail, 1u);
    EXPECT_EQ(press.x, x) << inWindow.x;
    EXPECT_EQ(press.y, y) << inWindow.y;
    EXPECT_EQ(poster_->currentMouseLocation(), (Point{frame_.x + x, frame_.y + y}));
  }
}

TEST_F(X11EventPosterTest, PointsThatAreNotNumbersAreRefusedAndFarOnesStopAtTheEdge) {
  ASSERT_TRUE(poster_->postMouseEvent({MouseEventType::mouseMoved, {frame_.x + 10, frame_.y + 10}, 0}));
  EXPECT_FALSE(poster_->postMouseEvent({MouseEventType::leftMouseDown, {std::nan(""), 10}, 1}));
  EXPECT_FALSE(poster_->postMouseEvent({MouseEventType::mouseMoved, {10, std::numeric_limits<double>::infinity()}, 0}));
  EXPECT_EQ(poster_->currentMouseLocation(), (Point{frame_.x + 10, frame_.y + 10}));
  ASSERT_TRUE(poster_->postMouseEvent({MouseEventType::mouseMoved, {1e300, -1e300}, 0}));
  EXPECT_EQ(poster_->currentMouseLocation(), (Point{1599, 0}));
}

TEST_F(X11EventPosterTest, ScrollsBecomeWheelClicksOfFortyPixelsEachWithTheRestKeptPerAxis) {
  ASSERT_TRUE(poster_->postMouseEvent({MouseEventType::mouseMoved, {frame_.x + 10, frame_.y + 10}, 0}));
  const std::pair<ScrollWheelEvent, Strings> cases[] = {
      {{120, 0, true, 120, 0}, {"4", "4", "4"}},
      {{-30, 0, true, -30, 0}, {}},
      {{-30, 0, true, -30, 0}, {"5"}},           // 60 pixels down: one click, 20 left over
      {{25, -100, true, 25, -100}, {"7", "7"}},  // upwards starts afresh: 25 is no click yet
      {{15, 0, true, 15, 0}, {"4"}},
      {{0, 80, true, 0, 80}, {"6", "6"}},
  };
  for (const auto& [scroll, buttons] : cases) {
    poster_->postScrollWheelEvent(scroll);
    // A marker after each case, so that what the case posted can be told apart.
    ASSERT_TRUE(poster_->postMouseEvent({MouseEventType::leftMouseDown, {frame_.x + 10, frame_.y + 10}, 1}));
    ASSERT_TRUE(poster_->postMouseEvent({MouseEventType::leftMouseUp, {frame_.x + 10, frame_.y + 10}, 1}));
    auto events = recorder_->until(
        [](const auto& event) { return event.kind == "button-release" && event.detail == 1; });
    ASSERT_TRUE(events);
    Strings pressed;
    for (const auto& event : *events) {
      if (event.kind == "button-press" && event.detail != 1) pressed.push_back(std::to_string(event.detail));
    }
    EXPECT_EQ(pressed, buttons) << scroll.wheel1 << ", " << scroll.wheel2;
  }
}

TEST_F(X11EventPosterTest, CommandHoldsControlAndShiftHoldsShift) {
  for (const KeyboardEvent& event : {key(55, true, true), key(56, true, true), key(8, true), key(8, false),
                                     key(56, false, true), key(55, false, true), key(8, true), key(8, false)}) {
    ASSERT_TRUE(poster_->postKeyboardEvent(event));
  }
  auto events = recorder_->until([](const auto& event) { return event.kind == "key-release" && event.keysym == "c"; });
  ASSERT_TRUE(events);
  Strings presses;
  std::vector<std::uint32_t> states;
  for (const auto& event : *events) {
    if (event.kind != "key-press") continue;
    presses.push_back(event.keysym);
    states.push_back(event.state);
  }
  EXPECT_EQ(presses, (Strings{"Control_L", "Shift_L", "C", "c"}));
  EXPECT_EQ(states[2], kControlMask | 1);
  EXPECT_EQ(states[3], 0u);
  EXPECT_FALSE(poster_->postKeyboardEvent(key(52, true)));  // no key of its own
}

TEST_F(X11EventPosterTest, UnicodeTextUsesTheLayoutsKeysAndLendsSpareKeyCodesForTheRest) {
  auto before = connection_->keyboardMapping();
  ASSERT_TRUE(before);
  X11KeyboardLayoutSource source(connection_);
  auto layout = source.currentKeyboardLayoutInputSource();
  ASSERT_TRUE(layout);
  ASSERT_TRUE(type(u"aB\u00e9\u20ac\u00e9"));
  // Lending spare key codes leaves the keys of the layout, and so its identifier, as they were.
  EXPECT_EQ(source.currentKeyboardLayoutInputSource()->identifier, layout->identifier);
  int accents = 0;
  auto events = recorder_->until(
      [&](const auto& event) { return event.kind == "key-release" && event.keysym == "eacute" && ++accents == 2; });
  ASSERT_TRUE(events);
  Strings presses;
  std::vector<std::uint32_t> codes;
  for (const auto& event : *events) {
    if (event.kind == "key-press") {
      presses.push_back(event.keysym);
      codes.push_back(event.detail);
    }
  }
  EXPECT_EQ(presses, (Strings{"a", "Shift_L", "B", "eacute", "EuroSign", "eacute"}));
  // The accented letter and the euro sign came through key codes that had no keysym before.
  for (std::size_t index : {3u, 4u, 5u}) {
    EXPECT_EQ(before->keysymsOf(static_cast<std::uint8_t>(codes[index])),
              X11InputConnection::Keysyms(before->keysymsPerKeyCode, XKB_KEY_NoSymbol));
  }
  EXPECT_EQ(codes[3], codes[5]);
  EXPECT_EQ(mappingOnceRestored(), before);
}

TEST_F(X11EventPosterTest, LentKeyCodesComeBackWhenThePosterGoesAndAreLentAnewWhenTheyRunOut) {
  auto before = connection_->keyboardMapping();
  ASSERT_TRUE(before);
  ASSERT_TRUE(type(u"\u00e9"));
  ASSERT_TRUE(recorder_->until([](const auto& event) { return event.kind == "key-release"; }));
  poster_.reset();
  EXPECT_EQ(connection_->keyboardMapping(), before);

  // Every spare key code but the first one lent is taken by someone else: the second character
  // waits until the first one's hold is over and gets its key code, and the third in turn.
  std::vector<std::uint8_t> spare;
  const X11InputConnection::Keysyms empty(before->keysymsPerKeyCode, XKB_KEY_NoSymbol);
  for (std::size_t index = before->keysyms.size() / before->keysymsPerKeyCode; index-- > 0;) {
    auto keyCode = static_cast<std::uint8_t>(before->firstKeyCode + index);
    if (before->keysymsOf(keyCode) == empty) spare.push_back(keyCode);
  }
  ASSERT_GE(spare.size(), 2u);
  auto other = X11InputConnection::open(display_->name());
  ASSERT_TRUE(other.ok());
  for (std::size_t i = 1; i < spare.size(); ++i) (*other)->setKeysyms(spare[i], {XKB_KEY_F35});
  (*other)->flush();
  auto filled = (*other)->keyboardMapping();

  poster_ = std::make_unique<X11EventPoster>(connection_, queue_, systemClock(), test::kRecordingKeymapHold);
  TextPosting first = poster_->postText(u"\u00e9\u20ac\u00e9");
  EXPECT_EQ(first.postedUnits, 1u);
  EXPECT_FALSE(first.failed);
  EXPECT_GT(first.retryAfter, 0);
  EXPECT_LE(first.retryAfter, test::kRecordingKeymapHold);
  EXPECT_TRUE(type(u"\u20ac\u00e9"));
  EXPECT_EQ(recorder_->keyPresses(3), (Strings{"eacute", "EuroSign", "eacute"}));
  EXPECT_EQ(mappingOnceRestored(), filled);

  for (std::size_t i = 1; i < spare.size(); ++i) (*other)->setKeysyms(spare[i], empty);
  (*other)->flush();
  EXPECT_EQ((*other)->keyboardMapping(), before);
}

// A client names a key press by the mapping as it is when it gets to the event: one busy with
// other work for a second whenever events arrive must still get every character of a text with
// more distinct characters than there are spare key codes, right and in order, whether it answers
// pings (and says when it is done) or not (and the poster holds each key code long enough).
TEST_F(X11EventPosterTest, AClientBusyForASecondGetsEveryCharacterRightWithAndWithoutPings) {
  auto mapping = connection_->keyboardMapping();
  ASSERT_TRUE(mapping);
  const X11InputConnection::Keysyms empty(mapping->keysymsPerKeyCode, XKB_KEY_NoSymbol);
  std::size_t spare = 0;
  for (std::size_t index = 0; index < mapping->keysyms.size() / mapping->keysymsPerKeyCode; ++index) {
    spare += mapping->keysymsOf(static_cast<std::uint8_t>(mapping->firstKeyCode + index)) == empty ? 1 : 0;
  }
  ASSERT_GT(spare, 0u);
  char16_t first = u'\u4e00';
  for (bool answersPings : {false, true}) {
    SCOPED_TRACE(answersPings ? "answers pings" : "no pings");
    std::string problem;
    auto busy = test::X11RecordingWindow::openSeveral(*display_, {{200, 150, 400, 300}}, problem,
                                                      answersPings ? ",busy=1000,ping" : ",busy=1000");
    ASSERT_TRUE(busy) << problem;
    // The poster as the host makes it, with the hold it has by default.
    poster_ = std::make_unique<X11EventPoster>(connection_, queue_);
    std::u16string text;
    Strings expected;
    for (std::size_t i = 0; i < spare + 5; ++i, ++first) {
      text.push_back(first);
      expected.push_back(fmt::format("U{:X}", static_cast<std::uint32_t>(first)));
    }
    ASSERT_TRUE(type(text));
    EXPECT_EQ(busy->keyPresses(expected.size()), expected);
    poster_.reset();
  }
}

// At quit the poster goes and its connection right after it: what was lent must be given back
// all the same, even while the key codes are still held for their client.
TEST_F(X11EventPosterTest, LentKeyCodesComeBackWhenThePosterAndItsConnectionGoTogether) {
  auto before = connection_->keyboardMapping();
  ASSERT_TRUE(before);
  {
    auto own = X11InputConnection::open(display_->name());
    ASSERT_TRUE(own.ok());
    X11EventPoster poster(*own, queue_);
    const std::u16string text = u"\u00e9\u20ac\u4e00";
    EXPECT_EQ(poster.postText(text).postedUnits, text.size());
    EXPECT_EQ(poster.lentKeyCodes().size(), 3u);
  }
  EXPECT_EQ(connection_->keyboardMapping(), before);
}

TEST_F(X11EventPosterTest, LayoutSourceTranslatesKeysOfTheActiveLayoutAndFollowsItsChanges) {
  X11KeyboardLayoutSource source(connection_);
  auto text = [](const InputSource& input, std::uint16_t virtualKey, std::uint32_t state) -> std::string {
    auto translated = input.layoutData->translate(virtualKey, state, 0, 4);
    if (!translated) return "failed";
    if (translated->deadKeyState) return "dead";
    return std::string(translated->units.begin(), translated->units.end());
  };
  auto us = source.currentKeyboardLayoutInputSource();
  ASSERT_TRUE(us && us->layoutData);
  EXPECT_EQ(us->type, InputSourceType::keyboardLayout);
  EXPECT_EQ(text(*us, 6, 0), "z");
  EXPECT_EQ(text(*us, 6, 2), "Z");
  EXPECT_EQ(text(*us, 8, 1), "c");  // with Command (Control) held: the key's own character
  EXPECT_EQ(text(*us, 18, 2), "!");
  EXPECT_EQ(text(*us, 123, 0), "");  // arrows give nothing
  EXPECT_EQ(source.currentKeyboardLayoutInputSource()->identifier, us->identifier);

  ASSERT_TRUE(test::setKeyboardLayout(*display_, {"de"}));
  auto de = source.currentKeyboardLayoutInputSource();
  ASSERT_TRUE(de && de->layoutData);
  EXPECT_NE(de->identifier, us->identifier);
  EXPECT_EQ(text(*de, 6, 0), "y");
  EXPECT_EQ(text(*de, 16, 0), "z");
  EXPECT_EQ(text(*de, 24, 0), "dead");  // the acute accent key
  EXPECT_EQ(text(*us, 6, 0), "z");      // a layout read earlier keeps its keys
  ASSERT_TRUE(test::setKeyboardLayout(*display_, {"us"}));
}

// The connection hears of the focus leaving a window it saw holding it and coming back. Another
// client moves the focus on a server of the test's own with no window manager: one would answer
// focus changes in its own time and move the focus again.
TEST(X11InputConnectionFocusTest, TheFocusIsSeenLeavingAWindowAndComingBack) {
  std::string problem;
  auto server = test::XvfbServer::start("800x600x24", problem);
  if (!server) GTEST_SKIP() << problem;
  test::ScopedEnvironment authority("XAUTHORITY", server->authority().c_str());
  auto connection = X11InputConnection::open(server->name());
  ASSERT_TRUE(connection.ok());

  xcb_connection_t* other = xcb_connect(server->name().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(other), 0);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
  std::array<xcb_window_t, 2> windows{};
  for (std::size_t i = 0; i < windows.size(); ++i) {
    windows[i] = xcb_generate_id(other);
    xcb_create_window(other, XCB_COPY_FROM_PARENT, windows[i], screen->root, std::int16_t(100 + 300 * i), 100, 200, 200,
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(other, windows[i]);
  }
  // Done once the server answers what came after it.
  auto focus = [&](xcb_window_t window) {
    xcb_set_input_focus(other, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
  };
  // Each look is behind everything the server sent before it.
  auto holds = [&](std::uint32_t window) {
    return (*connection)->sync() ? (*connection)->holdsFocus(window) : std::nullopt;
  };
  focus(windows[0]);
  ASSERT_EQ(holds(windows[0]), true);
  EXPECT_EQ(holds(windows[0]), true);  // now answered from what the server told
  focus(windows[1]);
  EXPECT_EQ(holds(windows[0]), false);
  focus(windows[0]);
  EXPECT_EQ(holds(windows[0]), true);
  xcb_disconnect(other);
}

}  // namespace
}  // namespace quillmere
