/*
 * Finds the device in a captured window picture and fades the light surroundings to transparent.
 * The crop search tries a transparent gap under a bar first, then the extent of non-light pixels,
 * where a dark frame takes precedence; each search turns sampled positions into a box and passes
 * it through one shared size check. Snapping works on a finished rectangle and the published size
 * alone. The clearing is separate: it works on redrawn pixels, measures the background along the
 * border and floods inward from there.
 */
#include "video/SimulatorFrameAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "video/CapturePixels.h"

namespace quillmere {

namespace {

// The shorter side sets the step: 1440 x 1800 gives 4, a shorter side under 720 gives 1. The lower
// bound of 1 keeps the loops that add the step moving.
std::int32_t samplingStep(std::int32_t width, std::int32_t height) {
  return std::max(1, std::min(width, height) / 360);
}

// Limits the search for a bar to the top third. Heights under 6 give 1, so row 0 is still looked
// at.
std::int32_t topBandEnd(std::int32_t height) {
  std::int32_t third = height / 3;
  return third >= 2 ? third : 1;
}

// Near-grey pixels are light from red 211 up; tinted ones need 233 in each channel. Both
// differences are taken against green, so red and blue may lie 14 apart: B, G, R of 205, 212, 219
// is still near grey, and light.
bool isLight(const std::uint8_t* p) {
  int b0 = p[0];
  int b1 = p[1];
  int b2 = p[2];
  bool nearGrey = std::abs(b2 - b1) <= 7 && std::abs(b1 - b0) <= 7;
  if (nearGrey) return b2 > 210;
  return b0 >= 233 && b1 >= 233 && b2 >= 233;
}

bool isDark(const std::uint8_t* p) { return p[0] <= 89 && p[1] <= 89 && p[2] <= 89; }

// Pixels are B, G, R, A in memory.
int luma(const std::uint8_t* p) { return (299 * p[2] + 587 * p[1] + 114 * p[0]) / 1000; }

// Tests tint only, not brightness; the callers add their own luma limit.
bool isBackgroundGrey(const std::uint8_t* p) {
  return std::abs(int(p[1]) - int(p[2])) <= 17 && std::abs(int(p[0]) - int(p[1])) <= 17;
}

struct BoundingBox {
  std::int32_t minX = 0;
  std::int32_t minY = 0;
  std::int32_t maxX = 0;
  std::int32_t maxY = 0;
  bool any = false;

