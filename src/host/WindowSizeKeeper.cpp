// Resizing the streamed window for the phone, applying remembered sizes, and putting every window
// the host changed back to its frame from before the first change.

#include "host/WindowSizeKeeper.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/SerialQueue.h"
#include "control/MirrorWindowValues.h"
#include "host/HostSettings.h"
#include "protocol/ControlCommands.h"

namespace quillmere {

namespace {

// Whole points, the fraction dropped; written without converting to an integer type, which a
// value out of its range would not survive.
std::string wholePoints(double value) { return fmt::format("{:.0f}", std::trunc(value) + 0.0); }

// A frame of 800.9 x 600.5 with the label "Notes" gives "Notes -> 800 x 600".
std::string sizeDetail(const std::string& label, const Rect& frame) {
  return label + " -> " + wholePoints(frame.width) + " x " + wholePoints(frame.height);
}

// windowNotFound leaves the switch for the last sentence, which also serves a value outside the
// enumerators, so that the function returns text on every path.
std::string failureSentence(WindowResizeService::Failure failure) {
  switch (failure) {
    case WindowResizeService::Failure::accessibilityPermissionRequired:
      return "Accessibility permission is required.";
    case WindowResizeService::Failure::notResizable:
      return "The window does not allow resizing.";
    case WindowResizeService::Failure::windowNotFound:
      break;
  }
  return "The window could not be reached.";
}

// Two decimals, halves away from zero.
double roundedScale(double scale) { return std::round(scale * 100) / 100; }

// A window without a bundle identifier still gets that key, with an empty string as its value.
AnalyticsProperties windowAnalyticsProperties(const MirrorWindow& window) {
  return AnalyticsProperties{
      {"application_name", window.applicationName},
      {"application_bundle_identifier", window.applicationBundleIdentifier.value_or(std::string())},
  };
}

// The windows to put back, each with its frame from before the first change: the entries whose
// window is still in `current`, with the window as it is now.
std::vector<std::pair<MirrorWindow, Rect>> windowsToRestore(const std::vector<MirrorWindow>& current,
                                                            const std::map<std::uint32_t, Rect>& frames) {
  // The pairs come in order of window number, since the map is walked and not the list. With
  // frames for 3, 7 and 9 and a list holding 9 and 3, the result is 3, then 9; the closed window 7
  // is dropped.
  std::vector<std::pair<MirrorWindow, Rect>> pairs;
  for (const auto& [id, frame] : frames) {
    if (const MirrorWindow* window = findWindow(current, id)) pairs.emplace_back(*window, frame);
  }
  return pairs;
}

// A window that refuses its frame is skipped and does not stop the rest. `restored`, when given,
// goes up with each success, so that a caller who stops waiting early can still read how many were
// done by then.
int restoreWindowFrames(WindowResizeService& service, const std::vector<std::pair<MirrorWindow, Rect>>& pairs,
                        std::atomic<int>* restored = nullptr) {
  int count = 0;
  for (const auto& [window, frame] : pairs) {
    if (!service.setFrame(window, frame)) continue;
    ++count;
    if (restored) ++*restored;
  }
  return count;
}

}  // namespace

// The keeper must be owned by a shared_ptr, because its queued work comes back through
// weak_from_this(). The private PassKey keeps outside code from constructing one directly.
std::shared_ptr<WindowSizeKeeper> WindowSizeKeeper::create(Environment environment, Context& context) {
  return std::make_shared<WindowSizeKeeper>(PassKey{}, std::move(environment), context);
}

// Members are initialized in the order of their declaration, so env_ has to stay declared before
// service_ and rememberedWindowSizes_, which dereference its pointers. The accessibility, screens
// and settings pointers must therefore be set.
WindowSizeKeeper::WindowSizeKeeper(PassKey, Environment environment, Context& context)
    : env_(std::move(environment)),
      context_(context),
      service_(std::make_shared<WindowResizeService>(*env_.accessibility, *env_.screens)),
      rememberedWindowSizes_(RememberedWindowSizeStore::load(*env_.settings)) {}

// The queue made on first use is stored in env_, so later calls get the same one; a new queue for
// each call would let resizes overlap.
Executor& WindowSizeKeeper::windowResizeQueue() {
  if (!env_.windowResizeQueue) env_.windowResizeQueue = std::make_shared<SerialQueue>(kWindowResizeQueueLabel);
  return *env_.windowResizeQueue;
}

// `work` runs on the queue and sees just the service; `done` runs on the main executor and may
// touch the keeper. When the keeper is gone by then, the work has still taken effect but its
// result is dropped.
template <class T>
void WindowSizeKeeper::runOnWindowResizeQueue(std::function<T(WindowResizeService&)> work,
                                              std::function<void(WindowSizeKeeper&, T)> done) {
  // The work keeps what the service reads alive; it never touches the keeper.
  windowResizeQueue().post([service = service_, accessibility = env_.accessibility, screens = env_.screens,
                            main = env_.mainExecutor, weak = weak_from_this(), work = std::move(work),
                            done = std::move(done)] {
    T result = work(*service);
    // The lock holds the keeper for the length of `done`, so the callback cannot lose it halfway.
    main->post([weak, done, result = std::move(result)] {
      if (auto self = weak.lock()) done(*self, result);
    });
  });
}

std::map<std::uint32_t, Rect> WindowSizeKeeper::sessionOriginalWindowFrames() const {
  std::map<std::uint32_t, Rect> frames;
  for (const auto& [id, entry] : sessionOriginalWindowFrames_) frames.emplace(id, entry.frame);
  return frames;
}

void WindowSizeKeeper::reportResizeFailure(const std::string& title, const MirrorWindow& window,
                                           WindowResizeService::Failure failure) {
  context_.log(HostLogLevel::warning, HostLogCategory::app, title,
               windowLabel(window) + ": " + failureSentence(failure));
}

// Calls are not merged: two resizes that finish 0.1 s apart lead to two refreshes, each 0.4 s
// after its own resize.
void WindowSizeKeeper::scheduleWindowListResend() {
  env_.mainExecutor->postAfter(kWindowListResendSeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->context_.refreshWindowsThenSendList();
  });
}

