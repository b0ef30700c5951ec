/*
 * Builds the host's services from an environment, connects them, starts them, announces changes
 * and takes everything down again. `create` finishes construction before it starts anything,
 * because the callbacks handed out at start-up hold the model weakly and need a shared owner to
 * exist first. Calls from the stream server copy their arguments into a MainHop, run later on the
 * main executor and, where the server is waiting, end by passing on or calling a completion. At
 * the end, `prepareForAppTermination` says goodbye, closes the sessions and flushes the logs,
 * while the destructor stops the server itself only if that has not happened.
 */
#include "host/HostModel.h"

#include <cassert>
#include <utility>

#include <fmt/format.h>

#include "base/Localized.h"
#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "control/DeviceHubControlService.h"
#include "control/FocusedInputDiscoveryService.h"
#include "control/MenuDiscoveryService.h"
#include "control/RemoteInputInjectionService.h"
#include "control/SimulatorRotationService.h"
#include "host/AgentEventBridgeService.h"
#include "host/AwayHandoffKeeper.h"
#include "host/ControlDispatcher.h"
#include "host/HostModelContexts.h"
#include "host/HostSettings.h"
#include "host/IdleStreamStop.h"
#include "host/LiveFramePreviewScheduler.h"
#include "host/SelectedApplicationIcon.h"
#include "host/SessionLockGate.h"
#include "host/StreamQualityLog.h"
#include "host/WindowSizeKeeper.h"
#include "pairing/HostNetworkAddressService.h"

