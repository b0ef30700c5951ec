#pragma once

// The Connect tab without its widgets: the headline and availability line, the rows of the Status
// and Connection panels, the permission rows and the address list, all derived from the
// coordinator's published state at every snapshot; and what the permission buttons do.

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "app/PermissionExplanation.h"
#include "app/ReadinessRow.h"
#include "host/HostCoordinator.h"

namespace quillmere {

// One line of the Connection panel's address list.
struct ConnectionHintRowModel {
  std::string id;
  std::string systemImage;
  std::string label;
  std::string address;  // "host:port", exactly what the copy button copies
  std::string copyHelp;
  std::string copyAccessibilityLabel;

  bool operator==(const ConnectionHintRowModel&) const = default;
};
ConnectionHintRowModel connectionHintRow(const HostConnectionHint& hint);

struct PermissionRowModel {
  enum class Action { requestScreenRecording, openAccessibilityPane };

  std::string title;
  bool isGranted = false;
  std::string actionTitle;
  Action action = Action::requestScreenRecording;
  std::string systemImage;
  NamedColor color = NamedColor::orange;

  bool operator==(const PermissionRowModel&) const = default;
};
// `inputGranted`: input works although the accessibility grant is missing (no accessibility bus).
std::array<PermissionRowModel, 2> permissionRows(const HostPermissionState& permissions, bool inputGranted = false);

struct ConnectPaneSnapshot {
  std::string headline;
  std::string availability;
  bool showsPermissionSummary = false;
  std::array<PermissionRowModel, 2> permissionRows;
  ReadinessRow serviceRow;
  ReadinessRow devicesRow;
  ReadinessRow permissionsRow;
  ReadinessRow connectionServiceRow;
  // Under it while the service listens but is not announced on the local network (no Avahi).
  std::optional<ReadinessRow> discoveryRow;
  // Without other-network hints; empty shows noAddressesText.
  std::vector<ConnectionHintRowModel> addresses;

  bool operator==(const ConnectPaneSnapshot&) const = default;
};

inline constexpr const char* kNoAddressesText = "No network addresses are available right now.";

ConnectPaneSnapshot connectPaneSnapshot(const HostCoordinator& coordinator);

// The two permission buttons. Linux has no privacy panes and no permission prompt, so where the
// host would open a pane or ask the system it explains instead how the grant comes about.
class PermissionActions {
 public:
  struct Environment {
    HostCoordinator& coordinator;
    // May be null; then no analytics event is sent.
    ProductAnalyticsClient* analytics = nullptr;
    // Shows how the grant comes about on this desktop; `granted` as the press found it, and
    // whether input works all the same.
    std::function<void(PermissionPane pane, bool granted, bool inputGranted)> explain;
  };

  explicit PermissionActions(Environment environment) : env_(std::move(environment)) {}

  void perform(PermissionRowModel::Action action);

 private:
  Environment env_;
};

}  // namespace quillmere
