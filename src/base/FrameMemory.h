#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quillmere {

// Sets the process's allocator so that captured frames (15 MB each at 1440p), large and
// short-lived, are served from fresh mappings and go back to the system when freed, where the
// heap would keep the peak for good. Called once at start, before the first frame.
void returnLargeFramesToSystem();

// Gives the pages of memory freed since back to the system, where the allocator keeps them for
// later (the many smaller blocks a stream's packets and codec leave behind). For after the end of
// a stream; it walks the whole heap.
void returnFreedMemoryToSystem();

// Frame buffers of one size, reused: a buffer handed out comes back here when the last holder of
// it lets go (on whatever thread that is), and the next acquire takes it again. In steady state a
// stream of frames thus costs no allocation, no page faults and no unmapping. The pool keeps at
// most `keptLimit` buffers in all, held or waiting here: a buffer that comes back while more are
// out is freed, so a burst of frames in flight does not stay in memory after it. Thread-safe.
class FrameBufferPool {
 public:
  explicit FrameBufferPool(std::size_t keptLimit);
  // Buffers still held elsewhere are freed when they come back.
  ~FrameBufferPool();

  FrameBufferPool(const FrameBufferPool&) = delete;
  FrameBufferPool& operator=(const FrameBufferPool&) = delete;

  // A buffer of exactly `bytes` bytes, holding whatever it held last (zeros when it is new). Buffers
  // of another size waiting here are dropped, and those still out are freed when they come back:
  // a stream's frames change size rarely.
  std::shared_ptr<std::vector<std::uint8_t>> acquire(std::size_t bytes);

  // Frees the buffers waiting here, as when a stream stops.
  void trim();

  // Buffers waiting to be taken again.
  std::size_t idleCount() const;

 private:
  struct Shelf {
    std::mutex mutex;
    std::size_t keptLimit = 0;
    std::size_t bytes = 0;
    std::size_t out = 0;  // handed out, of the current size, not yet back
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> idle;
  };

  static void giveBack(const std::weak_ptr<Shelf>& shelf, std::vector<std::uint8_t>* buffer);

  std::shared_ptr<Shelf> shelf_;
};

}  // namespace quillmere
