#include "platform/linux/X11CaptureStream.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/Clock.h"
#include "base/QueueLabels.h"

namespace quillmere::x11capture {

namespace {

constexpr double kShortestFrameInterval = 1.0 / 60;
// A window repainted in at least this many of the last 32 frame intervals is read straight from
// the screen while nothing covers it; one repainted in at most kQuietRepaints goes back to being
// read from its own pixmap.
constexpr int kSteadyRepaints = 24;
constexpr int kQuietRepaints = 8;
// Rows apart of the first rows compared when looking for a change.
constexpr std::int32_t kSampledRowStep = 8;
// A window read into its frame comes through shared memory in bands of at most this many bytes,
// so that no segment the size of a whole large window is kept beside the frames (a 1440p window
// takes four; a 720p one, one).
constexpr std::size_t kLargestBand = std::size_t{4} << 20;
// Stillness after which the frames kept for reuse are let go.
constexpr double kIdleTrimSeconds = 1;
// Reads after the pointer left the window in which its picture is looked at again.
constexpr int kPointerFollowUps = 30;

double frameInterval(const CaptureStreamConfiguration& configuration) {
  double interval = 0;
  if (configuration.minimumFrameIntervalValue > 0 && configuration.minimumFrameIntervalTimescale > 0) {
    interval = double(configuration.minimumFrameIntervalValue) / configuration.minimumFrameIntervalTimescale;
  }
  return std::isfinite(interval) ? std::max(interval, kShortestFrameInterval) : kShortestFrameInterval;
}

}  // namespace

SteadyClock::time_point ReadPacing::earliest(bool forEvent, SteadyClock::duration interval) const {
  if (!last_ || !due_) return SteadyClock::time_point::min();
  const SteadyClock::duration spacing = forEvent ? interval - interval / 4 : interval;
  return std::max(*due_, *last_ + spacing);
}

void ReadPacing::read(SteadyClock::time_point at, SteadyClock::duration interval) {
  // The average's schedule keeps up to an interval of a late read's delay as credit; beyond that
  // it starts again from this read.
  due_ = due_ ? std::max(*due_ + interval, at) : at;
  last_ = at;
}

void ReadPacing::restart() {
  due_.reset();
  last_.reset();
}

X11CaptureStream::X11CaptureStream(std::shared_ptr<X11SourceCore> core, CaptureContentFilter filter,
                                   CaptureStreamConfiguration configuration,
                                   CaptureSource::StopHandler didStopWithError)
    : core_(std::move(core)),
      filter_(filter),
      configuration_(configuration),
      stopHandler_(std::move(didStopWithError)),
      worker_(queue_labels::x11Capture) {}

X11CaptureStream::~X11CaptureStream() {
  // Operations still queued complete with an error; the display connection (and with it the
  // redirection and the shared segment) goes with the members. The watch on its descriptor goes
  // first, while the queue's io_context still exists, and leaves the descriptor to the connection.
  worker_.shutdown();
  if (connectionEvents_) connectionEvents_->release();
  connectionEvents_.reset();
  watchInCore(std::nullopt);
}

Result<void, CaptureSourceError> X11CaptureStream::addOutput(std::shared_ptr<Executor> queue, SampleHandler handler) {
  if (!queue || !handler) return fail(plainError(EINVAL, "An output needs a queue and a handler."));
  std::lock_guard lock(outputMutex_);
  if (handler_) return fail(plainError(EEXIST, "The stream already has an output."));
  queue_ = std::move(queue);
  handler_ = std::move(handler);
  return {};
}

Result<void, CaptureSourceError> X11CaptureStream::removeOutput() {
  std::lock_guard lock(outputMutex_);
  if (!handler_) return fail(plainError(ENOENT, "The stream has no output."));
  queue_.reset();
  handler_ = nullptr;
  return {};
}

void X11CaptureStream::startCapture(Completion completion) {
  onWorker(std::move(completion), [](X11CaptureStream& self) { return self.start(); });
}

void X11CaptureStream::stopCapture(Completion completion) {
  onWorker(std::move(completion), [](X11CaptureStream& self) {
    self.halt();
    return Result<void, CaptureSourceError>{};
  });
}

void X11CaptureStream::updateContentFilter(CaptureContentFilter filter, Completion completion) {
  onWorker(std::move(completion), [filter](X11CaptureStream& self) { return self.retarget(filter); });
}

void X11CaptureStream::updateConfiguration(CaptureStreamConfiguration configuration, Completion completion) {
  onWorker(std::move(completion), [configuration](X11CaptureStream& self) -> Result<void, CaptureSourceError> {
    if (!isValidConfiguration(configuration)) return fail(invalidConfigurationError(configuration));
    self.configuration_ = configuration;
    self.lastPosted_.reset();
    self.lastRead_.reset();
    // A still window raises no event: the picture at the new size is read now, not at its next change.
    self.pendingDamage_ = kEverything;
    self.scheduleRead(true);
    return {};
  });
}

template <class Work>
void X11CaptureStream::onWorker(Completion completion, Work work) {
  worker_.post([weak = weak_from_this(), completion = std::move(completion), work = std::move(work)] {
    auto self = weak.lock();
    if (!self) {
      completion(fail(plainError(ECANCELED, "The capture stream was released.")));
      return;
    }
    Result<void, CaptureSourceError> outcome = work(*self);
    completion(std::move(outcome));
  });
}

Result<X11CaptureDisplay*, CaptureSourceError> X11CaptureStream::connection() {
  if (!display_ || display_->isBroken()) {
    stopWatchingEvents();
    if (connectionEvents_) connectionEvents_->release();
    connectionEvents_.reset();
    redirectedWindow_.reset();
    damage_.reset();
    display_.reset();
    auto opened = X11CaptureDisplay::open(core_->displayName, core_->options.useSharedMemory);
    if (!opened) return fail(opened.error());
    display_ = std::move(*opened);
    ++connectionNumber_;
  }
  return display_.get();
}

Result<void, CaptureSourceError> X11CaptureStream::start() {
  if (capturing_) return {};
  if (!isValidConfiguration(configuration_)) return fail(invalidConfigurationError(configuration_));
  auto display = connection();
  if (!display) return fail(display.error());
  if (auto placed = (*display)->place(window()); !placed) return fail(placed.error().error);
  if (auto redirected = (*display)->redirect(window()); !redirected) return fail(redirected.error().error);
  redirectedWindow_ = window();
  beginWatching(**display);
  framePool_.onGivenBack([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->worker_.post([weak] {
      auto stream = weak.lock();
      if (!stream || !stream->display_) return;
      stream->framePool_.drain(*stream->display_);
      if (stream->waitsForRoom_) stream->scheduleRead(true);
    });
  });
  capturing_ = true;
  pacing_.restart();
  slotStart_ = SteadyClock::now();
  scheduleRead(true);
  return {};
}

void X11CaptureStream::halt() {
  capturing_ = false;
  readTask_.cancel();
  ++readTicket_;
  readScheduled_ = false;
  idleTrim_.cancel();
  idleTrimPending_ = false;
  stopWatchingEvents();
  if (display_) endWatching(*display_);
  watchInCore(std::nullopt);
  if (display_ && redirectedWindow_) display_->unredirect(*redirectedWindow_);
  redirectedWindow_.reset();
  // The frames of a stopped stream go back to the system as their holders let go.
  lastPosted_.reset();
  lastRead_.reset();
  pool_.trim();
  framePool_.trim(display_.get());
  if (display_) display_->releaseSharedSegment();
  scratch_ = {};
}

Result<void, CaptureSourceError> X11CaptureStream::retarget(const CaptureContentFilter& filter) {
  if (filter.windowID == window()) {
    filter_ = filter;
    return {};
  }
  auto display = connection();
  if (!display) return fail(display.error());
  if (auto placed = (*display)->place(filter.windowID); !placed) return fail(placed.error().error);
  if (capturing_) {
    if (auto redirected = (*display)->redirect(filter.windowID); !redirected) return fail(redirected.error().error);
    endWatching(**display);
    if (redirectedWindow_) (*display)->unredirect(*redirectedWindow_);
    redirectedWindow_ = filter.windowID;
  }
  filter_ = filter;
  lastPosted_.reset();
  if (capturing_) {
    beginWatching(**display);
    scheduleRead(true);
  }
  return {};
}

void X11CaptureStream::beginWatching(X11CaptureDisplay& display) {
  damage_ = display.watchDamage(window());
  display.watchNeighbourhood(window(), true, configuration_.showsCursor);
  watchInCore(window());
  readsDirectly_ = false;
  forgetPixels();
  // Everything counts as changed until the first read.
  pendingDamage_ = kEverything;
  repaints_ = 0;
  repaintedInSlot_ = false;
  coverage_.reset();
  knownPlace_.reset();
  lastCursor_.reset();
  pointerMoved_ = false;
  pointerMayBeInside_ = true;
  pointerSettled_ = false;
  pointerFollowUps_ = 0;
}

void X11CaptureStream::endWatching(X11CaptureDisplay& display) {
  if (damage_) display.unwatchDamage(*damage_);
  damage_.reset();
  display.watchNeighbourhood(window(), false);
  watchInCore(std::nullopt);
  forgetPixels();
}

void X11CaptureStream::watchInCore(std::optional<xcb_window_t> window) {
  if (watchedInCore_ == window) return;
  if (watchedInCore_) core_->streamLeaves(*watchedInCore_);
  watchedInCore_ = window;
  if (window) core_->streamWatches(*window);
}

void X11CaptureStream::stopWithError(CaptureSourceError error) {
  halt();
  CaptureSource::StopHandler handler = std::move(stopHandler_);
  stopHandler_ = nullptr;
  if (handler) handler(std::move(error));
}

bool X11CaptureStream::stopsOn(const XFailure& failure) {
  if (failure.kind != FailureKind::gone && failure.kind != FailureKind::lost) return false;
  stopWithError(failure.error);
  return true;
}

void X11CaptureStream::scheduleRead(bool forEvent) {
  if (!capturing_) return;
  const SteadyClock::time_point now = SteadyClock::now();
  const SteadyClock::time_point due = std::max(now, pacing_.earliest(forEvent, interval()));
  if (readScheduled_) {
    if (readDue_ <= due) return;
    readTask_.cancel();
  }
  readScheduled_ = true;
  readDue_ = due;
  // A read put off or called off meanwhile leaves its task with an older ticket.
  auto read = [weak = weak_from_this(), ticket = ++readTicket_] {
    auto self = weak.lock();
    if (self && self->readTicket_ == ticket) self->readNow();
  };
  if (due <= now) {
    readTask_ = {};
    worker_.post(std::move(read));
  } else {
    readTask_ = worker_.postAfter(std::chrono::duration<double>(due - now).count(), std::move(read));
  }
}

void X11CaptureStream::readNow() {
  readScheduled_ = false;
  readTask_ = {};
  if (!capturing_) return;
  pacing_.read(SteadyClock::now(), interval());
  const Outcome outcome = capture();
  if (outcome == Outcome::stopped) return;
  waitsForRoom_ = outcome == Outcome::blocked;
  // What stopped this read may be over in an interval; a read that failed is tried again then.
  // Without damage reports every interval may bring a change.
  if (pointerFollowUps_ > 0) --pointerFollowUps_;
  if (pointerMayBeInside_ || !lastFrame_ || !pointerOver(lastCursor_, *lastFrame_)) pointerFollowUps_ = 0;
  // Work this read left (the window hidden, the consumer full) is looked at again an interval on;
  // what events tell of from now on, as soon as the pacing allows.
  const bool again = outcome == Outcome::blocked || outcome == Outcome::skipped || !damage_ || pointerFollowUps_ > 0;
  if (again || hasWork()) scheduleRead(false);
  watchEvents();
  if (!readScheduled_) trimWhenIdle();
}

void X11CaptureStream::trimWhenIdle() {
  if (idleTrimPending_) return;
  trimIdleAfter(kIdleTrimSeconds);
}

void X11CaptureStream::trimIdleAfter(double seconds) {
  idleTrimPending_ = true;
  idleTrim_ = worker_.postAfter(seconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->idleTrimDue();
  });
}

