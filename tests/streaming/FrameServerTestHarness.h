/*
 * Runs a whole stream server inside one test, with time that moves only when the test moves it. A
 * test settles the configuration, calls startServer and connects phones, then calls run after each
 * step that queues work. What the phones send comes back out through the lambdas of handlers,
 * which append to public vectors the test reads. The hold flags keep an answer from being given,
 * so the state in between can be examined. The callbacks point back to the harness, so it must
 * outlive their use.
 */
#pragma once

// A stream server on the fake transport and virtual time, with handlers that record what they
// are given, and phones that talk to it over the fake connections.

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/Json.h"
#include "base/QueueLabels.h"
#include "base/SystemLog.h"
#include "base/VirtualScheduler.h"
#include "protocol/RemoteClientEnvelope.h"
#include "protocol/RemoteControlMessage.h"
#include "streaming/RemoteFrameStreamServer.h"
#include "support/FakeH264Encoder.h"
#include "support/FakeStreamTransport.h"
#include "support/TestPhone.h"
#include "support/TestPhoneCrypto.h"
#include "support/TestPhoneWire.h"
#include "support/TransportPhone.h"

namespace quillmere::frametest {

inline PairedDevice makePairedDevice(std::string id, std::string peerDeviceID, std::string displayName,
                                     std::string sharedSecret) {
  PairedDevice device;
  device.id = std::move(id);
  device.peerDeviceID = std::move(peerDeviceID);
  device.displayName = std::move(displayName);
  device.kind = QuillmereDeviceKind::iPhone;
  device.symbolName = "iphone";
  device.sharedSecret = std::move(sharedSecret);
  device.pairedAt = Date{1735689600.0};
  return device;
}

// The connection ids the harness's server hands out, in order: UUID-shaped, so log lines look real.
inline std::string connectionID(int index) {
  // The fixed part is 24 characters and the index fills 12 digits, 36 in all plus the terminator,
  // so 40 is enough. Index 7 ends in 000000000007.
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", index);
  return text;
}

inline std::string bodyOf(const RemoteClientEnvelope& envelope) {
  auto text = encodeJson(envelope);
  return text ? *text : std::string();
}

inline std::string controlEnvelope(RemoteControlMessage::Kind kind) {
  RemoteClientEnvelope envelope;
  envelope.kind = RemoteClientEnvelope::Kind::control;
  RemoteControlMessage control;
  control.kind = kind;
  envelope.control = control;
  return bodyOf(envelope);
}

inline std::string bareControl(const RemoteControlMessage& control) {
  auto text = encodeJson(control);
  return text ? *text : std::string();
}

// The kinds of packets as a phone read them; -1 for one it could not open.
inline std::vector<int> kindsOf(const std::vector<HostPacket>& packets) {
  std::vector<int> kinds;
  for (const auto& packet : packets) kinds.push_back(packet.readable ? packet.kind : -1);
  return kinds;
}

// deviceID is empty when the server reports no device for the closed connection. The defaulted
// equality lets tests compare whole lists of reports.
struct ClosedReport {
  std::string id;
  std::optional<std::string> deviceID;
  std::optional<std::string> reason;
  bool operator==(const ClosedReport&) const = default;
};

using Closed = std::vector<ClosedReport>;

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ClosedReport; without it a failed comparison would print raw bytes.
inline void PrintTo(const ClosedReport& report, std::ostream* out) {
  *out << "{" << report.id << ", " << report.deviceID.value_or("-") << ", " << report.reason.value_or("(none)") << "}";
}

class FrameServerHarness;

// One phone on one fake connection, with the connection's name.
class FakePhone : public test::TransportPhone {
 public:
  FakePhone(FrameServerHarness& harness, std::shared_ptr<FakeTransportConnection> connection, std::string id,
            TestPhone phone)
      : TransportPhone(std::move(connection), std::move(phone)), harness_(&harness), id(std::move(id)) {}

  FrameServerHarness* harness_;
  std::string id;
};

class FrameServerHarness {
 public:
  FrameServerHarness() {
    // Keeps the sink it replaces, for the destructor to put back. Each line is copied because the
    // view may not outlive the call.
    previousSink_ = setSystemLogSink([this](std::string_view line) {
      std::lock_guard lock(logMutex_);
      logLines_.emplace_back(line);
    });
    configuration.bundleIdentifier = "com.tarbowick.Quillmere";
    // Looks the port up on each call, so a test can still change developmentStreamPort after the
    // configuration is passed on.
    configuration.developmentStreamPort = [this] { return developmentStreamPort; };
    configuration.hostInfo = [] {
      HostInfoInputs inputs;
      inputs.localizedName = "Studio";
      inputs.hostName = "studio.local";
      inputs.modelIdentifier = "Mac15,3";
      return inputs;
    };
    // Counts up before use, so the first connection gets index 1 and connect can read the count to
    // learn the latest id.
    configuration.makeConnectionID = [this] { return connectionID(++connectionCount_); };
    // Waits by running the scheduler itself, since nothing else would move the virtual clock.
    // Ready work goes first, then time moves in 50 ms steps until isDone holds or the timeout has
    // passed: a timeout of 0.2 seconds takes about four steps.
    configuration.blockingWait = [this](const std::function<bool()>& isDone, double timeout) {
      scheduler.runUntilIdle();
      double end = scheduler.clock().steadySeconds() + timeout;
      while (!isDone() && scheduler.clock().steadySeconds() < end) scheduler.advanceBy(0.05);
    };
    configuration.makeVideoCodec = [this] {
      auto codec = std::make_unique<FakeH264Encoder>();
      // Taken before ownership passes to the caller. When the server makes another codec, the
      // pointer moves to the new one.
      videoCodec = codec.get();
      return codec;
    };
    configuration.videoEncoderQueue = encoderQueue;
  }
  ~FrameServerHarness() { setSystemLogSink(std::move(previousSink_)); }
  // The log sink and the configuration's lambdas hold this harness's address, so a copy would
  // share callbacks that fill the first one.
  FrameServerHarness(const FrameServerHarness&) = delete;
  FrameServerHarness& operator=(const FrameServerHarness&) = delete;

