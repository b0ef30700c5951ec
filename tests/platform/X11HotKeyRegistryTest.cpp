#include "platform/linux/X11HotKeyRegistry.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/X11KeyCodes.h"
#include "support/ManualExecutor.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Waits for what other threads and the X server do; never a measure of speed.
constexpr auto kHotKeyPatience = 10s;

constexpr std::uint32_t kH = 4;
constexpr std::uint32_t kF5 = 96;
constexpr std::uint32_t kDefaultModifiers = hot_key_modifiers::control | hot_key_modifiers::option |
                                            hot_key_modifiers::command;
constexpr std::uint16_t kDefaultX11Modifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
// Num Lock is Mod2 in the keymap Xvfb starts with.
constexpr std::uint16_t kNumLockMask = XCB_MOD_MASK_2;
constexpr std::uint16_t kLockStates[] = {0, XCB_MOD_MASK_LOCK, kNumLockMask, XCB_MOD_MASK_LOCK | kNumLockMask};

std::uint8_t x11Key(std::uint32_t virtualKey) { return x11KeyCodeForVirtualKey(virtualKey).value_or(0); }

// Another X client: it grabs keys for itself, and types through XTest.
class OtherClient {
 public:
  explicit OtherClient(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (!xcb_connection_has_error(connection_)) root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  }
  ~OtherClient() { xcb_disconnect(connection_); }

  bool ok() const { return root_ != XCB_WINDOW_NONE; }

  // The X error code of the refusal; 0 when the grab was made.
  int grab(std::uint8_t keyCode, std::uint16_t modifiers) {
    auto cookie = xcb_grab_key_checked(connection_, 0, root_, modifiers, keyCode, XCB_GRAB_MODE_ASYNC,
                                       XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
    int code = error ? error->error_code : 0;
    std::free(error);
    return code;
  }

  void ungrab(std::uint8_t keyCode, std::uint16_t modifiers) {
    std::free(xcb_request_check(connection_, xcb_ungrab_key_checked(connection_, keyCode, root_, modifiers)));
  }

  // Whether this client can grab the combination in every lock state (and lets it go again).
  bool canGrabInEveryLockState(std::uint8_t keyCode, std::uint16_t modifiers) {
    bool all = true;
    for (std::uint16_t lockState : kLockStates) {
      if (grab(keyCode, modifiers | lockState) != 0) all = false;
      ungrab(keyCode, modifiers | lockState);
    }
    return all;
  }

  void key(std::uint8_t keyCode, bool down) {
    xcb_test_fake_input(connection_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keyCode, XCB_CURRENT_TIME, XCB_WINDOW_NONE,
                        0, 0, 0);
    sync();
  }

  // Holds the modifiers of `modifiers` (hot-key mask) and strokes the key.
  void press(std::uint32_t virtualKey, std::uint32_t modifiers, int strokes = 1) {
    std::vector<std::uint8_t> held;
    if (modifiers & hot_key_modifiers::control) held.push_back(x11Key(59));
    if (modifiers & hot_key_modifiers::option) held.push_back(x11Key(58));
    if (modifiers & hot_key_modifiers::shift) held.push_back(x11Key(56));
    if (modifiers & hot_key_modifiers::command) held.push_back(x11Key(55));
    for (std::uint8_t keyCode : held) key(keyCode, true);
    for (int i = 0; i < strokes; ++i) {
      key(x11Key(virtualKey), true);
      key(x11Key(virtualKey), false);
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) key(*it, false);
  }

  // Sets Caps Lock and Num Lock as `lockState` says, by toggling them.
  void setLocks(std::uint16_t lockState) {
    std::uint16_t now = modifierState();
    if ((now ^ lockState) & XCB_MOD_MASK_LOCK) toggle(x11Key(57));
    if ((now ^ lockState) & kNumLockMask) toggle(x11Key(71));
  }

  std::uint16_t modifierState() {
    auto* reply = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
    std::uint16_t mask = reply ? reply->mask : 0;
    std::free(reply);
    return mask & 0xff;
  }

  void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

 private:
  void toggle(std::uint8_t keyCode) {
    key(keyCode, true);
    key(keyCode, false);
  }

  xcb_connection_t* connection_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
};

class X11HotKeyRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = test::X11TestDisplay::shared();
    ASSERT_NE(display_, nullptr) << test::X11TestDisplay::problem();
    main_ = std::make_shared<test::ManualExecutor>();
    registry_ = std::make_unique<X11HotKeyRegistry>(main_, display_->name());
    other_ = std::make_unique<OtherClient>(display_->name());
    ASSERT_TRUE(other_->ok());
    // Control+F5, pressed after what a test types: once its action has run, the reader has passed
    // every earlier key event, so the counts of the test's own actions are final.
    auto marker = registry_->registerHotKey(kF5, hot_key_modifiers::control, [this] { ++markers_; });
    ASSERT_TRUE(marker.ok());
  }

  void TearDown() override {
    if (other_) other_->setLocks(0);
  }

  // Presses the marker and runs the main executor's tasks until its action has run.
  bool settle() {
    int awaited = markers_ + 1;
    other_->press(kF5, hot_key_modifiers::control);
    return main_->runUntil([&] { return markers_ >= awaited; }, kHotKeyPatience);
  }

  test::X11TestDisplay* display_ = nullptr;
  // The main executor: tasks wait until the test thread runs them.
  std::shared_ptr<test::ManualExecutor> main_;
  std::unique_ptr<X11HotKeyRegistry> registry_;
  std::unique_ptr<OtherClient> other_;
  int markers_ = 0;
};