namespace quillmere {

namespace {

constexpr const char* kSleepPreventionReason = "Keep this computer awake for Quillmere remote streaming.";

}  // namespace

std::shared_ptr<Executor> HostModel::Environment::Queues::orNew(std::shared_ptr<Executor> given, std::string label) {
  if (given) return given;
  return std::make_shared<SerialQueue>(std::move(label));
}

// Posts even when the caller is already on the main executor, so callers must not count on `body`
// having run when this returns. The weak pointer is locked inside the task, not here: a waiting
// task does not keep the model alive, while a running one holds it until `body` is done.
void HostModel::MainHop::operator()(std::function<void(HostModel&)> body) const {
  mainExecutor_->post([model = model_, body = std::move(body)] {
    if (auto self = model.lock()) body(*self);
  });
}

std::shared_ptr<HostModel> HostModel::create(Environment environment, bool startsServices) {
  // The two steps cannot be merged: inside the constructor `weak_from_this()` is still empty, so a
  // hop made there would find no model and drop its work. Start-up therefore waits until the
  // shared pointer owns the object.
  auto model = std::make_shared<HostModel>(PassKey{}, std::move(environment));
  if (startsServices) model->startServices();
  return model;
}

// Services receive references and pointers taken from `env_`, not from the parameter, which has
// been moved from. `env_` is declared before the services, so it is destroyed after them and those
// references stay valid through the model's own teardown.
HostModel::HostModel(PassKey, Environment environment) : env_(std::move(environment)) {
  // These are the parts used without a null check. An absent lifecycle, by contrast, is allowed
  // and tested for in `installObservers`. The check is compiled out when NDEBUG is defined.
  assert(env_.machine.mainExecutor && env_.machine.settings && env_.machine.session && env_.machine.displayPower &&
         env_.desktop.windowServer && env_.desktop.workspace && env_.desktop.accessibility && env_.desktop.screens &&
         env_.desktop.pasteboard && env_.desktop.captureSource && env_.machine.networkSnapshot && env_.trust.keychain &&
         env_.streamServer.transport && env_.queues.frameServer);
  // Comes after the pointer check because it dereferences the main executor itself.
  assertOnMain();

  liveFramePreviewScheduler_ = std::make_shared<LiveFramePreviewScheduler>();
  // Written straight to the fields instead of through `setPermissions`, whose reactions write log
  // lines and raise alerts: the event log does not exist yet, and a first reading is not a change.
  permissions_ = readPermissionGrants();
  inputGranted_ = readInputGrant();
  // Worked out once and used twice, so the path shown in the developer-activity state is the
  // folder the bridge is given below.
  const auto agentEventFolder = AgentEventBridgeService::defaultEventDirectoryURL(env_.machine.paths);
  developerActivity_.eventDirectoryPath = agentEventFolder.string();
  pairingManager_ =
      std::make_unique<MacPairingManager>(MacPairingManager::Environment{.mainExecutor = *env_.machine.mainExecutor,
                                                                         .clock = env_.machine.clock,
                                                                         .keychain = env_.trust.keychain,
                                                                         .keychainService = env_.trust.keychainService,
                                                                         .dataFolder = env_.machine.paths.dataFolder,
                                                                         .randomSource = env_.trust.randomSource,
                                                                         .makeUUID = env_.trust.makeUUID,
                                                                         .auditWriteQueue =
                                                                             env_.queues.sessionAuditWrite},
                                          env_.trust.hostDescription);

  eventLog_ =
      std::make_unique<HostEventLogStore>(HostEventLogStore::Environment{.mainExecutor = *env_.machine.mainExecutor,
                                                                         .clock = env_.machine.clock,
                                                                         .makeUUID = env_.trust.makeUUID,
                                                                         .writeQueue = env_.queues.eventLogWrite},
                                          HostEventLogStore::defaultFileURL(env_.machine.paths));
  discoveryService_ =
      std::make_shared<WindowDiscoveryService>(*env_.desktop.windowServer, *env_.desktop.workspace,
                                               *env_.desktop.accessibility,
                                               std::make_shared<DeviceHubWindowClassifier>(*env_.desktop.accessibility,
                                                                                           env_.machine.clock),
                                               env_.machine.ownProcessID);
  agentEventBridge_ = std::make_unique<AgentEventBridgeService>(agentEventFolder, *env_.machine.mainExecutor,
                                                                env_.queues.agentEvent);
  liveCaptureService_ =
      LiveWindowCaptureService::create(env_.desktop.captureSource,
                                       Environment::Queues::orNew(env_.queues.liveCapture,
                                                                  LiveWindowCaptureService::kQueueLabel),
                                       env_.machine.clock);
  // The queue is passed as it is, without `orNew`: a newly made one would not be the queue the
  // transport was made for.
  frameServer_ = RemoteFrameStreamServer::create(env_.queues.frameServer, *env_.streamServer.transport,
                                                 env_.machine.clock, env_.streamServer.configuration);
  makeControlServices();
  networkAddressService_ = std::make_unique<HostNetworkAddressService>(*env_.machine.networkSnapshot);
  windowDiscoveryQueue_ = Environment::Queues::orNew(env_.queues.windowDiscovery, kWindowDiscoveryQueueLabel);
  // `startServices` uses the session gate and the handoff keeper without checking them, so they
  // have to exist by the time the constructor returns.
  makeConcerns();
  startClipboardExchange();
}

// No weak pointer to the model can be locked any more, so tasks still queued do nothing. What is
// left to undo by hand is what reaches outside the model: the watchdog, the power activity, the
// observers and the server.
HostModel::~HostModel() {
  if (streamStartupWatchdogTask_) {
    streamStartupWatchdogTask_->cancel();
    streamStartupWatchdogTask_.reset();
  }
  if (sleepPreventionActivity_) {
    // The display-power service is shared and may outlive the model, so the activity has to be
    // ended explicitly; dropping the number that identifies it would not end it.
    env_.machine.displayPower->endActivity(*sleepPreventionActivity_);
    sleepPreventionActivity_.reset();
  }
  userDefaultsObserver_.cancel();
  appTerminationObserver_.cancel();
  // Let go ahead of the automatic member destruction, which runs in reverse order of declaration
  // and would reach these two only after later members such as the dispatcher.
  sessionGate_.reset();
  agentEventBridge_.reset();
  // After the will-terminate stop the server has already said goodbye.
  if (!isPreparingForAppTermination_) frameServer_->stop(std::nullopt, false);
}

HostModel::MainHop HostModel::mainHop() { return MainHop(weak_from_this(), env_.machine.mainExecutor); }

void HostModel::assertOnMain() const {
  assert(env_.machine.mainExecutor->isCurrent() && "HostModel is confined to the main executor");
}

// Keys only count up and are not reused, so an old Observation cannot remove a newer observer. The
// Observation holds the model weakly and may outlive it. It erases from the map directly, without
// a hop, so it has to be dropped on the main executor.
Observation HostModel::observeChanges(std::function<void()> onChange) {
  assertOnMain();
  std::uint64_t key = ++nextChangeObserver_;
  changeObservers_.emplace(key, std::make_shared<std::function<void()>>(std::move(onChange)));
  return Observation([weak = weak_from_this(), key] {
    if (auto self = weak.lock()) self->changeObservers_.erase(key);
  });
}

// Only the first change of a turn posts a task. With two observers and three changes in one turn,
// one task is posted and each observer is called once, after all three changes are in place.
// Without observers nothing is posted.
void HostModel::publishedStateChanged() {
  if (changeAnnouncementPending_ || changeObservers_.empty()) return;
  changeAnnouncementPending_ = true;
  env_.machine.mainExecutor->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the observers run: a change that one of them makes then posts a fresh
    // announcement. Cleared afterwards, such a change would be swallowed by the pending flag.
    self->changeAnnouncementPending_ = false;
    // Observers may add or remove observers while they run, which could invalidate a map iterator,
    // so the loop walks a copy of the keys. With keys 1, 2 and 3, if observer 1 removes 2 and adds
    // 4, then 2 is skipped, 3 is called and 4 waits for the next announcement.
    std::vector<std::uint64_t> keys;
    for (const auto& entry : self->changeObservers_) keys.push_back(entry.first);
    for (std::uint64_t key : keys) {
      auto found = self->changeObservers_.find(key);
      if (found == self->changeObservers_.end()) continue;
      // This copy of the shared pointer keeps the function alive when the observer erases its own
      // entry during the call.
      auto observer = found->second;
      (*observer)();
    }
  });
}

