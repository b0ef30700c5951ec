#pragma once

// The host's one coordinator. It owns every service, installs the stream server's handlers and
// the system observers, publishes the state the window shows and answers every client request.
//
// Confined to the main executor: every member runs there. Work from other threads (the stream
// server's queue, the agent-event queue, system notifications) reaches it by posting a task that
// holds the model weakly, so a task that finds the model gone does nothing. The operations of one
// concern live in a HostModel<Concern>.cpp file of their own.
//
// Concerns with state of their own are objects the model owns (forward-declared here, so that an
// edit of one recompiles only what uses it). They read the window list and the selection
// (WindowSelection) and the stream's state (StreamStateView) from their environments, and reach
// the model for anything else through a small context interface each declares, which the model
// implements with private adaptors (HostModelContexts.h). Control messages reach the concern that
// carries each command out straight from the dispatcher.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/Date.h"
#include "base/Executor.h"
#include "base/Image.h"
#include "base/Json.h"
#include "base/QueueLabels.h"
#include "base/Uuid.h"
#include "control/DesktopWallpaperService.h"
#include "control/DisplayWaking.h"
#include "control/RemoteUnlocking.h"
#include "control/WindowDiscoveryService.h"
#include "handoff/HttpTransport.h"
#include "host/DeveloperActivityState.h"
#include "host/HostCoordinator.h"
#include "host/HostEventLogStore.h"
#include "host/StreamStateView.h"
#include "host/WindowSelection.h"
#include "pairing/MacPairingManager.h"
#include "platform/AccessibilityTree.h"
#include "platform/AppPaths.h"
#include "platform/ApplicationLifecycle.h"
#include "platform/CaptureSource.h"
#include "platform/DesktopPicture.h"
#include "platform/DisplayPower.h"
#include "platform/EventPoster.h"
#include "platform/HotKeyRegistry.h"
#include "platform/InstalledApplications.h"
#include "platform/KeyboardLayoutSource.h"
#include "platform/KeychainBackend.h"
#include "platform/NetworkSnapshot.h"
#include "platform/Observation.h"
#include "platform/Pasteboard.h"
#include "platform/PermissionProbe.h"
#include "platform/ProcessRunner.h"
#include "platform/ScreenLayout.h"
#include "platform/SessionState.h"
#include "platform/SettingsStore.h"
#include "platform/SoundPlayer.h"
#include "platform/UserPrompt.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"
#include "protocol/DeviceControlMessages.h"
#include "protocol/HostConnectionHint.h"
#include "protocol/HostStateMessages.h"
#include "protocol/MirrorWindow.h"
#include "protocol/PairingRecords.h"
#include "streaming/FrameServerStatus.h"
#include "streaming/RemoteFrameStreamServer.h"
#include "video/LiveWindowCaptureService.h"

namespace quillmere {

class AgentEventBridgeService;
class AwayHandoffKeeper;
class ControlDispatcher;
class DeviceHubControlService;
class FocusedInputDiscoveryService;
class HostNetworkAddressService;
class IdleStreamStop;
class LiveFramePreviewScheduler;
class MenuDiscoveryService;
class RemoteAppLauncher;
class RemoteInputInjectionService;
class SelectedApplicationIcon;
class SessionLockGate;
class SimulatorRotationService;
class StreamQualityLog;
class StreamWindowFollower;
class WindowListPublisher;
class WindowSizeKeeper;
struct DeveloperActivityEvent;
struct InterruptedStreamTarget;

namespace control {
struct PasteText;
struct PerformMenuItem;
struct PerformDeviceAction;
struct SelectDevice;
}  // namespace control

class HostModel final : public HostCoordinator, public std::enable_shared_from_this<HostModel> {
  struct PassKey {};

 public:
  // What the model takes from the machine and the application around it, in groups of one
  // purpose each. The composition root fills it with the real backends; tests and benchmarks start
  // from the simulated set of the test kit and replace what they watch or drive for real.
  struct Environment {
    // The computer and the application the model runs in: its main executor and time, its files
    // and settings, the login session, the displays' power, the network and the shell around it.
    struct Machine {
      std::shared_ptr<Executor> mainExecutor;
      Clock& clock;
      AppPaths paths;
      std::shared_ptr<SettingsStore> settings;
      std::shared_ptr<SessionState> session;
      std::shared_ptr<DisplayPower> displayPower;
      std::shared_ptr<ApplicationLifecycle> lifecycle;
      std::shared_ptr<NetworkSnapshotSource> networkSnapshot;
      std::int32_t ownProcessID = 0;
      // The user's home folder, against which guarded picture locations are judged.
      std::filesystem::path homeFolder{};
      // Whether the host's own user interface is dark (menus tell clients); absent: light.
      std::function<bool()> isDarkAppearance{};
      HostShellHooks shell;
    };

