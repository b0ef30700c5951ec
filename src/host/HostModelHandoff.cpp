// Away handoff: the hot key, the relay warm-up, handing the front window to the registered phones,
// the phones' push registrations and the answers to their handoff tokens. The window in front and
// the window a token stands for are looked for on the window-discovery queue, as every look at the
// window list is.

#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/Localized.h"
#include "control/MirrorWindowValues.h"
#include "handoff/PushServiceClient.h"
#include "host/HostModel.h"
#include "host/HostSettings.h"

namespace quillmere {

namespace {

// Stands in when the host has no way to reach a relay: every request fails without leaving.
class UnreachableRelayTransport final : public HttpTransport {
 public:
  // The completions go to this executor. Where the host sets up the handoff service it is the main
  // one, the same executor the relay client is given.
  explicit UnreachableRelayTransport(std::shared_ptr<Executor> completions) : completions_(std::move(completions)) {}
  // The request is dropped unread and the failure is posted, not called from here, so a caller's
  // completion runs after send has returned, as it would with a real network answer.
  void send(HttpRequest, HttpCompletion completion) override {
    completions_->post([completion = std::move(completion)] {
      completion(fail(HttpTransportError{"The push relay cannot be reached from this host."}));
    });
  }

 private:
  std::shared_ptr<Executor> completions_;
};

// Stands in where no sound player was given. The code below calls beep without looking for null,
// so the player must exist even when it is silent; both lookups answer null, meaning there is no
// such sound.
class NoSounds final : public SoundPlayer {
 public:
  std::shared_ptr<PlayableSound> resourceSound(std::string_view) override { return nullptr; }
  std::shared_ptr<PlayableSound> systemSound(std::string_view) override { return nullptr; }
  void beep() override {}
};

// The ids of the stored registrations; the copies of the secrets read with them are wiped.
std::set<std::string> registeredDeviceIDs(const HandoffPushRegistrationStore& store) {
  PushRegistrations registrations = store.registrations();
  std::set<std::string> ids;
  // The loop takes each registration by reference, so the wipe reaches the bytes held in this map
  // and not a further copy of them.
  for (auto& [id, registration] : registrations) {
    ids.insert(id);
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be removed by
    // the optimiser. The registrations kept in the store are untouched; callers get ids and never
    // see a secret.
    OPENSSL_cleanse(registration.secret.data(), registration.secret.size());
  }
  return ids;
}

// Two names give "A, B", one name stands alone, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

}  // namespace

std::unique_ptr<AwayHandoffService> HostModel::makeAwayHandoffService() {
  if (!env_.handoff.pushTransport)
    env_.handoff.pushTransport = std::make_shared<UnreachableRelayTransport>(env_.machine.mainExecutor);
  // This has to come before the service is made, since the player is dereferenced for it below,
  // and the handoff steps later beep through the same pointer.
  if (!env_.handoff.soundPlayer) env_.handoff.soundPlayer = std::make_shared<NoSounds>();
  std::string baseURL = env_.handoff.pushRelayBaseURL.empty() ? PushServiceClient::defaultBaseURL()
                                                              : env_.handoff.pushRelayBaseURL;
  return std::make_unique<AwayHandoffService>(HandoffPushRegistrationStore::make(env_.trust.keychain,
                                                                                 env_.trust.keychainService),
                                              PushServiceClient(std::move(baseURL), env_.handoff.pushTransport,
                                                                env_.machine.mainExecutor, env_.machine.clock),
                                              env_.machine.mainExecutor, *env_.handoff.soundPlayer, env_.machine.clock,
                                              env_.trust.randomSource);
}

// Fractions are cut off: a start at 10.0 s read at 10.2505 s gives 250. A negative, zero or
// non-finite difference gives 0, because casting a NaN or an infinity to an integer is undefined
// and a negative duration would mean nothing in the log.
std::int64_t HostModel::wholeMillisecondsSince(double steadySeconds) const {
  const double elapsed = (env_.machine.clock.steadySeconds() - steadySeconds) * 1000;
  return std::isfinite(elapsed) && elapsed > 0 ? static_cast<std::int64_t>(elapsed) : 0;
}

// Brings the registered hot key in line with the settings. It can be called after any settings
// change: when the wanted shortcut is the one already handled, or handoff is off and nothing is
// registered, it returns without touching the key or publishing.
void HostModel::registerHandoffHotKey() {
  assertOnMain();
  std::optional<HandoffShortcut> desired;
  if (settings::isAwayHandoffEnabled(*env_.machine.settings)) {
    desired = settings::storedAwayHandoffShortcut(*env_.machine.settings);
    if (registeredHandoffShortcut_ == desired) return;
  } else if (!registeredHandoffShortcut_) {
    return;
  }

  // The old key is let go before the new one is asked for, so the two are not held at once. With
  // handoff turned off, desired is empty and the work ends with this clearing.
  handoffHotKey_.reset();
  // Noted before the attempt and kept if it fails. A later call with the same shortcut therefore
  // returns early and leaves the problem text standing; choosing another shortcut, or turning
  // handoff off and on, tries again.
  registeredHandoffShortcut_ = desired;
  handoffHotKeyProblem_.reset();
  if (desired) {
    // Starts out as a failure that success clears, so a host without a hot key registry reports
    // that the shortcut could not be registered instead of seeming to have one.
    std::optional<GlobalHotKey::RegistrationError> error = GlobalHotKey::RegistrationError::failed(0);
    if (env_.handoff.hotKeyRegistry) {
      // The press is passed through the main hop because handOffFrontWindow asserts that it runs
      // on the main thread.
      auto created = GlobalHotKey::create(env_.handoff.hotKeyRegistry, *desired, [hop = mainHop()] {
        hop([](HostModel& model) { model.handOffFrontWindow(); });
      });
      if (created.ok()) {
        handoffHotKey_ = std::move(created).value();
        error.reset();
      } else {
        error = created.error();
      }
    }
    if (error && error->kind == GlobalHotKey::RegistrationError::Kind::alreadyTaken) {
      handoffHotKeyProblem_ = desired->desktopDisplayString() +
                              localized(" is already used by another app. Choose a different shortcut.");
    } else if (error) {
      handoffHotKeyProblem_ = localized("The shortcut could not be registered.");
    }
  }
  publishedStateChanged();
}

// Any pending turn is cancelled first, so starting twice does not leave two chains of timers
// running. The first warm-up is tried at once and does not wait for the interval.
void HostModel::startHandoffWarmTimer() {
  assertOnMain();
  if (handoffWarmTimer_) handoffWarmTimer_->cancel();
  scheduleHandoffWarmTimer();
  warmUpHandoffRelayIfNeeded();
}

// Each turn schedules the next one. The weak pointer keeps the timer from holding the host alive,
// and the chain ends by itself once the host is gone.
void HostModel::scheduleHandoffWarmTimer() {
  handoffWarmTimer_ = env_.machine.mainExecutor->postAfter(kHandoffWarmUpIntervalSeconds, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // The next turn is set whether or not this warm-up is skipped, so handoff turned on later is
    // picked up within one interval without restarting the timer.
    self->scheduleHandoffWarmTimer();
    self->warmUpHandoffRelayIfNeeded();
  });
}

