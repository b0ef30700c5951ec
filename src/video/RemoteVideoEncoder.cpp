/*
 * Hands pictures to an H.264 backend on a queue and reports the results as format and frame
 * messages. Callers place a picture in one waiting slot, where a newer picture replaces one not
 * yet taken, so a slow encoder skips pictures instead of building a backlog. A ticketed work item
 * then takes the picture, fits the session to its size and encodes it. Session, timing and
 * key-frame state are touched only by work posted to the queue, which must run items singly and in
 * order; the mutex covers the slot, tickets and drop count. A failed encode drops the session, and
 * the next picture starts a new one with a key frame.
 */
#include "video/RemoteVideoEncoder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <numeric>
#include <utility>
#include <vector>

#include "base/FrameMemory.h"

namespace quillmere {

namespace {

constexpr std::int32_t kNanosecondTimescale = 1'000'000'000;

// Gives 0 when the end is not later than the start, because the unsigned difference would
// otherwise wrap to a huge number.
double elapsedMilliseconds(std::uint64_t start, std::uint64_t end) {
  return end > start ? static_cast<double>(end - start) / 1e6 : 0.0;
}

bool isReadableBgra(const Image& picture) { return picture.format == PixelFormat::bgra32 && picture.isWellFormed(); }

bool hasStraightAlpha(const Image& picture) {
  return picture.alpha == AlphaInfo::first || picture.alpha == AlphaInfo::last;
}

// What drawing a straight-alpha picture into an empty premultiplied buffer gives.
std::vector<std::uint8_t> premultiplied(const Image& picture) {
  std::size_t rowBytes = std::size_t(picture.width) * 4;
  // The result has no row padding, unlike the source, whose rows may be further apart; callers
  // must switch to this row length too.
  std::vector<std::uint8_t> out(rowBytes * std::size_t(picture.height));
  for (std::int32_t y = 0; y < picture.height; ++y) {
    const std::uint8_t* source = picture.row(y);
    std::uint8_t* target = out.data() + std::size_t(y) * rowBytes;
    for (std::size_t x = 0; x < rowBytes; x += 4) {
      unsigned alpha = source[x + 3];
      // Adding 127 before dividing rounds to nearest: 200 at alpha 127 is 25400 / 255 = 99.6 and
      // gives 100, where plain division would give 99.
      for (std::size_t c = 0; c < 3; ++c) target[x + c] = std::uint8_t((source[x + c] * alpha + 127) / 255);
      target[x + 3] = std::uint8_t(alpha);
    }
  }
  return out;
}

// Rounds halves away from zero and needs a positive timescale. 1/60 s in nanoseconds is
// (1,000,000,000 + 30) / 60 = 16,666,667. The product is formed in 128 bits because a 64-bit value
// times the timescale can exceed 64 bits.
std::int64_t rescaled(MediaTime time, std::int32_t timescale) {
  __extension__ typedef __int128 Wide;
  Wide numerator = Wide(time.value) * timescale;
  Wide half = time.timescale / 2;
  Wide rounded = numerator >= 0 ? (numerator + half) / time.timescale : (numerator - half) / time.timescale;
  return static_cast<std::int64_t>(rounded);
}

}  // namespace

// One frame's length as 1/rate with the rate rounded to a whole number: 29.97 gives 1/30. Rates
// that round to 1 or less, and NaN, which fails both comparisons, give one second. The upper limit
// is tested first because casting a larger double to int32 is undefined.
MediaTime videoFrameDuration(double framesPerSecond) {
  double rounded = std::round(framesPerSecond);
  std::int32_t timescale = 1;
  if (rounded >= double(INT32_MAX)) {
    timescale = INT32_MAX;
  } else if (rounded > 1) {
    timescale = static_cast<std::int32_t>(rounded);
  }
  return {1, timescale};
}

// Exact while a common timescale fits 32 bits: 1/30 + 1/60 becomes 2/60 + 1/60 = 3/60. Beyond that
// both times are rounded to nanoseconds. Differing timescales arise when the frame rate changes in
// mid-stream.
MediaTime addMediaTimes(MediaTime a, MediaTime b) {
  if (a.timescale == b.timescale) return {a.value + b.value, a.timescale};
  std::int64_t common = std::lcm(std::int64_t(a.timescale), std::int64_t(b.timescale));
  if (common <= INT32_MAX) {
    auto timescale = static_cast<std::int32_t>(common);
    return {a.value * (common / a.timescale) + b.value * (common / b.timescale), timescale};
  }
  return {rescaled(a, kNanosecondTimescale) + rescaled(b, kNanosecondTimescale), kNanosecondTimescale};
}

// The encoder has to be owned by a shared_ptr: without one, weak_from_this in postWeak is empty
// and posted work does nothing.
std::shared_ptr<RemoteVideoEncoder> RemoteVideoEncoder::create(std::unique_ptr<H264Encoder> backend,
                                                               std::shared_ptr<Executor> queue, Clock& clock) {
  return std::shared_ptr<RemoteVideoEncoder>(new RemoteVideoEncoder(std::move(backend), std::move(queue), clock));
}

RemoteVideoEncoder::RemoteVideoEncoder(std::unique_ptr<H264Encoder> backend, std::shared_ptr<Executor> queue,
                                       Clock& clock)
    : queue_(std::move(queue)), clock_(clock), backend_(std::move(backend)) {}

RemoteVideoEncoder::~RemoteVideoEncoder() = default;

// Queued work does not keep the encoder alive. Items that run after its destruction are skipped,
// including any callback they carry.
void RemoteVideoEncoder::postWeak(std::function<void(RemoteVideoEncoder&)> body) {
  queue_->post([weak = weak_from_this(), body = std::move(body)] {
    if (auto self = weak.lock()) body(*self);
  });
}

void RemoteVideoEncoder::encodePixelBuffer(Image pixelBuffer, Completion completion,
                                           std::optional<PictureChange> change) {
  enqueueFrame(std::move(pixelBuffer), true, std::move(completion), change);
}

void RemoteVideoEncoder::encodeImage(Image image, Completion completion) {
  enqueueFrame(std::move(image), false, std::move(completion), std::nullopt);
}

void RemoteVideoEncoder::requestKeyFrame() {
  postWeak([](RemoteVideoEncoder& self) { self.shouldForceNextKeyFrame_ = true; });
}

void RemoteVideoEncoder::reset(std::function<void()> released) {
  postWeak([released = std::move(released)](RemoteVideoEncoder& self) {
    self.resetOnQueue();
    // A reset ends a stream: what the codec and the stream's packets freed goes back to the
    // system now instead of staying with the allocator for good.
    returnFreedMemoryToSystem();
    if (released) released();
  });
}

void RemoteVideoEncoder::updateSettings(std::int64_t bitRate, double quality, double frameRate) {
  postWeak([settings = H264EncoderSettings{bitRate, quality, frameRate}](RemoteVideoEncoder& self) {
    self.applySettings(settings);
  });
}

// Counts only pictures replaced while waiting, not those that failed to encode.
std::uint64_t RemoteVideoEncoder::droppedFrameCount() const {
  std::lock_guard lock(mutex_);
  return droppedFrames_;
}

void RemoteVideoEncoder::enqueueFrame(Image picture, bool isPixelBuffer, Completion completion,
                                      std::optional<PictureChange> change) {
  std::uint64_t handOver = clock_.uptimeNanoseconds();
  // Declared outside the lock so that the replaced picture and its completion are destroyed after
  // the mutex is released. That completion is never called.
  std::optional<WaitingFrame> replaced;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = ++nextTicket_;
    if (waiting_) {
      ++droppedFrames_;
      // The backend never sees the replaced picture, so its change is combined with the new one.
      change = changeAcross(waiting_->change, change);
      replaced = std::move(waiting_);
    }
    waiting_ = WaitingFrame{ticket, std::move(picture), isPixelBuffer, std::move(completion), handOver, change};
  }
  // Every frame gets its own work item at its place in call order; the item of a replaced frame
  // finds another ticket in the slot and does nothing, so a key-frame request or reset made between
  // the two frames still comes before the frame that is encoded.
  postWeak([ticket](RemoteVideoEncoder& self) { self.processFrame(ticket); });
}