void X11CaptureStream::idleTrimDue() {
  idleTrimPending_ = false;
  // A read to come sets the timer again once nothing follows it.
  if (!capturing_ || !display_ || readScheduled_) return;
  const double still = std::chrono::duration<double>(SteadyClock::now() -
                                                     pacing_.lastRead().value_or(SteadyClock::time_point{}))
                           .count();
  if (still < kIdleTrimSeconds) {
    trimIdleAfter(kIdleTrimSeconds - still);
    return;
  }
  // A window that stays still needs no frames kept for reuse.
  framePool_.trimIdle(display_.get());
}

bool X11CaptureStream::noteEvents(const EventSummary& events) {
  // A repaint counts in the interval it came in.
  closeSlots(SteadyClock::now());
  // Without damage reports every picture counts as changed.
  if (!damage_) pendingDamage_ = kEverything;
  if (events.damaged) pendingDamage_ = unitedRect(pendingDamage_, *events.damaged);
  repaintedInSlot_ = repaintedInSlot_ || events.damaged.has_value();
  if (events.neighbourhood) {
    coverage_.reset();
    knownPlace_.reset();
    placeChanged_ = true;
  }
  if (events.pointer) {
    pointerMoved_ = true;
    if (events.pointerInside) pointerMayBeInside_ = *events.pointerInside;
    // Where it left, the pointer's picture may still lie over the window's edge: it is looked at
    // again for a while, as the pointer's moves outside the window raise no event here.
    if (events.pointerInside == false) pointerFollowUps_ = kPointerFollowUps;
  }
  return events.any();
}

