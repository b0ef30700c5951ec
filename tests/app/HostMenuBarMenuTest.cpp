/*
 * Checks the tray menu and its icon state against a fake coordinator whose stream status, window
 * list, selection and server status the tests set directly. hostMenuBarItems is called afresh
 * after each change, so the menu is a snapshot and nothing has to be notified. Between its two
 * separators lies a status part: one line about mirroring, followed by client lines or a failure
 * line that depend on the server. Most tests look just at that part through statusItems, while one
 * compares the whole menu.
 */
#include "app/HostMenuBarMenu.h"

#include <gtest/gtest.h>

#include "app/FakeCoordinatorTest.h"

namespace quillmere {
namespace {

using Action = HostMenuBarAction;
using Color = HostMenuBarSymbolColor;

TEST(MenuBarIconTest, StreamingOnlyWhileStartingOrLiveWithAConnectedClient) {
  // Both servers are online on the same port, so the client list is the one difference between the
  // first and third case below.
  const auto oneClient = FrameServerStatus::online(58224, {{"c1", "Ada's iPhone", "iphone"}});
  const auto noClient = FrameServerStatus::online(58224, {});
  struct Case {
    LiveStreamStatus stream;
    FrameServerStatus server;
    bool streaming;
  } cases[] = {
      {LiveStreamStatus::live("Editor"), noClient, false},
      {LiveStreamStatus::starting("Editor"), oneClient, true},
      {LiveStreamStatus::live("Editor"), oneClient, true},
      {LiveStreamStatus::failed("No window"), oneClient, false},
      {LiveStreamStatus::idle(), oneClient, false},
      {LiveStreamStatus::live("Editor"), FrameServerStatus::failed("Port in use"), false},
      {LiveStreamStatus::live("Editor"), FrameServerStatus::offline(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isMenuBarStreaming(c.stream, c.server), c.streaming)
        << static_cast<int>(c.stream.kind) << " " << static_cast<int>(c.server.kind) << " " << c.server.clients.size();
  }
}

class HostMenuBarMenuTest : public apptest::FakeCoordinatorTest {
 protected:
  // The items between the two separators.
  std::vector<HostMenuBarItem> statusItems(bool updateCheckAvailable = false) {
    // The separators themselves are left out. Items after the second one see a count of 2 and are
    // skipped, so adding a third group to the menu would not change this result.
    auto items = hostMenuBarItems(*coordinator, updateCheckAvailable);
    std::vector<HostMenuBarItem> status;
    int separators = 0;
    for (const auto& item : items) {
      if (item.kind == HostMenuBarItem::Kind::separator) {
        ++separators;
      } else if (separators == 1) {
        status.push_back(item);
      }
    }
    return status;
  }
};

TEST_F(HostMenuBarMenuTest, ItemsInOrderWithShortcutsAndEnabledStates) {
  // The flag changes just the enabled state of the update item. The item stays in the menu when no
  // check is available, so the order and the number of items are the same in both rounds.
  for (bool updates : {false, true}) {
    auto items = hostMenuBarItems(*coordinator, updates);
    // A separator counts as enabled but has no action, so code that handles a click cannot go by
    // the enabled state alone.
    struct Expected {
      HostMenuBarItem::Kind kind;
      const char* title;
      const char* shortcut;
      bool enabled;
      std::optional<Action> action;
    } expected[] = {
        {HostMenuBarItem::Kind::action, "Show Quillmere", "", true, Action::showHostWindow},
        {HostMenuBarItem::Kind::action, "Pair Device", "", true, Action::pairDevice},
        {HostMenuBarItem::Kind::action, "Device Sessions", "", true, Action::deviceSessions},
        {HostMenuBarItem::Kind::action, "Check for Updates...", "", updates, Action::checkForUpdates},
        {HostMenuBarItem::Kind::separator, "", "", true, std::nullopt},
        {HostMenuBarItem::Kind::action, "Not Mirroring", "", true, Action::showConnectTab},
        {HostMenuBarItem::Kind::separator, "", "", true, std::nullopt},
        {HostMenuBarItem::Kind::action, "Settings...", "Ctrl+,", true, Action::settings},
        {HostMenuBarItem::Kind::action, "Quit Quillmere", "Ctrl+Q", true, Action::quit},
    };
    // Both sides are indexed together below, so a wrong size has to end the test first.
    ASSERT_EQ(items.size(), std::size(expected));
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].kind, expected[i].kind) << i;
      EXPECT_EQ(items[i].title, expected[i].title) << i;
      EXPECT_EQ(items[i].shortcut, expected[i].shortcut) << i;
      EXPECT_EQ(items[i].enabled, expected[i].enabled) << i;
      EXPECT_EQ(items[i].action, expected[i].action) << i;
    }
  }
}