// The relay is left alone while handoff is off or no phone is registered, as there would be nobody
// to send to.
void HostModel::warmUpHandoffRelayIfNeeded() {
  assertOnMain();
  if (!settings::isAwayHandoffEnabled(*env_.machine.settings) || handoffRegisteredPairIDs_.empty()) return;
  awayHandoff_->warmUp();
}

void HostModel::handOffFrontWindow() {
  assertOnMain();
  // The task carries the discovery backends and a hop, not the host, so the lookup touches no
  // main-thread state; the result, which may be no window, is brought back for handOffWindow to
  // judge.
  windowDiscoveryQueue_->post([backends = discoveryBackends(), hop = mainHop()] {
    std::optional<MirrorWindow> window = backends.discovery->frontmostWindow();
    hop([window = std::move(window)](HostModel& model) { model.handOffWindow(window); });
  });
}

// Either refuses with a beep, a log entry and a tracked outcome, or sends the notifications and
// prepares the stream. Both refusals come before the handoff sound, so the user hears one or the
// other at this point.
void HostModel::handOffWindow(const std::optional<MirrorWindow>& window) {
  assertOnMain();
  if (!window) {
    env_.handoff.soundPlayer->beep();
    eventLog_->append(HostLogLevel::warning, HostLogCategory::connection, "Handoff skipped", "No window to hand off.");
    trackHandoffTriggered("no_window", std::nullopt, 0, 0);
    return;
  }

  // A registration counts when its device is still paired and not revoked. With A and B
  // registered, A revoked and B no longer paired, there is no recipient, even though the store is
  // not empty.
  const std::set<std::string> registered = registeredDeviceIDs(handoffRegistrationStore());
  bool anyRecipient = false;
  for (const PairedDevice& device : pairingManager_->pairedDevices()) {
    if (!device.isRevoked && registered.contains(device.id)) anyRecipient = true;
  }
  if (!anyRecipient) {
    env_.handoff.soundPlayer->beep();
    eventLog_->append(HostLogLevel::warning, HostLogCategory::connection, "Handoff skipped",
                      "No paired phone has handoff notifications turned on.");
    trackHandoffTriggered("no_recipients", std::nullopt, 0, 0);
    return;
  }

  PlayableSound& sound = awayHandoff_->handoffSound();
  // Stopped first, so a sound still playing from an earlier handoff gives way to this one.
  sound.stop();
  sound.play();

  // Taken before sending, so the time that completeHandoff reports covers the whole send.
  const double startedAt = env_.machine.clock.steadySeconds();
  // The notifications leave first; the stream follows on the next turn, while they are out.
  awayHandoff_->sendHandoff(*window, pairingManager_->pairedDevices(), pairingManager_->localIdentity().displayName,
                            [weak = weak_from_this(), startedAt](HandoffSendResult result) {
                              if (auto self = weak.lock()) self->completeHandoff(result, startedAt);
                            });
  // The window's id is copied, because the reference passed in does not last until the next turn.
  mainHop()([windowNumber = window->id](HostModel& model) { model.prepareHandoffStream(windowNumber); });
}

