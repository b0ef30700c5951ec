#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/Bytes.h"
#include "base/Json.h"
#include "base/JsonFields.h"
#include "base/Result.h"

namespace quillmere {

// What an H.264 decoder needs before the first frame. The parameter sets are single NAL units
// without start code or length prefix.
struct RemoteVideoFormatMessage {
  std::int64_t width = 0;
  std::int64_t height = 0;
  Bytes sps;
  Bytes pps;

  // The encoder emits a new format only when this differs from the last one it sent.
  bool operator==(const RemoteVideoFormatMessage&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("width", &RemoteVideoFormatMessage::width),
                      jsonField("height", &RemoteVideoFormatMessage::height),
                      jsonField("sps", &RemoteVideoFormatMessage::sps),
                      jsonField("pps", &RemoteVideoFormatMessage::pps)};
  }
};

// One encoded frame. It travels only in its binary form:
//   [0]      1 for a key frame, else 0
//   [1..8]   presentationTime, IEEE-754 bits, big-endian
//   [9..16]  duration, IEEE-754 bits, big-endian
//   [17..20] n = byte count of data, unsigned, big-endian
//   [21..]   data (exactly n bytes, nothing after it)
struct RemoteVideoFrameMessage {
  static constexpr std::size_t kHeaderSize = 21;

  bool isKeyFrame = false;
  double presentationTime = 0;
  double duration = 0;
  // Length-prefixed H.264 NAL units (4-byte big-endian lengths), no start codes, no parameter sets.
  Bytes data;

  bool operator==(const RemoteVideoFrameMessage&) const = default;

  // Nothing when data is too long for the 32-bit length field; the doubles keep their exact bits.
  std::optional<Bytes> binaryPayload() const;
  // The same written at the end of `out` (false, and `out` unchanged, when it does not fit), so a
  // packet can be built around it without a second copy of the data.
  bool appendBinaryPayload(Bytes& out) const;
  // Reads outside bytes; never throws. Refuses a body whose length field disagrees with its size.
  static Result<RemoteVideoFrameMessage, DecodeError> fromBinaryPayload(ByteView body);
};

// Statistics of one diagnostics window, for display on the client.
struct RemoteStreamDiagnosticsMessage {
  std::int64_t captureWidth = 0;
  std::int64_t captureHeight = 0;
  std::int64_t encodedWidth = 0;
  std::int64_t encodedHeight = 0;
  double captureFPS = 0;
  double encodedFPS = 0;
  double sentFPS = 0;
  double bitrateMbps = 0;
  double configuredBitrateMbps = 0;
  double targetFPS = 0;
  double videoQuality = 0;
  std::int64_t droppedFrames = 0;
  std::int64_t backpressureKeyFrames = 0;
  std::int64_t keyFrameInterval = 120;
  std::string codec = "H.264";
  double capturePrepMS = 0;
  double cgImageMS = 0;
  double cropMS = 0;
  double materializeMS = 0;
  double pixelBufferMS = 0;
  double encodeMS = 0;
  double encoderQueueMS = 0;
  double directFramePercent = 0;

  bool operator==(const RemoteStreamDiagnosticsMessage&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("captureWidth", &RemoteStreamDiagnosticsMessage::captureWidth),
                      jsonField("captureHeight", &RemoteStreamDiagnosticsMessage::captureHeight),
                      jsonField("encodedWidth", &RemoteStreamDiagnosticsMessage::encodedWidth),
                      jsonField("encodedHeight", &RemoteStreamDiagnosticsMessage::encodedHeight),
                      jsonField("captureFPS", &RemoteStreamDiagnosticsMessage::captureFPS),
                      jsonField("encodedFPS", &RemoteStreamDiagnosticsMessage::encodedFPS),
                      jsonField("sentFPS", &RemoteStreamDiagnosticsMessage::sentFPS),
                      jsonField("bitrateMbps", &RemoteStreamDiagnosticsMessage::bitrateMbps),
                      jsonField("configuredBitrateMbps", &RemoteStreamDiagnosticsMessage::configuredBitrateMbps),
                      jsonField("targetFPS", &RemoteStreamDiagnosticsMessage::targetFPS),
                      jsonField("videoQuality", &RemoteStreamDiagnosticsMessage::videoQuality),
                      jsonField("droppedFrames", &RemoteStreamDiagnosticsMessage::droppedFrames),
                      jsonField("backpressureKeyFrames", &RemoteStreamDiagnosticsMessage::backpressureKeyFrames),
                      jsonField("keyFrameInterval", &RemoteStreamDiagnosticsMessage::keyFrameInterval),
                      jsonField("codec", &RemoteStreamDiagnosticsMessage::codec),
                      jsonField("capturePrepMS", &RemoteStreamDiagnosticsMessage::capturePrepMS),
                      jsonField("cgImageMS", &RemoteStreamDiagnosticsMessage::cgImageMS),
                      jsonField("cropMS", &RemoteStreamDiagnosticsMessage::cropMS),
                      jsonField("materializeMS", &RemoteStreamDiagnosticsMessage::materializeMS),
                      jsonField("pixelBufferMS", &RemoteStreamDiagnosticsMessage::pixelBufferMS),
                      jsonField("encodeMS", &RemoteStreamDiagnosticsMessage::encodeMS),
                      jsonField("encoderQueueMS", &RemoteStreamDiagnosticsMessage::encoderQueueMS),
                      jsonField("directFramePercent", &RemoteStreamDiagnosticsMessage::directFramePercent)};
  }
};

}  // namespace quillmere
