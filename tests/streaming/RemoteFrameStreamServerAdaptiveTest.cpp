// The adaptive stream on virtual time: diagnostics windows, congested and clean windows, the
// steps of bit rate, quality and frame rate, and the profiles.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/FrameServerTestHarness.h"
#include "streaming/RemoteFrameStreamServer.h"

namespace quillmere {
namespace {

using frametest::FakePhone;
using frametest::FrameServerHarness;

using Change = RemoteAdaptiveStreamSettingsChange;
using Settings = RemoteAdaptiveStreamSettings;

LiveCaptureFrame capturedFrame() {
  std::vector<std::uint8_t> pixels(64 * 48 * 4, 255);
  LiveCaptureFrame frame;
  frame.pixelBuffer = Image::makeBGRA(64, 48, std::move(pixels));
  frame.timing.usesDirectPixelBuffer = true;
  return frame;
}

void expectSettings(const Settings& actual, const Settings& expected) {
  EXPECT_EQ(actual.bitRate, expected.bitRate);
  EXPECT_NEAR(actual.quality, expected.quality, 1e-9);
  EXPECT_EQ(actual.frameRate, expected.frameRate);
}

std::vector<RemoteStreamDiagnosticsMessage> diagnosticsIn(const std::vector<HostPacket>& packets) {
  std::vector<RemoteStreamDiagnosticsMessage> messages;
  for (const auto& packet : packets) {
    if (packet.kind != 6) continue;
    EXPECT_TRUE(packet.sealed);
    auto message = decodeJson<RemoteStreamDiagnosticsMessage>(packet.text());
    EXPECT_TRUE(message);
    if (message) messages.push_back(*message);
  }
  return messages;
}

// A server with clients, driven window by window. Times are whole and half seconds, so that a
// window's end lands exactly one second after the last.
class Stream {
 public:
  Stream() {
    harness.startServer();
    harness.scheduler.advanceTo(10);
  }

  void frameAt(double time, LiveCaptureFrame frame = capturedFrame()) {
    harness.scheduler.advanceTo(time);
    harness.server->submitFrame(std::move(frame), true, true);
    harness.run();
  }

  // One frame a second; each closes a window.
  void lonelyWindow() { frameAt(now() + 1); }

  // Two frames, half a second apart; the second closes the window. With the clients' sends held
  // the second frame is still waiting at the end, so only half the frames were sent.
  void window(bool congested) {
    for (auto* phone : phones) {
      if (congested) phone->connection->holdSends();
    }
    frameAt(now() + 0.5);
    frameAt(now() + 0.5);
    for (auto* phone : phones) phone->connection->releaseSends();
    harness.run();
  }

  // Two frames handed over at once, half a second on: the encoder skips the first, whose place the
  // second takes while it waits. A third frame half a second later closes the window.
  void windowWithAnEncoderDrop() {
    harness.scheduler.advanceTo(now() + 0.5);
    harness.server->submitFrame(capturedFrame(), true, true);
    harness.server->submitFrame(capturedFrame(), true, true);
    harness.run();
    frameAt(now() + 0.5);
  }

  // A second of frames at 60 a second, of which `skipped` meet the encoder while another waits:
  // each such moment hands over two frames at once, and the encoder skips the first.
  void busyWindow(int skipped) {
    const double start = now();
    for (int i = 1; i <= 60; ++i) {
      harness.scheduler.advanceTo(start + i / 60.0);
      if (i <= skipped) harness.server->submitFrame(capturedFrame(), true, true);
      harness.server->submitFrame(capturedFrame(), true, true);
      harness.run();
    }
  }

  double now() { return harness.scheduler.clock().steadySeconds(); }

