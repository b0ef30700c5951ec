#include "streaming/FrameAdmission.h"

#include <gtest/gtest.h>

#include "streaming/FrameServerTestHarness.h"

#include <optional>
#include <string>
#include <vector>

namespace quillmere {
namespace {

constexpr double kInterval = 1.0 / 60;
constexpr double kSlack = kInterval / 4;
// What the encoder takes over a frame: a quarter of an interval, or more than a whole one.
constexpr double kQuickEncoder = kInterval / 4;
constexpr double kSlowEncoder = kInterval * 1.2;

int admittedOf(FrameAdmission& admission, const std::vector<double>& times) {
  int admitted = 0;
  for (double time : times) admitted += admission.admit(time) ? 1 : 0;
  return admitted;
}

TEST(FrameAdmissionTest, EachFrameIsDecidedByTheScheduleAndTheEncodersPace) {
  // One run of frames, each as late or early as a busy machine may make it, and what each
  // condition takes of them.
  struct Frame {
    std::string name;
    double at;
  };
  const double first = 10;
  const double due = first + kInterval - kSlack;
  const double resumed = first + 2.75 * kInterval + 2;
  const std::vector<Frame> frames{
      {"the first", first},
      {"1 ms after it", first + 0.001},
      {"2 ms after it", first + 0.002},
      {"5 ms before its due time", due - 0.005},
      {"3 ms before its due time", due - 0.003},
      {"the next, 12 ms late", due + kInterval + 0.012},
      {"the next, on its painter's time", due + 2 * kInterval},
      {"after a 2-second pause", resumed},
      {"7.5 ms after it", resumed + 0.0075},
      {"9.5 ms after it", resumed + 0.0095},
      {"10.5 ms after it", resumed + 0.0105},
  };
  struct Case {
    std::string name;
    std::optional<double> encoderSeconds;
    std::vector<bool> taken;
  };
  const std::vector<Case> cases{
      {"the encoder's pace unknown",
       std::nullopt,
       {true, false, false, false, true, true, false, true, false, true, false}},
      {"an encoder busy all of each interval",
       kSlowEncoder,
       {true, false, false, false, true, true, false, true, false, true, false}},
      // One frame more than the schedule: once at once after the first, then one that came soon
      // after a late one; and once after the pause.
      {"an encoder idle for part of each interval",
       kQuickEncoder,
       {true, true, false, false, true, true, true, true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameAdmission admission(60);
    if (c.encoderSeconds) admission.encoderTook(*c.encoderSeconds);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(admission.admit(frames[i].at), c.taken[i]) << frames[i].name;
    }
  }
}

TEST(FrameAdmissionTest, FramesOfARatePaintedAndDelayedUnevenlyAreAllTakenWhileTheEncoderHasTimeToSpare) {
  // A window painted 60 times a second whose frames reach admission late by turns: on time, or
  // 10 ms late once in five, as a busy machine delays them.
  std::vector<double> times;
  for (int frame = 0; frame < 600; ++frame) times.push_back(20 + frame * kInterval + (frame % 5 == 3 ? 0.010 : 0));
  FrameAdmission spare(60);
  spare.encoderTook(kQuickEncoder);
  EXPECT_EQ(admittedOf(spare, times), 600);
  // An encoder without time to spare keeps the schedule strict: a frame after a late one is refused.
  FrameAdmission busy(60);
  busy.encoderTook(kSlowEncoder);
  EXPECT_LT(admittedOf(busy, times), 600);
}

TEST(FrameAdmissionTest, FramesOfferedFasterAreTakenAtTheRateOnAverageWithOneMore) {
  struct Case {
    std::string name;
    double frameRate;
    std::optional<double> encoderSeconds;
    int mostAdmitted;
  };
  // Two seconds of frames offered 240 times a second.
  const std::vector<Case> cases{
      {"60 fps, the encoder's pace unknown", 60, std::nullopt, 121},
      {"60 fps, the encoder idle for part of each interval", 60, kQuickEncoder, 122},
      {"60 fps, the encoder busy all of it", 60, kSlowEncoder, 121},
      {"30 fps, a rate the adaptive step lowered", 30, kQuickEncoder, 62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameAdmission admission(60);
    admission.setFrameRate(c.frameRate);
    if (c.encoderSeconds) admission.encoderTook(*c.encoderSeconds);
    std::vector<double> times;
    for (int i = 0; i <= 480; ++i) times.push_back(30 + i / 240.0);
    const int admitted = admittedOf(admission, times);
    EXPECT_LE(admitted, c.mostAdmitted);
    EXPECT_GE(admitted, c.mostAdmitted - 2);
  }
}

TEST(FrameAdmissionTest, AResetForgetsTheScheduleAndTheEncodersPace) {
  FrameAdmission admission(60);
  admission.encoderTook(kQuickEncoder);
  EXPECT_TRUE(admission.admit(5));
  admission.reset(30);
  EXPECT_EQ(admission.nextTime(), 0);
  EXPECT_TRUE(admission.admit(6));
  // At 30 fps, without the encoder's pace: due one interval less the slack on.
  EXPECT_FALSE(admission.admit(6 + (1.0 / 30) * 0.75 - 0.009));
  EXPECT_TRUE(admission.admit(6 + (1.0 / 30) * 0.75 - 0.008));
}

// The server learns the encoder's pace from the frames it encodes: the fake codec takes no time.
TEST(FrameAdmissionTest, TheServerTakesOneFrameMoreOnceItsEncoderShowedTimeToSpare) {
  frametest::FrameServerHarness harness;
  harness.startServer();
  auto twoAtOnce = [&harness](double at) {
    harness.scheduler.advanceTo(at);
    const bool first = harness.server->admitFrame();
    return first && harness.server->admitFrame();
  };
  EXPECT_FALSE(twoAtOnce(10));
  LiveCaptureFrame frame;
  frame.pixelBuffer = Image::makeBGRA(64, 48, std::vector<std::uint8_t>(64 * 48 * 4, 200));
  harness.server->submitFrame(frame, true, true);
  harness.run();
  ASSERT_EQ(harness.videoCodec->calls(FakeH264Encoder::CallKind::encode).size(), 1u);
  EXPECT_TRUE(twoAtOnce(12));
  // A new stream learns its encoder's pace again.
  harness.server->resetStream(false, RemoteAdaptiveStreamSettingsChange::Reset{});
  harness.run();
  EXPECT_FALSE(twoAtOnce(14));
}

}  // namespace
}  // namespace quillmere
