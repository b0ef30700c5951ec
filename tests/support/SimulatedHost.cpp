/*
 * Assembles the simulated parts of a host into the environment a HostModel takes. A host built
 * over a VirtualScheduler draws its main executor, clock, work queues and transport from that one
 * scheduler, so the test decides when posted work runs; the other constructor takes just an
 * executor and a clock. `environment` then wires the host's members into the model's settings, and
 * adds the virtual-time overrides when there is a scheduler.
 */
#include "support/SimulatedHost.h"

#include <utility>

#include "base/QueueLabels.h"

namespace quillmere::test {

SimulatedHost::SimulatedHost(VirtualScheduler& scheduler)
    : main(scheduler.mainQueue()), clock(scheduler.clock()), scheduler_(&scheduler) {
  queues.frameServer = scheduler.makeQueue(queue_labels::frameServer);
  queues.liveCapture = scheduler.makeQueue(queue_labels::liveCapture);
  queues.agentEvent = scheduler.makeQueue(queue_labels::agentEvents);
  queues.displayInteraction = scheduler.makeQueue(queue_labels::displayInteraction);
  queues.windowDiscovery = scheduler.makeQueue(queue_labels::windowDiscovery);
  queues.input = scheduler.makeQueue(queue_labels::remoteInput);
  queues.sessionAuditWrite = scheduler.makeQueue(queue_labels::sessionAudit);
  queues.eventLogWrite = scheduler.makeQueue(queue_labels::eventLog);
  queues.clipboard = scheduler.makeQueue(queue_labels::clipboard);
  queues.deviceHubSidebar = scheduler.makeQueue(queue_labels::deviceHubSidebar);
  queues.background = scheduler.makeQueue(queue_labels::background);
  // Has to follow the queue assignments, because the transport is handed the frame server queue as
  // it stands here.
  transport = std::make_shared<FakeStreamTransport>(queues.frameServer);
}

// The service gets the desktop by dereference, which keeps nothing alive, so the result carries
// the shared pointer next to it. A caller should hold the whole result for as long as it uses the
// service.
HeldWindowDiscovery heldDiscoveryOver(const std::shared_ptr<SimulatedDesktop>& desktop, Clock& clock) {
  auto service = std::make_shared<WindowDiscoveryService>(*desktop, *desktop, *desktop,
                                                          std::make_shared<DeviceHubWindowClassifier>(*desktop, clock),
                                                          kSimulatedHostProcessID);
  return {std::move(service), desktop, desktop, desktop};
}

// Makes no queues and no transport; `environment` passes on whatever those members hold when it is
// called.
SimulatedHost::SimulatedHost(std::shared_ptr<Executor> mainExecutor, Clock& clock)
    : main(std::move(mainExecutor)), clock(clock) {}

HostModel::Environment SimulatedHost::environment(const AppPaths& paths, HostShellHooks shell) const {
  // One desktop object fills the window server, workspace, accessibility and screens roles, so a
  // change a test makes to it shows in all four. The process ID is the one `heldDiscoveryOver`
  // uses as well.
  HostModel::Environment env{
      .machine = {.mainExecutor = main,
                  .clock = clock,
                  .paths = paths,
                  .settings = settings,
                  .session = session,
                  .displayPower = displays,
                  .lifecycle = nullptr,
                  .networkSnapshot = network,
                  .ownProcessID = kSimulatedHostProcessID,
                  .homeFolder = {},
                  .isDarkAppearance = {},
                  .shell = shell},
      .desktop = {.windowServer = desktop,
                  .workspace = desktop,
                  .accessibility = desktop,
                  .screens = desktop,
                  .pasteboard = pasteboard,
                  .captureSource = captureSource,
                  .screenCaptureGranted = [] { return true; },
                  .eventPoster = events,
                  .keyboardLayouts = keyboardLayouts,
                  .permissionProbe = {},
                  .userPrompt = userPrompt,
                  .installedApplications = installedApplications,
                  .desktopPicture = desktopPictures,
                  .processRunner = processRunner},
      .trust = {.keychain = keychain,
                .keychainService = "com.tarbowick.Quillmere.pairing",
                .hostDescription = {"Studio", "studio.local", "desktopcomputer"}},
      .streamServer = {.transport = transport, .configuration = {}},
      .queues = queues,
      .wakeAndUnlock = {},
      .handoff = {.hotKeyRegistry = hotKeys, .pushTransport = nullptr, .pushRelayBaseURL = {}, .soundPlayer = sounds},
  };
  // A reference into `env`, so the assignments below end up in the returned value.
  auto& configuration = env.streamServer.configuration;
  configuration.bundleIdentifier = "com.tarbowick.Quillmere";
  // Repeats the name and host name given in `hostDescription` above; change both together.
  configuration.hostInfo = [] {
    HostInfoInputs inputs;
    inputs.localizedName = "Studio";
    inputs.hostName = "studio.local";
    return inputs;
  };
  if (scheduler_) {
    configuration.developmentStreamPort = [] { return std::int64_t{0}; };
    // The quit's wait for the goodbyes cannot drive virtual time from inside a main task; the
    // goodbyes leave when the test runs the scheduler on.
    configuration.blockingWait = [](const std::function<bool()>&, double) {};
    // Requested on each call, unlike the queues made once in the constructor, so that encoder work
    // also runs on the test's scheduler.
    configuration.videoEncoderQueue = scheduler_->makeQueue(queue_labels::videoEncoder);
  }
  return env;
}

}  // namespace quillmere::test
