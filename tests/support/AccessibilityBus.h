#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::test {

// A session bus of the test program's own with an accessibility bus behind it
// (at-spi-bus-launcher, which starts the accessibility bus daemon and its registry), for the
// shared test display. Started at first use, once per test program, stopped when it ends.
class AccessibilityBus {
 public:
  // Null when it cannot start; problem() then says why.
  static AccessibilityBus* shared();
  static const std::string& problem();

  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  const std::string& sessionAddress() const { return sessionAddress_; }
  // The accessibility bus's address.
  const std::string& address() const { return address_; }

 private:
  friend class TestQtApplication;
  AccessibilityBus() = default;
  bool start(std::string& problem);
  std::vector<std::string> environment() const;

  std::filesystem::path folder_;
  std::string sessionAddress_;
  std::string address_;
  pid_t sessionBus_ = -1;
  pid_t launcher_ = -1;
};

// The Qt test application (tests/support/qtapp) on the shared test display, publishing itself on
// the shared accessibility bus: a window with a menu bar and a text field. It prints what happens
// to it, one line each ("copy" when Edit > Copy runs), and takes commands ("focus", "type TEXT").
class TestQtApplication {
 public:
  // Null (with the reason in `problem`) when it cannot start or never shows its window.
  static std::unique_ptr<TestQtApplication> launch(std::string& problem);
  ~TestQtApplication();
  TestQtApplication(const TestQtApplication&) = delete;
  TestQtApplication& operator=(const TestQtApplication&) = delete;

  pid_t processID() const { return pid_; }
  std::uint32_t window() const { return window_; }
  // Sends a command and waits for its answer line; nothing when none comes.
  std::optional<std::string> command(const std::string& line);
  // The next line the application prints; nothing when none comes within thirty seconds.
  std::optional<std::string> nextLine();

 private:
  TestQtApplication() = default;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string unread_;
  std::uint32_t window_ = 0;
};

}  // namespace quillmere::test
