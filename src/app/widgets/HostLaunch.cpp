#include "app/widgets/HostLaunch.h"

#include <signal.h>
#include <xcb/xcb.h>

#include <QApplication>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/AppLocale.h"
#include "app/HostComposition.h"
#include "app/LaunchAtLogin.h"
#include "app/ProductAnalytics.h"
#include "app/UpdateCheck.h"
#include "app/widgets/HostApplicationShell.h"
#include "app/widgets/HostTrayIcon.h"
#include "app/widgets/QtIconRenderer.h"
#include "app/widgets/QtMainExecutor.h"
#include "app/widgets/QtUserPrompt.h"
#include "app/widgets/SecurityAlertPanel.h"
#include "app/widgets/SingleInstance.h"
#include "app/widgets/WidgetSupport.h"
#include "base/FrameMemory.h"
#include "base/MainLoop.h"
#include "base/SystemLog.h"
#include "handoff/CurlHttpTransport.h"
#include "platform/SoundPlayer.h"
#include "platform/linux/LinuxAppPaths.h"
#include "platform/linux/LinuxSoundPlayer.h"
#include "platform/linux/TerminationSignals.h"

namespace quillmere {

namespace {

constexpr const char* kUsage =
    "Usage: quillmere-host [--headless]\n"
    "  Shares windows of this X11 desktop with paired phones and tablets.\n"
    "  --headless  run without any window; nothing is shown and no pairing is approved\n";

// The notices of a host without a screen to show them on go to the system log.
class LoggedSecurityAlerts final : public HostSecurityAlertPresenter {
 public:
  void enqueue(HostSecurityAlert alert) override { systemLog("QuillmereApp notice: " + alert.title); }
};

std::filesystem::path ownExecutable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

// The host's sounds: <prefix>/share/quillmere/sounds beside <prefix>/bin (the install rules put
// them there, as the build does in its tree). Nothing where there is no such folder.
std::optional<std::filesystem::path> installedSoundFolder() {
  auto program = ownExecutable();
  if (program.empty()) return std::nullopt;
  return LinuxSoundPlayer::soundFolderBeside(program);
}

LaunchAtLogin makeLaunchAtLogin() {
  return LaunchAtLogin({LaunchAtLogin::defaultAutostartFolder(), ownExecutable(), QUILLMERE_BUILD_TREE,
                        kApplicationIdentifier, kApplicationName});
}

// What the shell keeps for the coordinator: analytics (off unless configured) and the notices.
struct ShellParts {
  NullAnalyticsClient client;
  std::unique_ptr<ProductAnalytics> analytics;
  std::unique_ptr<HostSecurityAlertPresenter> alerts;
  std::optional<LaunchAtLogin> launchAtLogin;
};

HostComposition::Options compositionOptions(std::shared_ptr<Executor> main, std::function<void()> exit,
                                            ShellParts& parts, const HostLaunchHooks& hooks, bool showsWindows) {
  HostComposition::Options options;
  if (showsWindows) {
    options.userPrompt = std::make_shared<QtUserPrompt>(main);
    options.isDarkAppearance = [] { return isDarkAppearance(); };
    options.iconRenderer = std::make_shared<QtIconRenderer>();
  }
  options.mainExecutor = main;
  options.exitMainLoop = std::move(exit);
  options.paths = linuxAppPaths();
  options.bindAddress = hooks.bindAddress;
  options.streamPort = hooks.streamPort;
  options.allowLoopbackRelayHttp = hooks.allowLoopbackRelayHttp;
  options.soundFolder = installedSoundFolder();
  options.makeShell = [&parts, main, showsWindows](SettingsStore& settings, std::shared_ptr<KeychainBackend> keychain,
                                                   const std::string& keychainService) {
    parts.launchAtLogin.emplace(makeLaunchAtLogin());
    parts.analytics = std::make_unique<ProductAnalytics>(
        ProductAnalytics::Environment{.mainExecutor = *main,
                                      .clock = systemClock(),
                                      .settings = settings,
                                      .client = parts.client,
                                      .keychain = std::move(keychain),
                                      .keychainService = keychainService,
                                      .isLaunchAtLoginEnabled = [&parts] { return parts.launchAtLogin->isEnabled(); },
                                      .appVersion = QUILLMERE_VERSION,
                                      .appBuild = std::nullopt});
    if (showsWindows) {
      parts.alerts = std::make_unique<SecurityAlertPresenter>(
          SecurityAlertPresenter::Environment{.mainExecutor = *main, .settings = settings});
    } else {
      parts.alerts = std::make_unique<LoggedSecurityAlerts>();
    }
    return HostShellHooks{*parts.alerts, parts.client, *parts.analytics};
  };
  return options;
}

// No analytics service exists for these builds, so analytics is off for the whole run: no
// configuration is read (not even from the environment), no identifier is read or made, nothing
// is sent and no check-in runs.
const std::optional<ProductAnalyticsClient::Configuration> kAnalyticsOff = std::nullopt;

// SIGTERM and SIGINT, from the first moment of the process on. Until the host runs a signal ends
// the process at once: there is nothing to close yet. Once it runs, the first signal asks it to
// say goodbye to its phones; a second one, or a host that has not ended a while after the first,
// ends the process at once.
class HostSignals {
 public:
  static constexpr auto kGoodbyeBound = std::chrono::seconds(10);

