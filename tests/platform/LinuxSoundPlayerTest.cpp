/*
 * Checks the Linux sound player from outside: its beep through a second X client that listens for
 * bells, its application sounds through files in a folder, and its system sounds through names of
 * a sound theme. Playback itself is only required to do no harm, since a test machine may have no
 * audio device. The built sound file is decoded separately and its length, loudness and edges are
 * measured, and an install into a temporary prefix shows that the sound folder is found from the
 * program's path.
 */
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
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/linux/PosixProcessRunner.h"
#include "support/TempFolder.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Another X client that hears every bell rung on the display, through XKB's bell notifications.
class BellListener {
 public:
  // Each early return leaves ready_ false, which the test must check before it relies on
  // heardBell. The connection is kept even when it failed, because xcb returns an object that
  // still has to be disconnected.
  explicit BellListener(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_)) return;
    // XKB has to be negotiated on a connection before its other requests are accepted.
    auto* reply = xcb_xkb_use_extension_reply(connection_, xcb_xkb_use_extension(connection_, 1, 0), nullptr);
    bool supported = reply && reply->supported;
    std::free(reply);
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_xkb_id);
    if (!supported || !extension || !extension->present) return;
    // The server assigns event numbers to extensions at run time. XKB has a single number for all
    // its events, so heardBell also compares xkbType.
    firstEvent_ = extension->first_event;
    auto cookie = xcb_xkb_select_events_checked(connection_, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_BELL_NOTIFY, 0,
                                                XCB_XKB_EVENT_TYPE_BELL_NOTIFY, 0, 0, nullptr);
    // Waiting for the server's answer means the selection is in force when the constructor
    // returns, so a bell rung afterwards is not missed.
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
      // The queue is drained before waiting, since events xcb has already read would no longer
      // make the socket readable.
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        // The mask removes the top bit, which marks events sent by another client. The result is
        // stored because the event is freed before it is used.
        bool bell = (event->response_type & 0x7F) == firstEvent_ &&
                    reinterpret_cast<xcb_xkb_bell_notify_event_t*>(event)->xkbType == XCB_XKB_BELL_NOTIFY;
        std::free(event);
        if (bell) return true;
      }
      // Waits at most 100 ms at a time, so the deadline is checked even when nothing arrives.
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
  // The listener must be ready before the first beep. Each heardBell takes one bell from the
  // queue, so the second check needs another bell.
  BellListener listener(display->name());
  ASSERT_TRUE(listener.ready());
  LinuxSoundPlayer player(display->name(), std::nullopt);
  player.beep();
  EXPECT_TRUE(listener.heardBell());
  player.beep();
  EXPECT_TRUE(listener.heardBell());
}

// There is nothing to compare: the test passes when beep returns normally although no connection
// can be made.
TEST(LinuxSoundPlayerTest, WithoutADisplayTheBeepIsSilent) {
  LinuxSoundPlayer player(":9999", std::nullopt);
  player.beep();
}

