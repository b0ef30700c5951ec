// Agent events reach the window's feed and every connected phone.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/HostModelHarness.h"
#include "support/TextFile.h"

namespace quillmere {
namespace {

using hosttest::FakePhone;
using hosttest::HostModelHarness;
using ::testing::ElementsAre;

// Drops JSON files of agent events into the host's event folder on virtual time, then compares the
// model's own list of events with the packets of kind 7 that a paired phone received. A file is
// picked up when the scheduler advances by a second. Model, phone and folder serve the whole test,
// so the packet count at the end still includes the packets from its first half.
std::vector<std::string> idsOf(const std::vector<DeveloperActivityEvent>& events) {
  std::vector<std::string> ids;
  for (const auto& event : events) ids.push_back(event.id);
  return ids;
}

TEST(HostModelDeveloperActivityTest, EventsAreKeptTwelveDeepAndEachOneIsSentToThePhones) {
  HostModelHarness h;
  h.createModel();
  FakePhone phone = h.pairAndAuthenticate({"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  const auto folder = h.paths.dataFolder / "AgentEvents";
  EXPECT_EQ(h.model->developerActivity().eventDirectoryPath, folder.string());

  std::string array = "[";
  // Thirteen events are one more than the list holds: E1 drops out of the model's list, yet the
  // phone still gets it.
  for (int i = 1; i <= 13; ++i) array += fmt::format(R"({}{{"id":"E{}","kind":"buildFinished"}})", i > 1 ? "," : "", i);
  array += "]";
  test::writeTextFile(folder / "build.json", array);
  h.scheduler.advanceBy(1);

  // The list runs newest first, while the packets below keep the order of the file.
  EXPECT_THAT(idsOf(h.model->developerActivity().recentEvents),
              ElementsAre("E13", "E12", "E11", "E10", "E9", "E8", "E7", "E6", "E5", "E4", "E3", "E2"));
  auto sent = phone.packetsOfKind(7);
  ASSERT_EQ(sent.size(), 13u);
  // The file gave no version; the event goes out with version 1 filled in.
  EXPECT_EQ(sent[0].text(), R"({"id":"E1","kind":"buildFinished","version":1})");
  EXPECT_EQ(sent[12].text(), R"({"id":"E13","kind":"buildFinished","version":1})");

  // Only the exact kind "appLaunched" moves the selection to the launched process's window.
  h.desktop->addApplication({.processID = 5, .localizedName = "Alpha"});
  h.desktop->addWindow({.number = 50, .processID = 5, .ownerName = "Alpha", .title = "A", .bounds = {0, 40, 400, 300}});
  h.desktop->addApplication({.processID = 77, .localizedName = "Beta"});
  h.desktop->addWindow({.number = 77, .processID = 77, .ownerName = "Beta", .title = "B", .bounds = {0, 40, 400, 300}});
  h.desktop->setAccessibleWindows(5, {SimulatedElement::windowOf(50)});
  h.desktop->setAccessibleWindows(77, {SimulatedElement::windowOf(77)});
  WindowDiscoveryService discovery(*h.desktop, *h.desktop, *h.desktop,
                                   std::make_shared<DeviceHubWindowClassifier>(*h.desktop, h.scheduler.clock()), 4242);
  h.onMain([&] { h.model->installDiscoveredWindows(discovery.discoverWindows(), 0); });
  ASSERT_EQ(h.model->selectedWindowID(), 50u);
  // The capital A makes this a different kind, so the selection stays at window 50.
  test::writeTextFile(folder / "launch.json", R"([{"id":"L1","kind":"AppLaunched","pid":77}])");
  h.scheduler.advanceBy(1);
  EXPECT_EQ(h.model->selectedWindowID(), 50u);
  test::writeTextFile(folder / "launch2.json", R"([{"id":"L2","kind":"appLaunched","pid":77}])");
  h.scheduler.advanceBy(1);
  EXPECT_EQ(h.model->selectedWindowID(), 77u);
  // Thirteen builds plus L1 and L2: the miscased event is still forwarded, although it selects
  // nothing.
  EXPECT_EQ(phone.packetsOfKind(7).size(), 15u);
}

}  // namespace
}  // namespace quillmere