bool X11CaptureStream::hasWork() const { return pendingDamage_ || placeChanged_ || pointerMoved_; }

void X11CaptureStream::closeSlots(SteadyClock::time_point now) {
  const auto length = interval();
  if (now >= slotStart_ + 32 * length) {
    // Long since the last change: every slot the account holds was quiet.
    repaints_ = 0;
    repaintedInSlot_ = false;
    slotStart_ = now;
    return;
  }
  for (; now >= slotStart_ + length; slotStart_ += length) {
    repaints_ = (repaints_ << 1) | (repaintedInSlot_ ? 1u : 0u);
    repaintedInSlot_ = false;
  }
}

SteadyClock::duration X11CaptureStream::interval() const {
  return std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(frameInterval(configuration_)));
}

X11CaptureStream::Outcome X11CaptureStream::capture() {
  const std::uint64_t grabStart = systemClock().uptimeNanoseconds();
  X11CaptureDisplay& display = *display_;
  noteEvents(display.drainEvents());
  placeChanged_ = false;
  // The pointer is asked for only where it may be over the window, or was drawn into it.
  const bool asksPointer = configuration_.showsCursor && (pointerMayBeInside_ || pointerMoved_ || !lastFrame_ ||
                                                          pointerOver(lastCursor_, *lastFrame_));
  pointerMoved_ = false;
  auto stopsOrSkips = [&](const XFailure& failure) {
    knownPlace_.reset();
    return stopsOn(failure) ? Outcome::stopped : Outcome::skipped;
  };
  // Where the window is, and where the pointer is, in one round trip; the place is read again
  // only after an event said it may have changed (the window's own structure events and those
  // of the top-level windows tell every move, resize, map and unmap). Without that round trip
  // the pointer is asked for with the read of the pixels.
  std::optional<X11CaptureDisplay::PlaceRequest> placeRequest;
  if (!knownPlace_) placeRequest = display.requestPlace(window());
  PendingCursor cursor(display, asksPointer, lastCursor_);
  if (placeRequest) cursor.request();
  auto placed = placeRequest ? display.awaitPlace(*placeRequest) : XResult<WindowPlace>(*knownPlace_);
  if (!placed) return stopsOrSkips(placed.error());
  if (!placed->viewable) {
    // What a window shows again is read whole, once the event that it is shown comes.
    forgetPixels();
    knownPlace_.reset();
    return Outcome::hidden;
  }
  if (!hasRoomForSample()) {
    knownPlace_ = *placed;
    return Outcome::blocked;
  }
  knownPlace_ = *placed;
  if (!lastFrame_ || *lastFrame_ != placed->frame) coverage_.reset();
  lastFrame_ = placed->frame;
  if (auto chosen = chooseReading(display, *placed); !chosen) return stopsOrSkips(chosen.error());
  if (raw_ && (raw_->width != std::int32_t(placed->frame.width) || raw_->height != std::int32_t(placed->frame.height) ||
               rawSegment_ != display.segmentGeneration())) {
    raw_.reset();
  }
  if (lastRead_ && (lastRead_->width != std::int32_t(placed->frame.width) ||
                    lastRead_->height != std::int32_t(placed->frame.height))) {
    lastRead_.reset();
  }

  // Damage the replies brought along counts too.
  noteEvents(display.drainEvents());
  const bool moved = !lastPosted_ || lastPosted_->info.screenRect != placed->frame;
  // With nothing drawn into the window, only the pointer can have changed, and the read waits
  // for it; otherwise the pointer's reply comes with the pixels'.
  const bool knownToChange = !(raw_ || lastRead_) || pendingDamage_ || moved;
  if (!knownToChange && !pointerChanged(cursor.get(), placed->frame)) return Outcome::unchanged;

  // What changed, in the window's coordinates: the window's part of the damage, all of it when
  // the pixels as last read are unknown.
  const Rect whole{0, 0, placed->frame.width, placed->frame.height};
  std::vector<Rect> changed;
  if (pendingDamage_) {
    if (rectsOverlap(*pendingDamage_, whole)) changed.push_back(*pendingDamage_);
  }

  const bool intoFrame = fillsPicture(*placed);
  const std::size_t bytes = std::size_t(configuration_.width) * 4 * std::size_t(configuration_.height);
  std::optional<SharedFramePool::Frame> shared;
  if (intoFrame) {
    auto acquired = framePool_.acquire(display, connectionNumber_, bytes);
    // Every frame is still on its way through the pipeline: this picture waits until one comes
    // back, with what changed still pending.
    if (!acquired && acquired.error() == SharedFramePool::Shortfall::allHeld) return Outcome::blocked;
    if (acquired) shared = std::move(*acquired);
  }
  if (damage_) display.clearDamage(*damage_);
  pendingDamage_.reset();

  std::optional<RenderedPicture> readFrame;
  if (intoFrame) {
    // A frame the display reads into keeps the display's fourth byte: an opaque window's picture
    // then says it has no alpha instead of having it set pixel by pixel.
    const bool opaque = placed->depth != 32 || configuration_.shouldBeOpaque;
    const AlphaInfo alpha = shared && opaque ? AlphaInfo::noneSkipFirst : AlphaInfo::premultipliedFirst;
    if (lastRead_ && lastRead_->alpha != alpha) lastRead_.reset();
    if (!lastRead_) changed = {whole};
    std::shared_ptr<const PixelBytes> pixels;
    XResult<RowSpan> read = [&] {
      if (shared) {
        auto rows = readInto(display, *placed, shared->segment.address, opaque, changed, cursor, &shared->segment);
        pixels = std::move(shared->bytes);
        // Nothing goes through the connection's own segment while frames take the reads.
        display.releaseSharedSegment();
        return rows;
      }
      auto frame = pool_.acquire(bytes);
      auto rows = readInto(display, *placed, frame->data(), opaque, changed, cursor, nullptr);
      pixels = PixelBytes::of(std::shared_ptr<const std::vector<std::uint8_t>>(std::move(frame)));
      return rows;
    }();
    if (!read) {
      forgetPixels();
      pendingDamage_ = kEverything;
      return stopsOrSkips(read.error());
    }
    rowsSincePost_ = unitedRows(rowsSincePost_, *read);
    readFrame.emplace();
    readFrame->image = Image::makeBGRA(configuration_.width, configuration_.height, std::move(pixels), alpha);
    readFrame->info = frameInfoFor(placed->frame, whole, 1);
    readFrame->isWholeWindow = true;
    // Bands went through the segment, which holds no picture any more.
    raw_.reset();
  } else {
    lastRead_.reset();
    if (!raw_) changed = {whole};
    rowsSincePost_ = kAllRows;
  }

  if (!intoFrame && !changed.empty()) {
    std::optional<RowSpan> rows;
    if (raw_) rows = rowsOf(changed, std::int32_t(whole.height));
    auto picture = display.grab(window(), *placed, readsDirectly_, rows, 0, nullptr, [&] { cursor.request(); });
    if (!picture) {
      // Read again next time: the rows the display did not give are unknown.
      forgetPixels();
      pendingDamage_ = kEverything;
      return stopsOrSkips(picture.error());
    }
    raw_ = *picture;
    rawSegment_ = display.segmentGeneration();
  }
  auto rendered = intoFrame ? Result<RenderedPicture, CaptureSourceError>(std::move(*readFrame))
                            : render(*raw_, placed->frame, cursor.get(), configuration_, pool_, scratch_);
  const bool cursorChanged = pointerChanged(cursor.get(), placed->frame);
  bool same = false;
  if (rendered) {
    rendered->info.displayTimeNanoseconds = grabStart;
    if (lastCursor_ && cursor.get() && cursorChanged) {
      changed.push_back(offsetBy(lastCursor_->frame(), placed->frame));
      changed.push_back(offsetBy(cursor.get()->frame(), placed->frame));
    }
    same = !moved && isUnchanged(*rendered, changed);
    // A read that found the posted picture again reads on top of the posted frame, so that no
    // more frames than posted are held.
    const bool keepsLastRead = same && !cursorChanged && lastRead_ && lastPosted_ &&
                               lastRead_->bytes == lastPosted_->image.pixels;
    if (intoFrame && !keepsLastRead) {
      lastRead_ = ReadFrame{rendered->image.pixels, rendered->image.width, rendered->image.height,
                            rendered->image.alpha, cursor.get()};
    }
    if (!same) {
      rendered->info.change = changeSincePosted(*rendered);
      post(std::move(*rendered));
    }
  }
  lastCursor_ = cursor.take();
  if (asksPointer && !pointerSettled_) {
    pointerMayBeInside_ = pointerOver(lastCursor_, placed->frame);
    pointerSettled_ = true;
  }
  return same ? Outcome::same : Outcome::read;
}

