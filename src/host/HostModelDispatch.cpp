// The services that drive the desktop for clients, and the steps several control kinds share (the
// selected window, bringing it forward, selecting a window, starting a stream).
//
// Input (pointer, scroll, keys, chords, pastes and text) and bringing a window forward are carried
// out on the input path off the main thread: each connection's in the order it came, the phones
// taking turns of one slice each; a message of input counts as waiting for its connection until it
// is posted, a text until it is typed.

#include <cassert>
#include <utility>

#include "base/Localized.h"
#include "base/QueueLabels.h"
#include "base/SerialQueue.h"
#include "control/DeviceHubControlService.h"
#include "control/FocusedInputDiscoveryService.h"
#include "control/MenuDiscoveryService.h"
#include "control/MirrorWindowValues.h"
#include "control/RemoteInputInjectionService.h"
#include "control/SimulatorRotationService.h"
#include "host/ControlDispatcher.h"
#include "host/HostModel.h"
#include "host/RemoteAppLauncher.h"
#include "host/StreamWindowFollower.h"

namespace quillmere {

namespace {

// Stands in where no runner of helper programs was given: nothing can be run.
class NoProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput, ProcessFailure> run(const ProcessRequest&) override {
    return fail(ProcessFailure{ProcessFailureKind::launchFailed, 0});
  }
};

}  // namespace

void HostModel::makeControlServices() {
  assert(env_.desktop.eventPoster && env_.desktop.keyboardLayouts);
  sidebarQueue_ = Environment::Queues::orNew(env_.queues.deviceHubSidebar,
                                             std::string(DeviceHubControlService::sidebarQueueLabel));
  backgroundExecutor_ = Environment::Queues::orNew(env_.queues.background, queue_labels::background);
  inputQueue_ = Environment::Queues::orNew(env_.queues.input, kInputQueueLabel);
  inputInjectionService_ =
      std::make_unique<RemoteInputInjectionService>(RemoteInputInjectionService::Services{env_.desktop.eventPoster,
                                                                                          env_.desktop.keyboardLayouts,
                                                                                          env_.desktop.windowServer,
                                                                                          env_.desktop.workspace,
                                                                                          env_.desktop.accessibility},
                                                    inputQueue_, env_.machine.clock, env_.machine.ownProcessID);
  simulatorRotationService_ = std::make_unique<SimulatorRotationService>(*env_.desktop.accessibility);
  std::shared_ptr<ProcessRunner> runner = env_.desktop.processRunner;
  if (!runner) runner = std::make_shared<NoProcessRunner>();
  deviceHubControlService_ =
      std::make_unique<DeviceHubControlService>(*env_.desktop.accessibility, env_.desktop.captureSource,
                                                std::move(runner),
                                                DeviceHubControlService::Executors{sidebarQueue_, backgroundExecutor_,
                                                                                   env_.machine.mainExecutor},
                                                env_.machine.clock);
  // The appearance is the desktop application's, read on the main thread; the menus are read off it.
  menuDiscoveryService_ = std::make_shared<MenuDiscoveryService>(*env_.desktop.accessibility);
  focusedInputDiscoveryService_ = std::make_unique<FocusedInputDiscoveryService>(*env_.desktop.accessibility,
                                                                                 *env_.desktop.eventPoster);
  if (env_.desktop.desktopPicture) {
    wallpaperService_ = std::make_unique<DesktopWallpaperService>(*env_.desktop.screens, *env_.desktop.desktopPicture);
  }
}

const MirrorWindow* HostModel::selectedWindowIn(const std::vector<MirrorWindow>& windows) const {
  return windowSelection_.selectedWindowID() ? findWindow(windows, *windowSelection_.selectedWindowID()) : nullptr;
}

void HostModel::dropPendingTyping(const std::string& connectionID) {
  assertOnMain();
  inputInjectionService_->dropTyping(connectionID);
}

void HostModel::handleWindowListRequest() {
  assertOnMain();
  if (interruptedStreamTarget().has_value()) {
    queueWindowDiscovery([weak = weak_from_this()](std::optional<std::vector<MirrorWindow>> windows, double ms) {
      if (auto self = weak.lock()) self->refreshWindowsAndPublish(std::move(windows), ms);
    });
    return;
  }
  if (windowSelection_.lastRefreshDate() &&
      env_.machine.clock.now().secondsSince1970 - windowSelection_.lastRefreshDate()->secondsSince1970 <
          remoteWindowListRefreshCoalescingInterval_) {
    publishRemoteWindowList(false, false, std::nullopt);
    return;
  }
  queueWindowDiscoveryApplying(false);
}

