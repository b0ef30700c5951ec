/*
 * Registers shortcuts with a simulated registry and checks when their actions run. A press is put
 * on the virtual main queue, so an action runs no earlier than the next runUntilIdle. create()
 * gives back either an owned hot key or an error, and destroying the hot key ends the
 * registration, so a test keeps the result in a variable for as long as the shortcut must stay
 * registered.
 */
#include "handoff/GlobalHotKey.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/VirtualScheduler.h"
#include "platform/sim/SimulatedHotKeyRegistry.h"

namespace quillmere {
namespace {

// Control 0x1000, option 0x800 and command 0x100 add up to 0x1900.
constexpr std::uint32_t kControlOptionCommand = 0x1900;

class GlobalHotKeyTest : public ::testing::Test {
 protected:
  // Declared before the registry, which is built on its main queue and must be destroyed first.
  VirtualScheduler scheduler_;
  std::shared_ptr<SimulatedHotKeyRegistry> registry_ = std::make_shared<SimulatedHotKeyRegistry>(
      scheduler_.mainQueue());
};

TEST(GlobalHotKeyModifiersTest, CarbonModifiers) {
  struct Case {
    std::uint64_t flags;
    std::uint32_t modifiers;
  };
  // Each flag is translated separately and the results are combined: 0x1E0000 is the default plus
  // shift, so 0x1900 + 0x200 = 0x1B00. In the last row the Caps Lock bit drops out, leaving shift
  // and command, 0x300.
  const Case cases[] = {
      {0x20000, 0x200},    // shift
      {0x40000, 0x1000},   // control
      {0x80000, 0x800},    // option
      {0x100000, 0x100},   // command
      {0x1C0000, 0x1900},  // the default: control, option, command
      {0x1E0000, 0x1B00},
      // Caps Lock, the fn key and bits beyond the four play no part.
      {0x10000 | 0x800000 | 0xFFFF | (std::uint64_t{1} << 40), 0},
      {0x120000 | 0x10000, 0x300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobalHotKey::carbonModifiers(c.flags), c.modifiers) << std::hex << c.flags;
  }
}

TEST_F(GlobalHotKeyTest, DefaultShortcutRunsTheActionOnTheMainQueueOncePerPress) {
  int presses = 0;
  auto hotKey = GlobalHotKey::create(registry_, HandoffShortcut::defaultShortcut(), [&] { ++presses; });
  ASSERT_TRUE(hotKey.ok());
  EXPECT_TRUE(registry_->isRegistered(4, kControlOptionCommand));

  EXPECT_TRUE(registry_->press(4, kControlOptionCommand));
  EXPECT_EQ(presses, 0);
  scheduler_.runUntilIdle();
  EXPECT_EQ(presses, 1);

  // The extra shift makes it another combination, for which nothing is registered, so the press
  // reaches nobody.
  EXPECT_FALSE(registry_->press(4, kControlOptionCommand | 0x200));
  // Two presses queued before the queue is drained stay separate: 1 + 2 = 3.
  EXPECT_TRUE(registry_->press(4, kControlOptionCommand));
  EXPECT_TRUE(registry_->press(4, kControlOptionCommand));
  scheduler_.runUntilIdle();
  EXPECT_EQ(presses, 3);
}

TEST_F(GlobalHotKeyTest, RefusedRegistrationsLeaveNothingRegistered) {
  const HandoffShortcut shortcut{17, 0x120000, "T"};  // shift, command, T
  int firstPresses = 0;
  auto first = GlobalHotKey::create(registry_, HandoffShortcut::defaultShortcut(), [&] { ++firstPresses; });
  ASSERT_TRUE(first.ok());

  struct Case {
    const char* name;
    HandoffShortcut shortcut;
    std::function<void()> arrange;
    GlobalHotKey::RegistrationError error;
  };
  // In the last case the extra 0x10000 is dropped in translation, so it collides with the first
  // hot key on key 4 and 0x1900.
  const Case cases[] = {
      {"held by another application", shortcut, [&] { registry_->takeByOtherApplication(17, 0x300); },
       HotKeyRegistryError::alreadyTaken()},
      {"refused by the service", shortcut, [&] { registry_->refuse(17, 0x300, -50); },
       HotKeyRegistryError::failed(-50)},
      {"held by another hot key of ours", HandoffShortcut::defaultShortcut(), [] {},
       HotKeyRegistryError::alreadyTaken()},
      {"same keys, other flag bits", HandoffShortcut{4, 0x1C0000 | 0x10000, "h"}, [] {},
       HotKeyRegistryError::alreadyTaken()},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto hotKey = GlobalHotKey::create(registry_, c.shortcut, [] { ADD_FAILURE() << "refused hot key ran"; });
    ASSERT_FALSE(hotKey.ok()) << c.name;
    EXPECT_EQ(hotKey.error(), c.error) << c.name;
    // The one registration left is the first hot key's.
    EXPECT_EQ(registry_->registrationCount(), 1u) << c.name;
    // Both arrangements are undone after each case, so a case can't be refused because of the one
    // before it.
    registry_->releaseByOtherApplication(17, 0x300);
    registry_->refuse(17, 0x300, std::nullopt);
  }

  // The refusals left the first hot key as it was, and the shortcut registers once they are gone.
  registry_->press(4, kControlOptionCommand);
  scheduler_.runUntilIdle();
  EXPECT_EQ(firstPresses, 1);
  // This result is a temporary, so the shortcut is released again at the end of the statement.
  EXPECT_TRUE(GlobalHotKey::create(registry_, shortcut, [] {}).ok());
}

TEST_F(GlobalHotKeyTest, ReleasingUnregistersAndDropsPressesNotYetRun) {
  int presses = 0;
  auto created = GlobalHotKey::create(registry_, HandoffShortcut::defaultShortcut(), [&] { ++presses; });
  ASSERT_TRUE(created.ok());
  // Taken out of the result so that reset() below can destroy it while a press is still queued.
  std::unique_ptr<GlobalHotKey> hotKey = std::move(created).value();
  ASSERT_TRUE(registry_->press(4, kControlOptionCommand));

  hotKey.reset();
  EXPECT_FALSE(registry_->isRegistered(4, kControlOptionCommand));
  scheduler_.runUntilIdle();
  EXPECT_EQ(presses, 0);

  int later = 0;
  auto again = GlobalHotKey::create(registry_, HandoffShortcut::defaultShortcut(), [&] { ++later; });
  ASSERT_TRUE(again.ok());
  registry_->press(4, kControlOptionCommand);
  scheduler_.runUntilIdle();
  EXPECT_EQ(presses, 0);
  EXPECT_EQ(later, 1);
}

}  // namespace
}  // namespace quillmere
