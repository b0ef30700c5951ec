// Window discovery, resize and the platform backends under them, on a real X server with a real
// window manager (Xvfb and openbox, started by the test support code).

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "base/VirtualScheduler.h"
#include "control/WindowDiscoveryService.h"
#include "control/WindowResizeService.h"
#include "platform/linux/X11CaptureSource.h"
#include "platform/linux/X11ScreenLayout.h"
#include "platform/linux/X11WindowAccessibility.h"
#include "platform/linux/X11WindowServer.h"
#include "platform/linux/X11Workspace.h"
#include "support/Eventually.h"
#include "support/TempFolder.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Runs window discovery, resizing, screen layout and application lookup against live X clients and
// compares the results with what those clients were launched with. SetUp opens one desktop
// connection, builds the X11 backends on it and then builds the discovery and resize services from
// those backends. A test launches clients from text specs, asks a service or backend about them,
// and picks out its own windows by process ID. Frames are also checked against a separately opened
// capture source, so the two views of a window must agree. The display is shared between tests,
// while the desktop, backends and services are made anew for each.
class X11WindowDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = test::X11TestDisplay::shared();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
    // members without checking them for null.
    ASSERT_NE(display_, nullptr) << test::X11TestDisplay::problem();
    auto opened = X11Desktop::open(display_->name());
    ASSERT_TRUE(opened.ok()) << opened.error();
    desktop_ = *opened;
    std::filesystem::create_directories(entries_.path / "applications");
    // The temporary stream is closed at the end of this statement, so the entry is complete on
    // disk before the index over its folder is built below. StartupWMClass=Mail matches the class
    // in the test specs, the file name without its suffix becomes the bundle identifier, and
    // Name[xx] is a translation that must not be picked.
    std::ofstream(entries_.path / "applications" / "org.example.Mail.desktop")
        << "[Desktop Entry]\nType=Application\nName=Mail Client\nName[xx]=Courrier\nStartupWMClass=Mail\n"
           "Exec=mail\n";
    windowServer_ = std::make_unique<X11WindowServer>(desktop_);
    workspace_ = std::make_unique<X11Workspace>(desktop_, std::make_shared<DesktopEntryIndex>(
                                                              std::vector{entries_.path / "applications"}));
    accessibility_ = std::make_unique<X11WindowAccessibility>(desktop_);
    screens_ = std::make_unique<X11ScreenLayout>(desktop_);
    // The classifier takes its time from the virtual scheduler, which no test here advances, so
    // its result does not depend on how long the X server takes.
    classifier_ = std::make_shared<DeviceHubWindowClassifier>(*accessibility_, scheduler_.clock());
    discovery_ = std::make_unique<WindowDiscoveryService>(*windowServer_, *workspace_, *accessibility_, classifier_,
                                                          ::getpid());
    resizer_ = std::make_unique<WindowResizeService>(*accessibility_, *screens_);
  }

  // A failed launch is recorded here but still returns null, so each test asserts the client
  // before using it. The windows of the client are in the order of the specs.
  std::unique_ptr<test::TestXClient> launch(const std::vector<std::string>& specs) {
    std::string problem;
    auto client = display_->launch(specs, problem);
    EXPECT_TRUE(client) << problem;
    return client;
  }

  // The discovered windows of these processes only: earlier tests' windows may still be closing.
  std::vector<MirrorWindow> discovered(std::initializer_list<const test::TestXClient*> clients) {
    std::vector<MirrorWindow> ours;
    // Keeps the order in which discovery returned the windows, which the listing test relies on.
    for (const MirrorWindow& window : discovery_->discoverWindows()) {
      for (const auto* client : clients) {
        if (window.processID == client->processID()) ours.push_back(window);
      }
    }
    return ours;
  }

  // The windows as the capture source lists them.
  std::vector<CaptureWindow> captured() {
    X11CaptureSource source(display_->name());
    std::promise<Result<std::vector<CaptureWindow>, CaptureSourceError>> promise;
    auto future = promise.get_future();
    source.shareableWindows([&](auto result) { promise.set_value(std::move(result)); });
    // A timeout and a failed listing both give an empty list. Callers then see a missing window,
    // and a comparison with its frame fails.
    if (future.wait_for(10s) != std::future_status::ready) return {};
    auto result = future.get();
    return result.ok() ? *result : std::vector<CaptureWindow>{};
  }

  // An empty optional never equals a real frame, so comparing this directly with a window's frame
  // also checks that capture lists the window.
  std::optional<Rect> capturedFrame(std::uint32_t window) {
    for (const CaptureWindow& candidate : captured()) {
      if (candidate.windowID == window) return candidate.frame;
    }
    return std::nullopt;
  }

  test::X11TestDisplay* display_ = nullptr;
  test::TempFolder entries_;
  VirtualScheduler scheduler_;
  std::shared_ptr<X11Desktop> desktop_;
  std::unique_ptr<X11WindowServer> windowServer_;
  std::unique_ptr<X11Workspace> workspace_;
  std::unique_ptr<X11WindowAccessibility> accessibility_;
  std::unique_ptr<X11ScreenLayout> screens_;
  std::shared_ptr<DeviceHubWindowClassifier> classifier_;
  std::unique_ptr<WindowDiscoveryService> discovery_;
  std::unique_ptr<WindowResizeService> resizer_;
};

