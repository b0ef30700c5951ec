#include "video/LiveWindowCaptureService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/VirtualScheduler.h"
#include "platform/sim/SimulatedCaptureSource.h"
#include "video/CapturePixels.h"
#include "video/CaptureTestImages.h"

namespace quillmere {
namespace {

using capturetest::Bgra;
using capturetest::Canvas;
using capturetest::grey;
using capturetest::text;

constexpr std::uint32_t kWindowID = 42;
constexpr std::uint32_t kOtherWindowID = 43;
const Rect kWindowFrame{100, 80, 800, 600};

TEST(LiveWindowCaptureServiceTest, PixelSize) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    CaptureSize points;
    double scale;
    CaptureSize pixels;
    std::int32_t configuredWidth;
    std::int32_t configuredHeight;
  };
  std::vector<Case> cases = {
      {{1920, 1080}, 2, {2560, 1440}, 2560, 1440},  // the long side decides
      {{1280, 800}, 2, {2529, 1581}, 2529, 1581},   // the area decides
      {{3000, 3000}, 1, {2000, 2000}, 2000, 2000},
      {{800, 600}, 2, {1600, 1200}, 1600, 1200},
      {{100, 50}, 1, {100, 50}, 320, 240},  // never scaled up; the configuration has a minimum
      {{0, 0}, 1, {1, 1}, 320, 240},
      {{nan, 600}, 1, {1, 600}, 320, 600},
      {{inf, 600}, 1, {2560, 0}, 2560, 240},
  };
  for (const auto& c : cases) {
    CaptureSize pixels = LiveWindowCaptureService::pixelSize(c.points, c.scale);
    EXPECT_EQ(pixels, c.pixels) << c.points.width << "x" << c.points.height << "@" << c.scale << " gave "
                                << pixels.width << "x" << pixels.height;
    auto configuration = LiveWindowCaptureService::makeStreamConfiguration(false, pixels);
    EXPECT_EQ(configuration.width, c.configuredWidth);
    EXPECT_EQ(configuration.height, c.configuredHeight);
  }
}

TEST(LiveWindowCaptureServiceTest, ScreenScale) {
  std::vector<CaptureScreen> screens = {{Rect{0, 0, 1440, 900}, 2}, {Rect{1440, 0, 1920, 1080}, 1}};
  CaptureScreen main{Rect{0, 0, 1440, 900}, 3};
  struct Case {
    std::string name;
    Rect window;
    std::vector<CaptureScreen> screens;
    std::optional<CaptureScreen> main;
    double expected;
  };
  std::vector<Case> cases = {
      {"centre on the first screen", {100, 100, 400, 300}, screens, main, 2},
      {"centre on the second screen, window straddling", {1300, 100, 400, 300}, screens, main, 1},
      {"centre on no screen: the main screen", {5000, 5000, 10, 10}, screens, main, 3},
      {"no screen at all", {100, 100, 400, 300}, {}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LiveWindowCaptureService::screenScale(c.window, c.screens, c.main), c.expected) << c.name;
  }
}

TEST(LiveWindowCaptureServiceTest, UsableFrameStatus) {
  auto withStatus = [](std::optional<std::int64_t> status) {
    CaptureFrameInfo info;
    info.status = status;
    return std::optional<CaptureFrameInfo>(info);
  };
  struct Case {
    std::string name;
    std::optional<CaptureFrameInfo> info;
    bool usable;
  };
  std::vector<Case> cases = {
      {"no frame information", std::nullopt, true},
      {"no status", withStatus(std::nullopt), true},
      {"complete", withStatus(0), true},
      {"idle", withStatus(1), false},
      {"blank", withStatus(2), false},
      {"suspended", withStatus(3), false},
      {"started", withStatus(4), true},
      {"stopped", withStatus(5), false},
      {"unknown", withStatus(9), false},
  };
  for (const auto& c : cases) EXPECT_EQ(LiveWindowCaptureService::isUsableFrame(c.info), c.usable) << c.name;
}

TEST(LiveWindowCaptureServiceTest, ErrorTexts) {
  EXPECT_EQ(localizedDescription(LiveCaptureError::streamUnavailable), "There is no active capture stream to update.");
  EXPECT_EQ(localizedDescription(LiveCaptureError::windowUnavailable),
            "The selected window is no longer available to ScreenCaptureKit.");
  EXPECT_EQ(localizedDescription(LiveCaptureFailure(CaptureSourceError{7, "Display connection lost."})),
            "Display connection lost.");
}

