// Feeds arbitrary client bytes to the real stream server over an in-memory connection on virtual
// time: length headers, clear and sealed bodies, envelope and control decoding, authentication,
// pairing and the ends of a connection.
//
// Input layout:
//   byte 0, setup:
//     bit 0     authenticate first with the fixed pairing, so that later bodies can be sealed
//     bits 1-2  the client's endpoint: a private address, loopback, a public address, none
//     bit 3     publish state before the client comes, so that authentication replays it
//     bits 4-5  the end: the client closes its side; a receive error; 11 s of silence; the host quits
//     bit 6     answer a pairing request (which closes the connection) instead of leaving it waiting
//   then frames until the input ends, each starting with an operation byte (low 2 bits):
//     0  raw: 4 header bytes taken as they are, then as much of the announced body as remains
//     1  sealed: 2-byte big-endian length L, L bytes sealed under the next sequence number
//     2  sealed out of order: 1-byte sequence number, 2-byte length L, L bytes sealed under it
//     3  clear: 2-byte length L, L bytes with a correct header
//   Sealed operations before a session exists send their bytes in clear.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/SystemLog.h"
#include "base/VirtualScheduler.h"
#include "streaming/RemoteFrameStreamServer.h"
#include "support/FakeH264Encoder.h"
#include "support/FakeStreamTransport.h"
#include "support/TestPhone.h"
#include "support/TestPhoneCrypto.h"
#include "support/TestPhoneWire.h"

