#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/Clock.h"
#include "base/Executor.h"
#include "base/Image.h"
#include "base/QueueLabels.h"
#include "protocol/VideoMessages.h"
#include "video/H264Encoder.h"

namespace quillmere {

// Where the time of one encoded frame went, in milliseconds of uptime.
struct RemoteVideoEncodeTiming {
  // From the hand-over to the start of the encode call: waiting for the queue, session set-up and
  // preparing the picture.
  double queueWaitMilliseconds = 0;
  // Preparing an image's pixels for the codec; 0 for a frame handed over as a pixel buffer.
  double pixelBufferMilliseconds = 0;
  double encodeMilliseconds = 0;
  bool usedDirectPixelBuffer = false;
  // Used while the frame is being encoded; 0 in every timing handed out.
  std::uint64_t encodeStartNanoseconds = 0;

  bool operator==(const RemoteVideoEncodeTiming&) const = default;
};

// One thing the encoder reports: the stream's format (ahead of the frame that brought a change of
// parameter sets) or an encoded frame.
struct RemoteVideoEncoderOutput {
  struct Frame {
    RemoteVideoFrameMessage message;
    RemoteVideoEncodeTiming timing;
    bool operator==(const Frame&) const = default;
  };

  std::variant<RemoteVideoFormatMessage, Frame> value;

  const RemoteVideoFormatMessage* format() const { return std::get_if<RemoteVideoFormatMessage>(&value); }
  const Frame* frame() const { return std::get_if<Frame>(&value); }
  bool operator==(const RemoteVideoEncoderOutput&) const = default;
};

// Turns captured window pictures into one H.264 stream. Frames are encoded one at a time, in the
// order they were handed over, on the encoder's own queue; every other operation runs there too,
// in call order with the frames.
//
// The backlog is bounded: at most one frame waits behind the one being encoded. A frame handed
// over while another is still waiting replaces it, and the replaced frame is counted as dropped
// and gives no output, so when encoding is slower than capture the stream skips pictures instead
// of falling ever further behind.
//
// A session is made for the first frame and for every change of picture size; its presentation
// times start at 0 and advance by one frame duration (1 / the rounded target frame rate) per
// frame, and its first frame is a key frame. A session that fails to start or to encode is reset,
// and the next frame starts a new one; the failed frame gives no output.
class RemoteVideoEncoder final : public std::enable_shared_from_this<RemoteVideoEncoder> {
 public:
  static constexpr const char* kQueueLabel = queue_labels::videoEncoder;

  // Called on the encoder's queue, as soon as the frame is encoded and before the next one is taken
  // up, with each output of one frame, in order: the format when the parameter sets differ from
  // the last ones reported (always for a session's first frame), then the frame. Not called for a
  // frame that is dropped or fails. It should hand the output on and return: the next frame
  // waits for it. The frame's data may be moved out of the output.
  using Completion = std::function<void(RemoteVideoEncoderOutput&)>;

  // `queue` runs all encoding work and the completions (a SerialQueue labelled kQueueLabel in the
  // host). The targets start at 12,000,000 bit/s, quality 0.72 and 60 frames per second.
  static std::shared_ptr<RemoteVideoEncoder> create(std::unique_ptr<H264Encoder> backend,
                                                    std::shared_ptr<Executor> queue, Clock& clock);
  ~RemoteVideoEncoder();

  RemoteVideoEncoder(const RemoteVideoEncoder&) = delete;
  RemoteVideoEncoder& operator=(const RemoteVideoEncoder&) = delete;

  // A capture buffer, encoded as it is. A buffer the codec cannot read (not 32-bit BGRA, or
  // smaller than its sizes say) is dropped without output. `change` tells what it changed since an
  // earlier picture of the stream, when its source knows.
  void encodePixelBuffer(Image pixelBuffer, Completion completion, std::optional<PictureChange> change = std::nullopt);
  // An image; one with straight (not premultiplied) alpha is premultiplied first, as drawing it
  // into a frame buffer would. An unreadable image is dropped without output.
  void encodeImage(Image image, Completion completion);
  // The next frame encoded becomes a key frame.
  void requestKeyFrame();
  // Ends the session; the next frame starts a new one with a format output and a key frame.
  // `released`, when given, runs on the encoder's queue once the session has ended and every frame
  // handed over before has been encoded or dropped: the encoder holds none of their pictures then.
  void reset(std::function<void()> released = nullptr);
  // New targets, applied at once to a live session (same parameter sets, no format output),
  // otherwise when the next session starts. The values must be ones the codec takes (a positive bit
  // rate, finite quality, a finite positive frame rate): a session cannot start with others.
  void updateSettings(std::int64_t bitRate, double quality, double frameRate);

  // Frames that were replaced while waiting, since creation. Any thread.
  std::uint64_t droppedFrameCount() const;

 private:
  struct WaitingFrame {
    std::uint64_t ticket = 0;
    Image picture;
    bool isPixelBuffer = false;
    Completion completion;
    std::uint64_t handOverNanoseconds = 0;
    std::optional<PictureChange> change;
  };

  RemoteVideoEncoder(std::unique_ptr<H264Encoder> backend, std::shared_ptr<Executor> queue, Clock& clock);

  void enqueueFrame(Image picture, bool isPixelBuffer, Completion completion, std::optional<PictureChange> change);
  void postWeak(std::function<void(RemoteVideoEncoder&)> body);

  // On the queue.
  void processFrame(std::uint64_t ticket);
  void encodeFrame(WaitingFrame& frame);
  bool configureSession(std::int32_t width, std::int32_t height);
  void resetOnQueue();
  void applySettings(const H264EncoderSettings& settings);

  const std::shared_ptr<Executor> queue_;
  Clock& clock_;

  // Touched only on the queue.
  std::unique_ptr<H264Encoder> backend_;
  std::int32_t currentWidth_ = 0;
  std::int32_t currentHeight_ = 0;
  MediaTime nextPresentationTime_;
  std::optional<RemoteVideoFormatMessage> lastFormat_;
  bool shouldForceNextKeyFrame_ = true;
  H264EncoderSettings targets_;

  // The hand-over slot, shared with the callers' threads.
  mutable std::mutex mutex_;
  std::optional<WaitingFrame> waiting_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t droppedFrames_ = 0;
};

// The duration of one frame at `framesPerSecond`: 1 / f seconds, f the rate rounded to the
// nearest whole number (halves away from zero), at least 1 and at most the largest timescale.
MediaTime videoFrameDuration(double framesPerSecond);

// a + b, exactly when a common timescale fits, else to the nearest nanosecond.
MediaTime addMediaTimes(MediaTime a, MediaTime b);

}  // namespace quillmere
