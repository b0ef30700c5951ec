// The whole host without a window: the real coordinator on a main loop of its own, the real stream
// server on loopback, the real pairing manager over the file keychain and the simulated desktop,
// met by a test phone over TCP.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/MainLoop.h"
#include "base/SerialQueue.h"
#include "control/DisplayWakeService.h"
#include "control/RemoteUnlockService.h"
#include "host/HostModel.h"
#include "host/HostModelHarness.h"
#include "platform/ApplicationTermination.h"
#include "platform/linux/FileKeychain.h"
#include "platform/sim/SimulatedEventRecorder.h"
#include "platform/sim/SimulatedKeyboardLayouts.h"
#include "platform/sim/SimulatedLockScreen.h"
#include "protocol/RemoteClientEnvelope.h"
#include "streaming/AsioStreamTransport.h"
#include "support/PhoneSocket.h"
#include "support/PhoneVisits.h"
#include "support/TextFile.h"

namespace quillmere {
namespace {

using hosttest::RecordingShell;
using hosttest::Trace;

// The host process in miniature: a main loop on its own thread, where the model lives.
class HostOnLoopback {
 public:
  HostOnLoopback() : port_(freeLoopbackPort()) {
    paths_.dataFolder = folder_.path / "data";
    paths_.configFolder = folder_.path / "config";
    // The session is locked exactly while the lock screen is up.
    session->setLockSource([lockScreen = lockScreen] { return lockScreen->isLocked(); });
    loopThread_ = std::thread([this] { loop_->run(); });
  }
  ~HostOnLoopback() {
    onMain([this] { model_.reset(); });
    loop_->quit();
    loopThread_.join();
    frameServerQueue_->shutdown();
  }

