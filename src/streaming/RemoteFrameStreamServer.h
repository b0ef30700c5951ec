#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/Bytes.h"
#include "base/Clock.h"
#include "base/Executor.h"
#include "base/Image.h"
#include "base/Uuid.h"
#include "pairing/RemoteSessionCryptoBox.h"
#include "protocol/DeveloperActivityEvent.h"
#include "protocol/DeviceControlMessages.h"
#include "protocol/FocusedInputMessages.h"
#include "protocol/HandoffRecords.h"
#include "protocol/HostStateMessages.h"
#include "protocol/InstalledAppMessages.h"
#include "protocol/MenuMessages.h"
#include "protocol/PairingRecords.h"
#include "protocol/RemoteClipboardMessage.h"
#include "protocol/UnlockMessages.h"
#include "protocol/WindowListMessages.h"
#include "streaming/ConnectionIntake.h"
#include "streaming/ConnectionLimits.h"
#include "streaming/ConnectionOutbox.h"
#include "streaming/FrameAdmission.h"
#include "streaming/FrameServerStatus.h"
#include "streaming/RemoteAdaptiveStreamSettings.h"
#include "streaming/RemotePackets.h"
#include "streaming/StreamTransport.h"
#include "streaming/UnauthenticatedBodyQueue.h"
#include "video/H264Encoder.h"
#include "video/LiveCaptureFrame.h"
#include "video/RemoteVideoEncoder.h"

namespace quillmere {

// Only the intake and the control handlers read these; declared here so that the server's many
// readers are not recompiled with every control kind.
struct RemoteClientEnvelope;
struct RemoteControlMessage;

// The host's one network endpoint for clients: it listens, challenges and authenticates every
// connection, carries every message in both directions, publishes the host's state to the
// authenticated clients and closes connections in order. It also owns the video encoder and
// streams the captured window to every authenticated client, each at its own pace, adapting bit
// rate, quality and frame rate to what the clients take.
//
// All state lives on one serial queue, except frame admission, which the capture asks from its
// own thread under a lock; every other public operation hops onto the queue and returns at once
// (except `stop` with wait). Handlers are called on the queue, one at a time. The queue never
// waits for another thread: the two handlers whose answer a connection needs before it goes on
// (authentication and clipboard) answer through a completion that may run on any thread, and
// only that one connection pauses its reading meanwhile.
class RemoteFrameStreamServer final : public std::enable_shared_from_this<RemoteFrameStreamServer> {
 public:
  static constexpr std::uint16_t kReleasePort = 58224;
  static constexpr std::uint16_t kDevelopmentDefaultPort = 58225;
  static constexpr std::uint32_t kMaximumClientFrameLength = 1'048'600;
  static constexpr double kFirstMessageTimeoutSeconds = 10.0;
  static constexpr double kListenerRetrySeconds = 2.0;
  static constexpr double kFinalPacketFallbackSeconds = 0.75;
  static constexpr double kStopWaitSeconds = 1.25;
  // How long `stop` with wait waits for the queue to run the stop at all. The queue never waits
  // for anyone, so this only bounds a quit behind unusually long queued work.
  static constexpr double kStopBodyWaitSeconds = 5.0;
  static constexpr double kKeyFrameRecoveryIntervalSeconds = 0.3;
  static constexpr int kMaximumKeyFrameRecoveryAttempts = 6;
  static constexpr double kBackpressureKeyFrameIntervalSeconds = 1.0;
  static constexpr double kDiagnosticsWindowSeconds = 1.0;

  // The settings a stream starts with: standard 12,000,000 bit/s, quality 0.72, 60 frames per
  // second; cellular 3,000,000 bit/s, 0.55, 30.
  static RemoteAdaptiveStreamSettings initialStreamSettings(bool cellular);
  // The range the adaptive settings stay in.
  static constexpr std::int64_t kMinimumBitRate = 600'000;
  static constexpr std::int64_t kMaximumBitRate = 20'000'000;
  static constexpr double kMinimumQuality = 0.3;
  static constexpr double kMaximumQuality = 0.76;
  static constexpr double kMinimumFrameRate = 12;
  static constexpr double kMaximumFrameRate = 60;