void HostModel::completeHandoff(const HandoffSendResult& result, double startedAt) {
  assertOnMain();
  // The relay may have said that some registrations are gone.
  handoffRegisteredPairIDs_ = registeredDeviceIDs(handoffRegistrationStore());
  publishedStateChanged();
  const std::int64_t sendMilliseconds = wholeMillisecondsSince(startedAt);
  // The service can still find no recipient after the check in handOffWindow has passed. This is
  // tracked as a failure with its duration and leaves no log entry here.
  if (result.noRecipients) {
    env_.handoff.soundPlayer->beep();
    trackHandoffTriggered("failed", sendMilliseconds, 0, 0);
    return;
  }

  const auto delivered = static_cast<std::int64_t>(result.deliveredNames.size());
  const auto failed = static_cast<std::int64_t>(result.failedNames.size());
  // Two delivered and none failed is "delivered", two and one is "partly_delivered", and none
  // delivered stays "failed" and beeps, whatever the number of failures.
  std::string outcome = "failed";
  if (delivered > 0) outcome = failed == 0 ? "delivered" : "partly_delivered";
  if (delivered == 0) env_.handoff.soundPlayer->beep();
  trackHandoffTriggered(outcome, sendMilliseconds, delivered, failed);
  eventLog_->append(failed == 0 ? HostLogLevel::success : HostLogLevel::warning, HostLogCategory::connection,
                    "Handed off " + result.applicationName,
                    fmt::format("{} {} ms.",
                                handoffResultText(result.windowTitle, result.deliveredNames, result.failedNames),
                                wholeMillisecondsSince(startedAt)));
}

// A part without names is left out. For the window Notes, delivered to A and B and failed for C,
// the text is: Window "Notes". Notified A, B. Could not notify C.
std::string HostModel::handoffResultText(const std::string& windowTitle, const std::vector<std::string>& deliveredNames,
                                         const std::vector<std::string>& failedNames) {
  std::string text = "Window \"" + windowTitle + "\".";
  if (!deliveredNames.empty()) text += " Notified " + joined(deliveredNames) + ".";
  if (!failedNames.empty()) text += " Could not notify " + joined(failedNames) + ".";
  return text;
}

void HostModel::trackHandoffTriggered(const std::string& outcome, std::optional<std::int64_t> sendMilliseconds,
                                      std::int64_t deliveredCount, std::int64_t failedCount) {
  AnalyticsProperties properties{{"outcome", outcome},
                                 {"delivered_count", deliveredCount},
                                 {"failed_count", failedCount}};
  // Left out when nothing was sent, so refused handoffs do not enter the timings as sends of 0 ms.
  if (sendMilliseconds) properties.emplace("send_milliseconds", *sendMilliseconds);
  capture("handoff_triggered", std::move(properties));
}

void HostModel::prepareHandoffStream(std::uint32_t windowNumber) {
  assertOnMain();
  // A stream already running on this window is kept, which spares its viewers a restart.
  if (streamStatus_.isRunning() && selectedWindowID_ == windowNumber) return;

  // Whatever waited for another stream target gives way to the handed-off window.
  stopWaitingForOtherTargets();
  cancelAppLaunchMonitor();

  // The list is read afresh because startHandoffStream looks the window up in it, and a window
  // opened since the last refresh would not be found.
  refreshWindowsNow(false, [windowNumber](HostModel& model) { model.startHandoffStream(windowNumber); });
}

