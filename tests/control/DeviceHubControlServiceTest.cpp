/*
 * Drives a DeviceHubControlService over a simulated desktop, capture source and process runner,
 * and checks what it lists, selects, presses and draws. The fixture puts the service's three
 * queues on one virtual scheduler, so queued work runs when a test drains the queues or advances
 * the time. Many cases rest on one pattern: hubDevices answers from what is cached and leaves a
 * due read on a queue, so the result of that read shows in a later call. selectDevice and
 * deviceActions answer through callbacks, while performDeviceAction and rotate return their
 * outcome directly. The glyph tests at the end call static helpers on plain pictures and need no
 * fixture.
 */
#include "control/DeviceHubControlService.h"

#include <gtest/gtest.h>

#include "base/VirtualScheduler.h"
#include "control/PNGImage.h"
#include "platform/sim/SimulatedCaptureSource.h"
#include "platform/sim/SimulatedDesktop.h"
#include "platform/sim/SimulatedFixtures.h"
#include "platform/sim/SimulatedProcessRunner.h"

namespace quillmere {
namespace {

using sim_fixtures::SidebarRowSpec;
using sim_fixtures::ToolbarButtonSpec;
using Direction = SimulatorRotationDirection;

constexpr std::int32_t kPID = 700;
constexpr std::uint32_t kWindow = 41;
constexpr Rect kBounds{100, 100, 400, 300};
const std::string kPhysical = "00008110-PHYSICAL";
const std::string kShutDown = "SHUT-DOWN-UDID";
const std::string kBooted = "BOOTED-UDID";

// Builds the JSON that the scripted xcrun run prints. Two identifiers "A" and "B" give {"devices":
// {"iOS-18-0": [{"udid": "A"},{"udid": "B"}]}}, and no identifiers give an empty array. The
// identifiers go in unescaped, so they must not hold quotes or backslashes.
std::string bootedList(const std::vector<std::string>& udids) {
  std::string devices;
  for (const auto& udid : udids) devices += (devices.empty() ? "" : ",") + std::string(R"({"udid": ")") + udid + "\"}";
  return R"({"devices": {"iOS-18-0": [)" + devices + "]}}";
}

// A small PNG of the given size, for buttons' accessibility images.
Bytes pngOfSize(std::int32_t width, std::int32_t height, std::uint8_t shade = 0x80) {
  // The shade fills all four channels, so the pixels are as translucent as they are grey: 0x80
  // gives half-opaque mid grey.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height * 4), shade);
  return *encodePNG(rgba, width, height);
}

// Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value.
// On failure the caller goes on with a default Image, so its size checks can still run.
Image decoded(const std::optional<Bytes>& png) {
  EXPECT_TRUE(png.has_value());
  auto image = png ? decodeImageData(*png) : std::nullopt;
  EXPECT_TRUE(image.has_value());
  return image.value_or(Image{});
}

class DeviceHubControlServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_.addApplication(
        {.processID = kPID, .localizedName = "Devices", .bundleIdentifier = "com.apple.dt.Devices"});
    desktop_.addWindow(
        {.number = kWindow, .processID = kPID, .ownerName = "Devices", .title = "Devices", .bounds = kBounds});
    runner_->scriptOutput("/usr/bin/xcrun", bootedList({kBooted}));
    // Counts the change notices and checks that each arrives on the main queue. The count starts
    // at 0 for each test, as gtest builds a new fixture for each one.
    service_->setOnDevicesChange([this] {
      EXPECT_TRUE(scheduler_.mainQueue()->isCurrent());
      ++changes_;
    });
  }

  // Replaces the application's whole accessibility tree, so a second call within a test swaps the
  // sidebar and toolbar. The tests then reach the parts by tags such as "row." plus the
  // identifier, or "button." plus the position counted from 0.
  void show(const std::vector<SidebarRowSpec>& rows, const std::vector<ToolbarButtonSpec>& buttons = {}) {
    desktop_.setAccessibleWindows(kPID, {sim_fixtures::devicesWindow(kWindow, rows, buttons)});
  }

