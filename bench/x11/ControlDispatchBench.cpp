// The host's control path on a real X server (the tests' Xvfb with openbox): a phone's tap from
// the sealed frame written to a loopback socket, through the stream server, the coordinator's
// dispatch and input injection, to the XTest request flushed, beside the injection alone and the
// bare XTest requests; and publishing the window list of 50 windows to the phone.
//
//   quillmere_control_bench [--passes N]
//
// Prints the median and 95th percentile of each, in milliseconds, as a Markdown table.

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "BenchFigures.h"
#include "base/MainLoop.h"
#include "base/SerialQueue.h"
#include "host/HostModel.h"
#include "platform/linux/DesktopEntryIndex.h"
#include "platform/linux/X11EventPoster.h"
#include "platform/linux/X11KeyboardLayoutSource.h"
#include "platform/linux/X11ScreenLayout.h"
#include "platform/linux/X11WindowAccessibility.h"
#include "platform/linux/X11WindowServer.h"
#include "platform/linux/X11Workspace.h"
#include "platform/sim/MemoryKeychain.h"
#include "platform/sim/MemorySettingsStore.h"
#include "platform/sim/SimulatedCaptureSource.h"
#include "platform/sim/SimulatedDisplays.h"
#include "platform/sim/SimulatedNetworkSnapshotSource.h"
#include "platform/sim/SimulatedPasteboard.h"
#include "platform/sim/SimulatedSession.h"
#include "streaming/AsioStreamTransport.h"
#include "support/PhoneSocket.h"
#include "support/TempFolder.h"
#include "support/TestPhone.h"
#include "support/TestPhoneWire.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;

// The shell's hooks, doing nothing.
class QuietShell final : public HostSecurityAlertPresenter, public ProductAnalyticsClient, public HostCheckIn {
 public:
  void enqueue(HostSecurityAlert) override {}
  void setUp(const Configuration&) override {}
  void registerSuperProperties(const AnalyticsProperties&) override {}
  void identify(const std::string&) override {}
  void setPersonProperties(const AnalyticsProperties&) override {}
  void capture(const std::string&, const AnalyticsProperties&) override {}
  void setStateProvider(StateProvider) override {}
  void performHostCheckIn(std::string_view) override {}
  std::optional<HostPermissionState> lastReportedPermissions() const override { return std::nullopt; }
  HostShellHooks hooks() { return HostShellHooks{*this, *this, *this}; }
};

// The X11 poster, telling when a press has been flushed to the X server.
class FlushSignallingPoster final : public EventPoster {
 public:
  explicit FlushSignallingPoster(std::shared_ptr<X11EventPoster> inner) : inner_(std::move(inner)) {}
  bool postMouseEvent(const MouseEvent& event) override {
    bool posted = inner_->postMouseEvent(event);
    if (event.type == MouseEventType::leftMouseDown) {
      std::lock_guard guard(mutex_);
      pressedAt_ = Clock::now();
      condition_.notify_all();
    }
    return posted;
  }
  bool postScrollWheelEvent(const ScrollWheelEvent& event) override { return inner_->postScrollWheelEvent(event); }
  bool postKeyboardEvent(const KeyboardEvent& event) override { return inner_->postKeyboardEvent(event); }
  std::optional<Point> currentMouseLocation() override { return inner_->currentMouseLocation(); }
  double doubleClickInterval() override { return inner_->doubleClickInterval(); }

  void expectPress() {
    std::lock_guard guard(mutex_);
    pressedAt_.reset();
  }
  std::optional<Clock::time_point> waitForPress() {
    std::unique_lock lock(mutex_);
    condition_.wait_for(lock, std::chrono::seconds(5), [&] { return pressedAt_.has_value(); });
    return pressedAt_;
  }

 private:
  std::shared_ptr<X11EventPoster> inner_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::optional<Clock::time_point> pressedAt_;
};

