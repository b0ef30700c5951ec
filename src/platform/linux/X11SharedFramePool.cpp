/*
 * Hands out shared-memory buffers as frames and takes each one back when the last reference to its
 * bytes goes. acquire reuses an idle buffer, or counts a new one against the limit and has the
 * link make it; the frame's deleter runs giveBack, which shelves the buffer again or retires it.
 * The state sits in a Shelf behind one mutex, which the deleters reach through a weak pointer, so
 * a frame may outlive the pool. Retiring unmaps our side at once and queues the display's side for
 * drain, which needs the link.
 */
#include "platform/linux/X11SharedFramePool.h"

#include <sys/shm.h>

#include <utility>

namespace quillmere::x11capture {

SharedFramePool::SharedFramePool(std::size_t limit) : shelf_(std::make_shared<Shelf>()) { shelf_->limit = limit; }

SharedFramePool::~SharedFramePool() {
  std::vector<SharedSegment> idle;
  {
    std::lock_guard lock(shelf_->mutex);
    idle.swap(shelf_->idle);
  }
  // The display's side ends with the connection, which the stream closes with it.
  for (const SharedSegment& segment : idle) shmdt(segment.address);
}

void SharedFramePool::onGivenBack(std::function<void()> givenBack) {
  std::lock_guard lock(shelf_->mutex);
  shelf_->givenBack = std::move(givenBack);
}

Result<SharedFramePool::Frame, SharedFramePool::Shortfall> SharedFramePool::acquire(SharedSegmentLink& display,
                                                                                    std::uint64_t connection,
                                                                                    std::size_t bytes) {
  std::optional<SharedSegment> segment;
  {
    std::lock_guard lock(shelf_->mutex);
    Shelf& shelf = *shelf_;
    if (shelf.bytes != bytes || shelf.connection != connection) {
      // Must run before shelf.connection changes, because retireLocked queues a segment only when
      // its connection is the shelf's current one.
      for (const SharedSegment& idle : shelf.idle) retireLocked(shelf, idle, shelf.connection);
      shelf.idle.clear();
      // Segments of an earlier connection ended with it.
      if (shelf.connection != connection) shelf.detaching.clear();
      shelf.bytes = bytes;
      shelf.connection = connection;
      // The count starts over here. A frame that comes back with another size or connection is
      // retired by giveBack and leaves this count alone.
      shelf.held = 0;
      shelf.starved = false;
    }
    if (!shelf.idle.empty()) {
      segment = shelf.idle.back();
      shelf.idle.pop_back();
    } else if (shelf.held >= shelf.limit) {
      // Remembered so that the next matching giveBack calls the handler: with a limit of 3 and
      // three frames out, the fourth acquire fails here and the first return announces itself.
      shelf.starved = true;
      return fail(Shortfall::allHeld);
    }
    // The place is taken before the lock is dropped, so the segment can be made without holding
    // the mutex; a failure below gives the place back.
    ++shelf.held;
  }
  drain(display);
  if (!segment) segment = display.makeSharedSegment(bytes);
  if (!segment) {
    std::lock_guard lock(shelf_->mutex);
    if (shelf_->bytes == bytes && shelf_->connection == connection && shelf_->held > 0) --shelf_->held;
    return fail(Shortfall::unavailable);
  }
  // A shared_ptr built with a deleter runs it even for a null pointer, so this one is purely a
  // callback for the last release.
  auto owner = std::shared_ptr<const void>(nullptr,
                                           [shelf = std::weak_ptr<Shelf>(shelf_), held = *segment, bytes,
                                            connection](const void*) { giveBack(shelf, held, bytes, connection); });
  return Frame{std::make_shared<const PixelBytes>(std::move(owner), segment->address, bytes), *segment};
}

void SharedFramePool::drain(SharedSegmentLink& display) {
  std::vector<std::uint32_t> detaching;
  {
    std::lock_guard lock(shelf_->mutex);
    detaching.swap(shelf_->detaching);
  }
  for (std::uint32_t segment : detaching) display.detachSegment(segment);
}

void SharedFramePool::trimIdle(SharedSegmentLink* display) {
  {
    std::lock_guard lock(shelf_->mutex);
    for (const SharedSegment& idle : shelf_->idle) retireLocked(*shelf_, idle, shelf_->connection);
    shelf_->idle.clear();
  }
  if (display) drain(*display);
}

void SharedFramePool::trim(SharedSegmentLink* display) {
  {
    std::lock_guard lock(shelf_->mutex);
    for (const SharedSegment& idle : shelf_->idle) retireLocked(*shelf_, idle, shelf_->connection);
    shelf_->idle.clear();
    // No buffer of a real size matches 0, so held frames are retired as they return. The
    // connection is kept, so their display side is still queued for drain.
    shelf_->bytes = 0;
    shelf_->held = 0;
    shelf_->starved = false;
  }
  if (display) drain(*display);
}

std::size_t SharedFramePool::heldCount() const {
  std::lock_guard lock(shelf_->mutex);
  return shelf_->held;
}

std::size_t SharedFramePool::idleCount() const {
  std::lock_guard lock(shelf_->mutex);
  return shelf_->idle.size();
}

void SharedFramePool::retireLocked(Shelf& shelf, const SharedSegment& segment, std::uint64_t connection) {
  shmdt(segment.address);
  if (connection == shelf.connection) shelf.detaching.push_back(segment.segment);
}

void SharedFramePool::giveBack(const std::weak_ptr<Shelf>& weakShelf, const SharedSegment& segment, std::size_t bytes,
                               std::uint64_t connection) {
  auto shelf = weakShelf.lock();
  if (!shelf) {
    shmdt(segment.address);
    return;
  }
  // Copied under the lock and called after it, so the handler can use the pool without deadlocking
  // on the mutex.
  std::function<void()> givenBack;
  {
    std::lock_guard lock(shelf->mutex);
    if (bytes == shelf->bytes && connection == shelf->connection) {
      // Never more than the limit exist of the current size, so every one comes back to be kept.
      if (shelf->held > 0) --shelf->held;
      shelf->idle.push_back(segment);
      if (shelf->starved) givenBack = shelf->givenBack;
      shelf->starved = false;
    } else {
      retireLocked(*shelf, segment, connection);
      if (connection == shelf->connection) givenBack = shelf->givenBack;
    }
  }
  if (givenBack) givenBack();
}

}  // namespace quillmere::x11capture
