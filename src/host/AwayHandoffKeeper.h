#pragma once

// Away handoff: the hot key the settings choose, the relay warm-up, handing the front window to the
// registered phones (the stream of it is the host's), the phones' push registrations and the
// answers to their handoff tokens. The registered phones and the hot key's problem are published
// state: the settings window shows them.
//
// Confined to the main executor. The window in front and the window a token stands for are looked
// for on the window-discovery queue; those looks, the hot key's presses, the wake notification and
// the warm-up timer come back by posting to the main executor with the keeper held weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Executor.h"
#include "handoff/AwayHandoffService.h"
#include "handoff/GlobalHotKey.h"
#include "handoff/HttpTransport.h"
#include "host/HostReporting.h"
#include "pairing/Crypto.h"
#include "platform/HotKeyRegistry.h"
#include "platform/KeychainBackend.h"
#include "platform/Observation.h"
#include "platform/SessionState.h"
#include "platform/SettingsStore.h"
#include "platform/SoundPlayer.h"
#include "protocol/HandoffRecords.h"
#include "protocol/MirrorWindow.h"
#include "protocol/PairingRecords.h"

namespace quillmere {

class AwayHandoffKeeper final : public std::enable_shared_from_this<AwayHandoffKeeper> {
  struct PassKey {};

 public:
  class Context : public HostReporting {
   public:
    // The registered phones or the hot key's problem changed.
    virtual void handoffStateChanged() = 0;
    virtual const std::vector<PairedDevice>& pairedDevices() const = 0;
    // The name the phones know this computer by.
    virtual std::string hostDisplayName() const = 0;
    // The handed-off window is to be streamed, in place of whatever waited for another target.
    virtual void streamHandedOffWindow(std::uint32_t windowNumber) = 0;
    // Runs `work` now, or after the control messages held back before it.
    virtual void runAmongControlAnswers(std::function<void()> work) = 0;
    // Later control messages wait from a hold until its release.
    virtual void holdControlAnswers() = 0;
    virtual void releaseControlAnswers() = 0;
    // Sends the answer to a token to the asking connection alone.
    virtual void publishHandoffTarget(RemoteHandoffTargetMessage message, const std::string& connectionID) = 0;
  };

  struct Environment {
    std::shared_ptr<Executor> mainExecutor;
    Clock& clock;
    std::shared_ptr<SettingsStore> settings;
    // Its wake notification warms the relay up.
    std::shared_ptr<SessionState> session;
    // Where the push registrations are kept.
    std::shared_ptr<KeychainBackend> keychain;
    std::string keychainService;
    crypto::RandomSource randomSource;
    // Without a hot-key service the shortcut cannot be registered; without a transport every relay
    // request fails; without a sound player the handoff is silent. An empty relay URL means
    // PushServiceClient::defaultBaseURL().
    std::shared_ptr<HotKeyRegistry> hotKeyRegistry;
    std::shared_ptr<HttpTransport> pushTransport;
    std::string pushRelayBaseURL;
    std::shared_ptr<SoundPlayer> soundPlayer;
    // Where the two looks run, and what they ask there (safe off the main thread: they own what
    // they use): the window in front, and the live window a target stands for.
    std::shared_ptr<Executor> windowDiscoveryQueue;
    std::function<std::optional<MirrorWindow>()> frontmostWindow;
    std::function<std::optional<std::uint32_t>(const HandoffTarget&)> liveWindow;
  };

  static constexpr double kWarmUpIntervalSeconds = 240;

  static std::shared_ptr<AwayHandoffKeeper> create(Environment environment, Context& context);
  AwayHandoffKeeper(PassKey, Environment environment, Context& context);
  ~AwayHandoffKeeper();
  AwayHandoffKeeper(const AwayHandoffKeeper&) = delete;
  AwayHandoffKeeper& operator=(const AwayHandoffKeeper&) = delete;

  // Reads the stored registrations, registers the hot key, and warms the relay up now, every
  // kWarmUpIntervalSeconds and after each wake.
  void start();
  // Registers the stored shortcut while away handoff is on, releases it while it is off; the
  // same shortcut is not tried again after it failed until the settings name another one.
  void registerHotKey();
  // The hot key's action: hands the front window to the registered phones and streams it.
  void handOffFrontWindow();
  void handlePushRegistration(const PairedDevice& device, const RemotePushRegistrationMessage& message);
  // Answers the asking connection only, in its place among the answers to control messages: the
  // window is looked for on the discovery queue, and later messages wait for the answer.
  void handleResolve(const std::string& connectionID, const std::string& token);
  // The device was removed: its registration goes with it.
  void forgetDevice(const std::string& deviceID);

  const std::set<std::string>& registeredPairIDs() const { return registeredPairIDs_; }
  const std::optional<std::string>& hotKeyProblem() const { return hotKeyProblem_; }
  AwayHandoffService& service() { return *service_; }

  static std::string resultText(const std::string& windowTitle, const std::vector<std::string>& deliveredNames,
                                const std::vector<std::string>& failedNames);

 private:
  std::unique_ptr<AwayHandoffService> makeService();
  void loadRegistrations();
  void scheduleWarmTimer();
  void warmUpIfNeeded();
  void handOffWindow(const std::optional<MirrorWindow>& window);
  void completeHandoff(const HandoffSendResult& result, double startedAt);
  void track(const std::string& outcome, std::optional<std::int64_t> sendMilliseconds, std::int64_t deliveredCount,
             std::int64_t failedCount);
  void resolve(const std::string& connectionID, const std::string& token, double startedAt);
  void answerResolve(const std::string& connectionID, RemoteHandoffTargetMessage message, double startedAt);
  std::int64_t wholeMillisecondsSince(double steadySeconds) const;
  // Runs `body` with the keeper on the main executor, unless it is gone by then. Safe from any thread.
  std::function<void(std::function<void(AwayHandoffKeeper&)>)> mainHop();

  Environment env_;
  Context& context_;
  std::unique_ptr<AwayHandoffService> service_;
  std::unique_ptr<GlobalHotKey> hotKey_;
  std::optional<HandoffShortcut> registeredShortcut_;
  std::optional<TaskHandle> warmTimer_;
  Observation wakeObserver_;
  std::set<std::string> registeredPairIDs_;
  std::optional<std::string> hotKeyProblem_;
};

}  // namespace quillmere
