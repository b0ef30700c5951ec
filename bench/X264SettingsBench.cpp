// x264 settings side by side: CPU per frame against picture quality and bits, on a text window
// and on a busy moving picture, at the host's bit rates.
//
//   quillmere_bench --x264-settings [--size WxH] [--frames N] [--repeats N]
//
// Each setting encodes the same frames `repeats` times for CPU time (conversion and encode, of the
// whole process, so x264's slice threads count; the least is shown, as other work on the machine
// only adds), then once with full reconstruction, for the luma SSIM and PSNR of what a phone
// decodes against what was encoded. Pin the process (taskset) to the cores the host would use.

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <libyuv/compare.h>
#include <libyuv/convert.h>

extern "C" {
#include <x264.h>
}

#include "bench/BenchProcesses.h"
#include "bench/BenchSupport.h"
#include "video/X264Encoder.h"

namespace quillmere::bench {
namespace {

// Encodes two synthetic scenes with a list of x264 parameter sets at two bit rates, and prints
// Markdown tables of cost against quality. runX264SettingsBench checks the arguments, builds the
// scenes and settings, and passes each combination to encodeAll. That renders a frame, converts it
// to I420, encodes it and, when asked, compares the reconstructed luma with the input's. Each call
// opens its own encoder, so nothing carries over between runs, and the scenes are only read. CPU
// time is read from the process clock around conversion and encoding, leaving rendering out.
double processCpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// A photograph-like picture panning diagonally under a turning bar: every pixel changes every frame.
class MovingPicture {
 public:
  // Computes the whole picture once, twice the frame's size each way, so that rendering is mostly
  // row copies. A 1280x720 frame needs a 2560x1440 tile, about 14.7 MB.
  MovingPicture(int width, int height) : width_(width), height_(height) {
    tileWidth_ = width * 2;
    tileHeight_ = height * 2;
    tile_.resize(std::size_t(tileWidth_) * std::size_t(tileHeight_) * 4);
    for (int y = 0; y < tileHeight_; ++y) {
      for (int x = 0; x < tileWidth_; ++x) {
        double u = double(x) / tileWidth_ * 2 * 3.14159265;
        double v = double(y) / tileHeight_ * 2 * 3.14159265;
        // Grain depends only on the position in the tile, so it travels with the picture and
        // motion search can follow it. It runs from 0 to 23, and the 12 taken off below roughly
        // centres it on zero.
        double grain = double(mix(std::uint64_t(y) * 65537 + std::uint64_t(x)) % 24);
        auto channel = [&](double phase, double fu, double fv) {
          // The waves add at most 90 either way, so values stay between 26 and 229. The clamp
          // matters only if these amplitudes are raised.
          double value = 128 + 60 * std::sin(fu * u + phase) * std::cos(fv * v - phase) +
                         30 * std::sin(7 * u + 5 * v + phase) + grain - 12;
          return std::uint8_t(std::clamp(value, 0.0, 255.0));
        };
        std::uint8_t* pixel = tile_.data() + (std::size_t(y) * std::size_t(tileWidth_) + std::size_t(x)) * 4;
        pixel[0] = channel(0.0, 3, 2);
        pixel[1] = channel(1.3, 2, 4);
        pixel[2] = channel(2.1, 5, 3);
        pixel[3] = 255;
      }
    }
  }

  void render(int index, std::uint8_t* out) const {
    // The tile is twice the frame, so the offset stays below one frame width and the copied rows
    // end inside the tile. At 1280 wide, frame 426 sits at 1278 and frame 427 jumps back to 1.
    const int offsetX = (index * 3) % (tileWidth_ - width_);
    const int offsetY = (index * 2) % (tileHeight_ - height_);
    for (int y = 0; y < height_; ++y) {
      std::memcpy(out + std::size_t(y) * std::size_t(width_) * 4,
                  tile_.data() + (std::size_t(y + offsetY) * std::size_t(tileWidth_) + std::size_t(offsetX)) * 4,
                  std::size_t(width_) * 4);
    }
    // The bar is drawn on the output after the copy, so the tile stays unchanged for the next
    // frame.
    Canvas canvas(out, width_, height_);
    // A full turn takes about 126 frames, roughly two seconds at 60 fps.
    const double angle = index * 0.05;
    const int centreX = width_ / 2;
    const int centreY = height_ / 2;
    const int reach = height_ / 3;
    // Squares of 8x8 placed one pixel apart overlap into a solid bar; at 720 high it is about 480
    // long.
    for (int r = -reach; r < reach; ++r) {
      const int x = centreX + int(std::lround(std::cos(angle) * r));
      const int y = centreY + int(std::lround(std::sin(angle) * r));
      canvas.fill(x - 4, y - 4, 8, 8, {250, 250, 250});
    }
  }

