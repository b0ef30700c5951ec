#pragma once

// Window sizes changed for the phone: resizing the selected window by the phone's scales,
// applying the size remembered for an application, and putting every changed window back to its
// frame from before the first change (at once, or within a bound while the host quits).
//
// Confined to the main executor. The resizes run one at a time on the window-resize queue and come
// back by posting to the main executor with the keeper held weakly.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/Executor.h"
#include "base/QueueLabels.h"
#include "base/Result.h"
#include "control/RememberedWindowSizeStore.h"
#include "control/WindowDiscoveryService.h"
#include "control/WindowResizeService.h"
#include "host/HostReporting.h"
#include "host/StreamStateView.h"
#include "host/WindowSelection.h"
#include "platform/AccessibilityTree.h"
#include "platform/ScreenLayout.h"
#include "platform/SettingsStore.h"
#include "protocol/ControlHandler.h"
#include "protocol/MirrorWindow.h"

namespace quillmere {

namespace control {
struct ResizeWindow;
struct RestoreWindowSize;
}  // namespace control

class WindowSizeKeeper final : public std::enable_shared_from_this<WindowSizeKeeper>,
                               public control::Handler<control::ResizeWindow>,
                               public control::Handler<control::RestoreWindowSize> {
  struct PassKey {};

 public:
  class Context : public HostReporting {
   public:
    virtual bool isPreparingForAppTermination() const = 0;
    virtual void queueWindowDiscovery(WindowListWaiter waiter) = 0;
    // A discovery whose list is installed and sent to the clients: a changed window's new size.
    virtual void refreshWindowsThenSendList() = 0;
  };

  struct Environment {
    std::shared_ptr<Executor> mainExecutor;
    Clock& clock;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<AccessibilityTree> accessibility;
    std::shared_ptr<ScreenLayout> screens;
    // Where every resize runs, one at a time; absent: made on first use.
    std::shared_ptr<Executor> windowResizeQueue;
    // Where the quit's own discovery runs, with the discovery it makes there (safe off the main
    // thread; it owns what it uses).
    std::shared_ptr<Executor> windowDiscoveryQueue;
    std::function<std::vector<MirrorWindow>()> discoverWindows;
    // The quit's one wait: runs `work` on `queue` and returns whether it ran within `seconds`.
    // Empty: runOnQueueWithin.
    std::function<bool(Executor& queue, std::function<void()> work, double seconds)> runAtQuitAndWait;
    const WindowSelection& selection;
    StreamStateView stream;
  };

  static constexpr const char* kWindowResizeQueueLabel = queue_labels::windowResize;
  static constexpr double kQuitRestoreSeconds = 2;
  static constexpr double kWindowListResendSeconds = 0.4;

  static std::shared_ptr<WindowSizeKeeper> create(Environment environment, Context& context);
  WindowSizeKeeper(PassKey, Environment environment, Context& context);

  // The selected window, scaled from its current size; a simulator's or emulator's is left alone.
  void resizeSelectedWindow(std::optional<std::pair<double, double>> scales, std::optional<bool> rememberWindowSize);
  // Forgets the selected window's remembered size and puts it back to its first frame.
  void restoreSelectedWindow();
  void handle(const control::ResizeWindow& resize) override;
  void handle(const control::RestoreWindowSize&) override { restoreSelectedWindow(); }
  // The size remembered for the window's application, when the settings and a watching client
  // ask for it and the host has not changed the window yet.
  void applyRememberedWindowSize(const MirrorWindow& window);
  // Puts every window changed for clients back; `reason` names why in the log. While the host
  // quits it waits for that, at most kQuitRestoreSeconds.
  void restoreChangedWindowSizes(const std::string& reason);
  // Runs `work` on `queue` and waits at most `seconds` for it; whether it ran in that time. The
  // work may still run later: it must own what it uses.
  static bool runOnQueueWithin(Executor& queue, std::function<void()> work, double seconds);

  const RememberedWindowSizeStore& rememberedWindowSizes() const { return rememberedWindowSizes_; }
  // The frame of each window changed for clients, from before the first change.
  std::map<std::uint32_t, Rect> sessionOriginalWindowFrames() const;

 private:
  struct OriginalWindowFrame {
    MirrorWindow window;
    Rect frame;
  };
  struct ResizeOutcome {
    WindowResizeService::Geometry geometry;
    std::optional<Rect> frameBefore;
  };
  using ResizeResult = Result<ResizeOutcome, WindowResizeService::Failure>;
  using FrameResult = Result<WindowResizeService::Geometry, WindowResizeService::Failure>;

  Executor& windowResizeQueue();
  // Runs `work` on the window-resize queue, then `done` with its result on the main executor while
  // the keeper lives.
  template <class T>
  void runOnWindowResizeQueue(std::function<T(WindowResizeService&)> work,
                              std::function<void(WindowSizeKeeper&, T)> done);
  // Resizes to the size made from the frame before; the outcome keeps that frame when asked to.
  static ResizeResult resizeWindowOnQueue(WindowResizeService& service, const MirrorWindow& window,
                                          const std::function<Size(const Rect& before)>& sizeFrom,
                                          bool keepsFrameBefore);
  void windowResizeFinished(const ResizeResult& result, const MirrorWindow& window,
                            std::optional<bool> rememberWindowSize, bool firstResize, double widthScale,
                            double heightScale);
  void windowRestoreFinished(const FrameResult& result, const MirrorWindow& window, OriginalWindowFrame removed);
  void rememberedWindowSizeApplied(const ResizeResult& result, const MirrorWindow& window);
  void restoreWindowSizesAtQuit(std::map<std::uint32_t, OriginalWindowFrame> taken, const std::string& reason);
  void windowSizesRestored(int restored, std::size_t total, const std::string& reason);
  void reportResizeFailure(const std::string& title, const MirrorWindow& window, WindowResizeService::Failure failure);
  void scheduleWindowListResend();

  Environment env_;
  Context& context_;
  // Shared with the work queued for it, which may outlive the keeper.
  std::shared_ptr<WindowResizeService> service_;
  RememberedWindowSizeStore rememberedWindowSizes_;
  std::map<std::uint32_t, OriginalWindowFrame> sessionOriginalWindowFrames_;
};

}  // namespace quillmere
