// The real stream server on a loopback port, with a real pairing manager over an in-memory
// keychain and a scripted coordinator, as a process that end-to-end tests drive over TCP.
//
//   quillmere_server_harness [--port N] [--stalled-seconds S] [--first-message-timeout S]
//                            [--connections-per-second R]
//     --port N                     0, the default, picks a free port
//     --stalled-seconds S          how long data may wait for a client that takes none (30 by default)
//     --first-message-timeout S    cuts a connection that has not spoken after S seconds instead
//                                  of the server's 10, so that tests of silent connections are short
//     --connections-per-second R   new connections one address may open a second once its burst
//                                  is spent (16 by default); 0 takes them all, for tests of what
//                                  many connections from one address cost
//
// The process raises its descriptor limit at start, as the host does.
//
// Standard output, one event a line, flushed at once:
//   port=N                       once the listener is ready
//   link=quillmere://p?...       the pairing link of a fresh offer; again after every pairing
//   pairing status=<status>      each answer to a pairing request (every request is approved)
//   authenticated device=<id>    a connection authenticated
//   closed device=<id|-> reason=<text|->
//   control kind=<kind>[ text=<text>]
//   clipboard sequence=N text=<text>
//   unlock, pushRegistration device=<id>
//   resolveHandoff               also answered with a handoff target carrying the token, to the
//                                asking connection only (a per-connection round trip)
//   flooded count=N bytes=M      the answer to the "flood" command
//   stopped seconds=S            how long the server's stop took at quit
//   failed <text>, error <text>  the listener failed before it first listened; a bad command
// Texts from clients are escaped so that each event stays on one line.
//
// Standard input takes commands, one a line: "flood <count> <bytes>" publishes a clipboard text of
// that many bytes that many times; "flood <count> <bytes> activity" publishes developer-activity
// events with a message of that size instead (a kind that is sent once and never replaced). SIGTERM, SIGINT or the end
// of standard input quits: the server stops with the quitting message, waiting for the last packets, and the process
// exits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/Clock.h"
#include "base/Json.h"
#include "base/MainLoop.h"
#include "base/QueueLabels.h"
#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "pairing/MacPairingManager.h"
#include "pairing/PairingKeychainStore.h"
#include "platform/sim/MemoryKeychain.h"
#include "protocol/RemoteControlMessage.h"
#include "streaming/AsioStreamTransport.h"
#include "streaming/DescriptorLimit.h"
#include "streaming/RemoteFrameStreamServer.h"
#include "support/ManualExecutor.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

constexpr const char* kQuittingMessage = "The Mac host is quitting.";

std::mutex outputMutex;

void emit(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A loopback port nobody holds at this moment. Another process may take it before the server
// binds; the listener failure then picks another one.
std::uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

struct TemporaryFolder {
  fs::path path;
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "quillmere-harness-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
};

// Waits on standard input, the quit signals and a wake-up, and hands what arrives to the main loop.
class InputThread {
 public:
  InputThread(MainLoop& loop, std::function<void(std::string)> onCommand, std::function<void()> onQuit)
      : loop_(loop), onCommand_(std::move(onCommand)), onQuit_(std::move(onQuit)) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    signalFD_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
    wakeFD_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~InputThread() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFD_, &one, sizeof one);
    thread_.join();
    ::close(signalFD_);
    ::close(wakeFD_);
  }
  InputThread(const InputThread&) = delete;
  InputThread& operator=(const InputThread&) = delete;

 private:
  void run() {
    std::string pending;
    bool inputOpen = true;
    for (;;) {
      pollfd fds[3] = {{wakeFD_, POLLIN, 0}, {signalFD_, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        quit();
        return;
      }
      if (fds[0].revents) return;
      if (fds[1].revents) {
        signalfd_siginfo info{};
        [[maybe_unused]] auto got = ::read(signalFD_, &info, sizeof info);
        quit();
        continue;
      }
      if (fds[2].revents) {
        char buffer[512];
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
          inputOpen = false;
          quit();
          continue;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
          std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          loop_.post([this, line] { onCommand_(line); });
        }
      }
    }
  }

  void quit() {
    loop_.post([this] { onQuit_(); });
  }

  MainLoop& loop_;
  std::function<void(std::string)> onCommand_;
  std::function<void()> onQuit_;
  int signalFD_ = -1;
  int wakeFD_ = -1;
  std::thread thread_;
};

