// Away handoff: the hot key, the relay warm-up, handing the front window to the registered phones,
// the phones' push registrations and the answers to their handoff tokens. The window in front and
// the window a token stands for are looked for on the window-discovery queue, as every look at the
// window list is.

#include "host/AwayHandoffKeeper.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/Localized.h"
#include "handoff/PushServiceClient.h"
#include "host/HostSettings.h"
#include "pairing/HandoffPushRegistrationStore.h"

namespace quillmere {

namespace {

// Stands in when the host has no way to reach a relay: every request fails without leaving.
class UnreachableRelayTransport final : public HttpTransport {
 public:
  // Takes the executor that answers are posted to; makeService() passes the keeper's main
  // executor, so failures arrive where real answers would.
  explicit UnreachableRelayTransport(std::shared_ptr<Executor> completions) : completions_(std::move(completions)) {}
  // The request is dropped unread and the failure is posted as a task of its own, so the
  // completion goes through the executor rather than being called directly from send().
  void send(HttpRequest, HttpCompletion completion) override {
    completions_->post([completion = std::move(completion)] {
      completion(fail(HttpTransportError{"The push relay cannot be reached from this host."}));
    });
  }

 private:
  std::shared_ptr<Executor> completions_;
};

// Stands in when no sound player is given, so that the keeper can call beep() without a null
// check. Sound lookups answer null, which whoever asks for a sound has to expect.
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
  // Bound by non-const reference so that the wipe below reaches the strings held in the map; a
  // loop over copies would leave the map's secrets in memory until it is freed. OPENSSL_cleanse is
  // used because a plain memset before destruction may be optimised away.
  for (auto& [id, registration] : registrations) {
    ids.insert(id);
    OPENSSL_cleanse(registration.secret.data(), registration.secret.size());
  }
  return ids;
}

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

}  // namespace

// The keeper has to be owned by a shared_ptr: its callbacks hold weak_from_this(), which would be
// empty for an object made any other way, and they would then silently do nothing.
std::shared_ptr<AwayHandoffKeeper> AwayHandoffKeeper::create(Environment environment, Context& context) {
  return std::make_shared<AwayHandoffKeeper>(PassKey{}, std::move(environment), context);
}

// makeService() reads env_ and fills its gaps, so env_ must be initialised before service_.
// Nothing here may call mainHop(), since weak_from_this() is still empty during construction; work
// that needs callbacks belongs in start().
AwayHandoffKeeper::AwayHandoffKeeper(PassKey, Environment environment, Context& context)
    : env_(std::move(environment)), context_(context), service_(makeService()) {}

AwayHandoffKeeper::~AwayHandoffKeeper() {
  // Only the timer needs cancelling. Tasks already queued hold weak pointers and find the keeper
  // gone.
  if (warmTimer_) warmTimer_->cancel();
}

std::unique_ptr<AwayHandoffService> AwayHandoffKeeper::makeService() {
  if (!env_.pushTransport) env_.pushTransport = std::make_shared<UnreachableRelayTransport>(env_.mainExecutor);
  if (!env_.soundPlayer) env_.soundPlayer = std::make_shared<NoSounds>();
  std::string baseURL = env_.pushRelayBaseURL.empty() ? PushServiceClient::defaultBaseURL() : env_.pushRelayBaseURL;
  return std::make_unique<AwayHandoffService>(HandoffPushRegistrationStore::make(env_.keychain, env_.keychainService),
                                              PushServiceClient(std::move(baseURL), env_.pushTransport,
                                                                env_.mainExecutor, env_.clock),
                                              env_.mainExecutor, *env_.soundPlayer, env_.clock, env_.randomSource);
}

// Gives other queues a way back to the main executor without touching the keeper from their own
// thread. The returned function holds the executor and a weak pointer; the pointer is locked only
// inside the posted task, so the body runs with the keeper held alive, or not at all.
std::function<void(std::function<void(AwayHandoffKeeper&)>)> AwayHandoffKeeper::mainHop() {
  return [weak = weak_from_this(), main = env_.mainExecutor](std::function<void(AwayHandoffKeeper&)> body) {
    main->post([weak, body = std::move(body)] {
      if (auto self = weak.lock()) body(*self);
    });
  };
}