// Runs on the window-resize queue and is static, so it cannot reach the keeper's state. The first
// step that fails ends it with that step's failure; an unreadable frame is reported as
// windowNotFound.
WindowSizeKeeper::ResizeResult WindowSizeKeeper::resizeWindowOnQueue(
    WindowResizeService& service, const MirrorWindow& window, const std::function<Size(const Rect& before)>& sizeFrom,
    bool keepsFrameBefore) {
  auto element = service.axWindow(window);
  if (!element) return fail(element.error());
  // Read before the resize and from the window itself, since the frame in the list may be older
  // than the window's present one.
  auto before = service.frame(*element);
  if (!before) return fail(WindowResizeService::Failure::windowNotFound);
  auto geometry = service.resize(window, sizeFrom(*before));
  if (!geometry) return fail(geometry.error());
  // A later resize leaves the frame out, because what it found is already a changed size and must
  // not replace the original.
  return ResizeOutcome{*geometry, keepsFrameBefore ? std::optional(*before) : std::nullopt};
}

void WindowSizeKeeper::resizeSelectedWindow(std::optional<std::pair<double, double>> scales,
                                            std::optional<bool> rememberWindowSize) {
  const MirrorWindow* selected = env_.selection.selectedWindow();
  if (!selected) return;
  if (!scales || isSimulatorWindow(*selected) || isAndroidEmulatorWindow(*selected)) return;
  // Copied, because the pointer leads into the selection's list, which may be replaced before the
  // queued work runs.
  const MirrorWindow window = *selected;
  const auto [widthScale, heightScale] = *scales;
  const bool firstResize = !sessionOriginalWindowFrames_.contains(window.id);
  // Entered before the work is posted, with the listed frame as a placeholder. A request that
  // arrives while this one is under way then does not count as the first, and
  // applyRememberedWindowSize leaves the window alone.
  if (firstResize) sessionOriginalWindowFrames_.emplace(window.id, OriginalWindowFrame{window, window.frame});
  runOnWindowResizeQueue<ResizeResult>(
      [window, widthScale, heightScale, firstResize](WindowResizeService& service) {
        return resizeWindowOnQueue(
            service, window,
            [widthScale, heightScale](const Rect& before) {
              return Size{before.width * widthScale, before.height * heightScale};
            },
            firstResize);
      },
      [window, rememberWindowSize, firstResize, widthScale, heightScale](WindowSizeKeeper& keeper,
                                                                         ResizeResult result) {
        keeper.windowResizeFinished(result, window, rememberWindowSize, firstResize, widthScale, heightScale);
      });
}