 private:
  int width_;
  int height_;
  int tileWidth_ = 0;
  int tileHeight_ = 0;
  std::vector<std::uint8_t> tile_;
};

struct Setting {
  const char* name;
  // Edits the host's parameters in place before the encoder opens. It is called without a check,
  // so it must not be empty.
  std::function<void(x264_param_t&)> adjust;
};

// All zeros means that the parameters or the encoder could not be set up. A run that does not
// measure quality leaves only the last two at zero.
struct Outcome {
  double cpuMillisecondsPerFrame = 0;
  double kilobitsPerSecond = 0;
  double ssimDb = 0;
  double psnr = 0;
};

struct Rate {
  // Only a label for the table heading, so it has to be kept in step with the two numbers by hand.
  const char* name;
  std::int64_t bitRate;
  double quality;
};

// Runs `frames` frames through conversion and x264 with the host's parameters, adjusted.
Outcome encodeAll(int width, int height, int frames, const std::function<void(int, std::uint8_t*)>& render,
                  const Setting& setting, const Rate& rate, bool measureQuality) {
  H264EncoderSettings settings;
  settings.bitRate = rate.bitRate;
  settings.quality = rate.quality;
  x264_param_t param;
  if (!makeX264SessionParameters(param, width, height, settings)) return {};
  // Runs before the reconstruction flag is set, so a setting cannot change whether quality is
  // measured.
  setting.adjust(param);
  // The reconstructed picture (what a phone decodes) comes back with each frame, to compare its
  // luma with the input's.
  param.b_full_recon = measureQuality ? 1 : 0;
  x264_t* encoder = x264_encoder_open(&param);
  if (!encoder) return {};
  std::vector<std::uint8_t> bgra(std::size_t(width) * std::size_t(height) * 4);
  // I420 holds full-size luma and two quarter-size chroma planes: 921,600 + 2 x 230,400 =
  // 1,382,400 bytes at 1280x720. The halves are exact only for even sizes.
  std::vector<std::uint8_t> planes(std::size_t(width) * std::size_t(height) * 3 / 2);
  std::uint8_t* luma = planes.data();
  std::uint8_t* cb = luma + std::size_t(width) * std::size_t(height);
  std::uint8_t* cr = cb + std::size_t(width / 2) * std::size_t(height / 2);
  double cpu = 0;
  double ssimSum = 0;
  double psnrSum = 0;
  std::size_t bytes = 0;
  int measured = 0;
  for (int index = 0; index < frames; ++index) {
    render(index, bgra.data());
    const double before = processCpuMilliseconds();
    libyuv::ARGBToI420(bgra.data(), width * 4, luma, width, cb, width / 2, cr, width / 2, width, height);
    x264_picture_t input;
    makeX264I420Picture(input, luma, cb, cr, width);
    // Key frames come at fixed places, frame 0 included, so the settings are compared on the same
    // key frame pattern.
    input.i_type = index % videoKeyFrameInterval == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    input.i_pts = index;
    x264_picture_t output;
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    const int size = x264_encoder_encode(encoder, &nals, &nalCount, &input, &output);
    cpu += processCpuMilliseconds() - before;
    // Zero means that no frame came out and a negative size is an error. Either way the CPU time
    // spent is already counted.
    if (size <= 0) continue;
    bytes += std::size_t(size);
    if (measureQuality && output.img.i_plane > 0) {
      // The output must belong to the frame just passed in, as luma holds only that one; an
      // encoder that delayed frames would be compared with the wrong picture. The reconstructed
      // plane has its own stride, which may be wider than the picture.
      ssimSum += libyuv::CalcFrameSsim(luma, width, output.img.plane[0], output.img.i_stride[0], width, height);
      psnrSum += libyuv::CalcFramePsnr(luma, width, output.img.plane[0], output.img.i_stride[0], width, height);
      ++measured;
    }
  }
  x264_encoder_close(encoder);
  Outcome outcome;
  outcome.cpuMillisecondsPerFrame = cpu / frames;
  // Frames count as 60 a second: 2,500,000 bytes over 600 frames are 20,000 kbit in 10 seconds, or
  // 2,000 kbit/s.
  outcome.kilobitsPerSecond = double(bytes) * 8 / 1000 / (double(frames) / 60);
  if (measured > 0) {
    const double ssim = ssimSum / measured;
    // On this scale an SSIM of 0.99 is 20 dB and 0.999 is 30. The floor avoids the logarithm of
    // zero and caps identical pictures at 120 dB.
    outcome.ssimDb = -10 * std::log10(std::max(1 - ssim, 1e-12));
    outcome.psnr = psnrSum / measured;
  }
  return outcome;
}

}  // namespace

int runX264SettingsBench(const std::vector<std::string>& arguments) {
  int width = 1280;
  int height = 720;
  int frames = 600;
  int repeats = 3;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // A size that does not parse falls through to the usage message, since no later branch accepts
    // it.
    if (arguments[i] == "--size" && i + 1 < arguments.size() &&
        std::sscanf(arguments[i + 1].c_str(), "%dx%d", &width, &height) == 2) {
      ++i;
    } else if (arguments[i] == "--frames" && i + 1 < arguments.size()) {
      // atoi turns text that is not a number into 0, which the range check below refuses.
      frames = std::atoi(arguments[++i].c_str());
    } else if (arguments[i] == "--repeats" && i + 1 < arguments.size()) {
      repeats = std::atoi(arguments[++i].c_str());
    } else {
      std::fprintf(stderr, "usage: quillmere_bench --x264-settings [--size WxH] [--frames N] [--repeats N]\n");
      return 2;
    }
  }
  // Half-size chroma needs even sides, and encodeAll divides by the number of frames.
  if (width < 16 || height < 16 || width % 2 || height % 2 || frames < 1 || repeats < 1) {
    std::fprintf(stderr, "--size needs an even size of at least 16x16, --frames and --repeats a positive number\n");
    return 2;
  }

