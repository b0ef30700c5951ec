// Keeping a running stream on the right window. Every look at the window list runs on the
// window-discovery queue; the decisions are taken back on the main thread, against the state as it
// is then.

#include "host/StreamWindowFollower.h"

#include <utility>

#include "control/MirrorWindowValues.h"
#include "control/RememberedWindowSizeStore.h"

namespace quillmere {

// Keeps a stream on its application's window with two independent timer chains on the main
// executor. The retarget chain posts a look at the on-screen windows to the discovery queue,
// brings a candidate back, asks the capture service to move, and reports the move to the context.
// The interruption chain remembers what went away, asks the context for a fresh window list on
// every tick, and hands back the first match. A generation number travels with each retarget look,
// so answers from before a cancellation are dropped. Callbacks hold the follower weakly, so it has
// to be owned by a shared pointer, which create provides.
std::shared_ptr<StreamWindowFollower> StreamWindowFollower::create(Environment environment, Context& context) {
  return std::make_shared<StreamWindowFollower>(PassKey{}, std::move(environment), context);
}

StreamWindowFollower::StreamWindowFollower(PassKey, Environment environment, Context& context)
    : env_(std::move(environment)), context_(context) {}

StreamWindowFollower::~StreamWindowFollower() {
  // Only the timers need stopping. A look already on the discovery queue works on its own copies,
  // and its answer finds the weak pointer expired.
  if (retargetMonitorTask_) retargetMonitorTask_->cancel();
  if (interruptedStreamMonitorTask_) interruptedStreamMonitorTask_->cancel();
}

std::function<void(std::function<void(StreamWindowFollower&)>)> StreamWindowFollower::mainHop() {
  // The weak pointer and the executor are copied here, on the main executor, so the returned
  // function can be called from another thread without touching the follower. The lock is taken
  // inside the posted task, which means the follower is used on the main executor alone and stays
  // alive while the body runs.
  return [weak = weak_from_this(), main = env_.mainExecutor](std::function<void(StreamWindowFollower&)> body) {
    main->post([weak, body = std::move(body)] {
      if (auto self = weak.lock()) body(*self);
    });
  };
}

void StreamWindowFollower::cancelRetargetMonitor() {
  if (retargetMonitorTask_) retargetMonitorTask_->cancel();
  retargetMonitorTask_.reset();
  // A look sent out under generation 4 comes back after this has made it 5 and is ignored, even
  // though the posted work itself cannot be recalled.
  ++retargetGeneration_;
  // Stale answers return before they clear these flags, so they are cleared here. Left set, they
  // would make every check of the next monitor return at once.
  isRetargetingLiveCapture_ = false;
  isCheckingCaptureRetarget_ = false;
  captureRetargetedTo_.reset();
}

void StreamWindowFollower::startRetargetMonitor() {
  // The handle stays set from one tick to the next, so it also says that the monitor is on. A
  // second start would otherwise run two chains of ticks side by side.
  if (retargetMonitorTask_) return;
  scheduleRetargetTick();
}

void StreamWindowFollower::scheduleRetargetTick() {
  // Each timer fires once and the tick arms the next one, carrying the generation it was scheduled
  // under.
  retargetMonitorTask_ = env_.mainExecutor->postAfter(kRetargetTickSeconds, [weak = weak_from_this(),
                                                                             generation = retargetGeneration_] {
    auto self = weak.lock();
    if (!self) return;
    self->checkCaptureRetarget();
    // The check itself never cancels the monitor, but a cancellation must not be undone here.
    if (self->retargetGeneration_ == generation && self->retargetMonitorTask_) self->scheduleRetargetTick();
  });
}

void StreamWindowFollower::checkCaptureRetarget() {
  // At most one look or retarget is out at a time. Ticks that come while a slow look is still
  // running return here, so looks do not pile up on the queue.
  if (!env_.stream.isStreamRunning() || !env_.stream.hasConnectedClient() || isRetargetingLiveCapture_ ||
      isCheckingCaptureRetarget_) {
    return;
  }
  const MirrorWindow* selected = env_.selection.selectedWindow();
  if (!selected || isSimulatorWindow(*selected)) return;
  isCheckingCaptureRetarget_ = true;
  // Once the capture has moved to a window it stays there while that window exists: the window
  // it left is as near, and would take it back at the next look.
  const bool staysWhileItExists = captureRetargetedTo_ == selected->id;
  // The window is copied because the selection may change while the look runs. The start time is
  // taken before posting, so the list counts as no newer than the moment it was asked for.
  env_.windowDiscoveryQueue->post([discovery = env_.discovery, ownProcessID = env_.ownProcessID, current = *selected,
                                   staysWhileItExists, generation = retargetGeneration_,
                                   startedAt = env_.clock.steadySeconds(), hop = mainHop()] {
    std::optional<MirrorWindow> candidate;
    std::vector<MirrorWindow> sorted;
    auto entries = discovery.windowServer->copyWindowInfo(window_list::onScreenOnly |
                                                              window_list::excludeDesktopElements,
                                                          window_list::nullWindowID);
    // When the window server gives no list, the candidate stays empty but the hop below still
    // runs. It has to, since the answer is what clears the checking flag.
    if (entries) {
      ApplicationInfoCache applications;
      AccessibleWindowCache accessibleWindows;
      const auto onScreen = discovery.service->mirrorWindowsFromWindowList(*entries, ownProcessID, applications,
                                                                           accessibleWindows);
      // Being missing from the on-screen list is not enough: a window that is merely off screen
      // still exists and keeps the capture. The window server is asked about it only when the list
      // lacks it.
      const bool currentGone = staysWhileItExists && !findWindow(onScreen, current.id) &&
                               !discovery.service->windowExists(current.id);
      const std::string applicationKey = RememberedWindowSizeStore::applicationKey(current);
      for (const auto& window : onScreen) {
        if (staysWhileItExists && !currentGone) break;
        // The first match in list order wins, not the nearest one. A distance of exactly 12 still
        // qualifies, 12.5 does not. Before the capture has moved once, the current window may
        // still be on screen when another takes its place.
        if (window.id != current.id && window.processID == current.processID && window.layer == current.layer &&
            !isSimulatorWindow(window) && RememberedWindowSizeStore::applicationKey(window) == applicationKey &&
            frameDistance(window.frame, current.frame) <= kRetargetDistance) {
          candidate = window;
          break;
        }
      }
      // The full discovery runs only once there is a candidate, which spares it on ordinary ticks.
      // The candidate is then swapped for its entry in that list, or dropped if the list lacks it,
      // so the window reported later is one the installed list contains.
      if (candidate) {
        sorted = discovery.service->discoverWindows();
        const MirrorWindow* listed = findWindow(sorted, candidate->id);
        candidate = listed ? std::optional(*listed) : std::nullopt;
      }
    }
    hop([current, candidate = std::move(candidate), sorted = std::move(sorted), generation,
         startedAt](StreamWindowFollower& follower) mutable {
      follower.retargetCandidateFound(current, std::move(candidate), std::move(sorted), generation, startedAt);
    });
  });
}

void StreamWindowFollower::retargetCandidateFound(const MirrorWindow& current, std::optional<MirrorWindow> candidate,
                                                  std::vector<MirrorWindow> sortedWindows, std::uint64_t generation,
                                                  double listedAt) {
  // A start, stop or interruption since the look cancelled the monitor, and with it this check.
  if (generation != retargetGeneration_) return;
  // Cleared only after the generation check, because after a cancellation the flag may already
  // belong to a newer look.
  isCheckingCaptureRetarget_ = false;
  // The state is read afresh, since the user may have picked another window or the last phone may
  // have left during the look. An empty selection differs from every window id, so it ends the
  // check too.
  const std::optional<std::uint32_t> selection = env_.selection.selectedWindowID();
  if (!candidate || !env_.stream.isStreamRunning() || !env_.stream.hasConnectedClient() || isRetargetingLiveCapture_ ||
      selection != current.id) {
    return;
  }
  const MirrorWindow target = *candidate;
  // Holds off further checks until retargetFinished or a cancellation clears it.
  isRetargetingLiveCapture_ = true;
  // The selection is noted along with the generation so that retargetFinished can tell whether it
  // changed while the capture was moving.
  env_.liveCapture->retarget(target.id, LiveCaptureMode::window, isAndroidEmulatorWindow(target),
                             [hop = mainHop(), target, generation, noted = selection, sorted = std::move(sortedWindows),
                              listedAt](Result<Rect, LiveCaptureFailure> result) mutable {
                               hop([target, generation, noted, sorted = std::move(sorted), listedAt,
                                    result = std::move(result)](StreamWindowFollower& follower) mutable {
                                 follower.retargetFinished(target, generation, noted, std::move(sorted), listedAt,
                                                           result);
                               });
                             });
}

void StreamWindowFollower::retargetFinished(const MirrorWindow& candidate, std::uint64_t generation,
                                            std::optional<std::uint32_t> notedSelection,
                                            std::vector<MirrorWindow> sortedWindows, double listedAt,
                                            const Result<Rect, LiveCaptureFailure>& result) {
  // A start, stop or interruption since then cancelled the monitor, and with it this retarget.
  if (generation != retargetGeneration_) return;
  isRetargetingLiveCapture_ = false;
  // A failure leaves the window the capture last moved to as it was, and with the flag cleared the
  // next tick may try again.
  if (!result) {
    context_.log(HostLogLevel::warning, HostLogCategory::app, "Capture retarget failed",
                 localizedDescription(result.error()));
    return;
  }
  // Unlike the check before the move, this one does not ask for a connected phone: the capture
  // already shows the new window, so the selection has to follow.
  if (env_.selection.selectedWindowID() != notedSelection || !env_.stream.isStreamRunning()) return;
  // Once this window is also the selected one, the next check sees the two ids agree and leaves
  // the capture there while the window exists.
  captureRetargetedTo_ = candidate.id;
  context_.captureRetargeted(candidate, result.value(), std::move(sortedWindows), listedAt);
  context_.log(HostLogLevel::info, HostLogCategory::app, "Capture retargeted", windowLabel(candidate));
}

InterruptedStreamTarget StreamWindowFollower::targetFrom(const MirrorWindow& window) {
  // An untitled window gets the application's name as its title, so the target built here has a
  // title whenever it has a name.
  return InterruptedStreamTarget{window.applicationName, window.title.empty() ? window.applicationName : window.title,
                                 window.applicationBundleIdentifier, isSimulatorWindow(window)};
}

// Each pass goes through the whole list before a weaker rule is tried. If the first window matches
// by name only and the second by bundle identifier, the second is returned. A simulator target
// with no simulator window falls through to the passes below.
std::optional<MirrorWindow> StreamWindowFollower::findReplacementWindow(const std::vector<MirrorWindow>& windows,
                                                                        const InterruptedStreamTarget& target) {
  if (target.isSimulator) {
    for (const auto& window : windows) {
      if (isSimulatorWindow(window)) return window;
    }
  }
  if (target.bundleIdentifier) {
    for (const auto& window : windows) {
      if (window.applicationBundleIdentifier == target.bundleIdentifier) return window;
    }
  }
  for (const auto& window : windows) {
    if (window.applicationName == target.displayName) return window;
  }
  return std::nullopt;
}

void StreamWindowFollower::cancelInterruptedStreamMonitor() {
  if (interruptedStreamMonitorTask_) interruptedStreamMonitorTask_->cancel();
  interruptedStreamMonitorTask_.reset();
  // Without a target, a discovery answer still under way changes nothing and a tick that still
  // fires arms no other.
  interruptedStreamTarget_.reset();
}

void StreamWindowFollower::stopWaitingForOtherTargets() {
  cancelRetargetMonitor();
  cancelInterruptedStreamMonitor();
}

void StreamWindowFollower::beginInterruption(const MirrorWindow& window) {
  // Both monitors are stopped before the new target is stored, because this call clears the
  // target. Stopping the retarget monitor also voids a capture move still under way.
  cancelInterruptedStreamMonitor();
  cancelRetargetMonitor();
  const InterruptedStreamTarget target = targetFrom(window);
  interruptedStreamTarget_ = target;
  context_.log(HostLogLevel::warning, HostLogCategory::stream, "Stream interrupted",
               target.displayName + " closed or changed windows. Waiting for it to return.");
  // No watchdog: the stream waits as long as the application stays away.
  context_.streamInterrupted(target.displayName,
                             RemoteStreamInterruptionMessage{RemoteStreamInterruptionMessage::Reason::appClosed,
                                                             target.displayName, target.windowTitle,
                                                             target.bundleIdentifier, env_.clock.now()});
  scheduleInterruptedStreamTick();
}

void StreamWindowFollower::scheduleInterruptedStreamTick() {
  interruptedStreamMonitorTask_ = env_.mainExecutor->postAfter(kInterruptedStreamTickSeconds, [weak =
                                                                                                   weak_from_this()] {
    auto self = weak.lock();
    // Returning before the next timer is armed is what ends the chain once the wait is over.
    if (!self || !self->interruptedStreamTarget_) return;
    self->context_.queueWindowDiscovery([weak](std::optional<std::vector<MirrorWindow>> windows, double milliseconds) {
      auto follower = weak.lock();
      // An empty answer means a newer list was installed during the pass. That look is skipped and
      // the next tick asks again.
      if (follower && windows) follower->checkInterruptedStreamTarget(std::move(*windows), milliseconds);
    });
    // Checked again because the context has run in between. A wait that ended there must not get a
    // new timer.
    if (self->interruptedStreamTarget_ && self->interruptedStreamMonitorTask_) self->scheduleInterruptedStreamTick();
  });
}

void StreamWindowFollower::checkInterruptedStreamTarget(std::vector<MirrorWindow> windows,
                                                        double discoveryMilliseconds) {
  // When a discovery pass takes longer than a tick, several requests can be answered together by
  // the next one. The first to find the application ends the wait, and the others stop here
  // instead of starting the stream again.
  if (!interruptedStreamTarget_) return;
  // The list is installed first and then searched where it now lives, since the parameter has been
  // moved from.
  context_.replaceWindows(std::move(windows));
  auto replacement = findReplacementWindow(env_.selection.windows(), *interruptedStreamTarget_);
  if (!replacement) {
    context_.publishWindowList(false, discoveryMilliseconds);
    return;
  }
  // The wait ends before the context is told, so an interruption that begins during that call is
  // not wiped out afterwards. The replacement is a copy and outlives any change to the list.
  cancelInterruptedStreamMonitor();
  context_.log(HostLogLevel::success, HostLogCategory::stream, "Stream target returned", windowLabel(*replacement));
  context_.streamTargetReturned(*replacement, discoveryMilliseconds);
}

}  // namespace quillmere
