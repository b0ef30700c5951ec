#pragma once

// Product analytics of the shell: the start at launch (configuration, distinct id, properties)
// and the host check-in (at launch, at most once a UTC day from an hourly timer, and when the
// coordinator sees a permission change). Without a configured project token and host it stays off
// for the whole run: nothing is read, stored, set or sent. Main executor only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Clock.h"
#include "base/Executor.h"
#include "base/Uuid.h"
#include "host/HostCoordinator.h"
#include "platform/KeychainBackend.h"
#include "platform/SettingsStore.h"

namespace quillmere {

// Where the configuration comes from: the environment first, then what the build put in. A value
// counts only when it is not empty.
struct AnalyticsConfigurationSources {
  std::optional<std::string> environmentToken;
  std::optional<std::string> environmentHost;
  std::optional<std::string> builtInToken;
  std::optional<std::string> builtInHost;
};

inline constexpr const char* kAnalyticsTokenVariable = "QUILLMERE_ANALYTICS_TOKEN";
inline constexpr const char* kAnalyticsHostVariable = "QUILLMERE_ANALYTICS_HOST";

// Nothing unless both a token and a host are found.
std::optional<ProductAnalyticsClient::Configuration> analyticsConfiguration(
    const AnalyticsConfigurationSources& sources);
// The two variables of this process, over the given built-in values.
AnalyticsConfigurationSources analyticsConfigurationSources(std::optional<std::string> builtInToken,
                                                            std::optional<std::string> builtInHost);

// "2026-03-01": the date's day in UTC.
std::string isoDayString(Date date);

// The client every build ships: there is no analytics service to send to, so it ignores
// everything, as a client that is not set up does.
class NullAnalyticsClient final : public ProductAnalyticsClient {
 public:
  void setUp(const Configuration&) override {}
  void registerSuperProperties(const AnalyticsProperties&) override {}
  void identify(const std::string&) override {}
  void setPersonProperties(const AnalyticsProperties&) override {}
  void capture(const std::string&, const AnalyticsProperties&) override {}
};

class ProductAnalytics final : public HostCheckIn {
 public:
  static constexpr double kCheckInIntervalSeconds = 3600;

  struct Environment {
    Executor& mainExecutor;
    const Clock& clock;
    SettingsStore& settings;
    ProductAnalyticsClient& client;
    std::shared_ptr<KeychainBackend> keychain;
    std::string keychainService;
    // Whether the application starts at login (false from a development location).
    std::function<bool()> isLaunchAtLoginEnabled;
    std::optional<std::string> appVersion;  // "unknown" when absent
    std::optional<std::string> appBuild;
    UUIDSource makeUUID = {};  // empty: random UUIDs
  };

  explicit ProductAnalytics(Environment environment);
  ~ProductAnalytics() override;
  ProductAnalytics(const ProductAnalytics&) = delete;
  ProductAnalytics& operator=(const ProductAnalytics&) = delete;

  // Once, when the application has finished launching. Nothing happens without a configuration.
  void start(const std::optional<ProductAnalyticsClient::Configuration>& configuration);
  bool isOn() const { return isOn_; }

  void setStateProvider(StateProvider provider) override { provider_ = std::move(provider); }
  void performHostCheckIn(std::string_view trigger) override;
  std::optional<HostPermissionState> lastReportedPermissions() const override { return lastReportedPermissions_; }

 private:
  void scheduleDailyTest();
  void dailyTest();

  Environment env_;
  bool isOn_ = false;
  StateProvider provider_;
  std::optional<HostPermissionState> lastReportedPermissions_;
  TaskHandle timer_;
  std::shared_ptr<ProductAnalytics*> self_;
};

}  // namespace quillmere
