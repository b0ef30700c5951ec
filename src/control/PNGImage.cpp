/*
 * Converts between picture files held in memory and pixel buffers, in both directions. On the way
 * in, the leading bytes choose the PNG or JPEG decoder, and the size promised in the header is
 * checked before any pixel memory is allocated. On the way out, a picture is premultiplied, scaled
 * along x and then y, turned back to straight alpha and handed to the same encoder that takes
 * ready RGBA pixels. Failure of any step the code checks gives an empty optional. The functions
 * share no state beyond the size limits.
 */
#include "control/PNGImage.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillmere {
namespace {

// Holds for encoded, scaled and decoded pictures alike. It also keeps the row arithmetic small: 4
// x 16384 = 65536 bytes a row fits easily in the 32-bit stride libpng takes.
constexpr std::int32_t kLargestSide = 16384;
// Pictures from other applications are decoded only up to this many pixels (64 MiB of BGRA).
constexpr std::uint64_t kLargestDecodedPixels = std::uint64_t{1} << 24;

// One source pixel's share in one destination pixel.
struct Tap {
  // Always within the source axis, so scaledRGBA indexes with it unchecked.
  std::int32_t source = 0;
  double weight = 0;
};

// For each of `to` destination pixels along one axis, the source pixels it draws on: the area
// each covers when shrinking, the two nearest centres (linearly) when growing.
std::vector<std::vector<Tap>> taps(std::int32_t from, std::int32_t to) {
  // The weights for one destination pixel add up to 1 apart from rounding, so a flat area keeps
  // its value.
  std::vector<std::vector<Tap>> all(static_cast<std::size_t>(to));
  const double scale = static_cast<double>(from) / to;
  for (std::int32_t i = 0; i < to; ++i) {
    auto& mine = all[static_cast<std::size_t>(i)];
    // Shrinking 3 pixels to 2 gives a scale of 1.5. Destination 0 spans 0 to 1.5, so it takes
    // source 0 with weight 1 / 1.5 = 2/3 and source 1 with weight 0.5 / 1.5 = 1/3.
    if (from > to) {
      double begin = i * scale;
      double end = (i + 1) * scale;
      // The test against `from` matters for the last pixel, where rounding can put `end` slightly
      // past the axis.
      for (auto j = static_cast<std::int32_t>(std::floor(begin)); j < end && j < from; ++j) {
        double covered = std::min<double>(end, j + 1) - std::max<double>(begin, j);
        if (covered > 0) mine.push_back({j, covered / scale});
      }
    } else {
      // Pixel centres lie at half positions, hence the two halves. Growing 2 to 4, destination 1
      // has its centre at 1.5 x 0.5 - 0.5 = 0.25 and takes 0.75 of source 0 and 0.25 of source 1.
      // With equal sizes the fraction is 0 and the pixel is copied.
      double centre = (i + 0.5) * scale - 0.5;
      auto left = static_cast<std::int32_t>(std::floor(centre));
      double fraction = centre - left;
      // At the edges both taps may land on the same pixel: growing 2 to 4, destination 0 has its
      // centre at -0.25, and source 0 gets 0.25 + 0.75. Clamping the index rather than dropping
      // the tap keeps the sum at 1.
      mine.push_back({std::clamp(left, 0, from - 1), 1 - fraction});
      mine.push_back({std::clamp(left + 1, 0, from - 1), fraction});
    }
  }
  return all;
}

// The picture as premultiplied B, G, R, A values, so that transparent pixels lend no colour to
// their neighbours when scaled.
std::vector<double> premultiplied(const Image& image) {
  // Four doubles a pixel, kept unrounded until the final bytes: a 1920 x 1080 picture takes about
  // 66 MB here.
  std::vector<double> pixels(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
  const bool straight = image.alpha == AlphaInfo::first || image.alpha == AlphaInfo::last;
  const bool opaque = !image.hasAlpha();
  std::size_t out = 0;
  for (std::int32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.row(y);
    for (std::int32_t x = 0; x < image.width; ++x, out += 4) {
      // An opaque picture's fourth byte is ignored, as it need not hold 255.
      double alpha = opaque ? 255 : row[4 * x + 3];
      // Only straight alpha is multiplied in; premultiplied and opaque colours already have the
      // wanted form.
      for (int c = 0; c < 3; ++c) pixels[out + c] = straight ? row[4 * x + c] * alpha / 255 : row[4 * x + c];
      pixels[out + 3] = alpha;
    }
  }
  return pixels;
}

// Scales premultiplied pixels, then writes them as straight R, G, B, A bytes.
std::vector<std::uint8_t> scaledRGBA(const std::vector<double>& source, std::int32_t sourceWidth,
                                     std::int32_t sourceHeight, std::int32_t width, std::int32_t height) {
  auto columns = taps(sourceWidth, width);
  auto rows = taps(sourceHeight, height);
  // The first pass changes only the width, so this holds sourceHeight rows of `width` pixels. The
  // second pass then blends whole rows of it.
  std::vector<double> across(static_cast<std::size_t>(sourceHeight) * static_cast<std::size_t>(width) * 4, 0);
  for (std::int32_t y = 0; y < sourceHeight; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      double* out = &across[(static_cast<std::size_t>(y) * width + x) * 4];
      for (const Tap& tap : columns[static_cast<std::size_t>(x)]) {
        const double* in = &source[(static_cast<std::size_t>(y) * sourceWidth + tap.source) * 4];
        for (int c = 0; c < 4; ++c) out[c] += in[c] * tap.weight;
      }
    }
  }
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      double bgra[4] = {0, 0, 0, 0};
      for (const Tap& tap : rows[static_cast<std::size_t>(y)]) {
        const double* in = &across[(static_cast<std::size_t>(tap.source) * width + x) * 4];
        for (int c = 0; c < 4; ++c) bgra[c] += in[c] * tap.weight;
      }
      // Colours are divided by the unrounded alpha, which undoes the premultiplication: 64 at
      // alpha 128 becomes 127.5 and is written as 128. At alpha 0 there is no colour to recover,
      // and 0 avoids the division.
      double alpha = std::clamp(bgra[3], 0.0, 255.0);
      auto channel = [&](double premultipliedValue) {
        double value = alpha > 0 ? premultipliedValue * 255 / alpha : 0;
        return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
      };
      std::uint8_t* out = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      // Red and blue change places here, from B, G, R, A to R, G, B, A.
      out[0] = channel(bgra[2]);
      out[1] = channel(bgra[1]);
      out[2] = channel(bgra[0]);
      out[3] = static_cast<std::uint8_t>(std::lround(alpha));
    }
  }
  return rgba;
}

