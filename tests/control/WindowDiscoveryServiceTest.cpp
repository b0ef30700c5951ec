/*
 * Checks which window list entries the discovery service turns into a MirrorWindow, which facts
 * they carry, how results are sorted and how icons are encoded. The acceptance and discovery tests
 * start from a Scene, whose one simulated desktop supplies the window list, the applications and
 * the accessibility tree; a test alters one of these and then asks the service. Where the number
 * of accessibility requests matters, the desktop's request log is cleared just before the call
 * under test. The sorting, text and icon tests work on plain values and need no desktop.
 */
#include "control/WindowDiscoveryService.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <functional>

#include "base/VirtualScheduler.h"
#include "control/MirrorWindowValues.h"
#include "platform/sim/SimulatedDesktop.h"

namespace quillmere {
namespace {

constexpr std::int32_t kDiscoveryHostPID = 1;
constexpr std::int32_t kDiscoveryMailPID = 100;
constexpr Rect kInboxBounds{100, 100, 800, 600};

// A desktop with one application, Mail, showing its Inbox window with a matching accessibility
// window; each case changes one thing about it.
struct Scene {
  // The order of these members matters: the classifier is built from the desktop and the
  // scheduler's clock, and the service from the desktop and the classifier. Destruction runs in
  // reverse, so the service goes before what it was given.
  VirtualScheduler scheduler;
  SimulatedDesktop desktop;
  std::shared_ptr<DeviceHubWindowClassifier> classifier =
      std::make_shared<DeviceHubWindowClassifier>(desktop, scheduler.clock());
  WindowDiscoveryService service{desktop, desktop, desktop, classifier, kDiscoveryHostPID};

  Scene() {
    desktop.addApplication(
        {.processID = kDiscoveryMailPID, .localizedName = "Mail", .bundleIdentifier = "org.example.Mail"});
    desktop.addWindow(
        {.number = 7, .processID = kDiscoveryMailPID, .ownerName = "Mail", .title = "Inbox", .bounds = kInboxBounds});
    // The element is tied to window 7 by number, so it goes along with a later updateWindow;
    // accessibleWindow() replaces it with one that has its own title and frame.
    desktop.setAccessibleWindows(kDiscoveryMailPID, {SimulatedElement::windowOf(7)});
  }

  void offScreen() {
    desktop.updateWindow(7, [](SimulatedWindow& window) { window.isOnScreen = false; });
  }
  void accessibleWindow(std::string title, Rect frame) {
    desktop.setAccessibleWindows(kDiscoveryMailPID, {SimulatedElement::window(std::move(title), frame)});
  }
  // Alters what the window list reports for window 7. Passing std::nullopt takes the key out of
  // the entry, which is how the cases for a missing alpha, name or process are made.
  void override(std::string key, std::optional<WindowListValue> value) {
    desktop.overrideWindowListValue(7, std::move(key), std::move(value));
  }

