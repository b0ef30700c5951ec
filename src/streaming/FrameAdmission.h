#pragma once

#include <optional>

namespace quillmere {

// Which captured frames a stream takes, against its frame rate; times are seconds on one steady
// clock. Frames are taken at the rate on average and one up to a quarter interval early is still
// taken. A frame that comes late lets the next come as much sooner, up to a quarter interval
// beyond the schedule; after a longer spell the schedule starts again from the present rather
// than taking a burst.
//
// While the encoder is idle for part of each interval, one frame more may be taken: the schedule
// keeps up to an interval more of a late frame's delay. A busy machine delays frames unevenly, by
// several milliseconds, on their way from the display to here, and the frame after a late one
// comes early: it was refused, although a picture had been painted for its interval and the
// encoder had time for it. The average stays the rate, so a rate the adaptive step lowered holds
// as before.
//
// Not thread-safe: the stream server keeps it under its admission lock.
class FrameAdmission {
 public:
  explicit FrameAdmission(double frameRate) : frameRate_(frameRate) {}

  // Whether the frame at hand, at `now`, is taken.
  bool admit(double now);
  // A new stream at `frameRate`: the schedule starts with its first frame, and the encoder's pace
  // is learnt again.
  void reset(double frameRate);
  // The rate changes; the schedule goes on.
  void setFrameRate(double frameRate) { frameRate_ = frameRate; }
  // The encoder took `seconds` over a frame.
  void encoderTook(double seconds);

  // The due time of the next frame; 0 before the first.
  double nextTime() const { return nextTime_; }

 private:
  double interval() const;
  bool encoderHasTimeToSpare() const;

  double nextTime_ = 0;
  double frameRate_;
  // The encoder's time a frame, averaged over its recent frames; unknown before the first.
  std::optional<double> encoderSeconds_;
};

}  // namespace quillmere