  // The service gets this description rather than a handle, so its id, process and frame must
  // agree with the window added in SetUp.
  MirrorWindow window() const {
    MirrorWindow made;
    made.id = kWindow;
    made.processID = kPID;
    made.applicationName = "Devices";
    made.applicationBundleIdentifier = "com.apple.dt.Devices";
    made.frame = kBounds;
    made.hostsDeviceContent = true;
    return made;
  }

  // Returns the list as it was before the queued read ran. To see what the read found, a test
  // calls hubDevices again afterwards, which is why most callers drop this result.
  std::vector<RemoteHubDevice> listAndSettle() {
    auto devices = service_->hubDevices(window());
    scheduler_.runUntilIdle();
    return devices;
  }

  std::vector<RemoteDeviceAction> actions() {
    // The outer optional tells a callback that never came from one that brought an empty list.
    std::optional<std::vector<RemoteDeviceAction>> got;
    service_->deviceActions(window(), [&](std::vector<RemoteDeviceAction> list) {
      EXPECT_TRUE(scheduler_.mainQueue()->isCurrent());
      got = std::move(list);
    });
    scheduler_.runUntilIdle();
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::vector<RemoteDeviceAction>{});
  }

  // Gives nullopt when the callback did not run, so comparing with true or false also checks that
  // an answer came. The callback writes to a local variable, so the queues are drained before
  // returning.
  std::optional<bool> select(const std::string& identifier) {
    std::optional<bool> outcome;
    service_->selectDevice(identifier, window(), [&](bool selected) { outcome = selected; });
    scheduler_.runUntilIdle();
    return outcome;
  }

  std::size_t presses(const std::string& tag) const {
    AXElement element = desktop_.element(tag);
    std::size_t count = 0;
    // Each comparison adds 0 or 1. Every action performed on the element counts, whatever its
    // kind.
    for (const auto& action : desktop_.performedActions()) count += action.element == element;
    return count;
  }

  // Declaration order matters: the initializer of service_ uses the scheduler, desktop, capture
  // source and runner, so they must come before it. Members are destroyed in reverse, so the
  // service also goes before the things it was built on.
  VirtualScheduler scheduler_;
  SimulatedDesktop desktop_;
  std::shared_ptr<SimulatedCaptureSource> capture_ = std::make_shared<SimulatedCaptureSource>();
  std::shared_ptr<SimulatedProcessRunner> runner_ = std::make_shared<SimulatedProcessRunner>();
  std::unique_ptr<DeviceHubControlService> service_ = std::make_unique<DeviceHubControlService>(
      desktop_, capture_, runner_,
      DeviceHubControlService::Executors{scheduler_.makeQueue(std::string(DeviceHubControlService::sidebarQueueLabel)),
                                         scheduler_.makeQueue("background"), scheduler_.mainQueue()},
      scheduler_.clock());
  int changes_ = 0;
};

TEST_F(DeviceHubControlServiceTest, ListsOnlyBootedSimulatorsAfterTheFirstRead) {
  show(sim_fixtures::usualSidebar(kPhysical, kShutDown, kBooted));
  EXPECT_TRUE(service_->hubDevices(window()).empty());
  // The second call comes while the first read is still queued. It must not queue another one,
  // which the AXRows count below confirms.
  EXPECT_TRUE(service_->hubDevices(window()).empty());
  EXPECT_EQ(changes_, 0);
  scheduler_.runUntilIdle();
  EXPECT_EQ(changes_, 1);
  // Both calls together read the sidebar once: the outline is found once.
  auto requests = desktop_.accessibilityRequests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.name == "AXRows"; }), 1);

  EXPECT_EQ(service_->hubDevices(window()),
            (std::vector<RemoteHubDevice>{{kBooted, "iPhone 16", "iOS 18.0 \u00b7 Booted", true}}));
  // Nothing is booted: nothing is listed.
  runner_->scriptOutput("/usr/bin/xcrun", bootedList({}));
  // Goes well past the 3 seconds for which a listing is reused, so the next call reads again and
  // meets the new xcrun output.
  scheduler_.advanceBy(6);
  listAndSettle();
  EXPECT_TRUE(service_->hubDevices(window()).empty());
}