  // Runs makeWindow on the desktop's single list entry. The caches are new for each call, so a
  // test that changes the desktop and calls again does not get answers kept from the call before.
  std::optional<MirrorWindow> make() {
    // The list must include windows that are off screen, or the off-screen cases would have no
    // entry to pass on.
    auto entries = desktop.copyWindowInfo(window_list::excludeDesktopElements, 0);
    EXPECT_TRUE(entries && entries->size() == 1);
    ApplicationInfoCache applications;
    AccessibleWindowCache accessibleWindows;
    return service.makeWindow(entries->front(), kDiscoveryHostPID, applications, accessibleWindows);
  }
};

// A chain of plain groups below a window, with the device screen `depth` levels down.
SimulatedElement deviceWindowWithContentAt(int depth, Rect frame) {
  SimulatedElement content = SimulatedElement::make("AXGroup").subrole("iOSContentGroup");
  // Wraps from the inside out, adding depth - 1 plain groups. With depth 1 the loop does not run
  // and the content is the window's direct child; with depth 10 there are nine groups between
  // them.
  for (int level = depth - 1; level >= 1; --level) content = SimulatedElement::make("AXGroup").child(content);
  return SimulatedElement::window("Devices", frame).child(content);
}

// One row of the acceptance table: a change applied to a new Scene, and whether makeWindow must
// then return a window.
struct MakeWindowCase {
  const char* name;
  std::function<void(Scene&)> change;
  bool accepted;
};

TEST(WindowDiscoveryServiceTest, MakeWindowAcceptsOnlyWindowsToOffer) {
  const MakeWindowCase cases[] = {
      {"the plain window", [](Scene&) {}, true},
      {"119.5 points wide",
       [](Scene& s) {
         // Half a point below the accepted width of 120, so a service that rounded the width
         // before comparing would fail here.
         s.override("kCGWindowBounds", boundsDictionary({100, 100, 119.5, 600}));
       },
       false},
      {"79 points high",
       [](Scene& s) {
         s.override("kCGWindowBounds", boundsDictionary({100, 100, 800, 79}));
       },
       false},
      {"exactly 120 by 80",
       [](Scene& s) { s.desktop.updateWindow(7, [](SimulatedWindow& w) {
                        // Both limits are inclusive. The window itself is changed rather than its
                        // list value, so that its accessibility element shrinks too and still
                        // matches.
                        w.bounds = {100, 100, 120, 80};
                      }); }, true},
      {"no alpha counts as opaque", [](Scene& s) { s.override("kCGWindowAlpha", std::nullopt); }, true},
      {"alpha 0", [](Scene& s) { s.override("kCGWindowAlpha", 0.0); }, false},
      {"alpha of another type counts as opaque", [](Scene& s) { s.override("kCGWindowAlpha", std::string("0")); },
       true},
      {"layer 25", [](Scene& s) { s.override("kCGWindowLayer", std::int64_t{25}); }, false},
      {"the host's own process", [](Scene& s) { s.override("kCGWindowOwnerPID", std::int64_t{kDiscoveryHostPID}); },
       false},
      {"owned by the Window Server", [](Scene& s) { s.override("kCGWindowOwnerName", std::string("Window Server")); },
       false},
      {"an accessory application",
       [](Scene& s) {
         s.desktop.updateApplication(kDiscoveryMailPID,
                                     [](auto& a) { a.activationPolicy = ActivationPolicy::accessory; });
       },
       false},
      {"an application without user interface",
       [](Scene& s) {
         s.desktop.updateApplication(kDiscoveryMailPID,
                                     [](auto& a) { a.activationPolicy = ActivationPolicy::prohibited; });
       },
       false},
      {"no running application", [](Scene& s) { s.override("kCGWindowOwnerPID", std::int64_t{555}); }, false},
      {"a window number of another type", [](Scene& s) { s.override("kCGWindowNumber", std::string("7")); }, false},
      {"a process id out of range", [](Scene& s) { s.override("kCGWindowOwnerPID", std::int64_t{1} << 40); }, false},
      {"a process id of another type", [](Scene& s) { s.override("kCGWindowOwnerPID", std::string("100")); }, false},
      // A client of another machine: the list knows no process.
      {"no process", [](Scene& s) { s.override("kCGWindowOwnerPID", std::nullopt); }, true},
      {"no process, off screen",
       [](Scene& s) {
         s.offScreen();
         // With no process there is no application whose accessibility windows could be compared,
         // so being off screen does not count against the window.
         s.override("kCGWindowOwnerPID", std::nullopt);
       },
       true},
      {"no process, layer 25",
       [](Scene& s) {
         s.override("kCGWindowOwnerPID", std::nullopt);
         // The lack of a process lifts the application checks but not the layer check.
         s.override("kCGWindowLayer", std::int64_t{25});
       },
       false},
      {"no owner name", [](Scene& s) { s.override("kCGWindowOwnerName", std::nullopt); }, false},
      {"bounds without a height",
       [](Scene& s) {
         // An incomplete dictionary is refused as a whole; the missing height is not taken as 0 or
         // filled in from elsewhere.
         s.override("kCGWindowBounds", WindowBoundsDictionary{{"X", 0}, {"Y", 0}, {"Width", 800}});
       },
       false},
      {"bounds that are not numbers",
       [](Scene& s) {
         s.override("kCGWindowBounds", boundsDictionary({NAN, 100, 800, 600}));
       },
       false},
      {"no window name", [](Scene& s) { s.override("kCGWindowName", std::nullopt); }, true},
      // Off screen: a standard accessibility window within 12 points (summed) must agree on the title.
      {"off screen, titles equal but for case and blanks",
       [](Scene& s) {
         s.offScreen();
         // Differs from the list's "Inbox" in case and in the trailing blank and line break, none
         // of which count in the comparison.
         s.accessibleWindow("inbox \n", kInboxBounds);
       },
       true},
      {"off screen, another title",
       [](Scene& s) {
         s.offScreen();
         s.accessibleWindow("Outbox", kInboxBounds);
       },
       false},
      {"off screen, untitled accessibility window",
       [](Scene& s) {
         s.offScreen();
         // A title of blanks counts as no title, and a window without a title cannot contradict
         // the list's.
         s.accessibleWindow("  ", kInboxBounds);
       },
       true},
      {"off screen, 4 and 8 points off (12)",
       [](Scene& s) {
         s.offScreen();
         // The distance is 4 for x plus 8 for the height, 12 in all, which is still a match. The
         // next case moves x by one more point and reaches 13.
         s.accessibleWindow("Inbox", {104, 100, 800, 608});
       },
       true},
      {"off screen, 5 and 8 points off (13)",
       [](Scene& s) {
         s.offScreen();
         s.accessibleWindow("Inbox", {105, 100, 800, 608});
       },
       false},
      {"on screen, any title near by",
       [](Scene& s) {
         // The same 12 points away and with a different title, yet accepted: the title has to
         // agree when the window is off screen, not when it is on screen.
         s.accessibleWindow("Outbox", {104, 100, 800, 608});
       },
       true},
      {"on screen, the only standard window far away",
       [](Scene& s) {
         // The accessibility tree is readable and has a standard window, but it lies 300 points
         // away, so even a window on screen is refused.
         s.accessibleWindow("Inbox", {400, 100, 800, 600});
       },
       false},
      {"on screen, only a dialog",
       [](Scene& s) {
         // A dialog is not a standard window, so its distance is not held against the list entry.
         // Compare the case before, where a standard window just as clearly elsewhere leads to
         // refusal.
         s.desktop.setAccessibleWindows(kDiscoveryMailPID,
                                        {SimulatedElement::window("Inbox", {400, 400, 300, 200}).subrole("AXDialog")});
       },
       true},
      {"on screen, accessibility windows unreadable",
       [](Scene& s) {
         // A failed read says nothing about the window, and being on screen is then enough. The
         // next case shows that an off-screen window needs the confirmation.
         s.desktop.failAttribute(s.desktop.applicationElement(kDiscoveryMailPID), "AXWindows", AXError::cannotComplete);
       },
       true},
      {"off screen, accessibility windows unreadable",
       [](Scene& s) {
         s.offScreen();
         s.desktop.failAttribute(s.desktop.applicationElement(kDiscoveryMailPID), "AXWindows", AXError::cannotComplete);
       },
       false},
      {"off screen, accessibility windows unreadable, application hidden",
       [](Scene& s) {
         s.offScreen();
         // Hiding an application explains why its window is off screen, so here the failed read
         // does not lead to refusal as it did in the case before.
         s.desktop.updateApplication(kDiscoveryMailPID, [](auto& a) { a.isHidden = true; });
         s.desktop.failAttribute(s.desktop.applicationElement(kDiscoveryMailPID), "AXWindows", AXError::cannotComplete);
       },
       true},
      {"off screen, accessibility window's position unreadable",
       [](Scene& s) {
         s.offScreen();
         auto windows = s.desktop.setAccessibleWindows(kDiscoveryMailPID,
                                                       {SimulatedElement::window("Inbox", kInboxBounds)});
         // Text in place of a point makes the position unreadable. The element then has no frame
         // to compare, and an off-screen window without a match is refused although the title
         // agrees.
         s.desktop.setAttribute(windows[0], "AXPosition", AXValue("100, 100"));
       },
       false},
      {"devices window showing a device at depth 10",
       [](Scene& s) {
         // With this bundle identifier the window is accepted for the device content found inside
         // it. The search reaches ten levels down, so content at level 10 is found and at level 11
         // is missed.
         s.desktop.updateApplication(kDiscoveryMailPID, [](auto& a) { a.bundleIdentifier = "com.apple.dt.Devices"; });
         s.desktop.setAccessibleWindows(kDiscoveryMailPID, {deviceWindowWithContentAt(10, kInboxBounds)});
       },
       true},
      {"devices window showing a device at depth 11",
       [](Scene& s) {
         s.desktop.updateApplication(kDiscoveryMailPID, [](auto& a) { a.bundleIdentifier = "com.apple.dt.Devices"; });
         s.desktop.setAccessibleWindows(kDiscoveryMailPID, {deviceWindowWithContentAt(11, kInboxBounds)});
       },
       false},
  };
  for (const auto& testCase : cases) {
    // A new Scene per row keeps one row's overrides and failures out of the next.
    Scene scene;
    testCase.change(scene);
    EXPECT_EQ(scene.make().has_value(), testCase.accepted) << testCase.name;
  }
}

TEST(WindowDiscoveryServiceTest, AnAcceptedWindowCarriesTheListAndApplicationFacts) {
  Scene scene;
  // Compares the whole value, so a fact that is wrong, missing or unexpectedly set fails the test,
  // not just the ones looked at further down.
  EXPECT_EQ(scene.make(), (MirrorWindow{7, "Mail", "org.example.Mail", std::nullopt, "Mail", "Inbox", kDiscoveryMailPID,
                                        kInboxBounds, 0, true, false, std::nullopt}));
  scene.override("kQuillmereWindowStartupID", std::string("launcher-7-1_TIME100"));
  EXPECT_EQ(scene.make()->startupID, "launcher-7-1_TIME100");
  // Takes the startup identifier away again, since the desktop is shared by all the steps of this
  // test.
  scene.override("kQuillmereWindowStartupID", std::nullopt);

  scene.desktop.updateApplication(kDiscoveryMailPID, [](auto& a) {
    a.localizedName.reset();
    a.bundleIdentifier.reset();
  });
  // The application has lost its name, so the owner name from the list has to take its place. It
  // differs from "Mail" to show which of the two was used.
  scene.override("kCGWindowOwnerName", std::string("mail-bin"));
  scene.override("kCGWindowName", std::nullopt);
  auto window = scene.make();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->applicationName, "mail-bin");
  EXPECT_EQ(window->applicationBundleIdentifier, std::nullopt);
  EXPECT_EQ(displayTitle(*window), "Main Window");
  // The label is the bare size here, where the window has no title and the application's name is
  // the owner's; DerivedTexts has a case with the application's name in front.
  EXPECT_EQ(listLabel(*window), "800 x 600");

