// The app launcher on its own, against a recording context: how the wait for a launched app's
// window ends (a window, also one that comes after the launched process ended; the time-out of a
// menu-bar or a regular app; a process that ended and no window), that a pass whose list was
// replaced meanwhile looks at the published list, and that answers for a launch that is no longer
// awaited change nothing.

#include "host/RemoteAppLauncher.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/VirtualScheduler.h"
#include "platform/sim/SimulatedDesktop.h"
#include "platform/sim/SimulatedInstalledApplications.h"
#include "protocol/ControlCommands.h"

namespace quillmere {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class RecordingLauncherContext final : public RemoteAppLauncher::Context {
 public:
  explicit RecordingLauncherContext(std::shared_ptr<Executor> main) : main_(std::move(main)) {}

  // Answers each pass on a later turn with `discovered`; none stands for a newer list installed
  // while the pass ran.
  void queueWindowDiscovery(WindowListWaiter waiter) override {
    ++discoveries;
    main_->post([this, waiter = std::move(waiter)] { waiter(discover ? discover() : discovered, 1); });
  }
  void publishAppLaunchStatus(const RemoteAppLaunchStatusMessage& status) override {
    statuses.push_back(
        fmt::format("{} {} #{}", caseName(status.status), status.name, status.sequenceNumber.value_or(0)));
  }
  void appLaunchStarting() override { ++starts; }
  void launchedAppWindowFound(std::optional<std::vector<MirrorWindow>> windows, std::uint32_t windowID) override {
    found.push_back(fmt::format("{} from {}", windowID, windows ? "the pass" : "the published list"));
  }
  void log(HostLogLevel, HostLogCategory, std::string title, std::optional<std::string>) override {
    lines.push_back(std::move(title));
  }
  void capture(const std::string& event, const AnalyticsProperties& properties) override {
    events.push_back(event + " " + std::get<std::string>(properties.at("outcome")));
  }

  std::optional<std::vector<MirrorWindow>> discovered = std::vector<MirrorWindow>{};
  // When set, what each pass finds instead.
  std::function<std::vector<MirrorWindow>()> discover;
  int discoveries = 0;
  int starts = 0;
  std::vector<std::string> statuses;
  std::vector<std::string> found;
  std::vector<std::string> lines;
  std::vector<std::string> events;

 private:
  std::shared_ptr<Executor> main_;
};

MirrorWindow windowOf(std::uint32_t id, std::string identifier) {
  MirrorWindow window;
  window.id = id;
  window.applicationBundleIdentifier = std::move(identifier);
  return window;
}

// A window whose application is not known, only its class.
MirrorWindow windowOfClass(std::uint32_t id, std::string windowClass) {
  MirrorWindow window;
  window.id = id;
  window.ownerName = std::move(windowClass);
  return window;
}

class RemoteAppLauncherTest : public ::testing::Test {
 protected:
  RemoteAppLauncherTest() {
    applications->setApplications({entry("org.example.Paint", "Paint"), entry("org.example.Tray", "Tray")});
    launcher = RemoteAppLauncher::create(
        RemoteAppLauncher::Environment{.mainExecutor = main,
                                       .clock = scheduler.clock(),
                                       .installedApplications = applications,
                                       .workspace = desktop,
                                       .backgroundExecutor = scheduler.makeQueue("background"),
                                       .windowDiscoveryQueue = scheduler.makeQueue("discovery"),
                                       .publishSearchAnswer = [](RemoteInstalledAppsMessage) {},
                                       .selection = published},
        context);
  }
  static InstalledApplication entry(std::string identifier, std::string name) {
    return {identifier, std::move(name), "/apps/" + identifier + ".desktop", false, std::nullopt, std::nullopt};
  }
  // Launches the app, which starts process `pid`; `policy` for a process that runs.
  void launch(const std::string& identifier, std::int32_t pid, std::optional<ActivationPolicy> policy,
              std::uint64_t sequence = 4) {
    applications->scriptLaunch("/apps/" + identifier + ".desktop", pid);
    if (policy)
      desktop->addApplication({.processID = pid, .bundleIdentifier = identifier, .activationPolicy = *policy});
    launcher->launch(control::LaunchApp{identifier, sequence});
  }