  RemoteFrameStreamServer::Handlers handlers() {
    RemoteFrameStreamServer::Handlers h;
    h.statusHandler = [this](const FrameServerStatus& status) { statuses.push_back(status); };
    h.controlHandler = [this](const std::string&, const RemoteControlMessage& message,
                              RemoteFrameStreamServer::ControlCompletion done) {
      controls.push_back(message);
      done();
    };
    h.clipboardHandler = [this](const RemoteClipboardMessage& message,
                                RemoteFrameStreamServer::ClipboardCompletion done) {
      clipboards.push_back(message);
      if (holdClipboardAnswers) {
        // The completion stays uncalled until the test calls it from here, which keeps the
        // clipboard message unfinished meanwhile.
        clipboardAnswers.push_back(std::move(done));
      } else {
        done();
      }
    };
    h.unlockHandler = [this](const RemoteUnlockRequestMessage& message, RemoteFrameStreamServer::MessageCompletion) {
      unlocks.push_back(message);
    };
    h.pairingRequestHandler = [this](const std::string& id, const PairingRequest& request,
                                     const std::optional<std::string>& endpoint,
                                     RemoteFrameStreamServer::MessageCompletion) {
      pairingRequests.push_back({id, request, endpoint});
    };
    h.authRequestHandler = [this](const PairingAuthRequest& request, const std::optional<std::string>& endpoint,
                                  RemoteFrameStreamServer::AuthRequestCompletion answer) {
      authRequests.push_back({request, endpoint});
      if (holdAuthAnswers) {
        // Returns before deviceFor is consulted, so the test decides both when to answer and with
        // which device, or none.
        authAnswers.push_back(std::move(answer));
        return;
      }
      answer(deviceFor(request));
    };
    h.connectionAuthenticatedHandler = [this](const std::string& id, const PairedDevice& device,
                                              const std::optional<std::string>& endpoint) {
      authenticatedReports.push_back({id, device.id, endpoint});
    };
    h.connectionClosedHandler = [this](const std::string& id, const std::optional<PairedDevice>& device,
                                       const std::optional<std::string>& reason) {
      closed.push_back({id, device ? std::optional(device->id) : std::nullopt, reason});
    };
    h.adaptiveStreamSettingsChangedHandler = [this](const RemoteAdaptiveStreamSettingsChange& change) {
      adaptiveChanges.push_back(change);
    };
    return h;
  }

  // The pairing manager's part: the stored, non-revoked device whose secret keys the proof.
  std::optional<PairedDevice> deviceFor(const PairingAuthRequest& request) const {
    auto found = pairedDevices.find(request.pairID);
    if (found == pairedDevices.end() || found->second.isRevoked) return std::nullopt;
    const PairedDevice& device = found->second;
    // Recomputes the proof with the stored secret over the fields of the request, so a changed
    // field or another secret gives no match.
    auto expected = TestPhoneCrypto::authRequestProof(device.sharedSecret, request.pairID, request.peerDeviceID,
                                                      request.nonce, request.serverNonce);
    // The peer id is also compared with the stored one, so a proof made with the right secret but
    // under a different peer id is still refused.
    if (request.proof != expected || request.peerDeviceID != device.peerDeviceID) return std::nullopt;
    return device;
  }

  // Does nothing when a server exists, so a test can create one, work on it and then call
  // startServer. Changes to configuration belong before the first call.
  void makeServer() {
    if (!server) server = RemoteFrameStreamServer::create(queue, transport, scheduler.clock(), configuration);
  }

  void startServer() {
    makeServer();
    server->start(handlers());
    server->setPushHandlers(
        [this](const PairedDevice& device, const RemotePushRegistrationMessage& message,
               RemoteFrameStreamServer::MessageCompletion) {
          pushRegistrations.push_back({device.id, message});
        },
        [this](const std::string& id, const std::string& token, RemoteFrameStreamServer::MessageCompletion) {
          handoffResolves.push_back({id, token});
        });
    scheduler.runUntilIdle();
  }

