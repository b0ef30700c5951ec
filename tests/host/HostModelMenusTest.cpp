// Menus and device controls for clients.

#include "host/HostModelControlFixture.h"
#include "platform/sim/SimulatedFixtures.h"

namespace quillmere {
namespace {

using hosttest::HostModelControlTest;
using Kind = RemoteControlMessage::Kind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sends control messages to the host model as a client would and checks the packets that come
// back: kind 2 for window lists, 15 for menu trees, 16 for command results and 25 for device
// controls. Taking packets also removes them, so tests empty a kind first and then see what one
// action caused. A tree or control list carries a generation, which the client repeats in its next
// command to say which state it was looking at. Delays come from the simulated scheduler, so the
// advances between checks are part of what is tested.
constexpr std::int32_t kDevicesPID = 600;
constexpr std::uint32_t kDevicesWindow = 60;
// Longer than eight characters on purpose of the log checks, which expect the identifier cut to
// BOOTED-U.
const std::string kBooted = "BOOTED-UDID-1234";

class HostModelMenusTest : public HostModelControlTest {
 protected:
  // The development tools' devices window, with a booted simulator in its sidebar and two buttons
  // beside its device screen.
  void devicesDesktop() {
    // The scripted JSON lists kBooted alone, while the sidebar below is built from two further
    // identifiers that it does not mention.
    h.processRunner->scriptOutput("/usr/bin/xcrun", R"({"devices": {"iOS-18-0": [{"udid": ")" + kBooted + "\"}]}}");
    addApplication(kDevicesPID, "Devices", "com.apple.dt.Devices");
    h.desktop->addWindow({.number = kDevicesWindow,
                          .processID = kDevicesPID,
                          .ownerName = "Devices",
                          .title = "Devices",
                          .bounds = {100, 100, 400, 300}});
    // Both button frames lie inside the window, which spans x 100 to 500 and y 100 to 400. Home at
    // y 150 is above Screenshot at y 180, and the published lists are expected in that order.
    h.desktop->setAccessibleWindows(
        kDevicesPID, {sim_fixtures::devicesWindow(kDevicesWindow,
                                                  sim_fixtures::usualSidebar("00008110-PHYSICAL", "SHUT-DOWN", kBooted),
                                                  {{.description = "Home", .frame = Rect{420, 150, 20, 20}},
                                                   {.description = "Screenshot", .frame = Rect{420, 180, 20, 20}}})});
  }
  void request(Kind kind) {
    RemoteControlMessage message;
    message.kind = kind;
    handle(message);
  }
  // "window generation: labels" of the device controls received since the last call.
  std::vector<std::string> controls() {
    // Because the packets are consumed, a bare call serves to discard what came before. A message
    // without actions still yields an entry such as "7 0: ", so an empty list can be told from no
    // message at all.
    std::vector<std::string> described;
    for (const auto& message : takeDecoded<RemoteDeviceControlsMessage>(25)) {
      std::string labels;
      for (const auto& action : message.actions) labels += (labels.empty() ? "" : ",") + action.label;
      described.push_back(fmt::format("{} {}: {}", message.windowID, message.generation, labels));
    }
    return described;
  }
};

TEST_F(HostModelMenusTest, WithNothingSelectedMenusAreUnavailable) {
  // No desktop is set up before this, which is what leaves the model without a selection.
  start();
  request(Kind::requestMenuTree);
  auto trees = takeDecoded<RemoteMenuTreeMessage>(15);
  ASSERT_EQ(trees.size(), 1u);
  EXPECT_EQ(trees[0].windowID, 0u);
  EXPECT_EQ(trees[0].generation, 0u);
  EXPECT_EQ(trees[0].status, RemoteMenuTreeMessage::Status::unavailable);
  EXPECT_EQ(trees[0].statusMessage, "No selected app.");
  EXPECT_EQ(trees[0].interfaceStyle, RemoteMenuTreeMessage::InterfaceStyle::light);
  EXPECT_THAT(trees[0].items, IsEmpty());

  RemoteControlMessage command;
  command.kind = Kind::performMenuItem;
  command.menuItemID = "2.1";
  // No tree was ever handed out under generation 3. The refusal repeats the item and this number,
  // so the client can match it to its command.
  command.menuGeneration = 3;
  handle(command);
  auto results = takeDecoded<RemoteMenuCommandResultMessage>(16);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (RemoteMenuCommandResultMessage{"2.1", 3, RemoteMenuCommandResultMessage::Status::failed,
                                                        "No selected app."}));
}