TEST(LinuxSoundPlayerTest, ApplicationSoundsAreFilesOfItsSoundFolder) {
  test::TempFolder folder;
  // The contents are deliberately not audio: looking a sound up depends on the file's name, not on
  // whether it can be decoded.
  std::ofstream(folder.path / "HandoffPing.oga") << "not really a sound";
  std::ofstream(folder.path / "Chime.wav") << "";
  LinuxSoundPlayer player("", folder.path);
  EXPECT_NE(player.resourceSound("HandoffPing"), nullptr);
  EXPECT_NE(player.resourceSound("Chime"), nullptr);
  // Names are given without extension and must stay inside the folder, so a path, a hidden name
  // and a full file name are refused like a missing one.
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

// The format and samples of a PCM WAV file; nothing when it is not one.
struct PcmSound {
  std::uint16_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::uint16_t bitsPerSample = 0;
  std::vector<std::int16_t> samples;
};

// Walks the chunks after the 12-byte header, each made of a four-letter name, a length and its
// data. Unknown chunks are skipped, and a data chunk is used only after a 16-bit format has been
// seen.
std::optional<PcmSound> readPcmSound(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reads a little-endian number from its last byte down: 44 AC gives AC, then AC44, which is
  // 44100. The cast stops bytes above 7F from being sign-extended.
  auto number = [&](std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
      value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return std::nullopt;
  PcmSound sound;
  bool hasFormat = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = number(at + 4, 4);
    // A chunk that claims more bytes than the file holds ends the reading, which keeps the reads
    // and the copy below in range.
    if (at + 8 + size > bytes.size()) return std::nullopt;
    if (bytes.compare(at, 4, "fmt ") == 0 && size >= 16) {
      if (number(at + 8, 2) != 1) return std::nullopt;  // PCM only
      sound.channels = static_cast<std::uint16_t>(number(at + 10, 2));
      sound.sampleRate = number(at + 12, 4);
      sound.bitsPerSample = static_cast<std::uint16_t>(number(at + 22, 2));
      hasFormat = true;
    } else if (bytes.compare(at, 4, "data") == 0 && hasFormat && sound.bitsPerSample == 16) {
      sound.samples.resize(size / 2);
      std::memcpy(sound.samples.data(), bytes.data() + at + 8, sound.samples.size() * 2);
    }
    // Chunks are padded to an even length: one of 5 bytes advances by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  if (!hasFormat || sound.samples.empty()) return std::nullopt;
  return sound;
}

TEST(LinuxSoundPlayerTest, TheBuiltHandoffSoundIsAShortCleanPing) {
  auto sound = readPcmSound(QUILLMERE_HANDOFF_PING);
  ASSERT_TRUE(sound) << QUILLMERE_HANDOFF_PING;
  EXPECT_EQ(sound->channels, 1);
  EXPECT_EQ(sound->bitsPerSample, 16);
  ASSERT_GT(sound->sampleRate, 0u);
  // Samples divided by rate is the duration only for one channel, as expected above; 22050 samples
  // at 44100 per second last half a second.
  const double seconds = static_cast<double>(sound->samples.size()) / sound->sampleRate;
  EXPECT_GE(seconds, 0.1);
  EXPECT_LE(seconds, 1.0);
  int peak = 0;
  // Widened to int first, because the magnitude of -32768 does not fit in 16 bits.
  for (std::int16_t sample : sound->samples) peak = std::max(peak, std::abs(static_cast<int>(sample)));
  EXPECT_GT(peak, 8000) << "too quiet to hear";
  EXPECT_LT(peak, 32767) << "clipped";
  // Starts and ends at silence, so it does not click.
  EXPECT_LT(std::abs(sound->samples.front()), 200);
  EXPECT_LT(std::abs(sound->samples.back()), 200);
}

// The host looks for its sounds beside its program: in the build tree, and where an install of the
// sound puts them below the prefix of an installed host.
TEST(LinuxSoundPlayerTest, TheHostFindsTheHandoffSoundInTheBuildTreeAndInstalled) {
  test::TempFolder prefix;
  PosixProcessRunner runner;
  auto installed = runner.run(
      ProcessRequest{QUILLMERE_CMAKE,
                     {"--install", QUILLMERE_BUILD_FOLDER, "--prefix", prefix.path.string(), "--component", "sounds"},
                     60});
  ASSERT_TRUE(installed && installed->exitStatus == 0);
  test::TempFolder bare;

  struct Case {
    const char* name;
    std::filesystem::path executable;
    bool found;
  };
  // Nothing is ever put into the bare folder, so its program path does not even exist, and the
  // lookup must answer with no folder.
  const Case cases[] = {
      {"build tree", QUILLMERE_HOST_EXECUTABLE, true},
      {"installed", prefix.path / "bin" / "quillmere-host", true},
      {"no sounds beside it", bare.path / "bin" / "quillmere-host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = LinuxSoundPlayer::soundFolderBeside(c.executable);
    ASSERT_EQ(folder.has_value(), c.found);
    if (!folder) continue;
    EXPECT_NE(LinuxSoundPlayer("", folder).resourceSound("HandoffPing"), nullptr);
  }
}

TEST(LinuxSoundPlayerTest, SystemSoundsAreEventsOfTheSoundTheme) {
  // System sounds need no sound folder: "Pop" is found through its theme event, while a name
  // without a counterpart yields null.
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