bool X11CaptureStream::fillsPicture(const WindowPlace& place) const {
  return isValidConfiguration(configuration_) && std::int32_t(place.frame.width) == configuration_.width &&
         std::int32_t(place.frame.height) == configuration_.height;
}

XResult<RowSpan> X11CaptureStream::readInto(X11CaptureDisplay& display, const WindowPlace& place, std::uint8_t* target,
                                            bool opaque, const std::vector<Rect>& changed, PendingCursor& pendingCursor,
                                            const SharedSegment* segment) {
  const auto width = std::int32_t(place.frame.width);
  const auto height = std::int32_t(place.frame.height);
  const std::size_t rowBytes = std::size_t(width) * 4;
  RowSpan span{0, height};
  std::vector<Rect> redrawn = changed;
  if (lastRead_) {
    if (lastRead_->cursor) redrawn.push_back(offsetBy(lastRead_->cursor->frame(), place.frame));
    span = rowsOf(redrawn, height);
    const std::uint8_t* before = lastRead_->bytes->data();
    const std::size_t first = rowBytes * std::size_t(span.first);
    const std::size_t end = rowBytes * std::size_t(span.first + span.count);
    std::memcpy(target, before, first);
    std::memcpy(target + end, before + end, rowBytes * std::size_t(height) - end);
  }
  const auto askPointer = [&pendingCursor] { pendingCursor.request(); };
  if (segment && span.count > 0) {
    if (auto picture = display.grab(window(), place, readsDirectly_, span, 0, segment, askPointer); !picture) {
      return fail(picture.error());
    }
  }
  const std::int32_t bandRows = rowsPerBand(rowBytes, height, kLargestBand);
  for (std::int32_t first = span.first; !segment && first < span.first + span.count;) {
    const RowSpan band{first, std::min(bandRows, span.first + span.count - first)};
    auto picture = display.grab(window(), place, readsDirectly_, band, rowBytes * std::size_t(bandRows), nullptr,
                                askPointer);
    if (!picture) return fail(picture.error());
    // Without shared memory the read holds every row: the rest of the span comes from it too.
    const std::int32_t last = std::min(span.first + span.count, picture->rows.first + picture->rows.count);
    const std::uint8_t* source = picture->pixels + rowBytes * std::size_t(first - picture->rows.first);
    const std::size_t bytes = rowBytes * std::size_t(last - first);
    std::uint8_t* into = target + rowBytes * std::size_t(first);
    if (opaque) {
      copyOpaque(into, source, bytes);
    } else {
      std::memcpy(into, source, bytes);
    }
    first = last;
  }
  const auto& cursor = pendingCursor.get();
  if (cursor) {
    RawPicture drawn{width, height, rowBytes, target, !opaque};
    drawCursor(drawn, place.frame, *cursor);
  }
  if (!lastRead_) return span;
  if (cursor) redrawn.push_back(offsetBy(cursor->frame(), place.frame));
  return rowsOf(redrawn, height);
}

