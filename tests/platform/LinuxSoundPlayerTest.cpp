#include "platform/linux/LinuxSoundPlayer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>
// The XKB header names a member "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "support/TempFolder.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Another X client that hears every bell rung on the display, through XKB's bell notifications.
class BellListener {
 public:
  explicit BellListener(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_)) return;
    auto* reply = xcb_xkb_use_extension_reply(connection_, xcb_xkb_use_extension(connection_, 1, 0), nullptr);
    bool supported = reply && reply->supported;
    std::free(reply);
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_xkb_id);
    if (!supported || !extension || !extension->present) return;
    firstEvent_ = extension->first_event;
    auto cookie = xcb_xkb_select_events_checked(connection_, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_BELL_NOTIFY,
                                                0, XCB_XKB_EVENT_TYPE_BELL_NOTIFY, 0, 0, nullptr);
    xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
    ready_ = !error;
    std::free(error);
  }
  ~BellListener() { xcb_disconnect(connection_); }

  bool ready() const { return ready_; }

  // Waits until a bell rings; false when none does in time.
  bool heardBell() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        bool bell = (event->response_type & 0x7F) == firstEvent_ &&
                    reinterpret_cast<xcb_xkb_bell_notify_event_t*>(event)->xkbType == XCB_XKB_BELL_NOTIFY;
        std::free(event);
        if (bell) return true;
      }
      pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&fd, 1, 100);
    }
    return false;
  }

 private:
  xcb_connection_t* connection_;
  std::uint8_t firstEvent_ = 0;
  bool ready_ = false;
};

TEST(LinuxSoundPlayerTest, TheBeepRingsTheXBell) {
  auto* display = test::X11TestDisplay::shared();
  ASSERT_NE(display, nullptr) << test::X11TestDisplay::problem();
  BellListener listener(display->name());
  ASSERT_TRUE(listener.ready());
  LinuxSoundPlayer player(display->name(), std::nullopt);
  player.beep();
  EXPECT_TRUE(listener.heardBell());
  player.beep();
  EXPECT_TRUE(listener.heardBell());
}

TEST(LinuxSoundPlayerTest, WithoutADisplayTheBeepIsSilent) {
  LinuxSoundPlayer player(":9999", std::nullopt);
  player.beep();
}

TEST(LinuxSoundPlayerTest, ApplicationSoundsAreFilesOfItsSoundFolder) {
  test::TempFolder folder;
  std::ofstream(folder.path / "HandoffPing.oga") << "not really a sound";
  std::ofstream(folder.path / "Chime.wav") << "";
  LinuxSoundPlayer player("", folder.path);
  EXPECT_NE(player.resourceSound("HandoffPing"), nullptr);
  EXPECT_NE(player.resourceSound("Chime"), nullptr);
  for (const char* name : {"Missing", "", "../HandoffPing", ".hidden", "HandoffPing.oga"}) {
    EXPECT_EQ(player.resourceSound(name), nullptr) << name;
  }
  EXPECT_EQ(LinuxSoundPlayer("", std::nullopt).resourceSound("HandoffPing"), nullptr);

  // With no audio device here, playing and stopping are silent and harmless.
  auto sound = player.resourceSound("HandoffPing");
  sound->stop();
  sound->play();
  sound->stop();
}

TEST(LinuxSoundPlayerTest, SystemSoundsAreEventsOfTheSoundTheme) {
  LinuxSoundPlayer player("", std::nullopt);
  EXPECT_EQ(LinuxSoundPlayer::themeEvent("Pop"), "message-sent-instant");
  EXPECT_NE(player.systemSound("Pop"), nullptr);
  EXPECT_EQ(player.systemSound("Sosumi"), nullptr);
  auto pop = player.systemSound("Pop");
  pop->play();
  pop->stop();
}

}  // namespace
}  // namespace quillmere
