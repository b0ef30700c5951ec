#pragma once

// The simulated computer a HostModel is made on in tests and benchmarks: a backend of the simulated
// platform for everything the model takes and, on virtual time, the scheduler's queues under their
// labels. A caller builds its environment from environment() and replaces only what it watches or
// drives for real (a tracing wrapper, an X11 backend, a transport on loopback).
//
// Made and used on the test's thread; the backends are shared with the model, which uses them on
// its main executor and its queues as in the application.

#include <cstdint>
#include <memory>

#include "base/Clock.h"
#include "base/Executor.h"
#include "base/VirtualScheduler.h"
#include "control/WindowDiscoveryService.h"
#include "host/HostModel.h"
#include "platform/AppPaths.h"
#include "platform/sim/MemoryKeychain.h"
#include "platform/sim/MemorySettingsStore.h"
#include "platform/sim/SimulatedCaptureSource.h"
#include "platform/sim/SimulatedDesktop.h"
#include "platform/sim/SimulatedDesktopPictures.h"
#include "platform/sim/SimulatedDisplays.h"
#include "platform/sim/SimulatedEventRecorder.h"
#include "platform/sim/SimulatedHotKeyRegistry.h"
#include "platform/sim/SimulatedInstalledApplications.h"
#include "platform/sim/SimulatedKeyboardLayouts.h"
#include "platform/sim/SimulatedNetworkSnapshotSource.h"
#include "platform/sim/SimulatedPasteboard.h"
#include "platform/sim/SimulatedProcessRunner.h"
#include "platform/sim/SimulatedSession.h"
#include "platform/sim/SimulatedSoundPlayer.h"
#include "platform/sim/SimulatedUserPrompt.h"
#include "support/FakeStreamTransport.h"

namespace quillmere::test {

// The simulated host's own process.
inline constexpr std::int32_t kSimulatedHostProcessID = 4242;

// A window-discovery service over `desktop` (its window server, workspace and accessibility
// tree), held with it, for the simulated host's own process.
HeldWindowDiscovery heldDiscoveryOver(const std::shared_ptr<SimulatedDesktop>& desktop, Clock& clock);

class SimulatedHost {
 public:
  // On virtual time: the main queue, the clock and every serial queue are `scheduler`'s (the
  // window-resize queue excepted, which the model makes on first use), and the stream server
  // listens on a fake transport on its queue.
  explicit SimulatedHost(VirtualScheduler& scheduler);
  // On a main loop of the caller's, in real time: the model makes its serial queues itself; the
  // caller gives the stream server its transport and queue.
  SimulatedHost(std::shared_ptr<Executor> main, Clock& clock);
  SimulatedHost(const SimulatedHost&) = delete;
  SimulatedHost& operator=(const SimulatedHost&) = delete;

  // The model's environment over the members below, as the host "Studio" on studio.local.
  HostModel::Environment environment(const AppPaths& paths, HostShellHooks shell) const;

  std::shared_ptr<Executor> main;
  Clock& clock;
  std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>(main);
  std::shared_ptr<SimulatedSession> session = std::make_shared<SimulatedSession>();
  std::shared_ptr<SimulatedDisplays> displays = std::make_shared<SimulatedDisplays>(clock);
  std::shared_ptr<SimulatedNetworkSnapshotSource> network = std::make_shared<SimulatedNetworkSnapshotSource>();
  // The window server, the workspace, the accessibility tree and the screens.
  std::shared_ptr<SimulatedDesktop> desktop = std::make_shared<SimulatedDesktop>();
  std::shared_ptr<SimulatedPasteboard> pasteboard = std::make_shared<SimulatedPasteboard>();
  std::shared_ptr<SimulatedCaptureSource> captureSource = std::make_shared<SimulatedCaptureSource>();
  std::shared_ptr<SimulatedEventRecorder> events = std::make_shared<SimulatedEventRecorder>();
  std::shared_ptr<SimulatedKeyboardLayouts> keyboardLayouts = std::make_shared<SimulatedKeyboardLayouts>();
  std::shared_ptr<SimulatedUserPrompt> userPrompt = std::make_shared<SimulatedUserPrompt>();
  std::shared_ptr<SimulatedInstalledApplications> installedApplications =
      std::make_shared<SimulatedInstalledApplications>();
  std::shared_ptr<SimulatedDesktopPictures> desktopPictures = std::make_shared<SimulatedDesktopPictures>();
  std::shared_ptr<SimulatedProcessRunner> processRunner = std::make_shared<SimulatedProcessRunner>();
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::shared_ptr<SimulatedHotKeyRegistry> hotKeys = std::make_shared<SimulatedHotKeyRegistry>(main);
  std::shared_ptr<SimulatedSoundPlayer> sounds = std::make_shared<SimulatedSoundPlayer>();
  // On virtual time, the scheduler's queues; in real time, none but what the caller sets.
  HostModel::Environment::Queues queues;
  // On virtual time, the fake transport the stream server listens on; in real time, null.
  std::shared_ptr<FakeStreamTransport> transport;

 private:
  VirtualScheduler* scheduler_ = nullptr;
};

}  // namespace quillmere::test