  scene.desktop.updateApplication(kDiscoveryMailPID, [](auto& a) { a.bundleIdentifier = "com.apple.dt.Devices"; });
  // Depth 1 puts the device content directly below the window.
  scene.desktop.setAccessibleWindows(kDiscoveryMailPID, {deviceWindowWithContentAt(1, kInboxBounds)});
  window = scene.make();
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->hostsDeviceContent);
  EXPECT_TRUE(isSimulatorWindow(*window));

  // Without a process the window is its owner's, whatever application once had that process id.
  scene.override("kCGWindowOwnerPID", std::nullopt);
  scene.override("kCGWindowOwnerName", std::string("XTerm"));
  // Drops the requests made by the earlier steps, so the emptiness check below is about the next
  // make() alone.
  scene.desktop.clearAccessibilityRequests();
  EXPECT_EQ(scene.make(),
            (MirrorWindow{7, "XTerm", std::nullopt, std::nullopt, "XTerm", "", WindowDiscoveryService::kNoProcessID,
                          kInboxBounds, 0, true, false, std::nullopt}));
  EXPECT_TRUE(scene.desktop.accessibilityRequests().empty());
}

TEST(WindowDiscoveryServiceTest, APassAsksEachProcessOnceWithAShortTimeout) {
  Scene scene;
  scene.desktop.addWindow({.number = 8,
                           .processID = kDiscoveryMailPID,
                           .ownerName = "Mail",
                           .title = "Drafts",
                           .bounds = {300, 300, 500, 400}});
  scene.desktop.setAccessibleWindows(kDiscoveryMailPID, {SimulatedElement::windowOf(8), SimulatedElement::windowOf(7)});
  // Setting up must not count towards the number of reads checked below.
  scene.desktop.clearAccessibilityRequests();

  auto windows = scene.service.discoverWindows();
  EXPECT_EQ(windows.size(), 2u);
  auto requests = scene.desktop.accessibilityRequests();
  auto windowReads = std::count_if(requests.begin(), requests.end(),
                                   [](const auto& r) { return r.name == "AXWindows"; });
  // Two windows share one process, and its window list is read once for both. Without the cache
  // that spans a pass there would be two reads.
  EXPECT_EQ(windowReads, 1);
  for (const auto& request : requests) {
    if (request.name == "AXWindows") {
      // The timeout limits how long an application that does not answer can hold up the pass.
      EXPECT_FLOAT_EQ(request.messagingTimeout, 0.25f);
    }
  }
}