  FrameServerHarness harness;
  std::vector<FakePhone*> phones;
};

TEST(RemoteFrameStreamServerAdaptiveTest, CongestedWindowsStepDownToTheFloor) {
  Stream stream;
  // Without a client nothing is sent, so every window is congested.
  for (int i = 0; i < 12; ++i) stream.lonelyWindow();

  const std::vector<Settings> expected{
      {8'640'000, 0.66, 49}, {6'220'800, 0.60, 40}, {4'478'976, 0.54, 32}, {3'224'862, 0.48, 26}, {2'321'900, 0.42, 21},
      {1'671'768, 0.36, 17}, {1'203'672, 0.30, 13}, {866'643, 0.30, 12},   {623'982, 0.30, 12},   {600'000, 0.30, 12},
  };
  const auto& changes = stream.harness.adaptiveChanges;
  ASSERT_EQ(changes.size(), expected.size());  // at the floor a congested window changes nothing
  Settings previous = RemoteFrameStreamServer::initialStreamSettings(false);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    expectSettings(changes[i].previous, previous);
    expectSettings(changes[i].current, expected[i]);
    previous = changes[i].current;
    auto* congestion = std::get_if<Change::Congestion>(&changes[i].reason);
    ASSERT_TRUE(congestion);
    EXPECT_EQ(congestion->droppedFrames, 0);
    EXPECT_EQ(congestion->sentFPS, 0);
    EXPECT_EQ(congestion->sendRatio, 0);
    // The first window runs from the server's creation at 0 to the first frame at 11.
    EXPECT_NEAR(congestion->encodedFPS, i == 0 ? 1.0 / 11 : 1.0, 1e-9);
  }
  // The encoder has the floor settings.
  const H264EncoderSettings codec = stream.harness.videoCodec->settings();
  EXPECT_EQ(codec.bitRate, 600'000);
  EXPECT_NEAR(codec.quality, 0.3, 1e-9);
  EXPECT_EQ(codec.expectedFrameRate, 12);

  // So does admission: samples offered 120 times a second for two seconds.
  int admitted = 0;
  const double start = stream.now();
  for (int i = 0; i < 240; ++i) {
    stream.harness.scheduler.advanceTo(start + i / 120.0);
    if (stream.harness.server->admitFrame()) ++admitted;
  }
  EXPECT_NEAR(admitted / 2.0, 12, 1);
}

TEST(RemoteFrameStreamServerAdaptiveTest, FourCleanWindowsInARowRaiseTheSettings) {
  Stream stream;
  for (int i = 0; i < 10; ++i) stream.lonelyWindow();
  ASSERT_EQ(stream.harness.adaptiveChanges.size(), 10u);
  expectSettings(stream.harness.adaptiveChanges.back().current, Settings{600'000, 0.3, 12});

  auto phone = stream.harness.connectAuthenticated(stream.harness.pair("DEVICE-1", "PHONE-1", "Ada"));
  stream.phones.push_back(&phone);
  struct Window {
    bool congested;
    std::optional<Settings> raisedTo;
  };
  const std::vector<Window> windows{
      {false, std::nullopt},
      {false, std::nullopt},
      {false, std::nullopt},
      {true, std::nullopt},  // at the floor: no change, but the count of clean windows starts again
      {false, std::nullopt},
      {false, std::nullopt},
      {false, std::nullopt},
      {false, Settings{683'999, 0.325, 16}},  // 600,000 x 1.14 in double precision, truncated
      {false, std::nullopt},
      {false, std::nullopt},
      {false, std::nullopt},
      {false, Settings{779'758, 0.35, 20}},
  };
  for (std::size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(i);
    const std::size_t before = stream.harness.adaptiveChanges.size();
    stream.window(windows[i].congested);
    if (!windows[i].raisedTo) {
      EXPECT_EQ(stream.harness.adaptiveChanges.size(), before);
      continue;
    }
    ASSERT_EQ(stream.harness.adaptiveChanges.size(), before + 1);
    const Change& change = stream.harness.adaptiveChanges.back();
    expectSettings(change.current, *windows[i].raisedTo);
    auto* recovery = std::get_if<Change::Recovery>(&change.reason);
    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->cleanWindows, 4);
    EXPECT_GE(recovery->sentFPS, recovery->encodedFPS * 0.82);
  }
}

TEST(RemoteFrameStreamServerAdaptiveTest, RaisesStopAtTheTopOfTheRange) {
  Stream stream;
  auto phone = stream.harness.connectAuthenticated(stream.harness.pair("DEVICE-1", "PHONE-1", "Ada"));
  stream.phones.push_back(&phone);
  stream.harness.server->resetStream(true, Change::InitialProfile{RemoteControlMessage::NetworkProfile::cellular});
  stream.harness.run();
  ASSERT_EQ(stream.harness.adaptiveChanges.size(), 1u);
  EXPECT_EQ(stream.harness.adaptiveChanges[0].reason,
            Change::Reason(Change::InitialProfile{RemoteControlMessage::NetworkProfile::cellular}));
  expectSettings(stream.harness.adaptiveChanges[0].current, Settings{3'000'000, 0.55, 30});

  for (int i = 0; i < 36; ++i) stream.window(false);
  const std::vector<Settings> raises{
      {3'419'999, 0.575, 34}, {3'898'798, 0.600, 38}, {4'444'629, 0.625, 42},
      {5'066'877, 0.650, 46}, {5'776'239, 0.675, 50}, {6'584'912, 0.700, 54},
      {7'506'799, 0.725, 58}, {8'557'750, 0.750, 60},  // from 58 frames a second to 60
      {9'755'835, 0.760, 60},                          // from quality 0.75 to 0.76
  };
  const auto& changes = stream.harness.adaptiveChanges;
  ASSERT_EQ(changes.size(), 1 + raises.size());
  for (std::size_t i = 0; i < raises.size(); ++i) {
    SCOPED_TRACE(i);
    expectSettings(changes[1 + i].current, raises[i]);
  }
}

TEST(RemoteFrameStreamServerAdaptiveTest, WhatMakesAWindowCongested) {
  struct Case {
    std::string name;
    int clients;
    // Runs the second window; the first closes with the first frame.
    std::function<void(Stream&)> window;
    bool congested;
  };
  const std::vector<Case> cases{
      {"every frame sent to one client", 1, [](Stream& s) { s.window(false); }, false},
      {"no client: nothing sent", 0, [](Stream& s) { s.window(false); }, true},
      {"two clients: every frame counts twice", 2, [](Stream& s) { s.window(false); }, false},
      {"one client's last frame still waiting", 1, [](Stream& s) { s.window(true); }, true},
      {"two clients, one dropping a frame though most were sent", 2,
       [](Stream& s) {
         s.phones[1]->connection->holdSends();
         for (int i = 0; i < 4; ++i) s.frameAt(s.now() + 0.25);
         s.phones[1]->connection->releaseSends();
         s.harness.run();
       },
       true},
      // The host's own load, not the client's link.
      {"every frame sent, but the encoder skipped one while busy", 1, [](Stream& s) { s.windowWithAnEncoderDrop(); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream;
    std::vector<FakePhone> phones;
    phones.reserve(2);
    for (int i = 0; i < c.clients; ++i) {
      const std::string n = std::to_string(i + 1);
      phones.push_back(
          stream.harness.connectAuthenticated(stream.harness.pair("DEVICE-" + n, "PHONE-" + n, "Phone " + n),
                                              "192.168.1.2" + n + ":50000"));
    }
    for (auto& phone : phones) stream.phones.push_back(&phone);
    stream.frameAt(stream.now());
    const std::size_t before = stream.harness.adaptiveChanges.size();
    c.window(stream);
    ASSERT_EQ(stream.harness.adaptiveChanges.size(), before + (c.congested ? 1 : 0));
    if (c.congested) {
      EXPECT_TRUE(std::holds_alternative<Change::Congestion>(stream.harness.adaptiveChanges.back().reason));
    }
  }
}

// A congested window says why: where frames met a waiting one, and how long the send before them
// had been under way, which tells a phone that fell behind from frames that came too close.
TEST(RemoteFrameStreamServerAdaptiveTest, ACongestedWindowTellsWhereAndHowLongTheSendsTook) {
  Stream stream;
  auto ada = stream.harness.connectAuthenticated(stream.harness.pair("DEVICE-1", "PHONE-1", "Ada"));
  auto bob = stream.harness.connectAuthenticated(stream.harness.pair("DEVICE-2", "PHONE-2", "Bob"),
                                                 "192.168.1.22:50000");
  stream.frameAt(stream.now());
  bob.connection->holdSends();
  // Sent at +0.25 and under way from then on; +0.5 waits; +0.75 and the key frame at +1 meet it.
  for (int i = 0; i < 4; ++i) stream.frameAt(stream.now() + 0.25);
  ASSERT_EQ(stream.harness.adaptiveChanges.size(), 1u);
  auto* congestion = std::get_if<Change::Congestion>(&stream.harness.adaptiveChanges[0].reason);
  ASSERT_TRUE(congestion);
  EXPECT_EQ(congestion->droppedFrames, 2);
  EXPECT_EQ(congestion->congestedConnections, 1);
  EXPECT_NEAR(congestion->longestSendMilliseconds, 750, 1e-6);
  EXPECT_EQ(congestion->readyConnections, 2);
  bob.connection->releaseSends();
  stream.harness.run();
}

// Frames the encoder skips while busy are the host's own load, not the clients' links: however
// many, they lower nothing, but neither does such a window count towards a raise.
TEST(RemoteFrameStreamServerAdaptiveTest, SkippedFramesNeitherLowerNorRaise) {
  struct Case {
    std::string name;
    int skippedPerWindow;
    std::size_t changes;
    bool lowered;
  };
  const std::vector<Case> cases{
      {"one skipped frame a second", 1, 0, false},
      {"three skipped frames a second", 3, 0, false},
      {"a fifth of the frames skipped", 15, 0, false},
      {"none skipped: the fourth clean window raises", 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream;
    auto phone = stream.harness.connectAuthenticated(stream.harness.pair("DEVICE-1", "PHONE-1", "Ada"));
    stream.phones.push_back(&phone);
    stream.frameAt(stream.now());
    for (int window = 0; window < 5; ++window) stream.busyWindow(c.skippedPerWindow);
    const auto& changes = stream.harness.adaptiveChanges;
    ASSERT_EQ(changes.size(), c.changes);
    for (const auto& change : changes) {
      EXPECT_EQ(std::holds_alternative<Change::Congestion>(change.reason), c.lowered);
    }
  }
}

TEST(RemoteFrameStreamServerAdaptiveTest, DiagnosticsComeOnceASecondWithTheWindowsFigures) {
  Stream stream;
  auto phone = stream.harness.connectAuthenticated(stream.harness.pair("DEVICE-1", "PHONE-1", "Ada"));
  phone.newPackets();

  // Eight frames a second for a little over three seconds; the first closes a window at once.
  std::vector<double> arrivals;
  std::vector<RemoteStreamDiagnosticsMessage> messages;
  for (int i = 1; i <= 25; ++i) {
    LiveCaptureFrame frame = capturedFrame();
    frame.timing = LiveCaptureFrameTiming{1, 0.5, 2, 4, true};
    stream.frameAt(10 + i * 0.125, frame);
    for (const auto& message : diagnosticsIn(phone.newPackets())) {
      arrivals.push_back(stream.now());
      messages.push_back(message);
    }
  }
  EXPECT_EQ(arrivals, (std::vector<double>{10.125, 11.125, 12.125, 13.125}));

  // The second window: eight frames in one second, each of 21 bytes.
  ASSERT_EQ(messages.size(), 4u);
  RemoteStreamDiagnosticsMessage expected;
  expected.captureWidth = 64;
  expected.captureHeight = 48;
  expected.encodedWidth = 64;
  expected.encodedHeight = 48;
  expected.captureFPS = 8;
  expected.encodedFPS = 8;
  expected.sentFPS = 8;
  expected.bitrateMbps = 8 * 21 * 8 / 1e6;
  expected.configuredBitrateMbps = 12;
  expected.targetFPS = 60;
  expected.videoQuality = 0.72;
  expected.droppedFrames = 0;
  expected.backpressureKeyFrames = 0;
  expected.keyFrameInterval = 120;
  expected.codec = "H.264";
  expected.capturePrepMS = 4;
  expected.cgImageMS = 1;
  expected.cropMS = 0.5;
  expected.materializeMS = 2;
  expected.directFramePercent = 100;
  EXPECT_EQ(messages[1], expected);

  // A window whose only frames are recovery's re-encodes: nothing was captured, and the capture
  // figures are 0 rather than a division by zero.
  stream.harness.scheduler.advanceTo(13.5);
  phone.sendSealed(frametest::controlEnvelope(RemoteControlMessage::Kind::requestKeyFrame));
  stream.harness.run();
  for (int i = 0; i < 2; ++i) {
    stream.harness.videoCodec->failNextEncode();
    stream.harness.scheduler.advanceBy(RemoteFrameStreamServer::kKeyFrameRecoveryIntervalSeconds);
  }
  stream.harness.scheduler.advanceBy(RemoteFrameStreamServer::kKeyFrameRecoveryIntervalSeconds);
  auto recovered = diagnosticsIn(phone.newPackets());
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].captureFPS, 0);
  EXPECT_EQ(recovered[0].capturePrepMS, 0);
  EXPECT_EQ(recovered[0].cgImageMS, 0);
  EXPECT_EQ(recovered[0].cropMS, 0);
  EXPECT_EQ(recovered[0].materializeMS, 0);
  EXPECT_EQ(recovered[0].directFramePercent, 0);
  EXPECT_NEAR(recovered[0].encodedFPS, 1 / 1.275, 1e-9);
  EXPECT_EQ(recovered[0].backpressureKeyFrames, 3);
  EXPECT_EQ(recovered[0].captureWidth, 64);  // the sizes outlive their window
}

TEST(RemoteFrameStreamServerAdaptiveTest, EncoderDropsAreCountedInTheDiagnosticsButLowerNothing) {
  Stream stream;
  auto phone = stream.harness.connectAuthenticated(stream.harness.pair("DEVICE-1", "PHONE-1", "Ada"));
  // The first window closes with the stream's first frame, which opened the codec: a frame
  // skipped meanwhile is reported but does not make the window congested.
  stream.harness.server->submitFrame(capturedFrame(), true, true);
  stream.harness.server->submitFrame(capturedFrame(), true, true);
  stream.harness.run();
  auto messages = diagnosticsIn(phone.newPackets());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].droppedFrames, 1);
  EXPECT_TRUE(stream.harness.adaptiveChanges.empty());

  stream.windowWithAnEncoderDrop();
  messages = diagnosticsIn(phone.newPackets());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].droppedFrames, 1);
  EXPECT_EQ(messages[0].sentFPS, messages[0].encodedFPS);
  EXPECT_EQ(messages[0].targetFPS, 60);
  EXPECT_TRUE(stream.harness.adaptiveChanges.empty());

  // The next window counts only its own.
  stream.frameAt(stream.now() + 1);
  messages = diagnosticsIn(phone.newPackets());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].droppedFrames, 0);
}

TEST(RemoteFrameStreamServerAdaptiveTest, ACongestedWindowsDiagnosticsShowTheLoweredSettings) {
  Stream stream;
  auto phone = stream.harness.connectAuthenticated(stream.harness.pair("DEVICE-1", "PHONE-1", "Ada"));
  stream.phones.push_back(&phone);
  stream.frameAt(stream.now());
  stream.window(true);
  auto messages = diagnosticsIn(phone.newPackets());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].configuredBitrateMbps, 8.64);
  EXPECT_EQ(messages[1].targetFPS, 49);
  EXPECT_NEAR(messages[1].videoQuality, 0.66, 1e-9);
  ASSERT_EQ(stream.harness.adaptiveChanges.size(), 1u);
}

}  // namespace
}  // namespace quillmere
