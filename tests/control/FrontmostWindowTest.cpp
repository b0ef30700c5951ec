// The window an away handoff takes: on the simulated desktop, and once on a real X server with a
// window manager.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "base/VirtualScheduler.h"
#include "control/WindowDiscoveryService.h"
#include "platform/linux/X11WindowAccessibility.h"
#include "platform/linux/X11WindowServer.h"
#include "platform/linux/X11Workspace.h"
#include "platform/sim/SimulatedDesktop.h"
#include "support/Eventually.h"
#include "support/TempFolder.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kHostPID = 1;
constexpr std::int32_t kMailPID = 100;
constexpr std::int32_t kNotesPID = 200;

// Front to back: the host's own settings window, Notes' Editor, Mail's Inbox, Notes' Drafts.
struct FrontScene {
  // The scheduler and desktop come before the service, which is constructed from them. The one
  // desktop serves as window list, workspace and accessibility at once.
  VirtualScheduler scheduler;
  SimulatedDesktop desktop;
  WindowDiscoveryService service{desktop, desktop, desktop,
                                 std::make_shared<DeviceHubWindowClassifier>(desktop, scheduler.clock()), kHostPID};

  FrontScene() {
    desktop.addApplication({.processID = kHostPID, .localizedName = "Quillmere"});
    desktop.addApplication({.processID = kMailPID, .localizedName = "Mail"});
    desktop.addApplication({.processID = kNotesPID, .localizedName = "Notes"});
    // Each added window goes in front of those before it, so this order is the reverse of the
    // stacking: Settings, added last, is frontmost.
    add(3, kNotesPID, "Drafts");
    add(2, kMailPID, "Inbox");
    add(1, kNotesPID, "Editor");
    add(9, kHostPID, "Settings");
    desktop.setAccessibleWindows(kMailPID, {SimulatedElement::windowOf(2)});
    desktop.setAccessibleWindows(kNotesPID, {SimulatedElement::windowOf(1), SimulatedElement::windowOf(3)});
    desktop.setAccessibleWindows(kHostPID, {SimulatedElement::windowOf(9)});
  }

  void add(std::uint32_t number, std::int32_t processID, std::string title) {
    desktop.addWindow({.number = number,
                       .processID = processID,
                       .ownerName = "Owner",
                       .title = std::move(title),
                       .bounds = {100.0 * number, 100, 500, 400}});
  }
};

TEST(FrontmostWindowTest, TakesTheFrontApplicationsWindowElseTheFrontWindowOfAnyOtherApplication) {
  struct Case {
    const char* name;
    std::function<void(SimulatedDesktop&)> change;
    std::optional<std::uint32_t> window;
  };
  // The front application comes before the stacking order: with Mail in front the answer is 2,
  // though window 1 lies above it. Window 1 is the front window not owned by the host, so it
  // answers when the front application is the host, is absent, or has just a window 50 wide, too
  // small to offer. With window 1 off screen the choice moves on to 2, ahead of 3.
  const Case cases[] = {
      {"Mail in front, behind a window of Notes", [](SimulatedDesktop& d) { d.setFrontmostApplication(kMailPID); }, 2},
      {"this host in front", [](SimulatedDesktop& d) { d.setFrontmostApplication(kHostPID); }, 1},
      {"no application in front", [](SimulatedDesktop& d) { d.setFrontmostApplication(std::nullopt); }, 1},
      {"the front application has no window to offer",
       [](SimulatedDesktop& d) {
         d.setFrontmostApplication(kMailPID);
         d.updateWindow(2, [](SimulatedWindow& w) { w.bounds.width = 50; });
       },
       1},
      {"windows off screen are passed over",
       [](SimulatedDesktop& d) {
         d.setFrontmostApplication(kHostPID);
         d.updateWindow(1, [](SimulatedWindow& w) { w.isOnScreen = false; });
       },
       2},
      {"only this host's windows",
       [](SimulatedDesktop& d) {
         d.setFrontmostApplication(kHostPID);
         d.quitApplication(kMailPID);
         d.quitApplication(kNotesPID);
       },
       std::nullopt},
      {"the window list cannot be read", [](SimulatedDesktop& d) { d.setWindowListAvailable(false); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scene for each case, because the changes quit applications and alter windows for good.
    FrontScene scene;
    c.change(scene.desktop);
    auto window = scene.service.frontmostWindow();
    EXPECT_EQ(window ? std::optional(window->id) : std::nullopt, c.window);
  }
}

TEST(X11FrontmostWindowTest, TheActiveWindowsApplicationUnlessItIsThisHost) {
  auto* display = test::X11TestDisplay::shared();
  // Without a display the test stops here, with the reason from problem() in the failure message.
  ASSERT_NE(display, nullptr) << test::X11TestDisplay::problem();
  auto opened = X11Desktop::open(display->name());
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::shared_ptr<X11Desktop> desktop = *opened;
  test::TempFolder entries;
  X11WindowServer windowServer(desktop);
  // The index looks in an empty temporary folder, so the applications installed on the machine
  // cannot affect the result.
  X11Workspace workspace(desktop, std::make_shared<DesktopEntryIndex>(std::vector{entries.path}));
  X11WindowAccessibility accessibility(desktop);
  VirtualScheduler scheduler;
  auto classifier = std::make_shared<DeviceHubWindowClassifier>(accessibility, scheduler.clock());

  std::string problem;
  auto mail = display->launch({"title=Inbox,class=mail.Mail,x=100,y=100,w=640,h=480"}, problem);
  ASSERT_TRUE(mail) << problem;
  // Notes is launched last, so Mail becomes active through the activation below and not merely by
  // having just opened.
  auto notes = display->launch({"title=Editor,class=notes.Notes,x=300,y=200,w=640,h=480"}, problem);
  ASSERT_TRUE(notes) << problem;

  ASSERT_TRUE(workspace.activate(mail->processID(), 0));
  // Activation goes through the window manager and may take effect after the call has returned, so
  // the test polls until Mail's window is reported active. Reading the front window sooner could
  // still find Notes.
  ASSERT_TRUE(test::eventually([&] { return desktop->activeWindow() == mail->windows()[0]; }));
  // The test's own process stands for the host, so Mail counts as another application and its
  // active window is taken.
  WindowDiscoveryService discovery(windowServer, workspace, accessibility, classifier, ::getpid());
  auto front = discovery.frontmostWindow();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->id, mail->windows()[0]);
  EXPECT_EQ(front->title, "Inbox");

  // Were Mail this host, the handoff takes the front window of another application instead.
  WindowDiscoveryService asMail(windowServer, workspace, accessibility, classifier, mail->processID());
  auto other = asMail.frontmostWindow();
  ASSERT_TRUE(other);
  // Checks the owner alone: the window has to belong to some application other than Mail, which is
  // still the active one.
  EXPECT_NE(other->processID, mail->processID());
}

}  // namespace
}  // namespace quillmere