// Fractions are cut off: a start at 10.0 s read at 10.2507 s gives 250. A zero, negative or
// non-finite difference gives 0, as converting NaN or infinity to an integer is undefined.
std::int64_t AwayHandoffKeeper::wholeMillisecondsSince(double steadySeconds) const {
  const double elapsed = (env_.clock.steadySeconds() - steadySeconds) * 1000;
  return std::isfinite(elapsed) && elapsed > 0 ? static_cast<std::int64_t>(elapsed) : 0;
}

void AwayHandoffKeeper::start() {
  // Comes before the warm-up, which does nothing while the set of registered ids is empty.
  loadRegistrations();
  registerHotKey();
  if (warmTimer_) warmTimer_->cancel();
  scheduleWarmTimer();
  warmUpIfNeeded();
  // The observer goes through the main executor, so the warm-up check reads the keeper's state
  // there whichever thread reports the wake.
  wakeObserver_ = env_.session->observe(SessionEvent::systemDidWake, [hop = mainHop()] {
    hop([](AwayHandoffKeeper& keeper) { keeper.warmUpIfNeeded(); });
  });
}

void AwayHandoffKeeper::loadRegistrations() {
  std::set<std::string> ids;
  for (const auto& entry : service_->registrationStore().registrations()) ids.insert(entry.first);
  // This cached set decides whether to warm up and whether a phone's state has changed.
  // handOffWindow() reads the store again instead of relying on it.
  registeredPairIDs_ = std::move(ids);
  context_.handoffStateChanged();
}

void AwayHandoffKeeper::forgetDevice(const std::string& deviceID) {
  // A failed write keeps the other phones' registrations.
  (void)service_->registrationStore().remove(deviceID);
  // The set is rebuilt from the store rather than having one id erased, so it still shows the
  // phone if the removal did not succeed.
  loadRegistrations();
}

void AwayHandoffKeeper::registerHotKey() {
  std::optional<HandoffShortcut> desired;
  if (settings::isAwayHandoffEnabled(*env_.settings)) {
    desired = settings::storedAwayHandoffShortcut(*env_.settings);
    // A shortcut that failed to register is remembered too, so asking for the same one again stops
    // here and keeps the reported problem. Turning the feature off clears the memory, and turning
    // it on again makes a new attempt.
    if (registeredShortcut_ == desired) return;
  } else if (!registeredShortcut_) {
    return;
  }

  // The old hot key is released before the new one is requested, so the keeper never holds two.
  hotKey_.reset();
  registeredShortcut_ = desired;
  hotKeyProblem_.reset();
  if (desired) {
    // Starts as a failure and is cleared only by a successful creation, so a host without a hot
    // key registry ends with the general message below.
    std::optional<GlobalHotKey::RegistrationError> error = GlobalHotKey::RegistrationError::failed(0);
    if (env_.hotKeyRegistry) {
      auto created = GlobalHotKey::create(env_.hotKeyRegistry, *desired, [hop = mainHop()] {
        hop([](AwayHandoffKeeper& keeper) { keeper.handOffFrontWindow(); });
      });
      if (created.ok()) {
        hotKey_ = std::move(created).value();
        error.reset();
      } else {
        error = created.error();
      }
    }
    if (error && error->kind == GlobalHotKey::RegistrationError::Kind::alreadyTaken) {
      hotKeyProblem_ = desired->desktopDisplayString() +
                       localized(" is already used by another app. Choose a different shortcut.");
    } else if (error) {
      hotKeyProblem_ = localized("The shortcut could not be registered.");
    }
  }
  context_.handoffStateChanged();
}

void AwayHandoffKeeper::scheduleWarmTimer() {
  // Each timer fires once and arms the next. It does so even while handoff is off or no phone is
  // registered; warmUpIfNeeded() decides at each tick, so a later change of either takes effect
  // without restarting the timer.
  warmTimer_ = env_.mainExecutor->postAfter(kWarmUpIntervalSeconds, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->scheduleWarmTimer();
    self->warmUpIfNeeded();
  });
}

void AwayHandoffKeeper::warmUpIfNeeded() {
  if (!settings::isAwayHandoffEnabled(*env_.settings) || registeredPairIDs_.empty()) return;
  service_->warmUp();
}