TEST_F(DeviceHubControlServiceTest, RowNamesAndDetails) {
  // All five identifiers are booted, so a row missing from the result was left out because of its
  // place in the sidebar and not its state.
  runner_->scriptOutput("/usr/bin/xcrun", bootedList({"A", "B", "C", "D", "E"}));
  show({SidebarRowSpec{"A", {}, false, 0}, SidebarRowSpec{"B", {"Only"}, false, 2},
        SidebarRowSpec{"C", {"One", "Two", "Three"}, false, 3}, SidebarRowSpec{"D", {"Deep"}, false, 10},
        SidebarRowSpec{"E", {"Too deep"}, false, 11}});
  listAndSettle();
  EXPECT_EQ(service_->hubDevices(window()), (std::vector<RemoteHubDevice>{{"A", "A", "", false},
                                                                          {"B", "Only", "", false},
                                                                          {"C", "One", "Two \u00b7 Three", false},
                                                                          {"D", "Deep", "", false}}));
}

TEST_F(DeviceHubControlServiceTest, OnlyChangedDevicesCallBack) {
  show(sim_fixtures::usualSidebar(kPhysical, kShutDown, kBooted));
  listAndSettle();
  ASSERT_EQ(changes_, 1);

  // Within 3 seconds the cache serves; at 3 seconds a read comes, finds the same and says nothing.
  scheduler_.advanceBy(2.9);
  listAndSettle();
  scheduler_.advanceBy(0.1);
  // Cleared just before the listing, so that any request found afterwards belongs to this read.
  desktop_.clearAccessibilityRequests();
  listAndSettle();
  EXPECT_FALSE(desktop_.accessibilityRequests().empty());
  EXPECT_EQ(changes_, 1);

  // Only the selection moved: that is a change.
  desktop_.setAttribute(desktop_.element("row." + kBooted), "AXSelected", false);
  scheduler_.advanceBy(3);
  listAndSettle();
  EXPECT_EQ(changes_, 2);
  EXPECT_FALSE(service_->hubDevices(window()).front().isSelected);
}

TEST_F(DeviceHubControlServiceTest, SelectionShowsAtOnceAndIsReadAgain) {
  // Both simulators are booted here, so the list has two entries in sidebar order: kShutDown at
  // index 0 and kBooted, selected at first, at index 1.
  runner_->scriptOutput("/usr/bin/xcrun", bootedList({kBooted, kShutDown}));
  show(sim_fixtures::usualSidebar(kPhysical, kShutDown, kBooted));
  listAndSettle();
  ASSERT_EQ(service_->hubDevices(window()).size(), 2u);

  // An identifier that is not in the sidebar answers false and leaves the selection alone. The
  // single write counted further down shows that this attempt wrote nothing either.
  EXPECT_EQ(select("NOT-THERE"), false);
  EXPECT_TRUE(service_->hubDevices(window())[1].isSelected);

  scheduler_.advanceBy(1);
  desktop_.clearAccessibilityRequests();
  EXPECT_EQ(select(kShutDown), true);
  auto shown = service_->hubDevices(window());
  EXPECT_TRUE(shown[0].isSelected);
  EXPECT_FALSE(shown[1].isSelected);
  // The outline was told the row, and the next listing reads again within 3 seconds.
  auto writes = desktop_.attributeWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].attribute, "AXSelectedRows");
  EXPECT_EQ(writes[0].value, AXValue(AXArray{AXValue(desktop_.element("row." + kShutDown))}));
  // The clock has not moved since the selection and the last full listing is 1 second old, so age
  // alone would not cause the read that is checked next.
  desktop_.clearAccessibilityRequests();
  listAndSettle();
  EXPECT_FALSE(desktop_.accessibilityRequests().empty());
  EXPECT_TRUE(service_->hubDevices(window())[0].isSelected);
}

