#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/LinuxAppPaths.h"

namespace quillmere {
namespace {

class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

TEST(LinuxAppPathsTest, FollowsTheXdgFoldersAndIgnoresRelativeOnes) {
  struct Case {
    const char* dataHome;
    const char* configHome;
    AppPaths expected;
  };
  const std::vector<Case> cases{
      {"/x/data", "/x/config", {"/x/data/Quillmere", "/x/config/Quillmere"}},
      {nullptr, nullptr, {"/home/anna/.local/share/Quillmere", "/home/anna/.config/Quillmere"}},
      {"", "", {"/home/anna/.local/share/Quillmere", "/home/anna/.config/Quillmere"}},
      {"relative/data", "./config", {"/home/anna/.local/share/Quillmere", "/home/anna/.config/Quillmere"}},
  };
  ScopedEnvironment home("HOME", "/home/anna");
  for (const auto& c : cases) {
    ScopedEnvironment data("XDG_DATA_HOME", c.dataHome);
    ScopedEnvironment config("XDG_CONFIG_HOME", c.configHome);
    EXPECT_EQ(linuxAppPaths(), c.expected) << (c.dataHome ? c.dataHome : "(unset)");
  }
}

}  // namespace
}  // namespace quillmere
