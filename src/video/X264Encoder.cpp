#include "video/X264Encoder.h"

#include <sched.h>

#include <algorithm>
#include <climits>
#include <cmath>

extern "C" {
#include <x264.h>
}

namespace quillmere {

namespace {

constexpr const char* kPreset = "superfast";
constexpr const char* kTune = "zerolatency";
constexpr const char* kProfile = "main";
// Frame rates reach x264 as thousandths of a frame per second.
constexpr std::uint32_t kFrameRateDenominator = 1000;
// The VBV buffer holds this many frame times of the bit rate: the largest frame (a key frame, or a
// whole window changing at once) then crosses a link of that rate within about as many frame
// times, where a buffer of a second let one frame hold the link for up to a second.
constexpr double kVbvBufferFrames = 4;

// Slice threads each encode a band of the same frame, so a few shorten its encode. Each one more
// also cuts one more slice (more bits), makes the frame wait for its slowest band and costs CPU
// per frame: on six cores, 1080p and 1440p frames cost the least with two and came no sooner
// with three to eight.
constexpr int kMaximumSliceThreads = 2;
// A picture of at most this many pixels (1280 x 800) is encoded on the calling thread alone: it
// takes about 3 ms there, and handing half of it to a second thread (waking it, waiting for it, a
// second slice) cost 8-14 % more CPU a frame at 720p for the millisecond or so it saves. A 1080p
// frame on one thread takes long enough to miss frames.
constexpr std::int64_t kLargestSingleThreadPicture = 1280 * 800;
// x264's matrix code for BT.601, the conversion libyuv's ARGBToI420 applies.
constexpr int kColourMatrixBt601 = 6;

bool isValid(const H264EncoderSettings& settings) {
  return settings.bitRate > 0 && std::isfinite(settings.quality) && std::isfinite(settings.expectedFrameRate) &&
         settings.expectedFrameRate > 0;
}

std::uint32_t frameRateNumerator(double framesPerSecond) {
  double scaled = std::round(framesPerSecond * kFrameRateDenominator);
  return static_cast<std::uint32_t>(std::clamp(scaled, 1.0, static_cast<double>(UINT32_MAX)));
}

int kilobits(double bits) { return static_cast<int>(std::clamp(std::round(bits / 1000.0), 1.0, double(INT_MAX))); }

struct VbvLimits {
  int maxRateKbps;
  int bufferKbit;
};

// x264 gives every frame maxrate / (the frame rate it was opened with) of budget. Scaling the rate
// by opened / expected rate makes a second of frames at the expected rate add up to the bit rate.
VbvLimits vbvFor(const H264EncoderSettings& settings, double sessionFrameRate) {
  double bitRate = static_cast<double>(settings.bitRate);
  return {kilobits(bitRate * sessionFrameRate / settings.expectedFrameRate),
          kilobits(bitRate * kVbvBufferFrames / settings.expectedFrameRate)};
}

// later - earlier >= seconds, exactly.
bool isAtLeastSecondsAfter(MediaTime later, MediaTime earlier, std::int32_t seconds) {
  __extension__ typedef __int128 Wide;
  Wide difference = Wide(later.value) * earlier.timescale - Wide(earlier.value) * later.timescale;
  return difference >= Wide(seconds) * later.timescale * earlier.timescale;
}

constexpr std::size_t kLengthPrefix = 4;

Bytes nalWithoutPrefix(const x264_nal_t& nal) {
  if (nal.i_payload < static_cast<int>(kLengthPrefix)) return {};
  return Bytes(nal.p_payload + kLengthPrefix, nal.p_payload + nal.i_payload);
}

bool belongsInFrameData(int nalType) {
  return nalType != NAL_SEI && nalType != NAL_SPS && nalType != NAL_PPS && nalType != NAL_AUD;
}

// One slice thread for each core this process may run on, as an affinity mask or a cpuset leaves
// it, up to the most that still pays; none for a small picture.
int sliceThreadsForLatency(std::int32_t width, std::int32_t height) {
  if (std::int64_t(width) * height <= kLargestSingleThreadPicture) return 1;
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return kMaximumSliceThreads;
  return std::clamp(CPU_COUNT(&cores), 1, kMaximumSliceThreads);
}

}  // namespace

bool makeX264SessionParameters(x264_param_t& param, std::int32_t width, std::int32_t height,
                               const H264EncoderSettings& settings) {
  if (x264_param_default_preset(&param, kPreset, kTune) < 0) return false;
  param.i_log_level = X264_LOG_ERROR;
  param.i_csp = X264_CSP_I420;
  param.i_width = width;
  param.i_height = height;
  param.b_vfr_input = 0;
  param.b_sliced_threads = 1;
  param.i_threads = sliceThreadsForLatency(width, height);
  param.i_fps_num = frameRateNumerator(settings.expectedFrameRate);
  param.i_fps_den = kFrameRateDenominator;
  param.i_keyint_max = videoKeyFrameInterval;
  // Key frames come only from the interval and from requests: a scene cut would spend a key
  // frame's bits on every window switch or busy repaint.
  param.i_scenecut_threshold = 0;
  param.b_annexb = 0;
  param.b_repeat_headers = 0;
  param.b_aud = 0;
  param.vui.i_colmatrix = kColourMatrixBt601;
  // Sub-pixel motion refinement costs a quarter to a third of the preset's encode and, on window
  // content at the stream's rates, buys nothing measurable (the same bits and SSIM within 0.1 dB
  // on scrolling text and on a busy moving picture); weighted prediction only pays on fades,
  // which windows rarely do.
  param.analyse.i_subpel_refine = 0;
  param.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
  VbvLimits vbv = vbvFor(settings, double(param.i_fps_num) / kFrameRateDenominator);
  param.rc.i_rc_method = X264_RC_CRF;
  param.rc.f_rf_constant = static_cast<float>(rateFactorForQuality(settings.quality));
  param.rc.i_vbv_max_bitrate = vbv.maxRateKbps;
  param.rc.i_vbv_buffer_size = vbv.bufferKbit;
  return x264_param_apply_profile(&param, kProfile) >= 0;
}

void makeX264I420Picture(x264_picture_t& picture, std::uint8_t* luma, std::uint8_t* cb, std::uint8_t* cr,
                         int lumaStride) {
  x264_picture_init(&picture);
  picture.img.i_csp = X264_CSP_I420;
  picture.img.i_plane = 3;
  picture.img.plane[0] = luma;
  picture.img.plane[1] = cb;
  picture.img.plane[2] = cr;
  picture.img.i_stride[0] = lumaStride;
  picture.img.i_stride[1] = lumaStride / 2;
  picture.img.i_stride[2] = lumaStride / 2;
}

double rateFactorForQuality(double quality) {
  double clamped = quality > 0 ? std::min(quality, 1.0) : 0.0;
  return 34.0 - (clamped - 0.3) * (14.0 / 0.46);
}

X264Encoder::X264Encoder() = default;

X264Encoder::~X264Encoder() { invalidateSession(); }

void X264Encoder::invalidateSession() {
  if (encoder_ != nullptr) x264_encoder_close(encoder_);
  encoder_ = nullptr;
  width_ = height_ = 0;
  format_ = {};
  input_.clear();
  frameIndex_ = 0;
  hasKeyFrame_ = false;
}

Result<void, H264EncoderError> X264Encoder::createSession(std::int32_t width, std::int32_t height,
                                                          const H264EncoderSettings& settings) {
  invalidateSession();
  if (width < 1 || height < 1 || !isValid(settings)) return fail(H264EncoderError::invalidArgument);

  std::int64_t paddedWidth = h264PictureSide(width);
  std::int64_t paddedHeight = h264PictureSide(height);
  if (paddedWidth > INT_MAX || paddedHeight > INT_MAX) return fail(H264EncoderError::cannotCreateSession);

  x264_param_t param;
  if (!makeX264SessionParameters(param, static_cast<std::int32_t>(paddedWidth), static_cast<std::int32_t>(paddedHeight),
                                 settings)) {
    return fail(H264EncoderError::cannotCreateSession);
  }
  double sessionFrameRate = double(param.i_fps_num) / kFrameRateDenominator;

  x264_t* encoder = x264_encoder_open(&param);
  if (encoder == nullptr) return fail(H264EncoderError::cannotCreateSession);
  // Every frame's output must come back from its own call; a delaying configuration is refused.
  if (x264_encoder_maximum_delayed_frames(encoder) != 0) {
    x264_encoder_close(encoder);
    return fail(H264EncoderError::cannotCreateSession);
  }

  H264Format format{paddedWidth, paddedHeight, {}, {}};
  x264_nal_t* nals = nullptr;
  int nalCount = 0;
  if (x264_encoder_headers(encoder, &nals, &nalCount) < 0) nalCount = 0;
  for (int i = 0; i < nalCount; ++i) {
    if (nals[i].i_type == NAL_SPS) format.sps = nalWithoutPrefix(nals[i]);
    if (nals[i].i_type == NAL_PPS) format.pps = nalWithoutPrefix(nals[i]);
  }
  if (format.sps.empty() || format.pps.empty()) {
    x264_encoder_close(encoder);
    return fail(H264EncoderError::cannotCreateSession);
  }

  if (!input_.resize(width, height)) {
    x264_encoder_close(encoder);
    return fail(H264EncoderError::cannotCreateSession);
  }

  encoder_ = encoder;
  width_ = width;
  height_ = height;
  settings_ = settings;
  sessionFrameRate_ = sessionFrameRate;
  format_ = std::move(format);
  return {};
}

Result<H264EncodedFrame, H264EncoderError> X264Encoder::encode(const BgraPicture& picture, MediaTime presentationTime,
                                                               MediaTime duration, bool forceKeyFrame) {
  if (encoder_ == nullptr) return fail(H264EncoderError::noSession);
  if (picture.pixels == nullptr || picture.width != width_ || picture.height != height_ ||
      picture.bytesPerRow < std::size_t(width_) * 4 || picture.bytesPerRow > INT_MAX || !presentationTime.isValid() ||
      !duration.isValid()) {
    return fail(H264EncoderError::invalidArgument);
  }

  if (!input_.convert(picture)) return fail(H264EncoderError::cannotEncodeFrame);

  bool keyFrameDue = forceKeyFrame || !hasKeyFrame_ ||
                     isAtLeastSecondsAfter(presentationTime, lastKeyFrameTime_, videoKeyFrameIntervalSeconds);

  x264_picture_t input;
  makeX264I420Picture(input, input_.luma(), input_.cb(), input_.cr(), input_.lumaStride());
  input.i_type = keyFrameDue ? X264_TYPE_IDR : X264_TYPE_AUTO;
  input.i_pts = frameIndex_;

  x264_picture_t output;
  x264_nal_t* nals = nullptr;
  int nalCount = 0;
  int size = x264_encoder_encode(encoder_, &nals, &nalCount, &input, &output);
  std::int64_t index = frameIndex_++;
  if (size <= 0 || output.i_pts != index) return fail(H264EncoderError::cannotEncodeFrame);

  H264EncodedFrame frame;
  frame.data.reserve(std::size_t(size));
  for (int i = 0; i < nalCount; ++i) {
    if (!belongsInFrameData(nals[i].i_type)) continue;
    frame.data.insert(frame.data.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
  }
  frame.isKeyFrame = output.b_keyframe != 0;
  frame.presentationTime = presentationTime;
  frame.duration = duration;
  frame.format = format_;
  if (frame.isKeyFrame) {
    hasKeyFrame_ = true;
    lastKeyFrameTime_ = presentationTime;
  }
  return frame;
}

Result<void, H264EncoderError> X264Encoder::reconfigure(const H264EncoderSettings& settings) {
  if (encoder_ == nullptr) return fail(H264EncoderError::noSession);
  if (!isValid(settings)) return fail(H264EncoderError::invalidArgument);
  x264_param_t param;
  x264_encoder_parameters(encoder_, &param);
  VbvLimits vbv = vbvFor(settings, sessionFrameRate_);
  param.rc.f_rf_constant = static_cast<float>(rateFactorForQuality(settings.quality));
  param.rc.i_vbv_max_bitrate = vbv.maxRateKbps;
  param.rc.i_vbv_buffer_size = vbv.bufferKbit;
  if (x264_encoder_reconfig(encoder_, &param) < 0) return fail(H264EncoderError::cannotApplySettings);
  settings_ = settings;
  return {};
}

Result<void, H264EncoderError> X264Encoder::setBitRate(std::int64_t bitsPerSecond) {
  H264EncoderSettings next = settings_;
  next.bitRate = bitsPerSecond;
  return reconfigure(next);
}

Result<void, H264EncoderError> X264Encoder::setQuality(double quality) {
  H264EncoderSettings next = settings_;
  next.quality = quality;
  return reconfigure(next);
}

Result<void, H264EncoderError> X264Encoder::setExpectedFrameRate(double framesPerSecond) {
  H264EncoderSettings next = settings_;
  next.expectedFrameRate = framesPerSecond;
  return reconfigure(next);
}

}  // namespace quillmere
