#include "platform/linux/X11PermissionProbe.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/linux/LinuxAccessibility.h"
#include "platform/linux/X11Desktop.h"
#include "support/AccessibilityBus.h"
#include "support/TempFolder.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

// The joined accessibility of the shared test display, over the given accessibility bus.
std::shared_ptr<AccessibilityTree> accessibility(const std::string& display, const std::string& busAddress) {
  auto desktop = X11Desktop::open(display);
  if (!desktop.ok()) return nullptr;
  return std::make_shared<LinuxAccessibility>(std::make_shared<X11WindowAccessibility>(desktop.value()),
                                              std::make_shared<AtspiAccessibility>(busAddress));
}

TEST(X11PermissionProbeTest, GrantedByTheDisplaysExtensionsAndTheAccessibilityBus) {
  auto* display = test::X11TestDisplay::shared();
  if (!display) GTEST_SKIP() << test::X11TestDisplay::problem();
  auto* bus = test::AccessibilityBus::shared();
  if (!bus) GTEST_SKIP() << test::AccessibilityBus::problem();

  X11PermissionProbe probe(display->name(), accessibility(display->name(), bus->address()));
  EXPECT_TRUE(probe.screenCaptureGranted());
  EXPECT_TRUE(probe.accessibilityGranted());

  // An accessibility bus that does not answer: capture still works, input does not.
  test::TempFolder folder;
  X11PermissionProbe withoutBus(display->name(),
                                accessibility(display->name(), "unix:path=" + (folder.path / "no-bus").string()));
  EXPECT_TRUE(withoutBus.screenCaptureGranted());
  EXPECT_FALSE(withoutBus.accessibilityGranted());

  X11PermissionProbe withoutTree(display->name(), nullptr);
  EXPECT_FALSE(withoutTree.accessibilityGranted());
}

TEST(X11PermissionProbeTest, NoDisplayGrantsNothing) {
  // A display name whose socket does not exist.
  X11PermissionProbe probe(":4093", nullptr);
  EXPECT_FALSE(probe.screenCaptureGranted());
  EXPECT_FALSE(probe.accessibilityGranted());
}

}  // namespace
}  // namespace quillmere
