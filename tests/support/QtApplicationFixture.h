#pragma once

// A test fixture over the Qt test application: one application per test suite, and for each test
// the joined Linux accessibility of the shared test display and accessibility bus. Header only,
// for test programs that link the Linux backends.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/linux/LinuxAccessibility.h"
#include "platform/linux/X11Desktop.h"
#include "support/AccessibilityBus.h"
#include "support/X11TestDisplay.h"

namespace quillmere::test {

class QtApplicationFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string problem;
    application_ = TestQtApplication::launch(problem).release();
    if (!application_) problem_ = problem;
  }
  static void TearDownTestSuite() {
    delete application_;
    application_ = nullptr;
  }

  void SetUp() override {
    if (!application_) GTEST_SKIP() << problem_;
    auto desktop = X11Desktop::open(X11TestDisplay::shared()->name());
    ASSERT_TRUE(desktop.ok());
    windows_ = std::make_shared<X11WindowAccessibility>(desktop.value());
    bus_ = std::make_shared<AtspiAccessibility>(AccessibilityBus::shared()->address());
    tree_ = std::make_unique<LinuxAccessibility>(windows_, bus_);
  }

  static inline TestQtApplication* application_ = nullptr;
  static inline std::string problem_;
  std::shared_ptr<X11WindowAccessibility> windows_;
  std::shared_ptr<AtspiAccessibility> bus_;
  std::unique_ptr<LinuxAccessibility> tree_;
};

}  // namespace quillmere::test