TEST_F(DeviceHubControlServiceTest, OldEntriesAreDroppedButMarkedOnesKept) {
  // A second window of the same application gets its own cache entry, so reading it can show what
  // happens to the entry of the first.
  desktop_.addWindow(
      {.number = kWindow + 1, .processID = kPID, .ownerName = "Devices", .bounds = {600, 100, 300, 300}});
  show(sim_fixtures::usualSidebar(kPhysical, kShutDown, kBooted));
  MirrorWindow other = window();
  other.id = kWindow + 1;
  other.frame = {600, 100, 300, 300};
  auto listOther = [&] {
    service_->hubDevices(other);
    scheduler_.runUntilIdle();
  };

  listAndSettle();
  scheduler_.advanceBy(60);
  listOther();
  // Another window's read dropped this window's 60-second-old entry.
  EXPECT_TRUE(service_->hubDevices(window()).empty());
  // Runs the read that the empty listing above queued, so a fresh entry exists when the selection
  // marks it.
  scheduler_.runUntilIdle();

  // An entry a selection marked is kept however old.
  EXPECT_EQ(select(kBooted), true);
  scheduler_.advanceBy(120);
  listOther();
  // hubDevices answers before any new read runs, so this one device can come only from the kept
  // entry. Had it been dropped, the list would be empty, as it was after the first 60 seconds.
  EXPECT_EQ(service_->hubDevices(window()).size(), 1u);
}

TEST_F(DeviceHubControlServiceTest, UntrustedServiceDoesNothing) {
  // The sidebar has a booted device and the toolbar a rotate button, so each refusal below comes
  // from the missing permission and not from an empty window.
  show(sim_fixtures::usualSidebar(kPhysical, kShutDown, kBooted),
       {{.description = "Rotate", .frame = Rect{110, 110, 20, 20}}});
  desktop_.setProcessTrusted(false);
  listAndSettle();
  // The first read counts as a change even though it found nothing, so a listener hears that the
  // list is known.
  EXPECT_EQ(changes_, 1);
  EXPECT_TRUE(service_->hubDevices(window()).empty());
  EXPECT_EQ(select(kBooted), false);
  EXPECT_TRUE(actions().empty());
  EXPECT_FALSE(service_->performDeviceAction(0, std::nullopt, window()));
  EXPECT_FALSE(service_->rotate(Direction::right, window()));
}

TEST_F(DeviceHubControlServiceTest, GroupsFromGaps) {
  using Frames = std::vector<std::optional<Rect>>;
  // A gap runs from the right edge of one button to the left edge of the next, and a new group
  // starts where a gap is large beside the others. In the first case the gaps are 4, 4 and 52, so
  // the fourth button starts group 1. Gaps of 5 and 40 split, while 5 and 12.5 do not. A lone gap
  // of 490 has nothing to be compared with and splits nothing. A button without a frame joins the
  // group of the one before it, or group 0 at the start.
  const std::pair<Frames, std::vector<std::int64_t>> cases[] = {
      {{Rect{0, 0, 20, 10}, Rect{24, 0, 20, 10}, Rect{48, 0, 20, 10}, Rect{100, 0, 20, 10}}, {0, 0, 0, 1}},
      {{Rect{0, 0, 10, 10}, Rect{15, 0, 10, 10}, Rect{65, 0, 10, 10}, std::nullopt}, {0, 0, 1, 1}},
      {{Rect{0, 0, 10, 10}, Rect{15, 0, 10, 10}, Rect{37.5, 0, 10, 10}}, {0, 0, 0}},
      {{std::nullopt, Rect{0, 0, 10, 10}, Rect{500, 0, 10, 10}}, {0, 0, 0}},
      {{}, {}},
  };
  for (const auto& [frames, groups] : cases) EXPECT_EQ(DeviceHubControlService::buttonGroups(frames), groups);
}

TEST_F(DeviceHubControlServiceTest, SymbolNames) {
  // A name passes unchanged or not at all. Lowercase letters, digits and dots pass, including
  // accented letters and digits outside ASCII; an uppercase letter, a space, a hyphen or an empty
  // text gives no name.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"rotate.left", "rotate.left"},
      {"house.fill2", "house.fill2"},
      {"\u00e9t\u00e9.\u0661", "\u00e9t\u00e9.\u0661"},
      {"Rotate", std::nullopt},
      {"home button", std::nullopt},
      {"camera-flip", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [identifier, name] : cases) EXPECT_EQ(DeviceHubControlService::symbolName(identifier), name);
}