  HostSignals() : signals_([this](int signal) { received(signal); }) {}
  ~HostSignals() {
    std::thread watchdog;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      terminate_ = nullptr;
      watchdog = std::move(watchdog_);
    }
    changed_.notify_all();
    if (watchdog.joinable()) watchdog.join();
  }
  HostSignals(const HostSignals&) = delete;
  HostSignals& operator=(const HostSignals&) = delete;

  // What a signal asks of the running host; empty again before the host goes.
  void route(std::function<void()> terminate) {
    std::lock_guard lock(mutex_);
    terminate_ = std::move(terminate);
  }

 private:
  [[noreturn]] static void endNow(int signal) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    std::_Exit(128 + signal);
  }

  // On the signals' own thread.
  void received(int signal) {
    {
      // Under the lock, so that the host cannot go while it is being asked.
      std::lock_guard lock(mutex_);
      if (asked_ || !terminate_) endNow(signal);
      asked_ = true;
      terminate_();
      watchdog_ = std::thread([this, signal] {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kGoodbyeBound, [this] { return ended_; })) endNow(signal);
      });
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> terminate_;
  bool asked_ = false;
  bool ended_ = false;
  std::thread watchdog_;
  // Last, so that its thread is gone before the members it calls into.
  TerminationSignals signals_;
};

// Keeps a running host reachable by the signals for as long as it lives.
class SignalRoute {
 public:
  SignalRoute(HostSignals& hostSignals, HostComposition& host) : signals_(hostSignals) {
    signals_.route([&host] { host.terminate(); });
  }
  ~SignalRoute() { signals_.route({}); }
  SignalRoute(const SignalRoute&) = delete;
  SignalRoute& operator=(const SignalRoute&) = delete;

 private:
  HostSignals& signals_;
};

// The X display named by DISPLAY, opened once to see that it can be: a toolkit that meets a display
// it cannot open ends the process with a message about reinstalling. Nothing when it opens.
std::optional<std::string> unusableDisplay(const std::string& name) {
  if (name.empty()) return std::string("no X display: DISPLAY is not set. The host needs an X11 session.");
  xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
  const int error = xcb_connection_has_error(connection);
  xcb_disconnect(connection);
  if (error == 0) return std::nullopt;
  const char* why = "the X server refused the connection or is not running";
  if (error == XCB_CONN_CLOSED_PARSE_ERR) why = "that is not a display name";
  if (error == XCB_CONN_CLOSED_INVALID_SCREEN) why = "it has no such screen";
  if (error == XCB_CONN_CLOSED_MEM_INSUFFICIENT) why = "out of memory";
  return fmt::format("cannot open the X display \"{}\": {}. The host needs an X11 session.", name, why);
}

int runHeadless(const HostLaunchHooks& hooks, HostSignals& hostSignals, const std::string& display) {
  auto loop = std::make_shared<MainLoop>();
  ShellParts parts;
  auto options = compositionOptions(
      loop, [loop] { loop->quit(); }, parts, hooks, false);
  options.displayName = display;
  auto made = HostComposition::make(std::move(options));
  if (!made) {
    std::fprintf(stderr, "quillmere-host: %s\n", made.error().c_str());
    return 1;
  }
  auto host = std::move(made).value();
  std::optional<SignalRoute> route(std::in_place, hostSignals, *host);
  parts.analytics->start(kAnalyticsOff);
  std::shared_ptr<void> extra = hooks.started ? hooks.started(*host, loop) : nullptr;
  loop->run();
  extra.reset();
  route.reset();
  host.reset();
  return 0;
}