CaptureSample sampleOf(Image image, std::optional<CaptureFrameInfo> info = std::nullopt) {
  return CaptureSample{std::move(image), std::move(info)};
}

CaptureFrameInfo screenInfo(Rect screenRect) {
  CaptureFrameInfo info;
  info.status = 0;
  info.screenRect = screenRect;
  return info;
}

class LiveWindowCaptureServiceStreamTest : public ::testing::Test {
 protected:
  LiveWindowCaptureServiceStreamTest() {
    source->setScreens({CaptureScreen{Rect{0, 0, 2560, 1600}, 1}}, CaptureScreen{Rect{0, 0, 2560, 1600}, 1});
    source->addWindow(CaptureWindow{kWindowID, kWindowFrame});
    source->addWindow(CaptureWindow{kOtherWindowID, Rect{0, 0, 400, 300}});
  }

  Result<void, LiveCaptureFailure> start(std::uint32_t windowID = kWindowID,
                                         LiveCaptureMode mode = LiveCaptureMode::window, bool excludes = false) {
    std::optional<Result<void, LiveCaptureFailure>> result;
    service->start(
        windowID, mode, excludes,
        [this] {
          ++admissionQuestions;
          return admission ? admission() : admit;
        },
        [this](const LiveCaptureFrame& frame) { frames.push_back(frame); },
        [this](const CaptureSourceError& error) { stopErrors.push_back(error); },
        [&](Result<void, LiveCaptureFailure> r) { result.emplace(std::move(r)); });
    scheduler.runUntilIdle();
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }

  Result<Rect, LiveCaptureFailure> retarget(std::uint32_t windowID, LiveCaptureMode mode = LiveCaptureMode::window) {
    std::optional<Result<Rect, LiveCaptureFailure>> result;
    service->retarget(windowID, mode, false, [&](Result<Rect, LiveCaptureFailure> r) { result.emplace(std::move(r)); });
    scheduler.runUntilIdle();
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }

  void stop() {
    bool stopped = false;
    service->stop([&] { stopped = true; });
    scheduler.runUntilIdle();
    EXPECT_TRUE(stopped);
  }

  std::shared_ptr<SimulatedCaptureStream> stream() { return source->lastStream(); }

  void deliver(CaptureSample sample) {
    EXPECT_TRUE(stream()->deliver(std::move(sample)));
    scheduler.runUntilIdle();
  }

  std::size_t configurationRequests() { return stream()->requestedConfigurations().size(); }

  VirtualScheduler scheduler;
  std::shared_ptr<Executor> queue = scheduler.makeQueue(LiveWindowCaptureService::kQueueLabel);
  std::shared_ptr<SimulatedCaptureSource> source = std::make_shared<SimulatedCaptureSource>();
  std::shared_ptr<LiveWindowCaptureService> service = LiveWindowCaptureService::create(source, queue,
                                                                                       scheduler.clock());
  bool admit = true;
  std::function<bool()> admission;  // when set, answers instead of `admit`
  int admissionQuestions = 0;
  std::vector<LiveCaptureFrame> frames;
  std::vector<CaptureSourceError> stopErrors;
};

TEST_F(LiveWindowCaptureServiceStreamTest, StartConfiguresTheStreamForTheWindow) {
  source->setScreens({CaptureScreen{Rect{0, 0, 1440, 900}, 1}, CaptureScreen{Rect{1440, 0, 3840, 2160}, 2}},
                     CaptureScreen{Rect{0, 0, 1440, 900}, 1});
  source->addWindow(CaptureWindow{7, Rect{1500, 0, 1920, 1080}});
  ASSERT_TRUE(start(7, LiveCaptureMode::window, true).ok());

  CaptureStreamConfiguration expected;
  expected.includesChildWindows = false;
  expected.width = 2560;
  expected.height = 1440;
  EXPECT_EQ(stream()->configuration(), expected);
  EXPECT_EQ(stream()->configuration().minimumFrameIntervalValue, 1);
  EXPECT_EQ(stream()->configuration().minimumFrameIntervalTimescale, 60);
  EXPECT_EQ(stream()->configuration().queueDepth, 2);
  EXPECT_EQ(stream()->filter().windowID, 7u);
  EXPECT_TRUE(stream()->isCapturing());
  EXPECT_TRUE(stream()->hasOutput());
}