struct Host {
  std::shared_ptr<MainLoop> loop = std::make_shared<MainLoop>();
  std::thread loopThread;
  std::shared_ptr<SerialQueue> frameServerQueue = std::make_shared<SerialQueue>(HostModel::kFrameServerQueueLabel);
  std::shared_ptr<AsioStreamTransport> transport = std::make_shared<AsioStreamTransport>(*frameServerQueue);
  QuietShell shell;
  test::TempFolder folder;
  std::shared_ptr<HostModel> model;
  std::uint16_t port = freeLoopbackPort();

  Host() {
    loopThread = std::thread([this] { loop->run(); });
  }
  ~Host() {
    onMain([this] { model.reset(); });
    loop->quit();
    loopThread.join();
    frameServerQueue->shutdown();
  }
  void onMain(const std::function<void()>& body) {
    std::promise<void> done;
    loop->post([&] {
      body();
      done.set_value();
    });
    done.get_future().wait();
  }
};

RemoteControlMessage tapMessage(RemoteControlMessage::Kind kind, std::uint64_t sequence) {
  RemoteControlMessage message;
  message.kind = kind;
  message.normalizedX = 0.5;
  message.normalizedY = 0.5;
  message.sequenceNumber = sequence;
  return message;
}

std::optional<HostPacket> nextOfKind(PhoneSocket& socket, TestPhoneCrypto* session, std::uint8_t kind) {
  while (auto packet = socket.nextPacket(session)) {
    if (packet->kind == kind) return packet;
  }
  return std::nullopt;
}

