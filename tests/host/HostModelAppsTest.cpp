// App search and remote app launch.

#include "control/PNGImage.h"
#include "host/HostModelControlFixture.h"
#include "host/RemoteAppLauncher.h"
#include "platform/linux/DesktopEntryApplications.h"
#include "support/ScopedEnvironment.h"
#include "support/StandInActivatableApplication.h"
#include "support/TextFile.h"

namespace quillmere {
namespace {

using hosttest::HostModelControlTest;
using Kind = RemoteControlMessage::Kind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The path is derived from the identifier, as in /apps/org.example.Paint.desktop, and
// scriptLaunch() is given the same path to say how that launch turns out. The identifier is copied
// and not moved because it is needed twice. No window class is set; a test that needs one adds it
// afterwards.
InstalledApplication app(std::string identifier, std::string name, bool backgroundOnly = false) {
  return {identifier, std::move(name), "/apps/" + identifier + ".desktop", backgroundOnly, std::nullopt, std::nullopt};
}

// Plays the remote side: it sends launch and search requests to the host and turns what comes back
// into short texts to compare. Tests replace queues, workspace or application source before
// start(). Of the five installed applications only Daemon is marked as background-only.
class HostModelAppsTest : public HostModelControlTest {
 protected:
  void SetUp() override {
    h.installedApplications->setApplications({app("org.example.Editor", "Editor"), app("org.example.Paint", "Paint"),
                                              app("org.example.Tray", "Tray Clock"), app("org.example.Slow", "Slow"),
                                              app("org.example.Daemon", "Daemon", true)});
  }
  // The default sequence number is the "#4" seen in most expected statuses; a test passes another
  // when it has to tell two requests apart.
  void launch(const std::string& identifier, std::uint64_t sequence = 4) {
    RemoteControlMessage request;
    request.kind = Kind::launchApp;
    request.bundleIdentifier = identifier;
    request.sequenceNumber = sequence;
    handle(request);
  }
  // The answers to a search for `text`.
  std::vector<RemoteInstalledAppsMessage> search(std::string text, std::uint64_t sequence) {
    RemoteControlMessage request;
    request.kind = Kind::searchInstalledApps;
    request.text = std::move(text);
    request.sequenceNumber = sequence;
    handle(request);
    // Returns the whole list of answers so that a test can check that exactly one was sent.
    return takeDecoded<RemoteInstalledAppsMessage>(22);
  }
  // "status name (detail) #sequence" of the launch statuses received since the last call.
  std::vector<std::string> statuses() {
    std::vector<std::string> described;
    for (const auto& status : takeDecoded<RemoteAppLaunchStatusMessage>(23)) {
      // A running status for Paint without detail and with sequence number 4 becomes "running
      // Paint #4". A status without a sequence number would show as #0.
      described.push_back(fmt::format("{} {}{} #{}", caseName(status.status), status.name,
                                      status.detail ? " (" + *status.detail + ")" : "",
                                      status.sequenceNumber.value_or(0)));
    }
    return described;
  }
  std::vector<std::string> outcomes() {
    std::vector<std::string> described;
    for (const auto& event : h.newEvents()) {
      // rfind() with position 0 can match only at the start, so this is a prefix test. Events of
      // other kinds are taken from the list too and dropped.
      if (event.rfind("app_launched_remotely", 0) == 0) described.push_back(event);
    }
    return described;
  }
};

TEST_F(HostModelAppsTest, SearchAnswersWithAtMostTwelveAppsThatHaveNoWindowYet) {
  std::vector<InstalledApplication> many;
  for (int i = 0; i < 14; ++i)
    many.push_back(app(fmt::format("org.example.Note{:02}", i), fmt::format("Note {:02}", i)));
  // Its name also matches "note", so only the rule about existing windows may keep it out of the
  // answer. The 14 notes alone already exceed the limit of twelve.
  many.push_back(app("org.example.Editor", "Notes Editor"));
  h.installedApplications->setApplications(many);
  usualDesktop();
  start();

  auto answers = search("  \n ", 8);
  ASSERT_EQ(answers.size(), 1u);
  // A blank search still gets one answer, with an empty query, no applications and its own
  // sequence number, so the remote side is not left waiting.
  EXPECT_EQ(answers[0], (RemoteInstalledAppsMessage{"", {}, 8}));

  answers = search(" note ", 9);
  ASSERT_EQ(answers.size(), 1u);
  // The answer carries the trimmed query and not the text as it was typed.
  EXPECT_EQ(answers[0].query, "note");
  EXPECT_EQ(answers[0].sequenceNumber, 9u);
  ASSERT_EQ(answers[0].apps.size(), 12u);
  for (const auto& found : answers[0].apps) EXPECT_NE(found.bundleIdentifier, "org.example.Editor");
}

TEST_F(HostModelAppsTest, SearchResultsCarryTheIconsTheirApplicationsShow) {
  // Four bytes of 0xFF per pixel make an opaque white image of 128 by 128.
  h.installedApplications->setIcon("org.example.Paint",
                                   Image::makeBGRA(128, 128, std::vector<std::uint8_t>(128 * 128 * 4, 0xFF)));
  start();
  // Paint matches by its name. Editor has no p in its name but does have one in its identifier, in
  // "example", and is expected in the answer as well.
  auto answers = search("p", 3);
  ASSERT_EQ(answers.size(), 1u);
  std::map<std::string, std::optional<Bytes>> icons;
  for (const auto& found : answers[0].apps) icons.emplace(found.bundleIdentifier, found.iconPNGData);
  // count() is asked first because operator[] would add a missing key and hide that the
  // application was not found.
  ASSERT_TRUE(icons.count("org.example.Paint") && icons["org.example.Paint"]);
  auto drawn = decodeImageData(*icons["org.example.Paint"]);
  ASSERT_TRUE(drawn);
  // The picture is decoded again to show that the data is a readable image with the side that
  // window discovery uses for icons.
  EXPECT_EQ(drawn->width, WindowDiscoveryService::iconSide);
  ASSERT_TRUE(icons.count("org.example.Editor"));
  EXPECT_FALSE(icons["org.example.Editor"]);
}

TEST_F(HostModelAppsTest, ALaunchedAppsFirstWindowIsSelectedAndStreamed) {
  usualDesktop();
  start();
  // Makes a launch of this path report process 520. The next line makes that process known without
  // a window, so the host has something to wait for.
  h.installedApplications->scriptLaunch("/apps/org.example.Paint.desktop", 520);
  addApplication(520, "Paint", "org.example.Paint");
  launch("org.example.Paint");
  EXPECT_THAT(statuses(), ElementsAre("running Paint #4"));
  EXPECT_THAT(h.newLogLines(), ElementsAre("info app App launch requested | Paint",
                                           "info app App launched | Paint, waiting for a window"));
  h.scheduler.advanceBy(2);
  EXPECT_TRUE(h.model->appLauncher().target());

  addWindow(21, 520, "Paint", "Canvas");
  // The window is found between 2 and 2.5 seconds after the launch, which the event below reports
  // as 2 whole seconds.
  h.scheduler.advanceBy(0.5);
  EXPECT_FALSE(h.model->appLauncher().target());
  EXPECT_EQ(h.model->selectedWindowID(), 21u);
  auto lines = h.newLogLines();
  EXPECT_THAT(lines, ::testing::Contains("success app Launched app selected | Paint - Canvas"));
  EXPECT_THAT(lines, ::testing::Contains("info stream Stream preparing | Paint - Canvas"));
  EXPECT_THAT(outcomes(), ElementsAre("app_launched_remotely application_name=\"Paint\" "
                                      "application_bundle_identifier=\"org.example.Paint\" outcome=\"selected\" "
                                      "seconds_to_outcome=2"));
  // Success sends no further launch status; "running" was the last word.
  EXPECT_THAT(statuses(), IsEmpty());
}

TEST_F(HostModelAppsTest, AWindowFoundBeforeTheLaunchAnswersIsStreamedAndTheLateAnswerChangesNothing) {
  // The launcher's answer needs a full second on this queue, while half a second is enough for a
  // look to find the window. That makes the window come first.
  h.backgroundQueue = std::make_shared<hosttest::DelayingExecutor>(h.scheduler.makeQueue("background"), 1.0);
  usualDesktop();
  start();
  h.scheduler.advanceBy(2);
  // Discards launch statuses received so far, so that the check at the end covers this launch
  // alone.
  take(23);
  h.installedApplications->scriptLaunch("/apps/org.example.Paint.desktop", 520);
  addApplication(520, "Paint", "org.example.Paint");
  addWindow(21, 520, "Paint", "Canvas");
  launch("org.example.Paint");
  h.scheduler.advanceBy(0.5);
  EXPECT_EQ(h.model->selectedWindowID(), 21u);
  // By now 1.5 seconds have passed and the delayed answer has arrived. The launch is already over,
  // so not even "running" may be sent for it.
  h.scheduler.advanceBy(1);
  EXPECT_THAT(statuses(), IsEmpty());
}

TEST_F(HostModelAppsTest, LaunchesThatShowNoWindowEndAsTheyShould) {
  auto workspace = std::make_shared<hosttest::MainWatchingWorkspace>(h.desktop, h.main);
  // Has to be set before start(), since the model is given its workspace through this environment.
  h.configureEnvironment = [&](HostModel::Environment& env) { env.desktop.workspace = workspace; };
  usualDesktop();
  start();
  // Starting may itself ask questions on the main executor, so the final check compares with this
  // number and not with zero.
  const int questionsOnMain = workspace->questionsOnMain();
  h.installedApplications->scriptLaunch("/apps/org.example.Tray.desktop", 530);
  // The accessory policy is what sets Tray Clock apart: it is given up after 15 seconds instead of
  // 30, and the status explains that it runs in the menu bar.
  addApplication(530, "Tray Clock", "org.example.Tray", ActivationPolicy::accessory);
  h.installedApplications->scriptLaunch("/apps/org.example.Slow.desktop", 540);
  addApplication(540, "Slow", "org.example.Slow");
  h.installedApplications->scriptLaunch("/apps/org.example.Paint.desktop", 550);  // quits at once
  h.installedApplications->scriptLaunch("/apps/org.example.Daemon.desktop", 560);

  struct Case {
    const char* identifier;
    // The time limit in seconds, or -1 for a launch that ends at once and never waits.
    double stillWaitingAt;
    std::vector<std::string> ending;
    const char* outcome;
  };
  // Paint's process 550 is scripted but never added as an application, so it counts as gone; its
  // failure is still expected only after the full 30 seconds. Gone is not installed, so its
  // identifier stands in for the name and no outcome event is sent.
  const Case cases[] = {
      {"org.example.Tray",
       15.0,
       {"running Tray Clock #4", "noWindow Tray Clock (It runs in the menu bar and did not open a window.) #4"},
       "noWindow"},
      {"org.example.Slow", 30.0, {"running Slow #4", "noWindow Slow #4"}, "noWindow"},
      {"org.example.Paint", 30.0, {"running Paint #4", "failed Paint (It quit before showing a window.) #4"}, "failed"},
      {"org.example.Daemon", -1, {"backgroundOnly Daemon #4"}, "backgroundOnly"},
      {"org.example.Gone", -1, {"failed org.example.Gone (The app is no longer installed.) #4"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    launch(c.identifier);
    if (c.stillWaitingAt > 0) {
      h.scheduler.advanceBy(c.stillWaitingAt);
      EXPECT_TRUE(h.model->appLauncher().target());  // exactly at the limit it still looks
      // Half a second past the limit is enough for the next look to end the wait.
      h.scheduler.advanceBy(0.5);
    }
    EXPECT_FALSE(h.model->appLauncher().target());
    EXPECT_THAT(statuses(), ElementsAreArray(c.ending));
    auto events = outcomes();
    if (c.outcome) {
      ASSERT_EQ(events.size(), 1u);
      // Searches for the outcome alone because the event also holds names and a time that differ
      // from case to case.
      EXPECT_NE(events[0].find(fmt::format("outcome=\"{}\"", c.outcome)), std::string::npos) << events[0];
    } else {
      EXPECT_THAT(events, IsEmpty());
    }
  }
  EXPECT_THAT(h.logLines(), ::testing::IsSupersetOf({
                                "warning app App launch timed out | Tray Clock showed no window.",
                                "warning app App launch failed | Paint quit before showing a window.",
                                "warning app App runs in the background | Daemon has no windows to stream.",
                                "warning app App launch failed | Unknown app org.example.Gone",
                            }));
  // Whether the process still runs, and how, is asked where discovery runs.
  EXPECT_EQ(workspace->questionsOnMain(), questionsOnMain);
}

// What a look or the launcher finds for an earlier launch arrives after the next launch began: it
// neither ends nor answers for the launch under way.
TEST_F(HostModelAppsTest, AnAnswerForAnEarlierLaunchChangesNothing) {
  // With 0.3 seconds of delay on both queues, the launcher's answer and the result of a look are
  // each on their way long enough for a second launch to begin in between.
  h.backgroundQueue = std::make_shared<hosttest::DelayingExecutor>(h.scheduler.makeQueue("background"), 0.3);
  h.windowDiscoveryQueue = std::make_shared<hosttest::DelayingExecutor>(h.scheduler.makeQueue("discovery"), 0.3);
  usualDesktop();
  start();
  h.scheduler.advanceBy(2);
  h.installedApplications->scriptLaunch("/apps/org.example.Slow.desktop", 540);
  addApplication(540, "Slow", "org.example.Slow");
  h.installedApplications->scriptLaunch("/apps/org.example.Paint.desktop", 550);  // quits at once

  struct Case {
    const char* name;
    const char* first;
    double secondAfter;  // Slow is launched then, while the first launch's answer is on the way
    std::vector<std::string> statuses;
  };
  // In the first case Paint is answered at 0.3, and Slow is launched at 0.4 while a look for Paint
  // is still out. In the second, Slow is launched again at 0.1, before the first answer. Both
  // launches are for the same application there, so only the launch itself can tell the answers
  // apart, and "running" is sent once, for #5.
  const Case cases[] = {
      {"the look that finds the first process gone", "org.example.Paint", 0.4, {"running Paint #4", "running Slow #5"}},
      {"the launcher's answer for the same application", "org.example.Slow", 0.1, {"running Slow #5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launch(c.first, 4);
    h.scheduler.advanceBy(c.secondAfter);
    launch("org.example.Slow", 5);
    h.scheduler.advanceBy(1);
    EXPECT_THAT(statuses(), ElementsAreArray(c.statuses));
    ASSERT_TRUE(h.model->appLauncher().target());
    EXPECT_EQ(h.model->appLauncher().target()->sequenceNumber, 5u);
    // Together with the second above this passes the 30-second limit, so the launch under way ends
    // by its own time-out and the next case starts without a target.
    h.scheduler.advanceBy(30);
    EXPECT_THAT(statuses(), ElementsAre("noWindow Slow #5"));
  }
}

TEST_F(HostModelAppsTest, SelectingAWindowEndsTheWaitWithoutAWord) {
  usualDesktop();
  start();
  h.installedApplications->scriptLaunch("/apps/org.example.Paint.desktop", 520);
  addApplication(520, "Paint", "org.example.Paint");
  launch("org.example.Paint");
  EXPECT_THAT(statuses(), ElementsAre("running Paint #4"));
  selectWindow(9);
  // The awaited window does appear, but after the user's choice, and must not take the selection
  // away from window 9.
  addWindow(21, 520, "Paint", "Canvas");
  // Goes past the 30-second limit, so a wait that was still alive would have sent a status by now.
  h.scheduler.advanceBy(40);
  EXPECT_THAT(statuses(), IsEmpty());
  EXPECT_EQ(h.model->selectedWindowID(), 9u);
}

// A launch that starts no process of ours (the message bus started the application): the host
// waits for a window of the application, by its identity or, for a window whose application is
// not known, by its window class, and gives up after the regular time-out.
TEST_F(HostModelAppsTest, ALaunchWithoutAProcessWaitsForTheAppsWindow) {
  InstalledApplication painter = app("org.example.Painter", "Painter");
  // Differs from the application's name, so a match through it cannot be mistaken for one by name.
  painter.windowClass = "PainterWin";
  h.installedApplications->setApplications({app("org.example.Paint", "Paint"), painter,
                                            app("org.example.Sketch", "Sketch"), app("org.example.Slow", "Slow")});
  for (const char* identifier :
       {"org.example.Paint", "org.example.Painter", "org.example.Sketch", "org.example.Slow"}) {
    h.installedApplications->scriptLaunchWithoutProcess(fmt::format("/apps/{}.desktop", identifier));
  }
  usualDesktop();
  start();

  struct Case {
    const char* identifier;
    std::int32_t pid;
    std::optional<std::string> windowApplication;  // the identity discovery knows it by
    const char* windowClass;
    bool selected;
  };
  // Paint's window is matched by identity. Painter's has none and is matched by class, with
  // "painterwin" against "PainterWin" showing that case does not count. Sketch sets no class of
  // its own, and its window's class equals its name. For Slow the class fits but the known
  // identity differs, and the identity decides.
  const Case cases[] = {
      {"org.example.Paint", 600, "org.example.Paint", "Paint", true},
      {"org.example.Painter", 610, std::nullopt, "painterwin", true},
      {"org.example.Sketch", 620, std::nullopt, "Sketch", true},
      // Another application's window with the class of the awaited one's is not its window.
      {"org.example.Slow", 630, "org.other.Slow", "Slow", false},
  };
  std::uint32_t number = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    launch(c.identifier);
    h.scheduler.advanceBy(3);
    EXPECT_TRUE(h.model->appLauncher().target());
    addApplication(c.pid, c.windowClass, c.windowApplication);
    addWindow(++number, c.pid, c.windowClass, "Main");
    h.scheduler.advanceBy(0.5);
    if (c.selected) {
      EXPECT_FALSE(h.model->appLauncher().target());
      EXPECT_EQ(h.model->selectedWindowID(), number);
    } else {
      // 3 + 0.5 + 26.5 makes exactly 30 seconds since the launch, when the host must still be
      // waiting; half a second later it gives up.
      h.scheduler.advanceBy(30 - 3.5);
      EXPECT_TRUE(h.model->appLauncher().target());
      h.scheduler.advanceBy(0.5);
      EXPECT_FALSE(h.model->appLauncher().target());
    }
  }
  // The statuses are read once for all four launches. The three that found their window add
  // nothing after "running"; only Slow gets an ending.
  EXPECT_THAT(statuses(), ElementsAre("running Paint #4", "running Painter #4", "running Sketch #4", "running Slow #4",
                                      "noWindow Slow #4"));
}

// The time-outs count elapsed time: a wall clock set forward or back changes nothing.
TEST_F(HostModelAppsTest, TheLaunchTimeOutFollowsElapsedTimeNotTheWallClock) {
  h.installedApplications->scriptLaunch("/apps/org.example.Slow.desktop", 540);
  addApplication(540, "Slow", "org.example.Slow");
  start();
  // A wait measured by the wall clock would end too early after the shift forward and last an hour
  // too long after the shift back.
  for (double shift : {3600.0, -3600.0}) {
    SCOPED_TRACE(shift);
    launch("org.example.Slow");
    h.scheduler.advanceBy(1);
    const Date now = h.scheduler.clock().now();
    // The wall clock reads its start date plus the steady seconds. Setting the start to now +
    // shift - steady therefore moves the present by exactly the shift and leaves the steady time
    // alone: with now 1000, steady 1 and shift 3600 the start becomes 4599 and the clock reads
    // 4600.
    h.scheduler.clock().setStartDate(Date{now.secondsSince1970 + shift - h.scheduler.clock().steadySeconds()});
    // 1 + 29 makes exactly 30 seconds of elapsed time, the last moment at which the host still
    // waits.
    h.scheduler.advanceBy(29);
    EXPECT_TRUE(h.model->appLauncher().target());
    h.scheduler.advanceBy(0.5);
    EXPECT_FALSE(h.model->appLauncher().target());
    EXPECT_THAT(statuses(), ElementsAre("running Slow #4", "noWindow Slow #4"));
  }
}

// A D-Bus-activatable desktop entry, launched for real: the session bus activates the application,
// no process of ours starts, and the host waits for its window instead of saying it quit.
TEST_F(HostModelAppsTest, AnAppTheSessionBusActivatesIsWaitedForAndStreamed) {
  std::string problem;
  bool missing = false;
  test::StandInActivatableApplication standIn("org.example.Paint", problem, missing);
  if (missing) GTEST_SKIP() << problem;
  ASSERT_TRUE(problem.empty()) << problem;
  test::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", standIn.address().c_str());
  const std::filesystem::path entries = h.folder.path / "applications";
  // Exec names a program that shows nothing: the bus, not the entry's command, starts such an
  // application.
  test::writeTextFile(entries / "org.example.Paint.desktop",
                      "[Desktop Entry]\nType=Application\nName=Paint\nDBusActivatable=true\nExec=true\n");
  // Replaces the scripted applications with the reader of real desktop entries, limited to the
  // folder written above.
  h.desktopEntryApplications = std::make_shared<DesktopEntryApplications>(std::vector{entries});
  usualDesktop();
  start();

  launch("org.example.Paint");
  EXPECT_EQ(standIn.activations(), 1);
  EXPECT_THAT(statuses(), ElementsAre("running Paint #4"));
  // Five seconds pass without a process to watch, and the host must neither report that the
  // application quit nor stop waiting.
  h.scheduler.advanceBy(5);
  EXPECT_TRUE(h.model->appLauncher().target());

  // The application becomes known under the identity of the desktop entry, which is what ties its
  // window to the waiting launch.
  addApplication(700, "Paint", "org.example.Paint");
  addWindow(51, 700, "Paint", "Canvas");
  h.scheduler.advanceBy(0.5);
  EXPECT_EQ(h.model->selectedWindowID(), 51u);
  EXPECT_THAT(h.logLines(), ::testing::Contains("success app Launched app selected | Paint - Canvas"));
  EXPECT_THAT(statuses(), IsEmpty());
}

TEST_F(HostModelAppsTest, ALaunchThatCannotStartSaysWhy) {
  start();
  // Scripts an error in place of a process id; its text must reach both the status detail and the
  // log line.
  h.installedApplications->scriptLaunch("/apps/org.example.Paint.desktop", fail(std::string("No such program.")));
  // Uses 11 instead of the default to show that a failure carries the number of its own request.
  // No "running" status and no "App launched" line may come before it.
  launch("org.example.Paint", 11);
  EXPECT_THAT(statuses(), ElementsAre("failed Paint (No such program.) #11"));
  EXPECT_THAT(h.newLogLines(), ElementsAre("info app App launch requested | Paint",
                                           "warning app App launch failed | Paint: No such program."));
}

}  // namespace
}  // namespace quillmere
