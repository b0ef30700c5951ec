// Pictures of device actions: a button's pixels cut out of a screenshot of its window, or the
// image the button exposes through accessibility.

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "control/DeviceHubControlService.h"
#include "control/DeviceHubControlServiceState.h"
#include "control/PNGImage.h"

namespace quillmere {
namespace {

// Crops narrower or lower than this hold no recognisable glyph.
constexpr std::int64_t kSmallestCropSide = 4;
// Below this contrast the button area counts as flat.
constexpr int kLeastContrast = 48;
// Pixels at this level (of 255) or more are ink.
constexpr int kInkLevel = 24;
// X11 sizes are 16-bit; no capture is asked for more.
constexpr double kLargestCaptureSide = 32767;

// Points become whole pixels, for example 100.4 points at scale 2 give 200.8 and so 201. A size
// that is not finite gives 1, because converting such a value to an integer is undefined; zero or
// negative sizes also end at 1.
std::int32_t capturePixels(double points, double scale) {
  double pixels = points * scale;
  if (!std::isfinite(pixels)) return 1;
  return static_cast<std::int32_t>(std::clamp<double>(std::round(pixels), 1, kLargestCaptureSide));
}

// One pixel's red, green and blue with premultiplied alpha, as drawing it into a premultiplied
// RGBA bitmap gives them.
std::array<int, 3> premultipliedRGB(const Image& image, std::int32_t x, std::int32_t y) {
  // The bytes of a pixel lie in the order blue, green, red, alpha, which is why red is read from
  // index 2 below.
  const std::uint8_t* pixel = image.row(y) + 4 * static_cast<std::size_t>(x);
  int alpha = image.hasAlpha() ? pixel[3] : 255;
  bool straight = image.alpha == AlphaInfo::first || image.alpha == AlphaInfo::last;
  // Straight colour is multiplied by alpha and rounded: 200 at alpha 128 gives 25727 / 255 = 100.
  // Colour that is already premultiplied is only capped at its alpha.
  auto channel = [&](int value) { return straight ? (value * alpha + 127) / 255 : std::min(value, alpha); };
  return {channel(pixel[2]), channel(pixel[1]), channel(pixel[0])};
}

using Digest = std::array<std::uint8_t, 32>;

// A failed digest gives nothing, so that an unfinished one never becomes a cache key.
std::optional<Digest> sha256(ByteView bytes) {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

// Works in two asynchronous steps: it lists the shareable windows, then captures the one with this
// number. The completion is moved from callback to callback and called once on whichever path ends
// the work. The callbacks hold the capture source but not the State, so they can outlive the
// service.
void DeviceHubControlService::State::captureWindowPicture(
    const std::shared_ptr<CaptureSource>& capture, std::uint32_t windowNumber,
    std::function<void(std::optional<WindowPicture>)> completion) {
  if (!capture) {
    completion(std::nullopt);
    return;
  }
  capture->shareableWindows([capture, windowNumber, completion = std::move(completion)](
                                Result<std::vector<CaptureWindow>, CaptureSourceError> windows) mutable {
    if (!windows.ok()) {
      completion(std::nullopt);
      return;
    }
    auto found = std::find_if(windows.value().begin(), windows.value().end(),
                              [&](const CaptureWindow& window) { return window.windowID == windowNumber; });
    if (found == windows.value().end()) {
      completion(std::nullopt);
      return;
    }
    CaptureWindow window = *found;
    CaptureContentFilter filter = capture->makeWindowFilter(window);
    // The scale is never below 1, so a 400 x 300 point window at scale 2 asks for 800 x 600
    // pixels.
    double scale = std::isfinite(filter.pointPixelScale) ? std::max(1.0, filter.pointPixelScale) : 1.0;
    CaptureStreamConfiguration configuration;
    configuration.includesChildWindows = false;
    configuration.width = capturePixels(window.frame.width, scale);
    configuration.height = capturePixels(window.frame.height, scale);
    configuration.pixelFormat = PixelFormat::bgra32;
    configuration.scalesToFit = false;
    configuration.showsCursor = false;
    configuration.shouldBeOpaque = true;
    configuration.ignoresShadowsSingleWindow = true;
    capture->captureImage(filter, configuration,
                          [frame = window.frame,
                           completion = std::move(completion)](Result<Image, CaptureSourceError> image) mutable {
                            if (!image.ok() || !image.value().isWellFormed()) {
                              completion(std::nullopt);
                              return;
                            }
                            // Measured from the image that arrived, since rounding and clamping
                            // can make its size differ from points times the filter's scale. 800
                            // pixels for 400 points give 2; widths under 1 count as 1 to keep the
                            // division sound.
                            double scale = image.value().width / std::max(1.0, frame.width);
                            completion(WindowPicture{image.value(), scale});
                          });
  });
}

void DeviceHubControlService::windowImage(std::uint32_t windowNumber,
                                          std::function<void(std::optional<WindowPicture>)> completion) {
  State::captureWindowPicture(state_->capture, windowNumber, std::move(completion));
}

// Takes the background from the crop's corners, measures how far each pixel differs from it,
// stretches those differences to 0 to 255 and uses them as opacity. The result is trimmed to the
// ink, so dark and light glyphs both come out as white on transparent.
std::optional<Bytes> DeviceHubControlService::croppedGlyph(const Image& image, double scale, const Rect& buttonFrame,
                                                           const Rect& windowFrame) {
  if (image.format != PixelFormat::bgra32 || !image.isWellFormed()) return std::nullopt;
  // Moves the button from screen points to picture pixels: a button at x 110 in a window at x 100
  // starts at pixel 20 with scale 2.
  Rect crop{(minX(buttonFrame) - minX(windowFrame)) * scale, (minY(buttonFrame) - minY(windowFrame)) * scale,
            std::fabs(buttonFrame.width) * scale, std::fabs(buttonFrame.height) * scale};
  if (!isFinite(crop)) return std::nullopt;
  // Edges are rounded outwards so that partly covered pixels stay in: 20.4 to 59.2 becomes 20 to
  // 60.
  double left = std::floor(crop.x);
  double top = std::floor(crop.y);
  double right = std::ceil(crop.x + crop.width);
  double bottom = std::ceil(crop.y + crop.height);
  // Must come before the integer conversions and pixel reads below, which rely on the crop lying
  // wholly inside the image.
  if (left < 0 || top < 0 || right > image.width || bottom > image.height) return std::nullopt;
  if (right - left < kSmallestCropSide || bottom - top < kSmallestCropSide) return std::nullopt;
  const auto x0 = static_cast<std::int32_t>(left);
  const auto y0 = static_cast<std::int32_t>(top);
  const auto width = static_cast<std::int32_t>(right - left);
  const auto height = static_cast<std::int32_t>(bottom - top);

  std::vector<std::array<int, 3>> pixels;
  pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) pixels.push_back(premultipliedRGB(image, x0 + x, y0 + y));
  }
  auto at = [&](std::int32_t x, std::int32_t y) -> const std::array<int, 3>& {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  };
  // Averages the four corners per channel, on the assumption that the glyph does not reach them.
  // Corner values 30, 30, 32 and 34 give 126 / 4 = 31.
  std::array<int, 3> background{};
  for (int c = 0; c < 3; ++c) {
    background[c] = (at(0, 0)[c] + at(width - 1, 0)[c] + at(0, height - 1)[c] + at(width - 1, height - 1)[c]) / 4;
  }
  std::vector<int> differences(pixels.size());
  int contrast = 0;
  for (std::size_t index = 0; index < pixels.size(); ++index) {
    int difference = 0;
    // The largest channel difference counts, so a glyph that differs from its background in one
    // colour only is still seen.
    for (int c = 0; c < 3; ++c) difference = std::max(difference, std::abs(pixels[index][c] - background[c]));
    differences[index] = difference;
    contrast = std::max(contrast, difference);
  }
  // Also keeps the division by contrast below away from zero.
  if (contrast < kLeastContrast) return std::nullopt;