  const DesktopScene scene(width, height);
  const MovingPicture moving(width, height);
  const std::vector<std::pair<const char*, std::function<void(int, std::uint8_t*)>>> contents{
      {"text window scrolling", [&](int index, std::uint8_t* out) { scene.render(index, out); }},
      {"busy moving picture", [&](int index, std::uint8_t* out) { moving.render(index, out); }},
  };
  const auto fromPreset = [](const char* preset, const std::function<void(x264_param_t&)>& adjust) {
    // Both values are captured by copy, because the returned function is called long after
    // fromPreset has returned.
    return [preset, adjust](x264_param_t& param) {
      // The host's parameters on another preset: only the analysis the preset sets changes.
      x264_param_t presetParam;
      x264_param_default_preset(&presetParam, preset, "zerolatency");
      // Size, threads and bit rate are not copied, so they stay the host's and the rows differ in
      // analysis alone.
      param.analyse = presetParam.analyse;
      param.b_cabac = presetParam.b_cabac;
      param.b_deblocking_filter = presetParam.b_deblocking_filter;
      param.i_frame_reference = presetParam.i_frame_reference;
      param.rc.i_aq_mode = presetParam.rc.i_aq_mode;
      param.rc.b_mb_tree = presetParam.rc.b_mb_tree;
      // Comes after the copies so that it can override the preset, as the rows that put CABAC back
      // on ultrafast need. The profile follows, to limit whatever both have left.
      if (adjust) adjust(param);
      // Main profile, as the host's: no 8x8 transform.
      x264_param_apply_profile(&param, "main");
    };
  };
  // clang-format off
  const std::vector<Setting> settings{
      {"the host's parameters", [](x264_param_t&) {}},
      {"superfast", fromPreset("superfast", nullptr)},
      {"superfast, subme 0", fromPreset("superfast", [](x264_param_t& p) { p.analyse.i_subpel_refine = 0; })},
      {"superfast, subme 0, no weightp", fromPreset("superfast", [](x264_param_t& p) {
         // Level 0 keeps motion search to whole pixels.
         p.analyse.i_subpel_refine = 0;
         p.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
       })},
      {"superfast, subme 0, i4x4 only, no weightp", fromPreset("superfast", [](x264_param_t& p) {
         p.analyse.i_subpel_refine = 0;
         // Leaves 4x4 intra blocks as the only small partition, in key frames and in predicted
         // frames alike.
         p.analyse.intra = X264_ANALYSE_I4x4;
         p.analyse.inter = X264_ANALYSE_I4x4;
         p.analyse.b_transform_8x8 = 0;
         p.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
       })},
      {"superfast, subme 0, no partitions, no weightp, no 8x8dct", fromPreset("superfast", [](x264_param_t& p) {
         p.analyse.i_subpel_refine = 0;
         // With both sets empty, macroblocks are not split below 16x16.
         p.analyse.intra = 0;
         p.analyse.inter = 0;
         p.analyse.b_transform_8x8 = 0;
         p.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
       })},
      {"ultrafast with CABAC", fromPreset("ultrafast", [](x264_param_t& p) { p.b_cabac = 1; })},
      {"ultrafast with CABAC and deblocking", fromPreset("ultrafast", [](x264_param_t& p) {
         // The ultrafast preset switches off CABAC, deblocking and adaptive quantisation; these
         // rows put them back one at a time to show what each costs.
         p.b_cabac = 1;
         p.b_deblocking_filter = 1;
       })},
      {"ultrafast with CABAC, deblocking and AQ", fromPreset("ultrafast", [](x264_param_t& p) {
         p.b_cabac = 1;
         p.b_deblocking_filter = 1;
         p.rc.i_aq_mode = X264_AQ_VARIANCE;
       })},
      {"ultrafast (CAVLC)", fromPreset("ultrafast", nullptr)},
  };
  // clang-format on
  const std::vector<Rate> rates{{"quality 0.72, cap 12 Mbit/s", 12'000'000, 0.72},
                                {"quality 0.72, cap 2 Mbit/s", 2'000'000, 0.72}};

