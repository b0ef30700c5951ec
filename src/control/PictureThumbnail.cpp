/*
 * Turns a PNG or JPEG file into a small picture in memory. The file is read whole, its leading
 * bytes choose a decoder, and the decoder returns packed four-byte pixels along with how their
 * alpha is to be read. A JPEG is already reduced while decoding, a PNG is decoded at full size,
 * and libyuv does whatever shrinking is left. Each stage hands its buffer to the next, and nothing
 * is kept between calls.
 */
#include "control/PictureThumbnail.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

namespace quillmere {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// `alpha` has to describe `pixels` as they are now, since it is passed on unchanged with the
// finished picture. The default suits opaque pictures; only a PNG with transparency changes it.
struct Decoded {
  std::int32_t width = 0;
  std::int32_t height = 0;
  Bytes8 pixels;  // B, G, R, A, rows packed
  AlphaInfo alpha = AlphaInfo::noneSkipFirst;
};

// An empty file gives an empty vector rather than nothing; it then matches neither signature.
std::optional<Bytes8> readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes8 bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The size test comes first, as std::equal would otherwise read past the end of a short file.
bool startsWith(const Bytes8& bytes, std::initializer_list<std::uint8_t> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// The JPEG decoded at the smallest of the decoder's reductions that still leaves its longer side
// at least `bound` (or its whole size when that is smaller).
std::optional<Decoded> decodeJPEGReduced(const Bytes8& bytes, std::int32_t bound) {
  tjhandle decoder = tjInitDecompress();
  if (!decoder) return std::nullopt;
  std::optional<Decoded> result;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decoder, bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                          &subsampling, &colorspace) == 0 &&
      width > 0 && height > 0) {
    const int longer = std::max(width, height);
    // A picture smaller than the bound need only keep its own size: at 300 pixels with a bound of
    // 500, `wanted` is 300.
    const int wanted = std::min(longer, bound);
    int count = 0;
    tjscalingfactor* factors = tjGetScalingFactors(&count);
    // Full size stays chosen when the list is missing or no reduction fits.
    tjscalingfactor chosen{1, 1};
    for (int i = 0; factors && i < count; ++i) {
      const tjscalingfactor& factor = factors[i];
      // Skips enlargements and reductions that fall short. For 4000 x 3000 and a bound of 600, 1/8
      // gives 500 and is too small, while 1/4 gives 1000 and will do; the caller then scales 1000
      // x 750 down to 600 x 450.
      if (factor.num > factor.denom || TJSCALED(longer, factor) < wanted) continue;
      // Compares two fractions by cross-multiplying, without rounding: 1/4 beats 1/2 because 1 x 2
      // < 1 x 4. The order of the decoder's list therefore does not matter.
      if (factor.num * chosen.denom < chosen.num * factor.denom) chosen = factor;
    }
    Decoded decoded;
    decoded.width = TJSCALED(width, chosen);
    decoded.height = TJSCALED(height, chosen);
    decoded.pixels.resize(static_cast<std::size_t>(decoded.width) * static_cast<std::size_t>(decoded.height) * 4);
    // The decoder derives its reduction from the width and height passed in, so these must be the
    // TJSCALED values the buffer was sized with.
    if (tjDecompress2(decoder, bytes.data(), static_cast<unsigned long>(bytes.size()), decoded.pixels.data(),
                      decoded.width, decoded.width * 4, decoded.height, TJPF_BGRA, TJFLAG_ACCURATEDCT) == 0) {
      result = std::move(decoded);
    }
  }
  tjDestroy(decoder);
  return result;
}

std::optional<Decoded> decodePNGPicture(const Bytes8& bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
  // Has to be read before the next line replaces the file's own format with the one wanted.
  const bool hasAlpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  png.format = PNG_FORMAT_BGRA;
  Decoded decoded;
  decoded.width = static_cast<std::int32_t>(png.width);
  decoded.height = static_cast<std::int32_t>(png.height);
  if (decoded.width <= 0 || decoded.height <= 0) {
    png_image_free(&png);
    return std::nullopt;
  }
  decoded.pixels.resize(static_cast<std::size_t>(png.width) * png.height * 4);
  if (!png_image_finish_read(&png, nullptr, decoded.pixels.data(), static_cast<png_int_32>(png.width * 4), nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  if (hasAlpha) {
    // Premultiplied before scaling, so that transparent pixels lend no colour to their neighbours.
    libyuv::ARGBAttenuate(decoded.pixels.data(), decoded.width * 4, decoded.pixels.data(), decoded.width * 4,
                          decoded.width, decoded.height);
    // Without transparency the default stays, and the pixels need no premultiplying.
    decoded.alpha = AlphaInfo::premultipliedFirst;
  }
  return decoded;
}

}  // namespace

std::optional<Image> pictureThumbnail(const std::filesystem::path& file, std::int32_t maxPixelSize) {
  if (maxPixelSize <= 0) return std::nullopt;
  auto bytes = readFile(file);
  if (!bytes) return std::nullopt;
  std::optional<Decoded> decoded;
  if (startsWith(*bytes, {0xFF, 0xD8, 0xFF})) {
    decoded = decodeJPEGReduced(*bytes, maxPixelSize);
  } else if (startsWith(*bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) {
    decoded = decodePNGPicture(*bytes);
  }
  if (!decoded) return std::nullopt;

  // Measured on the decoded picture, which for a JPEG may already be reduced to the bound and then
  // needs no second scaling.
  const std::int32_t longer = std::max(decoded->width, decoded->height);
  if (longer <= maxPixelSize)
    return Image::makeBGRA(decoded->width, decoded->height, std::move(decoded->pixels), decoded->alpha);
  const double scale = static_cast<double>(maxPixelSize) / longer;
  // The clamp keeps very long, thin pictures from losing a side: 3000 x 2 with a bound of 100
  // gives a height of 2 / 30, which rounds to 0 and becomes 1.
  const auto width = std::clamp(static_cast<std::int32_t>(std::lround(decoded->width * scale)), 1, maxPixelSize);
  const auto height = std::clamp(static_cast<std::int32_t>(std::lround(decoded->height * scale)), 1, maxPixelSize);
  Bytes8 scaled(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  // The box filter averages the source pixels under a destination pixel, which suits strong
  // reductions. libyuv's ARGB means B, G, R, A in memory, the order both decoders produce.
  if (libyuv::ARGBScale(decoded->pixels.data(), decoded->width * 4, decoded->width, decoded->height, scaled.data(),
                        width * 4, width, height, libyuv::kFilterBox) != 0) {
    return std::nullopt;
  }
  return Image::makeBGRA(width, height, std::move(scaled), decoded->alpha);
}

}  // namespace quillmere
