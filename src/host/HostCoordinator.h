#pragma once

// What the desktop application sees of the coordinator, and what the coordinator sees of the
// application. The application talks to HostModel only through HostCoordinator, so its windows can
// be driven by a test double; HostModel reaches the shell only through the three hooks at the end.
// Everything here is confined to the main executor.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/Image.h"
#include "host/DeveloperActivityState.h"
#include "host/HostEventLogStore.h"
#include "pairing/MacPairingManager.h"
#include "platform/Observation.h"
#include "protocol/HostConnectionHint.h"
#include "protocol/HostStateMessages.h"
#include "protocol/MirrorWindow.h"
#include "protocol/PairingRecords.h"
#include "streaming/FrameServerStatus.h"

namespace quillmere {

// The two grants the host needs.
struct HostPermissionState {
  bool screenCaptureGranted = false;
  bool accessibilityGranted = false;

  bool operator==(const HostPermissionState&) const = default;
};

// The stream as the window shows it. For starting and live the text is the selected window's
// title (its application's name when the title is empty); for failed it is the reason.
struct LiveStreamStatus {
  enum class Kind { idle, starting, live, failed };

  Kind kind = Kind::idle;
  std::string text;

  static LiveStreamStatus idle() { return {}; }
  static LiveStreamStatus starting(std::string text) { return {Kind::starting, std::move(text)}; }
  static LiveStreamStatus live(std::string text) { return {Kind::live, std::move(text)}; }
  static LiveStreamStatus failed(std::string text) { return {Kind::failed, std::move(text)}; }

  bool isRunning() const { return kind == Kind::starting || kind == Kind::live; }
  bool operator==(const LiveStreamStatus&) const = default;
};

class HostCoordinator {
 public:
  virtual ~HostCoordinator() = default;

  // Calls `onChange` on the main executor after the coordinator's published state changed; one
  // call may stand for several changes. The pairing manager and the event log announce their own
  // changes (MacPairingManager::addChangeObserver, HostEventLogStore::setChangeHandler).
  virtual Observation observeChanges(std::function<void()> onChange) = 0;

  // Published state.
  virtual const LiveStreamStatus& streamStatus() const = 0;
  virtual const FrameServerStatus& frameServerStatus() const = 0;
  // Discovery order.
  virtual const std::vector<MirrorWindow>& windows() const = 0;
  virtual std::optional<std::uint32_t> selectedWindowID() const = 0;
  virtual const HostPermissionState& permissions() const = 0;
  // Whether input reaches other programs (pointer, keys, text, resizing). The accessibility grant
  // holds input and reading their controls together; where only the reading is missing (no
  // accessibility bus), this still holds, and only menus and the focused text field go without.
  virtual bool isInputGranted() const = 0;
  // The latest preview of the running stream; none while no stream runs.
  virtual const std::optional<Image>& liveFrame() const = 0;
  // The room, in pixels, the host window has for the preview: later previews are made to fit it,
  // and 640 by 640 pixels, so that the window draws them without scaling. Until the first call
  // they fit 640 by 640. No room (a width or height of 0) says the preview is not shown (the
  // window is hidden or minimised): no picture is made for it until room is told again.
  virtual void setLivePreviewRoom(std::int32_t width, std::int32_t height) = 0;
  // In the coordinator's order; empty while the stream server is failed or offline.
  virtual const std::vector<HostConnectionHint>& connectionHints() const = 0;
  // The endpoint text ("host:port") chosen to lead the pairing code; none means Automatic.
  virtual const std::optional<std::string>& pairingEndpointSelection() const = 0;
  virtual const DeveloperActivityState& developerActivity() const = 0;
  virtual const RemoteHostSessionStatusMessage& hostSessionStatus() const = 0;
  // Why the away-handoff hot key is not registered; none when it is, or when handoff is off.
  virtual const std::optional<std::string>& handoffHotKeyProblem() const = 0;
  // The ids of the paired devices that have a push registration stored.
  virtual const std::set<std::string>& handoffRegisteredPairIDs() const = 0;
  // Whether the stream service is announced on the local network, where phones discover it: false
  // after an announcement failed, until one holds. Phones connect by address either way.
  virtual bool isAnnouncedOnLocalNetwork() const = 0;

  // Decided once at start: no paired device is left that is not revoked, or this is the first
  // launch. Always false for the inert model of a second copy.
  virtual bool showsHostWindowAtLaunch() const = 0;

  virtual MacPairingManager& pairingManager() = 0;
  virtual HostEventLogStore& eventLog() = 0;

  // Operations of the windows; none reports a failure.