TEST_F(X11HotKeyRegistryTest, DefaultCombinationRunsOncePerPressInEveryLockState) {
  int presses = 0;
  auto registered = registry_->registerHotKey(kH, kDefaultModifiers, [&] { ++presses; });
  ASSERT_TRUE(registered.ok());

  for (std::uint16_t lockState : kLockStates) {
    other_->setLocks(lockState);
    ASSERT_EQ(other_->modifierState() & (XCB_MOD_MASK_LOCK | kNumLockMask), lockState);
    int before = presses;
    other_->press(kH, kDefaultModifiers);
    ASSERT_TRUE(settle());
    EXPECT_EQ(presses - before, 1) << "lock state " << lockState;
  }

  // Two strokes while the modifiers stay down are two presses.
  other_->setLocks(0);
  int before = presses;
  other_->press(kH, kDefaultModifiers, 2);
  ASSERT_TRUE(settle());
  EXPECT_EQ(presses - before, 2);
}

TEST_F(X11HotKeyRegistryTest, OtherModifiersAreNotPresses) {
  int presses = 0;
  ASSERT_TRUE(registry_->registerHotKey(kH, kDefaultModifiers, [&] { ++presses; }).ok());
  other_->press(kH, kDefaultModifiers | hot_key_modifiers::shift);
  other_->press(kH, hot_key_modifiers::control | hot_key_modifiers::option);
  ASSERT_TRUE(settle());
  EXPECT_EQ(presses, 0);
}

// Held keys repeat on the server's own timer, which synthetic input cannot drive; the event
// sequences here are the ones an Xvfb sends for a held key, with and without detectable repeat.
TEST(X11KeyPressFilterTest, RepeatsAreNotPresses) {
  struct Event {
    bool press;
    std::uint8_t keyCode;
    std::uint32_t time;
  };
  struct Case {
    const char* name;
    bool detectable;
    std::vector<Event> events;
    std::vector<bool> newPresses;
  };
  const Case cases[] = {
      {"held, detectable",
       true,
       {{true, 43, 100}, {true, 43, 760}, {true, 43, 800}, {false, 43, 830}},
       {true, false, false, false}},
      {"strokes in one millisecond, detectable",
       true,
       {{true, 43, 5}, {false, 43, 5}, {true, 43, 5}, {false, 43, 5}},
       {true, false, true, false}},
      {"held, not detectable",
       false,
       {{true, 43, 100}, {false, 43, 760}, {true, 43, 760}, {false, 43, 830}},
       {true, false, false, false}},
      {"two strokes, not detectable",
       false,
       {{true, 43, 100}, {false, 43, 150}, {true, 43, 300}, {false, 43, 350}},
       {true, false, true, false}},
      {"keys apart", true, {{true, 43, 1}, {true, 71, 2}, {false, 71, 3}, {true, 71, 4}}, {true, true, false, true}},
  };
  for (const auto& c : cases) {
    X11KeyPressFilter filter(c.detectable);
    std::vector<bool> newPresses;
    for (const auto& event : c.events) newPresses.push_back(filter.isNewPress(event.press, event.keyCode, event.time));
    EXPECT_EQ(newPresses, c.newPresses) << c.name;
  }
}

