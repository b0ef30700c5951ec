#pragma once

// Frame buffers in memory shared with the display, for X11 capture.

#include <sys/shm.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/Image.h"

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
// no segment to stage it in and no copy. As with FrameBufferPool, a buffer comes back once the last
// holder of its frame lets go, on whatever thread that is, and at most `keptLimit` are kept, held
// or idle. The display's side of a buffer is ended on the stream's thread (the connection is used
// there alone): buffers given up elsewhere wait for drain, which `onRetired` is told to arrange.
class SharedFramePool {
 public:
  struct Frame {
    std::shared_ptr<const PixelBytes> bytes;
    SharedSegment segment;
  };

  explicit SharedFramePool(std::size_t keptLimit) : shelf_(std::make_shared<Shelf>()) { shelf_->keptLimit = keptLimit; }

  ~SharedFramePool() {
    std::vector<SharedSegment> idle;
    {
      std::lock_guard lock(shelf_->mutex);
      idle.swap(shelf_->idle);
    }
    // The display's side ends with the connection, which the stream closes with it.
    for (const SharedSegment& segment : idle) shmdt(segment.address);
  }

  SharedFramePool(const SharedFramePool&) = delete;
  SharedFramePool& operator=(const SharedFramePool&) = delete;

  // Called on any thread once a buffer given up waits for drain.
  void onRetired(std::function<void()> retired) {
    std::lock_guard lock(shelf_->mutex);
    shelf_->retired = std::move(retired);
  }

  // A buffer of `bytes` attached on `display`, whose connection is the `connection`th the stream
  // opened; none when shared memory cannot be used. A new size or connection lets go of the rest.
  std::optional<Frame> acquire(SharedSegmentLink& display, std::uint64_t connection, std::size_t bytes) {
    std::optional<SharedSegment> segment;
    {
      std::lock_guard lock(shelf_->mutex);
      if (shelf_->bytes != bytes || shelf_->connection != connection) {
        for (const SharedSegment& idle : shelf_->idle) retireLocked(*shelf_, idle, shelf_->connection);
        shelf_->idle.clear();
        // Segments of an earlier connection ended with it.
        if (shelf_->connection != connection) shelf_->detaching.clear();
        shelf_->bytes = bytes;
        shelf_->connection = connection;
        shelf_->out = 0;
      }
      if (!shelf_->idle.empty()) {
        segment = shelf_->idle.back();
        shelf_->idle.pop_back();
      }
    }
    drain(display);
    if (!segment) segment = display.makeSharedSegment(bytes);
    if (!segment) return std::nullopt;
    {
      std::lock_guard lock(shelf_->mutex);
      ++shelf_->out;
    }
    auto owner = std::shared_ptr<const void>(nullptr,
                                             [shelf = std::weak_ptr<Shelf>(shelf_), held = *segment, bytes,
                                              connection](const void*) { giveBack(shelf, held, bytes, connection); });
    return Frame{std::make_shared<const PixelBytes>(std::move(owner), segment->address, bytes), *segment};
  }

  // Ends the display's side of the buffers given up since the last drain.
  void drain(SharedSegmentLink& display) {
    std::vector<std::uint32_t> detaching;
    {
      std::lock_guard lock(shelf_->mutex);
      detaching.swap(shelf_->detaching);
    }
    for (std::uint32_t segment : detaching) display.detachSegment(segment);
  }

  // Lets go of the idle buffers, and of those still held as they come back, as when a stream stops.
  void trim(SharedSegmentLink* display) {
    {
      std::lock_guard lock(shelf_->mutex);
      for (const SharedSegment& idle : shelf_->idle) retireLocked(*shelf_, idle, shelf_->connection);
      shelf_->idle.clear();
      shelf_->bytes = 0;
      shelf_->out = 0;
    }
    if (display) drain(*display);
  }

 private:
  struct Shelf {
    std::mutex mutex;
    std::size_t keptLimit = 0;
    std::size_t bytes = 0;
    std::uint64_t connection = 0;
    std::size_t out = 0;  // handed out, of the current size and connection, not yet back
    std::vector<SharedSegment> idle;
    std::vector<std::uint32_t> detaching;  // ours detached, the display's side still to end
    std::function<void()> retired;
  };

  static void retireLocked(Shelf& shelf, const SharedSegment& segment, std::uint64_t connection) {
    shmdt(segment.address);
    if (connection == shelf.connection) shelf.detaching.push_back(segment.segment);
  }

  static void giveBack(const std::weak_ptr<Shelf>& weakShelf, const SharedSegment& segment, std::size_t bytes,
                       std::uint64_t connection) {
    auto shelf = weakShelf.lock();
    if (!shelf) {
      shmdt(segment.address);
      return;
    }
    std::function<void()> retired;
    {
      std::lock_guard lock(shelf->mutex);
      const bool current = bytes == shelf->bytes && connection == shelf->connection;
      if (current && shelf->out > 0) --shelf->out;
      if (current && shelf->out + shelf->idle.size() < shelf->keptLimit) {
        shelf->idle.push_back(segment);
        return;
      }
      retireLocked(*shelf, segment, connection);
      if (connection == shelf->connection) retired = shelf->retired;
    }
    if (retired) retired();
  }

  std::shared_ptr<Shelf> shelf_;
};

}  // namespace quillmere::x11capture
