#pragma once

// One X11 capture stream: its own display connection and a worker thread that runs every
// operation and the reads (see X11CaptureSource.h for what it promises).

#include <asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/FrameMemory.h"
#include "base/SerialQueue.h"
#include "platform/CaptureSource.h"
#include "platform/linux/X11CaptureDisplay.h"
#include "platform/linux/X11CapturePixels.h"
#include "platform/linux/X11CaptureSourceCore.h"
#include "platform/linux/X11SharedFramePool.h"

namespace quillmere::x11capture {

using SteadyClock = std::chrono::steady_clock;

// Frame buffers a stream keeps waiting for reuse where the display cannot read into them: the
// newest frame (kept for the comparison, and by the server for key-frame recovery), the one the
// encoder works on and one more on its way through the capture queue. A burst of more in flight
// costs an allocation rather than keeping that much memory (15 MB a buffer at 1440p).
constexpr std::size_t kKeptFrameBuffers = 3;
// Frames the display reads into that may exist at once: besides those three, a second sample on
// the output queue, the encoder's next frame, the one being read, and two more behind a stream
// server busy sealing for several phones. Beyond that a picture is skipped until a frame comes
// back, rather than another segment attached.
constexpr std::size_t kSharedFrameLimit = 8;
// Damage covering any window.
constexpr Rect kEverything{0, 0, double(kLargestSide), double(kLargestSide)};
// Every row of any window.
constexpr RowSpan kAllRows{0, std::int32_t(kLargestSide)};

// When the reads of a stream may come: at most one an interval on average, and a read for a
// change an event told of once the last read is most of an interval old. A read that came late
// (the worker busy, a damage report late) lets the ones after it come as much sooner, by up to a
// whole interval, so that a window repainted once an interval and read late once is read at its
// next repaint again, instead of later and later until two of its pictures fall into one read.
class ReadPacing {
 public:
  // The earliest time of the next read: for a change an event told of, once the last read is
  // three quarters of an interval old; for any other (a retry, a look for a change no event tells
  // of), once it is an interval old. Never sooner than the average allows.
  SteadyClock::time_point earliest(bool forEvent, SteadyClock::duration interval) const;
  // A read started at `at`.
  void read(SteadyClock::time_point at, SteadyClock::duration interval);
  // Forgets the reads so far: the next may come at once.
  void restart();
  // When the last read started; none since the start.
  std::optional<SteadyClock::time_point> lastRead() const { return last_; }

 private:
  // When the average allows the next read; before it a read spends the credit of a late one.
  std::optional<SteadyClock::time_point> due_;
  std::optional<SteadyClock::time_point> last_;
};

// Counts one posted sample until its task has run, or was dropped by a queue that shut down.
class InFlightSample {
 public:
  explicit InFlightSample(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { ++*count_; }
  ~InFlightSample() { finish(); }
  InFlightSample(const InFlightSample&) = delete;
  InFlightSample& operator=(const InFlightSample&) = delete;
  void finish() {
    if (!finished_.exchange(true)) --*count_;
  }

 private:
  std::shared_ptr<std::atomic<int>> count_;
  std::atomic<bool> finished_{false};
};

// A stream of one window: its own display connection, and a worker thread that runs every
// operation and the reads, so they never overlap.
//
// Between reads the worker waits on the connection for the events that tell of a change (see
// X11CaptureSource.h); nothing changed, nothing is asked of the display. A window is normally read
// from its own pixmap, which keeps it whole while covered; keeping it there costs the display a
// copy of every repaint, so a window that repaints nearly every frame is read straight from the
// screen while it is wholly shown and nothing covers it. Whatever it repaints while covered comes
// back with its next repaint, or with the redraw the display asks of it once it is redirected
// again.
class X11CaptureStream final : public CaptureStream, public std::enable_shared_from_this<X11CaptureStream> {
 public:
  X11CaptureStream(std::shared_ptr<X11SourceCore> core, CaptureContentFilter filter,
                   CaptureStreamConfiguration configuration, CaptureSource::StopHandler didStopWithError);

  ~X11CaptureStream() override;

  Result<void, CaptureSourceError> addOutput(std::shared_ptr<Executor> queue, SampleHandler handler) override;

  Result<void, CaptureSourceError> removeOutput() override;

  void startCapture(Completion completion) override;

  void stopCapture(Completion completion) override;

  void updateContentFilter(CaptureContentFilter filter, Completion completion) override;

  void updateConfiguration(CaptureStreamConfiguration configuration, Completion completion) override;