TEST_F(LiveWindowCaptureServiceStreamTest, StartFailures) {
  {
    auto result = start(999);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(localizedDescription(result.error()), "The selected window is no longer available to ScreenCaptureKit.");
    EXPECT_EQ(stream(), nullptr);
  }
  {
    source->setShareableWindowsError(CaptureSourceError{1, "Not permitted."});
    auto result = start();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), LiveCaptureFailure(CaptureSourceError{1, "Not permitted."}));
    source->setShareableWindowsError(std::nullopt);
  }
  {
    // A stream whose output cannot be added is not kept: stop has nothing to stop.
    source->failNextAddOutput(CaptureSourceError{2, "No output."});
    auto result = start();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), LiveCaptureFailure(CaptureSourceError{2, "No output."}));
    auto failed = stream();
    stop();
    EXPECT_EQ(failed->stopCount(), 0);
    EXPECT_EQ(failed->startCount(), 0);
  }
  {
    // A stream that failed to start is kept until the next stop.
    source->failNextStartCapture(CaptureSourceError{3, "Cannot redirect."});
    auto result = start();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), LiveCaptureFailure(CaptureSourceError{3, "Cannot redirect."}));
    stop();
    EXPECT_EQ(stream()->stopCount(), 1);
    EXPECT_FALSE(stream()->hasOutput());
  }
}

TEST_F(LiveWindowCaptureServiceStreamTest, DirectFramesCarryTheScreenRect) {
  ASSERT_TRUE(start().ok());
  Image picture = Canvas(800, 600, grey(90)).image();
  deliver(sampleOf(picture, screenInfo(Rect{110, 90, 800, 600})));
  deliver(sampleOf(picture));  // no frame information: the window's frame at start

  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].pixelBuffer.has_value());
  EXPECT_TRUE(frames[0].timing.usesDirectPixelBuffer);
  EXPECT_EQ(text(frames[0].screenFrame), text(Rect{110, 90, 800, 600}));
  EXPECT_EQ(text(frames[1].screenFrame), text(kWindowFrame));
  EXPECT_EQ(admissionQuestions, 2);
}