int run(int passes) {
  test::X11TestDisplay* display = test::X11TestDisplay::shared();
  if (!display) {
    std::fprintf(stderr, "no X display: %s\n", test::X11TestDisplay::problem().c_str());
    return 1;
  }
  std::string problem;
  std::vector<std::string> many;
  for (int i = 0; i < 49; ++i) {
    many.push_back(fmt::format("title=Window {:02},class=many.Many,x={},y={},w=300,h=200", i, 20 + 10 * i, 30 + 8 * i));
  }
  auto background = display->launch(many, problem);
  auto target = display->launch({"title=Target,class=target.Target,x=200,y=150,w=400,h=300"}, problem);
  if (!background || !target) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  auto desktop = X11Desktop::open(display->name());
  auto connection = X11InputConnection::open(display->name());
  if (!desktop || !connection) return 1;
  auto x11Poster = std::make_shared<X11EventPoster>(*connection, std::make_shared<SerialQueue>("control-bench"));
  auto poster = std::make_shared<FlushSignallingPoster>(x11Poster);

  Host host;
  auto settings = std::make_shared<MemorySettingsStore>(host.loop);
  auto accessibility = std::make_shared<X11WindowAccessibility>(*desktop);
  auto workspace = std::make_shared<X11Workspace>(*desktop, std::make_shared<DesktopEntryIndex>());
  HostModel::Environment env{
      .mainExecutor = host.loop,
      .clock = systemClock(),
      .paths = AppPaths{host.folder.path / "data", host.folder.path / "config"},
      .settings = settings,
      .session = std::make_shared<SimulatedSession>(),
      .displayPower = std::make_shared<SimulatedDisplays>(),
      .lifecycle = nullptr,
      .windowServer = std::make_shared<X11WindowServer>(*desktop),
      .workspace = workspace,
      .accessibility = accessibility,
      .screens = std::make_shared<X11ScreenLayout>(*desktop),
      .pasteboard = std::make_shared<SimulatedPasteboard>(),
      .captureSource = std::make_shared<SimulatedCaptureSource>(),
      .networkSnapshot = std::make_shared<SimulatedNetworkSnapshotSource>(),
      .screenCaptureGranted = [] { return true; },
      .ownProcessID = ::getpid(),
      .keychain = std::make_shared<MemoryKeychain>(),
      .keychainService = "com.tarbowick.Quillmere.dev.pairing",
      .hostDescription = {"Bench", "bench.local", "desktopcomputer"},
      .streamTransport = host.transport,
      .frameServerConfiguration = {},
      .frameServerQueue = host.frameServerQueue,
      .liveCaptureQueue = nullptr,
      .agentEventQueue = nullptr,
      .displayInteractionQueue = nullptr,
      .windowDiscoveryQueue = nullptr,
      .sessionAuditWriteQueue = nullptr,
      .makeDisplayWakeService = {},
      .makeRemoteUnlockService = {},
      .eventPoster = poster,
      .keyboardLayouts = std::make_shared<X11KeyboardLayoutSource>(*connection),
      .shell = host.shell.hooks(),
  };
  env.frameServerConfiguration.bundleIdentifier = "com.tarbowick.Quillmere.dev";
  env.frameServerConfiguration.developmentStreamPort = [port = host.port] { return std::int64_t{port}; };
  env.frameServerConfiguration.bindAddress = "127.0.0.1";
  env.frameServerConfiguration.hostInfo = [] {
    HostInfoInputs inputs;
    inputs.localizedName = "Bench";
    inputs.hostName = "bench.local";
    return inputs;
  };
  host.onMain([&] { host.model = HostModel::create(std::move(env), true); });
  for (int i = 0; i < 500; ++i) {
    bool online = false;
    host.onMain([&] { online = host.model->frameServerStatus().kind == FrameServerStatus::Kind::online; });
    if (online) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Pair, approved on the host, then authenticate.
  TestPhone phone(LocalDeviceIdentity{"PHONE-1", "Bench iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  std::optional<std::string> link;
  host.onMain([&] {
    host.model->createPairingCode();
    link = host.model->pairingManager().activeOffer()->qrPayloadURLString();
  });
  if (!link || !phone.scan(*link)) return 1;
  {
    PhoneSocket pairing(host.port);
    if (!nextOfKind(pairing, nullptr, 14)) return 1;
    pairing.write(TestPhoneWire::frame(TestPhone::envelopeBody(phone.pairingRequest(systemClock().now()))));
    for (int i = 0; i < 500; ++i) {
      bool pending = false;
      host.onMain([&] { pending = host.model->pendingPairingConnectionID().has_value(); });
      if (pending) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    host.onMain([&] {
      if (const auto& waiting = host.model->pairingManager().pendingRequest()) host.model->approvePendingPairing(waiting->number);
    });
    auto reply = nextOfKind(pairing, nullptr, 11);
    auto response = reply ? decodeJson<PairingResponse>(reply->text()) : fail(DecodeError{});
    if (!response || !phone.completePairing(*response)) return 1;
  }
  PhoneSocket socket(host.port);
  auto challenge = nextOfKind(socket, nullptr, 14);
  auto nonce = challenge ? decodeJson<PairingAuthChallenge>(challenge->text()) : fail(DecodeError{});
  if (!nonce) return 1;
  socket.write(TestPhoneWire::frame(TestPhone::envelopeBody(phone.authRequest(nonce->serverNonce))));
  if (!nextOfKind(socket, nullptr, 12)) return 1;
  TestPhoneCrypto& session = phone.beginSession();
  if (!nextOfKind(socket, &session, 2)) return 1;  // the window list after authentication

  // The phone streams the target window, which comes to the front.
  const std::uint32_t targetWindow = target->windows().front();
  host.onMain([&] { host.model->selectWindow(targetWindow); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::size_t listed = 0;
  host.onMain([&] { listed = host.model->windows().size(); });

  // A reader drains what the host sends, so that its sends never back up.
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading && socket.nextPacket(&session)) {
    }
  });

  // Each pass writes a pointer-down sealed beforehand; the release before it is not timed. A
  // release reads the focused field again 0.12 s later on the main loop: isolated taps wait for
  // that to pass, back-to-back taps meet it.
  std::uint64_t sequence = 100;
  Bytes down;
  auto tapPasses = [&](int count, int pauseMilliseconds) {
    return measure(
        count,
        [&] {
          socket.write(down);
          poster->waitForPress();
        },
        [&] {
          socket.write(TestPhoneWire::sealedFrame(
              session, encodeJson(tapMessage(RemoteControlMessage::Kind::pointerUp, ++sequence)).value_or("")));
          std::this_thread::sleep_for(std::chrono::milliseconds(pauseMilliseconds));
          down = TestPhoneWire::sealedFrame(
              session, encodeJson(tapMessage(RemoteControlMessage::Kind::pointerDown, ++sequence)).value_or(""));
          poster->expectPress();
        });
  };
  const int isolatedPasses = std::max(10, passes / 4);
  Figures isolatedTap = tapPasses(isolatedPasses, 200);
  Figures tap = tapPasses(passes, 2);

  // The injection alone, on the main loop as the host runs it.
  MirrorWindow window;
  host.onMain([&] {
    for (const auto& candidate : host.model->windows()) {
      if (candidate.id == targetWindow) window = candidate;
    }
  });
  Point centre{window.frame.x + window.frame.width / 2, window.frame.y + window.frame.height / 2};
  Figures injection = measure(passes, [&] { x11Poster->postMouseEvent({MouseEventType::leftMouseDown, centre, 1}); },
                              [&] { x11Poster->postMouseEvent({MouseEventType::leftMouseUp, centre, 1}); });
  x11Poster->postMouseEvent({MouseEventType::leftMouseUp, centre, 1});

  xcb_connection_t* raw = xcb_connect(display->name().c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(raw)).data->root;
  auto rawPress = [&] {
    xcb_test_fake_input(raw, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<std::int16_t>(centre.x),
                        static_cast<std::int16_t>(centre.y), 0);
    xcb_test_fake_input(raw, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    xcb_flush(raw);
  };
  auto rawRelease = [&] {
    xcb_test_fake_input(raw, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    xcb_flush(raw);
  };
  Figures bare = measure(passes, rawPress, rawRelease);
  rawRelease();
  xcb_disconnect(raw);

  // The window list: discovering, installing and publishing it, and publishing alone.
  int listPasses = std::max(10, passes / 10);
  Figures refresh = measure(listPasses, [&] { host.onMain([&] { host.model->refreshWindowsNow(true); }); });
  Figures publish =
      measure(listPasses, [&] { host.onMain([&] { host.model->publishRemoteWindowList(false, true, std::nullopt); }); });
  Figures idle = measure(listPasses, [&] { host.onMain([] {}); });

  reading = false;
  ::shutdown(socket.fd(), SHUT_RDWR);
  reader.join();

  std::printf("Control path on an X display; taps %d passes, window list %d passes, %zu windows listed\n\n", passes,
              listPasses, listed);
  std::printf("| measured | median ms | p95 ms |\n|---|---:|---:|\n");
  std::printf("| isolated tap (%d passes): sealed pointer-down written on loopback to XTest press flushed | %.3f | "
              "%.3f |\n",
              isolatedPasses, isolatedTap.median, isolatedTap.p95);
  std::printf("| back-to-back taps (a release every few ms): the same | %.3f | %.3f |\n", tap.median, tap.p95);
  std::printf("| injection alone: press posted and flushed | %.3f | %.3f |\n", injection.median, injection.p95);
  std::printf("| bare XTest: motion and press, flushed | %.3f | %.3f |\n", bare.median, bare.p95);
  std::printf("| window list: discover, install and publish (one main-loop task) | %.2f | %.2f |\n", refresh.median,
              refresh.p95);
  std::printf("| window list: build and publish only | %.2f | %.2f |\n", publish.median, publish.p95);
  std::printf("| empty main-loop round trip, for reference | %.3f | %.3f |\n", idle.median, idle.p95);
  return 0;
}

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) { return quillmere::run(quillmere::passesArgument(argc, argv, 300)); }
