/*
 * Runs a RemoteVideoEncoder over a fake H.264 backend and compares its outputs, and the calls that
 * reach the backend, with expected lists. Harness puts the encoder on a queue of a virtual
 * scheduler, so nothing is encoded until the test drains it; ProbeBackend records every picture in
 * a shared Probe and then forwards the call to the fake. Outputs come back through a completion
 * that stores them in the harness, where describe turns them into short strings for the tables.
 * One test uses a real SerialQueue thread instead, and there the probe's mutex and condition
 * variable hold an encode open while more frames arrive.
 */
#include "video/RemoteVideoEncoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/SerialQueue.h"
#include "base/VirtualScheduler.h"
#include "support/FakeH264Encoder.h"

namespace quillmere {
namespace {

using CallKind = FakeH264Encoder::CallKind;

// Uptime that moves only when told to.
class ManualClock final : public Clock {
 public:
  // The date stands still; the two readings below share one counter and so cannot disagree.
  Date now() const override { return Date{0}; }
  double steadySeconds() const override { return double(nanoseconds) / 1e9; }
  std::uint64_t uptimeNanoseconds() const override { return nanoseconds; }

  // Starts at one second, so steadySeconds first reads 1.0. Atomic because the backend adds to it
  // during an encode while the test may hold the same clock.
  std::atomic<std::uint64_t> nanoseconds{1'000'000'000};
};

// What the probe backend saw and how it behaves; shared by the test and the backend the encoder owns.
struct Probe {
  // The interval goes to the fake, which makes key frames by itself when it runs out: with 3,
  // frame 3 is a key frame though nobody forced it.
  explicit Probe(std::int64_t keyFrameInterval) : fake(keyFrameInterval) {}

  FakeH264Encoder fake;
  // Takes effect only where the fake reported a format of its own, so it can change a format but
  // never add one.
  std::optional<H264Format> fixedFormat;  // reported instead of the fake's own
  ManualClock* clock = nullptr;           // moved forward by encodeNanoseconds in every encode
  std::uint64_t encodeNanoseconds = 0;

  // Guards the fields below it. The tests on the virtual queue read them without it, after the
  // queue has been drained.
  std::mutex mutex;
  std::condition_variable changed;
  // Has to be set before the encode it should stop; release clears it for that encode and all
  // later ones.
  bool holdEncodes = false;  // encode waits while set
  int encodesEntered = 0;
  // One entry for each encode call, failed calls included, and empty when the picture had no
  // pixels. Packing leaves out the row padding, so equal pictures compare equal whatever their
  // stride.
  std::vector<Bytes> pictures;  // each picture handed to encode, rows packed
  // Kept for comparison only. The picture may be gone by the time a test looks, so these must not
  // be dereferenced.
  std::vector<const std::uint8_t*> pixelAddresses;
  std::vector<std::optional<PictureChange>> changes;  // what each said it changed

  // The flag changes under the mutex, so an encode about to wait cannot miss the wake-up.
  void release() {
    std::lock_guard lock(mutex);
    holdEncodes = false;
    changed.notify_all();
  }
  // The condition runs with the mutex held: it may read the fields directly but must not lock
  // again. The result is false if it still does not hold after 30 seconds, which lets a test fail
  // instead of hanging.
  bool waitUntil(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), done);
  }
};

// The encoder owns this object through a unique_ptr, so the tests reach what it saw through the
// Probe they share with it.
class ProbeBackend final : public H264Encoder {
 public:
  explicit ProbeBackend(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}

  Result<void, H264EncoderError> createSession(std::int32_t width, std::int32_t height,
                                               const H264EncoderSettings& settings) override {
    return probe_->fake.createSession(width, height, settings);
  }
  void invalidateSession() override { probe_->fake.invalidateSession(); }
  bool hasSession() const override { return probe_->fake.hasSession(); }

  Result<H264EncodedFrame, H264EncoderError> encode(const BgraPicture& picture, MediaTime presentationTime,
                                                    MediaTime duration, bool forceKeyFrame) override {
    {
      // The lock covers the recording and the wait, and ends before the clock moves and the fake
      // encodes.
      std::unique_lock lock(probe_->mutex);
      ++probe_->encodesEntered;
      Bytes packed;
      if (picture.pixels != nullptr) {
        for (std::int32_t y = 0; y < picture.height; ++y) {
          // Rows are found by the stride, not the width: with two pixels and 8 bytes of padding,
          // row y starts at y * 16 while 8 bytes are copied.
          const std::uint8_t* row = picture.pixels + std::size_t(y) * picture.bytesPerRow;
          packed.insert(packed.end(), row, row + std::size_t(picture.width) * 4);
        }
      }
      probe_->pictures.push_back(std::move(packed));
      probe_->pixelAddresses.push_back(picture.pixels);
      probe_->changes.push_back(picture.change);
      // Comes before the wait, so a test can see that this encode has begun while it is still
      // held.
      probe_->changed.notify_all();
      // Waiting gives up the mutex, which is what allows release and waitUntil to take it
      // meanwhile.
      probe_->changed.wait(lock, [&] { return !probe_->holdEncodes; });
    }
    // Moved inside the call, so that the encoder's own clock readings around encode differ by
    // exactly this amount.
    if (probe_->clock != nullptr) probe_->clock->nanoseconds += probe_->encodeNanoseconds;
    auto result = probe_->fake.encode(picture, presentationTime, duration, forceKeyFrame);
    // Frames without a format stay without one, and a failed result is passed on untouched.
    if (result && result->format && probe_->fixedFormat) result->format = probe_->fixedFormat;
    return result;
  }

