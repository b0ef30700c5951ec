/*
 * Counts the refreshes an adapter asks for while a fake coordinator announces changes on a virtual
 * main queue: several announcements in one task lead to a single refresh, run after that task has
 * ended.
 */
#include "app/CoordinatorRefreshAdapter.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/FakeHostCoordinator.h"
#include "base/VirtualScheduler.h"
#include "support/TempFolder.h"

namespace quillmere {
namespace {

TEST(CoordinatorRefreshAdapterTest, ChangesOfOneTurnGiveOneRefresh) {
  VirtualScheduler scheduler;
  auto main = scheduler.mainQueue();
  test::TempFolder folder;
  // Held by pointer so that both are built and destroyed inside tasks of the main queue, the
  // adapter before the coordinator it refers to.
  std::unique_ptr<apptest::FakeHostCoordinator> coordinator;
  std::unique_ptr<CoordinatorRefreshAdapter> adapter;
  int refreshes = 0;
  main->post([&] {
    coordinator = std::make_unique<apptest::FakeHostCoordinator>(*main, scheduler.clock(), folder.path);
    adapter = std::make_unique<CoordinatorRefreshAdapter>(*main, *coordinator, [&] { ++refreshes; });
  });
  scheduler.runUntilIdle();

  main->post([&] {
    coordinator->announce();
    coordinator->createPairingCode();  // the pairing manager announces too
    coordinator->announce();
    // Still zero after several announcements, so the refresh is deferred, not run from within
    // them.
    EXPECT_EQ(refreshes, 0);
  });
  scheduler.runUntilIdle();
  EXPECT_EQ(refreshes, 1);

  main->post([&] { coordinator->cancelPairing(); });
  scheduler.runUntilIdle();
  EXPECT_EQ(refreshes, 2);

  // Once the adapter is gone, a refresh it had asked for does not run.
  main->post([&] {
    coordinator->announce();
    adapter.reset();
  });
  scheduler.runUntilIdle();
  EXPECT_EQ(refreshes, 2);
  main->post([&] { coordinator.reset(); });
  scheduler.runUntilIdle();
}

}  // namespace
}  // namespace quillmere