void WindowSizeKeeper::windowResizeFinished(const ResizeResult& result, const MirrorWindow& window,
                                            std::optional<bool> rememberWindowSize, bool firstResize, double widthScale,
                                            double heightScale) {
  if (!result) {
    // Takes back the placeholder this request entered. A failed later resize keeps the entry,
    // which belongs to an earlier change.
    if (firstResize) sessionOriginalWindowFrames_.erase(window.id);
    reportResizeFailure("Window resize failed", window, result.error());
    return;
  }
  const ResizeOutcome& outcome = result.value();
  // Swaps the placeholder for the frame measured just before the resize. The entry is looked up
  // and not inserted: a restore may have taken it meanwhile, and it is not recreated here.
  if (outcome.frameBefore) {
    if (auto entry = sessionOriginalWindowFrames_.find(window.id); entry != sessionOriginalWindowFrames_.end()) {
      entry->second = OriginalWindowFrame{window, *outcome.frameBefore};
    }
  }
  // Three cases: true stores the size the service reported, which may differ from the one asked
  // for; false forgets the stored size; no value leaves the store as it is.
  if (rememberWindowSize == true) {
    rememberedWindowSizes_.remember(window, outcome.geometry.frame.width, outcome.geometry.frame.height);
  } else if (rememberWindowSize == false) {
    rememberedWindowSizes_.forget(window);
  }
  context_.log(HostLogLevel::info, HostLogCategory::app, "Window resized",
               sizeDetail(windowLabel(window), outcome.geometry.frame));
  AnalyticsProperties properties = windowAnalyticsProperties(window);
  // Rounded for the event alone, so 0.333 is sent as 0.33; the resize itself used the full value.
  properties.emplace("width_scale", roundedScale(widthScale));
  properties.emplace("height_scale", roundedScale(heightScale));
  properties.emplace("remembered", rememberWindowSize == true);
  context_.capture("window_resized_remotely", properties);
  scheduleWindowListResend();
}

void WindowSizeKeeper::handle(const control::ResizeWindow& resize) {
  resizeSelectedWindow(resize.scales, resize.rememberWindowSize);
}

// The remembered size is forgotten first, even when the host has not changed the window in this
// session and there is no frame to put back.
void WindowSizeKeeper::restoreSelectedWindow() {
  const MirrorWindow* selected = env_.selection.selectedWindow();
  if (!selected) return;
  const MirrorWindow window = *selected;
  rememberedWindowSizes_.forget(window);
  auto entry = sessionOriginalWindowFrames_.find(window.id);
  if (entry == sessionOriginalWindowFrames_.end()) return;
  // Moved out before the erase, which invalidates the iterator. With the entry gone, a second
  // restore request finds nothing to do while this one is queued.
  OriginalWindowFrame removed = std::move(entry->second);
  sessionOriginalWindowFrames_.erase(entry);
  runOnWindowResizeQueue<FrameResult>([window, frame = removed.frame](
                                          WindowResizeService& service) { return service.setFrame(window, frame); },
                                      [window, removed](WindowSizeKeeper& keeper, FrameResult result) {
                                        keeper.windowRestoreFinished(result, window, removed);
                                      });
}

// After a success the window has no entry, so its next resize counts as a first one and records a
// new original frame. A failure brings back the frame but not the remembered size.
void WindowSizeKeeper::windowRestoreFinished(const FrameResult& result, const MirrorWindow& window,
                                             OriginalWindowFrame removed) {
  if (!result) {
    // Kept, so that the window can still be put back later.
    sessionOriginalWindowFrames_.insert_or_assign(window.id, std::move(removed));
    reportResizeFailure("Window restore failed", window, result.error());
    return;
  }
  context_.log(HostLogLevel::info, HostLogCategory::app, "Window size restored", windowLabel(window));
  context_.capture("window_size_restored_remotely", windowAnalyticsProperties(window));
  scheduleWindowListResend();
}