TEST_F(HostModelMenusTest, APerformedCommandRefreshesMenusAndControlsAfterAFifthOfASecond) {
  usualDesktop();
  h.desktop->setMenuBar(kEditorPID, sim_fixtures::threeMenuApplicationMenuBar());
  start();
  request(Kind::requestMenuTree);
  auto trees = takeDecoded<RemoteMenuTreeMessage>(15);
  ASSERT_EQ(trees.size(), 1u);
  EXPECT_EQ(trees[0].status, RemoteMenuTreeMessage::Status::available);
  // Drops the device controls sent so far, so that the check at the end sees just the ones from
  // the refresh.
  take(25);

  // Without a generation the command is refused and nothing follows.
  RemoteControlMessage command;
  command.kind = Kind::performMenuItem;
  command.menuItemID = "2.1";
  handle(command);
  auto results = takeDecoded<RemoteMenuCommandResultMessage>(16);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].message, "Missing menu command identity.");
  // A second is five times the refresh delay, so a refresh wrongly scheduled by the refused
  // command would show up here.
  h.scheduler.advanceBy(1);
  EXPECT_THAT(take(15), IsEmpty());

  command.menuGeneration = trees[0].generation;
  handle(command);
  results = takeDecoded<RemoteMenuCommandResultMessage>(16);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, RemoteMenuCommandResultMessage::Status::performed);
  // 0.19 seconds is just before the fifth of a second and 0.19 + 0.02 = 0.21 just after it, which
  // pins the delay from both sides.
  h.scheduler.advanceBy(0.19);
  EXPECT_THAT(take(15), IsEmpty());
  h.scheduler.advanceBy(0.02);
  EXPECT_EQ(take(15).size(), 1u);
  EXPECT_THAT(controls(), ElementsAre("7 0: "));  // not a devices window: an empty list
}

TEST_F(HostModelMenusTest, TheDeviceControlsGenerationGrowsOnlyWhenTheButtonsChange) {
  // The devices window is added before the usual ones; the assertion below confirms that it is the
  // one selected after the start.
  devicesDesktop();
  usualDesktop();
  start();
  h.scheduler.advanceBy(1);
  ASSERT_EQ(h.model->selectedWindowID(), kDevicesWindow);
  controls();
  request(Kind::requestDeviceControls);
  // Asking twice without a change gives the same generation twice: the number follows the content,
  // not the requests.
  request(Kind::requestDeviceControls);
  EXPECT_THAT(controls(), ElementsAre("60 1: Home,Screenshot", "60 1: Home,Screenshot"));

  // Renaming the first button is enough of a change to take the generation from 1 to 2.
  h.desktop->setAttribute(h.desktop->element("button.0"), "AXDescription", AXValue(std::string("Lock")));
  request(Kind::requestDeviceControls);
  EXPECT_THAT(controls(), ElementsAre("60 2: Lock,Screenshot"));

  // A press under an old generation still presses a matching button, then republishes.
  RemoteControlMessage press;
  press.kind = Kind::performDeviceAction;
  // Index 1 with the label Screenshot still fits the current list, since the rename touched index
  // 0. That is why the press goes through although its generation is out of date.
  press.deviceActionIndex = 1;
  press.deviceActionLabel = "Screenshot";
  press.deviceControlsGeneration = 1;
  const auto pressesBefore = h.desktop->performedActions().size();
  handle(press);
  EXPECT_EQ(h.desktop->performedActions().size(), pressesBefore + 1);
  EXPECT_THAT(controls(), ElementsAre("60 2: Lock,Screenshot"));
  // Now the client's generation is the current one, so it has nothing to catch up on and no list
  // is sent.
  press.deviceControlsGeneration = 2;
  handle(press);
  EXPECT_THAT(controls(), IsEmpty());

  // A list read for a window that is no longer selected is dropped.
  onMain([&] {
    // Both calls run in one main-thread turn, so the selection has moved to window 7 before the
    // list for window 60 can be delivered.
    h.model->publishDeviceControls();
    h.model->selectWindow(7);
  });
  // Only the new stream's own list for window 7 arrives, not the one read for window 60.
  EXPECT_THAT(controls(), ElementsAre("7 0: "));
  request(Kind::requestDeviceControls);
  EXPECT_THAT(controls(), ElementsAre("7 0: "));
}