// The server's queue, with its first-message timeout replaced. The server has no setting for that
// timeout, and no other delay of the server is as long, so the delay is recognised by its length.
std::shared_ptr<Executor> withFirstMessageTimeout(std::shared_ptr<SerialQueue> queue, double timeoutSeconds) {
  auto replaced = std::make_shared<test::ManualExecutor>(std::move(queue));
  replaced->setDelayRule([timeoutSeconds](double seconds) {
    return seconds == RemoteFrameStreamServer::kFirstMessageTimeoutSeconds ? timeoutSeconds : seconds;
  });
  return replaced;
}

Image cannedWallpaper() {
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < 16 * 16; ++i) {
    pixels.insert(pixels.end(), {static_cast<std::uint8_t>(i), 0x80, 0x40, 0xFF});
  }
  return Image::makeBGRA(16, 16, std::move(pixels), AlphaInfo::noneSkipFirst);
}

RemoteWindowListMessage cannedWindowList() {
  RemoteWindowListMessage list;
  RemoteWindowSummary editor;
  editor.id = 4107;
  editor.title = "Notes";
  editor.subtitle = "Notes";
  editor.isSelected = true;
  editor.appName = "Notes";
  editor.appBundleIdentifier = "org.example.notes";
  RemoteWindowSummary terminal;
  terminal.id = 4112;
  terminal.title = "Terminal";
  terminal.subtitle = "bash";
  terminal.appName = "Terminal";
  list.windows = {editor, terminal};
  return list;
}

RemoteMenuTreeMessage cannedMenuTree() {
  RemoteMenuTreeMessage tree;
  tree.windowID = 4107;
  tree.appName = "Notes";
  tree.generation = 1;
  tree.status = RemoteMenuTreeMessage::Status::available;
  RemoteMenuNode file;
  file.id = "1";
  file.title = "File";
  file.kind = RemoteMenuNode::Kind::menu;
  file.isEnabled = true;
  RemoteMenuNode save;
  save.id = "1.0";
  save.title = "Save";
  save.isEnabled = true;
  file.children = {save};
  tree.items = {file};
  return tree;
}

RemoteDeviceControlsMessage cannedDeviceControls() {
  RemoteDeviceControlsMessage controls;
  controls.windowID = 4107;
  controls.generation = 1;
  RemoteDeviceAction home;
  home.index = 0;
  home.label = "Home";
  home.symbolName = "house";
  controls.actions = {home};
  return controls;
}

RemoteFocusedInputMessage cannedFocusedInput() {
  RemoteFocusedInputMessage input;
  input.windowID = 4107;
  input.source = RemoteFocusedInputMessage::Source::accessibility;
  input.normalizedFrame = Rect{0.1, 0.2, 0.5, 0.05};
  return input;
}

// The coordinator's part, scripted: everything it touches lives on the main loop, as HostModel's
// state does; the server's handlers only post to it (or answer through their completions).
class ScriptedCoordinator {
 public:
  ScriptedCoordinator(MainLoop& loop, std::shared_ptr<SerialQueue> queue, std::uint16_t requestedPort,
                      ConnectionLimits limits, std::optional<double> firstMessageTimeout, fs::path dataFolder)
      : loop_(loop),
        queue_(std::move(queue)),
        autoPort_(requestedPort == 0),
        limits_(limits),
        firstMessageTimeout_(firstMessageTimeout),
        dataFolder_(std::move(dataFolder)) {
    port_ = autoPort_ ? freeLoopbackPort() : requestedPort;
  }