// An existing entry means that the host has changed this window or is about to, so repeated calls
// for it do nothing and a size the client chose is not overridden.
void WindowSizeKeeper::applyRememberedWindowSize(const MirrorWindow& window) {
  if (!settings::appliesRememberedWindowSizes(*env_.settings)) return;
  if (!env_.stream.hasConnectedClient()) return;
  if (isSimulatorWindow(window) || isAndroidEmulatorWindow(window)) return;
  if (sessionOriginalWindowFrames_.contains(window.id)) return;
  auto remembered = rememberedWindowSizes_.entry(window);
  if (!remembered) return;
  // The same placeholder as in resizeSelectedWindow: it marks the window as taken until the
  // measured frame arrives.
  sessionOriginalWindowFrames_.emplace(window.id, OriginalWindowFrame{window, window.frame});
  runOnWindowResizeQueue<ResizeResult>(
      [window, size = Size{remembered->width, remembered->height}](WindowResizeService& service) {
        // The target is an absolute size, so the frame before is ignored for sizing, yet it is
        // still kept as the original to return to.
        return resizeWindowOnQueue(
            service, window, [size](const Rect&) { return size; }, true);
      },
      [window](WindowSizeKeeper& keeper, ResizeResult result) { keeper.rememberedWindowSizeApplied(result, window); });
}

void WindowSizeKeeper::rememberedWindowSizeApplied(const ResizeResult& result, const MirrorWindow& window) {
  if (!result) {
    // No first-resize flag is needed here: applyRememberedWindowSize goes ahead just where there
    // was no entry, so the placeholder was its own.
    sessionOriginalWindowFrames_.erase(window.id);
    reportResizeFailure("Remembered window size not applied", window, result.error());
    return;
  }
  const ResizeOutcome& outcome = result.value();
  if (auto entry = sessionOriginalWindowFrames_.find(window.id); entry != sessionOriginalWindowFrames_.end()) {
    // Stores the measured frame; the placeholder's frame would stay if the outcome carried none.
    entry->second = OriginalWindowFrame{window, outcome.frameBefore.value_or(entry->second.frame)};
  }
  context_.log(HostLogLevel::info, HostLogCategory::app, "Remembered window size applied",
               sizeDetail(windowLabel(window), outcome.geometry.frame));
  context_.capture("remembered_window_size_applied", windowAnalyticsProperties(window));
  scheduleWindowListResend();
}

// The record is emptied before anything else happens, so a second call returns at once instead of
// restoring twice. Windows changed after this point start new entries.
void WindowSizeKeeper::restoreChangedWindowSizes(const std::string& reason) {
  auto taken = std::exchange(sessionOriginalWindowFrames_, {});
  if (taken.empty()) return;
  // While quitting, the work must be waited for here, as callbacks posted to the main executor may
  // come too late; otherwise the restore goes through a discovery pass and returns immediately.
  if (context_.isPreparingForAppTermination()) {
    restoreWindowSizesAtQuit(std::move(taken), reason);
    return;
  }
  std::map<std::uint32_t, Rect> frames;
  for (const auto& [id, entry] : taken) frames.emplace(id, entry.frame);
  // A fresh pass tells which windows still exist. If the keeper is gone when it ends, nothing is
  // put back.
  context_.queueWindowDiscovery([weak = weak_from_this(), frames = std::move(frames),
                                 reason](std::optional<std::vector<MirrorWindow>> windows, double) {
    auto self = weak.lock();
    if (!self) return;
    // A pass overtaken by a newer list: that list is the current one.
    auto pairs = windowsToRestore(windows ? *windows : self->env_.selection.windows(), frames);
    self->runOnWindowResizeQueue<int>([pairs = std::move(pairs)](
                                          WindowResizeService& service) { return restoreWindowFrames(service, pairs); },
                                      [total = frames.size(), reason](WindowSizeKeeper& keeper, int restored) {
                                        keeper.windowSizesRestored(restored, total, reason);
                                      });
  });
}