// Expects checked sizes and a buffer of at least width x height x 4 bytes; both callers see to
// that.
std::optional<Bytes> encodeRGBA(const std::vector<std::uint8_t>& rgba, std::int32_t width, std::int32_t height) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(width);
  png.height = static_cast<png_uint_32>(height);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  const auto stride = static_cast<png_int_32>(4 * width);
  Bytes encoded;
  // With no buffer given, libpng only reports the memory it needs; the second call then writes
  // into a buffer of that size.
  bool written = png_image_write_to_memory(&png, nullptr, &size, 0, rgba.data(), stride, nullptr) && size > 0;
  if (written) {
    encoded.resize(size);
    written = png_image_write_to_memory(&png, encoded.data(), &size, 0, rgba.data(), stride, nullptr);
  }
  png_image_free(&png);
  if (!written) return std::nullopt;
  // The second call sets `size` to the bytes really written, so anything beyond them is cut off.
  encoded.resize(size);
  return encoded;
}

// The sides are tested before the product, so it cannot overflow. 4096 x 4096 is exactly 2^24 and
// passes; 16384 x 1025 has permitted sides but too many pixels.
bool isDecodableSize(std::uint64_t width, std::uint64_t height) {
  return width >= 1 && height >= 1 && width <= kLargestSide && height <= kLargestSide &&
         width * height <= kLargestDecodedPixels;
}

std::optional<Image> decodePNG(ByteView bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    png_image_free(&png);
    return std::nullopt;
  }
  // Only the header has been read so far, so a small file that promises a huge picture is refused
  // before its pixels are allocated.
  if (!isDecodableSize(png.width, png.height)) {
    png_image_free(&png);
    return std::nullopt;
  }
  // Has to be set before PNG_IMAGE_SIZE, which works out the buffer from the format. libpng
  // converts other layouts to it, giving pictures without transparency an alpha of 255.
  png.format = PNG_FORMAT_BGRA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(png));
  bool read = png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr);
  png_image_free(&png);
  if (!read) return std::nullopt;
  return Image::makeBGRA(static_cast<std::int32_t>(png.width), static_cast<std::int32_t>(png.height), std::move(pixels),
                         AlphaInfo::first);
}

std::optional<Image> decodeJPEG(ByteView bytes) {
  tjhandle decoder = tjInitDecompress();
  if (!decoder) return std::nullopt;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourspace = 0;
  // Filled in rather than returned from inside, so that success and failure both reach tjDestroy.
  std::optional<Image> image;
  if (tjDecompressHeader3(decoder, bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                          &subsampling, &colourspace) == 0 &&
      isDecodableSize(static_cast<std::uint64_t>(std::max(width, 0)),
                      static_cast<std::uint64_t>(std::max(height, 0)))) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    if (tjDecompress2(decoder, bytes.data(), static_cast<unsigned long>(bytes.size()), pixels.data(), width, 0, height,
                      TJPF_BGRX, 0) == 0) {
      // BGRX leaves the fourth byte without meaning, so the picture is marked to have it skipped.
      image = Image::makeBGRA(width, height, std::move(pixels), AlphaInfo::noneSkipFirst);
    }
  }
  tjDestroy(decoder);
  return image;
}

}  // namespace

// The sides are checked before the product is formed, so a negative one is never cast to a huge
// size. A buffer longer than needed is accepted and its tail ignored.
std::optional<Bytes> encodePNG(const std::vector<std::uint8_t>& rgba, std::int32_t width, std::int32_t height) {
  if (width < 1 || height < 1 || width > kLargestSide || height > kLargestSide) return std::nullopt;
  if (rgba.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) return std::nullopt;
  return encodeRGBA(rgba, width, height);
}

// The length is compared before the bytes, so empty or very short input is refused without reading
// past its end.
std::optional<Image> decodeImageData(ByteView bytes) {
  static constexpr std::uint8_t kPNGSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() >= sizeof kPNGSignature &&
      std::equal(std::begin(kPNGSignature), std::end(kPNGSignature), bytes.begin())) {
    return decodePNG(bytes);
  }
  if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) return decodeJPEG(bytes);
  return std::nullopt;
}

// The source may be up to 16384 on a side; the pixel total that limits decoding is not applied
// here.
std::optional<Bytes> scaledPNGData(const Image& image, std::int32_t width, std::int32_t height) {
  if (image.format != PixelFormat::bgra32 || !image.isWellFormed()) return std::nullopt;
  if (width < 1 || height < 1 || width > kLargestSide || height > kLargestSide) return std::nullopt;
  if (image.width > kLargestSide || image.height > kLargestSide) return std::nullopt;
  return encodeRGBA(scaledRGBA(premultiplied(image), image.width, image.height, width, height), width, height);
}

}  // namespace quillmere
