/*
 * Gives tests a fake coordinator whose main executor and clock both come from one virtual
 * scheduler, so a test decides when queued work runs. The constructor builds the coordinator in a
 * posted task and then drains the queue, so test bodies find it ready.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/FakeHostCoordinator.h"
#include "base/VirtualScheduler.h"
#include "support/TempFolder.h"

namespace quillmere::apptest {

inline MirrorWindow mirrorWindow(std::uint32_t id, std::string applicationName, std::string title,
                                 Rect frame = {0, 0, 1280, 800}) {
  MirrorWindow made;
  made.id = id;
  made.applicationName = applicationName;
  made.ownerName = std::move(applicationName);
  made.title = std::move(title);
  made.frame = frame;
  return made;
}

// A fake coordinator on virtual queues, for the view-model tests that read its published state.
class FakeCoordinatorTest : public ::testing::Test {
 protected:
  FakeCoordinatorTest() {
    // The pairing manager inside is made on the main executor.
    main->post([&] { coordinator = std::make_unique<FakeHostCoordinator>(*main, scheduler.clock(), folder.path); });
    scheduler.runUntilIdle();
  }

  static MirrorWindow window(std::uint32_t id, std::string applicationName, std::string title) {
    return mirrorWindow(id, std::move(applicationName), std::move(title));
  }
  static ConnectedFrameClient client(std::string name, std::string symbol = "iphone") {
    // Braced initializers are evaluated from left to right, so the ID is built from the name
    // before the name is moved away.
    return {"conn-" + name, std::move(name), std::move(symbol)};
  }

  VirtualScheduler scheduler;
  std::shared_ptr<Executor> main = scheduler.mainQueue();
  test::TempFolder folder;
  // Declared last and so destroyed first, while the scheduler, executor and folder it was built
  // with still exist.
  std::unique_ptr<FakeHostCoordinator> coordinator;
};

}  // namespace quillmere::apptest
