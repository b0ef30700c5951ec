#pragma once

// What the coordinator uses of the application shell: transient security alerts under the tray
// icon, the product-analytics client and the analytics check-in. HostModel reaches the shell only
// through these, all on the main executor.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/HostPermissionState.h"

namespace quillmere {

// A transient notice under the tray icon. The shell resolves the tint to its colours.
struct HostSecurityAlert {
  enum class Tint { accent, gray, green, orange };

  std::string title;
  std::string systemImage;  // a symbol name of the symbol catalog
  Tint tint = Tint::gray;

  bool operator==(const HostSecurityAlert&) const = default;
};

class HostSecurityAlertPresenter {
 public:
  virtual ~HostSecurityAlertPresenter() = default;
  // Appends the alert to the pending ones and shows the next one unless one is showing.
  virtual void enqueue(HostSecurityAlert alert) = 0;
};

using AnalyticsValue = std::variant<bool, std::int64_t, double, std::string>;
// In the order the event lists them.
using AnalyticsProperties = std::vector<std::pair<std::string, AnalyticsValue>>;

// The product-analytics client as the coordinator uses it: capture never fails for the caller,
// and nothing is sent while the shell has not configured an analytics host.
class ProductAnalyticsClient {
 public:
  virtual ~ProductAnalyticsClient() = default;
  virtual void capture(const std::string& event, const AnalyticsProperties& properties = {}) = 0;
};

// What the coordinator reports to the analytics check-in.
struct HostCheckInState {
  bool screenCaptureGranted = false;
  bool accessibilityGranted = false;
  std::int64_t pairedDeviceCount = 0;  // not revoked
  std::int64_t handoffPhoneCount = 0;

  bool operator==(const HostCheckInState&) const = default;
};

// The analytics check-in as the coordinator drives it.
class HostCheckIn {
 public:
  using StateProvider = std::function<std::optional<HostCheckInState>()>;

  virtual ~HostCheckIn() = default;
  // Replaces the provider installed before; the coordinator's holds it weakly and answers none
  // once it is gone.
  virtual void setStateProvider(StateProvider provider) = 0;
  // "launch", "daily" or "permissions_changed"; does nothing without a provider or an answer.
  virtual void performHostCheckIn(std::string_view trigger) = 0;
  // The grants of the last check-in; none before the first.
  virtual std::optional<HostPermissionState> lastReportedPermissions() const = 0;
};

// The shell's side, handed to HostModel at construction.
struct HostShellHooks {
  HostSecurityAlertPresenter& securityAlerts;
  ProductAnalyticsClient& analytics;
  HostCheckIn& checkIn;
};

}  // namespace quillmere
