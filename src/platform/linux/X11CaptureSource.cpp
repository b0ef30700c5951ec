/*
 * Answers requests for windows, screens and stills over one X connection that they all share.
 * Window lists and stills run on the source's serial queue, screen queries on the caller's thread;
 * each locks the core's mutex before asking for the connection, which opens at first use and is
 * replaced once broken. Streams share the core too and tell it which windows they watch, which
 * decides whether a still leaves its window redirected.
 */
#include "platform/linux/X11CaptureSource.h"

#include <utility>

#include "base/QueueLabels.h"
#include "base/SerialQueue.h"
#include "platform/linux/X11CaptureSourceCore.h"
#include "platform/linux/X11CaptureStream.h"

namespace quillmere {

Result<x11capture::X11CaptureDisplay*, CaptureSourceError> X11SourceCore::connection() {
  if (!display || display->isBroken()) {
    // Redirections end with the connection that made them, so `stilled` is emptied with it;
    // otherwise `captureOnce` would skip the redirect on the new one. `streamed` stays, as streams
    // have their own connections. If opening fails, `display` stays null and the next call tries
    // again.
    display.reset();
    stilled.clear();
    auto opened = x11capture::X11CaptureDisplay::open(displayName, options.useSharedMemory);
    if (!opened) return fail(opened.error());
    display = std::move(*opened);
  }
  // The summary is dropped: this only keeps unread events from piling up in the connection.
  display->drainEvents();
  return display.get();
}

// Locks `mutex` itself, so the caller must not hold it.
Result<x11capture::RenderedPicture, CaptureSourceError> X11SourceCore::captureOnce(
    xcb_window_t window, const CaptureStreamConfiguration& configuration) {
  using namespace x11capture;
  if (!isValidConfiguration(configuration)) return fail(invalidConfigurationError(configuration));
  std::lock_guard lock(mutex);
  auto opened = connection();
  if (!opened) return fail(opened.error());
  X11CaptureDisplay& display = **opened;
  // Ends after two rounds at most: only attempt 0 can reach `continue`.
  for (int attempt = 0;; ++attempt) {
    auto placed = display.place(window);
    if (!placed) return fail(placed.error().error);
    if (!placed->viewable) {
      return fail(plainError(kBadMatch, "The window is not shown, so it has no picture."));
    }
    // Redirections stack on a connection, and one unredirect ends only one of them: a window this
    // connection redirected already is not asked again, so that a stream can take over the only one.
    if (!stilled.contains(window)) {
      if (auto redirected = display.redirect(window); !redirected) return fail(redirected.error().error);
      stilled.insert(window);
    }
    auto picture = display.grab(window, *placed, false);
    // A window not shown after all, or not redirected after all (its identifier outlived the window
    // the still redirected), is redirected anew by the next attempt.
    const bool notRedirected = !picture && picture.error().kind == FailureKind::notShown;
    // Done before the result is checked, so a failed read of a streamed window leaves no
    // redirection behind either.
    if (streamed.contains(window) || notRedirected) {
      stilled.erase(window);
      display.unredirect(window);
    }
    if (!picture) {
      if (picture.error().kind == FailureKind::notShown && attempt == 0) continue;
      return fail(picture.error().error);
    }
    std::optional<CursorPicture> cursor;
    if (configuration.showsCursor) cursor = display.cursor();
    FrameBufferPool once(0);
    std::vector<std::uint8_t> scratch;
    // The pixels may lie in the shared segment, so rendering has to finish before the segment is
    // released.
    auto rendered = render(*picture, placed->frame, cursor, configuration, once, scratch);
    // A still comes once a stream starts: a window's worth of shared memory is not kept for it.
    display.releaseSharedSegment();
    return rendered;
  }
}

void X11SourceCore::streamWatches(xcb_window_t window) {
  std::lock_guard lock(mutex);
  // Recorded even when no still redirected the window, because later stills look here to decide
  // whether to undo their own redirection.
  streamed.insert(window);
  if (!stilled.erase(window) || !display) return;
  display->unredirect(window);
}

void X11SourceCore::streamLeaves(xcb_window_t window) {
  std::lock_guard lock(mutex);
  // Erases one entry, not the key: with two streams on a window, the first to leave must keep the
  // other counted.
  if (auto found = streamed.find(window); found != streamed.end()) streamed.erase(found);
}

X11CaptureSource::X11CaptureSource(std::string displayName) : X11CaptureSource(std::move(displayName), Options{}) {}

// Opens no connection, so an unusable display name shows only as a failure of the first request.
X11CaptureSource::X11CaptureSource(std::string displayName, Options options)
    : core_(std::make_shared<X11SourceCore>(std::move(displayName), options)),
      queue_(std::make_unique<SerialQueue>(queue_labels::x11Windows)) {}

X11CaptureSource::~X11CaptureSource() = default;

void X11CaptureSource::shareableWindows(
    std::function<void(Result<std::vector<CaptureWindow>, CaptureSourceError>)> completion) {
  queue_->post([core = core_, completion = std::move(completion)] {
    // The inner lambda confines the lock: `completion` runs with the mutex free and may call
    // `screens()`, which locks it again.
    Result<std::vector<CaptureWindow>, CaptureSourceError> outcome = [&]() -> decltype(outcome) {
      std::lock_guard lock(core->mutex);
      auto display = core->connection();
      if (!display) return fail(display.error());
      auto windows = (*display)->clientWindows();
      if (!windows) return fail(windows.error().error);
      return std::move(*windows);
    }();
    completion(std::move(outcome));
  });
}

// Waits for the mutex, so it can block the caller while a still is being taken. A failed
// connection gives an empty list.
std::vector<CaptureScreen> X11CaptureSource::screens() {
  std::lock_guard lock(core_->mutex);
  auto display = core_->connection();
  if (!display) return {};
  return (*display)->screens().first;
}

std::optional<CaptureScreen> X11CaptureSource::mainScreen() {
  std::lock_guard lock(core_->mutex);
  auto display = core_->connection();
  if (!display) return std::nullopt;
  auto [screens, primary] = (*display)->screens();
  // `primary` is an index into the list returned with it, so both must come from the same call.
  return screens.at(primary);
}

CaptureContentFilter X11CaptureSource::makeWindowFilter(const CaptureWindow& window) {
  // The rectangle is relative to the window, not the root: a window of 800 by 600 at (300, 200)
  // gives {0, 0, 800, 600}.
  return CaptureContentFilter{window.windowID, Rect{0, 0, window.frame.width, window.frame.height}, 1};
}

std::shared_ptr<CaptureStream> X11CaptureSource::makeStream(const CaptureContentFilter& filter,
                                                            const CaptureStreamConfiguration& configuration,
                                                            StopHandler didStopWithError) {
  return std::make_shared<x11capture::X11CaptureStream>(core_, filter, configuration, std::move(didStopWithError));
}

void X11CaptureSource::captureImage(const CaptureContentFilter& filter, const CaptureStreamConfiguration& configuration,
                                    std::function<void(Result<Image, CaptureSourceError>)> completion) {
  queue_->post([core = core_, filter, configuration, completion = std::move(completion)] {
    Result<Image, CaptureSourceError> outcome = [&]() -> decltype(outcome) {
      // No lock here, unlike in `shareableWindows`: `captureOnce` takes the mutex, and holding it
      // already would deadlock.
      auto rendered = core->captureOnce(filter.windowID, configuration);
      if (!rendered) return fail(rendered.error());
      return std::move(rendered->image);
    }();
    completion(std::move(outcome));
  });
}

}  // namespace quillmere