void RemoteVideoEncoder::processFrame(std::uint64_t ticket) {
  std::optional<WaitingFrame> frame;
  {
    std::lock_guard lock(mutex_);
    if (!waiting_ || waiting_->ticket != ticket) return;
    frame = std::move(waiting_);
    // A moved-from optional still holds a value; without the reset the next picture would be
    // counted as replacing this one.
    waiting_.reset();
  }
  try {
    encodeFrame(*frame);
  } catch (const std::exception&) {
    // Whatever failed, the client may now miss a reference picture: start over with a key frame.
    resetOnQueue();
  }
}

void RemoteVideoEncoder::encodeFrame(WaitingFrame& frame) {
  const Image& picture = frame.picture;
  // An unreadable picture is skipped without disturbing the session or the presentation time.
  if (!isReadableBgra(picture)) return;

  if (!configureSession(picture.width, picture.height)) {
    resetOnQueue();
    return;
  }

  BgraPicture input{picture.pixels->data(), picture.bytesPerRow, picture.width, picture.height,
                    frame.isPixelBuffer ? frame.change : std::nullopt};
  double pixelBufferMilliseconds = 0;
  // Lives until the function ends, since the input may point into it during the encode.
  std::vector<std::uint8_t> converted;
  if (!frame.isPixelBuffer) {
    std::uint64_t drawStart = clock_.uptimeNanoseconds();
    // Other images already hold what a frame buffer would: B, G, R with premultiplied or no alpha.
    if (hasStraightAlpha(picture)) {
      converted = premultiplied(picture);
      input.pixels = converted.data();
      input.bytesPerRow = std::size_t(picture.width) * 4;
    }
    pixelBufferMilliseconds = elapsedMilliseconds(drawStart, clock_.uptimeNanoseconds());
  }

  RemoteVideoEncodeTiming timing;
  timing.usedDirectPixelBuffer = frame.isPixelBuffer;
  timing.pixelBufferMilliseconds = pixelBufferMilliseconds;
  timing.queueWaitMilliseconds = elapsedMilliseconds(frame.handOverNanoseconds, clock_.uptimeNanoseconds());

  MediaTime duration = videoFrameDuration(targets_.expectedFrameRate);
  // Times are counted, not read from the clock: at 30 fps each encode attempt moves the next time
  // on by 1/30 s, and replaced pictures take up no time.
  MediaTime presentationTime = nextPresentationTime_;
  nextPresentationTime_ = addMediaTimes(presentationTime, duration);
  // Taking the request clears it; if the encode fails, the reset raises it again.
  bool forceKeyFrame = std::exchange(shouldForceNextKeyFrame_, false);

  timing.encodeStartNanoseconds = clock_.uptimeNanoseconds();
  auto encoded = backend_->encode(input, presentationTime, duration, forceKeyFrame);
  timing.encodeMilliseconds = elapsedMilliseconds(timing.encodeStartNanoseconds, clock_.uptimeNanoseconds());
  timing.encodeStartNanoseconds = 0;
  if (!encoded) {
    resetOnQueue();
    return;
  }

  std::vector<RemoteVideoEncoderOutput> outputs;
  if (const auto& format = encoded->format) {
    RemoteVideoFormatMessage message{format->width, format->height, format->sps, format->pps};
    // The format goes out before its frame, and again only when it differs from the last one sent
    // in this session.
    if (!lastFormat_ || *lastFormat_ != message) {
      lastFormat_ = message;
      outputs.push_back({std::move(message)});
    }
  }
  RemoteVideoFrameMessage message{encoded->isKeyFrame, encoded->presentationTime.seconds(), encoded->duration.seconds(),
                                  std::move(encoded->data)};
  outputs.push_back({RemoteVideoEncoderOutput::Frame{std::move(message), timing}});

  // Reached only on success, so a completion hears nothing about a failed frame and may be called
  // twice for a good one.
  if (!frame.completion) return;
  for (RemoteVideoEncoderOutput& output : outputs) frame.completion(output);
}

