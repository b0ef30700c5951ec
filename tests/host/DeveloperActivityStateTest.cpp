/*
 * Checks that the activity state keeps a bounded, newest-first list of events with one entry per
 * id, and that the helpers for launch events accept only an exact kind and a pid that fits a
 * process id.
 */
#include "host/DeveloperActivityState.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {
namespace {

DeveloperActivityEvent event(std::string id, std::optional<std::string> message = std::nullopt) {
  DeveloperActivityEvent value;
  value.id = std::move(id);
  value.kind = "buildFinished";
  value.message = std::move(message);
  return value;
}

std::vector<std::string> ids(const DeveloperActivityState& state) {
  std::vector<std::string> result;
  for (const auto& e : state.recentEvents) result.push_back(e.id);
  return result;
}

TEST(DeveloperActivityStateTest, ThirteenEventsKeepTheNewestTwelveNewestFirst) {
  DeveloperActivityState state{"/data/AgentEvents", {}};
  // Thirteen is one more than the list holds, so E1, the first recorded, has to be the one that
  // falls out.
  for (int i = 1; i <= 13; ++i) state.record(event("E" + std::to_string(i)));
  EXPECT_EQ(ids(state),
            (std::vector<std::string>{"E13", "E12", "E11", "E10", "E9", "E8", "E7", "E6", "E5", "E4", "E3", "E2"}));
  EXPECT_EQ(state.eventDirectoryPath, "/data/AgentEvents");
}

TEST(DeveloperActivityStateTest, ARepeatedIdReplacesTheEarlierCopyAndMovesFirst) {
  DeveloperActivityState state;
  state.record(event("A", "building"));
  state.record(event("B"));
  state.record(event("C"));
  // Before this call the list is C, B, A. The new A displaces the old one instead of joining it,
  // giving A, C, B with the new message.
  state.record(event("A", "succeeded"));
  EXPECT_EQ(ids(state), (std::vector<std::string>{"A", "C", "B"}));
  EXPECT_EQ(state.recentEvents.front().message, "succeeded");
}

TEST(DeveloperActivityStateTest, OnlyTheExactAppLaunchedKindIsActedOn) {
  DeveloperActivityEvent launched = event("A");
  launched.kind = "appLaunched";
  EXPECT_TRUE(isAppLaunchedEvent(launched));
  // Differs from the accepted kind only in the case of its first letter, so the comparison must be
  // case-sensitive.
  launched.kind = "AppLaunched";
  EXPECT_FALSE(isAppLaunchedEvent(launched));
}

TEST(DeveloperActivityStateTest, APidOutsideTheProcessIdRangeNamesNoProcess) {
  struct Case {
    std::optional<std::int64_t> pid;
    std::optional<std::int32_t> expected;
  };
  // The rows probe both ends of the range: 1 and INT32_MAX name a process, while 0 and INT32_MAX +
  // 1 do not.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {0, std::nullopt},
      {-1, std::nullopt},
      {INT64_MIN, std::nullopt},
      {1, 1},
      {4242, 4242},
      {INT32_MAX, INT32_MAX},
      {std::int64_t{INT32_MAX} + 1, std::nullopt},
      // Truncated to 32 bits this would be 4242.
      {(std::int64_t{1} << 32) + 4242, std::nullopt},
  };
  for (const auto& c : cases) {
    DeveloperActivityEvent e = event("A");
    e.pid = c.pid;
    EXPECT_EQ(launchedProcessID(e), c.expected) << (c.pid ? std::to_string(*c.pid) : "none");
  }
}

}  // namespace
}  // namespace quillmere