// A frame's age runs from when the source began reading its picture, where the source tells it on
// the service's clock: the read, and a wait for admission, count.
TEST_F(LiveWindowCaptureServiceStreamTest, FrameTimingStartsWhenThePictureWasTaken) {
  ASSERT_TRUE(start().ok());
  scheduler.advanceBy(10);
  struct Case {
    const char* name;
    std::optional<double> readMillisecondsBefore;  // before the sample arrives; negative: after
    bool refusedOnce;
    double milliseconds;
  };
  const std::vector<Case> cases = {
      {"read 7 ms before it arrived", 7, false, 7},
      {"no time told", std::nullopt, false, 0},
      {"a time of another clock, after the arrival", -1000, false, 0},
      {"read 2 ms before, then held back one admission retry", 2, true, 2 + 1000.0 / 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frames.clear();
    bool refused = false;
    admission = [&] { return !c.refusedOnce || std::exchange(refused, true); };
    CaptureFrameInfo info = screenInfo(Rect{0, 0, 800, 600});
    if (c.readMillisecondsBefore) {
      info.displayTimeNanoseconds = std::uint64_t(double(scheduler.clock().uptimeNanoseconds()) -
                                                  *c.readMillisecondsBefore * 1'000'000);
    }
    deliver(sampleOf(Canvas(800, 600, grey(90)).image(), info));
    scheduler.advanceBy(0.1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NEAR(frames[0].timing.totalMilliseconds, c.milliseconds, 0.01);
  }
}

TEST_F(LiveWindowCaptureServiceStreamTest, SamplesThatProduceNothing) {
  ASSERT_TRUE(start().ok());
  Image picture = Canvas(800, 600, grey(90)).image();
  Image unreadable = Canvas(800, 600, grey(90)).image();
  unreadable.format = PixelFormat::other;
  CaptureFrameInfo cropping;
  cropping.contentRect = Rect{0, 20, 400, 280};
  cropping.scaleFactor = 2;

  for (std::int64_t status : {1, 2, 3, 5}) {
    CaptureFrameInfo info;
    info.status = status;
    deliver(sampleOf(picture, info));
  }
  deliver(CaptureSample{std::nullopt, std::nullopt});
  EXPECT_EQ(admissionQuestions, 0);  // not even asked

  // Wants the image path, but the buffer cannot be read as an image.
  deliver(sampleOf(unreadable, cropping));
  EXPECT_EQ(admissionQuestions, 1);
  EXPECT_TRUE(frames.empty());

  deliver(sampleOf(picture, cropping));
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_TRUE(frames[0].image.has_value());
  EXPECT_EQ(frames[0].image->height, 560);
}

// A window smaller than the smallest capture, or one whose resize the capture has not caught up
// with yet, arrives letterboxed: drawn 1:1 (or scaled down) and centred in a transparent picture of
// the configured size, with the frame information the X11 backend gives it. The frame is the
// window's own picture on the window's own screen rectangle.
TEST_F(LiveWindowCaptureServiceStreamTest, LetterboxedSamplesAreCutToTheWindow) {
  struct Case {
    std::string name;
    Rect startFrame;  // the window when capture starts
    Rect screenRect;  // the window when the sample is taken
    std::int32_t pictureWidth;
    std::int32_t pictureHeight;
    Rect content;  // where the window lies in the picture
    double contentScale;
  };
  const std::vector<Case> cases = {
      {"100 x 50: smaller than 320 x 240 both ways",
       {300, 200, 100, 50},
       {300, 200, 100, 50},
       320,
       240,
       {110, 95, 100, 50},
       1},
      {"1000 x 100: lower than 240", {50, 600, 1000, 100}, {50, 600, 1000, 100}, 1000, 240, {0, 70, 1000, 100}, 1},
      {"300 x 400: narrower than 320", {900, 100, 300, 400}, {900, 100, 300, 400}, 320, 400, {10, 0, 300, 400}, 1},
      {"800 x 600 grown to 1000 x 600, not yet reconfigured",
       {100, 80, 800, 600},
       {100, 80, 1000, 600},
       800,
       600,
       {0, 60, 800, 480},
       0.8},
  };
  constexpr std::uint32_t kSmallWindowID = 77;
  const Bgra topLeft{0, 0, 250, 255};
  const Bgra bottomRight{250, 0, 0, 255};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source->addWindow(CaptureWindow{kSmallWindowID, c.startFrame});
    ASSERT_TRUE(start(kSmallWindowID).ok());
    EXPECT_EQ(stream()->configuration().width, c.pictureWidth);
    EXPECT_EQ(stream()->configuration().height, c.pictureHeight);

    const auto x = std::int32_t(c.content.x), y = std::int32_t(c.content.y);
    const auto w = std::int32_t(c.content.width), h = std::int32_t(c.content.height);
    Image picture = Canvas(c.pictureWidth, c.pictureHeight, capturetest::kClear)
                        .paint(x, y, w, h, grey(90))
                        .set(x, y, topLeft)
                        .set(x + w - 1, y + h - 1, bottomRight)
                        .image();
    CaptureFrameInfo info = screenInfo(c.screenRect);
    info.contentRect = c.content;
    info.boundingRect = c.content;
    info.contentScale = c.contentScale;
    info.scaleFactor = 1;
    frames.clear();
    deliver(sampleOf(picture, info));

    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(frames[0].image.has_value());
    EXPECT_EQ(frames[0].image->width, w);
    EXPECT_EQ(frames[0].image->height, h);
    EXPECT_EQ(capturetest::pixelAt(*frames[0].image, 0, 0), topLeft);
    EXPECT_EQ(capturetest::pixelAt(*frames[0].image, w - 1, h - 1), bottomRight);
    EXPECT_EQ(text(frames[0].screenFrame), text(c.screenRect));
    stop();
  }
}

TEST_F(LiveWindowCaptureServiceStreamTest, RefusedSampleDoesNothingElse) {
  ASSERT_TRUE(start().ok());
  admit = false;
  deliver(sampleOf(Canvas(800, 600, grey(90)).image(), screenInfo(Rect{0, 0, 1000, 700})));
  EXPECT_EQ(admissionQuestions, 1);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(configurationRequests(), 0u);
}

// A sample that takes a refused one's place tells what both changed since the picture before the
// refused one, which is the one the encoder last had.
TEST_F(LiveWindowCaptureServiceStreamTest, ASampleAfterARefusedOneCarriesBothChanges) {
  ASSERT_TRUE(start().ok());
  auto changed = [](PictureChange change) {
    CaptureFrameInfo info = screenInfo(Rect{0, 0, 800, 600});
    info.change = change;
    return info;
  };
  admit = false;
  deliver(sampleOf(Canvas(800, 600, grey(90)).image(), changed({11, 10, 5, 2})));
  admit = true;
  deliver(sampleOf(Canvas(800, 600, grey(91)).image(), changed({12, 11, 40, 3})));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].change, (PictureChange{12, 10, 5, 38}));
  stop();
}

