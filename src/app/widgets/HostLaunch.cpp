#include "app/widgets/HostLaunch.h"

#include <QApplication>

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/AppLocale.h"
#include "app/HostComposition.h"
#include "app/LaunchAtLogin.h"
#include "app/ProductAnalytics.h"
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
#include "platform/SoundPlayer.h"
#include "platform/linux/LinuxAppPaths.h"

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
  options.makeShell = [&parts, main, showsWindows](SettingsStore& settings, std::shared_ptr<KeychainBackend> keychain,
                                                   const std::string& keychainService) {
    parts.launchAtLogin.emplace(makeLaunchAtLogin());
    parts.analytics = std::make_unique<ProductAnalytics>(ProductAnalytics::Environment{
        *main, systemClock(), settings, parts.client, std::move(keychain), keychainService,
        [&parts] { return parts.launchAtLogin->isEnabled(); }, QUILLMERE_VERSION, std::nullopt});
    if (showsWindows) {
      parts.alerts = std::make_unique<SecurityAlertPresenter>(SecurityAlertPresenter::Environment{*main, settings});
    } else {
      parts.alerts = std::make_unique<LoggedSecurityAlerts>();
    }
    return HostShellHooks{*parts.alerts, parts.client, *parts.analytics};
  };
  return options;
}

std::optional<ProductAnalyticsClient::Configuration> configuredAnalytics() {
  // This build names no analytics service of its own.
  return analyticsConfiguration(analyticsConfigurationSources(std::nullopt, std::nullopt));
}

int runHeadless(const HostLaunchHooks& hooks) {
  auto loop = std::make_shared<MainLoop>();
  ShellParts parts;
  auto made = HostComposition::make(compositionOptions(loop, [loop] { loop->quit(); }, parts, hooks, false));
  if (!made) {
    std::fprintf(stderr, "quillmere-host: %s\n", made.error().c_str());
    return 1;
  }
  auto host = std::move(made).value();
  parts.analytics->start(configuredAnalytics());
  std::shared_ptr<void> extra = hooks.started ? hooks.started(*host, loop) : nullptr;
  loop->run();
  extra.reset();
  host.reset();
  return 0;
}

int runDesktop(int argc, char** argv, const HostLaunchHooks& hooks) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(kApplicationName);
  QApplication::setDesktopFileName(kApplicationIdentifier);
  auto main = std::make_shared<QtMainExecutor>();

  SingleInstance instance(*main, SingleInstance::defaultFolder());
  if (instance.acquire() == SingleInstance::Role::secondary) {
    // Another copy runs: it brings its window forward, and this one starts nothing.
    instance.sendFocusRequest([] { QApplication::quit(); });
    QApplication::exec();
    return 0;
  }

  ShellParts parts;
  auto made = HostComposition::make(compositionOptions(main, [] { QApplication::quit(); }, parts, hooks, true));
  if (!made) {
    std::fprintf(stderr, "quillmere-host: %s\n", made.error().c_str());
    return 1;
  }
  auto host = std::move(made).value();
  AppLocale locale = AppLocale::current();
  auto* alerts = static_cast<SecurityAlertPresenter*>(parts.alerts.get());
  auto shell = std::make_unique<HostApplicationShell>(HostApplicationShell::Environment{
      host->model(), *main, systemClock(), host->settings(), locale, *parts.analytics, configuredAnalytics(),
      &*parts.launchAtLogin, [sounds = &host->sounds()] { sounds->beep(); }, &parts.client, alerts,
      [composition = host.get()] { composition->terminate(); }});
  instance.setFocusHandler([shell = shell.get()] { shell->reopen(); });
  shell->finishLaunching();
  std::shared_ptr<void> extra = hooks.started ? hooks.started(*host, main) : nullptr;

  QApplication::exec();
  extra.reset();
  instance.setFocusHandler({});
  shell.reset();
  host.reset();
  return 0;
}

}  // namespace

int runHost(int argc, char** argv, const HostLaunchHooks& hooks) {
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
  if (headless) {
    if (rest.size() > 1) {
      std::fprintf(stderr, "quillmere-host: unknown argument %s\n%s", rest[1], kUsage);
      return 2;
    }
    return runHeadless(hooks);
  }
  int restCount = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  return runDesktop(restCount, rest.data(), hooks);
}

}  // namespace quillmere