int runDesktop(int argc, char** argv, const HostLaunchHooks& hooks, HostSignals& hostSignals, SingleInstance& instance,
               const std::string& display) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(kApplicationName);
  QApplication::setDesktopFileName(kApplicationIdentifier);
  auto main = std::make_shared<QtMainExecutor>();
  if (!instance.listen(*main)) systemLog("QuillmereApp single-instance socket unavailable");

  ShellParts parts;
  auto options = compositionOptions(
      main, [] { QApplication::quit(); }, parts, hooks, true);
  options.displayName = display;
  auto made = HostComposition::make(std::move(options));
  if (!made) {
    std::fprintf(stderr, "quillmere-host: %s\n", made.error().c_str());
    return 1;
  }
  auto host = std::move(made).value();
  std::optional<SignalRoute> route(std::in_place, hostSignals, *host);
  AppLocale locale = AppLocale::current();
  auto* alerts = static_cast<SecurityAlertPresenter*>(parts.alerts.get());
  HostApplicationShell::Environment environment{.coordinator = host->model(),
                                                .mainExecutor = *main,
                                                .clock = systemClock(),
                                                .settings = host->settings(),
                                                .locale = locale,
                                                .analytics = *parts.analytics,
                                                .analyticsConfiguration = kAnalyticsOff,
                                                .launchAtLogin = &*parts.launchAtLogin,
                                                .beep = [sounds = &host->sounds()] { sounds->beep(); },
                                                .analyticsClient = &parts.client,
                                                .securityAlerts = alerts,
                                                .quit = [composition = host.get()] { composition->terminate(); }};
  environment.isTerminating = [composition = host.get()] { return composition->isTerminating(); };
  // Made only where the build can check; the command is disabled otherwise.
  std::shared_ptr<HttpTransport> updateTransport;
  std::optional<UpdateChecker> updateChecker;
  const UpdateFeedSettings updateFeed{QUILLMERE_UPDATE_FEED_URL, QUILLMERE_UPDATE_SIGNING_KEY};
  if (isUpdateCheckAvailable(kApplicationIdentifier, updateFeed)) {
    updateTransport = std::make_shared<CurlHttpTransport>(main);
    updateChecker.emplace(updateTransport, updateFeed, QUILLMERE_VERSION);
    environment.updateChecker = &*updateChecker;
  }
  auto shell = std::make_unique<HostApplicationShell>(std::move(environment));
  instance.setFocusHandler([shell = shell.get()](SingleInstance::FocusAnswerer answer) { shell->reopen(answer); });
  shell->finishLaunching();
  std::shared_ptr<void> extra = hooks.started ? hooks.started(*host, main) : nullptr;

  QApplication::exec();
  extra.reset();
  instance.setFocusHandler({});
  shell.reset();
  route.reset();
  host.reset();
  return 0;
}

// Another host of this user runs: a windowed start asks it to bring its window forward.
int runSecondCopy(int argc, char** argv, SingleInstance& instance, bool headless) {
  if (headless) {
    std::fputs("quillmere-host: a Quillmere host already runs for this user.\n", stdout);
    return 0;
  }
  QCoreApplication application(argc, argv);
  QtMainExecutor main;
  instance.sendFocusRequest(main, [&main](SingleInstance::FocusAnswer answer) {
    // What the running host says became of its window, and no more.
    const char* said = "quillmere-host: a Quillmere host already runs for this user, without a window.\n";
    if (answer == SingleInstance::FocusAnswer::shown) {
      said = "quillmere-host: a Quillmere host already runs for this user; its window was brought forward.\n";
    } else if (answer == SingleInstance::FocusAnswer::notShown) {
      said =
          "quillmere-host: a Quillmere host already runs for this user; it was asked to bring its window forward, "
          "but the window manager did not show it.\n";
    } else if (answer == SingleInstance::FocusAnswer::unanswered) {
      said = "quillmere-host: a Quillmere host already runs for this user; it was asked to bring its window forward.\n";
    }
    std::fputs(said, stdout);
    std::fflush(stdout);
    // Posted: a refusal may come before the loop runs, when quitting would do nothing.
    main.post([] { QCoreApplication::quit(); });
  });
  QCoreApplication::exec();
  return 0;
}

}  // namespace

int runHost(int argc, char** argv, const HostLaunchHooks& hooks) {
  // Before anything else, so that the host can be ended at every moment of its start.
  HostSignals hostSignals;
  returnLargeFramesToSystem();
  bool headless = false;
  std::vector<char*> rest{argv[0]};
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--headless") {
      headless = true;
    } else if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      rest.push_back(argv[index]);
    }
  }
  if (headless && rest.size() > 1) {
    std::fprintf(stderr, "quillmere-host: unknown argument %s\n%s", rest[1], kUsage);
    return 2;
  }
  int restCount = static_cast<int>(rest.size());
  rest.push_back(nullptr);

  // One host per user, whatever its mode; a later copy needs no display to say so.
  SingleInstance instance(SingleInstance::defaultFolder());
  if (instance.acquire() == SingleInstance::Role::secondary)
    return runSecondCopy(restCount, rest.data(), instance, headless);

  const char* environmentDisplay = std::getenv("DISPLAY");
  const std::string display = environmentDisplay ? environmentDisplay : "";
  if (auto problem = unusableDisplay(display)) {
    std::fprintf(stderr, "quillmere-host: %s\n", problem->c_str());
    return 1;
  }
  if (headless) return runHeadless(hooks, hostSignals, display);
  return runDesktop(restCount, rest.data(), hooks, hostSignals, instance, display);
}

}  // namespace quillmere