  // Takes the paired device that matches the request (or nothing); call it once, from any thread.
  // Dropping it uncalled counts as nothing.
  using AuthRequestCompletion = std::function<void(std::optional<PairedDevice>)>;
  // Tells the server a message handed to a handler no longer waits; from any thread, once. Until
  // then the message counts against what its connection may have waiting (above the bound the
  // server stops reading that connection). Dropping it uncalled counts as done.
  using MessageCompletion = std::function<void()>;
  // Tells the server the clipboard message has been handled; nothing else of that connection is
  // handed over or read until then.
  using ClipboardCompletion = MessageCompletion;
  // Tells the server a control message no longer waits: it was handled, or the lasting work it
  // started (typing a text) has finished or was dropped.
  using ControlCompletion = MessageCompletion;

  // The nine handlers of `start`, in its order. An absent handler drops its event.
  struct Handlers {
    std::function<void(const FrameServerStatus&)> statusHandler;
    std::function<void(const std::string& connectionID, const RemoteControlMessage&, ControlCompletion)> controlHandler;
    std::function<void(const RemoteClipboardMessage&, ClipboardCompletion)> clipboardHandler;
    std::function<void(const RemoteUnlockRequestMessage&, MessageCompletion)> unlockHandler;
    std::function<void(const std::string& connectionID, const PairingRequest&,
                       const std::optional<std::string>& endpoint, MessageCompletion)>
        pairingRequestHandler;
    std::function<void(const PairingAuthRequest&, const std::optional<std::string>& endpoint, AuthRequestCompletion)>
        authRequestHandler;
    std::function<void(const std::string& connectionID, const PairedDevice&,
                       const std::optional<std::string>& endpoint)>
        connectionAuthenticatedHandler;
    std::function<void(const std::string& connectionID, const std::optional<PairedDevice>&,
                       const std::optional<std::string>& reason)>
        connectionClosedHandler;
    std::function<void(const RemoteAdaptiveStreamSettingsChange&)> adaptiveStreamSettingsChangedHandler;

    bool allInstalled() const;
  };

  using PushRegistrationHandler =
      std::function<void(const PairedDevice&, const RemotePushRegistrationMessage&, MessageCompletion)>;
  using HandoffResolveHandler =
      std::function<void(const std::string& connectionID, const std::string& token, MessageCompletion)>;

  // Blocks the caller of `stop` with wait until `isDone` holds or the timeout has passed. Tests on
  // virtual time drive their scheduler here instead of blocking.
  using BlockingWait = std::function<void(const std::function<bool()>& isDone, double timeoutSeconds)>;

  struct Configuration {
    // A bundle identifier ending in ".dev" marks a development build (decided at creation).
    std::string bundleIdentifier;
    // The integer setting `developmentStreamPort`, 0 when absent; read at every listener start
    // and every status publication.
    std::function<std::int64_t()> developmentStreamPort;
    // The computer's names, model and handoff settings, read afresh at every authentication
    // (host info) and listener start (service name).
    std::function<HostInfoInputs()> hostInfo;
    // The one address to listen on; every address when empty.
    std::optional<std::string> bindAddress;
    // Names new connections; a random UUID when empty.
    UUIDSource makeConnectionID;
    // Empty: a condition wait on the calling thread.
    BlockingWait blockingWait;
    // The codec of the server's one video encoder; x264 when empty.
    std::function<std::unique_ptr<H264Encoder>()> makeVideoCodec;
    // The queue the video encoder works on; when empty the server makes its own thread for it.
    std::shared_ptr<Executor> videoEncoderQueue;
    // What one connection may cost.
    ConnectionLimits limits;
  };

  static std::shared_ptr<RemoteFrameStreamServer> create(std::shared_ptr<Executor> queue, StreamTransport& transport,
                                                         Clock& clock, Configuration configuration);
  ~RemoteFrameStreamServer();

  RemoteFrameStreamServer(const RemoteFrameStreamServer&) = delete;
  RemoteFrameStreamServer& operator=(const RemoteFrameStreamServer&) = delete;

  // Stores the handlers (replacing earlier ones) and starts listening.
  void start(Handlers handlers);
  void setPushHandlers(PushRegistrationHandler pushRegistrationHandler, HandoffResolveHandler handoffResolveHandler);
  // Closes the listener and every connection. With a message, authenticated clients get it as a
  // disconnect message first. With wait, returns once the queue has run the stop (at most 5 s)
  // and, when a message is given, the final packets have left or 1.25 s more have passed. Asked
  // for on the queue itself (from a handler), it returns at once and the stop runs after the work
  // under way.
  void stop(std::optional<std::string> message, bool wait);
  // Sends a disconnect message to every authenticated connection of the device (by `id` or
  // `peerDeviceID`), then closes them.
  void disconnectDevice(std::string pairedDeviceID, std::string message);
  // Answers a pairing request in clear, then closes that connection.
  void sendPairingResponse(std::string connectionID, PairingResponse response);

