/*
 * Chooses the analytics configuration, starts the client with it and reports the host's state
 * through check-ins. start() sets up and identifies the client, tries a first check-in and arms an
 * hourly timer. Each check-in that finds a state stores its UTC day in the settings, and the timer
 * compares that day with today's to decide whether another is due. The state provider must be set
 * before start() for the launch check-in to be sent.
 */
#include "app/ProductAnalytics.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "host/HostSettings.h"
#include "pairing/AnalyticsIdentityStore.h"

namespace quillmere {

namespace {

std::optional<std::string> nonEmpty(const std::optional<std::string>& value) {
  if (value && !value->empty()) return value;
  return std::nullopt;
}

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Token and host are chosen separately, so an environment token can go with a built-in host. An
// empty variable counts as unset and falls back to the built-in value.
std::optional<ProductAnalyticsClient::Configuration> analyticsConfiguration(
    const AnalyticsConfigurationSources& sources) {
  auto token = nonEmpty(sources.environmentToken);
  if (!token) token = nonEmpty(sources.builtInToken);
  auto host = nonEmpty(sources.environmentHost);
  if (!host) host = nonEmpty(sources.builtInHost);
  if (!token || !host) return std::nullopt;
  return ProductAnalyticsClient::Configuration{*token, *host, true};
}

AnalyticsConfigurationSources analyticsConfigurationSources(std::optional<std::string> builtInToken,
                                                            std::optional<std::string> builtInHost) {
  return {environmentValue(kAnalyticsTokenVariable), environmentValue(kAnalyticsHostVariable), std::move(builtInToken),
          std::move(builtInHost)};
}

std::string isoDayString(Date date) {
  // floor, not the cast's truncation, keeps times before 1970 on their own day: -0.5 becomes -1,
  // which is 1969-12-31, where truncation would give 1970-01-01.
  auto seconds = static_cast<std::time_t>(std::floor(date.secondsSince1970));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return fmt::format("{:04}-{:02}-{:02}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
}

ProductAnalytics::ProductAnalytics(Environment environment)
    : env_(std::move(environment)), self_(std::make_shared<ProductAnalytics*>(this)) {}

ProductAnalytics::~ProductAnalytics() { timer_.cancel(); }

// A call without a configuration leaves analytics off, so a later one can still start it; once on,
// further calls do nothing.
void ProductAnalytics::start(const std::optional<ProductAnalyticsClient::Configuration>& configuration) {
  if (!configuration || isOn_) return;
  // Must come before the check-in below, which returns at once while this is false.
  isOn_ = true;
  env_.client.setUp(*configuration);
  env_.client.registerSuperProperties({{"app", std::string("mac_host")}, {"build_config", std::string("release")}});

  auto store = AnalyticsIdentityStore::make(env_.keychain, env_.keychainService);
  env_.client.identify(store.loadOrCreate(env_.makeUUID).id);
  env_.client.setPersonProperties({{"current_app_version", env_.appVersion.value_or("unknown")},
                                   {"current_app_build", env_.appBuild.value_or("unknown")}});

  performHostCheckIn("launch");
  scheduleDailyTest();
}

void ProductAnalytics::scheduleDailyTest() {
  timer_.cancel();
  // The task holds only a weak reference, so one that runs after this object is gone finds nothing
  // to lock and stops the chain.
  std::weak_ptr<ProductAnalytics*> weak = self_;
  timer_ = env_.mainExecutor.postAfter(kCheckInIntervalSeconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    (*self)->scheduleDailyTest();
    (*self)->dailyTest();
  });
}

// Any check-in counts for the day, whatever its trigger. After one at 23:30 UTC the next hourly
// test falls on a new day and sends. If the launch check-in found no state, no day was stored, and
// this tries again each hour.
void ProductAnalytics::dailyTest() {
  auto last = env_.settings.valueOf<std::string>(settings::analyticsLastCheckInDay);
  if (!last || *last != isoDayString(env_.clock.now())) performHostCheckIn("daily");
}

void ProductAnalytics::performHostCheckIn(std::string_view trigger) {
  if (!isOn_ || !provider_) return;
  auto state = provider_();
  if (!state) return;
  // Recorded only once a state is at hand, so a check-in that returned early changes neither the
  // reported permissions nor the stored day.
  lastReportedPermissions_ = HostPermissionState{state->screenCaptureGranted, state->accessibilityGranted};
  env_.settings.setValue(settings::analyticsLastCheckInDay, isoDayString(env_.clock.now()));

  const SettingsStore& stored = env_.settings;
  AnalyticsProperties properties{
      {"screen_recording_granted", state->screenCaptureGranted},
      {"accessibility_granted", state->accessibilityGranted},
      {"paired_device_count", state->pairedDeviceCount},
      {"handoff_phone_count", state->handoffPhoneCount},
      {"launch_at_login", env_.isLaunchAtLoginEnabled ? env_.isLaunchAtLoginEnabled() : false},
      {"allow_remote_unlock", settings::isRemoteUnlockAllowed(stored)},
      {"prevent_mac_sleep", settings::preventsMacSleep(stored)},
      {"away_handoff_enabled", settings::isAwayHandoffEnabled(stored)},
      {"show_desktop_wallpaper", settings::isDesktopWallpaperShown(stored)},
      {"show_in_menu_bar", settings::isMenuBarIconShown(stored)},
      {"show_in_dock", settings::showsInDock(stored)},
  };
  env_.client.setPersonProperties(properties);
  // Added after the person properties are set, so the trigger belongs to the event alone.
  properties.emplace("trigger", std::string(trigger));
  env_.client.capture("host_checked_in", properties);
}

}  // namespace quillmere
