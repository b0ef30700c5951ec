#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/linux/X11SharedFramePool.h"

namespace quillmere::x11capture {
namespace {

// Segments of this process's own shared memory, named by a count, as a display connection would
// attach them; remembers which the display's side was told to end.
class RecordingLink final : public SharedSegmentLink {
 public:
  std::optional<SharedSegment> makeSharedSegment(std::size_t bytes) override {
    if (refuses) return std::nullopt;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return std::nullopt;
    void* address = shmat(id, nullptr, 0);
    shmctl(id, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) return std::nullopt;
    made.push_back(++lastName);
    return SharedSegment{lastName, static_cast<std::uint8_t*>(address), bytes};
  }
  void detachSegment(std::uint32_t segment) override { detached.push_back(segment); }

  bool refuses = false;
  std::uint32_t lastName = 0;
  std::vector<std::uint32_t> made;
  std::vector<std::uint32_t> detached;
};

constexpr std::size_t kBytes = 4096;

class X11SharedFramePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool.onGivenBack([this] { ++givenBack; });
  }

  // On the heap: GCC 12 at -O2 takes a reset std::optional holding a shared_ptr for uninitialized.
  std::unique_ptr<SharedFramePool::Frame> take(std::size_t bytes = kBytes, std::uint64_t connection = 1) {
    auto acquired = pool.acquire(link, connection, bytes);
    if (!acquired) return nullptr;
    return std::make_unique<SharedFramePool::Frame>(std::move(*acquired));
  }

  RecordingLink link;
  SharedFramePool pool{3};
  std::atomic<int> givenBack{0};
};

// Once every buffer the pool may have is held, it says so instead of attaching another; the first
// frame to come back is taken again, and the stream is told it came.
TEST_F(X11SharedFramePoolTest, NoMoreThanItsLimitExist) {
  std::vector<SharedFramePool::Frame> held;
  for (int i = 0; i < 3; ++i) {
    auto frame = take();
    ASSERT_TRUE(frame);
    held.push_back(std::move(*frame));
  }
  auto refused = pool.acquire(link, 1, kBytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SharedFramePool::Shortfall::allHeld);
  EXPECT_EQ(link.made.size(), 3u);
  EXPECT_EQ(givenBack, 0);

  const std::uint32_t returned = held[1].segment.segment;
  held.erase(held.begin() + 1);
  EXPECT_EQ(givenBack, 1);
  auto again = take();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->segment.segment, returned);
  EXPECT_EQ(link.made.size(), 3u);
  EXPECT_TRUE(link.detached.empty());
  EXPECT_EQ(pool.heldCount(), 3u);

  // A frame that comes back while nobody waits for one is only kept.
  held.clear();
  EXPECT_EQ(givenBack, 1);
  EXPECT_EQ(pool.idleCount(), 2u);
}

// Frames of another size or connection are let go: the idle ones at once, the held ones as they
// come back; the display's side ends at the next drain, on the stream's thread, and not at all for
// segments of a connection that closed.
TEST_F(X11SharedFramePoolTest, ANewSizeOrConnectionLetsTheOthersGo) {
  auto first = take();
  auto second = take();
  ASSERT_TRUE(first && second);
  const std::uint32_t idleName = first->segment.segment;
  const std::uint32_t heldName = second->segment.segment;
  first.reset();

  auto larger = take(2 * kBytes);
  ASSERT_TRUE(larger);
  EXPECT_NE(larger->segment.segment, idleName);
  EXPECT_EQ(link.detached, std::vector<std::uint32_t>{idleName});
  second.reset();
  EXPECT_EQ(givenBack, 1);
  pool.drain(link);
  EXPECT_EQ(link.detached, (std::vector<std::uint32_t>{idleName, heldName}));

  const std::uint32_t largerName = larger->segment.segment;
  auto onNewConnection = take(2 * kBytes, 2);
  ASSERT_TRUE(onNewConnection);
  larger.reset();
  pool.drain(link);
  EXPECT_EQ(std::count(link.detached.begin(), link.detached.end(), largerName), 0);
}

// A still window needs no idle frames: trimming lets them go, and what is still held comes back
// to be kept. A stopped stream keeps nothing, held frames included.
TEST_F(X11SharedFramePoolTest, TrimmingLetsIdleFramesGoAndStoppingAllOfThem) {
  auto a = take();
  auto b = take();
  auto c = take();
  ASSERT_TRUE(a && b && c);
  a.reset();
  b.reset();
  EXPECT_EQ(pool.idleCount(), 2u);
  pool.trimIdle(&link);
  EXPECT_EQ(pool.idleCount(), 0u);
  EXPECT_EQ(link.detached.size(), 2u);
  c.reset();
  EXPECT_EQ(pool.idleCount(), 1u);
  EXPECT_EQ(link.detached.size(), 2u);

  auto d = take();
  ASSERT_TRUE(d);
  pool.trim(&link);
  EXPECT_EQ(link.detached.size(), 2u);  // nothing was idle
  d.reset();
  pool.drain(link);
  EXPECT_EQ(link.detached.size(), 3u);
  EXPECT_EQ(pool.idleCount(), 0u);
  EXPECT_EQ(pool.heldCount(), 0u);
}

TEST_F(X11SharedFramePoolTest, WithoutSharedMemoryNothingIsHeld) {
  link.refuses = true;
  auto refused = pool.acquire(link, 1, kBytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SharedFramePool::Shortfall::unavailable);
  EXPECT_EQ(pool.heldCount(), 0u);
}

// A frame may outlive its pool (a sample still on its way when the stream goes).
TEST_F(X11SharedFramePoolTest, FramesOutliveThePool) {
  std::optional<SharedFramePool::Frame> frame;
  {
    SharedFramePool shortLived(2);
    auto acquired = shortLived.acquire(link, 1, kBytes);
    ASSERT_TRUE(acquired);
    frame = std::move(*acquired);
    frame->segment.address[0] = 7;
  }
  EXPECT_EQ(frame->bytes->data()[0], 7);
  frame.reset();
}

}  // namespace
}  // namespace quillmere::x11capture