 private:
  template <class Work>
  void onWorker(Completion completion, Work work);

  xcb_window_t window() const { return filter_.windowID; }

  Result<X11CaptureDisplay*, CaptureSourceError> connection();

  Result<void, CaptureSourceError> start();

  void halt();

  Result<void, CaptureSourceError> retarget(const CaptureContentFilter& filter);

  // The window is redirected on this connection: watch it, and start reading it from its pixmap.
  void beginWatching(X11CaptureDisplay& display);

  void endWatching(X11CaptureDisplay& display);

  // Tells the source which window this stream watches now, if any (see X11SourceCore::streamWatches).
  void watchInCore(std::optional<xcb_window_t> window);

  void stopWithError(CaptureSourceError error);

  // Reads as soon as the pacing allows a read `forEvent` or not (see ReadPacing): without a timer
  // when that is now; nothing when a read comes as soon already.
  void scheduleRead(bool forEvent);
  void readNow();
  // Lets the frames kept for reuse go once the window has been still a while; the one timer this
  // takes is set again only when it runs before then.
  void trimWhenIdle();
  void trimIdleAfter(double seconds);
  void idleTrimDue();

  bool stopsOn(const XFailure& failure);

  // `same`: read, but the picture is the one last posted, so nothing was posted. `hidden`: the
  // window is not shown. `blocked`: the consumer holds as many samples, or frames, as it may.
  // `skipped`: a read failed, and is tried again.
  enum class Outcome { read, unchanged, same, hidden, blocked, skipped, stopped };

  // Whether the events tell of a change.
  bool noteEvents(const EventSummary& events);
  // Something happened that a read should look at.
  bool hasWork() const;
  // Closes the frame intervals that ended by `now` in the account of repaints.
  void closeSlots(SteadyClock::time_point now);
  SteadyClock::duration interval() const;

  // The pointer of one capture, when `asks`: asked for with another request of the capture (see
  // request) and taken when first needed, so that its round trip is shared with theirs; otherwise
  // it is as `known`. Asked for right behind a read of pixels, its reply follows theirs at once,
  // instead of waking the reader once more while the display is still copying.
  class PendingCursor {
   public:
    PendingCursor(X11CaptureDisplay& display, bool asks, std::optional<CursorPicture> known)
        : display_(display), asks_(asks), cursor_(std::move(known)) {}
    ~PendingCursor() { display_.discardCursor(request_); }
    PendingCursor(const PendingCursor&) = delete;
    PendingCursor& operator=(const PendingCursor&) = delete;

    // Sends the request, once, if the pointer is asked for.
    void request() {
      if (!asks_ || requested_) return;
      requested_ = true;
      request_ = display_.requestCursor();
    }
    const std::optional<CursorPicture>& get() {
      request();
      if (request_) {
        cursor_ = display_.awaitCursor(request_);
        request_.reset();
      }
      return cursor_;
    }
    std::optional<CursorPicture> take() {
      get();
      return std::move(cursor_);
    }

   private:
    X11CaptureDisplay& display_;
    const bool asks_;
    bool requested_ = false;
    std::optional<xcb_xfixes_get_cursor_image_cookie_t> request_;
    std::optional<CursorPicture> cursor_;
  };

  // Reads the window if anything changed since the last read and posts its picture if that
  // changed.
  Outcome capture();

  // The window's pixels make the whole picture, 1:1: they can be read straight into a frame.
  bool fillsPicture(const WindowPlace& place) const;

  // Reads the window into `target`, a frame of its size: the rows drawn into since the last read
  // (and those the pointer was drawn over then) from the display, the others from the last read's
  // frame; then the pointer on top. The display reads straight into a frame that is `segment`;
  // otherwise the rows come in bands through the connection's segment, and an `opaque` window's
  // alpha is set in the one copy. Gives the rows that may differ from the last read's frame: all of
  // them without one.
  XResult<RowSpan> readInto(X11CaptureDisplay& display, const WindowPlace& place, std::uint8_t* target, bool opaque,
                            const std::vector<Rect>& changed, PendingCursor& pendingCursor,
                            const SharedSegment* segment);

  void forgetPixels();

  // Waits on the display connection for the next events, unless a read is already coming (it takes
  // them in); what they tell is read in the same wake-up when the pacing allows it, otherwise as
  // soon as it does.
  void watchEvents();
  void eventsArrived(const asio::error_code& error);
  void stopWatchingEvents();

  // Whether to read the window from the screen or from its pixmap, redirecting it or letting it go.
  XResult<void> chooseReading(X11CaptureDisplay& display, const WindowPlace& place);