  VirtualScheduler scheduler;
  WindowSelection published{scheduler.clock()};
  std::shared_ptr<Executor> main = scheduler.mainQueue();
  std::shared_ptr<SimulatedInstalledApplications> applications = std::make_shared<SimulatedInstalledApplications>();
  std::shared_ptr<SimulatedDesktop> desktop = std::make_shared<SimulatedDesktop>();
  RecordingLauncherContext context{main};
  std::shared_ptr<RemoteAppLauncher> launcher;
};

TEST_F(RemoteAppLauncherTest, TheWaitEndsWithTheWindowTheProcessGoneOrTheTimeOut) {
  struct Case {
    const char* name;
    const char* identifier;
    std::optional<ActivationPolicy> policy;  // none: the process is gone before the first look
    std::optional<std::vector<MirrorWindow>> discovered;
    std::vector<MirrorWindow> published;
    double stillWaitingAt;  // 0: it ends at once
    std::vector<std::string> statuses;
    std::vector<std::string> found;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"the window shows in a pass",
       "org.example.Paint",
       ActivationPolicy::regular,
       std::vector{windowOf(21, "org.example.Paint")},
       {},
       0,
       {"running Paint #4"},
       {"21 from the pass"},
       "selected"},
      {"a newer list was installed while the pass ran",
       "org.example.Paint",
       ActivationPolicy::regular,
       std::nullopt,
       {windowOf(22, "org.example.Paint")},
       0,
       {"running Paint #4"},
       {"22 from the published list"},
       "selected"},
      {"another app's window is not the one",
       "org.example.Paint",
       ActivationPolicy::regular,
       std::vector{windowOf(23, "org.example.Tray")},
       {},
       30,
       {"running Paint #4", "noWindow Paint #4"},
       {},
       "noWindow"},
      {"a menu-bar app gives up sooner",
       "org.example.Tray",
       ActivationPolicy::accessory,
       std::vector<MirrorWindow>{},
       {},
       15,
       {"running Tray #4", "noWindow Tray #4"},
       {},
       "noWindow"},
      {"the process quit and no window came",
       "org.example.Paint",
       std::nullopt,
       std::vector<MirrorWindow>{},
       {},
       30,
       {"running Paint #4", "failed Paint #4"},
       {},
       "failed"},
      {"the launcher handed over to the running instance and quit",
       "org.example.Paint",
       std::nullopt,
       std::vector{windowOf(24, "org.example.Tray"), windowOf(25, "org.example.Paint")},
       {},
       0,
       {"running Paint #4"},
       {"25 from the pass"},
       "selected"},
      {"a wrapper started the app and quit; its window is known by its class",
       "org.example.Paint",
       std::nullopt,
       std::vector{windowOfClass(26, "Paint")},
       {},
       0,
       {"running Paint #4"},
       {"26 from the pass"},
       "selected"},
  };
  std::int32_t pid = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context = RecordingLauncherContext{main};
    context.discovered = c.discovered;
    published.assign({});
    launch(c.identifier, ++pid, c.policy);
    // Installed after the launch began, while its first pass runs.
    published.assign(c.published);
    scheduler.runUntilIdle();
    if (c.stillWaitingAt > 0) {
      scheduler.advanceBy(c.stillWaitingAt);
      EXPECT_TRUE(launcher->target());
      scheduler.advanceBy(0.5);
    }
    EXPECT_FALSE(launcher->target());
    EXPECT_THAT(context.statuses, ElementsAreArray(c.statuses));
    EXPECT_THAT(context.found, ElementsAreArray(c.found));
    EXPECT_THAT(context.events, ElementsAre(std::string("app_launched_remotely ") + c.outcome));
    // Once ended, the monitor looks no more.
    const int looks = context.discoveries;
    scheduler.advanceBy(5);
    EXPECT_EQ(context.discoveries, looks);
    EXPECT_THAT(context.statuses, ElementsAreArray(c.statuses));
  }
}

MirrorWindow carrying(MirrorWindow window, std::optional<std::string> startupID) {
  window.startupID = std::move(startupID);
  return window;
}