TEST_F(X11WindowDiscoveryTest, ListsExactlyTheWindowsToOfferWithTheBoundsCaptureUses) {
  auto mail = launch({"title=Inbox,class=mail.Mail,x=100,y=100,w=640,h=480,icon=32,colour=c03030",
                      "title=Drafts,class=mail.Mail,x=800,y=150,w=500,h=350",
                      "title=Tiny,class=mail.Mail,x=300,y=700,w=100,h=60"});
  // The dock sits on the bottom 40 rows of the 1000-high screen and reserves them.
  auto panel = launch({"title=Panel,class=panel.Panel,type=dock,x=0,y=960,w=1600,h=40,strut-bottom=40"});
  ASSERT_TRUE(mail && panel);
  std::uint32_t inbox = mail->windows()[0];
  std::uint32_t drafts = mail->windows()[1];

  auto windows = discovered({mail.get(), panel.get()});
  // Four windows are open, but the 100 by 60 one and the dock must be left out. The size is
  // asserted because the lines below index the list.
  ASSERT_EQ(windows.size(), 2u);
  // Same owner, so by title.
  EXPECT_EQ(windows[0].id, drafts);
  EXPECT_EQ(windows[1].id, inbox);
  for (const MirrorWindow& window : windows) {
    // The application name comes from the desktop entry, whereas the owner name below is the
    // window's class.
    EXPECT_EQ(window.applicationName, "Mail Client");
    EXPECT_EQ(window.applicationBundleIdentifier, "org.example.Mail");
    // Inbox does set an icon, but the listing leaves it out; icons are fetched separately through
    // the workspace.
    EXPECT_EQ(window.applicationIconPNGData, std::nullopt);
    EXPECT_EQ(window.ownerName, "Mail");
    EXPECT_EQ(window.processID, mail->processID());
    EXPECT_EQ(window.layer, 0);
    EXPECT_TRUE(window.isOnScreen);
    EXPECT_FALSE(window.hostsDeviceContent);
    EXPECT_EQ(capturedFrame(window.id), window.frame) << window.title;
  }
  EXPECT_EQ(windows[0].title, "Drafts");
  EXPECT_EQ(windows[1].title, "Inbox");
  EXPECT_EQ(windows[0].frame.width, 500);
  EXPECT_EQ(windows[0].frame.height, 350);
  EXPECT_EQ(windows[1].frame.width, 640);
  EXPECT_EQ(windows[1].frame.height, 480);

  EXPECT_TRUE(discovery_->windowExists(inbox));
  auto first = discovery_->firstWindow(mail->processID());
  ASSERT_TRUE(first);
  // Either window is accepted, as the test does not fix which one counts as first.
  EXPECT_TRUE(first->id == inbox || first->id == drafts);
}

// Xt, Motif and Java programs often leave out _NET_WM_PID; the server still knows whose they are.
TEST_F(X11WindowDiscoveryTest, AWindowWhoseClientNamesNoProcessIsListedWithItsProcess) {
  auto mail = launch({"title=Compose,class=mail.Mail,x=150,y=150,w=500,h=350,nopid"});
  ASSERT_TRUE(mail);
  auto windows = discovered({mail.get()});
  // The helper matches on process ID, so finding the window at all shows that its process was
  // worked out without the client naming it.
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].id, mail->windows()[0]);
  EXPECT_EQ(windows[0].applicationName, "Mail Client");
  EXPECT_EQ(windows[0].applicationBundleIdentifier, "org.example.Mail");
  auto first = discovery_->firstWindow(mail->processID());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, mail->windows()[0]);
}