    // The desktop the model watches and drives for clients: its windows, screens, clipboard,
    // capture, synthetic input, the grants for them and the programs on it.
    struct Desktop {
      std::shared_ptr<WindowServer> windowServer;
      std::shared_ptr<Workspace> workspace;
      std::shared_ptr<AccessibilityTree> accessibility;
      std::shared_ptr<ScreenLayout> screens;
      std::shared_ptr<Pasteboard> pasteboard;
      std::shared_ptr<CaptureSource> captureSource;
      // Whether windows may be captured; read at construction and at every permission refresh.
      std::function<bool()> screenCaptureGranted;
      // Synthetic input, and the keyboard layout it types through.
      std::shared_ptr<EventPoster> eventPoster{};
      std::shared_ptr<KeyboardLayoutSource> keyboardLayouts{};
      // The two grants, read again whenever a refresh asks; absent: capture as screenCaptureGranted
      // says, input as the accessibility tree's trust says.
      std::shared_ptr<PermissionProbe> permissionProbe{};
      // Where questions for the person at the computer go; absent: nothing can be asked, so a
      // desktop picture that needs an explanation first is never sent.
      std::shared_ptr<UserPrompt> userPrompt{};
      // The installed applications clients may search and launch; absent: none.
      std::shared_ptr<InstalledApplications> installedApplications{};
      // The desktop's pictures; absent: no desktop picture is sent.
      std::shared_ptr<DesktopPicture> desktopPicture{};
      // Helper programs of the device tools; absent: none can be run.
      std::shared_ptr<ProcessRunner> processRunner{};
    };

    // What pairing keeps its secrets in and proves the host with: the keychain, the host as
    // phones see it, randomness and identifiers.
    struct Trust {
      std::shared_ptr<KeychainBackend> keychain;
      std::string keychainService;
      MacPairingManager::HostDescription hostDescription;
      crypto::RandomSource randomSource = crypto::systemRandomBytes;
      UUIDSource makeUUID = {};  // empty: random UUIDs
    };

    // The stream server: its transport (made for queues.frameServer) and configuration.
    struct StreamServer {
      std::shared_ptr<StreamTransport> transport;
      RemoteFrameStreamServer::Configuration configuration;
    };

    // Where work off the main executor runs. Each is a serial queue; an absent one is made as a
    // SerialQueue with its label by whoever uses it (`orNew`), unless its line says otherwise.
    struct Queues {
      // `given`, or a new SerialQueue labelled `label` when it is absent.
      static std::shared_ptr<Executor> orNew(std::shared_ptr<Executor> given, std::string label);

      // The stream server's, which its transport was made for; never absent.
      std::shared_ptr<Executor> frameServer;
      std::shared_ptr<Executor> liveCapture;
      std::shared_ptr<Executor> agentEvent;
      std::shared_ptr<Executor> displayInteraction;
      std::shared_ptr<Executor> windowDiscovery;
      // Where the input of clients is posted, one message after another.
      std::shared_ptr<Executor> input = {};
      // Where the session audit file is written; absent: a queue of the audit's own.
      std::shared_ptr<Executor> sessionAuditWrite;
      // Where the event log file is written; absent: a queue of the log's own.
      std::shared_ptr<Executor> eventLogWrite = {};
      // Where every window resize runs, one at a time; absent: made on first use.
      std::shared_ptr<Executor> windowResize = {};
      // The quit's one wait: runs `work` on `queue` (the window discovery, then the restores) and
      // returns whether it ran within `seconds`. Empty: WindowSizeKeeper::runOnQueueWithin.
      std::function<bool(Executor& queue, std::function<void()> work, double seconds)> runAtQuitAndWait = {};
      // Where the clipboard is read and written, one call at a time, since another program may
      // take its time to answer.
      std::shared_ptr<Executor> clipboard = {};
      // The device-tool sidebar's queue and the executor for background work (app search, icons,
      // device actions, launches).
      std::shared_ptr<Executor> deviceHubSidebar{};
      std::shared_ptr<Executor> background{};
    };