// The application already has a window when it is launched: the window the launch opened is the
// one selected, known by the launch's startup id, else by being new; the old one only once no
// new one came in time.
TEST_F(RemoteAppLauncherTest, TheWindowTheLaunchOpenedIsChosenOverOnesListedBefore) {
  const MirrorWindow old = windowOf(30, "org.example.Paint");
  struct Case {
    const char* name;
    // What a pass finds, given the startup id the launch handed out.
    std::function<std::vector<MirrorWindow>(const std::string&)> found;
    std::vector<std::string> foundByFiveSeconds;
    std::vector<std::string> foundLater;
  };
  const Case cases[] = {
      {"the window with the launch's id, whatever class its program gives it",
       [&](const std::string& id) {
         return std::vector{old, windowOf(32, "org.example.Paint"), carrying(windowOfClass(31, "Wrapped"), id)};
       },
       {"31 from the pass"},
       {"31 from the pass"}},
      {"a new window of the app without an id",
       [&](const std::string&) {
         return std::vector{old, windowOf(33, "org.example.Paint")};
       },
       {"33 from the pass"},
       {"33 from the pass"}},
      {"an old window that came to carry the id is not the launch's",
       [&](const std::string& id) {
         return std::vector{carrying(old, id), windowOf(34, "org.example.Paint")};
       },
       {"34 from the pass"},
       {"34 from the pass"}},
      {"another launch's id is not this one's",
       [&](const std::string&) {
         return std::vector{old, carrying(windowOfClass(35, "Wrapped"), std::string("elsewhere-1_TIME7"))};
       },
       {},
       {"30 from the pass"}},
      {"no new window: the old one, once none came in time",
       [&](const std::string&) { return std::vector{old}; },
       {},
       {"30 from the pass"}},
  };
  std::int32_t pid = 900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context = RecordingLauncherContext{main};
    published.assign({old});
    context.discover = [&] { return c.found(applications->startupIDs().back()); };
    launch("org.example.Paint", ++pid, ActivationPolicy::regular);
    scheduler.advanceBy(RemoteAppLauncher::kNewWindowPatienceSeconds - 0.5);
    EXPECT_THAT(context.found, ElementsAreArray(c.foundByFiveSeconds));
    scheduler.advanceBy(1);
    EXPECT_THAT(context.found, ElementsAreArray(c.foundLater));
    launcher->cancel();
  }
}

// The launched process ends at once and the application's window shows only later, from the
// process the launched one started: the wait goes on until it comes.
TEST_F(RemoteAppLauncherTest, AWindowThatComesAfterTheLaunchedProcessEndedIsStillTaken) {
  launch("org.example.Paint", 800, std::nullopt);
  scheduler.advanceBy(20);
  EXPECT_TRUE(launcher->target());
  EXPECT_THAT(context.statuses, ElementsAre("running Paint #4"));
  const int looks = context.discoveries;
  EXPECT_GT(looks, 30);  // a look every half second all along
  context.discovered = std::vector{windowOf(27, "org.example.Paint")};
  scheduler.advanceBy(0.5);
  EXPECT_FALSE(launcher->target());
  EXPECT_THAT(context.found, ElementsAre("27 from the pass"));
  EXPECT_THAT(context.events, ElementsAre("app_launched_remotely selected"));
  EXPECT_THAT(context.statuses, ElementsAre("running Paint #4"));
}

TEST_F(RemoteAppLauncherTest, AnswersForALaunchNoLongerAwaitedChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> after;  // what happens before the first launch's answers come
    std::vector<std::string> statuses;
    bool waiting;
  };
  const Case cases[] = {
      {"the wait was cancelled", [this] { launcher->cancel(); }, {}, false},
      {"another launch began",
       [this] { launch("org.example.Tray", 700, ActivationPolicy::accessory, 5); },
       {"running Tray #5"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context = RecordingLauncherContext{main};
    context.discovered = std::vector{windowOf(31, "org.example.Paint")};
    launch("org.example.Paint", 600, std::nullopt);  // its process is gone at once
    c.after();
    scheduler.runUntilIdle();
    EXPECT_THAT(context.statuses, ElementsAreArray(c.statuses));
    EXPECT_THAT(context.found, IsEmpty());
    EXPECT_EQ(launcher->target().has_value(), c.waiting);
    launcher->cancel();
  }
}

}  // namespace
}  // namespace quillmere
