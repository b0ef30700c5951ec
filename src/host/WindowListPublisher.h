#pragma once

// The window list for clients: discovery passes on the discovery queue (one at a time, shared by
// everyone who waits; the main thread never asks the window server for the list itself), the list
// message to the clients, the application icons after it, and the performance entries of both,
// each written again only when it changed, was slow, or ten seconds passed.
//
// Confined to the main executor. A pass runs on the window-discovery queue and the icons on the
// background executor; both come back by posting to the main executor with the publisher held
// weakly. The list itself and the selection are the host's WindowSelection, which it reads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/Date.h"
#include "base/Executor.h"
#include "control/WindowDiscoveryService.h"
#include "host/HostReporting.h"
#include "host/StreamStateView.h"
#include "host/WindowSelection.h"
#include "platform/AccessibilityTree.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"
#include "protocol/MirrorWindow.h"
#include "protocol/WindowListMessages.h"
#include "streaming/RemoteFrameStreamServer.h"

namespace quillmere {

class WindowListPublisher final : public std::enable_shared_from_this<WindowListPublisher> {
  struct PassKey {};

 public:
  class Context : public HostReporting {
   public:
    virtual void sendWindowList(RemoteWindowListMessage message) = 0;
    // The devices a device-tool window shows.
    virtual std::vector<RemoteHubDevice> hubDevices(const MirrorWindow& window) = 0;
    // Calls `republish` whenever the device tools' devices change; asked at every publication, it
    // keeps the first one it was given.
    virtual void watchHubDevices(std::function<void()> republish) = 0;
  };

  struct Environment {
    std::shared_ptr<Executor> mainExecutor;
    Clock& clock;
    // Where a pass runs, with what it reads there; the pass holds them, so that it may outlast the
    // publisher.
    std::shared_ptr<Executor> windowDiscoveryQueue;
    HeldWindowDiscovery discovery;
    // Where the icons are read, and the server they go to while it lives.
    std::shared_ptr<Executor> backgroundExecutor;
    std::weak_ptr<RemoteFrameStreamServer> frameServer;
    // The list and selection it sends; a pass whose list was replaced meanwhile gives its waiters
    // none.
    const WindowSelection& selection;
    StreamStateView stream;
  };

  static constexpr double kSlowWindowListMilliseconds = 250;
  static constexpr double kPerformanceLogRepeatSeconds = 10;

  static std::shared_ptr<WindowListPublisher> create(Environment environment, Context& context);
  WindowListPublisher(PassKey, Environment environment, Context& context);
  WindowListPublisher(const WindowListPublisher&) = delete;
  WindowListPublisher& operator=(const WindowListPublisher&) = delete;

  // `waiter` gets the list of the next pass; a pass starts unless one runs, and the waiters that
  // come meanwhile share the one after it.
  void queueWindowDiscovery(WindowListWaiter waiter);
  bool isDiscoveringWindows() const { return isDiscoveringWindows_; }
  // While the waiters of a pass run: the window streamed when the pass began, and whether the
  // window server still had it.
  const std::optional<std::pair<std::uint32_t, bool>>& passStreamedWindow() const { return passStreamedWindow_; }

  // Sends the list (without the host's own windows) to the clients, then the icons when asked;
  // nothing without a client unless forced.
  void publish(bool sendIcons, bool force, std::optional<double> discoveryMilliseconds);
  std::vector<RemoteWindowSummary> remoteWindowSummaries(const std::vector<MirrorWindow>& windows);
  // "12.3 ms" below 100, "100 ms" from there on (whole, halves away from zero).
  static std::string formatMilliseconds(double milliseconds);

 private:
  void refreshWindows();
  void passFinished(double started, double milliseconds, std::vector<MirrorWindow> found,
                    std::optional<std::pair<std::uint32_t, bool>> streamedWindow,
                    std::vector<WindowListWaiter> waiters);
  void sendApplicationIcons(const std::vector<MirrorWindow>& windows);
  void logWindowListPerformance(std::size_t count, std::optional<double> discoveryMilliseconds,
                                double buildMilliseconds, bool icons, std::int64_t clients);
  void logApplicationIconPerformance(std::size_t count, double elapsedMilliseconds);

  Environment env_;
  Context& context_;
  bool isDiscoveringWindows_ = false;
  std::vector<WindowListWaiter> windowDiscoveryWaiters_;
  std::optional<std::pair<std::uint32_t, bool>> passStreamedWindow_;
  std::optional<Date> lastWindowListPerformanceLogDate_;
  std::optional<std::string> lastWindowListPerformanceSignature_;
  std::optional<Date> lastApplicationIconPerformanceLogDate_;
  std::optional<std::string> lastApplicationIconPerformanceSignature_;
};

}  // namespace quillmere
