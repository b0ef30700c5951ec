#pragma once

// Searching the installed applications for a phone, launching one, and waiting for the launched
// application's window so that the host can stream it. The window the launch opened is the one
// wanted, not one the application had before: a window that carries the launch's startup id, else
// the first window of the application that was not listed when the launch began; only after
// kNewWindowPatienceSeconds without either, the application's first window (it may just have
// raised one it had). The wait ends with a window, with a time-out (shorter for a menu-bar
// application), or when another stream target is chosen; an answer that comes for an earlier
// launch changes nothing. A launched process that ends does not
// end the wait: the application's window may come from another process (a running instance the
// launcher handed over to, or the program a wrapper started), so only the time-out tells that it
// quit before showing a window.
//
// Confined to the main executor. Searches and launches run on the background executor, the looks
// at the launched process on the window-discovery queue; they come back by posting to the main
// executor with the launcher held weakly, as its monitor tick does. A search's answer is sent from
// the background executor.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Date.h"
#include "base/Executor.h"
#include "base/Result.h"
#include "control/InstalledApplicationCatalog.h"
#include "control/WindowDiscoveryService.h"
#include "host/HostReporting.h"
#include "host/WindowSelection.h"
#include "platform/InstalledApplications.h"
#include "platform/Workspace.h"
#include "protocol/ControlHandler.h"
#include "protocol/InstalledAppMessages.h"
#include "protocol/MirrorWindow.h"

namespace quillmere {

namespace control {
struct SearchInstalledApps;
struct LaunchApp;
}  // namespace control

class RemoteAppLauncher final : public std::enable_shared_from_this<RemoteAppLauncher>,
                                public control::Handler<control::SearchInstalledApps>,
                                public control::Handler<control::LaunchApp> {
  struct PassKey {};

 public:
  class Context : public HostReporting {
   public:
    virtual void queueWindowDiscovery(WindowListWaiter waiter) = 0;
    virtual void publishAppLaunchStatus(const RemoteAppLaunchStatusMessage& status) = 0;
    // A launch begins: whatever waited for another stream target gives way.
    virtual void appLaunchStarting() = 0;
    // The launched application's window `windowID` is to be selected and streamed; `windows` is
    // the list it was found in, when that is newer than the published one.
    virtual void launchedAppWindowFound(std::optional<std::vector<MirrorWindow>> windows, std::uint32_t windowID) = 0;
  };

  struct Environment {
    std::shared_ptr<Executor> mainExecutor;
    Clock& clock;
    // The installed applications; absent: none, and every search answers empty.
    std::shared_ptr<InstalledApplications> installedApplications;
    std::shared_ptr<Workspace> workspace;
    // Searches, icons and launches run here.
    std::shared_ptr<Executor> backgroundExecutor;
    std::shared_ptr<Executor> windowDiscoveryQueue;
    // Sends a search's answer to the phones; called on the background executor as well.
    std::function<void(RemoteInstalledAppsMessage)> publishSearchAnswer;
    const WindowSelection& selection;
  };

  static constexpr std::size_t kInstalledAppSearchLimit = 12;
  static constexpr double kAppLaunchCheckSeconds = 0.5;
  static constexpr double kAccessoryLaunchTimeoutSeconds = 15;
  static constexpr double kRegularLaunchTimeoutSeconds = 30;
  static constexpr double kNewWindowPatienceSeconds = 5;

  struct Target {
    std::string bundleIdentifier;
    std::string name;
    Date startedAt;
    std::uint64_t sequenceNumber = 0;
    // The launched process, once the launch completed with one (a launch through the message bus
    // gives none), until it is found to have ended.
    std::optional<std::int32_t> runningProcessID;
    // The installed application says it has no user interface. A process here has no windows
    // while it starts, so this, not its windows, tells an app without any from a slow one.
    bool isBackgroundOnly = false;
    // The window class its windows carry, when its entry names one.
    std::optional<std::string> windowClass;
    // The startup id the launched program was given, once the launch completed with one.
    std::optional<std::string> startupID;
    // The windows listed when the launch began.
    std::set<std::uint32_t> listedBefore;
    // When the launch was asked for, on the steady clock: the time-outs count from here.
    double startedAtSteadySeconds = 0;
    // A look for it (whether its process still runs, then a discovery pass) is under way.
    bool isLookingForWindow = false;
    // Which launch this is: what a look finds for an earlier one changes nothing.
    std::uint64_t number = 0;
    // Its process was a menu-bar application when last looked at.
    bool isAccessory = false;
    // The launched process ended before a window of the application showed: a launcher that
    // handed over to a running instance, or a wrapper that started the application and exited.
    bool processEnded = false;
  };

  static std::shared_ptr<RemoteAppLauncher> create(Environment environment, Context& context);
  RemoteAppLauncher(PassKey, Environment environment, Context& context);
  ~RemoteAppLauncher();
  RemoteAppLauncher(const RemoteAppLauncher&) = delete;
  RemoteAppLauncher& operator=(const RemoteAppLauncher&) = delete;

  void search(const control::SearchInstalledApps& message);
  void launch(const control::LaunchApp& message);
  void handle(const control::SearchInstalledApps& message) override { search(message); }
  void handle(const control::LaunchApp& message) override { launch(message); }
  // Ends the wait for a launched application's window without a word to the phone.
  void cancel();

  const std::optional<Target>& target() const { return target_; }

  // A window of the application: by its identity, or, for a window whose application is not
  // known, by its window class.
  static bool isWindowOfLaunchedApp(const MirrorWindow& window, const Target& target);

 private:
  // The launcher's answer for launch `launchNumber`: an answer for an earlier launch changes nothing.
  void launchCompleted(Result<LaunchedApplication, std::string> launched, std::uint64_t launchNumber);
  // The window of the launch among `windows`, as the header tells; nothing while none is yet.
  std::optional<std::uint32_t> launchedWindow(const std::vector<MirrorWindow>& windows, const Target& target) const;
  void scheduleCheck();
  // One check of the monitor. Whether the launched process still runs, and its windows, are
  // looked for on the discovery queue; the time-out needs no look.
  void check();
  // What a check's look found of the launched process: `running` for the process asked about.
  void processFound(std::uint64_t launchNumber, bool asked, const std::optional<RunningApplication>& running);
  // The window list a check's discovery pass found (none: a newer list was installed meanwhile).
  void lookForWindow(std::uint64_t launchNumber, std::optional<std::vector<MirrorWindow>> windows);
  // Ends the launch once it has waited longer than its time-out: failed when its process ended,
  // else noWindow.
  bool endIfTimedOut();
  void sendStatus(const Target& target, RemoteAppLaunchStatusMessage::Status status, std::optional<std::string> detail);
  void track(const Target& target, const std::string& outcome);
  // Runs `body` with the launcher on the main executor, unless it is gone by then.
  std::function<void(std::function<void(RemoteAppLauncher&)>)> mainHop();

  Environment env_;
  Context& context_;
  // Shared with searches running off the main thread; none without installed applications.
  std::shared_ptr<InstalledApplicationCatalog> catalog_;
  std::optional<TaskHandle> monitorTask_;
  std::optional<Target> target_;
  std::uint64_t launchCount_ = 0;
};

}  // namespace quillmere