HostCheckInState HostModel::analyticsContext() const {
  HostCheckInState state;
  state.screenCaptureGranted = permissions_.screenCaptureGranted;
  state.accessibilityGranted = permissions_.accessibilityGranted;
  state.pairedDeviceCount = activePairedDeviceCount();
  state.handoffPhoneCount = static_cast<std::int64_t>(handoff_->registeredPairIDs().size());
  return state;
}

// Start-up, in this order.
void HostModel::startServices() {
  assertOnMain();
  decideShowsHostWindowAtLaunch();
  installCheckInStateProvider();
  eventLog_->append(HostLogLevel::info, HostLogCategory::system, "Host started",
                    fmt::format("Retaining the latest {} diagnostic events.", HostEventLogStore::retainedEntryLimit));
  startFrameServer();
  handoff_->start();
  startDeveloperActivityBridge();
  applySleepPrevention();
  sessionGate_->evaluateLockState(std::nullopt, "session lock state");
  // Comes last so that the marker it posts lines up behind the announcements of the settings
  // written by the steps above.
  installObservers();
}

// The window stays hidden only when the host has been launched before and at least one paired
// device is not revoked. With one revoked and one active device, a first launch shows it and a
// later launch does not; with revoked devices alone it shows at every launch.
void HostModel::decideShowsHostWindowAtLaunch() {
  // This platform has no software-update framework whose own first-launch flag could count too.
  const bool launchedBefore = settings::hasLaunchedBeforeFlag(*env_.machine.settings);
  // Written only after the old value has been read above; the other way round, the first launch
  // would look like a later one.
  env_.machine.settings->setValue(settings::hasLaunchedBefore, true);
  bool shows = true;
  for (const auto& device : pairingManager_->pairedDevices()) {
    if (device.isRevoked) continue;
    shows = !launchedBefore;
    break;
  }
  showsHostWindowAtLaunch_ = shows;
  // The stored tab is replaced only when the window is about to show; otherwise the person's last
  // choice stays.
  if (shows) env_.machine.settings->setValue(settings::selectedHostTab, std::string("connect"));
}

void HostModel::installCheckInStateProvider() {
  // Answers in place, since a hop could not return a value. The provider therefore has to be asked
  // on the main executor, where the state it reads is confined.
  env_.machine.shell.checkIn.setStateProvider([weak = weak_from_this()]() -> std::optional<HostCheckInState> {
    if (auto self = weak.lock()) return self->analyticsContext();
    return std::nullopt;
  });
}

