#pragma once

// The host process in miniature for end-to-end tests: the real coordinator on a main loop of its
// own, the real stream server on loopback, the real pairing manager over the file keychain and the
// simulated desktop, met by test phones over TCP.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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
#include "streaming/AsioStreamTransport.h"
#include "support/PhoneSocket.h"
#include "support/PhoneVisits.h"
#include "support/SimulatedHost.h"

namespace quillmere::hosttest {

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

  // `configure` may change the environment before the model is made.
  void start(const std::function<void(HostModel::Environment&)>& configure = {}) {
    HostModel::Environment env = simulated_.environment(paths_, shell_.hooks());
    env.machine.session = session;
    env.machine.lifecycle = termination;
    env.desktop.eventPoster = lockScreen;
    env.trust.keychain = std::make_shared<FileKeychain>(folder_.path / "keychain");
    env.trust.keychainService = "com.tarbowick.Quillmere.dev.pairing";
    env.trust.hostDescription = {"Studio (Dev)", "studio.local", "desktopcomputer"};
    env.streamServer.transport = transport_;
    env.queues.frameServer = frameServerQueue_;
    env.wakeAndUnlock.makeDisplayWakeService = [this](std::shared_ptr<Executor> queue) {
      return DisplayWakeService::make(simulated_.displays, lockScreen, std::move(queue), loop_);
    };
    env.wakeAndUnlock.makeRemoteUnlockService = [this](std::shared_ptr<DisplayWaking> wake,
                                                       std::shared_ptr<Executor> queue) {
      return RemoteUnlockService::make(std::move(wake), std::move(queue), loop_, lockScreen, simulated_.displays,
                                       systemClock());
    };
    auto& configuration = env.streamServer.configuration;
    configuration.bundleIdentifier = "com.tarbowick.Quillmere.dev";
    configuration.developmentStreamPort = [port = port_] { return std::int64_t{port}; };
    configuration.bindAddress = "127.0.0.1";
    if (configure) configure(env);
    onMain([&] { model_ = HostModel::create(std::move(env), true); });
  }

  HostModel& model() { return *model_; }
  std::uint16_t port() const { return port_; }
  const AppPaths& paths() const { return paths_; }
  SimulatedDesktop& desktop() { return *simulated_.desktop; }
  const std::shared_ptr<MainLoop>& mainLoop() const { return loop_; }
  bool hasExited() const { return exited_; }

  std::shared_ptr<SimulatedSession> session = std::make_shared<SimulatedSession>();
  // Where the host's clicks and keys go: a lock screen in front of a recording input device.
  std::shared_ptr<SimulatedLockScreen> lockScreen = std::make_shared<SimulatedLockScreen>(
      std::make_shared<SimulatedEventRecorder>());
  std::shared_ptr<ApplicationTermination> termination;

 private:
  test::TempFolder folder_;
  AppPaths paths_;
  std::uint16_t port_;
  std::shared_ptr<MainLoop> loop_ = std::make_shared<MainLoop>();
  std::thread loopThread_;
  std::shared_ptr<SerialQueue> frameServerQueue_ = std::make_shared<SerialQueue>(HostModel::kFrameServerQueueLabel);
  std::shared_ptr<AsioStreamTransport> transport_ = std::make_shared<AsioStreamTransport>(*frameServerQueue_);
  test::SimulatedHost simulated_{loop_, systemClock()};
  Trace trace_;
  RecordingShell shell_{trace_};
  std::shared_ptr<HostModel> model_;
  std::atomic<bool> exited_{false};

 public:
  void makeTermination() {
    termination = std::make_shared<ApplicationTermination>(loop_, [this] { exited_ = true; });
  }
};

// The phone pairs (approved on the host), connects again and authenticates; the connection it
// returns has its session open. Null after a failure, which has been reported.
inline std::unique_ptr<PhoneSocket> pairAndAuthenticate(HostOnLoopback& host, TestPhone& phone) {
  std::optional<std::string> link;
  host.onMain([&] {
    host.model().createPairingCode();
    link = host.model().pairingManager().activeOffer()->qrPayloadURLString();
  });
  if (!link || !phone.scan(*link)) {
    ADD_FAILURE() << "the phone cannot read the pairing code";
    return nullptr;
  }
  {
    std::unique_ptr<PhoneSocket> pairing = sendPairingRequest(host.port(), phone);
    if (!pairing) return nullptr;
    if (!host.waitOnMain([&] { return host.model().pendingPairingConnectionID().has_value(); })) {
      ADD_FAILURE() << "no pairing request reached the host";
      return nullptr;
    }
    host.onMain([&] {
      EXPECT_TRUE(host.model().approvePendingPairing(host.model().pairingManager().pendingRequest()->number));
    });
    if (!receivePairing(*pairing, phone)) return nullptr;
    EXPECT_TRUE(pairing->closedByHost());
  }
  auto socket = std::make_unique<PhoneSocket>(host.port());
  if (!authenticate(*socket, phone)) return nullptr;
  return socket;
}

}  // namespace quillmere::hosttest
