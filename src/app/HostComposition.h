#pragma once

// The composition root: the one place that chooses the Linux backends and builds the coordinator
// with them. The desktop application and the headless host both start here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Executor.h"
#include "base/Result.h"
#include "host/HostModel.h"
#include "platform/AppPaths.h"
#include "platform/ApplicationTermination.h"
#include "platform/IconRenderer.h"
#include "platform/SettingsStore.h"

namespace quillmere {

class AtspiAccessibility;
class BoundedKeychain;
class DisplaySleepMonitor;
class LinuxDisplayPower;
class LoginManagerSession;
class SerialQueue;
class SoundPlayer;
class UserPrompt;
class X11Desktop;

// The application's identity: where its items live in the keychain, whether it is a development
// build, what its login item is called.
inline constexpr const char* kApplicationIdentifier = "com.brevon7.quillmere";
inline constexpr const char* kApplicationName = "Quillmere";

class HostComposition {
 public:
  struct Options {
    // The main executor; the composition is built, used and destroyed on its thread.
    std::shared_ptr<Executor> mainExecutor;
    // Ends the main loop; runs on the main executor once the coordinator has said goodbye.
    std::function<void()> exitMainLoop;
    // The X display; empty means $DISPLAY.
    std::string displayName;
    AppPaths paths;
    std::string applicationIdentifier = kApplicationIdentifier;
    // The shell's side; it must outlive the composition.
    std::function<HostShellHooks(SettingsStore& settings, std::shared_ptr<KeychainBackend> keychain,
                                 const std::string& keychainService)>
        makeShell;
    // What the stream server listens on; every address when absent.
    std::optional<std::string> bindAddress;
    // Replaces the port the settings give (for tests that need a free one).
    std::optional<std::uint16_t> streamPort;
    // Tests only: the push relay may also be plain http on 127.0.0.1.
    bool allowLoopbackRelayHttp = false;
    // Questions for the person at the computer; none without a screen to ask on.
    std::shared_ptr<UserPrompt> userPrompt;
    // Whether the application's own windows are dark; absent: light.
    std::function<bool()> isDarkAppearance;
    // The application's own sounds; none: only the desktop's.
    std::optional<std::filesystem::path> soundFolder;
    // Draws the desktop's theme icons for the window list and the app search; absent: only the
    // icons windows carry themselves, and none in the search.
    std::shared_ptr<IconRenderer> iconRenderer;
  };

  // Opens the display and the buses and builds the coordinator with its services on. Fails (with
  // a sentence for the user) when the X display cannot be opened.
  static Result<std::unique_ptr<HostComposition>, std::string> make(Options options);
  ~HostComposition();
  HostComposition(const HostComposition&) = delete;
  HostComposition& operator=(const HostComposition&) = delete;

  HostModel& model() { return *model_; }
  SettingsStore& settings() { return *settings_; }
  const std::shared_ptr<KeychainBackend>& keychain() const { return keychain_; }
  const std::string& keychainService() const { return keychainService_; }
  SoundPlayer& sounds() { return *sounds_; }
  // Asks the application to end: the coordinator closes its connections, then the loop exits.
  // From any thread (a signal's too); only the first request counts.
  void terminate();
  bool isTerminating() const { return termination_->isTerminating(); }

 private:
  explicit HostComposition(Options options);
  std::optional<std::string> build();

  Options options_;
  std::shared_ptr<SerialQueue> frameServerQueue_;
  // Kept, so that the queue ends (and its thread is joined) here, never on its own thread.
  std::shared_ptr<SerialQueue> inputQueue_;
  std::shared_ptr<X11Desktop> desktop_;
  std::shared_ptr<SettingsStore> settings_;
  std::shared_ptr<BoundedKeychain> boundedKeychain_;
  std::shared_ptr<KeychainBackend> keychain_;
  std::string keychainService_;
  std::shared_ptr<LoginManagerSession> loginManager_;
  std::shared_ptr<LinuxDisplayPower> displayPower_;
  std::shared_ptr<DisplaySleepMonitor> sleepMonitor_;
  std::shared_ptr<ApplicationTermination> termination_;
  std::shared_ptr<SoundPlayer> sounds_;
  std::shared_ptr<StreamTransport> transport_;
  std::optional<HostShellHooks> shell_;
  std::shared_ptr<HostModel> model_;
};

}  // namespace quillmere