  void add(std::int32_t x, std::int32_t y) {
    if (!any) {
      minX = maxX = x;
      minY = maxY = y;
      any = true;
      return;
    }
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
  }
  // A single row or column of samples is degenerate too, since it spans no area.
  bool isDegenerate() const { return !any || minX >= maxX || minY >= maxY; }
};

// The rectangle around the sampled box, one step wider on every side, if it is big enough to be
// a device and (when asked) is not just the whole picture.
std::optional<Rect> acceptRect(const BoundingBox& box, std::int32_t step, std::int32_t width, std::int32_t height,
                               bool refuseWholePicture) {
  double w = width;
  double h = height;
  // The box holds sample positions, so the real edge can lie almost a step beyond them. With step
  // 4 and samples from 100 to 500, the rectangle runs from 96 to 504.
  double x = std::max(0, box.minX - step);
  double y = std::max(0, box.minY - step);
  Rect rect{x, y, std::min(w - x, double(box.maxX - box.minX + 2 * step)),
            std::min(h - y, double(box.maxY - box.minY + 2 * step))};
  rect = rectIntegral(rect);
  // Both shares must be exceeded: in a 1440 x 1800 picture the rectangle has to be wider than 216
  // and taller than 450 pixels.
  if (!(rect.width > 0.15 * w && rect.height > 0.25 * h)) return std::nullopt;
  if (refuseWholePicture && rectsNearlyEqual(rect, Rect{0, 0, w, h})) return std::nullopt;
  return rect;
}

}  // namespace

std::optional<Rect> findSimulatorCrop(const Image& image) {
  auto crop = findTransparentGapCrop(image);
  if (!crop) crop = findLightBackgroundCrop(image);
  if (!crop) return std::nullopt;
  Rect inside = rectIntersection(*crop, Rect{0, 0, double(image.width), double(image.height)});
  if (rectIsEmpty(inside)) return std::nullopt;
  return inside;
}

std::optional<Rect> findTransparentGapCrop(const Image& image) {
  if (!isReadableBGRA(image)) return std::nullopt;
  const std::int32_t width = image.width;
  const std::int32_t height = image.height;
  const std::int32_t e = samplingStep(width, height);
  const bool hasAlpha = image.hasAlpha();
  // Without alpha every sample is visible, so all rows give the same count, no gap can follow a
  // bar and the search ends without a result.
  auto visible = [&](std::int32_t x, std::int32_t y) {
    return !hasAlpha || image.row(y)[static_cast<std::size_t>(x) * 4 + 3] > 8;
  };
  auto countOpaqueSamples = [&](std::int32_t y) {
    std::int32_t count = 0;
    for (std::int32_t x = 0; x < width; x += e) count += visible(x, y) ? 1 : 0;
    return count;
  };

  // These two limits count samples, while the gap is measured in pixels. At 1440 x 1800 the step
  // is 4 and a row has 360 samples: 20 make a bar row, at most 3 may show in a gap row, and the
  // gap needs 8 pixels, which is two sampled rows running. Step 1 needs four rows.
  const std::int32_t wide = std::max(8, width / (18 * e));
  const std::int32_t thin = std::max(2, width / (120 * e));
  const std::int32_t gapNeeded = e >= 3 ? 2 * e : 4;
  const std::int32_t band = topBandEnd(height);

  bool seenBar = false;
  std::int32_t gap = 0;
  std::optional<std::int32_t> cutRow;
  for (std::int32_t y = 0; y < band; y += e) {
    std::int32_t count = countOpaqueSamples(y);
    if (count >= wide) {
      seenBar = true;
      gap = 0;
      continue;
    }
    // Transparent rows above the bar are not a gap.
    if (!seenBar) continue;
    // A row between the two limits restarts the gap but does not forget the bar.
    gap = count <= thin ? gap + e : 0;
    if (gap >= gapNeeded) {
      // With step 4, gap rows at 44 and 48 bring the gap to 8, and the content is taken to start
      // at 52.
      cutRow = std::min(height - 1, y + e);
      break;
    }
  }
  if (!cutRow || *cutRow <= 0) return std::nullopt;

  BoundingBox box;
  // Starting below the gap keeps the bar out of the box, which would otherwise reach up to it.
  for (std::int32_t y = *cutRow; y < height; y += e) {
    for (std::int32_t x = 0; x < width; x += e) {
      if (visible(x, y)) box.add(x, y);
    }
  }
  if (box.isDegenerate()) return std::nullopt;
  return acceptRect(box, e, width, height, true);
}

std::optional<Rect> findLightBackgroundCrop(const Image& image) {
  if (!isReadableBGRA(image)) return std::nullopt;
  const std::int32_t width = image.width;
  const std::int32_t height = image.height;
  const std::int32_t e = samplingStep(width, height);
  // Alpha is not looked at here: a transparent pixel counts by its stored colour.
  auto nonLightCount = [&](std::int32_t y) {
    const std::uint8_t* row = image.row(y);
    std::int32_t count = 0;
    for (std::int32_t x = 0; x < width; x += e) count += isLight(row + static_cast<std::size_t>(x) * 4) ? 0 : 1;
    return count;
  };

  const std::int32_t minimum = std::max(8, width / (18 * e));
  // With 360 samples a row, 20 to 259 non-light ones mark the start row, so blank rows and almost
  // filled ones are passed over. The outer max keeps the range from being empty in narrow
  // pictures.
  const std::int32_t maximum = std::max(minimum, static_cast<std::int32_t>(0.72 * (width / e)));
  const std::int32_t band = topBandEnd(height);

  // Stays 0 when no row qualifies; the whole picture is then searched.
  std::int32_t startRow = 0;
  for (std::int32_t y = 0; y < band; y += e) {
    std::int32_t count = nonLightCount(y);
    if (count >= minimum && count <= maximum) {
      startRow = y;
      break;
    }
  }

  BoundingBox box;
  for (std::int32_t y = startRow; y < height; y += e) {
    const std::uint8_t* row = image.row(y);
    for (std::int32_t x = 0; x < width; x += e) {
      if (!isLight(row + static_cast<std::size_t>(x) * 4)) box.add(x, y);
    }
  }
  if (box.isDegenerate()) return std::nullopt;

  // The box takes in even a single stray non-light sample, so a dark frame is preferred. The box
  // is the fallback when no frame is found or its rectangle is too small.
  if (auto dark = findDarkFrameCrop(image.pixels->data(), width, height, image.bytesPerRow, 4, startRow, e)) {
    return dark;
  }
  return acceptRect(box, e, width, height, true);
}

// Counts dark samples per column, then per row, and keeps the first and last line that reach the
// threshold. Lines between them are not checked, so a bright screen inside a dark border does not
// break the extent. The buffer must hold height rows of bytesPerRow bytes.
std::optional<Rect> findDarkFrameCrop(const std::uint8_t* bytes, std::int32_t width, std::int32_t height,
                                      std::size_t bytesPerRow, std::int32_t bytesPerPixel, std::int32_t startRow,
                                      std::int32_t step) {
  // isDark reads three bytes, hence the bound on bytesPerPixel; a step of 0 would keep the loops
  // from ending.
  if (bytes == nullptr || width <= 0 || height <= 0 || bytesPerPixel < 3 || step < 1 || startRow < 0 ||
      startRow >= height) {
    return std::nullopt;
  }
  auto dark = [&](std::int32_t x, std::int32_t y) {
    return isDark(bytes + static_cast<std::size_t>(y) * bytesPerRow + static_cast<std::size_t>(x) * bytesPerPixel);
  };
  // A fifth of the samples, but at least 12: at 1440 x 1800 with step 4 and start row 100, a
  // column needs 85 of 425 and a row 72 of 360.
  const std::int32_t columnThreshold = std::max(12, (height - startRow) / (5 * step));
  const std::int32_t rowThreshold = std::max(12, width / (5 * step));

  std::optional<std::int32_t> minX;
  std::optional<std::int32_t> maxX;
  for (std::int32_t x = 0; x < width; x += step) {
    std::int32_t count = 0;
    for (std::int32_t y = startRow; y < height; y += step) count += dark(x, y) ? 1 : 0;
    if (count >= columnThreshold) {
      if (!minX) minX = x;
      maxX = x;
    }
  }
  std::optional<std::int32_t> minY;
  std::optional<std::int32_t> maxY;
  for (std::int32_t y = startRow; y < height; y += step) {
    std::int32_t count = 0;
    for (std::int32_t x = 0; x < width; x += step) count += dark(x, y) ? 1 : 0;
    if (count >= rowThreshold) {
      if (!minY) minY = y;
      maxY = y;
    }
  }
  if (!minX || !minY || *minX >= *maxX || *minY >= *maxY) return std::nullopt;
  BoundingBox box{*minX, *minY, *maxX, *maxY, true};
  // Unlike the other searches, this one accepts a frame that fills the whole picture.
  return acceptRect(box, step, width, height, false);
}

// Only sizes are compared, so the crop may have moved any distance. A crop at x 100, 805 wide,
// with a published width of 800 has its centre at 502.5 and moves to x = floor(102.5) = 102.
Rect snapSimulatorCrop(const Rect& crop, CaptureSize lastPublishedSize, std::int32_t width, std::int32_t height) {
  const double lastWidth = lastPublishedSize.width;
  const double lastHeight = lastPublishedSize.height;
  if (!(lastWidth > 0 && lastHeight > 0)) return crop;
  if (std::abs(crop.width - lastWidth) > 12 || std::abs(crop.height - lastHeight) > 12) return crop;
  // Whole pixels, so the cut comes out at exactly the published size even when the two sizes
  // differ by an odd number of pixels.
  double x = std::floor(crop.x + crop.width / 2 - lastWidth / 2);
  double y = std::floor(crop.y + crop.height / 2 - lastHeight / 2);
  // At an edge the rectangle is shifted, not shrunk: a width of 800 in a picture 1440 wide allows
  // x up to 640.
  x = std::min(std::max(0.0, x), width - lastWidth);
  y = std::min(std::max(0.0, y), height - lastHeight);
  return Rect{x, y, lastWidth, lastHeight};
}

namespace {

// The median luma of the grey border samples when there are enough of them and they are light.
std::optional<int> borderBackgroundLuma(const std::vector<std::uint8_t>& bytes, std::int32_t width,
                                        std::int32_t height) {
  const std::int32_t s = std::max(1, std::min(width, height) / 120);
  std::vector<int> values;
  auto sample = [&](std::int32_t x, std::int32_t y) {
    const std::uint8_t* p = bytes.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    if (p[3] >= 8 && isBackgroundGrey(p)) values.push_back(luma(p));
  };
  for (std::int32_t x = 0; x < width; x += s) {
    sample(x, 0);
    sample(x, height - 1);
  }
  for (std::int32_t y = 0; y < height; y += s) {
    sample(0, y);
    sample(width - 1, y);
  }
  if (values.size() < 8) return std::nullopt;
  std::sort(values.begin(), values.end());
  // The median holds steady when something grey but darker covers a smaller part of the border,
  // where a mean would be pulled down.
  int median = values[values.size() / 2];
  if (median < 200) return std::nullopt;
  return median;
}

// Grows the region of transparent and light grey pixels from every border pixel (4-connected, one
// span at a time) and fades each grey pixel in it to a dark grey whose alpha grows with its
// distance in luma from the background.
void fillBorderBackground(std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height,
                          int backgroundLuma) {
  // Each faded pixel is treated as a blend of the background and a grey of 32, and this is the
  // full distance between them. Background 232 gives 200, so luma 132 gets alpha 127 and
  // premultiplied grey 15, which shows as about 132 again over the old background.
  const int divisor = std::max(1, backgroundLuma - 32);
  std::vector<std::uint8_t> visited(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);

  auto pixel = [&](std::int32_t index) { return bytes.data() + static_cast<std::size_t>(index) * 4; };
  // Only unvisited pixels are asked, and only visited ones are changed, so this always sees the
  // original value.
  auto open = [&](std::int32_t index) {
    // Without this test a pixel faded to alpha 0 would look open again and the fill would not end.
    if (visited[static_cast<std::size_t>(index)] != 0) return false;
    const std::uint8_t* p = pixel(index);
    return p[3] < 8 || (isBackgroundGrey(p) && luma(p) >= 128);
  };
  auto fade = [&](std::int32_t index) {
    visited[static_cast<std::size_t>(index)] = 1;
    std::uint8_t* p = pixel(index);
    if (p[3] < 8) return;
    // Pixels lighter than the background give a negative value, which the clamp turns into full
    // transparency.
    int alpha = std::clamp((backgroundLuma - luma(p)) * 255 / divisor, 0, 255);
    auto grey = static_cast<std::uint8_t>(32 * alpha / 255);
    p[0] = grey;
    p[1] = grey;
    p[2] = grey;
    p[3] = static_cast<std::uint8_t>(alpha);
  };

  std::vector<std::int32_t> seeds;
  seeds.reserve(4 * (static_cast<std::size_t>(width) + static_cast<std::size_t>(height)));
  auto fillFrom = [&](std::int32_t seed) {
    if (!open(seed)) return;
    seeds.push_back(seed);
    while (!seeds.empty()) {
      std::int32_t index = seeds.back();
      seeds.pop_back();
      // A span filled since this seed was pushed may already have covered it.
      if (!open(index)) continue;
      std::int32_t y = index / width;
      std::int32_t rowStart = y * width;
      std::int32_t left = index - rowStart;
      std::int32_t right = left;
      while (left > 0 && open(rowStart + left - 1)) --left;
      while (right < width - 1 && open(rowStart + right + 1)) ++right;
      for (std::int32_t x = left; x <= right; ++x) fade(rowStart + x);
      // One seed per run of open pixels above and below the span.
      for (std::int32_t neighbour : {y - 1, y + 1}) {
        if (neighbour < 0 || neighbour >= height) continue;
        std::int32_t neighbourStart = neighbour * width;
        bool inRun = false;
        // Staying within the span's own columns keeps diagonal neighbours out.
        for (std::int32_t x = left; x <= right; ++x) {
          bool isOpen = open(neighbourStart + x);
          if (isOpen && !inRun) seeds.push_back(neighbourStart + x);
          inRun = isOpen;
        }
      }
    }
  };

  for (std::int32_t x = 0; x < width; ++x) {
    fillFrom(x);
    fillFrom((height - 1) * width + x);
  }
  for (std::int32_t y = 0; y < height; ++y) {
    fillFrom(y * width);
    fillFrom(y * width + width - 1);
  }
}

}  // namespace

std::optional<Image> clearLightBackground(const Image& image) {
  // The fill indexes pixels with 32-bit integers.
  if (static_cast<std::int64_t>(image.width) * image.height > INT32_MAX) return std::nullopt;
  auto bytes = redrawPixels(image);
  if (!bytes) return std::nullopt;
  // Without a usable light border the reference is white, so greys keep more alpha: luma 228 gets
  // 27 * 255 / 223 = 30 instead of vanishing.
  int backgroundLuma = borderBackgroundLuma(*bytes, image.width, image.height).value_or(255);
  fillBorderBackground(*bytes, image.width, image.height, backgroundLuma);
  // The fade stores colours already scaled by their alpha, so the result has to be labelled
  // premultiplied.
  return Image::makeBGRA(image.width, image.height, std::move(*bytes), AlphaInfo::premultipliedFirst);
}

}  // namespace quillmere
