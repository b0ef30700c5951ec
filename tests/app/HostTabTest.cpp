/*
 * Writes raw values under the tab setting in an in-memory store and checks which tab they read
 * back as, then checks the two accent colours. One store runs through the whole tab test, so each
 * write replaces the value before it.
 */
#include "app/HostTab.h"

#include <gtest/gtest.h>

#include "app/HostAccentColor.h"
#include "base/VirtualScheduler.h"
#include "host/HostSettings.h"
#include "platform/sim/MemorySettingsStore.h"

namespace quillmere {
namespace {

TEST(HostTabTest, OnlyTheExactRawTextsNameATabAndOtherTextStaysStored) {
  VirtualScheduler scheduler;
  MemorySettingsStore store(scheduler.mainQueue());
  EXPECT_EQ(selectedHostTab(store), HostTab::connect);

  struct Case {
    const char* stored;
    HostTab shown;
  } cases[] = {{"connect", HostTab::connect},   {"pairedDevices", HostTab::pairedDevices},
               {"sessions", HostTab::sessions}, {"log", HostTab::log},
               {"Log", HostTab::connect},       {"", HostTab::connect},
               {"paired", HostTab::connect},    {" log", HostTab::connect}};
  for (const auto& c : cases) {
    store.setValue(settings::selectedHostTab, std::string(c.stored));
    EXPECT_EQ(selectedHostTab(store), c.shown) << c.stored;
    // Reading must have no side effect: "Log" shows the connect tab, yet the store still has to
    // hold "Log" and not "connect".
    EXPECT_EQ(store.valueOf<std::string>(settings::selectedHostTab), c.stored);
  }
  // A value of another type counts as no choice, so it gives connect and not an error.
  store.setValue(settings::selectedHostTab, true);
  EXPECT_EQ(selectedHostTab(store), HostTab::connect);

  storeSelectedHostTab(store, HostTab::sessions);
  EXPECT_EQ(store.valueOf<std::string>(settings::selectedHostTab), "sessions");
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

TEST(HostAccentColorTest, LighterOnADarkAppearance) {
  EXPECT_EQ(hostAccentColor(true), (RGBColor{125, 109, 243}));
  EXPECT_EQ(hostAccentColor(false), (RGBColor{84, 70, 221}));
}

}  // namespace
}  // namespace quillmere