// Blocks the calling thread, so `queue` must run its work on another one. The state is shared with
// the posted work, which may finish after this function has returned and its locals are gone.
bool WindowSizeKeeper::runOnQueueWithin(Executor& queue, std::function<void()> work, double seconds) {
  struct Finish {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
  };
  auto finish = std::make_shared<Finish>();
  queue.post([finish, work = std::move(work)] {
    // Runs without the mutex. The wait has to take the mutex again before it can return, so
    // holding it here would stretch the timeout to the length of the work.
    work();
    std::lock_guard lock(finish->mutex);
    finish->done = true;
    finish->condition.notify_all();
  });
  std::unique_lock lock(finish->mutex);
  // The predicate covers work that finished before the wait began as well as spurious wakeups.
  // With 0 seconds the result is true if the work is already done.
  return finish->condition.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return finish->done; });
}

void WindowSizeKeeper::restoreWindowSizesAtQuit(std::map<std::uint32_t, OriginalWindowFrame> taken,
                                                const std::string& reason) {
  // The quit goes on to stop the server once the windows are back, or once kQuitRestoreSeconds
  // have passed: a window that does not answer must not keep the host from ending. What is still
  // under way then may finish later; it owns what it uses.
  struct Progress {
    std::mutex mutex;
    std::vector<std::pair<MirrorWindow, Rect>> pairs;
    std::atomic<int> restored{0};
  };
  auto progress = std::make_shared<Progress>();
  std::map<std::uint32_t, Rect> frames;
  for (const auto& [id, entry] : taken) frames.emplace(id, entry.frame);
  // Both steps of the quit wait through this, using the environment's function when there is one.
  auto runAndWait = [this](Executor& queue, std::function<void()> work, double seconds) {
    return env_.runAtQuitAndWait ? env_.runAtQuitAndWait(queue, std::move(work), seconds)
                                 : runOnQueueWithin(queue, std::move(work), seconds);
  };
  // One deadline covers both steps: if discovery takes 0.5 s of the 2 s, the resizes are waited
  // for at most 1.5 s.
  const double deadline = env_.clock.steadySeconds() + kQuitRestoreSeconds;
  const bool listed = runAndWait(
      *env_.windowDiscoveryQueue,
      [discover = env_.discoverWindows, frames, progress] {
        // Discovery runs before the lock is taken; the mutex guards just the handover of the
        // pairs.
        auto pairs = windowsToRestore(discover(), frames);
        std::lock_guard lock(progress->mutex);
        progress->pairs = std::move(pairs);
      },
      kQuitRestoreSeconds);
  // If discovery did not end in time there are no pairs to work from, so no resize is posted and
  // the log reports 0 restored.
  if (listed) {
    std::vector<std::pair<MirrorWindow, Rect>> pairs;
    {
      std::lock_guard lock(progress->mutex);
      pairs = progress->pairs;
    }
    // The returned flag is not needed, since progress->restored tells how far the work came. The
    // lambda holds the service and what it reads, so it can outlast the keeper.
    runAndWait(
        windowResizeQueue(),
        [service = service_, accessibility = env_.accessibility, screens = env_.screens, pairs = std::move(pairs),
         progress] { restoreWindowFrames(*service, pairs, &progress->restored); },
        std::max(0.0, deadline - env_.clock.steadySeconds()));
  }
  // Read while a late restore may still be counting, hence the atomic; the log gives the number
  // reached at this moment.
  windowSizesRestored(progress->restored.load(), taken.size(), reason);
}

// Ends both the ordinary restore and the one at quit. `total` includes windows closed since their
// change: three changed, one closed and two put back gives "2 of 3" and the reason.
void WindowSizeKeeper::windowSizesRestored(int restored, std::size_t total, const std::string& reason) {
  context_.log(HostLogLevel::info, HostLogCategory::app, "Window sizes restored",
               fmt::format("{} of {} ({})", restored, total, reason));
  if (env_.stream.hasConnectedClient()) scheduleWindowListResend();
}

}  // namespace quillmere