// A window that changes ten times, 20 ms apart, and then rests, while the stream admits 12
// frames a second (its floor): the last change reaches the frame handler although admission
// refused it when it came, and nothing newer followed.
TEST_F(LiveWindowCaptureServiceStreamTest, ARefusedSampleGoesOnceAdmissionAllows) {
  double nextAdmission = 0;
  admission = [&] {
    // The stream server's rule at 12 frames a second.
    const double now = scheduler.clock().steadySeconds();
    const double interval = 1.0 / 12;
    const bool admitted = now >= nextAdmission - interval / 4;
    if (admitted) nextAdmission = std::max(nextAdmission + interval, now + interval * 3 / 4);
    return admitted;
  };
  ASSERT_TRUE(start().ok());
  for (int change = 1; change <= 10; ++change) {
    scheduler.advanceBy(0.02);
    deliver(sampleOf(Canvas(800, 600, grey(std::uint8_t(10 * change))).image()));
  }
  const std::size_t beforeRest = frames.size();
  scheduler.advanceBy(1);
  ASSERT_EQ(frames.size(), beforeRest + 1);
  ASSERT_TRUE(frames.back().pixelBuffer.has_value());
  EXPECT_EQ(capturetest::pixelAt(*frames.back().pixelBuffer, 0, 0), grey(100));
  EXPECT_LE(frames.size(), 4u);  // still no more than admission allows

  // A held sample goes with the stream: nothing comes after a stop.
  admission = [] { return false; };
  deliver(sampleOf(Canvas(800, 600, grey(200)).image()));
  stop();
  admission = nullptr;
  scheduler.advanceBy(1);
  EXPECT_NE(capturetest::pixelAt(*frames.back().pixelBuffer, 0, 0), grey(200));
}

TEST_F(LiveWindowCaptureServiceStreamTest, ReconfigurationHysteresis) {
  ASSERT_TRUE(start().ok());  // 800 x 600 points at scale 1
  Image picture = Canvas(800, 600, grey(90)).image();
  auto sampleAt = [&](double width, double height) {
    deliver(sampleOf(picture, screenInfo(Rect{0, 0, width, height})));
  };

  sampleAt(801, 600);
  sampleAt(800.9, 601.9);
  EXPECT_EQ(configurationRequests(), 0u);

  source->setConfigurationUpdates(SimulatedCaptureSource::ConfigurationUpdates::hold);
  sampleAt(802, 600);
  ASSERT_EQ(configurationRequests(), 1u);
  EXPECT_EQ(stream()->requestedConfigurations()[0].width, 802);
  EXPECT_EQ(stream()->requestedConfigurations()[0].height, 600);

  // While that update is in flight a further change is only remembered.
  sampleAt(900, 700);
  EXPECT_EQ(configurationRequests(), 1u);

  ASSERT_TRUE(stream()->completeHeldConfigurationUpdate());
  scheduler.runUntilIdle();
  EXPECT_EQ(configurationRequests(), 1u);  // nothing is re-sent from the completion
  sampleAt(803, 600);                      // within 2 pixels of the applied 802 x 600
  EXPECT_EQ(configurationRequests(), 1u);
  sampleAt(900, 700);
  ASSERT_EQ(configurationRequests(), 2u);
  EXPECT_EQ(stream()->requestedConfigurations()[1].width, 900);

  // A refused update leaves the configured size, so the next sample asks again.
  ASSERT_TRUE(stream()->completeHeldConfigurationUpdate(CaptureSourceError{4, "Refused."}));
  scheduler.runUntilIdle();
  sampleAt(900, 700);
  EXPECT_EQ(configurationRequests(), 3u);

  // Sizes are measured at the window's scale and capped like the start configuration.
  ASSERT_TRUE(stream()->completeHeldConfigurationUpdate());
  scheduler.runUntilIdle();
  sampleAt(5000, 5000);
  ASSERT_EQ(configurationRequests(), 4u);
  EXPECT_EQ(stream()->requestedConfigurations()[3].width, 2000);
  EXPECT_EQ(stream()->requestedConfigurations()[3].height, 2000);
  EXPECT_EQ(frames.size(), 8u);
}