TEST_F(HostMenuBarMenuTest, TheFirstStatusLineNamesTheMirroredWindowOnlyWhileItIsListed) {
  // Window 9 has an empty title, and the number 12 used below is not in this list.
  coordinator->windowsValue = {window(7, "Editor", "notes.txt"), window(9, "Terminal", "")};
  // The title comes from the listed window with the selected number, not from the name held in the
  // stream status: with the status "notes.txt" and window 7 the line reads "Editor — notes.txt".
  // Without a selection, or with a number that is not listed, even a live stream reads as not
  // mirroring.
  struct Case {
    LiveStreamStatus stream;
    std::optional<std::uint32_t> selected;
    const char* title;
    const char* symbol;
  } cases[] = {
      {LiveStreamStatus::live("notes.txt"), 7, "Editor \u2014 notes.txt", "record.circle"},
      {LiveStreamStatus::starting("notes.txt"), 7, "Editor \u2014 notes.txt", "record.circle"},
      // An untitled window shows its application on both sides of the dash.
      {LiveStreamStatus::live("Terminal"), 9, "Terminal \u2014 Terminal", "record.circle"},
      // No longer listed.
      {LiveStreamStatus::live("Gone"), 12, "Not Mirroring", "rectangle.dashed"},
      {LiveStreamStatus::live("notes.txt"), std::nullopt, "Not Mirroring", "rectangle.dashed"},
      {LiveStreamStatus::idle(), 7, "Not Mirroring", "rectangle.dashed"},
      {LiveStreamStatus::failed("Capture failed."), 7, "Not Mirroring", "rectangle.dashed"},
  };
  // The window list stays the same throughout. Status and selection are both set in each round, so
  // nothing carries over from the case before.
  for (const auto& c : cases) {
    coordinator->streamStatusValue = c.stream;
    coordinator->selectedWindowIDValue = c.selected;
    // Taken as a copy, because the vector returned by statusItems is gone at the end of this
    // statement and a reference into it would dangle.
    auto first = statusItems().front();
    EXPECT_EQ(first.title, c.title);
    EXPECT_EQ(first.systemImage, c.symbol);
    // The string_view makes this a comparison of text; two plain char pointers would be compared
    // by address.
    EXPECT_EQ(first.symbolColor, std::string_view(c.symbol) == "record.circle" ? Color::mirroring : Color::text);
    EXPECT_TRUE(first.enabled);
    EXPECT_EQ(first.action, Action::showConnectTab);
  }
}

TEST_F(HostMenuBarMenuTest, ClientLinesOnlyWhileOnlineAndTheFailureLineOnlyWhenFailed) {
  // Builds the expected line for information that cannot be clicked. Fields not set here keep
  // their defaults, and since whole items are compared, a line that gained a shortcut, for
  // example, would no longer be equal.
  auto line = [](std::string title, std::string symbol, Color color) {
    HostMenuBarItem item;
    item.title = std::move(title);
    item.systemImage = std::move(symbol);
    item.symbolColor = color;
    item.enabled = false;
    return item;
  };
  // An idle stream keeps the first line at "Not Mirroring", so the changes in size below come from
  // the server status alone.
  coordinator->streamStatusValue = LiveStreamStatus::idle();

  // Two clients make three lines, in the order of the client list, each with its own device
  // symbol.
  coordinator->frameServerStatusValue = FrameServerStatus::online(58224,
                                                                  {client("Ada's iPhone"), client("Tab", "ipad")});
  auto status = statusItems();
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[0].title, "Not Mirroring");
  EXPECT_EQ(status[1], line("Ada's iPhone", "iphone", Color::client));
  EXPECT_EQ(status[2], line("Tab", "ipad", Color::client));

  // Online without clients adds nothing, not even a placeholder line.
  coordinator->frameServerStatusValue = FrameServerStatus::online(58224, {});
  EXPECT_EQ(statusItems().size(), 1u);

  // The failure message is used as the line's title without change, in place of any client lines.
  coordinator->frameServerStatusValue = FrameServerStatus::failed("The port 58224 is in use.");
  status = statusItems();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1], line("The port 58224 is in use.", "exclamationmark.triangle.fill", Color::warning));

  // Offline is not treated as a failure: the warning line goes away and the mirroring line
  // remains.
  coordinator->frameServerStatusValue = FrameServerStatus::offline();
  EXPECT_EQ(statusItems().size(), 1u);
}

}  // namespace
}  // namespace quillmere