  std::printf("## x264 settings, %dx%d, %d frames at 60 fps\n\nLoad average at start: %s.\n\n", width, height, frames,
              loadAverage().c_str());
  // Four tables of ten rows. By default each row takes three timed encodes and one measured one,
  // so a full run encodes 96,000 frames.
  for (const auto& [contentName, render] : contents) {
    for (const Rate& rate : rates) {
      std::printf(
          "### %s, %s\n\n| setting | CPU ms/frame | kbit/s | luma SSIM dB | luma PSNR dB "
          "|\n|---|---:|---:|---:|---:|\n",
          contentName, rate.name);
      for (const Setting& setting : settings) {
        double cpu = 0;
        for (int run = 0; run < repeats; ++run) {
          const double once = encodeAll(width, height, frames, render, setting, rate, false).cpuMillisecondsPerFrame;
          cpu = run == 0 ? once : std::min(cpu, once);
        }
        // Its CPU time goes unused, as reconstruction and its larger workload would not compare
        // with the timed runs.
        const Outcome rated = encodeAll(width, height, frames, render, setting, rate, true);
        std::printf("| %s | %.2f | %.0f | %.2f | %.2f |\n", setting.name, cpu, rated.kilobitsPerSecond, rated.ssimDb,
                    rated.psnr);
        // Shows each row as soon as it is done, even when the output goes to a file or pipe.
        std::fflush(stdout);
      }
      std::printf("\n");
    }
  }
  return 0;
}

}  // namespace quillmere::bench