// The server's arguments are references that may end with the call, so the handlers copy what they
// need into the hop. Hops from one queue are posted in the order of the server's calls, which
// keeps a connection's messages ahead of the report that it closed.
void HostModel::startFrameServer() {
  using Server = RemoteFrameStreamServer;
  const MainHop hop = mainHop();
  Server::Handlers handlers;
  handlers.statusHandler = [hop](const FrameServerStatus& status) {
    // The status goes in first because the hints are worked out from it: there are none unless the
    // server is online.
    hop([status](HostModel& model) {
      model.setFrameServerStatus(status);
      model.refreshConnectionHints();
    });
  };
  handlers.controlHandler = [hop](const std::string& connectionID, const RemoteControlMessage& message,
                                  Server::ControlCompletion done) {
    // Moved on into the model: a text may be a megabyte.
    hop([connectionID, message, done = std::move(done)](HostModel& model) mutable {
      model.dispatcher_->dispatchInOrder(connectionID, std::move(message), done);
    });
  };
  // The server parks only this connection until `done`; neither its queue nor the main thread
  // waits for the other, so a quit that waits for the server can never hold this up.
  handlers.clipboardHandler = [hop](const RemoteClipboardMessage& message, Server::ClipboardCompletion done) {
    // `done` is not called here but travels on into the model, because the clipboard is written on
    // another queue and the connection has to stay parked until the text is there.
    hop([text = message.text, done = std::move(done)](HostModel& model) { model.applyRemoteClipboard(text, done); });
  };
  // These three count against what their connection may have waiting until `done`, as control
  // messages do; a model that is gone drops `done`, which counts as done.
  handlers.unlockHandler = [hop](const RemoteUnlockRequestMessage& message, Server::MessageCompletion done) {
    hop([password = message.password, sequence = message.sequenceNumber, done = std::move(done)](HostModel& model) {
      model.sessionGate().handleUnlockRequest(password, sequence);
      done();
    });
  };
  handlers.pairingRequestHandler = [hop](const std::string& connectionID, const PairingRequest& request,
                                         const std::optional<std::string>& endpoint, Server::MessageCompletion done) {
    hop([connectionID, request, endpoint, done = std::move(done)](HostModel& model) {
      model.handlePairingRequest(connectionID, request, endpoint);
      done();
    });
  };
  // Answered from the main executor through the completion; a model that is gone drops it, which
  // the server takes as no device.
  handlers.authRequestHandler = [hop](const PairingAuthRequest& request, const std::optional<std::string>& endpoint,
                                      Server::AuthRequestCompletion answer) {
    hop([request, endpoint, answer = std::move(answer)](HostModel& model) {
      answer(model.handleAuthRequest(request, endpoint));
    });
  };
  handlers.connectionAuthenticatedHandler = [hop](const std::string& connectionID, const PairedDevice& device,
                                                  const std::optional<std::string>& endpoint) {
    hop([connectionID, device, endpoint](HostModel& model) {
      model.handleConnectionAuthenticated(connectionID, device, endpoint);
    });
  };
  handlers.connectionClosedHandler = [hop](const std::string& connectionID, const std::optional<PairedDevice>&,
                                           const std::optional<std::string>& reason) {
    hop([connectionID, reason](HostModel& model) {
      model.dropPendingTyping(connectionID);
      model.handleConnectionClosed(connectionID, reason);
    });
  };
  handlers.adaptiveStreamSettingsChangedHandler = [hop](const RemoteAdaptiveStreamSettingsChange& change) {
    hop([change](HostModel& model) { model.streamQualityLog_->record(change); });
  };
  frameServer_->start(std::move(handlers));
  // Both follow the rule of the handlers above: `done` is called after the handoff keeper has
  // returned, so until then the message counts as waiting.
  frameServer_->setPushHandlers(
      [hop](const PairedDevice& device, const RemotePushRegistrationMessage& message, Server::MessageCompletion done) {
        hop([device, message, done = std::move(done)](HostModel& model) {
          model.handoff_->handlePushRegistration(device, message);
          done();
        });
      },
      [hop](const std::string& connectionID, const std::string& token, Server::MessageCompletion done) {
        hop([connectionID, token, done = std::move(done)](HostModel& model) {
          model.handoff_->handleResolve(connectionID, token);
          done();
        });
      });
}