  // A new pairing offer (valid 120 s) from the refreshed hints, leading with the pairing order;
  // clears pairingEndpointSelection.
  virtual void createPairingCode() = 0;
  // Re-reads the permissions and the connection hints; refreshes the window list while a client
  // is connected.
  virtual void refresh() = 0;
  virtual void refreshPermissions() = 0;
  // Answers a waiting phone "Pairing was cancelled on the Mac.", then clears the offer, its image,
  // the status message and the pending request.
  virtual void cancelPairing() = 0;
  // Both decide the waiting request numbered `requestNumber` (PendingPairingRequest::number), the
  // one whose card the user saw; when another request waits now, nothing is decided and a warning
  // is logged.
  // True only when the pairing was stored and the answer went to the waiting phone. The held
  // connection is checked first: without one nothing is stored, the pending request is cleared
  // and a warning is logged, and the answer is false.
  virtual bool approvePendingPairing(std::uint64_t requestNumber) = 0;
  // The offer stays, so the same code shows again.
  virtual void rejectPendingPairing(std::uint64_t requestNumber) = 0;
  // The endpoint text chosen in the address menu, none for Automatic. A choice equal to the
  // stored one does nothing.
  virtual void pairingEndpointSelectionChanged(const std::optional<std::string>& endpoint) = 0;
  // Revokes the pairing (the entry stays stored, marked revoked), drops its push registration and
  // disconnects the device.
  virtual void removePairedDevice(const PairedDevice& device) = 0;
  // The icon of the application that owns the selected window; none when there is none, or until
  // it has been read off the main thread (the coordinator announces a change when it arrives).
  virtual std::optional<Image> selectedApplicationIcon() const = 0;
};

// The hints a pairing code may carry: every hint but those into other networks, in their order.
inline std::vector<HostConnectionHint> excludingOtherNetworkHints(const std::vector<HostConnectionHint>& hints) {
  std::vector<HostConnectionHint> kept;
  for (const auto& hint : hints) {
    if (hint.kind != HostConnectionHint::Kind::otherNetwork) kept.push_back(hint);
  }
  return kept;
}

// The pairing order: local-network hints, then Tailscale, then the host name, then other networks,
// each group in the order given.
inline std::vector<HostConnectionHint> sortConnectionHints(std::vector<HostConnectionHint> hints) {
  auto rank = [](HostConnectionHint::Kind kind) {
    switch (kind) {
      case HostConnectionHint::Kind::localNetwork:
        return 0;
      case HostConnectionHint::Kind::tailscale:
        return 1;
      case HostConnectionHint::Kind::hostname:
        return 2;
      case HostConnectionHint::Kind::otherNetwork:
        return 3;
    }
    return 3;
  };
  std::stable_sort(hints.begin(), hints.end(), [&](const HostConnectionHint& a, const HostConnectionHint& b) {
    return rank(a.kind) < rank(b.kind);
  });
  return hints;
}

// "host:port", the text an endpoint hint and the address menu use.
inline std::string endpointText(const HostConnectionHint& hint) { return hint.host + ":" + std::to_string(hint.port); }

// Hooks into the application shell.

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
// An event's properties in the order they were given: that order is part of what is recorded.
// Setting a name that is already there replaces its value in place.
class AnalyticsProperties {
 public:
  using Entry = std::pair<std::string, AnalyticsValue>;

  AnalyticsProperties() = default;
  AnalyticsProperties(std::initializer_list<Entry> entries) {
    for (const auto& entry : entries) emplace(entry.first, entry.second);
  }

  void emplace(std::string name, AnalyticsValue value) {
    for (auto& entry : entries_) {
      if (entry.first == name) {
        entry.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::move(name), std::move(value));
  }
  // Throws std::out_of_range when there is no such property.
  const AnalyticsValue& at(std::string_view name) const {
    for (const auto& entry : entries_) {
      if (entry.first == name) return entry.second;
    }
    throw std::out_of_range("no analytics property named " + std::string(name));
  }

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  bool operator==(const AnalyticsProperties&) const = default;

 private:
  std::vector<Entry> entries_;
};

// The product-analytics client. Every call is ignored until setUp; the shell sets it up at launch
// only when a project token and a host are configured.
class ProductAnalyticsClient {
 public:
  struct Configuration {
    std::string projectToken;
    std::string host;
    bool capturesApplicationLifecycleEvents = true;

    bool operator==(const Configuration&) const = default;
  };

  virtual ~ProductAnalyticsClient() = default;
  virtual void setUp(const Configuration& configuration) = 0;
  virtual void registerSuperProperties(const AnalyticsProperties& properties) = 0;
  virtual void identify(const std::string& distinctID) = 0;
  virtual void setPersonProperties(const AnalyticsProperties& properties) = 0;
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
  // Installed once by the coordinator with its services on; the provider holds the coordinator
  // weakly and answers none once it is gone.
  virtual void setStateProvider(StateProvider provider) = 0;
  // "launch", "daily" or "permissions_changed"; does nothing without a provider or an answer.
  virtual void performHostCheckIn(std::string_view trigger) = 0;
  // The grants of the last check-in; none before the first. The coordinator checks in with
  // "permissions_changed" when a new reading differs from these.
  virtual std::optional<HostPermissionState> lastReportedPermissions() const = 0;
};

// The shell's side, handed to HostModel at construction.
struct HostShellHooks {
  HostSecurityAlertPresenter& securityAlerts;
  ProductAnalyticsClient& analytics;
  HostCheckIn& checkIn;
};

}  // namespace quillmere
