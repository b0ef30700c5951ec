/*
 * Pins the wire forms of three video messages: the format and the stream diagnostics travel as
 * JSON, and a frame as a binary body. Samples are encoded and compared with literal JSON or hex,
 * and altered bodies are fed back to the decoders to show what they refuse. A frame body is a
 * one-byte key-frame flag, two big-endian 64-bit doubles for presentation time and duration, a
 * big-endian 32-bit data length, and then the data. The header therefore takes 21 bytes, and the
 * length has to match the remaining bytes exactly.
 */
#include "protocol/VideoMessages.h"

#include "RecordTables.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {
namespace {

using namespace recordtest;
using Format = RemoteVideoFormatMessage;
using Frame = RemoteVideoFrameMessage;
using Diagnostics = RemoteStreamDiagnosticsMessage;

// Spaces are dropped before conversion, so callers can group digits by field: "00000002 AABB"
// gives six bytes. A bad digit is recorded as a failure but a value is still returned, because the
// ASSERT macros work only in functions returning void.
Bytes hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  Bytes out;
  EXPECT_TRUE(fromHex(digits, out)) << text;
  return out;
}

// The byte fields appear as padded Base64 in the JSON below. 67 42 00 1E becomes Z0IAHg==: the
// first three bytes fill four characters, and the last byte takes two characters plus two padding
// signs.
Format sampleFormat() { return Format{1920, 1080, Bytes{0x67, 0x42, 0x00, 0x1E}, Bytes{0x68, 0xCE, 0x06, 0xE2}}; }

// The fractions, such as 59.5 and 0.0625, are exact in binary, so comparing them with JSON text
// involves no rounding. keyFrameInterval and codec are not set here and keep their defaults, 120
// and H.264, which the golden text expects.
Diagnostics sampleDiagnostics() {
  Diagnostics d;
  d.captureWidth = 2560;
  d.captureHeight = 1600;
  d.encodedWidth = 1280;
  d.encodedHeight = 800;
  d.captureFPS = 59.5;
  d.encodedFPS = 30;
  d.sentFPS = 60;
  d.bitrateMbps = 4.25;
  d.configuredBitrateMbps = 6;
  d.targetFPS = 30;
  d.videoQuality = 0.75;
  d.droppedFrames = 3;
  d.backpressureKeyFrames = 1;
  d.capturePrepMS = 2.5;
  d.cgImageMS = 0.5;
  d.cropMS = 0.25;
  d.materializeMS = 1;
  d.pixelBufferMS = 0.125;
  d.encodeMS = 4;
  d.encoderQueueMS = 0.0625;
  d.directFramePercent = 100;
  return d;
}

TEST(VideoMessagesTest, GoldenJson) {
  expectGolden({
      golden("format", sampleFormat(), R"({"width":1920,"height":1080,"sps":"Z0IAHg==","pps":"aM4G4g=="})"),
      golden("empty diagnostics", Diagnostics{},
             R"({"captureWidth":0,"captureHeight":0,"encodedWidth":0,"encodedHeight":0,"captureFPS":0,
                 "encodedFPS":0,"sentFPS":0,"bitrateMbps":0,"configuredBitrateMbps":0,"targetFPS":0,
                 "videoQuality":0,"droppedFrames":0,"backpressureKeyFrames":0,"keyFrameInterval":120,
                 "codec":"H.264","capturePrepMS":0,"cgImageMS":0,"cropMS":0,"materializeMS":0,
                 "pixelBufferMS":0,"encodeMS":0,"encoderQueueMS":0,"directFramePercent":0})"),
      golden("diagnostics", sampleDiagnostics(),
             R"({"captureWidth":2560,"captureHeight":1600,"encodedWidth":1280,"encodedHeight":800,
                 "captureFPS":59.5,"encodedFPS":30,"sentFPS":60,"bitrateMbps":4.25,"configuredBitrateMbps":6,
                 "targetFPS":30,"videoQuality":0.75,"droppedFrames":3,"backpressureKeyFrames":1,
                 "keyFrameInterval":120,"codec":"H.264","capturePrepMS":2.5,"cgImageMS":0.5,"cropMS":0.25,
                 "materializeMS":1,"pixelBufferMS":0.125,"encodeMS":4,"encoderQueueMS":0.0625,
                 "directFramePercent":100})"),
  });
}