void X11CaptureStream::forgetPixels() {
  raw_.reset();
  lastRead_.reset();
}

void X11CaptureStream::watchEvents() {
  if (!capturing_ || !display_) return;
  // Events the connection has already read in, with the replies of a read, would not wake the
  // descriptor.
  if (noteEvents(display_->drainEvents())) scheduleRead(true);
  if (watchingEvents_ || readScheduled_) return;
  if (!connectionEvents_ || connectionEventsFd_ != display_->descriptor()) {
    if (connectionEvents_) connectionEvents_->release();
    connectionEventsFd_ = display_->descriptor();
    connectionEvents_ = std::make_unique<asio::posix::stream_descriptor>(worker_.context(), connectionEventsFd_);
  }
  watchingEvents_ = true;
  connectionEvents_->async_wait(asio::posix::descriptor_base::wait_read,
                                [weak = weak_from_this()](const asio::error_code& error) {
                                  if (auto self = weak.lock()) self->eventsArrived(error);
                                });
}

void X11CaptureStream::eventsArrived(const asio::error_code& error) {
  watchingEvents_ = false;
  if (error || !capturing_ || !display_) return;
  if (display_->isBroken()) {
    stopWithError(display_->lost().error);
    return;
  }
  if (noteEvents(display_->drainEvents())) {
    // A change the pacing lets be read now is read in this wake-up, with no timer.
    if (!readScheduled_ && pacing_.earliest(true, interval()) <= SteadyClock::now()) {
      readNow();
      return;
    }
    scheduleRead(true);
  }
  watchEvents();
}

