/*
 * Tunes the C library's allocator and recycles frame buffers. acquire lends a buffer whose deleter
 * calls giveBack, which shelves or frees it. The deleter holds the shelf only weakly, so a buffer
 * may outlive its pool.
 */
#include "base/FrameMemory.h"

#include <malloc.h>

#include <utility>

namespace quillmere {

// Blocks of 1 MiB and more then get their own mapping; setting the threshold also stops glibc from
// raising it by itself.
void returnLargeFramesToSystem() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

void returnFreedMemoryToSystem() { malloc_trim(0); }

FrameBufferPool::FrameBufferPool(std::size_t keptLimit) : shelf_(std::make_shared<Shelf>()) {
  shelf_->keptLimit = keptLimit;
}

FrameBufferPool::~FrameBufferPool() = default;

std::shared_ptr<std::vector<std::uint8_t>> FrameBufferPool::acquire(std::size_t bytes) {
  std::unique_ptr<std::vector<std::uint8_t>> buffer;
  {
    std::lock_guard lock(shelf_->mutex);
    if (shelf_->bytes != bytes) {
      shelf_->idle.clear();
      shelf_->bytes = bytes;
      // Buffers of the old size no longer count; giveBack tells them by their size.
      shelf_->out = 0;
    }
    if (!shelf_->idle.empty()) {
      buffer = std::move(shelf_->idle.back());
      shelf_->idle.pop_back();
    }
    ++shelf_->out;
  }
  // Allocated and zeroed outside the lock, so other threads need not wait for it.
  if (!buffer) buffer = std::make_unique<std::vector<std::uint8_t>>(bytes);
  return std::shared_ptr<std::vector<std::uint8_t>>(buffer.release(), [shelf = std::weak_ptr<Shelf>(shelf_)](
                                                                          std::vector<std::uint8_t>* returned) {
    giveBack(shelf, returned);
  });
}

void FrameBufferPool::giveBack(const std::weak_ptr<Shelf>& weakShelf, std::vector<std::uint8_t>* buffer) {
  std::unique_ptr<std::vector<std::uint8_t>> owned(buffer);
  auto shelf = weakShelf.lock();
  if (!shelf) return;
  std::lock_guard lock(shelf->mutex);
  if (owned->size() != shelf->bytes) return;  // freed here, after the lock, as `owned` goes
  // After a change of size and back, buffers lent before it can return uncounted, so `out` must
  // not wrap below 0.
  if (shelf->out > 0) --shelf->out;
  // With keptLimit 3, a buffer returning while 2 are out and 1 is idle is freed.
  if (shelf->out + shelf->idle.size() < shelf->keptLimit) shelf->idle.push_back(std::move(owned));
}

void FrameBufferPool::trim() {
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> idle;
  {
    std::lock_guard lock(shelf_->mutex);
    // Swapped out so that the buffers are freed after the lock is released.
    idle.swap(shelf_->idle);
  }
}

std::size_t FrameBufferPool::idleCount() const {
  std::lock_guard lock(shelf_->mutex);
  return shelf_->idle.size();
}

}  // namespace quillmere