TEST_F(LiveWindowCaptureServiceStreamTest, UpdateFromBeforeARetargetCannotOpenASecondOne) {
  ASSERT_TRUE(start().ok());
  Image picture = Canvas(800, 600, grey(90)).image();
  auto sampleAt = [&](double width, double height) {
    deliver(sampleOf(picture, screenInfo(Rect{0, 0, width, height})));
  };

  source->setConfigurationUpdates(SimulatedCaptureSource::ConfigurationUpdates::hold);
  sampleAt(900, 700);  // update A, held
  source->setConfigurationUpdates(SimulatedCaptureSource::ConfigurationUpdates::apply);
  ASSERT_TRUE(retarget(kOtherWindowID).ok());  // 400 x 300
  source->setConfigurationUpdates(SimulatedCaptureSource::ConfigurationUpdates::hold);
  sampleAt(500, 400);  // update B, held
  std::size_t requests = configurationRequests();

  ASSERT_TRUE(stream()->completeHeldConfigurationUpdate());  // A: stale
  scheduler.runUntilIdle();
  sampleAt(600, 500);
  EXPECT_EQ(configurationRequests(), requests);  // B is still in flight

  ASSERT_TRUE(stream()->completeHeldConfigurationUpdate());  // B
  scheduler.runUntilIdle();
  sampleAt(600, 500);
  EXPECT_EQ(configurationRequests(), requests + 1);
}

TEST_F(LiveWindowCaptureServiceStreamTest, Retarget) {
  {
    auto result = retarget(kWindowID);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(localizedDescription(result.error()), "There is no active capture stream to update.");
  }
  ASSERT_TRUE(start().ok());
  {
    auto result = retarget(999);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), LiveCaptureFailure(LiveCaptureError::windowUnavailable));
  }
  {
    // The configuration is not attempted after the filter failed.
    source->failNextContentFilterUpdate(CaptureSourceError{5, "Filter refused."});
    auto result = retarget(kOtherWindowID);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), LiveCaptureFailure(CaptureSourceError{5, "Filter refused."}));
    EXPECT_EQ(configurationRequests(), 0u);
    EXPECT_EQ(stream()->filter().windowID, kWindowID);
  }
  {
    auto result = retarget(kOtherWindowID);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(text(result.value()), text(Rect{0, 0, 400, 300}));
    EXPECT_EQ(stream()->filter().windowID, kOtherWindowID);
    EXPECT_EQ(stream()->configuration().width, 400);
    EXPECT_EQ(stream()->configuration().height, 300);
  }
  // The new window's frame is the fallback screen rectangle.
  deliver(sampleOf(Canvas(400, 300, grey(90)).image()));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(text(frames[0].screenFrame), text(Rect{0, 0, 400, 300}));
  EXPECT_EQ(source->streams().size(), 1u);
}

TEST_F(LiveWindowCaptureServiceStreamTest, Stop) {
  stop();  // idle: nothing to do
  EXPECT_EQ(source->streams().size(), 0u);

  ASSERT_TRUE(start().ok());
  // A sample already queued is handled whole before the reset, which runs on the same queue.
  Image picture = Canvas(800, 600, grey(90)).image();
  ASSERT_TRUE(stream()->deliver(sampleOf(picture)));
  bool stopped = false;
  service->stop([&] {
    stopped = true;
    EXPECT_EQ(frames.size(), 1u);
  });
  scheduler.runUntilIdle();
  EXPECT_TRUE(stopped);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(text(frames[0].screenFrame), text(kWindowFrame));
  EXPECT_EQ(stream()->stopCount(), 1);
  EXPECT_FALSE(stream()->hasOutput());

  // Stopped for good: retarget has no stream, a late stop report reaches nobody.
  EXPECT_FALSE(retarget(kOtherWindowID).ok());
  stream()->stopWithError(CaptureSourceError{6, "Gone."});
  scheduler.runUntilIdle();
  EXPECT_TRUE(stopErrors.empty());

  // A failing stop still forgets the stream.
  ASSERT_TRUE(start().ok());
  source->failNextStopCapture(CaptureSourceError{7, "Already stopped."});
  stop();
  EXPECT_FALSE(retarget(kOtherWindowID).ok());
}

TEST_F(LiveWindowCaptureServiceStreamTest, StreamStoppingByItselfIsReported) {
  ASSERT_TRUE(start().ok());
  stream()->stopWithError(CaptureSourceError{8, "The window was closed."});
  scheduler.runUntilIdle();
  ASSERT_EQ(stopErrors.size(), 1u);
  EXPECT_EQ(stopErrors[0].message, "The window was closed.");
  // The service keeps its stream until it is told to stop.
  EXPECT_TRUE(retarget(kOtherWindowID).ok());
}