  void start() {
    keychain_ = std::make_shared<MemoryKeychain>();
    manager_ =
        std::make_unique<MacPairingManager>(MacPairingManager::Environment{.mainExecutor = loop_,
                                                                           .clock = systemClock(),
                                                                           .keychain = keychain_,
                                                                           .keychainService = pairingKeychainService(),
                                                                           .dataFolder = dataFolder_},
                                            MacPairingManager::HostDescription{"Harness (Dev)", "localhost",
                                                                               "desktopcomputer"});

    transport_ = std::make_unique<AsioStreamTransport>(*queue_);
    RemoteFrameStreamServer::Configuration configuration;
    // A development build, so that the port comes from the setting below.
    configuration.bundleIdentifier = "com.tarbowick.Quillmere.dev";
    configuration.developmentStreamPort = [this] { return std::int64_t{port_.load()}; };
    configuration.bindAddress = "127.0.0.1";
    configuration.limits = limits_;
    configuration.hostInfo = [] {
      HostInfoInputs inputs;
      inputs.localizedName = "Harness";
      inputs.hostName = "localhost";
      inputs.modelIdentifier = "Harness1,1";
      return inputs;
    };
    std::shared_ptr<Executor> serverQueue = queue_;
    if (firstMessageTimeout_) serverQueue = withFirstMessageTimeout(queue_, *firstMessageTimeout_);
    server_ = RemoteFrameStreamServer::create(serverQueue, *transport_, systemClock(), configuration);
    server_->start(handlers());
    server_->setPushHandlers(
        [](const PairedDevice& device, const RemotePushRegistrationMessage&,
           RemoteFrameStreamServer::MessageCompletion) { emit("pushRegistration device=" + escapeForLog(device.id)); },
        [this](const std::string& id, const std::string& token, RemoteFrameStreamServer::MessageCompletion done) {
          loop_.post([this, id, token, done = std::move(done)] {
            emit("resolveHandoff");
            server_->publishHandoffTarget(RemoteHandoffTargetMessage{token, std::nullopt, std::nullopt}, id);
            done();
          });
        });

    // Published before any client comes, so the replay at authentication carries them.
    server_->publish(RemoteHostSessionStatusMessage{false, true, false, std::nullopt});
    server_->publishWallpaper(cannedWallpaper());
    server_->publish(
        RemoteClipboardMessage{RemoteClipboardMessage::ContentKind::plainText, "Copied on the harness", 1});
    server_->publish(cannedMenuTree());
    server_->publish(cannedDeviceControls());
    server_->publish(cannedFocusedInput());
  }