TEST(VideoMessagesTest, DecodesFormat) {
  // Rows with nullopt have to be refused. An unknown member is ignored and a negative width
  // passes, since decoding checks types and not sensible sizes. Base64 is strict: missing padding
  // or an inner space fails. 9223372036854775808 is 2^63, one more than a signed 64-bit integer
  // can hold.
  expectDecodes<Format>({
      {R"({"width":1920,"height":1080,"sps":"Z0IAHg==","pps":"aM4G4g==","avcC":"AA=="})", sampleFormat()},
      {R"({"width":-2,"height":0,"sps":"","pps":""})", Format{-2, 0, {}, {}}},
      {R"({"width":1920,"height":1080,"sps":"Z0IAHg","pps":"aM4G4g=="})", std::nullopt},
      {R"({"width":1920,"height":1080,"sps":"Z0IA Hg==","pps":"aM4G4g=="})", std::nullopt},
      {R"({"width":1920,"height":1080,"sps":"Z0IAHg==","pps":null})", std::nullopt},
      {R"({"width":1920.5,"height":1080,"sps":"","pps":""})", std::nullopt},
      {R"({"width":"1920","height":1080,"sps":"","pps":""})", std::nullopt},
      {R"({"width":9223372036854775808,"height":1080,"sps":"","pps":""})", std::nullopt},
      {R"({"width":1920,"sps":"","pps":""})", std::nullopt},
  });
}

TEST(VideoMessagesTest, FormatEqualityDrivesReemission) {
  Format otherPPS = sampleFormat();
  // Flips the lowest bit of the last byte, E2 to E3, so equality has to compare contents and not
  // just sizes.
  otherPPS.pps[3] ^= 0x01;
  Format otherHeight = sampleFormat();
  otherHeight.height = 1081;
  Format longerSPS = sampleFormat();
  // The first four bytes still match, so only the length tells the two apart.
  longerSPS.sps.push_back(0);
  EXPECT_EQ(sampleFormat(), sampleFormat());
  EXPECT_NE(sampleFormat(), otherPPS);
  EXPECT_NE(sampleFormat(), otherHeight);
  EXPECT_NE(sampleFormat(), longerSPS);
}

TEST(VideoMessagesTest, DiagnosticsNeedEveryKey) {
  const Json full = toJson(sampleDiagnostics());
  // The loop takes its keys from the encoder's own output, so a member missing there would go
  // untested. The fixed count catches that, and has to change along with the number of members.
  ASSERT_EQ(full.size(), 23u);
  for (const auto& [key, value] : full.items()) {
    SCOPED_TRACE(key);
    Json missing = full;
    missing.erase(key);
    EXPECT_FALSE(fromJson<Diagnostics>(missing));
    Json null = full;
    null[key] = nullptr;
    EXPECT_FALSE(fromJson<Diagnostics>(null));
    // An array suits neither the numeric members nor the codec string, so one wrong value serves
    // for each key.
    Json wrongType = full;
    wrongType[key] = Json::array();
    EXPECT_FALSE(fromJson<Diagnostics>(wrongType));
  }
  Json fractional = full;
  // The counter is an integer, so a fraction has to be refused rather than cut down to 1.
  fractional["droppedFrames"] = 1.5;
  EXPECT_FALSE(fromJson<Diagnostics>(fractional));
}

TEST(VideoMessagesTest, NonFiniteDiagnosticsAreNotSent) {
  // JSON has no form for NaN or infinity, so one such value has to stop the whole message. The
  // list holds the floating-point members and is kept by hand: a new double member is covered only
  // once it is added here.
  const std::vector<double Diagnostics::*> fields = {&Diagnostics::captureFPS,
                                                     &Diagnostics::encodedFPS,
                                                     &Diagnostics::sentFPS,
                                                     &Diagnostics::bitrateMbps,
                                                     &Diagnostics::configuredBitrateMbps,
                                                     &Diagnostics::targetFPS,
                                                     &Diagnostics::videoQuality,
                                                     &Diagnostics::capturePrepMS,
                                                     &Diagnostics::cgImageMS,
                                                     &Diagnostics::cropMS,
                                                     &Diagnostics::materializeMS,
                                                     &Diagnostics::pixelBufferMS,
                                                     &Diagnostics::encodeMS,
                                                     &Diagnostics::encoderQueueMS,
                                                     &Diagnostics::directFramePercent};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
      SCOPED_TRACE(i);
      // A fresh sample on each pass keeps the bad value the only one in the message.
      Diagnostics d = sampleDiagnostics();
      d.*fields[i] = bad;
      EXPECT_FALSE(encodeJson(d).has_value());
    }
  }
  // Shows that the sample itself can be encoded, so the refusals above come from the value put in.
  EXPECT_TRUE(encodeJson(sampleDiagnostics()).has_value());
}