void HostModel::startDeveloperActivityBridge() {
  // Calls the model directly, without a hop, and so relies on the bridge, which was given the main
  // executor when it was made, to deliver its events there.
  agentEventBridge_->start([weak = weak_from_this()](const DeveloperActivityEvent& event) {
    if (auto self = weak.lock()) self->recordDeveloperActivity(event);
  });
}

// Brings the activity in line with the setting and does nothing when they already agree, so it can
// run at start-up and after every settings change. Beginning a second activity would overwrite the
// first one's number, and the first could then no longer be ended.
void HostModel::applySleepPrevention() {
  const bool wanted = settings::preventsMacSleep(*env_.machine.settings);
  if (wanted && !sleepPreventionActivity_) {
    sleepPreventionActivity_ = env_.machine.displayPower->beginActivity(kSleepPreventionReason);
  } else if (!wanted && sleepPreventionActivity_) {
    env_.machine.displayPower->endActivity(*sleepPreventionActivity_);
    sleepPreventionActivity_.reset();
  }
}

void HostModel::installObservers() {
  const MainHop hop = mainHop();
  // The store announces on the main executor after the fact, so announcements of what start-up
  // itself wrote are still queued; they are passed over until this marker runs behind them.
  auto startUpAnnouncementsPending = std::make_shared<bool>(true);
  env_.machine.mainExecutor->post([startUpAnnouncementsPending] { *startUpAnnouncementsPending = false; });
  // The callback holds only the hop and the flag, not the model, so an observation the model owns
  // does not keep the model alive in a circle.
  userDefaultsObserver_ = env_.machine.settings->observeChanges([hop, startUpAnnouncementsPending] {
    if (*startUpAnnouncementsPending) return;
    hop([](HostModel& model) { model.applySettingsChange(); });
  });
  // Without a lifecycle the observation stays empty, and nothing here triggers the termination
  // steps.
  if (env_.machine.lifecycle) {
    appTerminationObserver_ = env_.machine.lifecycle->observeWillTerminate(
        [hop] { hop([](HostModel& model) { model.prepareForAppTermination(); }); });
  }
  sessionGate_->observeSession();
}

// The announcement does not say which setting changed, so every step runs each time. A step added
// here has to be harmless when its own setting is unchanged.
void HostModel::applySettingsChange() {
  assertOnMain();
  applySleepPrevention();
  handoff_->registerHotKey();
  idleStop_->settingsChanged();
}

void HostModel::prepareForAppTermination() {
  assertOnMain();
  // Tells the destructor that the server has been stopped here, so that it does not stop it a
  // second time.
  isPreparingForAppTermination_ = true;
  eventLog_->append(HostLogLevel::info, HostLogCategory::system, "Host quitting", "Closing remote connections.");
  // Done directly and before the stop, since the reports of the connections it closes arrive too
  // late for a restore to follow from them.
  if (settings::restoresWindowSizesOnDisconnect(*env_.machine.settings))
    windowSizes_->restoreChangedWindowSizes("host quitting");
  // Waits at most for the server's queue to run the stop and then 1.25 s for the goodbyes; the
  // server's queue never waits for the main thread, so this cannot deadlock.
  const std::string goodbye = localized("The Mac host is quitting.");
  frameServer_->stop(goodbye, true);
  // The closed connections' own reports would reach this executor only after the application
  // has ended; their sessions end here, with the reason the server gives them, and reach the disk.
  for (const auto& [connectionID, recordID] : std::exchange(activeAuditSessionIDs_, {})) {
    pairingManager_->endSessionAudit(recordID, goodbye);
  }
  // Flushed only after the loop, so that the endings just recorded are part of what is written.
  // The event log follows, with the quitting entry from above.
  pairingManager_->flushSessionAudit();
  eventLog_->flush();
}

}  // namespace quillmere
