/*
 * Feeds H.264 access units to libavcodec one at a time and measures how close the pictures are to
 * a BGRA source. The parameter sets are packed into an avcC record and handed over before the
 * codec is opened; after that, decode reuses one packet and one frame and copies the planes out,
 * so a picture outlives the next call. The conversion and PSNR functions work on such copies and
 * need no decoder. The codec keeps reference pictures between calls, so access units must go in in
 * decoding order.
 */
#include "support/H264Decoder.h"

#include <libyuv/convert_argb.h>

#include <cmath>
#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace quillmere {

namespace {

// Copies row by row because a decoder's stride is often larger than the width; the padding at the
// end of each row is left out. The signed row offset also allows a negative stride.
void copyPlane(const std::uint8_t* source, int sourceStride, int width, int height, std::vector<std::uint8_t>& out) {
  out.resize(std::size_t(width) * std::size_t(height));
  for (int row = 0; row < height; ++row) {
    std::memcpy(out.data() + std::size_t(row) * std::size_t(width), source + std::ptrdiff_t(row) * sourceStride,
                std::size_t(width));
  }
}

}  // namespace

std::vector<std::uint8_t> DecodedPicture::toBgra() const {
  std::vector<std::uint8_t> bgra(std::size_t(width) * std::size_t(height) * 4);
  // Rounded up so that an odd width keeps its last column: a width of 5 has chroma rows of 3. This
  // must match the size decode gives the planes.
  int chromaStride = (width + 1) / 2;
  // libyuv names ARGB by the little-endian word, which puts B first in memory.
  libyuv::I420ToARGB(y.data(), width, u.data(), chromaStride, v.data(), chromaStride, bgra.data(), width * 4, width,
                     height);
  return bgra;
}

Bytes avcDecoderConfiguration(ByteView sps, ByteView pps) {
  Bytes record;
  record.push_back(1);                            // configurationVersion
  // These three bytes repeat the ones after the SPS's NAL header byte, so the SPS is expected
  // without a start code or length prefix. A shorter SPS gives zeros instead of reading past its
  // end.
  record.push_back(sps.size() > 1 ? sps[1] : 0);  // AVCProfileIndication
  record.push_back(sps.size() > 2 ? sps[2] : 0);  // profile_compatibility
  record.push_back(sps.size() > 3 ? sps[3] : 0);  // AVCLevelIndication
  record.push_back(0xFC | 3);                     // lengthSizeMinusOne: 4-byte lengths
  record.push_back(0xE0 | 1);                     // one SPS
  // Lengths are 16 bits, high byte first: 300 bytes are written as 0x01, 0x2C.
  record.push_back(std::uint8_t(sps.size() >> 8));
  record.push_back(std::uint8_t(sps.size()));
  record.insert(record.end(), sps.begin(), sps.end());
  record.push_back(1);  // one PPS
  record.push_back(std::uint8_t(pps.size() >> 8));
  record.push_back(std::uint8_t(pps.size()));
  record.insert(record.end(), pps.begin(), pps.end());
  return record;
}

std::unique_ptr<H264Decoder> H264Decoder::create(ByteView sps, ByteView pps) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return nullptr;
  std::unique_ptr<H264Decoder> decoder(new H264Decoder());
  decoder->context_ = avcodec_alloc_context3(codec);
  decoder->packet_ = av_packet_alloc();
  decoder->frame_ = av_frame_alloc();
  // Returning early here or below leaks nothing: the destructor's free functions accept null
  // pointers for whatever was not allocated.
  if (decoder->context_ == nullptr || decoder->packet_ == nullptr || decoder->frame_ == nullptr) return nullptr;

  Bytes configuration = avcDecoderConfiguration(sps, pps);
  // Has to come from libavutil's allocator, because avcodec_free_context frees it with the
  // context. The zeroed padding is required, since libavcodec's readers may run past the end of
  // the data.
  auto* extradata = static_cast<std::uint8_t*>(av_mallocz(configuration.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (extradata == nullptr) return nullptr;
  std::memcpy(extradata, configuration.data(), configuration.size());
  decoder->context_->extradata = extradata;
  decoder->context_->extradata_size = static_cast<int>(configuration.size());
  // Low delay and a single thread keep the codec from holding pictures back; frame threading would
  // add a delay of its own. These options must be set before avcodec_open2.
  decoder->context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  decoder->context_->thread_count = 1;
  // Makes the codec report detected errors as failures instead of carrying on with a damaged
  // picture.
  decoder->context_->err_recognition = AV_EF_EXPLODE;
  if (avcodec_open2(decoder->context_, codec, nullptr) < 0) return nullptr;
  return decoder;
}

H264Decoder::~H264Decoder() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
}