  void publishWallpaper(Image image);
  // Sends a record to every authenticated connection, as the packet kind of its type
  // (PacketKindOf). The latest packet of a replayed kind (kReplayedPacketKinds) is kept for the
  // connections that authenticate later.
  template <PacketRecord T>
  void publish(T message) {
    postWeak([message = std::move(message)](RemoteFrameStreamServer& self) { self.publishOnQueue(message); });
  }
  // Sent to each connection only when its icon for the group changed.
  void publishAppIcon(std::string appGroupID, Bytes pngData);
  // To that one connection, and only while it is authenticated.
  void publishHandoffTarget(RemoteHandoffTargetMessage message, std::string connectionID);

  // Asks the video encoder for a key frame.
  void requestKeyFrame();

  // Whether the capture may take the sample it has just been handed, against the stream's frame
  // rate. Any thread; decided under the admission lock, so it is cheap enough for every sample.
  bool admitFrame();
  // Hands one captured frame to the stream. Without `alreadyAdmitted` the frame is first put to
  // `admitFrame` and dropped when refused. `sendsMask` keeps the clients' window mask up to date.
  void submitFrame(LiveCaptureFrame frame, bool sendsMask, bool alreadyAdmitted);
  // Starts a new stream with the initial settings of a network profile: clients get a stream
  // reset, an empty mask and then a new format ahead of the first frame. Any thread; admission
  // follows the new profile before this returns. `released`, when given, runs on another thread
  // once neither the server nor the encoder holds a picture submitted before (see
  // RemoteVideoEncoder::reset), so that a new stream need not allocate its frames beside them.
  void resetStream(bool cellular, RemoteAdaptiveStreamSettingsChange::Reason reason,
                   std::function<void()> released = nullptr);

  // The listening port: 58224, or in a development build the `developmentStreamPort` setting
  // when it lies in 1025 to 65535, else 58225.
  std::uint16_t hostStreamPort() const;
  // "Quillmere <computer name>", with " (Dev)" in a development build.
  std::string serviceName() const;
  bool isDevelopmentBuild() const { return developmentBuild_; }

 private:
  struct CloseGroup;
  struct ConnectionCloseCompletion;
  class AuthAnswer;
  class MessageAnswer;

  RemoteFrameStreamServer(std::shared_ptr<Executor> queue, StreamTransport& transport, Clock& clock,
                          Configuration configuration);

  // Runs `body` on the queue with the server, holding it weakly or strongly for the hop.
  void postWeak(std::function<void(RemoteFrameStreamServer&)> body);
  void postStrong(std::function<void(RemoteFrameStreamServer&)> body);

  // Listener and status (RemoteFrameStreamServer.cpp).
  void startOnQueue(Handlers handlers);
  void listenerStateChanged(const TransportListener* source, TransportListenerState state,
                            const std::optional<TransportError>& error);
  void scheduleListenerRetry(const TransportError& error);
  std::string listenerFailureText(const TransportError& error) const;
  void acceptConnection(const TransportListener* source, std::shared_ptr<TransportConnection> connection);
  void connectionStateChanged(const std::string& id, TransportConnectionState state,
                              const std::optional<TransportError>& error);
  void firstMessageTimedOut(const std::string& id);
  std::optional<std::string> endpointText(const std::string& id) const;
  void removeConnection(const std::string& id, const std::optional<std::string>& reason);
  void publishStatus(const FrameServerStatus& status);
  void publishOnline();
  std::vector<ConnectedFrameClient> connectedClients() const;

