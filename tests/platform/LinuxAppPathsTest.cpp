/*
 * Checks that the data and config folders come from the XDG variables when those hold absolute
 * paths, and from the home folder's defaults otherwise.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/LinuxAppPaths.h"
#include "support/ScopedEnvironment.h"

namespace quillmere {
namespace {

using test::ScopedEnvironment;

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
    // A null value stands for an unset variable. Both overrides end with the loop body, so no case
    // sees the settings of the one before.
    ScopedEnvironment data("XDG_DATA_HOME", c.dataHome);
    ScopedEnvironment config("XDG_CONFIG_HOME", c.configHome);
    EXPECT_EQ(linuxAppPaths(), c.expected) << (c.dataHome ? c.dataHome : "(unset)");
  }
}

}  // namespace
}  // namespace quillmere