    // Display wake and remote unlock. The unlock service is made on first use, with the wake
    // service and the display-interaction queue. Without a factory the service is unavailable:
    // a wake does nothing and an unlock ends as failed.
    struct WakeAndUnlock {
      std::function<std::shared_ptr<DisplayWaking>(std::shared_ptr<Executor> displayInteractionQueue)>
          makeDisplayWakeService;
      std::function<std::shared_ptr<RemoteUnlocking>(std::shared_ptr<DisplayWaking>,
                                                     std::shared_ptr<Executor> displayInteractionQueue)>
          makeRemoteUnlockService;
    };

    // Away handoff. Without a hot-key service the shortcut cannot be registered; without a
    // transport every relay request fails; without a sound player the handoff is silent. An
    // empty relay URL means PushServiceClient::defaultBaseURL().
    struct AwayHandoff {
      std::shared_ptr<HotKeyRegistry> hotKeyRegistry = nullptr;
      std::shared_ptr<HttpTransport> pushTransport = nullptr;
      std::string pushRelayBaseURL = {};
      std::shared_ptr<SoundPlayer> soundPlayer = nullptr;
    };

    Machine machine;
    Desktop desktop = {};
    Trust trust = {};
    StreamServer streamServer = {};
    Queues queues = {};
    WakeAndUnlock wakeAndUnlock = {};
    AwayHandoff handoff = {};
  };

  static constexpr const char* kFrameServerQueueLabel = queue_labels::frameServer;
  static constexpr const char* kDisplayInteractionQueueLabel = queue_labels::displayInteraction;
  static constexpr const char* kWindowDiscoveryQueueLabel = queue_labels::windowDiscovery;
  static constexpr const char* kClipboardQueueLabel = queue_labels::clipboard;
  static constexpr const char* kInputQueueLabel = queue_labels::remoteInput;

  // Builds every service. With `startsServices` the start-up wiring has run when it returns (the
  // stream server has been asked to start); without it the model is inert: its stores are loaded,
  // but nothing is started, logged, registered or observed.
  static std::shared_ptr<HostModel> create(Environment environment, bool startsServices);

  HostModel(PassKey, Environment environment);
  ~HostModel() override;
  HostModel(const HostModel&) = delete;
  HostModel& operator=(const HostModel&) = delete;

  // Calls `onChange` on the main executor after the published state changed; one call may stand
  // for several changes.
  Observation observeChanges(std::function<void()> onChange) override;

  // Published state.
  const std::vector<MirrorWindow>& windows() const override { return windowSelection_.windows(); }
  std::optional<std::uint32_t> selectedWindowID() const override { return windowSelection_.selectedWindowID(); }
  const HostPermissionState& permissions() const override { return permissions_; }
  bool isInputGranted() const override { return inputGranted_; }
  const std::optional<Image>& liveFrame() const override { return liveFrame_; }
  void setLivePreviewRoom(std::int32_t width, std::int32_t height) override;
  const LiveStreamStatus& streamStatus() const override { return streamStatus_; }
  const FrameServerStatus& frameServerStatus() const override { return frameServerStatus_; }
  const std::vector<HostConnectionHint>& connectionHints() const override { return connectionHints_; }
  const std::optional<std::string>& pairingEndpointSelection() const override { return pairingEndpointSelection_; }
  const DeveloperActivityState& developerActivity() const override { return developerActivity_; }
  const std::optional<Date>& lastRefreshDate() const { return windowSelection_.lastRefreshDate(); }
  MacPairingManager& pairingManager() override { return *pairingManager_; }
  const MacPairingManager& pairingManager() const { return *pairingManager_; }
  bool showsHostWindowAtLaunch() const override { return showsHostWindowAtLaunch_; }
  const std::optional<Date>& idleLiveViewStopDate() const;
  const RemoteHostSessionStatusMessage& hostSessionStatus() const override;
  const std::set<std::string>& handoffRegisteredPairIDs() const override;
  const std::optional<std::string>& handoffHotKeyProblem() const override;
  bool isAnnouncedOnLocalNetwork() const override { return announcedOnLocalNetwork_; }
  // What the service's advertiser reports; the application hands it on to the main executor.
  void setAnnouncedOnLocalNetwork(bool announced) {
    if (announced == announcedOnLocalNetwork_) return;
    announcedOnLocalNetwork_ = announced;
    publishedStateChanged();
  }

