/*
 * Builds the Linux host from its parts and takes it down again. The X connections that can fail
 * are opened first, then come settings, keychain, power, input and streaming, and finally one
 * environment structure carries them all into the coordinator. Backends are shared between several
 * consumers, while callbacks that may run late hold weak pointers and fall back to a neutral
 * answer. Building follows the dependencies between the parts, and the destructor undoes the
 * critical ones in a fixed order.
 */
#include "app/HostComposition.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "control/DisplayWakeService.h"
#include "control/RemoteUnlockService.h"
#include "handoff/CurlHttpTransport.h"
#include "host/HostSettings.h"
#include "pairing/PairingKeychainStore.h"
#include "platform/BoundedKeychain.h"
#include "platform/DisplaySleepMonitor.h"
#include "platform/linux/AtspiAccessibility.h"
#include "platform/linux/DesktopEntryApplications.h"
#include "platform/linux/DesktopEntryIndex.h"
#include "platform/linux/FileKeychain.h"
#include "platform/linux/FileSettingsStore.h"
#include "platform/linux/LinuxAccessibility.h"
#include "platform/linux/LinuxDesktopPicture.h"
#include "platform/linux/LinuxDisplayPower.h"
#include "platform/linux/LinuxHostInfoSource.h"
#include "platform/linux/LinuxNetworkSnapshotSource.h"
#include "platform/linux/LinuxSessionState.h"
#include "platform/linux/LinuxSoundPlayer.h"
#include "platform/linux/LoginManagerSession.h"
#include "platform/linux/PosixProcessRunner.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "platform/linux/X11CaptureSource.h"
#include "platform/linux/X11Desktop.h"
#include "platform/linux/X11EventPoster.h"
#include "platform/linux/X11HotKeyRegistry.h"
#include "platform/linux/X11InputConnection.h"
#include "platform/linux/X11KeyboardLayoutSource.h"
#include "platform/linux/X11Pasteboard.h"
#include "platform/linux/X11PermissionProbe.h"
#include "platform/linux/X11ScreenLayout.h"
#include "platform/linux/X11ScreenLockerStatus.h"
#include "platform/linux/X11WindowAccessibility.h"
#include "platform/linux/X11WindowServer.h"
#include "platform/linux/X11Workspace.h"
#include "streaming/AsioStreamTransport.h"
#include "streaming/AvahiServiceAdvertiser.h"
#include "streaming/DescriptorLimit.h"

namespace quillmere {

namespace {

// The Secret Service where the session has one; an owner-only file store beside the host's data
// otherwise (a session without a keyring daemon, a server without a session bus). Asking the bus
// may take as long as a service that does not answer, so it happens on the keychain's own thread,
// and every call is bounded: a keyring that prompts or hangs never holds up the start.
std::shared_ptr<BoundedKeychain> makeKeychain(const AppPaths& paths) {
  // The folder path is copied into the closure, which runs later on another thread and so must not
  // refer to the argument.
  return std::make_shared<BoundedKeychain>(
      [folder = paths.dataFolder / "Keychain"]() -> std::shared_ptr<KeychainBackend> {
        if (SecretServiceKeychain::isAvailable()) return std::make_shared<SecretServiceKeychain>();
        systemLog("QuillmereApp no Secret Service on the session bus; keeping keychain items in the data folder");
        return std::make_shared<FileKeychain>(folder);
      });
}

// An unset and an empty HOME are treated alike: both give an empty path.
std::filesystem::path homeFolder() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::filesystem::path(home) : std::filesystem::path();
}

}  // namespace

HostComposition::HostComposition(Options options) : options_(std::move(options)) {}

void HostComposition::terminate() {
  // A keychain call the main thread waits in would otherwise hold up the goodbye.
  if (boundedKeychain_) boundedKeychain_->abandonWaits();
  if (termination_) termination_->terminate();
}

// The constructor merely stores the options, and the work that can fail is in build(). When that
// returns a sentence, the partly built composition is destroyed on the way out, which is why the
// destructor checks its pointers. The constructor is private, so std::make_unique could not call
// it.
Result<std::unique_ptr<HostComposition>, std::string> HostComposition::make(Options options) {
  std::unique_ptr<HostComposition> composition(new HostComposition(std::move(options)));
  if (auto problem = composition->build()) return fail(std::move(*problem));
  return composition;
}