namespace quillmere {
namespace {

constexpr std::string_view kPairID = "9B1DEB4D-3B7D-4BAD-9BDD-2B0D7B3DCB6D";
constexpr std::string_view kPeerDeviceID = "PHONE-FUZZ";
constexpr std::string_view kSharedSecret = "c2hhcmVkLXNlY3JldC1vZi10aGUtZnV6ei1waG9uZQ";

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return offset_ >= size_; }
  std::uint8_t byte() { return empty() ? 0 : data_[offset_++]; }
  std::uint16_t u16() {
    std::uint16_t high = byte();
    return static_cast<std::uint16_t>((high << 8) | byte());
  }
  ByteView take(std::size_t count) {
    count = std::min(count, size_ - std::min(offset_, size_));
    ByteView bytes(data_ + offset_, count);
    offset_ += count;
    return bytes;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

PairedDevice fixedDevice() {
  PairedDevice device;
  device.id = std::string(kPairID);
  device.peerDeviceID = std::string(kPeerDeviceID);
  device.displayName = "Fuzz Phone";
  device.kind = QuillmereDeviceKind::iPhone;
  device.symbolName = "iphone";
  device.sharedSecret = std::string(kSharedSecret);
  device.pairedAt = Date{1735689600.0};
  return device;
}

std::optional<std::string> endpointFor(int choice) {
  switch (choice) {
    case 0:
      return "192.168.1.20:50512";
    case 1:
      return "127.0.0.1:40000";
    case 2:
      return "8.8.8.8:443";
    default:
      return std::nullopt;
  }
}

void publishState(RemoteFrameStreamServer& server) {
  server.publish(RemoteHostSessionStatusMessage{true, false, false, "Locked"});
  server.publish(RemoteClipboardMessage{RemoteClipboardMessage::ContentKind::plainText, "clip", 3});
  RemoteFocusedInputMessage focused;
  focused.windowID = 7;
  server.publish(focused);
}

void runOne(Reader& input) {
  const std::uint8_t setup = input.byte();
  const bool authenticateFirst = setup & 0x01;
  const int endpointChoice = (setup >> 1) & 0x03;
  const bool publishFirst = setup & 0x08;
  const int ending = (setup >> 4) & 0x03;
  const bool answerPairing = setup & 0x40;

  VirtualScheduler scheduler;
  std::shared_ptr<Executor> queue = scheduler.makeQueue("com.tarbowick.Quillmere.frame-server");
  std::shared_ptr<Executor> encoderQueue = scheduler.makeQueue("com.tarbowick.Quillmere.video-encoder");
  FakeStreamTransport transport(queue);

  RemoteFrameStreamServer::Configuration configuration;
  configuration.bundleIdentifier = "com.tarbowick.Quillmere";
  configuration.hostInfo = [] {
    HostInfoInputs inputs;
    inputs.localizedName = "Fuzz Host";
    inputs.hostName = "fuzz.local";
    return inputs;
  };
  // No frames are captured here; a stand-in codec keeps each run cheap and on virtual time.
  configuration.makeVideoCodec = [] { return std::make_unique<FakeH264Encoder>(); };
  configuration.videoEncoderQueue = encoderQueue;
  int connectionCount = 0;
  configuration.makeConnectionID = [&connectionCount] { return "connection-" + std::to_string(++connectionCount); };
  configuration.blockingWait = [&scheduler](const std::function<bool()>& isDone, double timeout) {
    scheduler.runUntilIdle();
    const double end = scheduler.clock().steadySeconds() + timeout;
    while (!isDone() && scheduler.clock().steadySeconds() < end) scheduler.advanceBy(0.05);
  };
  auto server = RemoteFrameStreamServer::create(queue, transport, scheduler.clock(), configuration);

  const PairedDevice device = fixedDevice();
  RemoteFrameStreamServer::Handlers handlers;
  handlers.statusHandler = [](const FrameServerStatus&) {};
  handlers.controlHandler = [](const std::string&, const RemoteControlMessage&,
                               RemoteFrameStreamServer::ControlCompletion done) { done(); };
  handlers.clipboardHandler = [](const RemoteClipboardMessage&, RemoteFrameStreamServer::ClipboardCompletion done) {
    done();
  };
  handlers.unlockHandler = [](const RemoteUnlockRequestMessage&, RemoteFrameStreamServer::MessageCompletion) {};
  std::weak_ptr<RemoteFrameStreamServer> weakServer = server;
  handlers.pairingRequestHandler = [weakServer, answerPairing](const std::string& id, const PairingRequest&,
                                                               const std::optional<std::string>&,
                                                               RemoteFrameStreamServer::MessageCompletion) {
    if (!answerPairing) return;
    PairingResponse response;
    response.status = PairingResponse::Status::rejected;
    response.message = "No pairing offer is active.";
    if (auto self = weakServer.lock()) self->sendPairingResponse(id, response);
  };
  handlers.authRequestHandler = [device](const PairingAuthRequest& request, const std::optional<std::string>&,
                                         RemoteFrameStreamServer::AuthRequestCompletion answer) {
    const bool matches = request.pairID == device.id && request.peerDeviceID == device.peerDeviceID &&
                         request.proof == TestPhoneCrypto::authRequestProof(device.sharedSecret, request.pairID,
                                                                            request.peerDeviceID, request.nonce,
                                                                            request.serverNonce);
    answer(matches ? std::optional(device) : std::nullopt);
  };
  handlers.connectionAuthenticatedHandler = [](const std::string&, const PairedDevice&,
                                               const std::optional<std::string>&) {};
  handlers.connectionClosedHandler = [](const std::string&, const std::optional<PairedDevice>&,
                                        const std::optional<std::string>&) {};
  handlers.adaptiveStreamSettingsChangedHandler = [](const RemoteAdaptiveStreamSettingsChange&) {};
  server->start(handlers);
  server->setPushHandlers([](const PairedDevice&, const RemotePushRegistrationMessage&,
                             RemoteFrameStreamServer::MessageCompletion) {},
                          [](const std::string&, const std::string&, RemoteFrameStreamServer::MessageCompletion) {});
  if (publishFirst) publishState(*server);
  scheduler.runUntilIdle();

  auto listener = transport.lastListener();
  if (!listener) return;
  auto connection = listener->connect(endpointFor(endpointChoice));
  scheduler.runUntilIdle();

  TestPhone phone(LocalDeviceIdentity{std::string(kPeerDeviceID), "Fuzz Phone", QuillmereDeviceKind::iPhone, "iphone"});
  phone.adoptPairing(std::string(kPairID), std::string(kSharedSecret));
  TestPhoneWire wire;
  wire.append(connection->takeReceived());
  if (authenticateFirst) {
    if (auto challengePacket = wire.next(nullptr); challengePacket && challengePacket->kind == 14) {
      if (auto challenge = decodeJson<PairingAuthChallenge>(challengePacket->text())) {
        connection->write(TestPhoneWire::frame(TestPhone::envelopeBody(phone.authRequest(challenge->serverNonce))));
        scheduler.runUntilIdle();
        wire.append(connection->takeReceived());
        auto status = wire.next(nullptr);
        if (status && status->kind == 12 && status->text() == R"({"status":"accepted"})") phone.beginSession();
      }
    }
  }

  while (!input.empty()) {
    const std::uint8_t operation = input.byte() & 0x03;
    TestPhoneCrypto* session = phone.session();
    switch (operation) {
      case 0: {
        ByteView header = input.take(4);
        Bytes frame(header.begin(), header.end());
        if (header.size() == 4) {
          const std::uint32_t announced = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
          ByteView body = input.take(announced);
          frame.insert(frame.end(), body.begin(), body.end());
        }
        connection->write(frame);
        break;
      }
      case 1: {
        ByteView plaintext = input.take(input.u16());
        connection->write(session ? TestPhoneWire::frame(session->seal(plaintext)) : TestPhoneWire::frame(plaintext));
        break;
      }
      case 2: {
        const std::uint8_t sequence = input.byte();
        ByteView plaintext = input.take(input.u16());
        connection->write(session ? TestPhoneWire::frame(session->sealAt(sequence, plaintext))
                                  : TestPhoneWire::frame(plaintext));
        break;
      }
      default:
        connection->write(TestPhoneWire::frame(input.take(input.u16())));
        break;
    }
    scheduler.runUntilIdle();
    connection->takeReceived();
  }

  switch (ending) {
    case 0:
      connection->finishWriting();
      break;
    case 1:
      connection->failReceive(cancelledError());
      break;
    case 2:
      scheduler.advanceBy(RemoteFrameStreamServer::kFirstMessageTimeoutSeconds + 1);
      break;
    default:
      server->stop("The Mac host is quitting.", true);
      break;
  }
  scheduler.runUntilIdle();
  server->stop(std::nullopt, true);
  scheduler.advanceBy(RemoteFrameStreamServer::kFinalPacketFallbackSeconds + 0.1);
  connection->takeReceived();
  server.reset();
  scheduler.runUntilIdle();
}

}  // namespace
}  // namespace quillmere

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The server's log lines would drown the fuzzer's own output.
  quillmere::setSystemLogSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::Reader input(data, size);
  quillmere::runOne(input);
  return 0;
}
