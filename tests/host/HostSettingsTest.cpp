/*
 * Checks what the settings readers return for a fresh store, for usable values and for values of
 * the wrong type or out of range. Each test writes to its own store in memory, either directly by
 * key or through the store functions, and reads back through the functions in settings. The rule
 * they share is that an unusable value is not converted or reported: the reader answers with the
 * default.
 */
#include "host/HostSettings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/VirtualScheduler.h"
#include "platform/sim/MemorySettingsStore.h"

namespace quillmere {
namespace {

class HostSettingsTest : public ::testing::Test {
 protected:
  // The store is built from this scheduler's queue, so the scheduler has to be declared first.
  VirtualScheduler scheduler;
  MemorySettingsStore store{scheduler.mainQueue()};
};

TEST_F(HostSettingsTest, AFreshAccountReadsTheDefaults) {
  EXPECT_TRUE(settings::isRemoteUnlockAllowed(store));
  EXPECT_TRUE(settings::preventsMacSleep(store));
  EXPECT_TRUE(settings::isAwayHandoffEnabled(store));
  EXPECT_TRUE(settings::isDesktopWallpaperShown(store));
  EXPECT_TRUE(settings::restoresWindowSizesOnDisconnect(store));
  EXPECT_TRUE(settings::appliesRememberedWindowSizes(store));
  EXPECT_TRUE(settings::isMenuBarIconShown(store));
  EXPECT_FALSE(settings::showsInDock(store));
  EXPECT_FALSE(settings::hasLaunchedBeforeFlag(store));
  EXPECT_EQ(settings::configuredIdleLiveViewTimeoutMinutes(store), 5);
  EXPECT_EQ(settings::storedAwayHandoffShortcut(store), HandoffShortcut::defaultShortcut());
  // The modifiers are shown in the order Control, Option, Command, followed by the key.
  EXPECT_EQ(settings::storedAwayHandoffShortcut(store).displayString(), "\u2303\u2325\u2318H");
  EXPECT_TRUE(settings::explainedWallpaperLocationsValue(store).empty());
}

// Both readers accept only a real boolean and otherwise give their default, which is true for
// remote unlock and false for the Dock. That is why the text "false" and the number 0 read as true
// in one column and false in the other.
TEST_F(HostSettingsTest, BooleanSettingsReadTrueUnlessStoredAsFalse) {
  struct Case {
    SettingsValue stored;
    bool coordinatorReads;
    bool plainReads;
  } cases[] = {
      {true, true, true},
      {false, false, false},
      {std::string("false"), true, false},
      {std::string("NO"), true, false},
      {std::int64_t{0}, true, false},
      {0.0, true, false},
  };
  for (const auto& c : cases) {
    store.setValue(settings::allowRemoteUnlock, c.stored);
    store.setValue(settings::showInDock, c.stored);
    // The index names the type held by the failing case, not its position in the table.
    EXPECT_EQ(settings::isRemoteUnlockAllowed(store), c.coordinatorReads) << c.stored.index();
    EXPECT_EQ(settings::showsInDock(store), c.plainReads) << c.stored.index();
  }
}

TEST_F(HostSettingsTest, IdleTimeoutKeepsOnlyTheOfferedChoices) {
  struct Case {
    SettingsValue stored;
    std::int64_t minutes;
  } cases[] = {
      {std::int64_t{1}, 1},
      {std::int64_t{10}, 10},
      {std::int64_t{15}, 15},
      {std::int64_t{30}, 30},
      {std::int64_t{0}, 0},
      {std::int64_t{7}, 5},
      {std::int64_t{-1}, 5},
      {std::int64_t{60}, 5},
      {10.0, 5},
      {std::string("10"), 5},
      {true, 5},
  };
  for (const auto& c : cases) {
    store.setValue(settings::idleLiveViewTimeoutMinutes, c.stored);
    EXPECT_EQ(settings::configuredIdleLiveViewTimeoutMinutes(store), c.minutes) << c.stored.index();
  }
}

TEST_F(HostSettingsTest, StreamPortFollowsTheDevelopmentSettingOnlyInADevelopmentBuild) {
  struct Case {
    std::optional<std::int64_t> stored;
    std::uint16_t developmentPort;
  } cases[] = {{std::nullopt, 58225}, {1024, 58225}, {1025, 1025}, {65535, 65535}, {65536, 58225}, {-5, 58225}};
  for (const auto& c : cases) {
    if (c.stored) {
      store.setValue(settings::developmentStreamPort, *c.stored);
    } else {
      // The store is shared by all rows, so the row without a value has to clear the key itself.
      store.removeValue(settings::developmentStreamPort);
    }
    EXPECT_EQ(settings::hostStreamPort(store, true), c.developmentPort);
    // Outside a development build the stored port is ignored, even a valid one.
    EXPECT_EQ(settings::hostStreamPort(store, false), 58224);
  }
  EXPECT_TRUE(settings::isDevelopmentBundleIdentifier("com.brevon7.quillmere.dev"));
  EXPECT_FALSE(settings::isDevelopmentBundleIdentifier("com.brevon7.quillmere"));
  // Ending in "dev" is not enough on its own.
  EXPECT_FALSE(settings::isDevelopmentBundleIdentifier("dev"));
}

TEST_F(HostSettingsTest, ShortcutWithoutControlOptionOrCommandReadsAsTheDefault) {
  HandoffShortcut shiftOnly{4, HandoffShortcut::kShiftFlag, "H"};
  settings::storeAwayHandoffShortcut(store, shiftOnly);
  // The unusable shortcut really is written; it is turned down only when read, so stored data may
  // hold a shortcut that is not in effect.
  ASSERT_TRUE(store.valueOf<Bytes>(settings::awayHandoffShortcut).has_value());
  EXPECT_EQ(settings::storedAwayHandoffShortcut(store), HandoffShortcut::defaultShortcut());

  // Shift is fine as an addition once Option, Control or Command is there.
  HandoffShortcut optionK{40, HandoffShortcut::kOptionFlag | HandoffShortcut::kShiftFlag, "K"};
  settings::storeAwayHandoffShortcut(store, optionK);
  EXPECT_EQ(settings::storedAwayHandoffShortcut(store), optionK);

  // First the right type with contents that cannot be parsed, then the wrong type altogether;
  // neither may reach the caller as an error.
  store.setValue(settings::awayHandoffShortcut, toBytes("{not json"));
  EXPECT_EQ(settings::storedAwayHandoffShortcut(store), HandoffShortcut::defaultShortcut());
  store.setValue(settings::awayHandoffShortcut, std::string("text, not data"));
  EXPECT_EQ(settings::storedAwayHandoffShortcut(store), HandoffShortcut::defaultShortcut());
}

TEST_F(HostSettingsTest, TurningTheTrayIconOffTurnsTheWindowListEntryOn) {
  settings::setShowInMenuBar(store, true);
  // Turning the icon on leaves the Dock setting unset instead of storing false. Only turning it
  // off writes there, so the two are not both off afterwards.
  EXPECT_FALSE(store.value(settings::showInDock).has_value());
  settings::setShowInMenuBar(store, false);
  EXPECT_FALSE(settings::isMenuBarIconShown(store));
  EXPECT_TRUE(settings::showsInDock(store));
}

TEST_F(HostSettingsTest, ExplainedWallpaperLocationsAreStoredSortedOnce) {
  // "downloads" is given before "desktop" and comes back after it, so callers cannot rely on
  // getting their own order back.
  settings::storeExplainedWallpaperLocations(store, {"downloads", "desktop", "iCloudDrive"});
  EXPECT_EQ(settings::explainedWallpaperLocationsValue(store),
            (std::vector<std::string>{"desktop", "downloads", "iCloudDrive"}));
}

}  // namespace
}  // namespace quillmere