Result<std::optional<DecodedPicture>, int> H264Decoder::decode(ByteView accessUnit) {
  if (accessUnit.size() > std::size_t(std::numeric_limits<int>::max())) return fail(AVERROR(EINVAL));
  // Allocates the padding libavcodec needs behind the data, which the caller's view does not
  // promise.
  int status = av_new_packet(packet_, static_cast<int>(accessUnit.size()));
  if (status < 0) return fail(status);
  std::memcpy(packet_->data, accessUnit.data(), accessUnit.size());
  status = avcodec_send_packet(context_, packet_);
  // Done before the status check so that the packet is released on failure too; the codec holds
  // its own reference to what it still needs.
  av_packet_unref(packet_);
  if (status < 0) return fail(status);

  status = avcodec_receive_frame(context_, frame_);
  // The codec wants more input before it can give a picture, which is an empty success and not an
  // error.
  if (status == AVERROR(EAGAIN)) return std::optional<DecodedPicture>();
  if (status < 0) return fail(status);

  Result<std::optional<DecodedPicture>, int> result = std::optional<DecodedPicture>();
  // A frame can be returned successfully and still be marked as damaged, so the flags are checked
  // as well as the status.
  if ((frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame_->decode_error_flags != 0) {
    result = fail(AVERROR_INVALIDDATA);
  } else if (frame_->format != AV_PIX_FMT_YUV420P && frame_->format != AV_PIX_FMT_YUVJ420P) {
    result = fail(AVERROR_PATCHWELCOME);
  } else {
    DecodedPicture picture;
    picture.width = frame_->width;
    picture.height = frame_->height;
    picture.isKeyFrame = frame_->key_frame != 0;
    int chromaWidth = (picture.width + 1) / 2;
    int chromaHeight = (picture.height + 1) / 2;
    copyPlane(frame_->data[0], frame_->linesize[0], picture.width, picture.height, picture.y);
    copyPlane(frame_->data[1], frame_->linesize[1], chromaWidth, chromaHeight, picture.u);
    copyPlane(frame_->data[2], frame_->linesize[2], chromaWidth, chromaHeight, picture.v);
    result = std::optional<DecodedPicture>(std::move(picture));
  }
  // The branches above set result instead of returning, so that the frame is released on each of
  // them.
  av_frame_unref(frame_);
  return result;
}

double psnrBgra(const std::uint8_t* expected, std::size_t expectedBytesPerRow, const std::uint8_t* actual,
                std::size_t actualBytesPerRow, int width, int height) {
  double squaredError = 0;
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* e = expected + std::size_t(row) * expectedBytesPerRow;
    const std::uint8_t* a = actual + std::size_t(row) * actualBytesPerRow;
    for (int column = 0; column < width; ++column) {
      // Stops before the fourth byte of the pixel, which is alpha.
      for (int channel = 0; channel < 3; ++channel) {
        double difference = double(e[column * 4 + channel]) - double(a[column * 4 + channel]);
        squaredError += difference * difference;
      }
    }
  }
  double samples = double(width) * double(height) * 3;
  // Guards both divisions: equal pictures have no error to divide by, and an empty area has no
  // samples. If each sample differs by 1, the mean error is 1 and the result is about 48.1 dB.
  if (squaredError == 0 || samples == 0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(255.0 * 255.0 / (squaredError / samples));
}

double psnrAgainstBgra(const DecodedPicture& picture, const std::uint8_t* bgra, std::size_t bytesPerRow, int width,
                       int height) {
  // A source larger than the picture scores 0 instead of reading outside the decoded rows. A
  // smaller one is compared with the top-left part, which leaves out rows or columns added as
  // coding padding.
  if (width > picture.width || height > picture.height) return 0;
  std::vector<std::uint8_t> decoded = picture.toBgra();
  return psnrBgra(bgra, bytesPerRow, decoded.data(), std::size_t(picture.width) * 4, width, height);
}

}  // namespace quillmere