  // Client intake (RemoteFrameStreamServerIntake.cpp).
  void sendChallenge(const std::string& id);
  void readHeader(const std::string& id);
  void headerReceived(const std::string& id, TransportReceive received);
  void bodyReceived(const std::string& id, std::uint32_t length, TransportReceive received);
  // False when the connection waits for a handler's answer and must not be read meanwhile.
  // `frameLength` is what the message costs while it waits for the coordinator.
  bool handleClientMessage(ByteView body, const std::string& id, std::size_t frameLength);
  bool dispatchEnvelope(RemoteClientEnvelope& envelope, const std::string& id, std::size_t frameLength);
  bool authenticate(const RemoteClientEnvelope& envelope, const std::string& id);
  void authAnswerArrived(const std::string& id, std::uint64_t stopCount, const PairingAuthRequest& request,
                         std::optional<PairedDevice> device);
  void refuseAuthentication(const std::string& id, const std::string& text);
  void completeAuthentication(const std::string& id, const PairedDevice& device,
                              std::unique_ptr<RemoteSessionCryptoBox> cipher);
  void routeControl(const RemoteControlMessage& message, const std::string& id, std::size_t frameLength);
  // Messages for the coordinator wait in the connection's intake and are handed over in order
  // (RemoteFrameStreamServerIntake.cpp).
  void queueForCoordinator(const std::string& id, ConnectionIntake::Message message);
  void handOverWaiting(const std::string& id);
  // Hands over what may go now, and reads on once the connection is under its bounds again.
  void handOverAndReadOn(const std::string& id);
  void handOverMessage(const std::string& id, ConnectionIntake::Message message);
  void intakeMessageDone(const std::string& id, std::uint64_t stopCount, std::size_t bytes, bool wasBarrier,
                         bool wasPairingRequest);
  void sendPairingResponseOnQueue(const std::string& id, const PairingResponse& response);
  bool isAuthenticated(const std::string& id) const { return authenticatedDevices_.contains(id); }
  // Closes the oldest unauthenticated connections that a new one puts over the caps.
  void enforceUnauthenticatedCaps(const std::string& newID);
  // Whom the per-address limits count the connection's peer as.
  std::string peerOf(const std::string& id) const;
  // Bodies of unauthenticated connections wait unread for their turn, and one is taken each turn
  // of the queue (RemoteFrameStreamServerIntake.cpp).
  void readBody(const std::string& id, std::uint32_t length);
  void takeWaitingBody();
  void scheduleWaitingBodies();
  void cancelBodyReadDeadline(const std::string& id);

  // Outbound packets and publishing (RemoteFrameStreamServerPublishing.cpp).
  void sendPacket(const Packet& packet, const std::string& id, bool seal);
  void sendPacket(const SharedPacket& packet, const std::string& id, bool seal);
  void broadcastPacket(const Packet& packet);
  void broadcastPacket(const SharedPacket& packet);
  // Frames the packet for the connection and gives it to the transport; false when it cannot go
  // (the connection is gone or has lost its box) or could not be framed, which removes the connection.
  bool handOver(const Packet& packet, const std::string& id, bool seal);
  // Gives held state packets to the transport: all of them, or as many as there is room for.
  bool handHeldPackets(const std::string& id, bool all);
  void outboundSendCompleted(const std::string& id, std::size_t bytes, const std::optional<TransportError>& error);
  // Closes a connection whose waiting data is over the limit, else watches it for a stall.
  void enforceOutboxLimits(const std::string& id);
  void checkForStall(const std::string& id);
  void publishStored(std::optional<Packet> packet, SharedPacket* stored);
  template <PacketRecord T>
  void publishOnQueue(const T& message) {
    constexpr RemotePacketKind kind = PacketKindOf<T>::value;
    auto packet = makeMessagePacket(kind, message);
    if (!packet) return;
    logPublishing(message);
    publishStored(std::move(packet), isReplayed(kind) ? &storedPacket(kind) : nullptr);
  }
  // What the system log tells of the lock state and unlock records as they go out.
  void logPublishing(const RemoteHostSessionStatusMessage& message) const;
  void logPublishing(const RemoteUnlockResultMessage& message) const;
  template <class T>
  void logPublishing(const T&) const {}
  SharedPacket& storedPacket(RemotePacketKind kind) { return storedPackets_[static_cast<std::size_t>(kind)]; }
  void publishAppIconOnQueue(const std::string& appGroupID, const Bytes& pngData);
  void publishHandoffTargetOnQueue(const RemoteHandoffTargetMessage& message, const std::string& id);
  RemoteHostInfoMessage makeHostInfo() const;
  void clearStoredPackets();

