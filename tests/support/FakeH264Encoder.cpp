/*
 * Takes the place of an H.264 encoder in tests: it compresses nothing, but builds small
 * predictable frames and logs the session, encode and settings calls with their outcome.
 * createSession() has to succeed before encode() or the setters do, and a test can arrange for the
 * next creation or encode to fail. Session state, settings, pending failures and the log share one
 * mutex, so one thread may encode while another inspects.
 */
#include "support/FakeH264Encoder.h"

#include <cmath>

namespace quillmere {

namespace {

constexpr std::uint8_t kIdrSliceHeader = 0x65;     // nal_ref_idc 3, type 5
constexpr std::uint8_t kNonIdrSliceHeader = 0x41;  // nal_ref_idc 2, type 1
// The low five bits hold the NAL unit type: 7 in 0x67 and 8 in 0x68.
constexpr std::uint8_t kSpsHeader = 0x67;
constexpr std::uint8_t kPpsHeader = 0x68;
constexpr std::uint8_t kMainProfile = 77;

// Highest byte first: the value 17 in four bytes becomes 00 00 00 11 in hexadecimal.
void appendBigEndian(Bytes& bytes, std::uint64_t value, int byteCount) {
  for (int shift = (byteCount - 1) * 8; shift >= 0; shift -= 8) bytes.push_back(std::uint8_t(value >> shift));
}

// The finite checks keep out NaN and infinity; quality has no range check here.
bool isValid(const H264EncoderSettings& settings) {
  return settings.bitRate > 0 && std::isfinite(settings.quality) && std::isfinite(settings.expectedFrameRate) &&
         settings.expectedFrameRate > 0;
}

}  // namespace

FakeH264Encoder::FakeH264Encoder(std::int64_t keyFrameInterval) : keyFrameInterval_(keyFrameInterval) {}

// The SPS carries the size as requested, while the format's width and height go through
// h264PictureSide(). A width of 1920 is stored as 00 00 07 80, so different requests give
// different parameter sets.
H264Format FakeH264Encoder::formatFor(std::int32_t width, std::int32_t height) {
  H264Format format;
  format.width = h264PictureSide(width);
  format.height = h264PictureSide(height);
  format.sps = {kSpsHeader, kMainProfile, 0x00, 0x1F};
  appendBigEndian(format.sps, std::uint32_t(width), 4);
  appendBigEndian(format.sps, std::uint32_t(height), 4);
  format.pps = {kPpsHeader, 0xCE, 0x3C, 0x80};
  return format;
}

Bytes FakeH264Encoder::frameData(std::int64_t session, std::int64_t frameIndex, bool isKeyFrame) {
  Bytes data;
  // The length prefix counts what follows it: one header byte and two numbers of eight bytes, 17
  // in all. The whole frame is therefore 21 bytes.
  appendBigEndian(data, 17, 4);
  data.push_back(isKeyFrame ? kIdrSliceHeader : kNonIdrSliceHeader);
  appendBigEndian(data, std::uint64_t(session), 8);
  appendBigEndian(data, std::uint64_t(frameIndex), 8);
  return data;
}

Result<void, H264EncoderError> FakeH264Encoder::createSession(std::int32_t width, std::int32_t height,
                                                              const H264EncoderSettings& settings) {
  std::lock_guard lock(mutex_);
  Call call{CallKind::createSession, width, height, settings, {}, {}, false, false};
  // Cleared before any check, so a failed creation also ends the session that was running.
  hasSession_ = false;
  std::optional<H264EncoderError> error;
  if (width < 1 || height < 1 || !isValid(settings)) {
    error = H264EncoderError::invalidArgument;
  } else if (createFailure_) {
    // An arranged failure is used up by one call. Invalid arguments are reported first and leave
    // it pending.
    error = createFailure_;
    createFailure_.reset();
  }
  if (error) {
    calls_.push_back(call);
    return fail(*error);
  }
  hasSession_ = true;
  width_ = width;
  height_ = height;
  settings_ = settings;
  // Counts successful creations only. The number goes into the frame data, so frames of different
  // sessions differ even at the same index.
  ++sessions_;
  // Index zero makes the first frame of the new session a key frame.
  frameIndex_ = 0;
  framesSinceKeyFrame_ = 0;
  call.succeeded = true;
  calls_.push_back(call);
  return {};
}

// Logged even when there was no session; settings and counters keep their values.
void FakeH264Encoder::invalidateSession() {
  std::lock_guard lock(mutex_);
  hasSession_ = false;
  Call call;
  call.kind = CallKind::invalidateSession;
  calls_.push_back(call);
}

bool FakeH264Encoder::hasSession() const {
  std::lock_guard lock(mutex_);
  return hasSession_;
}

Result<H264EncodedFrame, H264EncoderError> FakeH264Encoder::encode(const BgraPicture& picture,
                                                                   MediaTime presentationTime, MediaTime duration,
                                                                   bool forceKeyFrame) {
  std::lock_guard lock(mutex_);
  // Logs the size of the picture as passed in, which may differ from the session's, and the
  // settings in force at this moment.
  Call call{CallKind::encode, picture.width, picture.height, settings_,
            presentationTime, duration,      forceKeyFrame,  false};
  std::optional<H264EncoderError> error;
  // The order decides which error wins: a missing session, then bad arguments, then the arranged
  // failure.
  if (!hasSession_) {
    error = H264EncoderError::noSession;
  } else if (picture.pixels == nullptr || picture.width != width_ || picture.height != height_ ||
             picture.bytesPerRow < std::size_t(width_) * 4 || !presentationTime.isValid() || !duration.isValid()) {
    // A row needs four bytes per pixel, so a picture 100 wide needs at least 400; longer, padded
    // rows are accepted.
    error = H264EncoderError::invalidArgument;
  } else if (encodeFailure_) {
    error = encodeFailure_;
    encodeFailure_.reset();
  }
  if (error) {
    calls_.push_back(call);
    return fail(*error);
  }

  // With an interval of 3 and nothing forced, frames 0, 3 and 6 are key frames. A forced one
  // restarts the count.
  bool isKeyFrame = forceKeyFrame || frameIndex_ == 0 || framesSinceKeyFrame_ >= keyFrameInterval_;
  H264EncodedFrame frame;
  frame.data = frameData(sessions_, frameIndex_, isKeyFrame);
  frame.isKeyFrame = isKeyFrame;
  frame.presentationTime = presentationTime;
  frame.duration = duration;
  // When switched on, the format comes with each frame, not just with key frames.
  if (reportsFormat_) frame.format = formatFor(width_, height_);
  // Advances only on success, so failed calls leave no gap in the frame numbers.
  ++frameIndex_;
  framesSinceKeyFrame_ = isKeyFrame ? 1 : framesSinceKeyFrame_ + 1;
  call.succeeded = true;
  calls_.push_back(call);
  return frame;
}

// The setters call this with mutex_ already held, so it takes no lock itself.
Result<void, H264EncoderError> FakeH264Encoder::changeSettings(CallKind kind, const H264EncoderSettings& next) {
  Call call;
  call.kind = kind;
  call.settings = next;
  call.succeeded = false;
  std::optional<H264EncoderError> error;
  if (!hasSession_) {
    error = H264EncoderError::noSession;
  } else if (!isValid(next)) {
    error = H264EncoderError::invalidArgument;
  }
  if (error) {
    // A refused change is logged with the settings still in force, not with the refused values.
    call.settings = settings_;
    calls_.push_back(call);
    return fail(*error);
  }
  settings_ = next;
  call.succeeded = true;
  calls_.push_back(call);
  return {};
}

Result<void, H264EncoderError> FakeH264Encoder::setBitRate(std::int64_t bitsPerSecond) {
  std::lock_guard lock(mutex_);
  // Works on a copy, so a refused value never reaches settings_.
  H264EncoderSettings next = settings_;
  next.bitRate = bitsPerSecond;
  return changeSettings(CallKind::setBitRate, next);
}

Result<void, H264EncoderError> FakeH264Encoder::setQuality(double quality) {
  std::lock_guard lock(mutex_);
  H264EncoderSettings next = settings_;
  next.quality = quality;
  return changeSettings(CallKind::setQuality, next);
}

Result<void, H264EncoderError> FakeH264Encoder::setExpectedFrameRate(double framesPerSecond) {
  std::lock_guard lock(mutex_);
  H264EncoderSettings next = settings_;
  next.expectedFrameRate = framesPerSecond;
  return changeSettings(CallKind::setExpectedFrameRate, next);
}

// Stays pending until a creation with valid arguments uses it; a second call before then replaces
// the first.
void FakeH264Encoder::failNextCreate(H264EncoderError error) {
  std::lock_guard lock(mutex_);
  createFailure_ = error;
}

// Stays pending through encodes refused for a missing session or bad arguments.
void FakeH264Encoder::failNextEncode(H264EncoderError error) {
  std::lock_guard lock(mutex_);
  encodeFailure_ = error;
}

void FakeH264Encoder::setReportsFormat(bool reports) {
  std::lock_guard lock(mutex_);
  reportsFormat_ = reports;
}

// Returns a copy, which later calls on other threads cannot change.
std::vector<FakeH264Encoder::Call> FakeH264Encoder::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Matching calls keep the order in which they were made.
std::vector<FakeH264Encoder::Call> FakeH264Encoder::calls(CallKind kind) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> matching;
  for (const Call& call : calls_) {
    if (call.kind == kind) matching.push_back(call);
  }
  return matching;
}

// Still gives the last accepted settings after the session has ended.
H264EncoderSettings FakeH264Encoder::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

std::int64_t FakeH264Encoder::sessionsCreated() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

}  // namespace quillmere