TEST_F(LiveWindowCaptureServiceStreamTest, StillFrame) {
  MirrorWindow window;
  window.id = kWindowID;
  window.frame = Rect{1, 2, 3, 4};  // the capture source's frame is the one used
  source->setScreenshot(kWindowID, Canvas(800, 600, grey(90)).image());

  auto still = [&](const MirrorWindow& w, LiveCaptureMode mode) {
    std::optional<std::optional<LiveCaptureFrame>> result;
    LiveWindowCaptureService::captureStillFrame(source, w, mode, true, [&](std::optional<LiveCaptureFrame> frame) {
      result.emplace(std::move(frame));
    });
    EXPECT_TRUE(result.has_value());
    return result.value_or(std::nullopt);
  };

  int listReads = source->shareableWindowsCount();
  EXPECT_FALSE(still(window, LiveCaptureMode::simulator).has_value());
  EXPECT_EQ(source->shareableWindowsCount(), listReads);

  auto frame = still(window, LiveCaptureMode::window);
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(frame->image.has_value());
  EXPECT_FALSE(frame->pixelBuffer.has_value());
  EXPECT_EQ(text(frame->screenFrame), text(kWindowFrame));
  EXPECT_EQ(frame->timing, LiveCaptureFrameTiming{});
  auto request = source->lastScreenshotRequest();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->first.windowID, kWindowID);
  EXPECT_FALSE(request->second.includesChildWindows);
  EXPECT_EQ(request->second.width, 800);

  MirrorWindow other = window;
  other.id = kOtherWindowID;  // no screenshot for it
  EXPECT_FALSE(still(other, LiveCaptureMode::window).has_value());
  other.id = 999;
  EXPECT_FALSE(still(other, LiveCaptureMode::window).has_value());
  source->setShareableWindowsError(CaptureSourceError{1, "Not permitted."});
  EXPECT_FALSE(still(window, LiveCaptureMode::window).has_value());
}

TEST_F(LiveWindowCaptureServiceStreamTest, ShareableContentProbe) {
  std::vector<bool> answers;
  LiveWindowCaptureService::canReadShareableContent(*source, [&](bool ok) { answers.push_back(ok); });
  source->setShareableWindowsError(CaptureSourceError{1, "Not permitted."});
  LiveWindowCaptureService::canReadShareableContent(*source, [&](bool ok) { answers.push_back(ok); });
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
}

// The simulator gate on virtual time. Plain mid-grey pictures are neither cropped nor cleared
// away, so a frame's size is the sample's.
class SimulatorGateTest : public LiveWindowCaptureServiceStreamTest {
 protected:
  void SetUp() override { ASSERT_TRUE(start(kWindowID, LiveCaptureMode::simulator).ok()); }

  void frameOf(std::int32_t width, std::int32_t height, double after = 1.0 / 60.0) {
    scheduler.advanceBy(after);
    deliver(sampleOf(Canvas(width, height, grey(128)).image()));
  }

  std::vector<std::string> publishedSizes() const {
    std::vector<std::string> sizes;
    for (const auto& frame : frames) {
      CaptureSize size = framePixelSize(frame);
      sizes.push_back(std::to_string(int(size.width)) + "x" + std::to_string(int(size.height)));
    }
    return sizes;
  }
};

TEST_F(SimulatorGateTest, ANewSizeIsPublishedWithItsThirdFrame) {
  frameOf(300, 600);
  frameOf(300, 600);
  EXPECT_TRUE(frames.empty());
  frameOf(300, 600);
  EXPECT_EQ(publishedSizes(), std::vector<std::string>{"300x600"});
  EXPECT_FALSE(frames[0].timing.usesDirectPixelBuffer);
  scheduler.advanceBy(1);  // nothing held any more
  EXPECT_EQ(frames.size(), 1u);
}

TEST_F(SimulatorGateTest, ALoneFrameIsPublishedAQuarterSecondLater) {
  frameOf(300, 600, 0);
  scheduler.advanceBy(0.2);
  EXPECT_TRUE(frames.empty());
  scheduler.advanceBy(0.1);
  EXPECT_EQ(publishedSizes(), std::vector<std::string>{"300x600"});

  // After the flush, the next frame of that size goes through at once.
  frameOf(300, 600);
  EXPECT_EQ(frames.size(), 2u);
}

TEST_F(SimulatorGateTest, EachNewFrameReschedulesTheFlush) {
  frameOf(300, 600, 0);
  frameOf(400, 600, 0.2);
  frameOf(500, 600, 0.2);
  EXPECT_TRUE(frames.empty());
  scheduler.advanceBy(0.3);
  EXPECT_EQ(publishedSizes(), std::vector<std::string>{"500x600"});
}

