#include "platform/linux/X11PermissionProbe.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/sim/SimulatedDesktop.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

TEST(X11PermissionProbeTest, GrantedByTheDisplaysExtensionsAndTheAccessibilityTree) {
  auto* display = test::X11TestDisplay::shared();
  if (!display) GTEST_SKIP() << test::X11TestDisplay::problem();
  // The accessibility tree here is the simulated one, whose trust the test sets.
  auto accessibility = std::make_shared<SimulatedDesktop>();
  X11PermissionProbe probe(display->name(), accessibility);

  EXPECT_TRUE(probe.screenCaptureGranted());
  EXPECT_TRUE(probe.accessibilityGranted());

  accessibility->setProcessTrusted(false);
  EXPECT_TRUE(probe.screenCaptureGranted());
  EXPECT_FALSE(probe.accessibilityGranted());

  X11PermissionProbe withoutTree(display->name(), nullptr);
  EXPECT_FALSE(withoutTree.accessibilityGranted());
}

TEST(X11PermissionProbeTest, NoDisplayGrantsNothing) {
  auto accessibility = std::make_shared<SimulatedDesktop>();
  X11PermissionProbe probe(":4093", accessibility);
  EXPECT_FALSE(probe.screenCaptureGranted());
  EXPECT_FALSE(probe.accessibilityGranted());
}

}  // namespace
}  // namespace quillmere
