/*
 * Runs ProductAnalytics against a recording client, an in-memory keychain and settings store, and
 * a virtual scheduler, so that days of check-ins pass without waiting. make() builds an instance
 * over the fixture's stores, start() gives it a configuration or none, and the tests then move the
 * clock and read what the client, the settings and the keychain received. Because the stores
 * belong to the fixture, a second make() acts as a later launch on the same machine.
 */
#include "app/ProductAnalytics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/RecordingAnalyticsClient.h"
#include "base/Uuid.h"
#include "base/VirtualScheduler.h"
#include "host/HostSettings.h"
#include "pairing/AnalyticsIdentityStore.h"
#include "pairing/PairingKeychainStore.h"
#include "platform/sim/MemoryKeychain.h"
#include "platform/sim/MemorySettingsStore.h"

namespace quillmere {
namespace {

using apptest::RecordingAnalyticsClient;

// The .invalid domain is reserved and never resolves, so this address cannot reach a server.
const ProductAnalyticsClient::Configuration kConfiguration{"token", "https://analytics.invalid", true};

class ProductAnalyticsTest : public ::testing::Test {
 protected:
  // A derived fixture may pick another hour; the default is 2025-01-01 00:00 UTC.
  explicit ProductAnalyticsTest(Date start = Date{1735689600.0}) : scheduler(start) {}

  // The lambdas read the fixture's fields when they are called, so a test can change state or
  // launchAtLogin after make(), and the result must not outlive the fixture. The empty appBuild is
  // what the identity test expects to see reported as "unknown".
  std::unique_ptr<ProductAnalytics> make() {
    auto analytics = std::make_unique<ProductAnalytics>(
        ProductAnalytics::Environment{.mainExecutor = *scheduler.mainQueue(),
                                      .clock = scheduler.clock(),
                                      .settings = settings,
                                      .client = client,
                                      .keychain = keychain,
                                      .keychainService = pairingKeychainService(),
                                      .isLaunchAtLoginEnabled = [this] { return launchAtLogin; },
                                      .appVersion = std::string("1.4"),
                                      .appBuild = std::nullopt});
    // Must be set before start(), which checks in at once: without an answer from the provider
    // that check-in records nothing.
    analytics->setStateProvider([this] { return state; });
    return analytics;
  }
  // Opens a separate store over the same keychain and service, so it sees what was persisted and
  // not what an instance remembers.
  std::optional<AnalyticsIdentity> storedIdentity() const {
    return AnalyticsIdentityStore::make(keychain, pairingKeychainService()).store.loadItem().value();
  }
  // Also fails the calling test if an event has a name other than host_checked_in; std::get throws
  // if a trigger is not a string.
  std::vector<std::string> triggers() const {
    std::vector<std::string> found;
    for (const auto& event : client.events) {
      EXPECT_EQ(event.name, "host_checked_in");
      found.push_back(std::get<std::string>(event.properties.at("trigger")));
    }
    return found;
  }

