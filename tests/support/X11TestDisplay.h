#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "XvfbServer.h"

namespace quillmere::test {

// A running quillmere_test_x_client: its windows stay up until it is destroyed.
class TestXClient {
 public:
  ~TestXClient();
  TestXClient(const TestXClient&) = delete;
  TestXClient& operator=(const TestXClient&) = delete;

  pid_t processID() const { return pid_; }
  // Window IDs in the order the windows were asked for.
  const std::vector<std::uint32_t>& windows() const { return windows_; }

  // The next line the client prints (a recording window's events); nothing when none comes
  // within thirty seconds.
  std::optional<std::string> nextLine();

 private:
  friend class X11TestDisplay;
  TestXClient() = default;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string unread_;
  std::vector<std::uint32_t> windows_;
};

// An X display of the test program's own: an Xvfb of 1600 x 1000 pixels that only holders of its
// private cookie may use, with openbox as the window manager. Started at first use, once per test
// program, and stopped when the program ends (or dies). XAUTHORITY points at its cookie meanwhile.
class X11TestDisplay {
 public:
  // Null when it cannot start; problem() then says why.
  static X11TestDisplay* shared();
  static const std::string& problem();

  ~X11TestDisplay();
  X11TestDisplay(const X11TestDisplay&) = delete;
  X11TestDisplay& operator=(const X11TestDisplay&) = delete;

  // ":N"
  const std::string& name() const { return name_; }

  // Starts a test client with one window per description (see TestXClient.cpp for the keys) and
  // waits until the window manager manages all of them. Null (with the reason in `problem`) on failure.
  std::unique_ptr<TestXClient> launch(const std::vector<std::string>& windowSpecs, std::string& problem);

 private:
  X11TestDisplay() = default;
  bool start(std::string& problem);
  bool waitForWindowManager();
  bool waitUntilManaged(const std::vector<std::uint32_t>& windows);
  std::vector<std::string> environment() const;

  std::unique_ptr<XvfbServer> server_;
  std::filesystem::path folder_;
  std::string name_;
  pid_t windowManager_ = -1;
};

}  // namespace quillmere::test
