#pragma once

// The host's side of an away handoff: the window in front is remembered under a fresh token and
// every registered phone is notified through the push relay; a phone that comes back with the
// token learns which window to open.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/Date.h"
#include "base/Executor.h"
#include "control/WindowDiscoveryService.h"
#include "handoff/PushServiceClient.h"
#include "pairing/Crypto.h"
#include "pairing/HandoffPushRegistrationStore.h"
#include "platform/SoundPlayer.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"
#include "protocol/HandoffRecords.h"
#include "protocol/MirrorWindow.h"
#include "protocol/PairingRecords.h"

namespace quillmere {

// The window a handoff sent, as it was when the hot key was pressed.
struct HandoffTarget {
  std::uint32_t windowID = 0;
  std::int32_t processID = 0;
  std::optional<std::string> applicationBundleIdentifier;
  std::string applicationName;
  Date createdAt;

  bool operator==(const HandoffTarget&) const = default;
};

// What one handoff achieved. Names are the phones' display names, in byte order.
struct HandoffSendResult {
  std::string applicationName;
  std::string windowTitle;
  std::vector<std::string> deliveredNames;
  std::vector<std::string> failedNames;
  // No phone could be notified: nothing was sent and nothing remembered; the rest is empty.
  bool noRecipients = false;

  bool operator==(const HandoffSendResult&) const = default;
};

// Main thread only, but for liveWindow. The relay requests run off it; their answers come back to it.
class AwayHandoffService {
 public:
  static constexpr double kTargetLifetimeSeconds = 1800;
  static constexpr std::string_view kHandoffSoundName = "HandoffPing";
  static constexpr std::string_view kFallbackSoundName = "Pop";

  using SendCompletion = std::function<void(HandoffSendResult)>;

  // `sounds` and `clock` must outlive the service. Results are posted to `mainExecutor`.
  AwayHandoffService(HandoffPushRegistrationStore registrationStore, PushServiceClient client,
                     std::shared_ptr<Executor> mainExecutor, SoundPlayer& sounds, const Clock& clock,
                     crypto::RandomSource randomSource = crypto::systemRandomBytes);

  AwayHandoffService(const AwayHandoffService&) = delete;
  AwayHandoffService& operator=(const AwayHandoffService&) = delete;

  const HandoffPushRegistrationStore& registrationStore() const { return registrationStore_; }
  const PushServiceClient& client() const { return client_; }

  // Remembers `window` under a new token, then notifies every paired phone that is not revoked
  // and has a push registration, all at once. `completion` runs on the main executor, never
  // inside this call, once every phone has answered. A phone the relay no longer knows loses its
  // registration, unless it registered anew while the request was out.
  void sendHandoff(const MirrorWindow& window, const std::vector<PairedDevice>& pairedDevices, std::string hostName,
                   SendCompletion completion);

  // What a token stands for, in two steps, so that the window server is asked where window
  // discovery runs and not on the main thread. `targetFor` gives the handed-off window while the
  // token is known and younger than 1800 s (it drops the stale ones); a token can be resolved
  // again until then. `liveWindow`, where discovery runs, finds it: the handed-off window while it
  // exists, else the front window of its application (found by process, then by bundle
  // identifier), else none. `targetMessage` is the answer: the token alone for an unknown one.
  std::optional<HandoffTarget> targetFor(const std::string& token);
  static std::optional<std::uint32_t> liveWindow(const HandoffTarget& target, WindowDiscoveryService& discovery,
                                                 Workspace& workspace, WindowServer& windowServer);
  static RemoteHandoffTargetMessage targetMessage(const std::string& token, const std::optional<HandoffTarget>& target,
                                                  std::optional<std::uint32_t> windowID);

  // Sends the relay's warm-up request and drops its outcome.
  void warmUp() const;

  // The sound of a handoff, made on first use: the application's "HandoffPing", else the system's
  // "Pop", else silence.
  PlayableSound& handoffSound();

  // The remembered windows by token, fresh or not yet dropped.
  std::map<std::string, HandoffTarget> targets() const;

 private:
  struct Entry {
    HandoffTarget target;
    // When it was made on the steady clock: the lifetime is elapsed time, whatever the wall clock does.
    double createdSteadySeconds = 0;
  };

  bool isTargetFresh(const Entry& entry) const;
  void dropStaleTargets();
  // The first process, front to back in the window list, of a running application with that
  // bundle identifier.
  static std::optional<std::int32_t> processOfApplication(const std::string& bundleIdentifier, Workspace& workspace,
                                                          WindowServer& windowServer);

  HandoffPushRegistrationStore registrationStore_;
  PushServiceClient client_;
  std::shared_ptr<Executor> mainExecutor_;
  SoundPlayer& sounds_;
  const Clock& clock_;
  crypto::RandomSource randomSource_;
  std::map<std::string, Entry> targets_;
  std::shared_ptr<PlayableSound> handoffSound_;
};

}  // namespace quillmere