  static bool pointerOver(const std::optional<CursorPicture>& cursor, const Rect& frame);
  // The pointer moved, took another shape, or came or went, over the window.
  bool pointerChanged(const std::optional<CursorPicture>& cursor, const Rect& frame) const;

  // The picture is the last one posted where anything changed; only those parts are compared.
  bool isUnchanged(const RenderedPicture& rendered, const std::vector<Rect>& changed) const;

  bool hasRoomForSample();

  // What the picture about to be posted changed since the one posted before it.
  PictureChange changeSincePosted(const RenderedPicture& rendered);

  void post(RenderedPicture rendered);

  const std::shared_ptr<X11SourceCore> core_;

  // Touched only on the worker.
  std::unique_ptr<X11CaptureDisplay> display_;
  CaptureContentFilter filter_;
  CaptureStreamConfiguration configuration_;
  CaptureSource::StopHandler stopHandler_;
  bool capturing_ = false;
  std::optional<xcb_window_t> redirectedWindow_;
  std::optional<xcb_window_t> watchedInCore_;
  TaskHandle readTask_;
  std::uint64_t readTicket_ = 0;
  bool readScheduled_ = false;
  SteadyClock::time_point readDue_;
  ReadPacing pacing_;
  // When the frame interval that the account of repaints has not closed yet began.
  SteadyClock::time_point slotStart_;
  TaskHandle idleTrim_;
  bool idleTrimPending_ = false;
  bool waitsForRoom_ = false;
  std::optional<xcb_damage_damage_t> damage_;
  // The bounding box of what was drawn into the window since its last read; absent: nothing.
  std::optional<Rect> pendingDamage_ = kEverything;
  // One bit a slot, newest lowest: whether the window was drawn into during it.
  std::uint32_t repaints_ = 0;
  bool repaintedInSlot_ = false;
  // An event said the window or its neighbours moved since the last read.
  bool placeChanged_ = false;
  // An event said the pointer moved over the window, crossed its edge or took another shape.
  bool pointerMoved_ = false;
  // As far as the crossings of the window's edge tell; unknown counts as inside.
  bool pointerMayBeInside_ = true;
  bool pointerSettled_ = false;
  // Reads left in which the pointer is looked at again after it left the window.
  int pointerFollowUps_ = 0;
  // The display connection's descriptor, watched for events between reads.
  std::unique_ptr<asio::posix::stream_descriptor> connectionEvents_;
  int connectionEventsFd_ = -1;
  bool watchingEvents_ = false;
  bool readsDirectly_ = false;
  // Whether something covers the window or it lies partly off screen; unknown after any change
  // around it.
  std::optional<bool> coverage_;
  std::optional<Rect> lastFrame_;
  // Where the window was at the last read of its place, while no event since says it moved.
  std::optional<WindowPlace> knownPlace_;
  // The window's pixels as last read, in the display connection's memory (a read of some rows
  // keeps the others), and the segment they were read into.
  std::optional<RawPicture> raw_;
  std::uint64_t rawSegment_ = 0;
  // The last frame read whole into a frame (see readInto), with the pointer as drawn into it: the
  // window's picture as of that read, which the next read copies what did not change from. Only
  // read: the encoder may be reading it too.
  struct ReadFrame {
    std::shared_ptr<const PixelBytes> bytes;
    std::int32_t width = 0;
    std::int32_t height = 0;
    AlphaInfo alpha = AlphaInfo::premultipliedFirst;
    std::optional<CursorPicture> cursor;
  };
  std::optional<ReadFrame> lastRead_;
  std::optional<CursorPicture> lastCursor_;
  // Frames the display reads into, where it can; otherwise frames copied into from its segment.
  SharedFramePool framePool_{kSharedFrameLimit};
  // Raised with each display connection the stream opens: frames attached on an earlier one are gone.
  std::uint64_t connectionNumber_ = 0;
  FrameBufferPool pool_{kKeptFrameBuffers};
  std::vector<std::uint8_t> scratch_;
  std::optional<RenderedPicture> lastPosted_;
  std::uint64_t lastPostedSerial_ = 0;
  // The rows the reads since the last post may have changed.
  RowSpan rowsSincePost_ = kAllRows;

  std::mutex outputMutex_;
  std::shared_ptr<Executor> queue_;
  SampleHandler handler_;
  // Shared with the posted samples, which may outlive the stream.
  std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);

  // Last: shut down first, while everything its tasks touch still exists.
  SerialQueue worker_;
};

}  // namespace quillmere::x11capture