void HostModel::selectWindow(std::uint32_t windowID) {
  assertOnMain();
  if (streamStatus_.kind == LiveStreamStatus::Kind::live && windowSelection_.selectedWindowID() == windowID) {
    if (const MirrorWindow* streamed = selectedWindow()) {
      // The stream already shows this window: the phone gets a fresh start of it, not a new capture.
      const MirrorWindow window = *streamed;
      frameServer_->resetStream(false, RemoteAdaptiveStreamSettingsChange::Reset{});
      publishRemoteWindowList(true, false, std::nullopt);
      eventLog_->append(HostLogLevel::info, HostLogCategory::app, "App selected",
                        windowLabel(window) + " (stream already running)");
      const LiveCaptureMode mode = isSimulatorWindow(window) ? LiveCaptureMode::simulator : LiveCaptureMode::window;
      LiveWindowCaptureService::captureStillFrame(env_.desktop.captureSource, window, mode,
                                                  isAndroidEmulatorWindow(window),
                                                  [server = std::weak_ptr<RemoteFrameStreamServer>(frameServer_)](
                                                      std::optional<LiveCaptureFrame> frame) {
                                                    if (!frame) return;
                                                    if (auto alive = server.lock())
                                                      alive->submitFrame(std::move(*frame), true, false);
                                                  });
      return;
    }
  }

  streamFollower_->stopWaitingForOtherTargets();
  appLauncher_->cancel();
  // What the phone sends next goes to the window it selects here.
  dispatcher_->holdControlMessages();
  refreshWindowsNow(false, [windowID](HostModel& model) {
    model.selectDiscoveredWindow(windowID);
    model.dispatcher_->releaseControlMessages();
  });
}

void HostModel::selectDiscoveredWindow(std::uint32_t windowID) {
  const MirrorWindow* found = findWindow(windowSelection_.windows(), windowID);
  if (!found) {
    eventLog_->append(HostLogLevel::warning, HostLogCategory::app, "App selection failed",
                      "The requested app was not in the refreshed app list.");
    publishRemoteWindowList(true, false, std::nullopt);
    return;
  }
  const MirrorWindow window = *found;
  windowSelection_.select(windowID);
  publishedStateChanged();
  publishRemoteWindowList(true, false, std::nullopt);
  eventLog_->append(HostLogLevel::info, HostLogCategory::app, "App selected", windowLabel(window));
  // Every phone watching gets the choice in its own session record, not just one of them.
  if (!activeAuditSessionIDs_.empty()) {
    const SessionWindowSelection selection{window.applicationName,
                                           window.title.empty() ? window.applicationName : window.title,
                                           env_.machine.clock.now()};
    for (const auto& [connectionID, recordID] : activeAuditSessionIDs_) {
      pairingManager_->appendSessionWindowSelection(selection, recordID);
    }
  }
  bringSelectedWindowToFront();
  startStream(false);
}

void HostModel::handleStartStreamRequest(bool cellular) {
  assertOnMain();
  streamFollower_->stopWaitingForOtherTargets();
  dispatcher_->holdControlMessages();
  refreshWindowsNow(false, [cellular](HostModel& model) {
    model.startStreamOnDiscoveredWindows(cellular);
    model.dispatcher_->releaseControlMessages();
  });
}

void HostModel::startStreamOnDiscoveredWindows(bool cellular) {
  publishRemoteWindowList(true, false, std::nullopt);
  if (selectedWindow()) {
    bringSelectedWindowToFront();
    startStream(cellular);
    return;
  }
  eventLog_->append(HostLogLevel::error, HostLogCategory::stream, "Stream start failed",
                    "No streamable apps are available.");
  streamFailureCode_ = "no_streamable_windows";
  setStreamStatus(LiveStreamStatus::failed(localized("No streamable windows are available.")));
}

void HostModel::bringSelectedWindowToFront() {
  assertOnMain();
  const MirrorWindow* selected = selectedWindow();
  if (!selected) return;
  // On the input path: in order with the input around it, and never waiting on the window server
  // here.
  inputInjectionService_->bringForward(*selected);
}

}  // namespace quillmere
