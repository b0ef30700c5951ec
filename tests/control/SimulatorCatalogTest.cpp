/*
 * Checks a catalog of booted simulators that answers reads at once from a kept set and renews it
 * in the background. A read that finds the set absent or older than five seconds still returns
 * what is there, and queues one run of the listing command. Usable output replaces the set, and
 * the change callback runs on the main queue only if the set differs; a failed or malformed run
 * leaves it alone. Nothing queued happens until a test drains or advances the virtual scheduler,
 * so tests can look at the state before and after a refresh.
 */
#include "control/SimulatorCatalog.h"

#include <gtest/gtest.h>

#include "base/VirtualScheduler.h"
#include "platform/linux/PosixProcessRunner.h"
#include "platform/sim/SimulatedProcessRunner.h"

namespace quillmere {
namespace {

using Identifiers = std::set<std::string>;

// Builds the JSON the command would print. For {"A", "B"} the first runtime holds two booted
// devices, and for an empty list it holds an empty array. The identifiers are inserted as they
// are, so they must not need JSON escaping.
std::string catalogBootedList(const std::vector<std::string>& udids) {
  std::string devices;
  for (const auto& udid : udids) {
    // Puts the comma before each device but the first, since JSON allows no trailing comma.
    if (!devices.empty()) devices += ",";
    devices += R"({"name": "iPhone", "state": "Booted", "udid": ")" + udid + "\"}";
  }
  // The second runtime is empty, so reading has to cope with a runtime that adds no devices.
  return R"({"devices": {"com.apple.CoreSimulator.SimRuntime.iOS-18-0": [)" + devices + R"(], "watchOS": []}})";
}

class SimulatorCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the first read, so the change from the empty set to the first result is counted
    // too.
    catalog_->setOnChange([this] {
      EXPECT_TRUE(scheduler_.mainQueue()->isCurrent());
      ++changes_;
    });
  }

  // Counts the processes asked for, which shows whether a read started a refresh.
  std::size_t runs() const { return runner_->requests().size(); }

  // One read, and the refresh it may have started.
  Identifiers readAndSettle() {
    // Taken before the queues run, so this is the set from before the refresh; a second read is
    // needed to see the new one.
    Identifiers seen = catalog_->currentBootedIdentifiers();
    scheduler_.runUntilIdle();
    return seen;
  }

  VirtualScheduler scheduler_;
  // The fixture shares ownership, so the requests can still be counted after the catalog is gone.
  std::shared_ptr<SimulatedProcessRunner> runner_ = std::make_shared<SimulatedProcessRunner>();
  // Held by pointer so that a test can destroy the catalog while a refresh is waiting.
  std::unique_ptr<SimulatorCatalog> catalog_ = std::make_unique<SimulatorCatalog>(runner_,
                                                                                  scheduler_.makeQueue("utility"),
                                                                                  scheduler_.mainQueue(),
                                                                                  scheduler_.clock());
  int changes_ = 0;
};

TEST_F(SimulatorCatalogTest, TheFirstReadIsEmptyAndStartsOneRefresh) {
  runner_->scriptOutput("/usr/bin/xcrun", catalogBootedList({"A"}));
  EXPECT_EQ(catalog_->currentBootedIdentifiers(), Identifiers{});
  // The second read comes while the first one's refresh is still queued and must not queue
  // another, hence the single run below.
  EXPECT_EQ(catalog_->currentBootedIdentifiers(), Identifiers{});
  scheduler_.runUntilIdle();
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(runner_->requests().front(),
            (ProcessRequest{"/usr/bin/xcrun", {"simctl", "list", "devices", "booted", "-j"}, 10}));
  EXPECT_EQ(catalog_->currentBootedIdentifiers(), Identifiers{"A"});
  EXPECT_EQ(changes_, 1);
}

TEST_F(SimulatorCatalogTest, RefreshesOnlyOnAReadOfASetOlderThanFiveSeconds) {
  runner_->scriptOutput("/usr/bin/xcrun", catalogBootedList({"A"}));
  readAndSettle();
  // A set aged exactly five seconds still counts as fresh; the extra millisecond further down is
  // what makes it old.
  scheduler_.advanceBy(5);
  readAndSettle();
  EXPECT_EQ(runs(), 1u);

  runner_->scriptOutput("/usr/bin/xcrun", catalogBootedList({"A", "B"}));
  scheduler_.advanceBy(0.001);
  // The read that starts the refresh still gets the old set.
  EXPECT_EQ(readAndSettle(), Identifiers{"A"});
  EXPECT_EQ(runs(), 2u);
  // One change from empty to A, and one from A to A and B.
  EXPECT_EQ(changes_, 2);
  EXPECT_EQ(catalog_->currentBootedIdentifiers(), (Identifiers{"A", "B"}));

  // The same set again calls nothing.
  scheduler_.advanceBy(6);
  readAndSettle();
  EXPECT_EQ(runs(), 3u);
  EXPECT_EQ(changes_, 2);
}