  // Comes first because members are initialised in order and the settings store takes its main
  // queue.
  VirtualScheduler scheduler;
  MemorySettingsStore settings{scheduler.mainQueue()};
  RecordingAnalyticsClient client;
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  bool launchAtLogin = true;
  // Each pair holds two different values, so a mix-up of the permissions or of the counts shows in
  // the expected properties.
  std::optional<HostCheckInState> state = HostCheckInState{true, false, 2, 1};
};

TEST(AnalyticsConfigurationTest, NeedsBothATokenAndAHostEachFromTheEnvironmentFirst) {
  using Sources = AnalyticsConfigurationSources;
  EXPECT_FALSE(analyticsConfiguration(Sources{}));
  EXPECT_FALSE(analyticsConfiguration(Sources{"t", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(analyticsConfiguration(Sources{"", "", "", ""}));
  // Each field falls back by itself: the token comes from the environment, while the empty
  // environment host counts as missing and gives way to the built one.
  auto mixed = analyticsConfiguration(Sources{"env-token", "", "built-token", "built-host"});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->projectToken, "env-token");
  EXPECT_EQ(mixed->host, "built-host");
  EXPECT_TRUE(mixed->capturesApplicationLifecycleEvents);
}

TEST_F(ProductAnalyticsTest, WithoutAConfigurationNothingIsReadStoredOrSentAllRun) {
  auto analytics = make();
  analytics->start(std::nullopt);
  analytics->performHostCheckIn("permissions_changed");
  // Three days would bring several daily check-ins if a timer had been started.
  scheduler.advanceBy(3 * 86400);
  EXPECT_FALSE(analytics->isOn());
  EXPECT_EQ(client.callCount(), 0u);
  // Loads count too: without a configuration the stored identity is not even looked up.
  EXPECT_EQ(keychain->loadCount() + keychain->saveCount(), 0);
  EXPECT_FALSE(settings.value(settings::analyticsLastCheckInDay).has_value());
  EXPECT_FALSE(analytics->lastReportedPermissions().has_value());
  EXPECT_EQ(scheduler.pendingTaskCount(), 0u);
}

TEST_F(ProductAnalyticsTest, FirstStartStoresAnIdentityThatLaterStartsReuse) {
  // The temporary is destroyed at the end of the statement, so only the keychain can carry the
  // identity over to the second start.
  make()->start(kConfiguration);
  auto stored = storedIdentity();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(isUUIDString(stored->id));
  ASSERT_EQ(client.identities, std::vector<std::string>{stored->id});

  make()->start(kConfiguration);
  EXPECT_EQ(client.identities, (std::vector<std::string>{stored->id, stored->id}));
  EXPECT_EQ(client.setUps, (std::vector<ProductAnalyticsClient::Configuration>{kConfiguration, kConfiguration}));
  EXPECT_EQ(client.superProperties,
            (AnalyticsProperties{{"app", std::string("mac_host")}, {"build_config", std::string("release")}}));
  // The first entry comes from the identification at start; the check-in adds its own set after
  // it.
  EXPECT_EQ(client.personProperties.front(), (AnalyticsProperties{{"current_app_version", std::string("1.4")},
                                                                  {"current_app_build", std::string("unknown")}}));
}

TEST_F(ProductAnalyticsTest, EveryLaunchChecksInWithTheStateAndTheSettings) {
  // The stored day is the scheduler's current day, so no daily check-in is due, and the launch
  // check-in must come all the same.
  settings.setValue(settings::analyticsLastCheckInDay, std::string("2025-01-01"));
  settings.setValue(settings::allowRemoteUnlock, false);
  // A string where a switch is expected: the check-in below still reports true, so the stored text
  // is not taken as "off".
  settings.setValue(settings::showInMenuBar, std::string("off"));
  auto analytics = make();
  analytics->start(kConfiguration);

  ASSERT_EQ(triggers(), std::vector<std::string>{"launch"});
  AnalyticsProperties expected{
      {"screen_recording_granted", true},
      {"accessibility_granted", false},
      {"paired_device_count", std::int64_t{2}},
      {"handoff_phone_count", std::int64_t{1}},
      {"launch_at_login", true},
      {"allow_remote_unlock", false},
      {"prevent_mac_sleep", true},
      {"away_handoff_enabled", true},
      {"show_desktop_wallpaper", true},
      {"show_in_menu_bar", true},
      {"show_in_dock", false},
  };
  EXPECT_EQ(client.personProperties.back(), expected);
  // Only the event carries the trigger, so it joins the expected set after the person properties
  // are compared.
  expected.emplace("trigger", std::string("launch"));
  EXPECT_EQ(client.events.front().properties, expected);
  EXPECT_EQ(analytics->lastReportedPermissions(), (HostPermissionState{true, false}));
}

TEST_F(ProductAnalyticsTest, WithoutAProviderAnswerTheCheckInStoresNothing) {
  state.reset();
  auto analytics = make();
  analytics->start(kConfiguration);
  EXPECT_TRUE(client.events.empty());
  // The day stays unset together with the event, so an unanswered check-in does not count as
  // today's.
  EXPECT_FALSE(settings.value(settings::analyticsLastCheckInDay).has_value());
  EXPECT_FALSE(analytics->lastReportedPermissions().has_value());
}

class ProductAnalyticsEveningTest : public ProductAnalyticsTest {
 protected:
  // 2025-03-01, 17:00 in New York, 22:00 UTC.
  ProductAnalyticsEveningTest() : ProductAnalyticsTest(Date{1740866400.0}) {}
};

TEST_F(ProductAnalyticsEveningTest, TheHourlyTestChecksInOncePerUTCDay) {
  EXPECT_EQ(isoDayString(Date{1740866400.0}), "2025-03-01");
  // 23:30 in New York on March 1 is already March 2 in UTC.
  EXPECT_EQ(isoDayString(Date{1740889800.0}), "2025-03-02");

  auto analytics = make();
  analytics->start(kConfiguration);
  EXPECT_EQ(settings.valueOf<std::string>(settings::analyticsLastCheckInDay), "2025-03-01");
  // The launch already stored March 1, so the hourly test at 23:00 finds nothing due.
  scheduler.advanceBy(3600);  // 23:00 UTC
  EXPECT_EQ(triggers(), std::vector<std::string>{"launch"});
  scheduler.advanceBy(3600);  // 00:00 UTC, March 2
  EXPECT_EQ(triggers(), (std::vector<std::string>{"launch", "daily"}));
  EXPECT_EQ(settings.valueOf<std::string>(settings::analyticsLastCheckInDay), "2025-03-02");
  // Reaches 23:00 on March 2, still the stored day; the next hour begins March 3 and brings the
  // second daily check-in.
  scheduler.advanceBy(23 * 3600);
  EXPECT_EQ(triggers(), (std::vector<std::string>{"launch", "daily"}));
  scheduler.advanceBy(3600);
  EXPECT_EQ(triggers(), (std::vector<std::string>{"launch", "daily", "daily"}));

  // A check-in asked for by name is not held to one a day: March 3 already has its daily one.
  analytics->performHostCheckIn("permissions_changed");
  EXPECT_EQ(triggers().back(), "permissions_changed");
  analytics.reset();
  scheduler.advanceBy(2 * 86400);
  // The four are launch, two daily ones and permissions_changed. Two more days would add to them
  // if the hourly timer outlived the object.
  EXPECT_EQ(triggers().size(), 4u);
}

}  // namespace
}  // namespace quillmere