  HostEventLogStore& eventLog() override { return *eventLog_; }
  RemoteFrameStreamServer& frameServer() { return *frameServer_; }
  bool isPreparingForAppTermination() const { return isPreparingForAppTermination_; }

  // What the analytics check-in reports.
  HostCheckInState analyticsContext() const;

  // Assigning these runs their reactions (log lines, alerts, analytics) with the old value.
  void setStreamStatus(LiveStreamStatus status);
  void setFrameServerStatus(FrameServerStatus status);
  void setPermissions(HostPermissionState permissions);

  // The icon of the application that owns the selected window; none without one, or while it is
  // read on the background executor.
  std::optional<Image> selectedApplicationIcon() const override;

  // The connection hints of the listening port; none unless the server is online.
  void refreshConnectionHints();
  // The tray menu's line for a stream status.
  static std::string menuBarStatusText(const LiveStreamStatus& status);

  // The label of the selected window; else of the first window whose display name or application
  // name is `name`; else `name`.
  std::string streamTargetLabel(const std::string& name) const;
  // The selected window's label, ": " and the text; the text alone without a selected window.
  std::string streamFailureLabel(const std::string& text) const;

  // Lock, display and host-session status, and the unlock and wake requests (SessionLockGate).
  SessionLockGate& sessionGate() { return *sessionGate_; }

  // Pairing and client sessions.
  void createPairingCode() override;
  void refresh() override;
  void pairingEndpointSelectionChanged(const std::optional<std::string>& selection) override;
  void cancelPairing() override;
  // True when the pairing was approved and the answer went to the waiting phone.
  bool approvePendingPairing(std::uint64_t requestNumber) override;
  void rejectPendingPairing(std::uint64_t requestNumber) override;
  void removePairedDevice(const PairedDevice& device) override;
  // The endpoint texts of a pairing offer: other networks left out, local network first, then
  // Tailscale, then the host name; a selection that names a hint goes first.
  std::vector<std::string> pairingEndpointTexts(const std::optional<std::string>& selection) const;
  void handlePairingRequest(const std::string& connectionID, const PairingRequest& request,
                            const std::optional<std::string>& remoteEndpoint);
  std::optional<PairedDevice> handleAuthRequest(const PairingAuthRequest& request,
                                                const std::optional<std::string>& remoteEndpoint);
  void handleConnectionAuthenticated(const std::string& connectionID, const PairedDevice& device,
                                     const std::optional<std::string>& remoteEndpoint);
  void handleConnectionClosed(const std::string& connectionID, const std::optional<std::string>& reason);
  const std::optional<std::string>& pendingPairingConnectionID() const { return pendingPairingConnectionID_; }

  // The developer-activity feed: keeps the recent events and sends each one to the clients.
  void recordDeveloperActivity(DeveloperActivityEvent event);

  // The reactions the observers run.
  void applySettingsChange();
  void prepareForAppTermination();

  // ---- Streams for clients ----
  // Streams: start, start-up watchdog and stop (HostModelStream.cpp).
  // Streams the selected window; the outcome shows in streamStatus.
  void startStream(bool cellular);
  void stopStream();
  // Cancels the pending watchdog and arms a new one; returns the new start generation.
  std::uint64_t armStartupWatchdog(const std::string& displayName);
  std::uint64_t streamStartupGeneration() const { return streamStartupGeneration_; }
  const std::optional<Rect>& latestCaptureScreenFrame() const { return latestCaptureScreenFrame_; }
  const std::optional<std::string>& streamFailureCode() const { return streamFailureCode_; }

  // A capture that stopped by itself, the window list installed, a developer app launched
  // (HostModelRetarget.cpp); retarget and interruption are StreamWindowFollower's.
  void handleCaptureStopped(const CaptureSourceError& error, const MirrorWindow& window);
  void publishStreamTargetChanged(const MirrorWindow& window);
  void installDiscoveredWindows(std::vector<MirrorWindow> windows, double discoveryMilliseconds);
  void refreshWindowsAndPublish(std::optional<std::vector<MirrorWindow>> windows, double discoveryMilliseconds);
  void handleDeveloperAppLaunched(const DeveloperActivityEvent& event);
  const std::optional<InterruptedStreamTarget>& interruptedStreamTarget() const;

