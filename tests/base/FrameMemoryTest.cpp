#include "base/FrameMemory.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillmere {
namespace {

TEST(FrameBufferPoolTest, ABufferComesBackForTheNextFrame) {
  FrameBufferPool pool(2);
  auto first = pool.acquire(1024);
  ASSERT_EQ(first->size(), 1024u);
  (*first)[7] = 42;
  const std::uint8_t* memory = first->data();
  first.reset();
  EXPECT_EQ(pool.idleCount(), 1u);

  auto again = pool.acquire(1024);
  EXPECT_EQ(again->data(), memory);
  EXPECT_EQ((*again)[7], 42);  // as the last frame left it
  EXPECT_EQ(pool.idleCount(), 0u);
}

// A burst of frames in flight does not stay in memory: what comes back beyond the limit, counting
// the buffers still held, is freed.
TEST(FrameBufferPoolTest, KeepsNoMoreThanItsLimitInAll) {
  FrameBufferPool pool(2);
  {
    auto a = pool.acquire(64);
    auto b = pool.acquire(64);
    auto c = pool.acquire(64);
  }
  EXPECT_EQ(pool.idleCount(), 2u);

  auto held = pool.acquire(64);
  {
    auto second = pool.acquire(64);
    auto third = pool.acquire(64);
  }
  EXPECT_EQ(pool.idleCount(), 1u);  // one held, one waiting

  // A new size drops the buffers of the old one, and those of the old size that come back later
  // are not kept either.
  auto resized = pool.acquire(128);
  EXPECT_EQ(resized->size(), 128u);
  EXPECT_EQ(pool.idleCount(), 0u);
  held.reset();
  EXPECT_EQ(pool.idleCount(), 0u);

  resized.reset();
  EXPECT_EQ(pool.idleCount(), 1u);
  pool.trim();
  EXPECT_EQ(pool.idleCount(), 0u);
}

TEST(FrameBufferPoolTest, BuffersOutliveThePoolAndComeBackFromOtherThreads) {
  std::shared_ptr<std::vector<std::uint8_t>> survivor;
  {
    FrameBufferPool pool(2);
    survivor = pool.acquire(256);
    auto returned = pool.acquire(256);
    std::thread([held = std::move(returned)]() mutable { held.reset(); }).join();
    EXPECT_EQ(pool.idleCount(), 1u);
  }
  // Freed, not kept, once the pool is gone.
  (*survivor)[0] = 1;
  survivor.reset();
}

}  // namespace
}  // namespace quillmere