TEST_F(HostModelMenusTest, SelectingADeviceInAnotherDevicesWindowRepublishesAfterwards) {
  devicesDesktop();
  usualDesktop();
  start();
  h.scheduler.advanceBy(1);
  // Moves the selection off the devices window, so the device below is picked in a window that is
  // not the selected one.
  selectWindow(7);
  take(2);
  controls();
  h.markLog();

  RemoteControlMessage select;
  select.kind = Kind::selectDevice;
  select.windowID = kDevicesWindow;
  select.deviceIdentifier = kBooted;
  handle(select);
  EXPECT_THAT(h.newLogLines(), ElementsAre("info app Device selected | BOOTED-U on Devices - Devices"));
  EXPECT_THAT(take(2), IsEmpty());
  // The choice is logged at once, but the window list follows later, within 0.6 seconds. The
  // controls that come with it describe the selected window 7, not the window the device was
  // picked in.
  h.scheduler.advanceBy(0.6);
  EXPECT_EQ(take(2).size(), 1u);
  EXPECT_THAT(controls(), ElementsAre("7 0: "));

  // A failed selection logs a warning, again with the identifier cut to eight characters, and
  // publishes nothing even after a full second.
  select.deviceIdentifier = "NOT-THERE";
  handle(select);
  EXPECT_THAT(h.newLogLines(),
              ::testing::Contains("warning app Device selection failed | NOT-THER on Devices - Devices"));
  h.scheduler.advanceBy(1);
  EXPECT_THAT(take(2), IsEmpty());
}

// The menus are read, and a command carried out, where discovery runs: nothing is answered until
// that work is back, and a message sent after it is answered after it.
TEST_F(HostModelMenusTest, MenusAreReadOffTheMainThreadAndAnsweredInTurn) {
  // Installed before start(), so the model works with the delayed queue from the beginning. The
  // 0.3 seconds must match the advance in the loop below.
  h.windowDiscoveryQueue = std::make_shared<hosttest::DelayingExecutor>(h.scheduler.makeQueue("discovery"), 0.3);
  usualDesktop();
  h.desktop->setMenuBar(kEditorPID, sim_fixtures::threeMenuApplicationMenuBar());
  start();
  selectWindow(7);
  h.scheduler.advanceBy(2);
  // Updated by answers() whenever a tree arrives, so the order of the cases matters: the menu
  // command uses the generation of the tree received just before it.
  std::uint64_t generation = 0;
  // "tree status" or "command status" of the menu answers received, in their order.
  auto answers = [&] {
    std::vector<std::string> described;
    for (const auto& packet : phone->newPackets()) {
      if (packet.kind == 15) {
        const auto tree = decodeJson<RemoteMenuTreeMessage>(packet.text()).value();
        generation = tree.generation;
        described.push_back(fmt::format("tree {}", caseName(tree.status)));
      } else if (packet.kind == 16) {
        described.push_back(
            fmt::format("command {}",
                        caseName(decodeJson<RemoteMenuCommandResultMessage>(packet.text()).value().status)));
      }
    }
    return described;
  };
  // Discards the menu answers from starting and selecting, so the first case begins with none
  // waiting.
  answers();

  RemoteControlMessage unknown;  // refused at once on the main thread
  unknown.kind = Kind::performMenuItem;
  unknown.menuItemID = "2.1";
  struct Case {
    const char* name;
    Kind kind;
    const char* answer;
  };
  const Case cases[] = {{"a menu tree", Kind::requestMenuTree, "tree available"},
                        {"a menu command", Kind::performMenuItem, "command performed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteControlMessage message = unknown;
    message.kind = c.kind;
    message.menuGeneration = generation;
    send(message);
    // This one needs no discovery work and could be refused immediately, yet its "command failed"
    // has to come second, behind the slower answer to the message sent before it.
    send(unknown);
    EXPECT_THAT(answers(), IsEmpty());
    h.scheduler.advanceBy(0.3);
    EXPECT_THAT(answers(), ElementsAre(c.answer, "command failed"));
  }
}

}  // namespace
}  // namespace quillmere
