/*
 * Checks the texts, symbols and colours the connect pane shows for different host states, and what
 * its permission buttons do. The tests write fields of a fake coordinator, have a snapshot
 * computed from it and compare the rows, so a change shows only in a snapshot taken after it.
 * Where several states hold at once they fix which one wins the headline: needed setup comes
 * before connected clients, and those before the ready text. The button tests go the other way,
 * through PermissionActions, and read back the events, explanations and coordinator calls it
 * caused.
 */
#include "app/ConnectPaneModel.h"

#include <gtest/gtest.h>

#include "app/FakeCoordinatorTest.h"
#include "app/RecordingAnalyticsClient.h"

namespace quillmere {
namespace {

using Kind = HostConnectionHint::Kind;
using Row = ReadinessRow;

class ConnectPaneModelTest : public apptest::FakeCoordinatorTest {
 protected:
  // The baseline is a host with nothing to report: both permissions granted, listening, no
  // clients. Each test changes only the fields it is about, so a new default here shifts the
  // expectations of the tests that rely on it.
  ConnectPaneModelTest() {
    coordinator->permissionsValue = {true, true};
    coordinator->frameServerStatusValue = FrameServerStatus::online(58224, {});
  }
  // Computed afresh on each call, so tests set the coordinator's fields first and call this again
  // after every change.
  ConnectPaneSnapshot snapshot() { return connectPaneSnapshot(*coordinator); }
};

// The port in this text and in the next row is the one the fixture's constructor puts into the
// status; the three have to change together.
const Row kReadyService{"Available", "Listening on port 58224.", "antenna.radiowaves.left.and.right",
                        NamedColor::green};
// The same listening state is worded twice, once for the service row and once for the connection
// service row; symbol and colour agree.
const Row kReadyConnection{"Service Ready", "Paired devices can connect to this computer on port 58224.",
                           "antenna.radiowaves.left.and.right", NamedColor::green};
// Also expected when the server has failed, since that status carries no clients to list.
const Row kNoDevice{"No Device Connected", "Open Quillmere on a paired device to connect.", "iphone.slash",
                    NamedColor::secondary};
const Row kPermissionsAllowed{"Permissions Allowed", "Screen Recording and Accessibility are ready.",
                              "checkmark.shield.fill", NamedColor::green};

TEST_F(ConnectPaneModelTest, ReadyWithoutClients) {
  auto shown = snapshot();
  EXPECT_EQ(shown.headline, "Ready for Devices");
  EXPECT_EQ(shown.availability, "Open Quillmere on a paired device to choose an app from this computer.");
  EXPECT_FALSE(shown.showsPermissionSummary);
  EXPECT_EQ(shown.serviceRow, kReadyService);
  EXPECT_EQ(shown.devicesRow, kNoDevice);
  EXPECT_EQ(shown.permissionsRow, kPermissionsAllowed);
  EXPECT_EQ(shown.connectionServiceRow, kReadyConnection);
  EXPECT_FALSE(shown.discoveryRow);
}

// Listening but not announced (Avahi is not running): still ready, and it says what phones can do.
TEST_F(ConnectPaneModelTest, ReadyButNotDiscoverableOnTheLocalNetwork) {
  // The missing announcement adds a row of its own and leaves both service rows green, because
  // connecting by address still works.
  coordinator->announcedOnLocalNetwork = false;
  auto shown = snapshot();
  EXPECT_EQ(shown.serviceRow, kReadyService);
  EXPECT_EQ(shown.connectionServiceRow, kReadyConnection);
  EXPECT_EQ(shown.discoveryRow, (Row{"Not Discoverable",
                                     "Phones on the local network cannot discover this computer; they still connect "
                                     "by address and QR code.",
                                     "info.circle", NamedColor::orange}));
  // Nothing to say while the service is not listening at all.
  coordinator->frameServerStatusValue = FrameServerStatus::offline();
  // The announcement flag is still false here, so it is the offline status alone that removes the
  // row.
  EXPECT_FALSE(snapshot().discoveryRow);
}

// One client is named in the headline, while several are counted: three give "3 Devices
// Connected". The devices row counts in its title in both cases and puts the names in its detail,
// joined by commas in the order of the status's client list.
TEST_F(ConnectPaneModelTest, HeadlineAndDevicesRowCountTheSameClients) {
  struct Case {
    std::vector<ConnectedFrameClient> clients;
    const char* headline;
    Row devices;
  } cases[] = {
      {{client("Ada's iPhone")},
       "Ada's iPhone Connected",
       {"1 Device Connected", "Ada's iPhone", "iphone.radiowaves.left.and.right", NamedColor::green}},
      {{client("Ada's iPhone"), client("Bo's iPad", "ipad"), client("Cy")},
       "3 Devices Connected",
       {"3 Devices Connected", "Ada's iPhone, Bo's iPad, Cy", "iphone.radiowaves.left.and.right", NamedColor::green}},
  };
  for (const auto& c : cases) {
    coordinator->frameServerStatusValue = FrameServerStatus::online(58224, c.clients);
    auto shown = snapshot();
    EXPECT_EQ(shown.headline, c.headline);
    EXPECT_EQ(shown.devicesRow, c.devices);
  }
}

// The failure message appears word for word as the detail of both rows, whereas offline has a
// fixed text. The colours differ too: a failure is orange because it wants attention, offline is
// merely secondary.
TEST_F(ConnectPaneModelTest, AFailedOrOfflineServerShowsInBothServiceRowsAndCountsNoClients) {
  coordinator->frameServerStatusValue = FrameServerStatus::failed("The port 58224 is in use.");
  auto failed = snapshot();
  // With the permissions granted and no clients to count, the headline keeps its ready text; the
  // failure is told by the service rows only.
  EXPECT_EQ(failed.headline, "Ready for Devices");
  EXPECT_EQ(failed.serviceRow,
            (Row{"Needs Attention", "The port 58224 is in use.", "exclamationmark.triangle.fill", NamedColor::orange}));
  EXPECT_EQ(failed.connectionServiceRow,
            (Row{"Service Issue", "The port 58224 is in use.", "exclamationmark.triangle.fill", NamedColor::orange}));
  EXPECT_EQ(failed.devicesRow, kNoDevice);

  coordinator->frameServerStatusValue = FrameServerStatus::offline();
  auto offline = snapshot();
  EXPECT_EQ(offline.serviceRow, (Row{"Not Available", "The stream service is not running.",
                                     "antenna.radiowaves.left.and.right.slash", NamedColor::secondary}));
  EXPECT_EQ(offline.connectionServiceRow, (Row{"Service Offline", "The stream service is not running.",
                                               "antenna.radiowaves.left.and.right.slash", NamedColor::secondary}));
}

// A client stays connected throughout, which shows that "Setup Needed" takes the headline from
// "Ada's iPhone Connected".
TEST_F(ConnectPaneModelTest, MissingPermissionsComeFirst) {
  coordinator->frameServerStatusValue = FrameServerStatus::online(58224, {client("Ada's iPhone")});
  // The first flag of the permissions is screen capture and the second accessibility, so {true,
  // false} asks for accessibility only. The screen recording button reads "Allow" until that grant
  // exists and "Open" afterwards.
  struct Case {
    HostPermissionState permissions;
    const char* detail;
    const char* screenAction;
  } cases[] = {
      {{true, false}, "Accessibility is needed for input.", "Open"},
      {{false, true}, "Screen Recording is needed.", "Allow"},
      {{false, false}, "Screen Recording and Accessibility are needed.", "Allow"},
  };
  for (const auto& c : cases) {
    coordinator->permissionsValue = c.permissions;
    auto shown = snapshot();
    EXPECT_EQ(shown.headline, "Setup Needed");
    EXPECT_TRUE(shown.showsPermissionSummary);
    EXPECT_EQ(shown.permissionsRow,
              (Row{"Permissions Needed", c.detail, "exclamationmark.shield.fill", NamedColor::orange}));
    // The binding relies on exactly two rows in this order, screen recording first; a third row
    // would stop it from compiling.
    const auto& [screen, accessibility] = shown.permissionRows;
    EXPECT_EQ(screen.title, "Screen Recording");
    EXPECT_EQ(screen.actionTitle, c.screenAction);
    EXPECT_EQ(screen.systemImage,
              c.permissions.screenCaptureGranted ? "checkmark.circle.fill" : "exclamationmark.circle");
    EXPECT_EQ(screen.color, c.permissions.screenCaptureGranted ? NamedColor::green : NamedColor::orange);
    EXPECT_EQ(accessibility.title, "Accessibility");
    // Unlike the screen recording button, this one reads "Open" whether or not the permission is
    // granted.
    EXPECT_EQ(accessibility.actionTitle, "Open");
    EXPECT_EQ(accessibility.isGranted, c.permissions.accessibilityGranted);
  }
}

// Without an accessibility bus a phone still streams, taps, types and resizes: no "Setup Needed",
// and the rows say what works and what needs the bus; its explanation says the same.
TEST_F(ConnectPaneModelTest, WithoutTheAccessibilityBusOnlyMenusAndTextFieldsAreMissing) {
  // These are the permissions of the first case in the test above, which gave "Setup Needed". Only
  // the input grant set below differs, and it is enough to let the client's name back into the
  // headline.
  coordinator->frameServerStatusValue = FrameServerStatus::online(58224, {client("Ada's iPhone")});
  coordinator->permissionsValue = {true, false};
  coordinator->inputGrantedValue = true;
  auto shown = snapshot();
  EXPECT_EQ(shown.headline, "Ada's iPhone Connected");
  EXPECT_EQ(shown.permissionsRow,
            (Row{"Menus Need the Accessibility Bus",
                 "Streaming, taps, typing and resizing work. The phone's menus and text-field reading need the "
                 "accessibility bus.",
                 "info.circle", NamedColor::orange}));
  // The summary stays visible although the headline no longer asks for setup, so the missing bus
  // can still be looked up.
  EXPECT_TRUE(shown.showsPermissionSummary);
  EXPECT_EQ(shown.permissionRows[1].title, "Accessibility bus: menus and text fields");
  EXPECT_FALSE(shown.permissionRows[1].isGranted);

  // Optional, so that a callback that never ran fails the comparison below instead of passing for
  // a plain false.
  std::optional<bool> explainedWithInput;
  PermissionActions actions(
      {*coordinator, nullptr, [&](PermissionPane, bool, bool inputGranted) { explainedWithInput = inputGranted; }});
  actions.perform(PermissionRowModel::Action::openAccessibilityPane);
  EXPECT_EQ(explainedWithInput, true);

  // No input at all is setup still needed.
  coordinator->inputGrantedValue = false;
  EXPECT_EQ(snapshot().headline, "Setup Needed");
}

// The line uses the window's application name, "Editor", not the title "notes.txt" that the stream
// status carries. It needs both a starting or live stream and a selected id found in the window
// list: id 8 is not listed, so even a live stream falls back to the general text.
TEST_F(ConnectPaneModelTest, TheAvailabilityLineNamesTheMirroredApplication) {
  coordinator->windowsValue = {window(7, "Editor", "notes.txt")};
  coordinator->selectedWindowIDValue = 7;
  struct Case {
    LiveStreamStatus stream;
    std::optional<std::uint32_t> selected;
    const char* line;
  } cases[] = {
      {LiveStreamStatus::starting("notes.txt"), 7, "Editor is available on connected devices."},
      {LiveStreamStatus::live("notes.txt"), 7, "Editor is available on connected devices."},
      {LiveStreamStatus::live("notes.txt"), 8,
       "Open Quillmere on a paired device to choose an app from this computer."},
      {LiveStreamStatus::idle(), 7, "Open Quillmere on a paired device to choose an app from this computer."},
      {LiveStreamStatus::failed("Capture failed."), 7,
       "Open Quillmere on a paired device to choose an app from this computer."},
  };
  for (const auto& c : cases) {
    coordinator->streamStatusValue = c.stream;
    coordinator->selectedWindowIDValue = c.selected;
    EXPECT_EQ(snapshot().availability, c.line);
  }
}

// Every hint gets port 58224, which therefore ends the row ids and addresses expected below. The
// interface's name and display name are separate and optional because labels depend on which of
// them are present.
HostConnectionHint hint(Kind kind, std::string host, std::optional<std::string> interfaceName = std::nullopt,
                        std::optional<std::string> interfaceDisplayName = std::nullopt) {
  return {kind, std::move(host), 58224, std::move(interfaceName), std::move(interfaceDisplayName)};
}

TEST_F(ConnectPaneModelTest, AddressRowsLeaveOutOtherNetworks) {
  coordinator->hints = {hint(Kind::otherNetwork, "10.8.0.2", "tun0"),
                        hint(Kind::localNetwork, "192.168.1.20", "wlan0", "Wi-Fi"),
                        hint(Kind::tailscale, "100.64.0.7", "tailscale0"),
                        hint(Kind::hostname, "studio.local", "eth0", "Ethernet")};
  auto rows = snapshot().addresses;
  // An assertion that ends the test, since the lines below index the rows and would read past the
  // end of a shorter list.
  ASSERT_EQ(rows.size(), 3u);
  // The id joins kind, host and port. The label puts the interface name in brackets after a
  // display name that differs from it, giving "Wi-Fi (wlan0)".
  EXPECT_EQ(rows[0],
            (ConnectionHintRowModel{"localNetwork-192.168.1.20-58224", "wifi", "Wi-Fi (wlan0)", "192.168.1.20:58224",
                                    "Copy 192.168.1.20:58224", "Copy address 192.168.1.20:58224"}));
  EXPECT_EQ(rows[1].label, "Tailscale");
  EXPECT_EQ(rows[1].systemImage, "point.3.connected.trianglepath.dotted");
  EXPECT_EQ(rows[2].label, "Hostname");
  EXPECT_EQ(rows[2].systemImage, "desktopcomputer");

  // With nothing but other networks the list is empty; they are not used as a fallback.
  coordinator->hints = {hint(Kind::otherNetwork, "10.8.0.2", "tun0")};
  EXPECT_TRUE(snapshot().addresses.empty());
}

// Calls the row function directly, so other networks get labels here although the pane leaves them
// out. A local address is "LAN" without an interface, and a display name equal to the interface
// name is shown once: "eth0", not "eth0 (eth0)". Hostname and Tailscale hints keep their fixed
// labels whatever the interface is called.
TEST(ConnectionHintRowTest, Labels) {
  struct Case {
    HostConnectionHint hint;
    const char* label;
    const char* symbol;
  } cases[] = {
      {hint(Kind::localNetwork, "192.168.1.20"), "LAN", "wifi"},
      {hint(Kind::localNetwork, "192.168.1.20", "eth0", "eth0"), "eth0", "wifi"},
      {hint(Kind::localNetwork, "192.168.1.20", "eth0"), "eth0", "wifi"},
      {hint(Kind::hostname, "studio.local", "eth0", "Ethernet"), "Hostname", "desktopcomputer"},
      {hint(Kind::tailscale, "100.64.0.7", "tailscale0", "Tailscale VPN"), "Tailscale",
       "point.3.connected.trianglepath.dotted"},
      {hint(Kind::otherNetwork, "10.8.0.2"), "Other Network", "network"},
      {hint(Kind::otherNetwork, "10.8.0.2", "tun0"), "tun0", "network"},
  };
  for (const auto& c : cases) {
    auto row = connectionHintRow(c.hint);
    EXPECT_EQ(row.label, c.label) << c.hint.id();
    EXPECT_EQ(row.systemImage, c.symbol) << c.hint.id();
  }
}

// One PermissionActions object serves the whole test while the grants change under it, so the
// expected explanations also show that grants are read at each press and not kept from
// construction.
TEST_F(ConnectPaneModelTest, PermissionButtons) {
  apptest::RecordingAnalyticsClient analytics;
  std::vector<std::pair<PermissionPane, bool>> explained;
  PermissionActions actions({*coordinator, &analytics,
                             [&](PermissionPane pane, bool granted, bool) { explained.emplace_back(pane, granted); }});
  using Action = PermissionRowModel::Action;

  // Not granted: one analytics event, the request, and the grants read again.
  coordinator->permissionsValue = {false, false};
  actions.perform(Action::requestScreenRecording);
  ASSERT_EQ(analytics.events.size(), 1u);
  EXPECT_EQ(analytics.events.front().name, "screen_recording_permission_requested");
  EXPECT_TRUE(analytics.events.front().properties.empty());
  // The explanation is given even when the request has just been made, with the grant as it
  // stands: the fake still reports false.
  EXPECT_EQ(explained, (std::vector<std::pair<PermissionPane, bool>>{{PermissionPane::screenCapture, false}}));
  EXPECT_EQ(coordinator->calls, std::vector<std::string>{"refreshPermissions"});

  // Granted: "Open" only explains.
  coordinator->permissionsValue = {true, false};
  // The analytics events are deliberately not cleared, so the count of one further down proves
  // that no second event was sent.
  explained.clear();
  coordinator->calls.clear();
  actions.perform(Action::requestScreenRecording);
  actions.perform(Action::openAccessibilityPane);
  coordinator->permissionsValue = {true, true};
  actions.perform(Action::openAccessibilityPane);
  EXPECT_EQ(analytics.events.size(), 1u);
  EXPECT_TRUE(coordinator->calls.empty());
  // The middle entry is the telling one: accessibility was not granted at that press, yet opening
  // its pane sent no event and refreshed nothing, unlike the screen recording request.
  EXPECT_EQ(explained, (std::vector<std::pair<PermissionPane, bool>>{{PermissionPane::screenCapture, true},
                                                                     {PermissionPane::accessibility, false},
                                                                     {PermissionPane::accessibility, true}}));
}

}  // namespace
}  // namespace quillmere
