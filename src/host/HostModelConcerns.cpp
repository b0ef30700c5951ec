// The concern objects the model owns, made with their environments, and the model's side of their
// contexts (HostModelContexts.h).

#include <utility>

#include "control/DeviceHubControlService.h"
#include "control/MirrorWindowValues.h"
#include "control/RemoteInputInjectionService.h"
#include "control/SimulatorRotationService.h"
#include "handoff/AwayHandoffService.h"
#include "host/AwayHandoffKeeper.h"
#include "host/ControlDispatcher.h"
#include "host/HostModelContexts.h"
#include "host/HostSettings.h"
#include "host/IdleStreamStop.h"
#include "host/RemoteAppLauncher.h"
#include "host/SelectedApplicationIcon.h"
#include "host/SessionLockGate.h"
#include "host/StreamWindowFollower.h"
#include "host/WindowListPublisher.h"
#include "host/WindowSizeKeeper.h"

namespace quillmere {

// Builds the concern objects and answers the calls they make back into the model. makeConcerns
// creates the contexts first, since the concerns are bound to them, and the dispatcher last, since
// it is handed the session gate, the window sizes and the app launcher by dereferencing their
// pointers. After that, control runs both ways: the model forwards questions such as
// hostSessionStatus to a concern, and a concern reports through its context. Callbacks that move
// to another window select it before they publish or start the stream, because the later steps
// work from the selection.
void HostModel::makeConcerns() {
  // The selection is a member of the model, so a plain this is enough. The callback is in place
  // before the concerns are created, so a change one of them makes to the selection is already
  // heard.
  windowSelection_.setOnChange([this] { publishedStateChanged(); });
  // Must come before the create calls below, since the contexts they are given are members of this
  // object. The concerns keep using those members, so the object has to stay in place as long as
  // they do.
  contexts_ = std::make_unique<Contexts>(*this);
  // The closures below copy this bundle, because the local ends with makeConcerns while they are
  // called later.
  const auto discovery = heldWindowDiscovery();
  sessionGate_ =
      SessionLockGate::create({.mainExecutor = env_.machine.mainExecutor,
                               .clock = env_.machine.clock,
                               .settings = env_.machine.settings,
                               .session = env_.machine.session,
                               .displayPower = env_.machine.displayPower,
                               .displayInteractionQueue = Environment::Queues::orNew(env_.queues.displayInteraction,
                                                                                     kDisplayInteractionQueueLabel),
                               .makeDisplayWakeService = env_.wakeAndUnlock.makeDisplayWakeService,
                               .makeRemoteUnlockService = env_.wakeAndUnlock.makeRemoteUnlockService},
                              contexts_->sessionGate);
  windowSizes_ =
      WindowSizeKeeper::create({.mainExecutor = env_.machine.mainExecutor,
                                .clock = env_.machine.clock,
                                .settings = env_.machine.settings,
                                .accessibility = env_.desktop.accessibility,
                                .screens = env_.desktop.screens,
                                .windowResizeQueue = env_.queues.windowResize,
                                .windowDiscoveryQueue = windowDiscoveryQueue_,
                                .discoverWindows = [discovery] { return discovery.service->discoverWindows(); },
                                .runAtQuitAndWait = env_.queues.runAtQuitAndWait,
                                .selection = windowSelection_,
                                .stream = streamState()},
                               contexts_->windowSizes);
  // This concern is given no means to stop the stream; the stopping is left to idleTimeoutReached
  // in its context.
  idleStop_ = IdleStreamStop::create({.mainExecutor = env_.machine.mainExecutor,
                                      .clock = env_.machine.clock,
                                      .settings = env_.machine.settings,
                                      .stream = streamState()},
                                     contexts_->idleStop);
  streamQualityLog_ = std::make_unique<StreamQualityLog>(contexts_->qualityLog);
  windowList_ = WindowListPublisher::create({.mainExecutor = env_.machine.mainExecutor,
                                             .clock = env_.machine.clock,
                                             .windowDiscoveryQueue = windowDiscoveryQueue_,
                                             .discovery = discovery,
                                             .backgroundExecutor = backgroundExecutor_,
                                             .frameServer = frameServer_,
                                             .selection = windowSelection_,
                                             .stream = streamState()},
                                            contexts_->windowList);
  // Receives the live capture service itself, because captureRetargeted in its context only
  // records and announces a retargeted capture and does not move it.
  streamFollower_ = StreamWindowFollower::create({.mainExecutor = env_.machine.mainExecutor,
                                                  .clock = env_.machine.clock,
                                                  .windowDiscoveryQueue = windowDiscoveryQueue_,
                                                  .discovery = discovery,
                                                  .ownProcessID = env_.machine.ownProcessID,
                                                  .liveCapture = liveCaptureService_,
                                                  .selection = windowSelection_,
                                                  .stream = streamState()},
                                                 contexts_->streamFollower);
  appLauncher_ = RemoteAppLauncher::create({.mainExecutor = env_.machine.mainExecutor,
                                            .clock = env_.machine.clock,
                                            .installedApplications = env_.desktop.installedApplications,
                                            .workspace = env_.desktop.workspace,
                                            .backgroundExecutor = backgroundExecutor_,
                                            .windowDiscoveryQueue = windowDiscoveryQueue_,
                                            .publishSearchAnswer =
                                                [server = std::weak_ptr<RemoteFrameStreamServer>(frameServer_)](
                                                    RemoteInstalledAppsMessage answer) {
                                                  // The weak pointer keeps this closure from holding
                                                  // the frame server alive, and an answer that arrives
                                                  // after the server is gone is dropped. It is made
                                                  // from frameServer_ here, so the server must exist
                                                  // before makeConcerns runs; one assigned later would
                                                  // not be reached.
                                                  if (auto alive = server.lock()) alive->publish(std::move(answer));
                                                },
                                            .selection = windowSelection_},
                                           contexts_->appLauncher);
  // Owned here: its notices, which run only while it lives, find the model alive.
  selectedIcon_ = SelectedApplicationIcon::create(env_.desktop.workspace, backgroundExecutor_,
                                                  env_.machine.mainExecutor, [this] { publishedStateChanged(); });
  // Created before the dispatcher, although its context uses dispatcher_ to run work in order and
  // to hold and release messages. The keeper must not call those three while create is still
  // running, since dispatcher_ is set only by the next statement.
  handoff_ = AwayHandoffKeeper::create({.mainExecutor = env_.machine.mainExecutor,
                                        .clock = env_.machine.clock,
                                        .settings = env_.machine.settings,
                                        .session = env_.machine.session,
                                        .keychain = env_.trust.keychain,
                                        .keychainService = env_.trust.keychainService,
                                        .randomSource = env_.trust.randomSource,
                                        .hotKeyRegistry = env_.handoff.hotKeyRegistry,
                                        .pushTransport = env_.handoff.pushTransport,
                                        .pushRelayBaseURL = env_.handoff.pushRelayBaseURL,
                                        .soundPlayer = env_.handoff.soundPlayer,
                                        .windowDiscoveryQueue = windowDiscoveryQueue_,
                                        .frontmostWindow = [discovery] { return discovery.service->frontmostWindow(); },
                                        .liveWindow =
                                            [discovery](const HandoffTarget& target) {
                                              return AwayHandoffService::liveWindow(target, *discovery.service,
                                                                                    *discovery.workspace,
                                                                                    *discovery.windowServer);
                                            }},
                                       contexts_->handoff);
  // Every concern that carries out control commands: a command none of them handles does not compile.
  dispatcher_ = ControlDispatcher::create({.mainExecutor = env_.machine.mainExecutor, .clock = env_.machine.clock},
                                          contexts_->dispatch, contexts_->dispatch, *sessionGate_, *windowSizes_,
                                          *appLauncher_);
}

bool HostModel::hasConnectedClient() const { return connectedClientCount() > 0; }

// The client list counts only while the server is online. With two clients still listed but
// another status kind, the result is 0, and hasConnectedClient is false as well.
std::int64_t HostModel::connectedClientCount() const {
  const bool online = frameServerStatus_.kind == FrameServerStatus::Kind::online;
  return static_cast<std::int64_t>(online ? frameServerStatus_.clients.size() : 0);
}

// Gives out two questions, not a snapshot: each closure reads the model when it is called, so a
// view made before a stream starts reports it once it runs. Both hold a plain this, so a view must
// not be called after the model is gone.
StreamStateView HostModel::streamState() const {
  return {.isStreamRunning = [this] { return streamStatus_.isRunning(); },
          .connectedClientCount = [this] { return connectedClientCount(); }};
}

// This and the getters below dereference the concern that holds the answer, so they may be called
// only after makeConcerns has created it.
const std::optional<Date>& HostModel::idleLiveViewStopDate() const { return idleStop_->stopDate(); }

const RemoteHostSessionStatusMessage& HostModel::hostSessionStatus() const { return sessionGate_->status(); }

const std::set<std::string>& HostModel::handoffRegisteredPairIDs() const { return handoff_->registeredPairIDs(); }

const std::optional<std::string>& HostModel::handoffHotKeyProblem() const { return handoff_->hotKeyProblem(); }

const std::optional<InterruptedStreamTarget>& HostModel::interruptedStreamTarget() const {
  return streamFollower_->interruptedStreamTarget();
}

bool HostModel::isDiscoveringWindows() const { return windowList_->isDiscoveringWindows(); }

// Must be called on the main thread. The discovery callback holds the model weakly, so a result
// that arrives after the model is gone is dropped. An empty optional is not filtered out here but
// handed on to refreshWindowsAndPublish.
void HostModel::Contexts::WindowSizes::refreshWindowsThenSendList() {
  model_.assertOnMain();
  model_.queueWindowDiscovery(
      [weak = model_.weak_from_this()](std::optional<std::vector<MirrorWindow>> windows, double milliseconds) {
        if (auto self = weak.lock()) self->refreshWindowsAndPublish(std::move(windows), milliseconds);
      });
}

// Sizes are restored only if the setting asks for it, and that is requested before the stream is
// stopped. The stream stops either way.
void HostModel::Contexts::IdleStop::idleTimeoutReached() {
  if (settings::restoresWindowSizesOnDisconnect(*model_.env_.machine.settings))
    model_.windowSizes_->restoreChangedWindowSizes("idle timeout");
  model_.stopStream();
}

// False means that no window is selected: the input is discarded and delivery is never called.
// True means only that the input was handed to the injection service, not that it has arrived; the
// outcome is left to delivery.
bool HostModel::Contexts::Dispatch::postInput(control::Input input, RemoteInputInjectionService::Delivery delivery) {
  const MirrorWindow* window = model_.selectedWindow();
  if (!window) return false;
  model_.inputInjectionService_->handle(std::move(input), *window, model_.latestCaptureScreenFrame_,
                                        std::move(delivery));
  return true;
}

// A request without a direction, without a selected window, or for a window that is no simulator
// is ignored without an answer.
void HostModel::Contexts::Dispatch::handle(const control::RotateSimulator& rotate) {
  const MirrorWindow* window = model_.selectedWindow();
  if (!rotate.direction || !window || !isSimulatorWindow(*window)) return;
  // Device Hub windows also pass the simulator check above, so the bundle identifier decides which
  // service turns the device. Only the other path needs the input service, the capture frame and
  // the sequence number.
  if (window->applicationBundleIdentifier == kDeviceHubBundleIdentifier) {
    model_.deviceHubControlService_->rotate(*rotate.direction, *window);
  } else {
    model_.simulatorRotationService_->rotate(*rotate.direction, *window, *model_.inputInjectionService_,
                                             model_.latestCaptureScreenFrame_, rotate.sequenceNumber);
  }
}

// Brings the model in line with a capture that already shows another window. If listedAt is 10 and
// another list was installed at 12, the list passed in is dropped and the one from 12 stays; the
// window is then selected by its ID in whichever list is in place.
void HostModel::Contexts::StreamFollower::captureRetargeted(const MirrorWindow& window, Rect screenFrame,
                                                            std::vector<MirrorWindow> listedWindows, double listedAt) {
  // A list installed since the look is newer than the one it took.
  if (!model_.windowSelection_.windowsReplacedSince(listedAt)) replaceWindows(std::move(listedWindows));
  model_.windowSelection_.select(window.id);
  // postInput and the simulator rotation pass this frame on with the selected window, so the two
  // have to change together.
  model_.latestCaptureScreenFrame_ = screenFrame;
  model_.publishedStateChanged();
  model_.publishMenuTree();
  model_.publishDeviceControls();
  // A key frame can be decoded without earlier ones, which still showed the previous window.
  model_.frameServer_->requestKeyFrame();
}

// The status goes back to starting under the given name rather than to stopped. Clients get the
// interruption first and then a window list, which carries no discovery time because no discovery
// ran here.
void HostModel::Contexts::StreamFollower::streamInterrupted(const std::string& displayName,
                                                            const RemoteStreamInterruptionMessage& message) {
  model_.setStreamStatus(LiveStreamStatus::starting(displayName));
  model_.frameServer_->publish(message);
  model_.publishRemoteWindowList(true, false, std::nullopt);
}

void HostModel::Contexts::StreamFollower::replaceWindows(std::vector<MirrorWindow> windows) {
  model_.windowSelection_.assign(std::move(windows));
  model_.windowSelection_.markRefreshed();
}

// The selection comes first because the calls that raise the window and start the stream are not
// told which window is meant. Clients get the list before the notice that the target changed.
void HostModel::Contexts::StreamFollower::streamTargetReturned(const MirrorWindow& window,
                                                               double discoveryMilliseconds) {
  model_.windowSelection_.select(window.id);
  model_.publishRemoteWindowList(true, false, discoveryMilliseconds);
  model_.publishStreamTargetChanged(window);
  model_.bringSelectedWindowToFront();
  model_.startStream(false);
}

std::vector<RemoteHubDevice> HostModel::Contexts::WindowList::hubDevices(const MirrorWindow& window) {
  return model_.deviceHubControlService_->hubDevices(window);
}

// Each hook is set only while it is empty, so repeated calls do no harm: the function given first
// stays, and a later one is not installed.
void HostModel::Contexts::WindowList::watchHubDevices(std::function<void()> republish) {
  DeviceHubControlService& devices = *model_.deviceHubControlService_;
  if (!devices.simulatorCatalog().hasOnChange()) devices.simulatorCatalog().setOnChange(republish);
  if (!devices.hasOnDevicesChange()) devices.setOnDevicesChange(republish);
}

void HostModel::Contexts::AppLauncher::launchedAppWindowFound(std::optional<std::vector<MirrorWindow>> windows,
                                                              std::uint32_t windowID) {
  // Without a new list the current one is kept, and the ID is selected in that.
  if (windows) model_.windowSelection_.assign(std::move(*windows));
  model_.windowSelection_.markRefreshed();
  model_.windowSelection_.select(windowID);
  // Set before startStream below, so that the flag already holds when the stream starts.
  model_.streamStartedByRemoteLaunch_ = true;
  model_.publishRemoteWindowList(true, false, std::nullopt);
  // The selected window can be missing even after select; then only the log entry is left out, and
  // the steps after it still run.
  if (const MirrorWindow* window = model_.selectedWindow()) {
    model_.eventLog_->append(HostLogLevel::success, HostLogCategory::app, "Launched app selected",
                             windowLabel(*window));
  }
  model_.bringSelectedWindowToFront();
  model_.startStream(false);
}

void HostModel::Contexts::Handoff::streamHandedOffWindow(std::uint32_t windowNumber) {
  // Both conditions are needed: if window 42 is selected but no stream runs, a handoff of 42 still
  // goes through the steps below.
  if (model_.streamStatus_.isRunning() && model_.windowSelection_.selectedWindowID() == windowNumber) return;

  // Whatever waited for another stream target gives way to the handed-off window.
  model_.streamFollower_->stopWaitingForOtherTargets();
  model_.appLauncher_->cancel();

  // The window is looked up only in the refreshed list, as the one held before may not contain it
  // yet. The callback uses the model it is given and captures just the number.
  model_.refreshWindowsNow(false, [windowNumber](HostModel& model) {
    const MirrorWindow* window = findWindow(model.windowSelection_.windows(), windowNumber);
    // If the window is gone, the selection stays as it was and no stream is started, though the
    // waiting follower and launcher have already been stopped.
    if (!window) return;

    model.windowSelection_.select(windowNumber);
    model.publishedStateChanged();
    model.publishRemoteWindowList(true, false, std::nullopt);
    model.eventLog_->append(HostLogLevel::info, HostLogCategory::stream, "Handoff stream prepared",
                            windowLabel(*window));
    model.startStream(false);
  });
}

}  // namespace quillmere