void X11CaptureStream::stopWatchingEvents() {
  if (connectionEvents_ && watchingEvents_) connectionEvents_->cancel();
  watchingEvents_ = false;
}
XResult<void> X11CaptureStream::chooseReading(X11CaptureDisplay& display, const WindowPlace& place) {
  const int recent = std::popcount(repaints_);
  bool direct = readsDirectly_ ? recent > kQuietRepaints : recent >= kSteadyRepaints;
  if (direct && !coverage_) {
    auto covered = display.isCoveredOrOffScreen(window(), place);
    if (!covered) return fail(covered.error());
    coverage_ = *covered;
  }
  direct = direct && !*coverage_;
  if (direct == readsDirectly_) return {};
  if (direct) {
    display.unredirect(window());
    redirectedWindow_.reset();
  } else {
    if (auto redirected = display.redirect(window()); !redirected) return fail(redirected.error());
    redirectedWindow_ = window();
  }
  readsDirectly_ = direct;
  forgetPixels();
  return {};
}

bool X11CaptureStream::pointerOver(const std::optional<CursorPicture>& cursor, const Rect& frame) {
  return cursor && rectsOverlap(cursor->frame(), frame);
}

bool X11CaptureStream::pointerChanged(const std::optional<CursorPicture>& cursor, const Rect& frame) const {
  if (!pointerOver(cursor, frame) && !pointerOver(lastCursor_, frame)) return false;
  return !cursor || !lastCursor_ || !cursor->sameAs(*lastCursor_);
}