TEST(WindowDiscoveryServiceTest, FirstWindowAndWindowExistsAskForTheirOwnLists) {
  Scene scene;
  scene.desktop.addApplication({.processID = 200, .localizedName = "Notes"});
  scene.desktop.addWindow(
      {.number = 9, .processID = 200, .ownerName = "Notes", .title = "Tiny", .bounds = {0, 0, 50, 50}});
  scene.desktop.addWindow({.number = 10,
                           .processID = 200,
                           .ownerName = "Notes",
                           .title = "Hidden",
                           .bounds = {0, 0, 500, 500},
                           .isOnScreen = false});
  scene.desktop.addWindow(
      {.number = 11, .processID = 200, .ownerName = "Notes", .title = "List", .bounds = {0, 0, 500, 500}});
  // Puts 11 behind the other windows. To arrive at it, firstWindow(200) has to pass over 9, which
  // is too small, and 10, which is off screen.
  scene.desktop.sendToBack(11);

  auto first = scene.service.firstWindow(200);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 11u);
  EXPECT_FALSE(scene.service.firstWindow(300));
  // Existence is a weaker question than being offered: 10 is off screen and still exists, while no
  // window 12 was added.
  EXPECT_TRUE(scene.service.windowExists(10));
  EXPECT_FALSE(scene.service.windowExists(12));
  // In call order: the two firstWindow calls ask with 17 and the two windowExists calls with 8.
  // Both kinds go to the desktop anew, and the call for process 300 does so even though nothing is
  // found.
  EXPECT_EQ(scene.desktop.windowListRequests(), (std::vector<std::uint32_t>{17, 17, 8, 8}));

  // An unavailable list must come out as "nothing found" from all three calls, even for window 10,
  // which existed a moment ago.
  scene.desktop.setWindowListAvailable(false);
  EXPECT_FALSE(scene.service.windowExists(10));
  EXPECT_FALSE(scene.service.firstWindow(200));
  EXPECT_TRUE(scene.service.discoverWindows().empty());
}

