/*
 * Tests display wake-ups, display holds and activities against a shared test X display and private
 * session buses. A second X client turns the screen saver on and reads its state, so the effects
 * are seen from outside the object under test. Holds fall back to X when the bus offers no
 * inhibition, and fail when X is switched off as well. Activities go through callbacks given at
 * construction.
 */
#include "platform/linux/LinuxDisplayPower.h"

#include <gtest/gtest.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "support/PrivateSecretService.h"
#include "support/StandInScreenSaver.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

using test::StandInScreenSaver;

// Another client of the test display, to drive and read its screen saver.
class ScreenSaverObserver {
 public:
  explicit ScreenSaverObserver(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  }
  // Resets the saver so that the next test on the shared display does not start with it active.
  // The flush is needed because disconnecting does not send requests that are still buffered.
  ~ScreenSaverObserver() {
    xcb_force_screen_saver(connection_, XCB_SCREEN_SAVER_RESET);
    xcb_flush(connection_);
    xcb_disconnect(connection_);
  }
  void activate() {
    // The checked request waits for the server's answer, so the saver has been switched by the
    // time this returns. On success the error is null, which free accepts.
    xcb_generic_error_t* error =
        xcb_request_check(connection_, xcb_force_screen_saver_checked(connection_, XCB_SCREEN_SAVER_ACTIVE));
    EXPECT_EQ(error, nullptr);
    std::free(error);
  }
  // Returns nullopt when the query gets no reply. The reply is allocated by xcb and must be freed
  // here, so the state is copied out first.
  std::optional<std::uint8_t> state() {
    auto* reply = xcb_screensaver_query_info_reply(connection_, xcb_screensaver_query_info(connection_, root_),
                                                   nullptr);
    if (!reply) return std::nullopt;
    std::uint8_t state = reply->state;
    std::free(reply);
    return state;
  }

 private:
  xcb_connection_t* connection_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
};

class LinuxDisplayPowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = test::X11TestDisplay::shared();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use display_
    // without a check of their own.
    ASSERT_NE(display_, nullptr) << test::X11TestDisplay::problem();
  }

  test::X11TestDisplay* display_ = nullptr;
};

TEST_F(LinuxDisplayPowerTest, UserActivityEndsAnActiveScreenSaver) {
  LinuxDisplayPower power({.displayName = display_->name()});
  ScreenSaverObserver observer(display_->name());
  observer.activate();
  // Without this check, a saver that never came on would make the final OFF look like a success.
  ASSERT_EQ(observer.state(), XCB_SCREENSAVER_STATE_ON);
  EXPECT_TRUE(power.declareUserActivity("Quillmere remote wake"));
  EXPECT_EQ(observer.state(), XCB_SCREENSAVER_STATE_OFF);
}

TEST_F(LinuxDisplayPowerTest, DisplaysAreTheMonitorsAwakeWithoutDPMS) {
  auto desktop = X11Desktop::open(display_->name());
  ASSERT_TRUE(desktop) << desktop.error();
  LinuxDisplayPower power({.desktop = *desktop, .displayName = display_->name()});
  EXPECT_EQ(power.onlineDisplays(), (std::vector<OnlineDisplay>{{1, Rect{0, 0, 1600, 1000}, false}}));

  LinuxDisplayPower withoutDesktop({.useX = false});
  // With X switched off the answer is nullopt, unknown, and not an empty list, which would claim
  // that there are no displays.
  EXPECT_EQ(withoutDesktop.onlineDisplays(), std::nullopt);
  EXPECT_FALSE(withoutDesktop.declareUserActivity("Quillmere remote wake"));
}

TEST_F(LinuxDisplayPowerTest, SuspendsTheXScreenSaverWhereNoServiceInhibits) {
  std::string error;
  bool missing = false;
  test::PrivateSessionBus bus(error, missing);
  // Missing programs skip the test; another startup error fails it.
  if (missing) GTEST_SKIP() << error;
  ASSERT_TRUE(error.empty()) << error;
  StandInScreenSaver refusing(bus.address());
  ASSERT_TRUE(refusing.ready()) << refusing.problem();
  refusing.refuseInhibit(true);

  struct Case {
    const char* name;
    std::string busAddress;
    bool useX;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"the service refuses", bus.address(), true, true},
      {"no bus", "unix:path=" + (bus.folder() / "none").string(), true, true},
      {"neither", "unix:path=" + (bus.folder() / "none").string(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxDisplayPower power({.displayName = display_->name(), .useX = c.useX, .sessionBusAddress = c.busAddress});
    auto first = power.holdDisplayAwake("Quillmere remote wake (hold display awake)");
    ASSERT_EQ(first.has_value(), c.holds);
    if (!first) continue;
    auto second = power.holdDisplayAwake("Quillmere remote wake (hold display awake)");
    ASSERT_TRUE(second);
    // Overlapping holds need distinct tokens, or releasing one would be indistinguishable from
    // releasing the other. The first token is released twice to check that a repeated release is
    // tolerated.
    EXPECT_NE(*first, *second);
    power.releaseDisplayAwake(*second);
    power.releaseDisplayAwake(*first);
    power.releaseDisplayAwake(*first);
  }
  // The holds were taken through X, so their release must not show up at the service either.
  EXPECT_TRUE(refusing.calls().empty());
}

TEST_F(LinuxDisplayPowerTest, ActivitiesGoToTheLoginManagerOrAreRefused) {
  // Declared before the object whose callbacks capture it by reference, so it is destroyed after
  // that object.
  std::vector<std::string> log;
  LinuxDisplayPower power({.useX = false,
                           .beginActivity = [&](std::string_view reason) -> std::optional<std::uint64_t> {
                             log.push_back("begin " + std::string(reason));
                             return 7;
                           },
                           .endActivity = [&](std::uint64_t id) { log.push_back("end " + std::to_string(id)); }});
  EXPECT_EQ(power.beginActivity("Keeping the computer awake"), 7u);
  power.endActivity(7);
  EXPECT_EQ(log, (std::vector<std::string>{"begin Keeping the computer awake", "end 7"}));
  // Without a callback there is nobody to ask, and the activity is refused.
  EXPECT_EQ(LinuxDisplayPower({.useX = false}).beginActivity("x"), std::nullopt);
}

}  // namespace
}  // namespace quillmere