TEST_F(DeviceHubControlServiceTest, ActionsWithCroppedAndImageGlyphs) {
  // The window is shot at 2 pixels a point; the first button's crop is 40 x 40 pixels with ink in
  // its columns 10 to 29 and rows 12 to 27.
  capture_->addWindow(CaptureWindow{kWindow, kBounds}, std::nullopt, 2);
  // The picture is 800 x 600 pixels for a window of 400 x 300 points. The first button lies 10
  // points inside the window, so its crop starts at pixel 20, 20, and the ink at 30, 32 falls on
  // crop column 10 and row 12.
  capture_->setScreenshot(kWindow, sim_fixtures::screenshot(800, 600, 0x202020, {{Rect{30, 32, 20, 16}, 0xffffff}}));
  // Each button takes a different way to its glyph and label: ink in the screenshot, a flat area,
  // a crop of 1.5 x 2 = 3 pixels, a frame ending at 510 where the window ends at 500, and no frame
  // at all.
  show({}, {{.description = "Home", .identifier = "house", .frame = Rect{110, 110, 20, 20}},
            {.title = "Rotate",
             .identifier = "Rotate.Button",
             .frame = Rect{134, 110, 20, 20},
             .imageData = pngOfSize(200, 100)},
            {.description = "Shake", .frame = Rect{158, 110, 1.5, 20}, .imageData = pngOfSize(10, 30)},
            {.description = "Far", .frame = Rect{490, 110, 20, 20}},
            {.description = "", .title = "Untitled"}});
  auto list = actions();
  ASSERT_EQ(list.size(), 5u);

  EXPECT_EQ(list[0].label, "Home");
  EXPECT_EQ(list[0].symbolName, "house");
  EXPECT_EQ(list[0].glyphScale, 2.0);
  Image glyph = decoded(list[0].glyphPNGData);
  // The ink is 20 x 16 pixels, and one pixel of margin on each side makes 22 x 18.
  EXPECT_EQ(glyph.width, 22);
  EXPECT_EQ(glyph.height, 18);

  // The flat second button falls back to its own image, with no scale.
  EXPECT_EQ(list[1].label, "Rotate");
  EXPECT_EQ(list[1].symbolName, std::nullopt);
  EXPECT_EQ(list[1].glyphScale, std::nullopt);
  Image image = decoded(list[1].glyphPNGData);
  EXPECT_EQ(image.width, 96);
  EXPECT_EQ(image.height, 48);
  // So does one 3 pixels wide.
  EXPECT_EQ(list[2].glyphScale, std::nullopt);
  EXPECT_EQ(decoded(list[2].glyphPNGData).width, 32);
  // One reaching outside the picture, without an image, has no glyph at all.
  EXPECT_EQ(list[3].glyphPNGData, std::nullopt);
  // An empty description is still the label.
  EXPECT_EQ(list[4].label, "");

  std::vector<std::int64_t> groups;
  for (const auto& action : list) groups.push_back(action.group);
  // The gaps are 4, 4 and 330.5 points, so the fourth button starts a new group, and the last one,
  // which has no frame, joins it.
  EXPECT_EQ(groups, (std::vector<std::int64_t>{0, 0, 0, 1, 1}));
  std::vector<std::int64_t> indexes;
  for (const auto& action : list) indexes.push_back(action.index);
  EXPECT_EQ(indexes, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));

  auto request = capture_->lastScreenshotRequest();
  ASSERT_TRUE(request);
  // The request asks for the full pixel size, 400 x 300 points at scale 2, which is what lets
  // button frames be turned into crops by the scale alone.
  EXPECT_EQ(request->second.width, 800);
  EXPECT_EQ(request->second.height, 600);
  EXPECT_FALSE(request->second.showsCursor);
  EXPECT_FALSE(request->second.scalesToFit);
}