void AwayHandoffKeeper::handOffFrontWindow() {
  // The lookup function is copied into the task, so the discovery queue uses nothing of the keeper
  // itself.
  env_.windowDiscoveryQueue->post([frontmostWindow = env_.frontmostWindow, hop = mainHop()] {
    std::optional<MirrorWindow> window = frontmostWindow();
    hop([window = std::move(window)](AwayHandoffKeeper& keeper) { keeper.handOffWindow(window); });
  });
}

void AwayHandoffKeeper::handOffWindow(const std::optional<MirrorWindow>& window) {
  if (!window) {
    env_.soundPlayer->beep();
    context_.log(HostLogLevel::warning, HostLogCategory::connection, "Handoff skipped", "No window to hand off.");
    track("no_window", std::nullopt, 0, 0);
    return;
  }

  // A registration alone is not enough: the phone must also be paired and not revoked. With
  // registrations for A and B, where A is no longer paired and B is revoked, there is no recipient
  // and nothing is sent.
  const std::set<std::string> registered = registeredDeviceIDs(service_->registrationStore());
  bool anyRecipient = false;
  for (const PairedDevice& device : context_.pairedDevices()) {
    if (!device.isRevoked && registered.contains(device.id)) anyRecipient = true;
  }
  if (!anyRecipient) {
    env_.soundPlayer->beep();
    context_.log(HostLogLevel::warning, HostLogCategory::connection, "Handoff skipped",
                 "No paired phone has handoff notifications turned on.");
    track("no_recipients", std::nullopt, 0, 0);
    return;
  }

  PlayableSound& sound = service_->handoffSound();
  sound.stop();
  sound.play();

  // Taken after the window search and the recipient check, so the reported time covers the sending
  // alone.
  const double startedAt = env_.clock.steadySeconds();
  // The notifications leave first; the stream follows on the next turn, while they are out.
  service_->sendHandoff(*window, context_.pairedDevices(), context_.hostDisplayName(),
                        [weak = weak_from_this(), startedAt](HandoffSendResult result) {
                          if (auto self = weak.lock()) self->completeHandoff(result, startedAt);
                        });
  // The window's id is copied because the task may run after the caller's window is gone.
  mainHop()(
      [windowNumber = window->id](AwayHandoffKeeper& keeper) { keeper.context_.streamHandedOffWindow(windowNumber); });
}

void AwayHandoffKeeper::completeHandoff(const HandoffSendResult& result, double startedAt) {
  // The relay may have said that some registrations are gone.
  registeredPairIDs_ = registeredDeviceIDs(service_->registrationStore());
  context_.handoffStateChanged();
  // Measured once for analytics, before the result is examined; the log line below takes its own,
  // slightly later reading.
  const std::int64_t sendMilliseconds = wholeMillisecondsSince(startedAt);
  if (result.noRecipients) {
    env_.soundPlayer->beep();
    track("failed", sendMilliseconds, 0, 0);
    return;
  }

  const auto delivered = static_cast<std::int64_t>(result.deliveredNames.size());
  const auto failed = static_cast<std::int64_t>(result.failedNames.size());
  std::string outcome = "failed";
  // Two delivered and none failed gives "delivered"; two delivered and one failed gives
  // "partly_delivered"; none delivered stays "failed" and beeps.
  if (delivered > 0) outcome = failed == 0 ? "delivered" : "partly_delivered";
  if (delivered == 0) env_.soundPlayer->beep();
  track(outcome, sendMilliseconds, delivered, failed);
  context_.log(failed == 0 ? HostLogLevel::success : HostLogLevel::warning, HostLogCategory::connection,
               "Handed off " + result.applicationName,
               fmt::format("{} {} ms.", resultText(result.windowTitle, result.deliveredNames, result.failedNames),
                           wholeMillisecondsSince(startedAt)));
}

std::string AwayHandoffKeeper::resultText(const std::string& windowTitle,
                                          const std::vector<std::string>& deliveredNames,
                                          const std::vector<std::string>& failedNames) {
  // An empty list adds no sentence. For a window "Notes" with A and B notified and C not, the text
  // is: Window "Notes". Notified A, B. Could not notify C.
  std::string text = "Window \"" + windowTitle + "\".";
  if (!deliveredNames.empty()) text += " Notified " + joined(deliveredNames) + ".";
  if (!failedNames.empty()) text += " Could not notify " + joined(failedNames) + ".";
  return text;
}

