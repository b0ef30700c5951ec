#include <gtest/gtest.h>

#include "base/QueueLabels.h"
#include "base/VirtualScheduler.h"
#include "control/DisplayWakeService.h"
#include "control/RecordingEventPoster.h"
#include "platform/linux/LinuxDisplayPower.h"
#include "support/PrivateSecretService.h"
#include "support/StandInScreenSaver.h"

namespace quillmere {
namespace {

using Call = test::StandInScreenSaver::Call;

// The wake service over the Linux backend, holding the displays through a screen-saver service of
// the test's own on a private session bus, with the release on virtual time.
TEST(DisplayWakeScreenSaverTest, InhibitsOnceAndUninhibitsEightSecondsAfterTheLastWake) {
  std::string error;
  bool missing = false;
  test::PrivateSessionBus bus(error, missing);
  if (missing) GTEST_SKIP() << error;
  ASSERT_TRUE(error.empty()) << error;
  test::StandInScreenSaver screenSaver(bus.address());
  ASSERT_TRUE(screenSaver.ready()) << screenSaver.problem();

  VirtualScheduler scheduler;
  auto power = std::make_shared<LinuxDisplayPower>(
      LinuxDisplayPower::Configuration{.useX = false, .sessionBusAddress = bus.address()});
  auto service = DisplayWakeService::make(power, std::make_shared<test::RecordingEventPoster>(scheduler.clock()),
                                          scheduler.makeQueue(queue_labels::displayInteraction), scheduler.mainQueue());
  service->wakeDisplay();
  scheduler.advanceBy(5);
  service->wakeDisplay();
  scheduler.advanceTo(12.9);
  const Call inhibit{"Inhibit", "Quillmere", "Quillmere remote wake (hold display awake)", 41};
  EXPECT_EQ(screenSaver.calls(), (std::vector<Call>{inhibit}));
  scheduler.advanceTo(13);
  EXPECT_EQ(screenSaver.calls(), (std::vector<Call>{inhibit, {"UnInhibit", "", "", 41}}));
}

}  // namespace
}  // namespace quillmere