TEST(VideoMessagesTest, FrameBodyLayout) {
  // A quiet NaN with extra low bits set. Code that replaced it with a standard NaN would lose the
  // 123 at the end.
  const double oddNaN = std::bit_cast<double>(std::uint64_t{0x7FF8000000000123});
  struct Case {
    const char* name;
    Frame frame;
    const char* body;
  };
  // The groups follow the header fields. In the first row 01 is the flag, 3FF8000000000000 is 1.5,
  // 3FE0000000000000 is 0.5, and 00000002 counts the bytes AA BB.
  const std::vector<Case> cases = {
      {"key frame", Frame{true, 1.5, 0.5, Bytes{0xAA, 0xBB}}, "01 3FF8000000000000 3FE0000000000000 00000002 AABB"},
      {"empty delta frame", Frame{false, 0.0, 0.0, {}}, "00 0000000000000000 0000000000000000 00000000"},
      {"negative zero", Frame{false, -0.0, 1.0 / 60, Bytes{0x00}}, "00 8000000000000000 3F91111111111111 00000001 00"},
      {"NaN keeps its bits", Frame{true, 2.0, oddNaN, Bytes{0, 0, 0, 1, 0x65}},
       "01 4000000000000000 7FF8000000000123 00000005 0000000165"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = c.frame.binaryPayload();
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(toHex(*body), toHex(hex(c.body)));

    auto back = Frame::fromBinaryPayload(*body);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->isKeyFrame, c.frame.isKeyFrame);
    // Times are compared as bits because == would hide or invent differences: -0.0 equals 0.0, and
    // a NaN does not equal itself.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->presentationTime),
              std::bit_cast<std::uint64_t>(c.frame.presentationTime));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->duration), std::bit_cast<std::uint64_t>(c.frame.duration));
    EXPECT_EQ(back->data, c.frame.data);
  }
}

TEST(VideoMessagesTest, LargeFrameLengthIsBigEndian) {
  Frame frame{true, 10, 0.016, Bytes(0x012345, 0x5A)};
  auto body = frame.binaryPayload();
  ASSERT_TRUE(body.has_value());
  ASSERT_EQ(body->size(), Frame::kHeaderSize + 0x012345);
  // The length follows the flag and the two doubles, at offset 1 + 8 + 8 = 17. Its bytes 01, 23
  // and 45 all differ, so a reversed order would show as 45230100.
  EXPECT_EQ(toHex(ByteView(*body).subspan(17, 4)), "00012345");
  auto back = Frame::fromBinaryPayload(*body);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, frame);
}

TEST(VideoMessagesTest, MalformedFrameBodiesAreRefused) {
  // Apart from the short headers, each row breaks one rule. FFFFFFFF plus the 21-byte header wraps
  // to 20 in 32-bit arithmetic, which would seem to fit the 24-byte body. 80000002 would match its
  // two data bytes if the top bit were lost. Flags other than 00 and 01 are refused even when the
  // rest is well formed.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"one byte", hex("01")},
      {"header missing its last byte", hex("01 3FF8000000000000 3FE0000000000000 000000")},
      {"length 1, no data", hex("00 0000000000000000 0000000000000000 00000001")},
      {"length 3, two data bytes", hex("00 0000000000000000 0000000000000000 00000003 AABB")},
      {"length beyond any body", hex("00 0000000000000000 0000000000000000 FFFFFFFF AABBCC")},
      {"length with the top bit set", hex("00 0000000000000000 0000000000000000 80000002 AABB")},
      {"bytes after the data", hex("00 0000000000000000 0000000000000000 00000001 AABB")},
      {"key-frame flag 2", hex("02 0000000000000000 0000000000000000 00000000")},
      {"key-frame flag FF", hex("FF 0000000000000000 0000000000000000 00000001 AA")},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Frame::fromBinaryPayload(body));
  }
}

TEST(VideoMessagesTest, EveryTruncationOfAValidBodyIsRefused) {
  auto body = Frame{true, 3.25, 0.5, Bytes{0, 0, 0, 2, 0x65, 0x88}}.binaryPayload();
  ASSERT_TRUE(body.has_value());
  // The full body has 21 + 6 = 27 bytes, and the loop stops at 26 because the whole body is valid.
  // Below 21 bytes the header is incomplete; from 21 on it can be read, but its length of 6
  // exceeds what is left.
  for (std::size_t size = 0; size < body->size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(Frame::fromBinaryPayload(ByteView(*body).first(size)));
  }
}

}  // namespace
}  // namespace quillmere