  Result<void, H264EncoderError> setBitRate(std::int64_t bitsPerSecond) override {
    return probe_->fake.setBitRate(bitsPerSecond);
  }
  Result<void, H264EncoderError> setQuality(double quality) override { return probe_->fake.setQuality(quality); }
  Result<void, H264EncoderError> setExpectedFrameRate(double framesPerSecond) override {
    return probe_->fake.setExpectedFrameRate(framesPerSecond);
  }

 private:
  std::shared_ptr<Probe> probe_;
};

// A picture whose every byte is `tag`, so the probe can tell which one was encoded.
Image taggedPicture(std::int32_t width, std::int32_t height, std::uint8_t tag = 0x40) {
  // Four bytes for each pixel and no row padding: 64x48 gives 12,288 bytes.
  return Image::makeBGRA(width, height, std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 4, tag));
}

// One output as text: "format WxH", or "key N" / "delta N" with N the presentation time in
// frames of 1/60 s.
std::string describe(const RemoteVideoEncoderOutput& output) {
  if (const auto* format = output.format()) return fmt::format("format {}x{}", format->width, format->height);
  const auto& frame = output.frame()->message;
  // Rounding hides the error of the division: 2/60.0 * 60 becomes 2 even if the product is
  // slightly off. A frame that lasts 1/30 s moves the number by two.
  return fmt::format("{} {}", frame.isKeyFrame ? "key" : "delta", std::lround(frame.presentationTime * 60));
}

// The encoder on its virtual queue.
struct Harness {
  // Without a clock the encoder uses the scheduler's virtual one. A clock passed in is used by
  // reference here, so the caller declares it before the harness and it is destroyed after it.
  explicit Harness(std::int64_t keyFrameInterval = videoKeyFrameInterval, Clock* clock = nullptr)
      : probe(std::make_shared<Probe>(keyFrameInterval)) {
    // Created in the body, when the queue and the probe already exist.
    encoder = RemoteVideoEncoder::create(std::make_unique<ProbeBackend>(probe), encoderQueue,
                                         clock != nullptr ? *clock : scheduler.clock());
  }

  // The completion keeps a pointer to this harness, so the harness must stay in place while work
  // is queued. It also checks that outputs arrive on the encoder's queue.
  RemoteVideoEncoder::Completion collect() {
    return [this](RemoteVideoEncoderOutput& output) {
      EXPECT_TRUE(encoderQueue->isCurrent());
      outputs.push_back(output);
    };
  }
  // Drains the queue before returning, so frames sent this way never replace one another. Tests
  // about waiting frames call the encoder directly instead.
  void frame(std::int32_t width, std::int32_t height, std::uint8_t tag = 0x40) {
    encoder->encodeImage(taggedPicture(width, height, tag), collect());
    scheduler.runUntilIdle();
  }
  std::vector<std::string> described() const {
    std::vector<std::string> lines;
    for (const auto& output : outputs) lines.push_back(describe(output));
    return lines;
  }
  // The pointers lead into outputs and become invalid when another output is added, so ask again
  // after each new frame.
  std::vector<const RemoteVideoEncoderOutput::Frame*> frames() const {
    std::vector<const RemoteVideoEncoderOutput::Frame*> found;
    for (const auto& output : outputs) {
      if (const auto* frame = output.frame()) found.push_back(frame);
    }
    return found;
  }

  // Must be declared before the queue, because members are initialized in this order and the next
  // line calls the scheduler.
  VirtualScheduler scheduler;
  std::shared_ptr<Executor> encoderQueue = scheduler.makeQueue("video-encoder");
  std::shared_ptr<Probe> probe;
  std::shared_ptr<RemoteVideoEncoder> encoder;
  std::vector<RemoteVideoEncoderOutput> outputs;
};