  std::vector<int> levels(pixels.size());
  std::int32_t inkLeft = width, inkTop = height, inkRight = -1, inkBottom = -1;
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      std::size_t index = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
      // The strongest pixel gets 255. With contrast 100, a difference of 10 gives 25 and counts as
      // ink, while 9 gives 22 and does not widen the ink box, though its level is kept for
      // drawing.
      levels[index] = differences[index] * 255 / contrast;
      if (levels[index] < kInkLevel) continue;
      inkLeft = std::min(inkLeft, x);
      inkRight = std::max(inkRight, x);
      inkTop = std::min(inkTop, y);
      inkBottom = std::max(inkBottom, y);
    }
  }
  if (inkRight < 0) return std::nullopt;

  // Leaves a margin of one pixel around the ink, cut off at the crop's edges. Ink from 5 to 10
  // starts the glyph at 4 with width 8, so it covers 4 to 11.
  const std::int32_t glyphLeft = std::max(0, inkLeft - 1);
  const std::int32_t glyphTop = std::max(0, inkTop - 1);
  const std::int32_t glyphWidth = std::min(inkRight - inkLeft + 3, width - glyphLeft);
  const std::int32_t glyphHeight = std::min(inkBottom - inkTop + 3, height - glyphTop);
  // White at the pixel's level of opacity; PNG keeps colour and alpha apart.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(glyphWidth) * static_cast<std::size_t>(glyphHeight) * 4, 0);
  for (std::int32_t y = 0; y < glyphHeight; ++y) {
    for (std::int32_t x = 0; x < glyphWidth; ++x) {
      int level = std::min(255, levels[static_cast<std::size_t>(glyphTop + y) * static_cast<std::size_t>(width) +
                                       static_cast<std::size_t>(glyphLeft + x)]);
      // Skipped pixels stay fully transparent, as the buffer starts out as zeros.
      if (level == 0) continue;
      std::uint8_t* out = &rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(glyphWidth) + x) * 4];
      out[0] = out[1] = out[2] = 255;
      out[3] = static_cast<std::uint8_t>(level);
    }
  }
  return encodePNG(rgba, glyphWidth, glyphHeight);
}