bool RemoteVideoEncoder::configureSession(std::int32_t width, std::int32_t height) {
  if (backend_->hasSession() && currentWidth_ == width && currentHeight_ == height) return true;
  if (backend_->hasSession()) backend_->invalidateSession();
  // Forgetting the format makes a new session announce it even if it is unchanged.
  lastFormat_.reset();
  currentWidth_ = width;
  currentHeight_ = height;
  nextPresentationTime_ = {};
  shouldForceNextKeyFrame_ = true;
  return backend_->createSession(width, height, targets_).ok();
}

// Keeps the target settings and any waiting picture. The last format is cleared when the next
// session is configured.
void RemoteVideoEncoder::resetOnQueue() {
  if (backend_->hasSession()) backend_->invalidateSession();
  currentWidth_ = 0;
  currentHeight_ = 0;
  nextPresentationTime_ = {};
  shouldForceNextKeyFrame_ = true;
}

void RemoteVideoEncoder::applySettings(const H264EncoderSettings& settings) {
  // Stored even without a session, because the next session and the frame duration use it.
  targets_ = settings;
  if (!backend_->hasSession()) return;
  // A setting the codec refuses leaves its previous value in force; the stream goes on.
  (void)backend_->setQuality(settings.quality);
  (void)backend_->setExpectedFrameRate(settings.expectedFrameRate);
  (void)backend_->setBitRate(settings.bitRate);
}

}  // namespace quillmere