  // Window resize for the phone, remembered sizes and restore (WindowSizeKeeper).
  WindowSizeKeeper& windowSizes() { return *windowSizes_; }

  // ---- Driving the desktop for clients ----
  // Control messages: their order, the input gate, their dispatch and the reads after input
  // (ControlDispatcher); the steps several kinds share (HostModelDispatch.cpp).
  ControlDispatcher& controlDispatcher() { return *dispatcher_; }
  // Drops the text the connection sent that is not typed yet: its phone left.
  void dropPendingTyping(const std::string& connectionID);
  void handleWindowListRequest();
  void selectWindow(std::uint32_t windowID);
  void handleStartStreamRequest(bool cellular);
  void bringSelectedWindowToFront();

  // The window list for clients (HostModelWindows.cpp); passes and publication are
  // WindowListPublisher's.
  // A discovery on the window-discovery queue, installed and published (with icons) when it is
  // back; then `then`, while the model lives.
  void refreshWindowsNow(bool force, std::function<void(HostModel&)> then = {});
  void queueWindowDiscovery(WindowListWaiter waiter);
  // What a look at the windows on the discovery queue reads, for the look to hold: it may outlast
  // the model.
  HeldWindowDiscovery heldWindowDiscovery() const;
  void applyDiscoveredWindows(std::optional<std::vector<MirrorWindow>> windows, bool force,
                              std::optional<double> discoveryMilliseconds);
  // Keeps the streamed window that a new list lacks while the window server still has it.
  void keepStreamedWindow(const std::vector<MirrorWindow>& previous);
  // Keeps a selection that is listed; else the first simulator window, else the first window.
  void chooseWindowSelection();
  void publishRemoteWindowList(bool sendIcons, bool force, std::optional<double> discoveryMilliseconds);
  bool isDiscoveringWindows() const;

  // Clipboard and focused input (HostModelClipboard.cpp).
  // Writes the phone's text to the clipboard off the main thread; `done` once it is there. Later
  // control messages wait for it (holdControlMessages).
  void applyRemoteClipboard(const std::string& text, std::function<void()> done = {});
  // Reads the clipboard off the main thread and sends it when someone else changed it; then
  // `done`, on the main thread.
  void publishClipboardIfChanged(std::function<void()> done = {});
  // The phone's paste: the text goes to the clipboard, then the paste into the selected window.
  void pasteText(const std::string& connectionID, control::PasteText message, const std::function<void()>& done);
  // Notes the clipboard's change count as it is when the model is made, so that what is there
  // already is not sent before it changes.
  void startClipboardExchange();
  void sendFocusedInput();

  // Installed apps and remote app launch (RemoteAppLauncher).
  RemoteAppLauncher& appLauncher() { return *appLauncher_; }

  // Menus and device controls (HostModelMenus.cpp).
  static constexpr double kMenuRefreshSeconds = 0.2;
  static constexpr double kDeviceSelectionRefreshSeconds = 0.6;
  // The menus are read, and a command carried out, on the discovery queue: each is a round of
  // questions to the application, which may be slow to answer. The answer keeps its place among
  // the answers to control messages; the messages after it wait for it.
  void publishMenuTree();
  void performMenuCommand(const control::PerformMenuItem& message);
  void publishDeviceControls();
  void performDeviceActionRequest(const control::PerformDeviceAction& message);
  void selectDeviceRequest(const control::SelectDevice& message);
  void deviceSelectionFinished(bool success, const std::string& deviceIdentifier, const MirrorWindow& window);
  std::uint64_t deviceControlsGeneration() const { return deviceControlsGeneration_; }

  // Desktop picture and permissions (HostModelDesktopPicture.cpp).
  void sendDesktopPicture(const MirrorWindow& window);
  void presentWallpaperAccessExplainer(DesktopWallpaperService::ProtectedLocation location);
  bool isDesktopWallpaperShown() const;
  void rememberExplainedWallpaperLocation(const std::set<std::string>& locations);
  void refreshPermissions() override;
  static std::string_view locationName(DesktopWallpaperService::ProtectedLocation location);

  // The hot key, the relay warm-up, handing off the front window, push registrations and the
  // answers to handoff tokens (AwayHandoffKeeper).
  AwayHandoffKeeper& awayHandoff() { return *handoff_; }