TEST_F(DeviceHubControlServiceTest, TheSameImageRendersOnce) {
  Bytes shared = pngOfSize(48, 48);
  show({}, {{.description = "A", .imageData = shared},
            {.description = "B", .imageData = shared},
            {.description = "C", .imageData = pngOfSize(48, 48, 0x40)}});
  // No screenshot: every button takes its image glyph.
  auto first = actions();
  auto second = actions();
  // Two calls with three buttons each need six glyphs, but there are just two different images.
  // Equal image bytes share one rendering, both between buttons and from one call to the next.
  EXPECT_EQ(service_->imageGlyphRenderCount(), 2u);
  EXPECT_EQ(first[0].glyphPNGData, first[1].glyphPNGData);
  EXPECT_NE(first[0].glyphPNGData, first[2].glyphPNGData);
  EXPECT_EQ(first, second);
}

TEST_F(DeviceHubControlServiceTest, PressingActions) {
  show({}, {{.description = "Home", .frame = Rect{110, 110, 20, 20}}, {.description = "Shake"}});
  EXPECT_FALSE(service_->performDeviceAction(2, std::nullopt, window()));
  EXPECT_FALSE(service_->performDeviceAction(-1, std::nullopt, window()));
  // The index exists but the label there is "Shake". The label guards against a toolbar that
  // changed after the list was made; nullopt leaves that check out.
  EXPECT_FALSE(service_->performDeviceAction(1, "Home", window()));
  EXPECT_TRUE(desktop_.performedActions().empty());
  EXPECT_TRUE(service_->performDeviceAction(1, "Shake", window()));
  EXPECT_TRUE(service_->performDeviceAction(0, std::nullopt, window()));
  EXPECT_EQ(presses("button.0"), 1u);
  EXPECT_EQ(presses("button.1"), 1u);
  // A window the application does not have (too far from any of its windows) presses nothing.
  MirrorWindow moved = window();
  // Moves the frame just over the 12 points within which the closest-window test still accepts a
  // match.
  moved.frame.x += 12.5;
  EXPECT_FALSE(service_->performDeviceAction(0, std::nullopt, moved));
}

TEST_F(DeviceHubControlServiceTest, RotatingPressesTheRotateButton) {
  // The second button matches through its identifier, whatever its case, although its description
  // is "Turn". The third would match by its description, but the first match in toolbar order
  // wins.
  show({},
       {{.description = "Home"}, {.description = "Turn", .identifier = "device.ROTATE"}, {.description = "Rotate"}});
  // Left takes three presses of the one button, at 0, 0.45 and 0.9 seconds, where right takes one.
  // The first press happens inside the call, before any queue runs.
  EXPECT_TRUE(service_->rotate(Direction::left, window()));
  EXPECT_EQ(presses("button.1"), 1u);
  scheduler_.advanceBy(0.44);
  EXPECT_EQ(presses("button.1"), 1u);
  scheduler_.advanceBy(0.01);
  EXPECT_EQ(presses("button.1"), 2u);
  scheduler_.advanceBy(0.45);
  EXPECT_EQ(presses("button.1"), 3u);
  scheduler_.advanceBy(5);
  EXPECT_EQ(presses("button.1"), 3u);

  EXPECT_TRUE(service_->rotate(Direction::right, window()));
  scheduler_.advanceBy(5);
  // The three presses for left plus one for right make four.
  EXPECT_EQ(presses("button.1"), 4u);
  EXPECT_EQ(presses("button.2"), 0u);

  show({}, {{.description = "Home"}, {.description = "Shake"}});
  EXPECT_FALSE(service_->rotate(Direction::right, window()));
}

TEST_F(DeviceHubControlServiceTest, FollowUpPressesStopWithTheService) {
  show({}, {{.description = "Rotate"}});
  EXPECT_TRUE(service_->rotate(Direction::left, window()));
  // Two of the three presses are still waiting at this point. They must not happen once the
  // service is gone, so the count stays at the one made directly.
  service_.reset();
  scheduler_.advanceBy(1);
  EXPECT_EQ(presses("button.0"), 1u);
}

