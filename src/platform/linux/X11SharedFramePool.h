#pragma once

// Frame buffers in memory shared with the display, for X11 capture.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/Image.h"
#include "base/Result.h"

namespace quillmere::x11capture {

// Memory shared with the display and attached on its side: a read can land in it directly.
struct SharedSegment {
  std::uint32_t segment = 0;  // the display's name for it
  std::uint8_t* address = nullptr;
  std::size_t size = 0;
};

// Where shared segments come from and where the display's side of one ends: a display connection,
// used on the stream's thread only.
class SharedSegmentLink {
 public:
  virtual ~SharedSegmentLink() = default;
  // A segment of its own of at least `bytes`, attached on both sides and already marked for
  // removal; none when shared memory cannot be used.
  virtual std::optional<SharedSegment> makeSharedSegment(std::size_t bytes) = 0;
  // Ends the display's side of a segment; ours goes with shmdt.
  virtual void detachSegment(std::uint32_t segment) = 0;
};

// Frame buffers in memory shared with the display, so that a read lands in the frame itself, with
// no segment to stage it in and no copy. A buffer comes back once the last holder of its frame
// lets go, on whatever thread that is. At most `limit` buffers exist at once, held or idle: when
// all of them are held, acquire says so instead of attaching another segment (15 MB at 1440p), and
// the caller skips that picture. The display's side of a buffer is ended on the stream's thread
// (the connection is used there alone): buffers given up elsewhere wait for drain.
class SharedFramePool {
 public:
  struct Frame {
    std::shared_ptr<const PixelBytes> bytes;
    SharedSegment segment;
  };
  enum class Shortfall {
    allHeld,      // every buffer the pool may have is held
    unavailable,  // shared memory cannot be used with this display
  };

  explicit SharedFramePool(std::size_t limit);
  ~SharedFramePool();

  SharedFramePool(const SharedFramePool&) = delete;
  SharedFramePool& operator=(const SharedFramePool&) = delete;

  // Called on any thread when a buffer comes back and the stream has work for it: the buffer waits
  // for drain, or an acquire found every buffer held.
  void onGivenBack(std::function<void()> givenBack);

  // A buffer of `bytes` attached on `display`, whose connection is the `connection`th the stream
  // opened. A new size or connection lets go of the rest.
  Result<Frame, Shortfall> acquire(SharedSegmentLink& display, std::uint64_t connection, std::size_t bytes);

  // Ends the display's side of the buffers given up since the last drain.
  void drain(SharedSegmentLink& display);

  // Lets go of the idle buffers, as when the window has been still a while: the frames still held
  // come back to be kept.
  void trimIdle(SharedSegmentLink* display);

  // Lets go of the idle buffers, and of those still held as they come back, as when a stream stops.
  void trim(SharedSegmentLink* display);

  std::size_t heldCount() const;
  std::size_t idleCount() const;

 private:
  struct Shelf {
    mutable std::mutex mutex;
    std::size_t limit = 0;
    std::size_t bytes = 0;
    std::uint64_t connection = 0;
    std::size_t held = 0;  // handed out, of the current size and connection, not yet back
    bool starved = false;  // an acquire found every buffer held
    std::vector<SharedSegment> idle;
    std::vector<std::uint32_t> detaching;  // ours detached, the display's side still to end
    std::function<void()> givenBack;
  };

  static void retireLocked(Shelf& shelf, const SharedSegment& segment, std::uint64_t connection);
  static void giveBack(const std::weak_ptr<Shelf>& weakShelf, const SharedSegment& segment, std::size_t bytes,
                       std::uint64_t connection);

  std::shared_ptr<Shelf> shelf_;
};

}  // namespace quillmere::x11capture