// Builds a window with just the fields that sorting and the derived texts read. The application
// name is made different from the owner's, so a result shows which one was used.
MirrorWindow listed(std::string owner, std::string title, std::optional<std::string> bundle = std::nullopt,
                    bool hostsDeviceContent = false) {
  MirrorWindow window;
  window.ownerName = owner;
  window.applicationName = owner + " App";
  window.title = std::move(title);
  window.applicationBundleIdentifier = std::move(bundle);
  window.hostsDeviceContent = hostsDeviceContent;
  return window;
}

TEST(WindowDiscoveryServiceTest, SortsSimulatorsFirstThenByOwnerThenByTitle) {
  std::vector<MirrorWindow> windows = {
      listed("Beta", "b"),
      listed("alpha", "z"),
      listed("Devices", "plain", "com.apple.dt.Devices"),
      listed("Mail", ""),  // sorts as "Mail App"
      listed("Mail", "Inbox"),
      listed("simulator", "not one"),
      listed("Simulator", "iPhone"),
      listed("Devices", "hub", "com.apple.dt.Devices", true),
      listed("Zeta", "phone", "com.apple.iphonesimulator"),
  };
  // Simulators come first by device content, by the exact owner name "Simulator" or by bundle
  // identifier. The lower-case "simulator" and the Devices window without content stay among the
  // rest. There, case is ignored, so alpha precedes Beta, and "Inbox" precedes the untitled Mail
  // window, which sorts as "Mail App".
  std::stable_sort(windows.begin(), windows.end(), WindowDiscoveryService::sortsBefore);
  std::vector<std::string> order;
  for (const auto& window : windows) order.push_back(window.ownerName + "/" + window.title);
  EXPECT_EQ(order, (std::vector<std::string>{"Devices/hub", "Simulator/iPhone", "Zeta/phone", "alpha/z", "Beta/b",
                                             "Devices/plain", "Mail/Inbox", "Mail/", "simulator/not one"}));
}