void HostModel::startHandoffStream(std::uint32_t windowNumber) {
  const MirrorWindow* window = nullptr;
  for (const MirrorWindow& candidate : windows_) {
    if (candidate.id == windowNumber) {
      window = &candidate;
      break;
    }
  }
  // The window may have closed since the hot key was pressed. The selection and a stream that is
  // running then stay as they are.
  if (!window) return;

  // Selected before startStream, which is given no window. Unlike selectDiscoveredWindow, this
  // path does not bring the window forward; it was the frontmost one when the handoff began.
  selectedWindowID_ = windowNumber;
  publishedStateChanged();
  publishRemoteWindowList(true, false, std::nullopt);
  eventLog_->append(HostLogLevel::info, HostLogCategory::stream, "Handoff stream prepared", windowLabel(*window));
  startStream(false);
}

void HostModel::handlePushRegistration(const PairedDevice& device, const RemotePushRegistrationMessage& message) {
  assertOnMain();
  // A handle that cannot stand as one path segment could never be sent to; it is not stored.
  if (message.registration && !PushServiceClient::isUsableHandle(message.registration->handle)) {
    eventLog_->append(HostLogLevel::warning, HostLogCategory::pairing, "Handoff registration refused",
                      device.displayName);
    return;
  }
  // Read before the update, to tell a change from a repeat. The state afterwards is read back from
  // the store and not assumed, so an update that did not take effect is not shown as if it had.
  const bool wasRegistered = handoffRegisteredPairIDs_.contains(device.id);
  (void)handoffRegistrationStore().update(device.id, message.registration);
  handoffRegisteredPairIDs_ = registeredDeviceIDs(handoffRegistrationStore());
  publishedStateChanged();
  const bool isRegistered = handoffRegisteredPairIDs_.contains(device.id);
  // A phone that sends a new registration while already registered changes the store but adds no
  // log line.
  if (isRegistered == wasRegistered) return;
  eventLog_->append(HostLogLevel::info, HostLogCategory::pairing,
                    isRegistered ? "Handoff notifications on" : "Handoff notifications off", device.displayName);
}

void HostModel::handleHandoffResolve(const std::string& connectionID, const std::string& token) {
  assertOnMain();
  // Taken before the work is put in order, so the milliseconds logged include any wait behind
  // earlier work.
  const double startedAt = env_.machine.clock.steadySeconds();
  runInOrder([this, connectionID, token, startedAt] { resolveHandoff(connectionID, token, startedAt); });
}

void HostModel::resolveHandoff(const std::string& connectionID, const std::string& token, double startedAt) {
  std::optional<HandoffTarget> target = awayHandoff_->targetFor(token);
  // A token that stands for no target is answered at once, with neither target nor window; no
  // search is made and control messages are not held.
  if (!target) {
    answerHandoffResolve(connectionID, AwayHandoffService::targetMessage(token, std::nullopt, std::nullopt), startedAt);
    return;
  }
  // What the phone sends next waits until its answer is out. The hop below releases the messages
  // after answering, whether or not a window was found; a new way out of that path must release
  // them too.
  holdControlMessages();
  windowDiscoveryQueue_->post([backends = discoveryBackends(), hop = mainHop(), connectionID, token,
                               target = std::move(*target), startedAt] {
    const std::optional<std::uint32_t> windowID =
        AwayHandoffService::liveWindow(target, *backends.discovery, *backends.workspace, *backends.windowServer);
    hop([connectionID, token, target, windowID, startedAt](HostModel& model) {
      model.answerHandoffResolve(connectionID, AwayHandoffService::targetMessage(token, target, windowID), startedAt);
      model.releaseControlMessages();
    });
  });
}

void HostModel::answerHandoffResolve(const std::string& connectionID, RemoteHandoffTargetMessage message,
                                     double startedAt) {
  const bool found = message.windowID.has_value();
  // Built before the message is moved into the publish call, after which its application name
  // could no longer be relied on.
  const std::string detail = fmt::format("{}, {} ms.", message.applicationName.value_or("Unknown app"),
                                         wholeMillisecondsSince(startedAt));
  frameServer_->publishHandoffTarget(std::move(message), connectionID);
  eventLog_->append(found ? HostLogLevel::info : HostLogLevel::warning, HostLogCategory::connection,
                    found ? "Handoff resolved" : "Handoff window gone", detail);
}

}  // namespace quillmere
