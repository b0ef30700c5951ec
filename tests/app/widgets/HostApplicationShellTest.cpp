#include "app/widgets/HostApplicationShell.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTabWidget>

#include <memory>

#include "app/AppTestSupport.h"
#include "app/FakeHostCoordinator.h"
#include "app/RecordingAnalyticsClient.h"
#include "app/widgets/WidgetTestSupport.h"
#include "host/HostSettings.h"
#include "pairing/PairingKeychainStore.h"
#include "platform/sim/MemoryKeychain.h"
#include "platform/sim/MemorySettingsStore.h"
#include "support/TempFolder.h"

namespace quillmere {
namespace {

class HostApplicationShellTest : public ::testing::Test {
 protected:
  HostApplicationShellTest() {
    apptest::application();
    coordinator = std::make_unique<apptest::FakeHostCoordinator>(executor, scheduler.clock(), folder.path);
    analytics->setStateProvider([] { return HostCheckInState{true, true, 0, 0}; });
  }
  ~HostApplicationShellTest() override {
    shell.reset();
    apptest::processEvents();
  }
  HostApplicationShell& make(std::optional<ProductAnalyticsClient::Configuration> configuration = std::nullopt) {
    shell = std::make_unique<HostApplicationShell>(HostApplicationShell::Environment{
        *coordinator, executor, scheduler.clock(), settings, apptest::englishUS(), *analytics, std::move(configuration)});
    return *shell;
  }

  VirtualScheduler scheduler;
  apptest::VirtualTimeQtExecutor executor{scheduler};
  MemorySettingsStore settings{std::shared_ptr<Executor>(&executor, [](Executor*) {})};
  test::TempFolder folder;
  apptest::RecordingAnalyticsClient client;
  std::unique_ptr<ProductAnalytics> analytics = std::make_unique<ProductAnalytics>(ProductAnalytics::Environment{
      executor, scheduler.clock(), settings, client, std::make_shared<MemoryKeychain>(), pairingKeychainService(),
      [] { return false; }, std::nullopt, std::nullopt});
  std::unique_ptr<apptest::FakeHostCoordinator> coordinator;
  std::unique_ptr<HostApplicationShell> shell;
};

TEST_F(HostApplicationShellTest, TheHostWindowOpensAtLaunchOnlyWhenTheCoordinatorAsks) {
  make().finishLaunching();
  apptest::processEvents();
  EXPECT_FALSE(shell->hostWindow());
  EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
  EXPECT_TRUE(client.events.empty());

  coordinator->showsWindowAtLaunch = true;
  make({{"token", "https://analytics.invalid", true}}).finishLaunching();
  apptest::processEvents();
  ASSERT_TRUE(shell->hostWindow());
  EXPECT_TRUE(shell->hostWindow()->isVisible());
  ASSERT_EQ(client.events.size(), 1u);
  EXPECT_EQ(std::get<std::string>(client.events.front().properties.at("trigger")), "launch");
}

TEST_F(HostApplicationShellTest, AFocusRequestReopensAClosedOrMinimisedWindow) {
  auto& app = make();
  app.reopen();
  apptest::processEvents();
  ASSERT_TRUE(app.hostWindow());
  EXPECT_TRUE(app.hostWindow()->isVisible());

  app.hostWindow()->showMinimized();
  app.reopen();
  apptest::processEvents();
  EXPECT_FALSE(app.hostWindow()->isMinimized());
  scheduler.advanceBy(0.5);

  app.hostWindow()->close();
  apptest::processEvents();
  EXPECT_FALSE(app.hostWindow());
  app.reopen();
  apptest::processEvents();
  ASSERT_TRUE(app.hostWindow());
  EXPECT_TRUE(app.hostWindow()->isVisible());
}

TEST_F(HostApplicationShellTest, CommandsWorkWithTheHostWindowClosed) {
  auto& app = make();
  app.runCommand(HostMenuCommand::pairDevice);
  apptest::processEvents();
  EXPECT_EQ(coordinator->calls.front(), "createPairingCode");
  ASSERT_TRUE(app.pairingWindow());
  EXPECT_TRUE(app.pairingWindow()->isVisible());
  EXPECT_EQ(app.pairingWindow()->size(), QSize(560, 340));

  app.runCommand(HostMenuCommand::findInLog);
  apptest::processEvents();
  ASSERT_TRUE(app.hostWindow());
  EXPECT_TRUE(app.hostWindow()->isVisible());
  EXPECT_EQ(app.hostWindow()->tabs()->currentIndex(), 3);
  EXPECT_EQ(settings.valueOf<std::string>(settings::selectedHostTab), "log");
}

}  // namespace
}  // namespace quillmere