 private:
  // Runs `body` with the model on the main executor, unless the model is gone by then. Safe from
  // any thread; what the handlers and observers use to reach the model.
  class MainHop {
   public:
    MainHop(std::weak_ptr<HostModel> model, std::shared_ptr<Executor> mainExecutor)
        : model_(std::move(model)), mainExecutor_(std::move(mainExecutor)) {}
    void operator()(std::function<void(HostModel&)> body) const;

   private:
    std::weak_ptr<HostModel> model_;
    std::shared_ptr<Executor> mainExecutor_;
  };

  MainHop mainHop();
  void assertOnMain() const;
  // Coalesces announcements of published changes into one call per main-executor turn.
  void publishedStateChanged();

  // Start-up (HostModel.cpp).
  void startServices();
  void decideShowsHostWindowAtLaunch();
  void installCheckInStateProvider();
  void startFrameServer();
  void startDeveloperActivityBridge();
  void applySleepPrevention();
  void installObservers();

  // Status reactions (HostModelStatus.cpp).
  void streamStatusChanged(const LiveStreamStatus& old, const LiveStreamStatus& now);
  void streamRunning(const LiveStreamStatus& now);
  void streamStopped(const LiveStreamStatus& old, const LiveStreamStatus& now);
  void frameServerStatusChanged(const FrameServerStatus& old, const FrameServerStatus& now);
  void permissionsChanged();
  void raiseAlert(std::string title, std::string systemImage, HostSecurityAlert::Tint tint);
  void capture(const std::string& event, const AnalyticsProperties& properties = {});
  const MirrorWindow* selectedWindow() const;
  std::string captureMode(const MirrorWindow* window) const;

  // Pairing (HostModelPairing.cpp).
  void queueWindowDiscoveryApplying(bool force);
  void sendPairingRejection(const std::string& connectionID, const std::string& message);
  std::int64_t activePairedDeviceCount() const;

  // Driving the desktop: services made at construction (HostModelDispatch.cpp) and the selected
  // window by number.
  void makeControlServices();
  // The concern objects and their contexts, and the dispatcher that hands them their commands
  // (HostModelConcerns.cpp).
  void makeConcerns();
  // The platform's two grants as they are now.
  HostPermissionState readPermissionGrants() const;
  bool readInputGrant() const;
  const MirrorWindow* selectedWindowIn(const std::vector<MirrorWindow>& windows) const;
  std::shared_ptr<Executor> sidebarQueue_;
  std::shared_ptr<Executor> backgroundExecutor_;
  std::shared_ptr<SelectedApplicationIcon> selectedIcon_;

  // Streams (HostModelStream.cpp, HostModelRetarget.cpp).
  struct CaptureTask;
  void captureTaskStopped(const CaptureTask& task);
  void captureTaskReleased(const CaptureTask& task);
  void captureTaskStillFrame(const CaptureTask& task, std::optional<LiveCaptureFrame> frame);
  void captureTaskStarted(const CaptureTask& task, const Result<void, LiveCaptureFailure>& result);
  void startupWatchdogFired(const std::string& displayName, std::uint64_t generation);
  void previewArrived(std::optional<Image> image, Rect screenFrame, const std::string& displayName,
                      std::uint64_t generation);
  void cancelStartupWatchdog();
  // Drops the capture side of a stream: preview, latest frame.
  void clearLivePreview();
  void selectDeveloperApp(const DeveloperActivityEvent& event);
  void captureStoppedWithWindows(const CaptureSourceError& error, const MirrorWindow& window,
                                 std::optional<std::vector<MirrorWindow>> windows, double discoveryMilliseconds);
  void selectDiscoveredWindow(std::uint32_t windowID);
  void startStreamOnDiscoveredWindows(bool cellular);
  // "<domain>:<code>" of a capture failure, as streamFailureCode records it.
  static std::string captureFailureCode(const LiveCaptureFailure& failure);

  bool hasConnectedClient() const;
  std::int64_t connectedClientCount() const;
  // What the concerns read of the stream and its watchers.
  StreamStateView streamState() const;

  // The contexts the concern objects reach the model through (HostModelContexts.h).
  struct Contexts;
  // Made before the concerns and dropped after them.
  std::unique_ptr<Contexts> contexts_;

  Environment env_;