void AwayHandoffKeeper::track(const std::string& outcome, std::optional<std::int64_t> sendMilliseconds,
                              std::int64_t deliveredCount, std::int64_t failedCount) {
  AnalyticsProperties properties{{"outcome", outcome},
                                 {"delivered_count", deliveredCount},
                                 {"failed_count", failedCount}};
  // Left out when nothing was sent, so that a skipped handoff is not counted as one that took 0
  // ms.
  if (sendMilliseconds) properties.emplace("send_milliseconds", *sendMilliseconds);
  context_.capture("handoff_triggered", std::move(properties));
}

void AwayHandoffKeeper::handlePushRegistration(const PairedDevice& device,
                                               const RemotePushRegistrationMessage& message) {
  // A handle that cannot stand as one path segment could never be sent to; it is not stored.
  if (message.registration && !PushServiceClient::isUsableHandle(message.registration->handle)) {
    context_.log(HostLogLevel::warning, HostLogCategory::pairing, "Handoff registration refused", device.displayName);
    // Returning before the update leaves any registration stored earlier for this phone as it was.
    return;
  }
  const bool wasRegistered = registeredPairIDs_.contains(device.id);
  (void)service_->registrationStore().update(device.id, message.registration);
  // Read back from the store, so the log reports what is stored rather than what was requested. A
  // phone that only replaces its registration stays registered and logs nothing.
  registeredPairIDs_ = registeredDeviceIDs(service_->registrationStore());
  context_.handoffStateChanged();
  const bool isRegistered = registeredPairIDs_.contains(device.id);
  if (isRegistered == wasRegistered) return;
  context_.log(HostLogLevel::info, HostLogCategory::pairing,
               isRegistered ? "Handoff notifications on" : "Handoff notifications off", device.displayName);
}

void AwayHandoffKeeper::handleResolve(const std::string& connectionID, const std::string& token) {
  // Taken before the work is queued, so the logged time includes the wait for its turn among the
  // control answers.
  const double startedAt = env_.clock.steadySeconds();
  context_.runAmongControlAnswers([weak = weak_from_this(), connectionID, token, startedAt] {
    if (auto self = weak.lock()) self->resolve(connectionID, token, startedAt);
  });
}

void AwayHandoffKeeper::resolve(const std::string& connectionID, const std::string& token, double startedAt) {
  std::optional<HandoffTarget> target = service_->targetFor(token);
  if (!target) {
    // An unknown token needs no window search, so it is answered at once and the control answers
    // are not held.
    answerResolve(connectionID, AwayHandoffService::targetMessage(token, std::nullopt, std::nullopt), startedAt);
    return;
  }
  // Paired with the release in the hop below, which comes after the answer is published. A new
  // exit between the two must release as well.
  context_.holdControlAnswers();
  env_.windowDiscoveryQueue->post(
      [liveWindow = env_.liveWindow, hop = mainHop(), connectionID, token, target = std::move(*target), startedAt] {
        const std::optional<std::uint32_t> windowID = liveWindow(target);
        hop([connectionID, token, target, windowID, startedAt](AwayHandoffKeeper& keeper) {
          keeper.answerResolve(connectionID, AwayHandoffService::targetMessage(token, target, windowID), startedAt);
          keeper.context_.releaseControlAnswers();
        });
      });
}

void AwayHandoffKeeper::answerResolve(const std::string& connectionID, RemoteHandoffTargetMessage message,
                                      double startedAt) {
  // Both this and the detail text are taken before the message is moved into the publish call,
  // after which its fields can no longer be relied on.
  const bool found = message.windowID.has_value();
  const std::string detail = fmt::format("{}, {} ms.", message.applicationName.value_or("Unknown app"),
                                         wholeMillisecondsSince(startedAt));
  context_.publishHandoffTarget(std::move(message), connectionID);
  context_.log(found ? HostLogLevel::info : HostLogLevel::warning, HostLogCategory::connection,
               found ? "Handoff resolved" : "Handoff window gone", detail);
}

}  // namespace quillmere
