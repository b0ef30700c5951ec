#pragma once

// Following a stream's window: moving the capture to a new window of the same application that
// takes the streamed one's place (a document reopened, a window rebuilt), and an interrupted
// stream that waits for its application to come back.
//
// Confined to the main executor. The retarget check looks at the windows on the window-discovery
// queue; its answer, and the capture service's answer to a retarget, come back by posting to the
// main executor with the follower held weakly, as do its timers. A cancelled monitor makes every
// answer still under way change nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Executor.h"
#include "base/Result.h"
#include "control/WindowDiscoveryService.h"
#include "host/HostReporting.h"
#include "host/StreamStateView.h"
#include "host/WindowListPublisher.h"
#include "host/WindowSelection.h"
#include "platform/AccessibilityTree.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"
#include "protocol/HostStateMessages.h"
#include "protocol/MirrorWindow.h"
#include "video/LiveWindowCaptureService.h"

namespace quillmere {

// The window an interrupted stream waits for: its application, to be found again when it returns.
struct InterruptedStreamTarget {
  std::string displayName;
  std::optional<std::string> windowTitle;
  std::optional<std::string> bundleIdentifier;
  bool isSimulator = false;

  bool operator==(const InterruptedStreamTarget&) const = default;
};

class StreamWindowFollower final : public std::enable_shared_from_this<StreamWindowFollower> {
  struct PassKey {};

 public:
  class Context : public HostReporting {
   public:
    virtual void queueWindowDiscovery(WindowListWaiter waiter) = 0;
    // The capture shows `window` now, at `screenFrame`: it becomes the selection, and the list the
    // look found (on the steady clock at `listedAt`) is installed unless a newer one was since.
    virtual void captureRetargeted(const MirrorWindow& window, Rect screenFrame,
                                   std::vector<MirrorWindow> listedWindows, double listedAt) = 0;
    // The stream waits for its application: it shows as starting under `displayName`, the phones
    // get `message` and the window list with icons.
    virtual void streamInterrupted(const std::string& displayName, const RemoteStreamInterruptionMessage& message) = 0;
    // The list of a look for the awaited application replaces the window list.
    virtual void replaceWindows(std::vector<MirrorWindow> windows) = 0;
    virtual void publishWindowList(bool sendIcons, std::optional<double> discoveryMilliseconds) = 0;
    // The awaited application is back with `window`: it is selected and streamed.
    virtual void streamTargetReturned(const MirrorWindow& window, double discoveryMilliseconds) = 0;
  };

  struct Environment {
    std::shared_ptr<Executor> mainExecutor;
    Clock& clock;
    // Where the retarget check looks at the windows on screen, with what it reads there; the look
    // holds them, so that it may outlast the follower.
    std::shared_ptr<Executor> windowDiscoveryQueue;
    HeldWindowDiscovery discovery;
    std::int32_t ownProcessID = 0;
    std::shared_ptr<LiveWindowCaptureService> liveCapture;
    const WindowSelection& selection;
    StreamStateView stream;
  };

  static constexpr double kRetargetTickSeconds = 0.5;
  static constexpr double kInterruptedStreamTickSeconds = 1.0;
  // How far (summed over edges and sizes, in points) a new window may lie from the streamed one
  // and still be taken for its replacement.
  static constexpr double kRetargetDistance = 12;

  static std::shared_ptr<StreamWindowFollower> create(Environment environment, Context& context);
  StreamWindowFollower(PassKey, Environment environment, Context& context);
  ~StreamWindowFollower();
  StreamWindowFollower(const StreamWindowFollower&) = delete;
  StreamWindowFollower& operator=(const StreamWindowFollower&) = delete;

  // The retarget monitor: a look every tick while a stream of a window runs with a phone watching.
  void startRetargetMonitor();
  // Stops the monitor and forgets the window the capture moved to: a start, stop or interruption.
  void cancelRetargetMonitor();
  void checkCaptureRetarget();

  // What an interrupted stream waits for when `window` went away.
  static InterruptedStreamTarget targetFrom(const MirrorWindow& window);
  // A simulator window for a simulator's target, else a window of its application (by bundle
  // identifier, then by name).
  static std::optional<MirrorWindow> findReplacementWindow(const std::vector<MirrorWindow>& windows,
                                                           const InterruptedStreamTarget& target);
  // The stream of `window` waits for its application, looking for it every tick, as long as it
  // stays away.
  void beginInterruption(const MirrorWindow& window);
  void checkInterruptedStreamTarget(std::vector<MirrorWindow> windows, double discoveryMilliseconds);
  // Ends the wait for an interrupted stream's application.
  void cancelInterruptedStreamMonitor();
  const std::optional<InterruptedStreamTarget>& interruptedStreamTarget() const { return interruptedStreamTarget_; }

  // A new target was chosen: neither a replacement window nor an interrupted stream's application
  // is looked for any more.
  void stopWaitingForOtherTargets();

 private:
  void scheduleRetargetTick();
  void retargetCandidateFound(const MirrorWindow& current, std::optional<MirrorWindow> candidate,
                              std::vector<MirrorWindow> sortedWindows, std::uint64_t generation, double listedAt);
  void retargetFinished(const MirrorWindow& candidate, std::uint64_t generation,
                        std::optional<std::uint32_t> notedSelection, std::vector<MirrorWindow> sortedWindows,
                        double listedAt, const Result<Rect, LiveCaptureFailure>& result);
  void scheduleInterruptedStreamTick();
  // Runs `body` with the follower on the main executor, unless it is gone by then.
  std::function<void(std::function<void(StreamWindowFollower&)>)> mainHop();

  Environment env_;
  Context& context_;

  std::optional<TaskHandle> retargetMonitorTask_;
  // Raised by every cancellation: answers of a look or retarget from before it change nothing.
  std::uint64_t retargetGeneration_ = 0;
  bool isRetargetingLiveCapture_ = false;
  // A retarget check's look at the window list is out.
  bool isCheckingCaptureRetarget_ = false;
  // The window the capture moved to; it stays the target for as long as it exists.
  std::optional<std::uint32_t> captureRetargetedTo_;

  std::optional<InterruptedStreamTarget> interruptedStreamTarget_;
  std::optional<TaskHandle> interruptedStreamMonitorTask_;
};

}  // namespace quillmere