  void run() { scheduler.runUntilIdle(); }

  // A phone connects (and receives its challenge). The phone's identity id is its peer device id.
  FakePhone connect(std::string endpoint = "192.168.1.20:50512", std::string peerDeviceID = "PHONE-1") {
    auto listener = transport.lastListener();
    EXPECT_TRUE(listener);
    auto connection = listener->connect(std::move(endpoint));
    run();
    LocalDeviceIdentity identity{peerDeviceID, "Phone " + peerDeviceID, QuillmereDeviceKind::iPhone, "iphone"};
    // The count is read after run, once the new connection has its id, so phones must connect one
    // at a time for each to get its own.
    FakePhone phone(*this, connection, connectionID(connectionCount_), TestPhone(identity));
    phone.newPackets();
    return phone;
  }

  // Registers a paired device that the auth handler will accept.
  PairedDevice pair(const std::string& deviceID, const std::string& peerDeviceID, const std::string& name) {
    PairedDevice device = makePairedDevice(deviceID, peerDeviceID, name, "secret-of-" + deviceID);
    // The map and the caller hold separate copies, so revoking a device for later requests means
    // changing the entry here. Pairing the same id again replaces it.
    pairedDevices[deviceID] = device;
    return device;
  }

  // Connects and authenticates a phone of a paired device; the phone then holds its session.
  FakePhone connectAuthenticated(const PairedDevice& device, std::string endpoint = "192.168.1.20:50512") {
    FakePhone phone = connect(std::move(endpoint), device.peerDeviceID);
    // Must come before authRequestBody, whose proof needs the shared secret.
    phone.phone.adoptPairing(device.id, device.sharedSecret);
    phone.send(phone.authRequestBody());
    run();
    auto packets = phone.newPackets();
    // With holdAuthAnswers set, or a device missing from pairedDevices, no session comes and this
    // records a failure, though the test goes on with the returned phone.
    EXPECT_TRUE(!packets.empty() && packets[0].kind == 12 && phone.phone.session()) << "not authenticated";
    return phone;
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMutex_);
    return logLines_;
  }

  // Looks through the whole list instead of stopping at the first match, so a second report for
  // one connection is caught.
  std::optional<ClosedReport> closedReportFor(const std::string& id) const {
    std::optional<ClosedReport> found;
    for (const auto& report : closed) {
      if (report.id == id) {
        EXPECT_FALSE(found) << "reported closed twice: " << id;
        found = report;
      }
    }
    return found;
  }

  // Declared first because the queues are made from it and the transport from a queue; members are
  // initialised in declaration order.
  VirtualScheduler scheduler;
  std::shared_ptr<Executor> queue = scheduler.makeQueue(queue_labels::frameServer);
  std::shared_ptr<Executor> encoderQueue = scheduler.makeQueue(queue_labels::videoEncoder);
  FakeStreamTransport transport{queue};
  RemoteFrameStreamServer::Configuration configuration;
  std::int64_t developmentStreamPort = 0;
  std::shared_ptr<RemoteFrameStreamServer> server;
  // The codec behind the server's video encoder, owned by the encoder.
  FakeH264Encoder* videoCodec = nullptr;

  std::map<std::string, PairedDevice> pairedDevices;
  bool holdAuthAnswers = false;
  std::vector<RemoteFrameStreamServer::AuthRequestCompletion> authAnswers;
  bool holdClipboardAnswers = false;
  std::vector<RemoteFrameStreamServer::ClipboardCompletion> clipboardAnswers;

  struct PairingRequestReport {
    std::string id;
    PairingRequest request;
    std::optional<std::string> endpoint;
  };
  struct AuthRequestReport {
    PairingAuthRequest request;
    std::optional<std::string> endpoint;
  };
  struct AuthenticatedReport {
    std::string id;
    std::string deviceID;
    std::optional<std::string> endpoint;
  };
  struct PushRegistrationReport {
    std::string deviceID;
    RemotePushRegistrationMessage message;
  };
  struct HandoffResolveReport {
    std::string id;
    std::string token;
  };

  // These lists fill in order of arrival and without a lock, so read them only from the thread
  // that runs the scheduler.
  std::vector<FrameServerStatus> statuses;
  std::vector<RemoteControlMessage> controls;
  std::vector<RemoteClipboardMessage> clipboards;
  std::vector<RemoteUnlockRequestMessage> unlocks;
  std::vector<PairingRequestReport> pairingRequests;
  std::vector<AuthRequestReport> authRequests;
  std::vector<AuthenticatedReport> authenticatedReports;
  std::vector<ClosedReport> closed;
  std::vector<RemoteAdaptiveStreamSettingsChange> adaptiveChanges;
  std::vector<PushRegistrationReport> pushRegistrations;
  std::vector<HandoffResolveReport> handoffResolves;

 private:
  int connectionCount_ = 0;
  SystemLogSink previousSink_;
  // Guards logLines_, which the sink appends to and logLines copies out.
  std::mutex logMutex_;
  std::vector<std::string> logLines_;
};

}  // namespace quillmere::frametest