TEST(RemoteVideoEncoderTest, FirstFramesOfASessionCarryTheFormatAndPacedTimes) {
  Harness harness;
  for (int i = 0; i < 3; ++i) harness.frame(64, 48);

  RemoteVideoFormatMessage expectedFormat{64, 48, FakeH264Encoder::formatFor(64, 48).sps,
                                          FakeH264Encoder::formatFor(64, 48).pps};
  // One format and three frames. The format comes first, which is why frame i is found at index i
  // + 1 below.
  ASSERT_EQ(harness.outputs.size(), 4u);
  ASSERT_NE(harness.outputs[0].format(), nullptr);
  EXPECT_EQ(*harness.outputs[0].format(), expectedFormat);
  for (int i = 0; i < 3; ++i) {
    const auto* frame = harness.outputs[std::size_t(i) + 1].frame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->message.isKeyFrame, i == 0);
    // Each time is the sum of the durations before it: 0, 1/60 and 2/60.
    EXPECT_DOUBLE_EQ(frame->message.presentationTime, i / 60.0);
    EXPECT_DOUBLE_EQ(frame->message.duration, 1 / 60.0);
    EXPECT_EQ(frame->message.data, FakeH264Encoder::frameData(1, i, i == 0));
  }
  auto creates = harness.probe->fake.calls(CallKind::createSession);
  ASSERT_EQ(creates.size(), 1u);
  // No updateSettings call was made, so these are the values the encoder starts with.
  EXPECT_EQ(creates[0].settings, (H264EncoderSettings{12'000'000, 0.72, 60}));
}

// A script of operations, run one at a time with the queues drained after each.
enum class Step { frame64x48, frame80x48, keyFrame, reset, encodeFails, createFails };

// Each case runs its steps on a new harness and then compares four things: the outputs, the force
// flag of each encode, the number of sessions and the frame durations.
TEST(RemoteVideoEncoderTest, SessionStateAcrossSizesKeyFramesResetsAndFailures) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
    std::vector<bool> forced;  // the force flag of every encode call, failed ones included
    // Only sessions that did start are counted, so the case whose first creation fails still
    // expects one.
    std::int64_t sessions = 1;
    // Makes the probe report the 64x48 format for every session, which is why the 80x48 session in
    // that case is described as "format 64x48".
    bool sameParameterSets = false;
    bool reportsFormat = true;
    // Passed to the fake only. The encoder does not force these key frames, so the last case has a
    // key frame at 3 with a false flag.
    std::int64_t keyFrameInterval = videoKeyFrameInterval;
  };
  using enum Step;
  // Numbers restart at zero with each session and run on through a requested key frame: a reset
  // after "delta 1" gives "key 0", a request gives "key 2". A failed encode gives no output but
  // leaves its flag in the list, as in true, false, false, true, false. A failed creation leaves
  // no flag, since encode is never reached.
  std::vector<Case> cases = {
      {"a new size starts a new session",
       {frame64x48, frame64x48, frame80x48, frame80x48},
       {"format 64x48", "key 0", "delta 1", "format 80x48", "key 0", "delta 1"},
       {true, false, true, false},
       2},
      {"a new size reports its format even with unchanged parameter sets",
       {frame64x48, frame80x48},
       {"format 64x48", "key 0", "format 64x48", "key 0"},
       {true, true},
       2,
       true},
      {"a requested key frame",
       {frame64x48, frame64x48, keyFrame, frame64x48, frame64x48},
       {"format 64x48", "key 0", "delta 1", "key 2", "delta 3"},
       {true, false, true, false}},
      {"a key-frame request before the first frame adds nothing",
       {keyFrame, frame64x48, frame64x48},
       {"format 64x48", "key 0", "delta 1"},
       {true, false}},
      {"reset",
       {frame64x48, frame64x48, reset, frame64x48, frame64x48},
       {"format 64x48", "key 0", "delta 1", "format 64x48", "key 0", "delta 1"},
       {true, false, true, false},
       2},
      {"reset without a session", {reset, reset, frame64x48}, {"format 64x48", "key 0"}, {true}},
      {"a failed encode resets; the next frame starts a new session",
       {frame64x48, frame64x48, encodeFails, frame64x48, frame64x48},
       {"format 64x48", "key 0", "delta 1", "format 64x48", "key 0", "delta 1"},
       {true, false, false, true, false},
       2},
      {"a failed first encode", {encodeFails, frame64x48}, {"format 64x48", "key 0"}, {true, true}, 2},
      {"a session that cannot start is tried again with the next frame",
       {createFails, frame64x48, frame64x48},
       {"format 64x48", "key 0", "delta 1"},
       {true, false}},
      {"frames without readable parameter sets still come out",
       {frame64x48, frame64x48},
       {"key 0", "delta 1"},
       {true, false},
       1,
       false,
       false},
      {"key frames the codec makes on its own",
       {frame64x48, frame64x48, frame64x48, frame64x48},
       {"format 64x48", "key 0", "delta 1", "delta 2", "key 3"},
       {true, false, false, false},
       1,
       false,
       true,
       3},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(c.keyFrameInterval);
    harness.probe->fake.setReportsFormat(c.reportsFormat);
    if (c.sameParameterSets) harness.probe->fixedFormat = FakeH264Encoder::formatFor(64, 48);
    for (Step step : c.steps) {
      switch (step) {
        case frame64x48:
          harness.frame(64, 48);
          break;
        case frame80x48:
          harness.frame(80, 48);
          break;
        case keyFrame:
          // Drained on its own, so the request is already handled when the next frame is handed
          // over. The case that begins with it shows that it does not carry over as a second key
          // frame.
          harness.encoder->requestKeyFrame();
          harness.scheduler.runUntilIdle();
          break;
        case reset:
          harness.encoder->reset();
          harness.scheduler.runUntilIdle();
          break;
        case encodeFails:
          // Armed before the frame is sent, and used up by that frame's encode call.
          harness.probe->fake.failNextEncode();
          harness.frame(64, 48);
          break;
        case createFails:
          // Needs a step that creates a session to use it up, so it belongs where none is running.
          harness.probe->fake.failNextCreate();
          harness.frame(64, 48);
          break;
      }
    }
    EXPECT_EQ(harness.described(), c.expected);
    std::vector<bool> forced;
    // The fake's log is the source here, because the outputs cannot show whether a key frame was
    // forced or made by the codec.
    for (const auto& call : harness.probe->fake.calls(CallKind::encode)) forced.push_back(call.forceKeyFrame);
    EXPECT_EQ(forced, c.forced);
    EXPECT_EQ(harness.probe->fake.sessionsCreated(), c.sessions);
    // No case changes the frame rate, so the duration is the same in every session, after failures
    // and resets too.
    for (const auto* frame : harness.frames()) EXPECT_DOUBLE_EQ(frame->message.duration, 1 / 60.0);
  }
}