TEST_F(SimulatorGateTest, SizesWithinThreePixelsCountAsOne) {
  struct Case {
    std::string name;
    std::int32_t secondWidth;
    bool thirdPublished;
  };
  std::vector<Case> cases = {{"3 pixels apart", 303, true}, {"4 pixels apart", 304, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(retarget(kWindowID, LiveCaptureMode::simulator).ok());  // empties the gate
    frames.clear();
    frameOf(300, 600);
    frameOf(c.secondWidth, 600);
    frameOf(c.secondWidth, 600);
    EXPECT_EQ(!frames.empty(), c.thirdPublished) << c.name;
    scheduler.advanceBy(1);
  }
}

TEST_F(SimulatorGateTest, ThePublishedSizeGoesThroughAfterAPause) {
  frameOf(300, 600);
  frameOf(300, 600);
  frameOf(300, 600);
  ASSERT_EQ(frames.size(), 1u);
  frameOf(350, 600, 0.3);  // starts a new run: held
  frameOf(300, 600, 0.1);  // the published size, but 0.4 s after the last publication: held
  EXPECT_EQ(frames.size(), 1u);
  scheduler.advanceBy(0.3);  // the flush publishes it
  EXPECT_EQ(frames.size(), 2u);

  frameOf(350, 600, 1.0);
  frameOf(300, 600, 0.1);  // 1.1 s after the last publication: at once
  EXPECT_EQ(publishedSizes(), (std::vector<std::string>{"300x600", "300x600", "300x600"}));
}

TEST_F(SimulatorGateTest, LargerFramesAreDroppedForTwoSeconds) {
  frameOf(300, 600);
  frameOf(300, 600);
  frameOf(300, 600);
  ASSERT_EQ(frames.size(), 1u);

  // Exactly twice the area is not larger: it goes to the stability test at once (and is held).
  frameOf(600, 600);
  scheduler.advanceBy(0.3);
  EXPECT_EQ(publishedSizes(), (std::vector<std::string>{"300x600", "600x600"}));

  // More than twice 600 x 600: dropped, and nothing flushed, until 2 s after the first of them.
  frameOf(900, 900, 0);
  frameOf(900, 900, 1.0);
  frameOf(900, 900, 0.9);
  scheduler.advanceBy(0.5);
  EXPECT_EQ(frames.size(), 2u);
  frameOf(900, 900, 0.1);  // then they go to the stability test
  frameOf(900, 900);
  EXPECT_EQ(frames.size(), 2u);
  frameOf(900, 900);
  EXPECT_EQ(publishedSizes(), (std::vector<std::string>{"300x600", "600x600", "900x900"}));
}

TEST_F(SimulatorGateTest, ADroppedFrameLeavesTheHeldFrameWithoutFlush) {
  frameOf(300, 600);
  frameOf(300, 600);
  frameOf(300, 600);
  frameOf(320, 600);  // held, flush scheduled
  frameOf(700, 600);  // larger: dropped, and the flush is cancelled
  scheduler.advanceBy(1);
  EXPECT_EQ(frames.size(), 1u);
  frameOf(320, 600);  // the next frame decides again
  scheduler.advanceBy(0.3);
  EXPECT_EQ(publishedSizes(), (std::vector<std::string>{"300x600", "320x600"}));
}

TEST_F(SimulatorGateTest, StopDropsTheHeldFrame) {
  frameOf(300, 600);
  stop();
  scheduler.advanceBy(1);
  EXPECT_TRUE(frames.empty());
}

TEST_F(SimulatorGateTest, SimulatorFramesAreCroppedAndCleared) {
  // 360 x 720 pixels for a 180 x 360 point window: the device is found and cut out.
  Image picture = Canvas(360, 720, grey(236)).paint(60, 100, 240, 500, Bgra{30, 30, 30, 255}).image();
  for (int i = 0; i < 3; ++i) {
    scheduler.advanceBy(1.0 / 60.0);
    deliver(sampleOf(picture, screenInfo(Rect{1000, 100, 180, 360})));
  }
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_TRUE(frames[0].image.has_value());
  EXPECT_EQ(frames[0].image->width, 241);
  EXPECT_EQ(frames[0].image->height, 501);
  EXPECT_EQ(capturetest::pixelAt(*frames[0].image, 0, 0), (Bgra{0, 0, 0, 0}));
  EXPECT_EQ(text(frames[0].screenFrame), text(Rect{1029.5, 149.5, 120.5, 250.5}));
}

}  // namespace
}  // namespace quillmere