TEST(MirrorWindowValuesTest, DerivedTexts) {
  MirrorWindow window = listed("qemu-system-x86_64", "Pixel 8");
  window.applicationName = "Emulator";
  window.frame = {0, 0, 1279.7, 799.2};
  // Sizes are cut, not rounded: 1279.7 becomes 1279 and 799.2 becomes 799.
  EXPECT_EQ(sizeDescription(window), "1279 x 799");
  EXPECT_EQ(listLabel(window), "Emulator - 1279 x 799");
  EXPECT_EQ(displayTitle(window), "Pixel 8");
  EXPECT_TRUE(isAndroidEmulatorWindow(window));
  window.ownerName = "emulator";
  window.applicationName = "ANDROID EMULATOR - Pixel";
  EXPECT_TRUE(isAndroidEmulatorWindow(window));
  window.applicationName = "Android";
  // "Android" alone is not enough, even with the owner name "emulator" that passed just before;
  // the earlier match also ignored case.
  EXPECT_FALSE(isAndroidEmulatorWindow(window));

  // Sizes no window list gives still describe without overflow.
  window.frame = {0, 0, 1e300, -0.5};
  // The digits of 1e300 start with 10. A value forced into a 64-bit integer's range would start
  // with 92 instead.
  EXPECT_EQ(sizeDescription(window).substr(0, 2), "10");
  EXPECT_EQ(sizeDescription(window).substr(sizeDescription(window).size() - 4), " x 0");
  window.frame = {0, 0, NAN, INFINITY};
  EXPECT_EQ(sizeDescription(window), "nan x inf");
}

// The PNG's pixels as R, G, B, A rows.
std::optional<std::vector<std::uint8_t>> decodePNG(const Bytes& data, int& width, int& height) {
  png_image png{};
  // libpng requires the version to be set in an otherwise zeroed png_image before reading begins.
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) return std::nullopt;
  // The format has to be chosen after the header is read and before PNG_IMAGE_SIZE, which works
  // out the buffer size from the format and the dimensions.
  png.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(png));
  // A row stride of 0 means rows without padding, which the pixel lookup in the icon test relies
  // on.
  if (!png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;
  width = static_cast<int>(png.width);
  height = static_cast<int>(png.height);
  return pixels;
}

TEST(WindowDiscoveryServiceTest, IconsAreDrawnAt64PointsSquare) {
  // Straight alpha, grown and shrunk: the left half opaque red, the right half clear.
  for (int width : {16, 256}) {
    // The source is twice as wide as high, 16 by 8 or 256 by 128, and the icon is square, so the
    // picture has to be stretched. Fitted in the centre at its own ratio, it would leave row 10
    // empty, and the check there would fail.
    int height = width / 2;
    std::vector<std::uint8_t> bgra;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        if (x < width / 2) {
          // Bytes are in B, G, R, A order, so this is opaque red.
          bgra.insert(bgra.end(), {0, 0, 255, 255});
        } else {
          // The clear half hides full blue under alpha 0. Scaling that mixed colours without
          // weighting them by alpha would let the blue in and lower the red at the seam.
          bgra.insert(bgra.end(), {255, 0, 0, 0});
        }
      }
    }
    auto png = WindowDiscoveryService::iconPNGData(Image::makeBGRA(width, height, bgra, AlphaInfo::first));
    ASSERT_TRUE(png);
    int decodedWidth = 0;
    int decodedHeight = 0;
    auto pixels = decodePNG(*png, decodedWidth, decodedHeight);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(decodedWidth, 64);
    EXPECT_EQ(decodedHeight, 64);
    auto pixel = [&](int x, int y) {
      // Four bytes per pixel and 64 pixels per row: pixel (31, 10) starts at (10 * 64 + 31) * 4 =
      // 2684.
      const std::uint8_t* p = pixels->data() + (static_cast<std::size_t>(y) * 64 + x) * 4;
      return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(5, 40), (std::vector<int>{255, 0, 0, 255})) << width;
    // Where the halves meet, the colour stays red while it fades out.
    EXPECT_EQ(pixel(31, 10)[0], 255) << width;
    // Column 31 is the last one left of the seam at 32 and must still be visible; without this
    // check a fully clear pixel could pass for a correct one.
    EXPECT_GT(pixel(31, 10)[3], 0) << width;
    EXPECT_EQ(pixel(60, 10)[3], 0) << width;
  }

  EXPECT_FALSE(WindowDiscoveryService::iconPNGData(Image{}));
  // A 16 by 8 image needs 16 * 8 * 4 = 512 bytes and this one has 10, so no icon may come of it.
  Image truncated = Image::makeBGRA(16, 8, std::vector<std::uint8_t>(10));
  EXPECT_FALSE(WindowDiscoveryService::iconPNGData(truncated));
}

}  // namespace
}  // namespace quillmere