bool X11CaptureStream::isUnchanged(const RenderedPicture& rendered, const std::vector<Rect>& changed) const {
  if (!lastPosted_ || !rendered.isWholeWindow || !lastPosted_->isWholeWindow) return false;
  return samePixelsWhere(rendered.image, lastPosted_->image, changed, kSampledRowStep);
}

PictureChange X11CaptureStream::changeSincePosted(const RenderedPicture& rendered) {
  const Image& picture = rendered.image;
  const bool follows = lastPosted_ && lastPostedSerial_ != 0 && lastPosted_->image.width == picture.width &&
                       lastPosted_->image.height == picture.height;
  const std::int32_t first = std::clamp(rowsSincePost_.first, 0, picture.height);
  const std::int32_t count = std::clamp(rowsSincePost_.count, 0, picture.height - first);
  const PictureChange change{PictureChange::newSerial(), follows ? lastPostedSerial_ : 0, first, count};
  lastPostedSerial_ = change.serial;
  rowsSincePost_ = {};
  return change;
}

bool X11CaptureStream::hasRoomForSample() {
  std::lock_guard lock(outputMutex_);
  return handler_ && *inFlight_ < std::clamp(configuration_.queueDepth, 1, 2);
}

void X11CaptureStream::post(RenderedPicture rendered) {
  std::lock_guard lock(outputMutex_);
  if (!handler_) return;
  CaptureSample sample{rendered.image, rendered.info};
  // Queues never run a task inside post, so posting under the lock cannot re-enter it.
  queue_->post(
      [handler = handler_, sample = std::move(sample), token = std::make_shared<InFlightSample>(inFlight_)]() mutable {
        handler(std::move(sample));
        token->finish();
      });
  lastPosted_ = std::move(rendered);
}
}  // namespace quillmere::x11capture