std::optional<Bytes> DeviceHubControlService::scaledPNG(const Image& image, std::int32_t longestSide) {
  if (image.format != PixelFormat::bgra32 || !image.isWellFormed()) return std::nullopt;
  // One factor for both sides keeps the proportions, and small pictures are enlarged too: 200 x 50
  // with a longest side of 96 becomes 96 x 24. A side that would round to 0 is kept at 1.
  double factor = longestSide / std::max(1.0, static_cast<double>(std::max(image.width, image.height)));
  auto side = [&](std::int32_t pixels) {
    return static_cast<std::int32_t>(std::max(1.0, std::round(pixels * factor)));
  };
  return scaledPNGData(image, side(image.width), side(image.height));
}

// Looks the image up by its digest and renders it only on a miss. Failures are not cached, so the
// next call tries again.
std::optional<Bytes> DeviceHubControlService::State::imageGlyph(const AXElement& button) {
  auto bytes = DeviceHubAccessibility::imageData(accessibility, button);
  if (!bytes) return std::nullopt;
  auto key = sha256(*bytes);
  if (!key) return std::nullopt;
  {
    std::lock_guard guard(glyphCacheLock);
    if (auto found = glyphCache.find(*key); found != glyphCache.end()) return found->second;
  }
  // Decoding and scaling run without the lock so that other lookups need not wait. Two threads may
  // therefore render the same image at once; both are counted, and the later result replaces the
  // earlier.
  auto image = decodeImageData(*bytes);
  if (!image) return std::nullopt;
  auto png = scaledPNG(*image, imageGlyphSide);
  if (!png) return std::nullopt;
  ++imageGlyphRenders;
  std::lock_guard guard(glyphCacheLock);
  glyphCache.insert_or_assign(*key, *png);
  return png;
}

std::optional<Bytes> DeviceHubControlService::imageGlyph(const AXElement& button) { return state_->imageGlyph(button); }

std::uint64_t DeviceHubControlService::imageGlyphRenderCount() const { return state_->imageGlyphRenders; }

}  // namespace quillmere