TEST_F(X11HotKeyRegistryTest, CombinationHeldByAnotherClientIsTakenAndLeavesNoGrab) {
  const std::uint8_t h = x11Key(kH);
  for (std::uint16_t lockState : kLockStates) {
    SCOPED_TRACE(lockState);
    OtherClient holder(display_->name());
    ASSERT_EQ(holder.grab(h, kDefaultX11Modifiers | lockState), 0);

    bool ran = false;
    auto registered = registry_->registerHotKey(kH, kDefaultModifiers, [&] { ran = true; });
    ASSERT_FALSE(registered.ok());
    EXPECT_EQ(registered.error(), HotKeyRegistryError::alreadyTaken());

    holder.ungrab(h, kDefaultX11Modifiers | lockState);
    // Had a grab for another lock state stayed behind, this client could not make its own.
    EXPECT_TRUE(other_->canGrabInEveryLockState(h, kDefaultX11Modifiers));
    other_->press(kH, kDefaultModifiers);
    ASSERT_TRUE(settle());
    EXPECT_FALSE(ran);
  }

  // Once the other client lets go, the combination registers.
  EXPECT_TRUE(registry_->registerHotKey(kH, kDefaultModifiers, [] {}).ok());
}

TEST_F(X11HotKeyRegistryTest, UnregisteringFreesTheCombinationForOtherClients) {
  const std::uint8_t h = x11Key(kH);
  int presses = 0;
  auto registered = registry_->registerHotKey(kH, kDefaultModifiers, [&] { ++presses; });
  ASSERT_TRUE(registered.ok());
  EXPECT_EQ(other_->grab(h, kDefaultX11Modifiers | kNumLockMask), 10);  // BadAccess

  registry_->unregisterHotKey(*registered);
  EXPECT_TRUE(other_->canGrabInEveryLockState(h, kDefaultX11Modifiers));
  other_->press(kH, kDefaultModifiers);
  ASSERT_TRUE(settle());
  EXPECT_EQ(presses, 0);

  // The registry closing its connection frees what it still holds.
  ASSERT_TRUE(registry_->registerHotKey(kH, kDefaultModifiers, [] {}).ok());
  registry_.reset();
  EXPECT_TRUE(other_->canGrabInEveryLockState(h, kDefaultX11Modifiers));
}

TEST_F(X11HotKeyRegistryTest, Refusals) {
  ASSERT_TRUE(registry_->registerHotKey(kH, kDefaultModifiers, [] {}).ok());
  X11HotKeyRegistry unreachable(main_, ":65000");

  struct Case {
    const char* name;
    X11HotKeyRegistry& registry;
    std::uint32_t virtualKey;
    std::uint32_t modifiers;
    HotKeyRegistryError error;
  };
  const Case cases[] = {
      {"registered already by this registry", *registry_, kH, kDefaultModifiers, HotKeyRegistryError::alreadyTaken()},
      {"same with bits outside the mask", *registry_, kH, kDefaultModifiers | 0x1, HotKeyRegistryError::alreadyTaken()},
      {"the fn key", *registry_, 63, kDefaultModifiers,
       HotKeyRegistryError::failed(X11HotKeyRegistry::kStatusNoKeyCode)},
      {"no virtual key", *registry_, 0x10004, kDefaultModifiers,
       HotKeyRegistryError::failed(X11HotKeyRegistry::kStatusNoKeyCode)},
      {"no display", unreachable, kH, kDefaultModifiers,
       HotKeyRegistryError::failed(X11HotKeyRegistry::kStatusNoDisplay)},
  };
  for (const auto& c : cases) {
    auto result = c.registry.registerHotKey(c.virtualKey, c.modifiers, [] {});
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace quillmere
