// Which bodies of unauthenticated connections are decoded, and when: short ones first, peers in
// turn, within what decoding may spend a second, and none past its deadline.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "streaming/ConnectionLimits.h"
#include "streaming/UnauthenticatedBodyQueue.h"

namespace quillmere {
namespace {

constexpr std::size_t kLongBody = 64 * 1024;
constexpr std::size_t kShortBody = 400;

// A queue whose decoding may spend `bytesPerSecond` (0: no limit).
UnauthenticatedBodyQueue queueSpending(std::size_t bytesPerSecond) {
  ConnectionLimits limits;
  limits.unauthenticatedBodyBytesPerSecond = bytesPerSecond;
  return UnauthenticatedBodyQueue(limits);
}

std::vector<std::string> takeAll(UnauthenticatedBodyQueue& queue, double now) {
  std::vector<std::string> taken;
  while (auto body = queue.takeNext(now)) taken.push_back(body->id);
  return taken;
}

TEST(UnauthenticatedBodyQueueTest, ShortBodiesGoFirstThenPeersInTurnEachInTheOrderItsBodiesCame) {
  UnauthenticatedBodyQueue queue = queueSpending(0);
  queue.add("a1", "A", kLongBody, 0);
  queue.add("a2", "A", kLongBody, 0);
  queue.add("b1", "B", kLongBody, 0);
  queue.add("a3", "A", ConnectionLimits{}.smallUnauthenticatedBodyLength, 0);
  queue.add("p1", "P", kShortBody, 0);
  queue.add("b2", "B", ConnectionLimits{}.smallUnauthenticatedBodyLength + 1, 0);
  EXPECT_EQ(queue.next(), "a3");
  // B was served less lately than A, so its first long body passes A's; each peer keeps its order.
  EXPECT_EQ(takeAll(queue, 0), (std::vector<std::string>{"a3", "p1", "b1", "a1", "b2", "a2"}));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.nextChangeAt(0));
}

TEST(UnauthenticatedBodyQueueTest, DecodingSpendsNoMoreThanItsBytesASecond) {
  UnauthenticatedBodyQueue queue = queueSpending(4 * kLongBody);
  for (int i = 0; i < 6; ++i) queue.add("long" + std::to_string(i), "P" + std::to_string(i), kLongBody, 0);

  struct Step {
    double time;
    std::vector<std::string> taken;
    double nextChange;
  };
  // A second's worth at once, then one long body each quarter of a second.
  const std::vector<Step> steps{
      {0, {"long0", "long1", "long2", "long3"}, 0.25},
      {0.2, {}, 0.25},
      {0.25, {"long4"}, 0.5},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.time);
    EXPECT_EQ(takeAll(queue, step.time), step.taken);
    ASSERT_TRUE(queue.nextChangeAt(step.time));
    EXPECT_NEAR(*queue.nextChangeAt(step.time), step.nextChange, 1e-9);
  }
  // A short body that comes meanwhile waits only for its own length, and passes the long one.
  queue.add("short", "Q", kShortBody, 0.25);
  const double shortDue = 0.25 + static_cast<double>(kShortBody) / static_cast<double>(4 * kLongBody);
  ASSERT_TRUE(queue.nextChangeAt(0.25));
  EXPECT_NEAR(*queue.nextChangeAt(0.25), shortDue, 1e-9);
  EXPECT_EQ(takeAll(queue, shortDue + 1e-9), std::vector<std::string>{"short"});
  EXPECT_EQ(takeAll(queue, 0.51), std::vector<std::string>{"long5"});
}

TEST(UnauthenticatedBodyQueueTest, ABodyLongerThanASecondsWorthCostsASecondsWorth) {
  UnauthenticatedBodyQueue queue = queueSpending(1000);
  queue.add("first", "A", kLongBody, 0);
  queue.add("second", "B", kLongBody, 0);
  EXPECT_EQ(takeAll(queue, 0), std::vector<std::string>{"first"});
  EXPECT_EQ(queue.nextChangeAt(0), 1.0);
  EXPECT_EQ(takeAll(queue, 1), std::vector<std::string>{"second"});
}

TEST(UnauthenticatedBodyQueueTest, ABodyStillWaitingAtItsDeadlineIsTakenOutUndecoded) {
  UnauthenticatedBodyQueue queue = queueSpending(kLongBody / 4);
  for (const char* id : {"first", "second", "third"}) queue.add(id, id, kLongBody, 0);
  // Each long body costs a second's worth: one a second.
  EXPECT_EQ(takeAll(queue, 0), std::vector<std::string>{"first"});
  EXPECT_EQ(queue.nextChangeAt(0), 1.0);
  EXPECT_EQ(takeAll(queue, 1), std::vector<std::string>{"second"});
  // A short one that comes at 1.5 goes first; the third's turn would come after 2, its deadline.
  queue.add("later", "later", kShortBody, 1.5);
  EXPECT_EQ(takeAll(queue, 1.5), std::vector<std::string>{"later"});
  ASSERT_TRUE(queue.nextChangeAt(1.5));
  EXPECT_EQ(*queue.nextChangeAt(1.5), ConnectionLimits{}.unauthenticatedBodySeconds);
  EXPECT_TRUE(queue.takeExpired(1.999).empty());
  EXPECT_EQ(queue.takeExpired(2), std::vector<std::string>{"third"});
  EXPECT_EQ(queue.size(), 0u);
}

TEST(UnauthenticatedBodyQueueTest, AForgottenBodyNoLongerWaits) {
  UnauthenticatedBodyQueue queue = queueSpending(0);
  queue.add("gone", "A", kShortBody, 0);
  queue.add("stays", "B", kLongBody, 0);
  queue.forget("gone");
  queue.forget("never there");
  EXPECT_FALSE(queue.contains("gone"));
  EXPECT_EQ(takeAll(queue, 0), std::vector<std::string>{"stays"});
  EXPECT_TRUE(queue.takeExpired(10).empty());
}

}  // namespace
}  // namespace quillmere