  // Runs `body` on the main loop and waits for it.
  void onMain(const std::function<void()>& body) {
    std::promise<void> done;
    loop_->post([&] {
      body();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Waits, on the main loop's side, until `condition` holds.
  bool waitOnMain(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      bool met = false;
      onMain([&] { met = condition(); });
      if (met) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void start() {
    HostModel::Environment env{
        .mainExecutor = loop_,
        .clock = systemClock(),
        .paths = paths_,
        .settings = settings_,
        .session = session,
        .displayPower = displays_,
        .lifecycle = termination,
        .windowServer = desktop_,
        .workspace = desktop_,
        .accessibility = desktop_,
        .screens = desktop_,
        .pasteboard = std::make_shared<SimulatedPasteboard>(),
        .captureSource = std::make_shared<SimulatedCaptureSource>(),
        .networkSnapshot = std::make_shared<SimulatedNetworkSnapshotSource>(),
        .screenCaptureGranted = [] { return true; },
        .ownProcessID = 4242,
        .keychain = std::make_shared<FileKeychain>(folder_.path / "keychain"),
        .keychainService = "com.tarbowick.Quillmere.dev.pairing",
        .hostDescription = {"Studio (Dev)", "studio.local", "desktopcomputer"},
        .randomSource = crypto::systemRandomBytes,
        .makeUUID = {},
        .streamTransport = transport_,
        .frameServerConfiguration = {},
        .frameServerQueue = frameServerQueue_,
        .liveCaptureQueue = nullptr,
        .agentEventQueue = nullptr,
        .displayInteractionQueue = nullptr,
        .windowDiscoveryQueue = nullptr,
        .sessionAuditWriteQueue = nullptr,
        .makeDisplayWakeService =
            [this](std::shared_ptr<Executor> queue) {
              return DisplayWakeService::make(displays_, lockScreen, std::move(queue), loop_);
            },
        .makeRemoteUnlockService =
            [this](std::shared_ptr<DisplayWaking> wake, std::shared_ptr<Executor> queue) {
              return RemoteUnlockService::make(std::move(wake), std::move(queue), loop_, lockScreen, displays_,
                                               systemClock());
            },
        .eventPoster = lockScreen,
        .keyboardLayouts = std::make_shared<SimulatedKeyboardLayouts>(),
        .shell = shell_.hooks(),
        .unbuiltOperation = {},
    };
    auto& configuration = env.frameServerConfiguration;
    configuration.bundleIdentifier = "com.tarbowick.Quillmere.dev";
    configuration.developmentStreamPort = [port = port_] { return std::int64_t{port}; };
    configuration.bindAddress = "127.0.0.1";
    configuration.hostInfo = [] {
      HostInfoInputs inputs;
      inputs.localizedName = "Studio";
      inputs.hostName = "studio.local";
      return inputs;
    };
    onMain([&] { model_ = HostModel::create(std::move(env), true); });
  }

  HostModel& model() { return *model_; }
  std::uint16_t port() const { return port_; }
  const AppPaths& paths() const { return paths_; }
  bool hasExited() const { return exited_; }

  std::shared_ptr<SimulatedSession> session = std::make_shared<SimulatedSession>();
  // Where the host's clicks and keys go: a lock screen in front of a recording input device.
  std::shared_ptr<SimulatedLockScreen> lockScreen =
      std::make_shared<SimulatedLockScreen>(std::make_shared<SimulatedEventRecorder>());
  std::shared_ptr<ApplicationTermination> termination;

 private:
  test::TempFolder folder_;
  AppPaths paths_;
  std::uint16_t port_;
  std::shared_ptr<MainLoop> loop_ = std::make_shared<MainLoop>();
  std::thread loopThread_;
  std::shared_ptr<SerialQueue> frameServerQueue_ = std::make_shared<SerialQueue>(HostModel::kFrameServerQueueLabel);
  std::shared_ptr<AsioStreamTransport> transport_ = std::make_shared<AsioStreamTransport>(*frameServerQueue_);
  std::shared_ptr<MemorySettingsStore> settings_ = std::make_shared<MemorySettingsStore>(loop_);
  std::shared_ptr<SimulatedDisplays> displays_ = std::make_shared<SimulatedDisplays>();
  std::shared_ptr<SimulatedDesktop> desktop_ = std::make_shared<SimulatedDesktop>();
  Trace trace_;
  RecordingShell shell_{trace_};
  std::shared_ptr<HostModel> model_;
  std::atomic<bool> exited_{false};

 public:
  void makeTermination() {
    termination = std::make_shared<ApplicationTermination>(loop_, [this] { exited_ = true; });
  }
};

std::string unlockEnvelope(const std::string& password, std::uint64_t sequenceNumber) {
  RemoteClientEnvelope envelope;
  envelope.kind = RemoteClientEnvelope::Kind::unlockRequest;
  envelope.unlockRequest = RemoteUnlockRequestMessage{SecretString(password), sequenceNumber};
  return encodeJson(envelope).value_or("");
}

TEST(HostModelEndToEndTest, APhonePairsFollowsTheLockGetsAgentEventsAndIsToldWhenTheHostQuits) {
  HostOnLoopback host;
  host.makeTermination();
  host.start();
  ASSERT_TRUE(host.waitOnMain(
      [&] { return host.model().frameServerStatus().kind == FrameServerStatus::Kind::online; }));

  // Pairing, approved on the host.
  TestPhone phone(LocalDeviceIdentity{"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  {
    std::optional<std::string> link;
    host.onMain([&] {
      host.model().createPairingCode();
      link = host.model().pairingManager().activeOffer()->qrPayloadURLString();
    });
    ASSERT_TRUE(link && phone.scan(*link));
    auto pairing = sendPairingRequest(host.port(), phone);
    ASSERT_TRUE(pairing);
    ASSERT_TRUE(host.waitOnMain([&] { return host.model().pendingPairingConnectionID().has_value(); }));
    host.onMain([&] { EXPECT_TRUE(host.model().approvePendingPairing()); });
    ASSERT_TRUE(receivePairing(*pairing, phone));
    EXPECT_TRUE(pairing->closedByHost());
  }

  // Authentication, and the host-session status at once.
  PhoneSocket socket(host.port());
  TestPhoneCrypto* authenticated = authenticate(socket, phone);
  ASSERT_TRUE(authenticated);
  TestPhoneCrypto& session = *authenticated;
  auto hostSession = nextOfKind(socket, &session, 20);
  ASSERT_TRUE(hostSession);
  EXPECT_EQ(decodeJson<RemoteHostSessionStatusMessage>(hostSession->text()).valueOr({}),
            (RemoteHostSessionStatusMessage{false, true, false, std::nullopt}));

  // The session locks: input is no longer available.
  host.lockScreen->lock("correct horse");
  host.session->announce(SessionEvent::screenLocked);
  std::optional<RemoteHostSessionStatusMessage> locked;
  while (auto packet = nextOfKind(socket, &session, 20)) {
    locked = decodeJson<RemoteHostSessionStatusMessage>(packet->text()).valueOr({});
    if (locked->isScreenLocked) break;
  }
  ASSERT_TRUE(locked);
  EXPECT_TRUE(locked->isScreenLocked);
  EXPECT_FALSE(locked->inputAvailable);

  // The phone unlocks it with the password: the lock screen takes it, and input is back.
  ASSERT_TRUE(socket.write(TestPhoneWire::sealedFrame(session, unlockEnvelope("correct horse", 9))));
  auto unlockResult = nextOfKind(socket, &session, 21);
  ASSERT_TRUE(unlockResult);
  EXPECT_EQ(unlockResult->text(), R"({"message":"Mac unlocked.","sequenceNumber":9,"status":"unlocked"})");
  EXPECT_FALSE(host.lockScreen->isLocked());
  EXPECT_EQ(host.lockScreen->frontmostText(), "");
  auto unlocked = nextOfKind(socket, &session, 20);
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(decodeJson<RemoteHostSessionStatusMessage>(unlocked->text()).valueOr({}),
            (RemoteHostSessionStatusMessage{false, true, false, std::nullopt}));

  // An agent tool reports a build.
  test::writeTextFile(host.paths().dataFolder / "AgentEvents" / "build.json",
                      R"({"id":"BUILD-1","kind":"buildFinished","scheme":"Notes","status":"succeeded"})");
  auto activity = nextOfKind(socket, &session, 7);
  ASSERT_TRUE(activity);
  EXPECT_EQ(activity->text(), R"({"id":"BUILD-1","kind":"buildFinished","scheme":"Notes","status":"succeeded","version":1})");

  // The host quits.
  host.termination->terminate();
  auto goodbye = nextOfKind(socket, &session, 17);
  ASSERT_TRUE(goodbye);
  EXPECT_EQ(goodbye->text(), R"({"message":"The Mac host is quitting."})");
  EXPECT_TRUE(socket.closedByHost());
  ASSERT_TRUE(host.waitOnMain([&] { return host.hasExited(); }));
  bool quittingLogged = false;
  host.onMain([&] {
    for (const auto& entry : host.model().eventLog().entries()) {
      if (entry.category == HostLogCategory::system && entry.title == "Host quitting") {
        quittingLogged = entry.detail == "Closing remote connections.";
      }
    }
  });
  EXPECT_TRUE(quittingLogged);
  EXPECT_NE(test::readTextFile(host.paths().dataFolder / "HostLog.json").find("\"Host quitting\""), std::string::npos);
}

}  // namespace
}  // namespace quillmere