TEST_F(SimulatorCatalogTest, AFailingCommandLeavesTheSetAndIsTriedAgainOnlyOnALaterRead) {
  runner_->scriptOutput("/usr/bin/xcrun", catalogBootedList({"A"}));
  readAndSettle();
  const SimulatedProcessRunner::Outcome failures[] = {
      fail(ProcessFailure{ProcessFailureKind::launchFailed, 2}),
      fail(ProcessFailure{ProcessFailureKind::timedOut, 0}),
      fail(ProcessFailure{ProcessFailureKind::outputTooLarge, 0}),
  };
  // The successful read above was the first run.
  std::size_t expectedRuns = 1;
  for (const auto& failure : failures) {
    runner_->script("/usr/bin/xcrun", failure);
    // Past the five seconds, so the next read has to start a new attempt.
    scheduler_.advanceBy(5.5);
    readAndSettle();
    // Each read gives exactly one more run: a failure is not retried by itself.
    EXPECT_EQ(runs(), ++expectedRuns);
    EXPECT_EQ(catalog_->currentBootedIdentifiers(), Identifiers{"A"});
    // Without a read nothing runs, however long.
    scheduler_.advanceBy(30);
    EXPECT_EQ(runs(), expectedRuns);
  }
  // Only the first, successful run changed the set; the failures did not call back.
  EXPECT_EQ(changes_, 1);
}

TEST_F(SimulatorCatalogTest, OutputOfAnotherShapeChangesNothing) {
  runner_->scriptOutput("/usr/bin/xcrun", catalogBootedList({"A"}));
  readAndSettle();
  // In order: no devices, devices as an array, a runtime that is an object, a device that is plain
  // text, JSON cut short, and no output. None may be taken for an empty list, which would clear
  // the set.
  const char* outputs[] = {
      R"({"runtimes": {}})",
      R"({"devices": []})",
      R"({"devices": {"iOS": {"udid": "B"}}})",
      R"({"devices": {"iOS": ["B"]}})",
      R"({"devices": {"iOS": [{"udid": "B"})",
      "",
  };
  for (const char* output : outputs) {
    runner_->scriptOutput("/usr/bin/xcrun", output);
    scheduler_.advanceBy(6);
    readAndSettle();
    EXPECT_EQ(catalog_->currentBootedIdentifiers(), Identifiers{"A"}) << output;
  }
  EXPECT_EQ(changes_, 1);

  // A device without a text udid is skipped; the others count.
  runner_->scriptOutput("/usr/bin/xcrun", R"({"devices": {"iOS": [{"udid": 7}, {"name": "x"}, {"udid": "C"}]}})");
  scheduler_.advanceBy(6);
  readAndSettle();
  // A is gone as well: usable output replaces the set and is not merged into it.
  EXPECT_EQ(catalog_->currentBootedIdentifiers(), Identifiers{"C"});
}

TEST_F(SimulatorCatalogTest, ARefreshAfterTheCatalogIsGoneDoesNothing) {
  runner_->scriptOutput("/usr/bin/xcrun", catalogBootedList({"A"}));
  catalog_->currentBootedIdentifiers();
  // The refresh is queued but has not begun, so it must notice that its catalog is gone before it
  // launches anything.
  catalog_.reset();
  scheduler_.runUntilIdle();
  EXPECT_EQ(runs(), 0u);
  EXPECT_EQ(changes_, 0);
}

TEST(SimulatorCatalogOnLinuxTest, WithoutTheCommandTheSetIsEmpty) {
  // The real runner, on a host without the development tools.
  VirtualScheduler scheduler;
  SimulatorCatalog catalog(std::make_shared<PosixProcessRunner>(), scheduler.makeQueue("utility"),
                           scheduler.mainQueue(), scheduler.clock());
  catalog.currentBootedIdentifiers();
  // The queued refresh tries the real command here; its failure must leave the set as empty as it
  // began.
  scheduler.runUntilIdle();
  EXPECT_TRUE(catalog.currentBootedIdentifiers().empty());
}

}  // namespace
}  // namespace quillmere