TEST(DeviceActionGlyphTest, CroppedGlyphs) {
  const Rect window{0, 0, 100, 100};
  // Grey on black inside a 40 x 40 crop at (20, 20).
  Image picture = sim_fixtures::screenshot(100, 100, 0x000000, {{Rect{30, 32, 20, 16}, 0xc0c0c0}});
  Image glyph = decoded(DeviceHubControlService::croppedGlyph(picture, 1, Rect{20, 20, 40, 40}, window));
  EXPECT_EQ(glyph.width, 22);
  EXPECT_EQ(glyph.height, 18);
  // White, fully opaque at the highest contrast, transparent at the background.
  const std::uint8_t* ink = glyph.row(9) + 4 * 11;
  EXPECT_EQ((std::array<int, 4>{ink[0], ink[1], ink[2], ink[3]}), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(glyph.row(0)[3], 0);

  // A level of 23 is not ink, yet keeps its value inside the glyph: 23/255 of a contrast of 255
  // is a difference of 23.
  Image faint = sim_fixtures::screenshot(100, 100, 0x000000,
                                         {{Rect{30, 32, 20, 16}, 0xffffff}, {Rect{31, 33, 1, 1}, 0x171717}});
  Image faintGlyph = decoded(DeviceHubControlService::croppedGlyph(faint, 1, Rect{20, 20, 40, 40}, window));
  EXPECT_EQ(faintGlyph.width, 22);
  // The faint pixel is at column 11 and row 13 of the crop. The glyph starts one pixel before the
  // ink, at column 9 and row 11, so the pixel lands on column 2 and row 2, and the added 3 picks
  // its alpha byte.
  EXPECT_EQ(faintGlyph.row(2)[4 * 2 + 3], 23);

  // Ink touching the crop's first column starts the glyph there.
  Image edge = sim_fixtures::screenshot(100, 100, 0x000000, {{Rect{20, 30, 5, 5}, 0xffffff}});
  Image edgeGlyph = decoded(DeviceHubControlService::croppedGlyph(edge, 1, Rect{20, 20, 40, 40}, window));
  // The width is still the ink plus two, 5 + 2 = 7, though the crop has no column to the left of
  // the ink.
  EXPECT_EQ(edgeGlyph.width, 7);
  EXPECT_EQ(edgeGlyph.height, 7);

  struct Miss {
    Image image;
    Rect button;
  };
  // A crop that leaves the picture is refused rather than cut down to fit. The last picture has a
  // 5 x 5 patch like the one just found at full contrast, but its contrast of 0x9f - 0x80 = 31 is
  // too low to count as ink.
  const Miss misses[] = {
      {picture, Rect{80, 80, 40, 40}},  // reaches outside
      {picture, Rect{-1, 20, 40, 40}},  // starts outside
      {picture, Rect{30, 32, 3, 16}},   // 3 pixels wide
      {sim_fixtures::screenshot(100, 100, 0x808080, {{Rect{30, 30, 5, 5}, 0x9f9f9f}}), Rect{20, 20, 40, 40}},  // flat
  };
  for (const Miss& miss : misses) {
    EXPECT_EQ(DeviceHubControlService::croppedGlyph(miss.image, 1, miss.button, window), std::nullopt);
  }
}

TEST(DeviceActionGlyphTest, ScaledPNGKeepsTheShapeAtTheLongerSide) {
  // The longer side becomes 96 and the other follows: 10 x 30 gives 10 * 96 / 30 = 32 by 96. Small
  // pictures are enlarged too. For 1000 x 1 the short side would come to about 0.1 and is kept at
  // 1, since an image needs at least one row.
  const std::array<std::int32_t, 4> cases[] = {{200, 100, 96, 48}, {10, 30, 32, 96}, {1, 1, 96, 96}, {1000, 1, 96, 1}};
  for (const auto& [width, height, expectedWidth, expectedHeight] : cases) {
    Image image = decoded(
        DeviceHubControlService::scaledPNG(sim_fixtures::screenshot(width, height, 0x336699, {}), 96));
    EXPECT_EQ(image.width, expectedWidth);
    EXPECT_EQ(image.height, expectedHeight);
  }
}

}  // namespace
}  // namespace quillmere