  void command(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "flood") {
      long count = 0;
      long bytes = 0;
      std::string kind;
      words >> count >> bytes;
      if (!(words >> kind)) kind = "clipboard";
      if (count <= 0 || bytes <= 0 || bytes > 1'000'000 || count > 1000 ||
          (kind != "clipboard" && kind != "activity")) {
        emit("error command=" + escapeForLog(line));
        return;
      }
      std::string text(static_cast<std::size_t>(bytes), 'x');
      for (long i = 0; i < count; ++i) {
        if (kind == "activity") {
          DeveloperActivityEvent event;
          event.id = fmt::format("FLOOD-{}", i);
          event.kind = "buildFinished";
          event.message = text;
          server_->publish(std::move(event));
        } else {
          server_->publish(RemoteClipboardMessage{RemoteClipboardMessage::ContentKind::plainText, text,
                                                  static_cast<std::uint64_t>(100 + i)});
        }
      }
      // Answered once the server's queue has sealed and queued them all, so that what a test
      // measures next (a quit, say) does not include that work.
      std::promise<void> queued;
      queue_->post([&queued] { queued.set_value(); });
      queued.get_future().wait();
      emit(fmt::format("flooded count={} bytes={}", count, bytes));
    } else if (!verb.empty()) {
      emit("error command=" + escapeForLog(line));
    }
  }

  // Quits as the application does: stop with the quitting message, waiting for the last packets.
  void quit() {
    if (quitting_) return;
    quitting_ = true;
    auto begin = std::chrono::steady_clock::now();
    server_->stop(kQuittingMessage, true);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    emit(fmt::format("stopped seconds={:.3f}", took.count()));
    loop_.quit();
  }

  // After the loop has ended, on the main thread.
  void tearDown() {
    server_.reset();
    queue_->shutdown();
    transport_.reset();
    manager_.reset();
  }

 private:
  RemoteFrameStreamServer::Handlers handlers() {
    RemoteFrameStreamServer::Handlers h;
    h.statusHandler = [this](const FrameServerStatus& status) {
      loop_.post([this, status] { statusChanged(status); });
    };
    h.controlHandler = [this](const std::string&, const RemoteControlMessage& message,
                              RemoteFrameStreamServer::ControlCompletion done) {
      loop_.post([this, message, done = std::move(done)] {
        controlReceived(message);
        done();
      });
    };
    h.clipboardHandler = [this](const RemoteClipboardMessage& message,
                                RemoteFrameStreamServer::ClipboardCompletion done) {
      loop_.post([message, done = std::move(done)] {
        emit(fmt::format("clipboard sequence={} text={}", message.sequenceNumber, escapeForLog(message.text)));
        done();
      });
    };
    h.unlockHandler = [](const RemoteUnlockRequestMessage&, RemoteFrameStreamServer::MessageCompletion) {
      emit("unlock");
    };
    h.pairingRequestHandler = [this](const std::string& id, const PairingRequest& request,
                                     const std::optional<std::string>& endpoint,
                                     RemoteFrameStreamServer::MessageCompletion done) {
      loop_.post([this, id, request, endpoint, done = std::move(done)] {
        pairingRequested(id, request, endpoint);
        done();
      });
    };
    h.authRequestHandler = [this](const PairingAuthRequest& request, const std::optional<std::string>& endpoint,
                                  RemoteFrameStreamServer::AuthRequestCompletion answer) {
      loop_.post([this, request, endpoint, answer = std::move(answer)] {
        answer(manager_ ? manager_->authenticate(request, endpoint) : std::nullopt);
      });
    };
    h.connectionAuthenticatedHandler = [this](const std::string&, const PairedDevice& device,
                                              const std::optional<std::string>& endpoint) {
      loop_.post([this, device, endpoint] {
        if (manager_) manager_->startSessionAudit(device, endpoint);
        emit("authenticated device=" + escapeForLog(device.id));
      });
    };
    h.connectionClosedHandler = [](const std::string&, const std::optional<PairedDevice>& device,
                                   const std::optional<std::string>& reason) {
      emit("closed device=" + (device ? escapeForLog(device->id) : std::string("-")) +
           " reason=" + (reason ? escapeForLog(*reason) : std::string("-")));
    };
    h.adaptiveStreamSettingsChangedHandler = [](const RemoteAdaptiveStreamSettingsChange&) {};
    return h;
  }

  void statusChanged(const FrameServerStatus& status) {
    if (status.kind == FrameServerStatus::Kind::online && !announced_) {
      announced_ = true;
      emit(fmt::format("port={}", status.port));
      offerPairing();
    } else if (status.kind == FrameServerStatus::Kind::failed && !announced_) {
      emit("failed " + escapeForLog(status.failureText));
      // The server retries on its own and reads the port again when it does.
      if (autoPort_) port_ = freeLoopbackPort();
    }
  }

  void offerPairing() {
    const std::uint16_t port = port_.load();
    manager_->createPairingOffer({fmt::format("127.0.0.1:{}", port)}, port);
    const auto& offer = manager_->activeOffer();
    auto link = offer ? offer->qrPayloadURLString() : std::nullopt;
    emit(link ? "link=" + *link : std::string("error no pairing offer"));
  }

  void pairingRequested(const std::string& id, const PairingRequest& request,
                        const std::optional<std::string>& endpoint) {
    if (quitting_) return;
    std::optional<PairingResponse> reply = manager_->handlePairingRequest(request, endpoint);
    if (!reply && manager_->pendingRequest())
      reply = manager_->approvePendingRequest(manager_->pendingRequest()->number);
    if (!reply) return;
    emit(fmt::format("pairing status={}", caseName(reply->status)));
    server_->sendPairingResponse(id, *reply);
    if (reply->status == PairingResponse::Status::accepted) offerPairing();
  }

  void controlReceived(const RemoteControlMessage& message) {
    std::string line = fmt::format("control kind={}", caseName(message.kind));
    if (message.text) line += " text=" + escapeForLog(*message.text);
    emit(line);
    if (message.kind == RemoteControlMessage::Kind::requestWindowList && !quitting_) {
      server_->publish(cannedWindowList());
    }
  }

  MainLoop& loop_;
  std::shared_ptr<SerialQueue> queue_;
  const bool autoPort_;
  const ConnectionLimits limits_;
  const std::optional<double> firstMessageTimeout_;
  std::atomic<std::uint16_t> port_{0};
  fs::path dataFolder_;
  std::shared_ptr<MemoryKeychain> keychain_;
  std::unique_ptr<MacPairingManager> manager_;
  std::unique_ptr<AsioStreamTransport> transport_;
  std::shared_ptr<RemoteFrameStreamServer> server_;
  bool announced_ = false;
  bool quitting_ = false;
};