// Returns nothing on success and a sentence for the user on failure. The steps depend on each
// other: a part must exist before a later one captures or dereferences it.
std::optional<std::string> HostComposition::build() {
  const auto& main = options_.mainExecutor;
  const std::string& display = options_.displayName;
  raiseDescriptorLimit();

  const char* environmentDisplay = std::getenv("DISPLAY");
  // The environment matters just when no display was named in the options; an explicit name such
  // as ":1" works with DISPLAY unset.
  if (display.empty() && (!environmentDisplay || !*environmentDisplay)) {
    return std::string("No X display: DISPLAY is not set. The host needs an X11 session.");
  }
  // The three connections that can fail are opened before any queue, monitor or service is
  // created, so an early return has little to undo.
  auto desktop = X11Desktop::open(display);
  if (!desktop) return fmt::format("Cannot open the X display: {}", desktop.error());
  desktop_ = std::move(desktop).value();
  auto pasteboard = X11Pasteboard::open(display);
  if (!pasteboard) return fmt::format("Cannot open the X clipboard: {}", pasteboard.error());
  auto input = X11InputConnection::open(display);
  if (!input) return fmt::format("Cannot open the X display for input: {}", input.error());

  settings_ = std::make_shared<FileSettingsStore>(options_.paths.configFolder, main);
  boundedKeychain_ = makeKeychain(options_.paths);
  keychain_ = boundedKeychain_;
  keychainService_ = pairingKeychainService(options_.applicationIdentifier);
  const bool developmentBuild = settings::isDevelopmentBundleIdentifier(options_.applicationIdentifier);

  loginManager_ = std::make_shared<LoginManagerSession>(LoginManagerSession::Options::forThisProcess());
  LinuxDisplayPower::Configuration power;
  power.desktop = desktop_;
  power.displayName = display;
  // The closures below live inside the display power object. Holding the login manager weakly
  // keeps them from prolonging its life; once it is gone, beginning an activity yields no
  // identifier and ending one does nothing.
  std::weak_ptr<LoginManagerSession> loginManager = loginManager_;
  power.beginActivity = [loginManager](std::string_view reason) -> std::optional<std::uint64_t> {
    auto manager = loginManager.lock();
    return manager ? manager->beginSleepInhibitor(reason) : std::nullopt;
  };
  power.endActivity = [loginManager](std::uint64_t id) {
    if (auto manager = loginManager.lock()) manager->endSleepInhibitor(id);
  };
  displayPower_ = std::make_shared<LinuxDisplayPower>(std::move(power));
  // The monitor reads through the display power object, so it can be made and started only after
  // that one exists.
  sleepMonitor_ = std::make_shared<DisplaySleepMonitor>(DisplaySleepMonitor::readerFor(displayPower_), main);
  sleepMonitor_->start();

  termination_ = std::make_shared<ApplicationTermination>(main, options_.exitMainLoop);
  sounds_ = std::make_shared<LinuxSoundPlayer>(display, options_.soundFolder);

  auto windowLayer = std::make_shared<X11WindowAccessibility>(desktop_);
  auto accessibility = std::make_shared<LinuxAccessibility>(windowLayer, std::make_shared<AtspiAccessibility>());
  auto permissions = std::make_shared<X11PermissionProbe>(display, accessibility);
  auto inputConnection = std::move(input).value();
  // Input is posted on a queue of its own, where lent key codes are given back too.
  inputQueue_ = std::make_shared<SerialQueue>(HostModel::kInputQueueLabel);
  // This one poster serves the wake service, the unlock service and the coordinator's own input,
  // so their events share a single queue.
  auto events = std::make_shared<X11EventPoster>(inputConnection, inputQueue_);
  auto hostInfo = std::make_shared<LinuxHostInfoSource>();

  frameServerQueue_ = std::make_shared<SerialQueue>(HostModel::kFrameServerQueueLabel);
  // Whether phones can discover the service reaches the Connect tab; Avahi tells it on its thread.
  auto announcementReader = std::make_shared<std::weak_ptr<HostModel>>();
  // The transport needs this callback before the coordinator exists, so the callback captures a
  // shared box holding an empty weak pointer, which the end of build() fills. The advertiser's
  // thread merely posts; the box is read on the main executor, the thread that also fills it. An
  // announcement that finds the pointer empty or expired is dropped.
  transport_ = std::make_shared<AsioStreamTransport>(*frameServerQueue_, [main, announcementReader] {
    return std::make_unique<AvahiServiceAdvertiser>([main, announcementReader](bool announced) {
      main->post([announcementReader, announced] {
        if (auto model = announcementReader->lock()) model->setAnnouncedOnLocalNetwork(announced);
      });
    });
  });

  // The environment below takes a reference to this stored value, so it must be in place first and
  // must not be replaced while the coordinator lives. It is declared before model_, and so is
  // destroyed after it.
  shell_.emplace(options_.makeShell(*settings_, keychain_, keychainService_));

  RemoteFrameStreamServer::Configuration server;
  server.bundleIdentifier = options_.applicationIdentifier;
  std::weak_ptr<SettingsStore> settings = settings_;
  // A port from the options is fixed for the life of the server, whereas the setting is read anew
  // at each call. The suffix goes on the server's identifier alone: developmentBuild was worked
  // out earlier from the plain one, so the host's name and description do not change.
  if (options_.streamPort) {
    // Only a development build reads its port from the setting, so the identifier says so too.
    if (!developmentBuild) server.bundleIdentifier += ".dev";
    server.developmentStreamPort = [port = *options_.streamPort] { return std::int64_t{port}; };
  } else {
    // An absent setting and a store that is already gone both give 0.
    server.developmentStreamPort = [settings] {
      auto store = settings.lock();
      return store ? store->valueOf<std::int64_t>(settings::developmentStreamPort).value_or(0) : 0;
    };
  }
  // The names and settings are gathered at each call, so a changed shortcut or handoff switch
  // shows in the next answer without rebuilding the server. Without the store, the handoff fields
  // keep their defaults.
  server.hostInfo = [settings, hostInfo, developmentBuild] {
    HostInfoInputs inputs;
    inputs.localizedName = hostInfo->localizedName();
    inputs.hostName = hostInfo->hostName();
    inputs.modelIdentifier = hostInfo->hardwareModel();
    inputs.isDevelopmentBuild = developmentBuild;
    if (auto store = settings.lock()) {
      inputs.awayHandoffEnabled = settings::isAwayHandoffEnabled(*store);
      if (auto shortcut = store->valueOf<Bytes>(settings::awayHandoffShortcut)) {
        inputs.storedShortcutJSON = std::string(asText(*shortcut));
      }
    }
    return inputs;
  };
  server.bindAddress = options_.bindAddress;

  const std::string displayName = MacPairingManager::hostDisplayName(hostInfo->localizedName(), hostInfo->hostName(),
                                                                     developmentBuild);
  // The two references first, every other field by name below, so that the order in which the
  // model declares its fields does not matter; the fields left out keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  HostModel::Environment env{.machine = {.mainExecutor = main, .clock = systemClock(), .shell = *shell_}};
#pragma GCC diagnostic pop
  env.machine.paths = options_.paths;
  env.machine.settings = settings_;
  // The session state combines three sources: the login manager, the display sleep monitor and the
  // screen locker's status.
  env.machine.session = std::make_shared<LinuxSessionState>(loginManager_, sleepMonitor_,
                                                            std::make_shared<X11ScreenLockerStatus>(display));
  env.machine.displayPower = displayPower_;
  env.machine.lifecycle = termination_;
  // The window server, the event poster and the keyboard layout source share one input connection,
  // separate from the desktop's.
  env.desktop.windowServer = std::make_shared<X11WindowServer>(desktop_, inputConnection);
  // Null when no renderer was given. The workspace and the application search receive the same
  // object, so both have theme icons or neither has.
  auto themeIcons = options_.iconRenderer ? std::make_shared<ThemeIcons>(options_.iconRenderer) : nullptr;
  env.desktop.workspace = std::make_shared<X11Workspace>(desktop_, std::make_shared<DesktopEntryIndex>(), themeIcons);
  env.desktop.accessibility = accessibility;
  env.desktop.screens = std::make_shared<X11ScreenLayout>(desktop_);
  env.desktop.pasteboard = std::move(pasteboard).value();
  env.desktop.captureSource = std::make_shared<X11CaptureSource>(display);
  env.machine.networkSnapshot = std::make_shared<LinuxNetworkSnapshotSource>();
  // The closure shares ownership of the probe, which is also handed over whole below, so both
  // routes give the same probe's answer.
  env.desktop.screenCaptureGranted = [permissions] { return permissions->screenCaptureGranted(); };
  env.machine.ownProcessID = static_cast<std::int32_t>(::getpid());
  env.trust.keychain = keychain_;
  env.trust.keychainService = keychainService_;
  env.trust.hostDescription = {displayName, hostInfo->hostName(),
                               symbolNameForMacModel(hostInfo->hardwareModel(), displayName, "desktopcomputer")};
  env.streamServer.transport = transport_;
  // The configuration is moved away here, so any change to it has to come earlier.
  env.streamServer.configuration = std::move(server);
  env.queues.frameServer = frameServerQueue_;
  // The coordinator supplies the queue when it calls this factory; the poster and display power
  // are shared with the unlock service made below.
  env.wakeAndUnlock.makeDisplayWakeService = [power = displayPower_, events,
                                              main](std::shared_ptr<Executor> queue) -> std::shared_ptr<DisplayWaking> {
    return DisplayWakeService::make(power, events, std::move(queue), main);
  };
  // Takes a finished wake service as an argument, so the wake factory has to run before this one.
  env.wakeAndUnlock.makeRemoteUnlockService =
      [power = displayPower_, events, main](std::shared_ptr<DisplayWaking> wake,
                                            std::shared_ptr<Executor> queue) -> std::shared_ptr<RemoteUnlocking> {
    return RemoteUnlockService::make(std::move(wake), std::move(queue), main, events, power, systemClock());
  };
  env.desktop.eventPoster = events;
  env.queues.input = inputQueue_;
  env.desktop.keyboardLayouts = std::make_shared<X11KeyboardLayoutSource>(inputConnection);
  env.desktop.permissionProbe = permissions;
  env.desktop.userPrompt = options_.userPrompt;
  env.desktop.installedApplications =
      std::make_shared<DesktopEntryApplications>(DesktopEntryApplications::standardFolders(),
                                                 DesktopEntryApplications::currentDesktopNames(), themeIcons,
                                                 [desktop = std::weak_ptr(desktop_)]() -> std::optional<std::uint32_t> {
                                                   // The desktop is held weakly, so a launch after it
                                                   // has gone simply gets no X timestamp.
                                                   auto held = desktop.lock();
                                                   return held ? held->currentTime() : std::nullopt;
                                                 });
  env.desktop.desktopPicture = std::make_shared<LinuxDesktopPicture>();
  env.machine.homeFolder = homeFolder();
  env.desktop.processRunner = std::make_shared<PosixProcessRunner>();
  env.machine.isDarkAppearance = options_.isDarkAppearance;
  // Away handoff: the hot key on this display, the relay over HTTPS (its URL from the environment
  // or the build), the handoff sound.
  env.handoff.hotKeyRegistry = std::make_shared<X11HotKeyRegistry>(main, display);
  // Plain HTTP to the loopback address stays off unless the options ask for it.
  CurlHttpTransport::Options relay;
  relay.allowLoopbackHttp = options_.allowLoopbackRelayHttp;
  env.handoff.pushTransport = std::make_shared<CurlHttpTransport>(main, relay);
  env.handoff.soundPlayer = sounds_;
  // The environment is moved in, so this comes after the last field is set. Filling the
  // announcement box follows at once and lets the advertiser's news reach the coordinator.
  model_ = HostModel::create(std::move(env), true);
  *announcementReader = model_;
  return std::nullopt;
}

// Each pointer is checked because a failed build() also ends here, possibly before any of them was
// set. Members not reset by hand go afterwards in reverse order of declaration.
HostComposition::~HostComposition() {
  // Whatever way the application ends, the sessions it recorded reach the disk.
  if (model_) model_->pairingManager().flushSessionAudit();
  // The composition lets go of the coordinator before it stops the queues that were handed to it,
  // and after the audit flush, which still needs it.
  model_.reset();
  // The server's connections and listener go with its queue, before the transport they belong to.
  if (frameServerQueue_) frameServerQueue_->shutdown();
  if (inputQueue_) inputQueue_->shutdown();
  // The transport was built with a plain reference to the frame server queue, so it is released
  // while that queue object still exists, though already shut down.
  transport_.reset();
  sleepMonitor_.reset();
}

}  // namespace quillmere