TEST_F(X11WindowDiscoveryTest, ResizesThroughTheWindowManagerAndReadsTheSizeBack) {
  auto mail = launch({"title=Inbox,class=mail.Mail,x=100,y=100,w=640,h=480",
                      "title=Drafts,class=mail.Mail,x=1000,y=150,w=500,h=350",
                      "title=Fixed,class=mail.Mail,x=300,y=500,w=400,h=300,fixed"});
  ASSERT_TRUE(mail);
  auto windows = discovered({mail.get()});
  ASSERT_EQ(windows.size(), 3u);
  // The title must be in the list, since the result of the search is dereferenced unchecked. The
  // windows are a snapshot from before any resize.
  auto named = [&](const std::string& title) {
    return *std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.title == title; });
  };

  auto resized = resizer_->resize(named("Inbox"), Size{500, 400});
  ASSERT_TRUE(resized.ok());
  EXPECT_EQ(resized->frame.width, 500);
  EXPECT_EQ(resized->frame.height, 400);
  ASSERT_TRUE(resized->screenVisibleFrame);
  // Discovery is run again because the snapshot still holds the old size; the resize result, the
  // new listing and capture must all agree.
  for (const MirrorWindow& window : discovered({mail.get()})) {
    if (window.title != "Inbox") continue;
    EXPECT_EQ(window.frame, resized->frame);
    EXPECT_EQ(capturedFrame(window.id), resized->frame);
  }

  // Wider than the room to the right of it: moved left until its right edge meets the screen's.
  auto widened = resizer_->resize(named("Drafts"), Size{900, 350});
  ASSERT_TRUE(widened.ok());
  EXPECT_EQ(widened->frame.width, 900);
  // Opened at x=1000, a width of 900 would reach 1900 on a 1600-wide screen. With the right edge
  // at 1600, the left edge lands at 700.
  EXPECT_EQ(maxX(widened->frame), maxX(*widened->screenVisibleFrame));

  auto fixed = resizer_->resize(named("Fixed"), Size{500, 400});
  ASSERT_FALSE(fixed.ok());
  EXPECT_EQ(fixed.error(), WindowResizeService::Failure::notResizable);
}

TEST_F(X11WindowDiscoveryTest, ScreensLeaveOutWhatDocksReserve) {
  auto panel = launch({"title=Panel,class=panel.Panel,type=dock,x=0,y=960,w=1600,h=40,strut-bottom=40"});
  ASSERT_TRUE(panel);
  auto screens = screens_->screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].frame, (Rect{0, 0, 1600, 1000}));
  // In the screen space (y upwards) the reserved band is at the bottom: the visible part starts 40 up.
  EXPECT_EQ(screens[0].visibleFrame, (Rect{0, 40, 1600, 960}));
  // This call works with y downwards, like window frames, so the same area starts at 0: 1000 - (40
  // + 960) = 0.
  EXPECT_EQ(resizer_->visibleFrame({100, 100, 300, 200}), (Rect{0, 0, 1600, 960}));
}

TEST_F(X11WindowDiscoveryTest, ApplicationsComeFromTheirWindowsAndDesktopEntries) {
  auto mail = launch({"title=Inbox,class=mail.Mail,x=100,y=100,w=640,h=480,icon=32,colour=c03030"});
  auto panel = launch({"title=Panel,class=panel.Panel,type=dock,x=0,y=960,w=1600,h=40,strut-bottom=40"});
  ASSERT_TRUE(mail && panel);
  EXPECT_EQ(workspace_->runningApplication(mail->processID()),
            (RunningApplication{mail->processID(), "Mail Client", "org.example.Mail", ActivationPolicy::regular,
                                false}));
  // No desktop entry matches the panel's class, so it has neither name nor identifier, and having
  // just a dock window makes it an accessory.
  EXPECT_EQ(workspace_->runningApplication(panel->processID()),
            (RunningApplication{panel->processID(), std::nullopt, std::nullopt, ActivationPolicy::accessory, false}));
  // A process without windows has no user interface.
  EXPECT_EQ(workspace_->runningApplication(::getpid())->activationPolicy, ActivationPolicy::prohibited);

  auto icon = workspace_->applicationIcon(mail->processID());
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32);
  // At four bytes a pixel, bytes 20 to 23 of row 5 are the pixel at x=5. The colour c03030 is
  // stored as blue, green, red, alpha: 30, 30, c0, ff.
  EXPECT_EQ(std::vector<int>(icon->row(5) + 20, icon->row(5) + 24), (std::vector<int>{0x30, 0x30, 0xc0, 0xff}));
  EXPECT_TRUE(WindowDiscoveryService::iconPNGData(*icon));

  EXPECT_TRUE(workspace_->activate(mail->processID(), activation::allWindows));
  // The window manager carries out the activation in its own time, so the frontmost application is
  // polled for.
  EXPECT_TRUE(test::eventually([&] {
    auto frontmost = workspace_->frontmostApplication();
    return frontmost && frontmost->processIdentifier == mail->processID();
  }));
}

}  // namespace
}  // namespace quillmere