struct HarnessOptions {
  std::uint16_t port = 0;
  ConnectionLimits limits;
  std::optional<double> firstMessageTimeout;
};

std::optional<HarnessOptions> parseOptions(int argc, char** argv) {
  HarnessOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0 || value > 65535 || (value != 0 && value < 1025)) return std::nullopt;
      options.port = static_cast<std::uint16_t>(value);
    } else if (argument == "--stalled-seconds" && i + 1 < argc) {
      char* end = nullptr;
      double value = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(value > 0 && value <= 3600)) return std::nullopt;
      options.limits.stalledConnectionSeconds = value;
    } else if (argument == "--connections-per-second" && i + 1 < argc) {
      char* end = nullptr;
      double value = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(value >= 0 && value <= 1'000'000)) return std::nullopt;
      options.limits.connectionsPerSecondPerAddress = value;
    } else if (argument == "--first-message-timeout" && i + 1 < argc) {
      char* end = nullptr;
      double value = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(value > 0 && value <= 600)) return std::nullopt;
      options.firstMessageTimeout = value;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

int run(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s [--port N] [--stalled-seconds S] [--first-message-timeout T] [--connections-per-second "
                 "R]   (N is 0 or 1025 to 65535; 0 < S <= 3600; 0 < T <= 600; 0 <= R <= 1000000)\n",
                 argv[0]);
    return 2;
  }
  raiseDescriptorLimit();

  // The quit signals are taken by the input thread; every thread made from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  TemporaryFolder dataFolder;
  if (dataFolder.path.empty()) {
    std::fprintf(stderr, "cannot make a temporary data folder\n");
    return 1;
  }

  MainLoop loop;
  auto queue = std::make_shared<SerialQueue>(queue_labels::frameServer);
  ScriptedCoordinator coordinator(loop, queue, options->port, options->limits, options->firstMessageTimeout,
                                  dataFolder.path);
  loop.post([&] { coordinator.start(); });
  {
    InputThread input(
        loop, [&](const std::string& line) { coordinator.command(line); }, [&] { coordinator.quit(); });
    loop.run();
  }
  coordinator.tearDown();
  return 0;
}

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) { return quillmere::run(argc, argv); }
