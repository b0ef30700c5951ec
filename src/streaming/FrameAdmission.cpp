#include "streaming/FrameAdmission.h"

#include <algorithm>
#include <cmath>

namespace quillmere {

namespace {

// Each frame's share in the encoder's average time a frame.
constexpr double kEncoderPaceWeight = 1.0 / 8;

}  // namespace

double FrameAdmission::interval() const { return 1.0 / std::max(1.0, frameRate_); }

bool FrameAdmission::encoderHasTimeToSpare() const { return encoderSeconds_ && *encoderSeconds_ < interval(); }

bool FrameAdmission::admit(double now) {
  const double length = interval();
  const double slack = 0.25 * length;
  if (now < nextTime_ - slack) return false;
  // Late frames leave the schedule where it was, as far as the credit goes; beyond that (an idle
  // spell) it starts again from the present.
  const double credit = encoderHasTimeToSpare() ? length : 0;
  nextTime_ = std::max(nextTime_ + length, now + length - slack - credit);
  return true;
}

void FrameAdmission::reset(double frameRate) {
  nextTime_ = 0;
  frameRate_ = frameRate;
  encoderSeconds_.reset();
}

void FrameAdmission::encoderTook(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return;
  encoderSeconds_ = encoderSeconds_ ? *encoderSeconds_ + (seconds - *encoderSeconds_) * kEncoderPaceWeight : seconds;
}

}  // namespace quillmere
