#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "video/H264Encoder.h"

namespace quillmere {

// A deterministic stand-in for a real codec, for tests of what drives the encoder. Every call is
// recorded. Each frame's data is one NAL unit (IDR for key frames, else a plain slice) whose body is
// the session number and the frame's index in that session, 8 bytes big-endian each. Key frames come
// when forced, on a session's first frame and every `keyFrameInterval` frames. The parameter sets
// depend on the session size only. Safe to read from another thread than the one encoding.
class FakeH264Encoder final : public H264Encoder {
 public:
  enum class CallKind { createSession, invalidateSession, encode, setBitRate, setQuality, setExpectedFrameRate };

  struct Call {
    CallKind kind = CallKind::encode;
    std::int32_t width = 0;  // createSession and encode: the size asked for / of the picture
    std::int32_t height = 0;
    H264EncoderSettings settings;  // createSession and the setters: the settings in force after the call
    MediaTime presentationTime;    // encode
    MediaTime duration;            // encode
    bool forceKeyFrame = false;    // encode
    bool succeeded = true;
  };

  explicit FakeH264Encoder(std::int64_t keyFrameInterval = videoKeyFrameInterval);

  Result<void, H264EncoderError> createSession(std::int32_t width, std::int32_t height,
                                               const H264EncoderSettings& settings) override;
  void invalidateSession() override;
  bool hasSession() const override;

  Result<H264EncodedFrame, H264EncoderError> encode(const BgraPicture& picture, MediaTime presentationTime,
                                                    MediaTime duration, bool forceKeyFrame) override;

  Result<void, H264EncoderError> setBitRate(std::int64_t bitsPerSecond) override;
  Result<void, H264EncoderError> setQuality(double quality) override;
  Result<void, H264EncoderError> setExpectedFrameRate(double framesPerSecond) override;

  // One-shot failures: the next call of that kind fails with this error.
  void failNextCreate(H264EncoderError error = H264EncoderError::cannotCreateSession);
  void failNextEncode(H264EncoderError error = H264EncoderError::cannotEncodeFrame);
  // While false, frames come out without a format.
  void setReportsFormat(bool reports);

  std::vector<Call> calls() const;
  std::vector<Call> calls(CallKind kind) const;
  H264EncoderSettings settings() const;
  std::int64_t sessionsCreated() const;

  static H264Format formatFor(std::int32_t width, std::int32_t height);
  // The data of frame `frameIndex` of session `session` (counted from 1), as encode makes it.
  static Bytes frameData(std::int64_t session, std::int64_t frameIndex, bool isKeyFrame);

 private:
  Result<void, H264EncoderError> changeSettings(CallKind kind, const H264EncoderSettings& next);

  mutable std::mutex mutex_;
  const std::int64_t keyFrameInterval_;
  std::vector<Call> calls_;
  bool hasSession_ = false;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  H264EncoderSettings settings_;
  std::int64_t sessions_ = 0;
  std::int64_t frameIndex_ = 0;
  std::int64_t framesSinceKeyFrame_ = 0;
  std::optional<H264EncoderError> createFailure_;
  std::optional<H264EncoderError> encodeFailure_;
  bool reportsFormat_ = true;
};

}  // namespace quillmere