TEST(RemoteVideoEncoderTest, FrameDurationIsOneOverTheRoundedFrameRate) {
  struct Case {
    double framesPerSecond;
    std::int32_t timescale;
  };
  const double infinity = std::numeric_limits<double>::infinity();
  // The rate is rounded and kept between 1 and INT32_MAX: 29.5 gives 30, while 0.4, zero, negative
  // rates and NaN give 1. 2,147,483,646.6 rounds to exactly INT32_MAX, and 2,147,483,648 is one
  // past it and is cut back.
  std::vector<Case> cases = {
      {60, 60},
      {29.5, 30},
      {30.49, 30},
      {0.4, 1},
      {0.5, 1},
      {1.49, 1},
      {59.5, 60},
      {0, 1},
      {-30, 1},
      {std::nan(""), 1},
      {infinity, INT32_MAX},
      {2'147'483'648.0, INT32_MAX},
      {2'147'483'646.6, INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.framesPerSecond);
    EXPECT_EQ(videoFrameDuration(c.framesPerSecond), (MediaTime{1, c.timescale}));
  }
}

TEST(RemoteVideoEncoderTest, PresentationTimesStayExactAcrossFrameRateChanges) {
  struct Case {
    MediaTime a;
    MediaTime b;
    MediaTime sum;
  };
  // The sum uses the least common timescale and is not reduced: 10/60 + 1/30 stays 12/60, and 3/60
  // + 1/45 becomes 9/180 + 4/180 = 13/180. In the last case 1.5 s + 1/3 s would need a timescale
  // of 6,000,000,000, so it falls back to 1,833,333,333 nanoseconds.
  std::vector<Case> cases = {
      {{0, 1}, {1, 60}, {1, 60}},
      {{10, 60}, {1, 30}, {12, 60}},
      {{3, 60}, {1, 45}, {13, 180}},
      // No common timescale fits 32 bits: nearest nanosecond.
      {{123, 100'003}, {1, 99'991}, {1'239'964, 1'000'000'000}},
      {{3'000'000'000, 2'000'000'000}, {1, 3}, {1'833'333'333, 1'000'000'000}},
  };
  for (const Case& c : cases) {
    MediaTime sum = addMediaTimes(c.a, c.b);
    EXPECT_EQ(sum, c.sum) << sum.value << "/" << sum.timescale;
  }

  // 60 fps, then 30 fps from the fourth frame on: the times run 0, 1, 2, 3, 5 sixtieths.
  Harness harness;
  for (int i = 0; i < 3; ++i) harness.frame(64, 48);
  // 29.5 is rounded to 30 for the duration. The change is not drained by itself; it runs ahead of
  // the next frame because it was queued first.
  harness.encoder->updateSettings(12'000'000, 0.72, 29.5);
  harness.frame(64, 48);
  harness.frame(64, 48);
  auto frames = harness.frames();
  ASSERT_EQ(frames.size(), 5u);
  std::vector<double> times, durations;
  for (const auto* frame : frames) {
    times.push_back(frame->message.presentationTime);
    durations.push_back(frame->message.duration);
  }
  // The vectors compare with plain equality, so each time must be the very double that the
  // division gives; small drift from adding seconds would fail.
  EXPECT_EQ(times, (std::vector<double>{0, 1 / 60.0, 2 / 60.0, 3 / 60.0, 5 / 60.0}));
  EXPECT_EQ(durations, (std::vector<double>{1 / 60.0, 1 / 60.0, 1 / 60.0, 1 / 30.0, 1 / 30.0}));
  auto encodes = harness.probe->fake.calls(CallKind::encode);
  // The fourth frame starts at 3/60 and lasts 1/30, so the fifth starts at 3/60 + 2/60. The
  // timescale stays 60 although the rate is now 30.
  EXPECT_EQ(encodes.back().presentationTime, (MediaTime{5, 60}));
  EXPECT_EQ(encodes.back().duration, (MediaTime{1, 30}));
}

TEST(RemoteVideoEncoderTest, SettingsReachTheLiveSessionOrTheNextOne) {
  const H264EncoderSettings changed{5'000'000, 0.5, 30};

  // Live: applied at once, in the order quality, frame rate, bit rate; same session, no format.
  Harness live;
  live.frame(64, 48);
  live.encoder->updateSettings(changed.bitRate, changed.quality, changed.expectedFrameRate);
  live.scheduler.runUntilIdle();
  std::vector<CallKind> kinds;
  for (const auto& call : live.probe->fake.calls()) kinds.push_back(call.kind);
  // The whole log is compared, so a second createSession or an invalidateSession would fail here
  // as well.
  EXPECT_EQ(kinds, (std::vector<CallKind>{CallKind::createSession, CallKind::encode, CallKind::setQuality,
                                          CallKind::setExpectedFrameRate, CallKind::setBitRate}));
  EXPECT_EQ(live.probe->fake.settings(), changed);
  live.frame(64, 48);
  // A delta frame after the change shows that new settings do not force a key frame.
  EXPECT_EQ(live.described(), (std::vector<std::string>{"format 64x48", "key 0", "delta 1"}));
  EXPECT_DOUBLE_EQ(live.frames().back()->message.duration, 1 / 30.0);
  EXPECT_EQ(live.probe->fake.sessionsCreated(), 1);

  // Without a session: kept for the next one, and kept across a reset.
  Harness later;
  // Neither this call nor the reset is drained before the frame; all three run in the order they
  // were made.
  later.encoder->updateSettings(changed.bitRate, changed.quality, changed.expectedFrameRate);
  later.encoder->reset();
  later.frame(64, 48);
  auto creates = later.probe->fake.calls(CallKind::createSession);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].settings, changed);
  // The new values went in with createSession, so no separate setter call is needed.
  EXPECT_TRUE(later.probe->fake.calls(CallKind::setBitRate).empty());
  EXPECT_DOUBLE_EQ(later.frames().back()->message.duration, 1 / 30.0);

  // A value the codec refuses leaves the stream running on the others.
  live.encoder->updateSettings(0, 0.6, 30);
  live.frame(64, 48);
  // The refused bit rate of 0 leaves 5,000,000 in place, while the quality of 0.6 from the same
  // call is applied.
  EXPECT_EQ(live.probe->fake.settings(), (H264EncoderSettings{5'000'000, 0.6, 30}));
  // Two frames from the first part of the test and the one just sent.
  EXPECT_EQ(live.frames().size(), 3u);
}

TEST(RemoteVideoEncoderTest, TimingOfEachStage) {
  struct Case {
    bool asPixelBuffer;
  };
  for (Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.asPixelBuffer);
    // Declared before the harness because both the encoder and the probe refer to it until the
    // harness is gone.
    ManualClock clock;
    Harness harness(videoKeyFrameInterval, &clock);
    harness.probe->clock = &clock;
    harness.probe->encodeNanoseconds = 3'000'000;
    if (c.asPixelBuffer) {
      harness.encoder->encodePixelBuffer(taggedPicture(64, 48), harness.collect());
    } else {
      harness.encoder->encodeImage(taggedPicture(64, 48), harness.collect());
    }
    // Moved after the hand-over and before the queue runs, so the frame has waited 4.5 ms when its
    // work starts.
    clock.nanoseconds += 4'500'000;
    harness.scheduler.runUntilIdle();
    auto frames = harness.frames();
    ASSERT_EQ(frames.size(), 1u);
    // In milliseconds: 4.5 is the wait in the queue and 3 the time the probe adds inside encode.
    // The flag tells which of the two entry points was used.
    RemoteVideoEncodeTiming expected{4.5, 0, 3, c.asPixelBuffer, 0};
    EXPECT_EQ(frames[0]->timing, expected);
  }
}

TEST(RemoteVideoEncoderTest, WhatTheCodecIsGiven) {
  // One row of two pixels: B, G, R, A.
  const std::vector<std::uint8_t> pixels = {200, 100, 50, 128, 90, 80, 70, 0};
  struct Case {
    std::string name;
    bool asPixelBuffer;
    AlphaInfo alpha;
    std::size_t rowPadding;
    std::vector<std::uint8_t> expected;
    bool sameMemory;
  };
  // Straight alpha is multiplied in: with alpha 128, 200 * 128 / 255 gives 100, 100 gives 50 and
  // 50 gives 25; with alpha 0 the whole pixel becomes zero. A pixel buffer goes through unchanged
  // even when it is marked as straight alpha.
  std::vector<Case> cases = {
      {"premultiplied image, as it is", false, AlphaInfo::premultipliedFirst, 0, pixels, true},
      {"opaque image, as it is", false, AlphaInfo::noneSkipFirst, 0, pixels, true},
      {"straight alpha image, premultiplied", false, AlphaInfo::last, 0, {100, 50, 25, 128, 0, 0, 0, 0}, false},
      {"straight alpha image with padded rows", false, AlphaInfo::first, 8, {100, 50, 25, 128, 0, 0, 0, 0}, false},
      {"pixel buffer, as it is", true, AlphaInfo::last, 0, pixels, true},
      {"pixel buffer with padded rows", true, AlphaInfo::premultipliedFirst, 8, pixels, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness;
    std::vector<std::uint8_t> bytes = pixels;
    // The padding has a value found nowhere in the pixels, so it would show if it were taken for
    // picture data.
    bytes.resize(pixels.size() + c.rowPadding, 0xEE);
    Image picture = Image::makeBGRA(2, 1, bytes, c.alpha);
    // The picture has a single row, so the row stride equals the whole buffer.
    picture.bytesPerRow = bytes.size();
    if (c.asPixelBuffer) {
      harness.encoder->encodePixelBuffer(picture, harness.collect());
    } else {
      harness.encoder->encodeImage(picture, harness.collect());
    }
    harness.scheduler.runUntilIdle();
    ASSERT_EQ(harness.probe->pictures.size(), 1u);
    EXPECT_EQ(harness.probe->pictures[0], c.expected);
    // An equal address means the caller's pixels were handed on without a copy. The picture still
    // holds its buffer here, so a copy could not have been given the same address.
    EXPECT_EQ(harness.probe->pixelAddresses[0] == picture.pixels->data(), c.sameMemory);
    EXPECT_EQ(harness.frames().size(), 1u);
  }
}

TEST(RemoteVideoEncoderTest, UnreadablePicturesAreDroppedWithoutDisturbingTheSession) {
  struct Case {
    std::string name;
    Image picture;
    bool asPixelBuffer;
  };
  // Each picture below breaks one property of an otherwise usable 64x48 picture; the empty Image
  // in the table has no size at all.
  Image otherFormat = taggedPicture(64, 48);
  otherFormat.format = PixelFormat::other;
  // One row short: 64 * 47 * 4 = 12,032 bytes where 12,288 are needed.
  Image shortBuffer = Image::makeBGRA(64, 48, std::vector<std::uint8_t>(64 * 47 * 4));
  Image noPixels = taggedPicture(64, 48);
  noPixels.pixels.reset();
  Image narrowRows = taggedPicture(64, 48);
  // 252 bytes for each row, while 64 pixels take 256.
  narrowRows.bytesPerRow = 63 * 4;
  std::vector<Case> cases = {
      {"a pixel buffer in another format", otherFormat, true}, {"an image in another format", otherFormat, false},
      {"a buffer shorter than its rows", shortBuffer, true},   {"no pixels", noPixels, false},
      {"rows narrower than the width", narrowRows, false},     {"no size", Image{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness;
    // Starts the session that the bad picture must leave alone.
    harness.frame(64, 48);
    if (c.asPixelBuffer) {
      harness.encoder->encodePixelBuffer(c.picture, harness.collect());
    } else {
      harness.encoder->encodeImage(c.picture, harness.collect());
    }
    harness.scheduler.runUntilIdle();
    harness.frame(64, 48);
    // The last frame is "delta 1": the dropped picture used up no time, forced no key frame and
    // gave no output.
    EXPECT_EQ(harness.described(), (std::vector<std::string>{"format 64x48", "key 0", "delta 1"}));
    EXPECT_TRUE(harness.probe->fake.calls(CallKind::invalidateSession).empty());
    // The two good frames only; the bad picture is turned away before it reaches the codec.
    EXPECT_EQ(harness.probe->fake.calls(CallKind::encode).size(), 2u);
  }
}

// The frames after the first are handed over without draining the queue, so they compete for the
// one waiting place. What is called between them must still take effect in order, even though the
// frame it followed is gone.
TEST(RemoteVideoEncoderTest, ANewerFrameReplacesTheWaitingOneInCallOrder) {
  enum class Between { nothing, keyFrame, reset, settings };
  struct Case {
    std::string name;
    Between between;
    std::vector<std::string> expected;
    double lastDuration = 1 / 60.0;
  };
  std::vector<Case> cases = {
      {"only the newest waiting frame is encoded", Between::nothing, {"format 64x48", "key 0", "delta 1"}},
      {"a key-frame request made between them applies to the newer frame",
       Between::keyFrame,
       {"format 64x48", "key 0", "key 1"}},
      {"a reset made between them comes before the newer frame",
       Between::reset,
       {"format 64x48", "key 0", "format 64x48", "key 0"}},
      {"settings changed between them apply to the newer frame",
       Between::settings,
       {"format 64x48", "key 0", "delta 1"},
       1 / 30.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness;
    // Encoded at once, so that a session is running and a key frame in the results can come only
    // from the step under test.
    harness.frame(64, 48, 1);
    int replacedOutputs = 0;
    // Given to the two frames that are replaced; their completions must not be called at all.
    auto countReplaced = [&replacedOutputs](const RemoteVideoEncoderOutput&) { ++replacedOutputs; };
    harness.encoder->encodeImage(taggedPicture(64, 48, 2), countReplaced);
    switch (c.between) {
      case Between::nothing:
        break;
      case Between::keyFrame:
        harness.encoder->requestKeyFrame();
        break;
      case Between::reset:
        harness.encoder->reset();
        break;
      case Between::settings:
        harness.encoder->updateSettings(12'000'000, 0.72, 30);
        break;
    }
    harness.encoder->encodeImage(taggedPicture(64, 48, 3), countReplaced);
    harness.encoder->encodeImage(taggedPicture(64, 48, 4), harness.collect());
    harness.scheduler.runUntilIdle();

    EXPECT_EQ(harness.described(), c.expected);
    EXPECT_EQ(replacedOutputs, 0);
    // Tags 2 and 3, each replaced by the frame after it.
    EXPECT_EQ(harness.encoder->droppedFrameCount(), 2u);
    ASSERT_EQ(harness.probe->pictures.size(), 2u);
    // The tag of the last picture, which proves that the newest one was encoded and not merely
    // that one was.
    EXPECT_EQ(harness.probe->pictures[1].front(), 4);
    EXPECT_DOUBLE_EQ(harness.frames().back()->message.duration, c.lastDuration);
  }
}

// Encoding slower than capture, on real threads: while one frame is being encoded, at most one
// more is kept, whatever number is handed over.
TEST(RemoteVideoEncoderTest, BacklogStaysBoundedWhileEncodingIsSlow) {
  auto probe = std::make_shared<Probe>(videoKeyFrameInterval);
  // Set before the encoder exists, so no other thread can be reading it yet and no lock is needed.
  probe->holdEncodes = true;
  auto encoderQueue = std::make_shared<SerialQueue>(RemoteVideoEncoder::kQueueLabel);
  auto encoder = RemoteVideoEncoder::create(std::make_unique<ProbeBackend>(probe), encoderQueue, systemClock());

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> keyFrames;
  // Runs on the queue's thread, so the list needs its own lock. It refers to local variables,
  // which the shutdown further down protects from late calls.
  auto collect = [&](RemoteVideoEncoderOutput& output) {
    EXPECT_TRUE(encoderQueue->isCurrent());
    std::lock_guard lock(mutex);
    if (const auto* frame = output.frame()) keyFrames.push_back(frame->message.isKeyFrame);
    changed.notify_all();
  };

  // Weak pointers, so that this list does not itself keep the pixels alive and spoil the count.
  std::vector<std::weak_ptr<const PixelBytes>> handedOver;
  auto handOver = [&](std::uint8_t tag) {
    Image picture = taggedPicture(320, 240, tag);
    // Has to come before the move on the next line, which gives the picture away.
    handedOver.push_back(picture.pixels);
    encoder->encodePixelBuffer(std::move(picture), collect);
  };

  handOver(1);
  // Without this wait the first frame might still be in the waiting place and be replaced by the
  // second, which would change both counts below.
  ASSERT_TRUE(probe->waitUntil([&] { return probe->encodesEntered == 1; }));
  constexpr int kHandedOverWhileBusy = 30;
  for (int i = 0; i < kHandedOverWhileBusy; ++i) handOver(std::uint8_t(2 + i));

  int alive = 0;
  for (const auto& pixels : handedOver) alive += pixels.expired() ? 0 : 1;
  EXPECT_EQ(alive, 2);  // the frame being encoded and the newest waiting one
  // 30 frames compete for one place: the first takes it and the other 29 each replace the one
  // before.
  EXPECT_EQ(encoder->droppedFrameCount(), std::uint64_t(kHandedOverWhileBusy - 1));

  probe->release();
  {
    std::unique_lock lock(mutex);
    // Two frames are all that can come, so this is also the end of the encoding.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return keyFrames.size() == 2; }));
  }
  // Comes before the probe's pictures and the key-frame list are read without their locks.
  encoderQueue->shutdown();
  ASSERT_EQ(probe->pictures.size(), 2u);
  EXPECT_EQ(probe->pictures[0].front(), 1);
  // Tags 2 to 31 were handed over while the codec was busy, so the survivor is 31.
  EXPECT_EQ(probe->pictures[1].front(), std::uint8_t(1 + kHandedOverWhileBusy));
  EXPECT_EQ(keyFrames, (std::vector<bool>{true, false}));
}

TEST(RemoteVideoEncoderTest, TheCodecIsToldWhatAPictureChangedSinceThePictureItWasGivenLast) {
  using Change = std::optional<PictureChange>;
  struct Case {
    std::string name;
    // Handed over one after the other while the codec is busy: only the last is encoded.
    std::vector<Change> handedOver;
    Change told;
  };
  // The first two numbers name the picture and the one it follows, the other two the first changed
  // row and how many. Replacing 12 by 13 joins rows 40 to 47 and 2 to 4 into rows 2 to 47, counted
  // from 11: {13, 11, 2, 46}. An empty change adds no rows but keeps the chain intact. When the
  // chain is broken, as when 14 follows 13 but 12 was waiting, the newer change is passed on as it
  // is.
  const std::vector<Case> cases{
      {"one picture", {PictureChange{12, 11, 40, 8}}, PictureChange{12, 11, 40, 8}},
      {"one that follows the one it replaced",
       {PictureChange{12, 11, 40, 8}, PictureChange{13, 12, 2, 3}},
       PictureChange{13, 11, 2, 46}},
      {"three in a row, one of them changing nothing",
       {PictureChange{12, 11, 40, 8}, PictureChange{13, 12, 0, 0}, PictureChange{14, 13, 47, 1}},
       PictureChange{14, 11, 40, 8}},
      {"one that follows another picture",
       {PictureChange{12, 11, 40, 8}, PictureChange{14, 13, 2, 3}},
       PictureChange{14, 13, 2, 3}},
      {"one after a picture that told nothing",
       {std::nullopt, PictureChange{13, 12, 2, 3}},
       PictureChange{13, 12, 2, 3}},
      {"one that tells nothing", {PictureChange{12, 11, 40, 8}, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness;
    // Takes the first entry in changes, so the expected count below is two however many pictures a
    // case hands over.
    harness.frame(64, 48);
    for (const Change& change : c.handedOver) {
      // Not drained inside the loop: each picture has to find the one before it still waiting.
      harness.encoder->encodePixelBuffer(taggedPicture(64, 48), harness.collect(), change);
    }
    harness.scheduler.runUntilIdle();
    ASSERT_EQ(harness.probe->changes.size(), 2u);
    EXPECT_EQ(harness.probe->changes.back(), c.told);
  }
  // An image is drawn before it is encoded: it tells the codec nothing of what changed.
  Harness image;
  image.frame(64, 48);
  EXPECT_EQ(image.probe->changes, (std::vector<Change>{std::nullopt}));
}

// Queued work must not keep the encoder alive: if it did, the second frame would still be encoded
// and delivered.
TEST(RemoteVideoEncoderTest, WorkQueuedForADestroyedEncoderDoesNothing) {
  Harness harness;
  harness.frame(64, 48);
  harness.encoder->requestKeyFrame();
  harness.encoder->encodeImage(taggedPicture(64, 48), harness.collect());
  harness.encoder->reset();
  // Drops the shared pointer, unlike the call above it, which asks the encoder to reset its
  // session.
  harness.encoder.reset();
  harness.scheduler.runUntilIdle();
  // Only what was delivered before the encoder went away.
  EXPECT_EQ(harness.described(), (std::vector<std::string>{"format 64x48", "key 0"}));
  EXPECT_EQ(harness.probe->fake.calls(CallKind::encode).size(), 1u);
}

}  // namespace
}  // namespace quillmere