  // Published state.
  // The window list and the selection, which the concerns read.
  WindowSelection windowSelection_{env_.machine.clock};
  HostPermissionState permissions_;
  bool inputGranted_ = false;
  std::optional<Image> liveFrame_;
  LiveStreamStatus streamStatus_;
  FrameServerStatus frameServerStatus_ = FrameServerStatus::offline();
  std::vector<HostConnectionHint> connectionHints_;
  std::optional<std::string> pairingEndpointSelection_;
  DeveloperActivityState developerActivity_;
  std::unique_ptr<MacPairingManager> pairingManager_;
  bool showsHostWindowAtLaunch_ = false;  // not published
  bool announcedOnLocalNetwork_ = true;

  // Owned services, made in this order.
  std::unique_ptr<HostEventLogStore> eventLog_;
  // Shared with the background discovery passes, which may outlast the model.
  std::shared_ptr<WindowDiscoveryService> discoveryService_;
  std::shared_ptr<AwayHandoffKeeper> handoff_;
  std::unique_ptr<AgentEventBridgeService> agentEventBridge_;
  std::shared_ptr<LiveWindowCaptureService> liveCaptureService_;
  std::shared_ptr<RemoteFrameStreamServer> frameServer_;
  std::unique_ptr<RemoteInputInjectionService> inputInjectionService_;
  std::shared_ptr<Executor> inputQueue_;
  std::shared_ptr<SessionLockGate> sessionGate_;
  std::shared_ptr<WindowSizeKeeper> windowSizes_;
  std::shared_ptr<IdleStreamStop> idleStop_;
  std::shared_ptr<ControlDispatcher> dispatcher_;
  std::unique_ptr<StreamQualityLog> streamQualityLog_;
  std::shared_ptr<StreamWindowFollower> streamFollower_;
  std::shared_ptr<WindowListPublisher> windowList_;
  std::unique_ptr<SimulatorRotationService> simulatorRotationService_;
  std::unique_ptr<DeviceHubControlService> deviceHubControlService_;
  std::uint64_t deviceControlsGeneration_ = 0;
  std::optional<std::vector<RemoteDeviceAction>> lastPublishedDeviceActions_;
  std::shared_ptr<MenuDiscoveryService> menuDiscoveryService_;  // used on the discovery queue
  std::unique_ptr<FocusedInputDiscoveryService> focusedInputDiscoveryService_;
  std::shared_ptr<RemoteAppLauncher> appLauncher_;
  std::unique_ptr<DesktopWallpaperService> wallpaperService_;  // none without desktop pictures
  bool isPresentingWallpaperAccessExplainer_ = false;
  std::unique_ptr<HostNetworkAddressService> networkAddressService_;
  std::shared_ptr<LiveFramePreviewScheduler> liveFramePreviewScheduler_;
  // setLivePreviewRoom's width and height, packed into one word for the capture queue to read.
  std::shared_ptr<std::atomic<std::uint64_t>> livePreviewRoom_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  double remoteWindowListRefreshCoalescingInterval_ = 1.0;
  std::shared_ptr<Executor> windowDiscoveryQueue_;

  // Internal bookkeeping.
  std::optional<Rect> latestCaptureScreenFrame_;
  std::uint64_t clipboardSequenceNumber_ = 0;
  std::map<std::string, std::string> activeAuditSessionIDs_;
  std::optional<std::string> pendingPairingConnectionID_;
  std::optional<std::string> activeStreamingApplicationName_;
  std::optional<Date> activeStreamingStartedAt_;
  std::optional<std::string> activeStreamingCaptureMode_;
  std::optional<std::string> streamFailureCode_;
  std::map<std::string, Date> clientConnectedAt_;
  bool streamStartedByRemoteLaunch_ = false;
  std::optional<TaskHandle> streamStartupWatchdogTask_;
  std::uint64_t streamStartupGeneration_ = 0;
  std::optional<std::uint64_t> sleepPreventionActivity_;
  Observation userDefaultsObserver_;
  Observation appTerminationObserver_;
  bool isPreparingForAppTermination_ = false;

  // The clipboard, read and written on its own queue (HostModelClipboard.cpp).
  struct ClipboardState;
  std::shared_ptr<Executor> clipboardQueue_;
  // Touched only on the clipboard queue.
  std::shared_ptr<ClipboardState> clipboardState_;

  // Who is told about published changes.
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> changeObservers_;
  std::uint64_t nextChangeObserver_ = 0;
  bool changeAnnouncementPending_ = false;
};

}  // namespace quillmere
