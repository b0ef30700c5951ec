/*
 * Builds its parts around one scheduler and one executor, so advancing that scheduler moves the
 * clock that both the analytics and the coordinator read. Members stand in order of need: each is
 * built after those it uses and destroyed before them.
 */
#pragma once

#include <memory>

#include "app/FakeHostCoordinator.h"
#include "app/ProductAnalytics.h"
#include "app/RecordingAnalyticsClient.h"
#include "app/widgets/WidgetTestSupport.h"
#include "pairing/PairingKeychainStore.h"
#include "platform/sim/MemoryKeychain.h"
#include "platform/sim/MemorySettingsStore.h"
#include "support/TempFolder.h"

namespace quillmere::apptest {

// What the application shell needs around it in a test: virtual time, settings in memory,
// analytics that record, and a fake coordinator.
struct ShellTestEnvironment {
  ShellTestEnvironment() {
    application();
    // Made in the body, after application() has run; until then the pointer is null.
    coordinator = std::make_unique<FakeHostCoordinator>(executor, scheduler.clock(), folder.path);
  }

  VirtualScheduler scheduler;
  VirtualTimeQtExecutor executor{scheduler};
  // The deleter does nothing because the executor is a member of this struct, which alone ends its
  // life.
  MemorySettingsStore settings{std::shared_ptr<Executor>(&executor, [](Executor*) {})};
  test::TempFolder folder;
  RecordingAnalyticsClient client;
  // Launch at login reads as off, and the version and build are left unset.
  std::unique_ptr<ProductAnalytics> analytics = std::make_unique<ProductAnalytics>(
      ProductAnalytics::Environment{.mainExecutor = executor,
                                    .clock = scheduler.clock(),
                                    .settings = settings,
                                    .client = client,
                                    .keychain = std::make_shared<MemoryKeychain>(),
                                    .keychainService = pairingKeychainService(),
                                    .isLaunchAtLoginEnabled = [] { return false; },
                                    .appVersion = std::nullopt,
                                    .appBuild = std::nullopt});
  // Declared last, so it is destroyed while the executor and the folder it was given still exist.
  std::unique_ptr<FakeHostCoordinator> coordinator;
};

}  // namespace quillmere::apptest