  // Closing and stopping (RemoteFrameStreamServerClosing.cpp).
  void supersede(const std::string& id, const PairedDevice& device);
  void sendFinalPacketThenClose(const Packet& packet, const std::string& id, const std::string& reason, bool seal,
                                const std::shared_ptr<CloseGroup>& group);
  void disconnectDeviceOnQueue(const std::string& pairedDeviceID, const std::string& message);
  void stopBody(const std::optional<std::string>& message, const std::shared_ptr<CloseGroup>& group);

  // Video delivery and the adaptive stream (RemoteFrameStreamServerVideo.cpp).
  struct PixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const PixelSize&) const = default;
  };
  // One built video-frame packet, shared by every connection it is queued for.
  struct PendingFramePacket {
    SharedPacket data;
    bool isKeyFrame = false;
  };
  // One encoder output, made ready on the encoder's thread: its packet is built there, so that
  // the server's queue only seals and sends it.
  struct EncodedOutput {
    std::optional<Packet> formatPacket;  // a format output
    SharedPacket framePacket;            // a frame output
    bool isKeyFrame = false;
    std::int64_t dataByteCount = 0;
    RemoteVideoEncodeTiming timing;
  };
  // What one diagnostics window counts; a closed window starts again from zero.
  struct DiagnosticsWindowCounts {
    std::int64_t capturedFrameCount = 0;
    std::int64_t encodedFrameCount = 0;
    std::int64_t sentFrameCount = 0;
    std::int64_t encodedByteCount = 0;
    std::int64_t droppedFrameCount = 0;
    std::int64_t congestionDroppedFrameCount = 0;
    // Where the congestion drops happened, and the longest a send had been under way at one.
    std::set<std::string> congestedConnectionIDs;
    double longestCongestedSendSeconds = 0;
    std::int64_t backpressureKeyFrameRequestCount = 0;
    std::int64_t directFrameCount = 0;
    double capturePrepMilliseconds = 0;
    double cgImageMilliseconds = 0;
    double cropMilliseconds = 0;
    double materializeMilliseconds = 0;
    double pixelBufferMilliseconds = 0;
    double encodeMilliseconds = 0;
    double encoderQueueMilliseconds = 0;
  };

  double now() const { return clock_.steadySeconds(); }
  void resetAdmission(double frameRate);
  void processSubmittedFrame(const LiveCaptureFrame& frame, bool sendsMask);
  void recordCaptureStatistics(const LiveCaptureFrameTiming& timing, PixelSize size);
  void updateMask(const LiveCaptureFrame& frame, PixelSize size, bool sendsMask);
  void encodeSourceFrame(const LiveCaptureFrame& frame, std::uint64_t generation);
  void handleEncoderOutput(EncodedOutput& output, std::uint64_t generation, PixelSize size);
  void enqueueFramePacket(const SharedPacket& packet, bool isKeyFrame, const std::string& id);
  void requestBackpressureKeyFrame(double time);
  void sendNextFramePacket(const std::string& id);
  void frameSendCompleted(const std::string& id, const std::optional<TransportError>& error);
  // Forgets a connection that a send found gone, and reports the clients that remain.
  void forgetVanishedConnection(const std::string& id);
  void startVideoForNewClient(const std::string& id);
  void keyFrameRequestedBy(const std::string& id);
  void startKeyFrameRecovery();
  void scheduleKeyFrameRecovery();
  void cancelKeyFrameRecovery();
  void runKeyFrameRecovery();
  void requestEncoderKeyFrame();
  void resetStreamOnQueue(bool cellular, const RemoteAdaptiveStreamSettingsChange::Reason& reason,
                          std::function<void()> released);
  void dropVideoStateOnStop();
  void clearDiagnosticsWindow();
  void evaluateStreamDiagnostics();
  // `encoderBehind`: the encoder skipped a frame while busy; the window is then not clean, so
  // nothing is raised on top of that load, but the clients' links are not to blame for it.
  void adaptStreamSettings(const RemoteAdaptiveStreamSettingsChange::Congestion& window, bool encoderBehind);
  void applyStreamSettings(std::int64_t bitRate, const RemoteAdaptiveStreamSettingsChange::Reason& reason,
                           double quality, double frameRate);

  void callHandler(const char* name, const std::function<void()>& body);

  std::shared_ptr<Executor> queue_;
  StreamTransport& transport_;
  Clock& clock_;
  Configuration configuration_;
  const bool developmentBuild_;

  std::shared_ptr<TransportListener> listener_;
  std::map<std::string, std::shared_ptr<TransportConnection>> connections_;
  std::map<std::string, PairedDevice> authenticatedDevices_;
  std::set<std::string> pendingPairingConnections_;
  std::set<std::string> readyConnectionIDs_;
  std::map<std::string, TaskHandle> firstMessageTimeouts_;
  std::map<std::string, PairingAuthChallenge> authChallenges_;
  std::map<std::string, std::unique_ptr<RemoteSessionCryptoBox>> sessionCrypto_;
  // Connections with a final packet on the wire: their remaining input is never processed.
  std::set<std::string> closingConnectionIDs_;
  // Accept order of the connections, for closing the oldest unauthenticated ones first.
  std::map<std::string, std::uint64_t> acceptSerials_;
  std::uint64_t nextAcceptSerial_ = 0;
  // What waits to leave for each connection, video frames aside.
  std::map<std::string, ConnectionOutbox> outboxes_;
  // What each connection sent that waits for the coordinator.
  std::map<std::string, ConnectionIntake> intakes_;
  // Pairing requests in the coordinator's hands, and the connections whose next message is a
  // pairing request waiting for room, oldest first.
  std::size_t handedPairingRequests_ = 0;
  std::deque<std::string> pairingWaiters_;
  // Connections whose pairing request the coordinator took and keeps for the person at the
  // computer: the only pairing connections that a newer connection never closes to make room.
  std::set<std::string> heldPairingConnections_;
  // New connections per address.
  ConnectionRateLimiter connectionRate_;
  // Bodies of unauthenticated connections waiting to be read, and when the next turn is due.
  UnauthenticatedBodyQueue unauthenticatedBodies_;
  // Bodies taken from that queue and being read: each still has to come by its deadline.
  std::map<std::string, TaskHandle> bodyReadDeadlines_;
  TaskHandle waitingBodiesTimer_;
  bool waitingBodiesTurnPosted_ = false;
  std::optional<TaskHandle> retryWorkItem_;
  bool listenerAllowsPeerToPeer_ = true;
  // Between start and stop; a removal after stop must not report the server online again.
  bool running_ = false;
  // Raised by every stop, so that a handler's answer given before it is refused after it.
  std::uint64_t stopCount_ = 0;
  // What the status handler was last told.
  std::optional<FrameServerStatus> lastPublishedStatus_;

  // The latest packet of each replayed kind, by kind.
  std::array<SharedPacket, kLastRemotePacketKind + 1> storedPackets_;
  std::map<std::string, std::map<std::string, std::size_t>> deliveredAppIconHashes_;

  Handlers handlers_;
  PushRegistrationHandler pushRegistrationHandler_;
  HandoffResolveHandler handoffResolveHandler_;

  // Frame admission: the only state touched off the queue, and only under this lock.
  std::mutex frameAdmissionLock_;
  FrameAdmission frameAdmission_{60};

  // Video delivery. Times are the clock's steady seconds; an absent time means "never".
  std::shared_ptr<RemoteVideoEncoder> videoEncoder_;
  std::uint64_t streamGeneration_ = 0;
  std::optional<LiveCaptureFrame> lastSourceFrame_;
  std::uint64_t lastSourceFrameGeneration_ = 0;
  PixelSize videoMaskSize_;
  std::optional<PendingFramePacket> lastPacket_;
  std::map<std::string, PendingFramePacket> pendingFramePackets_;
  std::set<std::string> frameSendInFlightIDs_;
  // When each connection's frame send in flight began.
  std::map<std::string, double> frameSendStartTimes_;
  std::set<std::string> connectionsNeedingKeyFrame_;
  std::optional<TaskHandle> keyFrameRecovery_;
  int keyFrameRecoveryAttempts_ = 0;
  std::optional<double> lastBackpressureKeyFrameRequestTime_;

  // The adaptive stream and its diagnostics.
  RemoteAdaptiveStreamSettings adaptiveSettings_ = initialStreamSettings(false);
  int cleanAdaptiveWindowCount_ = 0;
  double diagnosticsWindowStartTime_ = 0;
  std::optional<double> lastDiagnosticsTime_;
  DiagnosticsWindowCounts window_;
  // The encoder's count of frames it skipped while busy, when the current window began.
  std::uint64_t encoderDropsBeforeWindow_ = 0;
  PixelSize lastCaptureSize_;
  PixelSize lastEncodedSize_;
};

}  // namespace quillmere
