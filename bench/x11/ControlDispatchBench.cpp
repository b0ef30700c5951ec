// The host's control path on a real X server (the tests' Xvfb with openbox) with 10, 200 and
// 1,000 windows on the desktop: a phone's tap from the sealed frame written to a loopback socket,
// through the stream server, the coordinator's dispatch and input injection, to the XTest request
// flushed; a window-discovery pass beside the raw EWMH reads of the same windows; the window list
// discovered, installed and published to the phone; and, once, the injection alone and the bare
// XTest requests.
//
//   quillmere_control_bench [--passes N]
//
// Prints the median and 95th percentile of each, in milliseconds, as a Markdown table with one
// column per number of windows; the ratios come from the same run.

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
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
#include "RawEWMHReads.h"
#include "base/MainLoop.h"
#include "base/SerialQueue.h"
#include "base/VirtualScheduler.h"
#include "control/RemoteInputInjectionService.h"
#include "control/WindowDiscoveryService.h"
#include "host/HostModel.h"
#include "platform/linux/DesktopEntryIndex.h"
#include "platform/linux/X11EventPoster.h"
#include "platform/linux/X11KeyboardLayoutSource.h"
#include "platform/linux/X11ScreenLayout.h"
#include "platform/linux/X11WindowAccessibility.h"
#include "platform/linux/X11WindowServer.h"
#include "platform/linux/X11Workspace.h"
#include "streaming/AsioStreamTransport.h"
#include "support/PhoneSocket.h"
#include "support/SimulatedHost.h"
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
  // One object stands in for all three interfaces and the hooks refer back to it, so the shell has
  // to outlive the model; ~Host resets the model while the shell is still a live member.
  HostShellHooks hooks() { return HostShellHooks{*this, *this, *this}; }
};

// The X11 poster, telling when a press has been flushed to the X server.
class FlushSignallingPoster final : public EventPoster {
 public:
  // Sits between the host and the real poster. Calls pass straight through on the caller's thread;
  // only a left press also leaves a time stamp, which the benchmark thread waits for under the
  // mutex.
  explicit FlushSignallingPoster(std::shared_ptr<X11EventPoster> inner) : inner_(std::move(inner)) {}
  bool postMouseEvent(const MouseEvent& event) override {
    // The inner call comes first, so the stamp is taken once the real poster has returned and the
    // wait covers the work of injection.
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
  TextPosting postText(std::u16string_view text) override { return inner_->postText(text); }
  std::optional<Point> currentMouseLocation() override { return inner_->currentMouseLocation(); }
  double doubleClickInterval() override { return inner_->doubleClickInterval(); }

  // Clears the stamp of the previous press. It has to run before the next pointer-down is written;
  // afterwards it could erase the very press being waited for.
  void expectPress() {
    std::lock_guard guard(mutex_);
    pressedAt_.reset();
  }
  // Waits on the stamp and not on the notification alone, so a press that lands before this call
  // is still seen. Gives up after 5 s and returns nothing.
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

// The main loop, the server's queue and the model under test, in the order they depend on each
// other. The model lives on the loop's thread, so the benchmark reaches it through onMain.
struct Host {
  std::shared_ptr<MainLoop> loop = std::make_shared<MainLoop>();
  std::thread loopThread;
  std::shared_ptr<SerialQueue> frameServerQueue = std::make_shared<SerialQueue>(HostModel::kFrameServerQueueLabel);
  std::shared_ptr<AsioStreamTransport> transport = std::make_shared<AsioStreamTransport>(*frameServerQueue);
  QuietShell shell;
  test::TempFolder folder;
  std::shared_ptr<HostModel> model;
  // Picked once, since the server's configuration and both phone connections must name the same
  // port.
  std::uint16_t port = freeLoopbackPort();

  Host() {
    loopThread = std::thread([this] { loop->run(); });
  }
  // The model goes first and on its own thread, which needs the loop still running. Then the loop
  // ends and its thread is joined, and the queue that served the transport is shut down last.
  ~Host() {
    onMain([this] { model.reset(); });
    loop->quit();
    loopThread.join();
    frameServerQueue->shutdown();
  }
  // Runs the body on the main loop and blocks until it has finished, which is why the bodies may
  // capture locals by reference. Calling it from the loop's own thread would block the thread that
  // has to run the body.
  void onMain(const std::function<void()>& body) {
    std::promise<void> done;
    loop->post([&] {
      body();
      done.set_value();
    });
    done.get_future().wait();
  }
};

// Aims at the middle of the streamed window, 0.5 of its width and height, the same spot that run
// checks for covering windows.
RemoteControlMessage tapMessage(RemoteControlMessage::Kind kind, std::uint64_t sequence) {
  RemoteControlMessage message;
  message.kind = kind;
  message.normalizedX = 0.5;
  message.normalizedY = 0.5;
  message.sequenceNumber = sequence;
  return message;
}

// Reads on until a packet of the wanted kind comes; packets of other kinds are dropped, so waits
// must be in the order the host sends. The session is null while packets are still unsealed.
// Nothing is returned once the socket yields no packet.
std::optional<HostPacket> nextOfKind(PhoneSocket& socket, TestPhoneCrypto* session, std::uint8_t kind) {
  while (auto packet = socket.nextPacket(session)) {
    if (packet->kind == kind) return packet;
  }
  return std::nullopt;
}

// How many windows the desktop holds in each round, the target among them.
constexpr int kWindowCounts[] = {10, 200, 1000};
// Background windows come in clients (applications) of at most this many.
constexpr int kWindowsPerClient = 100;

// The figures of one window count, one column of the table. The count is what the benchmark
// opened; listed is what discovery returned, and the two need not agree.
struct Round {
  int windows = 0;
  std::size_t listed = 0;
  Figures isolatedTap, tap, discovery, coldDiscovery, raw, refresh;
};

// The same format serves both numbers: with "{:.2f}", a median of 1.5 and a 95th percentile of
// 2.25 read "1.50 / 2.25". The joined string exists only at run time, so fmt needs the runtime
// wrapper in place of its compile-time check.
std::string cell(const Figures& figures, const char* format) {
  return fmt::format(fmt::runtime(std::string(format) + " / " + format), figures.median, figures.p95);
}

int run(int passes) {
  test::X11TestDisplay* display = test::X11TestDisplay::shared();
  if (!display) {
    std::fprintf(stderr, "no X display: %s\n", test::X11TestDisplay::problem().c_str());
    return 1;
  }
  std::string problem;
  auto target = display->launch({"title=Target,class=target.Target,x=200,y=150,w=400,h=300"}, problem);
  if (!target) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  auto desktop = X11Desktop::open(display->name());
  // Input goes over a connection separate from the one for window queries.
  auto connection = X11InputConnection::open(display->name());
  if (!desktop || !connection) return 1;
  auto x11Poster = std::make_shared<X11EventPoster>(*connection, std::make_shared<SerialQueue>("control-bench"));
  // The host gets the signalling wrapper; the inner poster is kept as well, to time the injection
  // alone at the end.
  auto poster = std::make_shared<FlushSignallingPoster>(x11Poster);

  Host host;
  auto accessibility = std::make_shared<X11WindowAccessibility>(*desktop);
  auto workspace = std::make_shared<X11Workspace>(*desktop, std::make_shared<DesktopEntryIndex>());
  auto windowServer = std::make_shared<X11WindowServer>(*desktop);
  auto layouts = std::make_shared<X11KeyboardLayoutSource>(*connection);
  test::SimulatedHost simulated(host.loop, systemClock());
  HostModel::Environment env = simulated.environment(AppPaths{host.folder.path / "data", host.folder.path / "config"},
                                                     host.shell.hooks());
  env.machine.ownProcessID = ::getpid();
  // From here the simulated desktop is replaced by the X11 backends. What is not assigned below
  // keeps the simulated host's value.
  env.desktop.windowServer = windowServer;
  env.desktop.workspace = workspace;
  env.desktop.accessibility = accessibility;
  env.desktop.screens = std::make_shared<X11ScreenLayout>(*desktop);
  env.desktop.eventPoster = poster;
  env.desktop.keyboardLayouts = layouts;
  env.trust.keychainService = "com.tarbowick.Quillmere.dev.pairing";
  env.trust.hostDescription = {"Bench", "bench.local", "desktopcomputer"};
  env.streamServer.transport = host.transport;
  // Must be the queue the transport was built on, so that the server's work and the transport's
  // callbacks share it.
  env.queues.frameServer = host.frameServerQueue;
  auto& configuration = env.streamServer.configuration;
  configuration.bundleIdentifier = "com.tarbowick.Quillmere.dev";
  configuration.developmentStreamPort = [port = host.port] { return std::int64_t{port}; };
  configuration.bindAddress = "127.0.0.1";
  configuration.hostInfo = [] {
    HostInfoInputs inputs;
    inputs.localizedName = "Bench";
    inputs.hostName = "bench.local";
    return inputs;
  };
  host.onMain([&] { host.model = HostModel::create(std::move(env), true); });
  // The server comes online in its own time, so its status is polled on the main loop, 500 times
  // 10 ms or about 5 s at most.
  for (int i = 0; i < 500; ++i) {
    bool online = false;
    host.onMain([&] { online = host.model->frameServerStatus().kind == FrameServerStatus::Kind::online; });
    if (online) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Pair, approved on the host, then authenticate.
  TestPhone phone(LocalDeviceIdentity{"PHONE-1", "Bench iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  // The link is copied out on the main loop; afterwards the phone can scan it on this thread
  // without touching the pairing manager.
  std::optional<std::string> link;
  host.onMain([&] {
    host.model->createPairingCode();
    link = host.model->pairingManager().activeOffer()->qrPayloadURLString();
  });
  if (!link || !phone.scan(*link)) return 1;
  {
    PhoneSocket pairing(host.port);
    // The host opens a connection with its challenge, kind 14. Pairing has no use for the nonce
    // but reads past the packet before sending its request.
    if (!nextOfKind(pairing, nullptr, 14)) return 1;
    pairing.write(TestPhoneWire::frame(TestPhone::envelopeBody(phone.pairingRequest(systemClock().now()))));
    // The request crosses the socket and the server's queue before the model knows it, so approval
    // waits up to about 5 s for it to show as pending.
    for (int i = 0; i < 500; ++i) {
      bool pending = false;
      host.onMain([&] { pending = host.model->pendingPairingConnectionID().has_value(); });
      if (pending) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    host.onMain([&] {
      if (const auto& waiting = host.model->pairingManager().pendingRequest())
        host.model->approvePendingPairing(waiting->number);
    });
    // Kind 11 carries the pairing response. A missing packet is turned into a decode failure, so
    // one check covers both a missing and an unreadable answer.
    auto reply = nextOfKind(pairing, nullptr, 11);
    auto response = reply ? decodeJson<PairingResponse>(reply->text()) : fail(DecodeError{});
    if (!response || !phone.completePairing(*response)) return 1;
  }
  // Authentication takes a fresh connection, with a challenge of its own; the pairing socket
  // closed with the block above.
  PhoneSocket socket(host.port);
  auto challenge = nextOfKind(socket, nullptr, 14);
  auto nonce = challenge ? decodeJson<PairingAuthChallenge>(challenge->text()) : fail(DecodeError{});
  if (!nonce) return 1;
  socket.write(TestPhoneWire::frame(TestPhone::envelopeBody(phone.authRequest(nonce->serverNonce))));
  if (!nextOfKind(socket, nullptr, 12)) return 1;
  // The reply to authentication is still read unsealed; the session has to begin before the next
  // packet, which is sealed.
  TestPhoneCrypto& session = phone.beginSession();
  if (!nextOfKind(socket, &session, 2)) return 1;  // the window list after authentication

  // The phone streams the target window.
  const std::uint32_t targetWindow = target->windows().front();
  host.onMain([&] { host.model->selectWindow(targetWindow); });

  // A reader drains what the host sends, so that its sends never back up.
  std::atomic<bool> reading{true};
  // From here on this thread alone reads the socket, while the benchmark thread writes to it. It
  // ends when the socket yields no packet or the flag drops.
  std::thread reader([&] {
    while (reading && socket.nextPacket(&session)) {
    }
  });

  // Discovery as the host runs it, on the same backends, and the raw reads beside it.
  VirtualScheduler scheduler;
  WindowDiscoveryService discovery(*windowServer, *workspace, *accessibility,
                                   std::make_shared<DeviceHubWindowClassifier>(*accessibility, scheduler.clock()),
                                   ::getpid());
  // Asked only whether the target is covered at a point; the timed taps go through the host's own
  // injection service. It shares the host's backends, so both see the same stacking.
  RemoteInputInjectionService probe({poster, layouts, windowServer, workspace, accessibility},
                                    scheduler.makeQueue("input"), scheduler.clock(), ::getpid());
  // A connection of its own, so that the raw reads and bare requests do not mix with the backends'
  // traffic.
  xcb_connection_t* raw = xcb_connect(display->name().c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(raw)).data->root;
  std::vector<xcb_atom_t> atoms = rawEWMHAtoms(raw);

  // Discovery on backends of a new display connection, which has read nothing yet.
  struct ColdDiscovery {
    // Declaration order matters: the backends are built from the desktop and discovery is built on
    // the backends, so it comes last and is destroyed first.
    std::shared_ptr<X11Desktop> desktop;
    X11WindowServer windowServer;
    X11Workspace workspace;
    X11WindowAccessibility accessibility;
    WindowDiscoveryService discovery;
    // The clock's type is qualified because plain Clock in this namespace is the alias for
    // steady_clock.
    ColdDiscovery(std::shared_ptr<X11Desktop> opened, std::shared_ptr<DesktopEntryIndex> entries,
                  const quillmere::Clock& clock)
        : desktop(std::move(opened)),
          windowServer(desktop),
          workspace(desktop, std::move(entries)),
          accessibility(desktop),
          discovery(windowServer, workspace, accessibility,
                    std::make_shared<DeviceHubWindowClassifier>(accessibility, clock), ::getpid()) {}
  };
  // Shared by the cold passes, so what each renews is the display connection and the backends on
  // it.
  auto entries = std::make_shared<DesktopEntryIndex>();
  std::unique_ptr<ColdDiscovery> cold;
  // Runs untimed before each cold pass. The old backends are dropped before the new connection is
  // opened, so neither closing nor opening counts in the figure.
  auto freshDiscovery = [&] {
    cold.reset();
    auto opened = X11Desktop::open(display->name());
    if (opened) cold = std::make_unique<ColdDiscovery>(*opened, entries, scheduler.clock());
  };

  // Each pass writes a pointer-down sealed beforehand; the release before it is not timed. A
  // release reads the focused field again 0.12 s later on the main loop: isolated taps wait for
  // that to pass, back-to-back taps meet it.
  std::uint64_t sequence = 100;
  Bytes down;
  auto tapPasses = [&](int count, int pauseMilliseconds) {
    return measure(
        count,
        [&] {
          // Timed from the write to the moment this thread wakes from the wait, so the thread
          // switch is part of the figure. A press that never comes costs the 5 s of the wait.
          socket.write(down);
          poster->waitForPress();
        },
        [&] {
          // Ends the press of the pass before. Release and press are sealed in the order they are
          // written, and sealing the press here keeps encryption out of the timing.
          socket.write(TestPhoneWire::sealedFrame(
              session, encodeJson(tapMessage(RemoteControlMessage::Kind::pointerUp, ++sequence)).value_or("")));
          std::this_thread::sleep_for(std::chrono::milliseconds(pauseMilliseconds));
          down = TestPhoneWire::sealedFrame(
              session, encodeJson(tapMessage(RemoteControlMessage::Kind::pointerDown, ++sequence)).value_or(""));
          // Comes last in the preparation, just before the timed write, so that an old stamp
          // cannot end the wait at once.
          poster->expectPress();
        });
  };

  std::vector<std::unique_ptr<test::TestXClient>> background;
  // The target already counts as one window. Windows add up over the rounds: 9 more make 10, then
  // 190 more make 200, then 800 more make 1,000.
  int shown = 1;
  std::vector<Round> rounds;
  MirrorWindow window;
  for (int count : kWindowCounts) {
    // Background windows of applications of their own, spread over the screen and over the target.
    while (shown < count) {
      // From 10 to 200 windows this gives a client of 100 and one of 90.
      int batch = std::min(kWindowsPerClient, count - shown);
      std::vector<std::string> specs;
      for (int i = 0; i < batch; ++i) {
        // Numbers run on over batches and rounds, so titles stay distinct. Window 150 gets class
        // app1.App1 and is asked for at x = 5550 mod 1300 = 350, y = 3450 mod 800 = 250.
        int n = shown + i;
        specs.push_back(fmt::format("title=Window {},class=app{}.App{},x={},y={},w=300,h=200", n, n / kWindowsPerClient,
                                    n / kWindowsPerClient, (37 * n) % 1300, (23 * n) % 800));
      }
      auto client = display->launch(specs, problem);
      if (!client) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
      }
      background.push_back(std::move(client));
      shown += batch;
    }
    // The target comes to the front, so that a tap needs no raise.
    host.onMain([&] { host.model->refreshWindowsNow(true); });
    // Copies the target's entry, with its current frame, out of the model on the main loop. The
    // copy is declared outside the loop because the last round's frame also places the presses
    // after it.
    host.onMain([&] {
      for (const auto& candidate : host.model->windows()) {
        if (candidate.id == targetWindow) window = candidate;
      }
    });
    Point centre{window.frame.x + window.frame.width / 2, window.frame.y + window.frame.height / 2};
    (*desktop)->activate(targetWindow);
    // Activation takes effect some time after the request, so the stacking is polled for up to
    // about 5 s. Starting early would time a raise along with the tap.
    for (int i = 0; i < 500 && probe.isPointCovered(window, centre); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (probe.isPointCovered(window, centre)) {
      std::fprintf(stderr, "the target window does not come to the front\n");
      return 1;
    }

    Round round;
    round.windows = count;
    // Besides counting, this reads the windows once, so the repeated discovery passes below do not
    // start from nothing.
    round.listed = discovery.discoverWindows().size();
    // With 200 passes this times 50 taps after 5 to warm up, each 200 ms after its release.
    round.isolatedTap = tapPasses(std::max(10, passes / 4), 200);
    round.tap = tapPasses(passes, 2);
    // With 200 passes this is 20. The 95th percentile then takes index 19 of the sorted times,
    // which is the slowest pass.
    const int listPasses = std::max(5, passes / 10);
    round.discovery = measure(listPasses, [&] { discovery.discoverWindows(); });
    round.coldDiscovery = measure(
        listPasses, [&] { cold->discovery.discoverWindows(); }, freshDiscovery);
    round.raw = measure(listPasses, [&] { rawEWMHReads(raw, root, atoms); });
    // Includes the hop to the main loop and back, which the empty round trip measured at the end
    // puts a figure on.
    round.refresh = measure(listPasses, [&] { host.onMain([&] { host.model->refreshWindowsNow(true); }); });
    rounds.push_back(round);
    std::fprintf(stderr, "%d windows done\n", count);
  }

  // The injection alone, and the bare requests, at the last count.
  Point centre{window.frame.x + window.frame.width / 2, window.frame.y + window.frame.height / 2};
  // Calls the inner poster directly from this thread, without socket, server or dispatch. The
  // release is the untimed step, so a pass begins with the button up.
  Figures injection = measure(
      passes,
      [&] {
        x11Poster->postMouseEvent({MouseEventType::leftMouseDown, centre, 1});
      },
      [&] {
        x11Poster->postMouseEvent({MouseEventType::leftMouseUp, centre, 1});
      });
  // The last timed pass leaves button 1 down; this lets it go before the bare requests are
  // measured.
  x11Poster->postMouseEvent({MouseEventType::leftMouseUp, centre, 1});
  auto rawPress = [&] {
    // Detail 0 makes the motion absolute, in coordinates of the root window, so the pointer lands
    // on the target's centre wherever it was.
    xcb_test_fake_input(raw, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<std::int16_t>(centre.x),
                        static_cast<std::int16_t>(centre.y), 0);
    xcb_test_fake_input(raw, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    // XCB only buffers requests until a flush. No reply is awaited, so the figure covers handing
    // the requests over and not the server's handling of them.
    xcb_flush(raw);
  };
  auto rawRelease = [&] {
    xcb_test_fake_input(raw, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    xcb_flush(raw);
  };
  Figures bare = measure(passes, rawPress, rawRelease);
  // As after the injection passes, the button would otherwise stay down.
  rawRelease();
  xcb_disconnect(raw);
  // An empty body leaves just the cost of posting to the loop and waking this thread again, the
  // base for reading the window-list row.
  Figures idle = measure(passes, [&] { host.onMain([] {}); });

  // The flag alone would not wake a reader blocked on the socket; the shutdown that follows does,
  // and the join has to come before the socket and session go.
  reading = false;
  ::shutdown(socket.fd(), SHUT_RDWR);
  reader.join();

  // The pass counts repeat the expressions used in the rounds and must change together with them.
  std::printf("Control path on an X display; taps %d passes (isolated %d), lists %d passes; median / p95 in ms\n\n",
              passes, std::max(10, passes / 4), std::max(5, passes / 10));
  std::string header = "| measured |";
  std::string rule = "|---|";
  for (const Round& round : rounds) {
    header += fmt::format(" {} windows ({} listed) |", round.windows, round.listed);
    rule += "---:|";
  }
  std::printf("%s\n%s\n", header.c_str(), rule.c_str());
  // Takes a function from a round to its cell and calls it once per round, so each row has as many
  // columns as the header.
  auto row = [&](const char* name, auto value) {
    std::string line = fmt::format("| {} |", name);
    for (const Round& round : rounds) line += " " + value(round) + " |";
    std::printf("%s\n", line.c_str());
  };
  row("isolated tap: sealed pointer-down written on loopback to XTest press flushed",
      [](const Round& r) { return cell(r.isolatedTap, "{:.3f}"); });
  row("back-to-back taps (a release every few ms): the same", [](const Round& r) { return cell(r.tap, "{:.3f}"); });
  row("discovery pass again (WindowDiscoveryService on the host's backends)",
      [](const Round& r) { return cell(r.discovery, "{:.2f}"); });
  row("the same on a new display connection (nothing read before)",
      [](const Round& r) { return cell(r.coldDiscovery, "{:.2f}"); });
  row("raw EWMH reads of the same windows, pipelined XCB", [](const Round& r) { return cell(r.raw, "{:.2f}"); });
  // Divides medians of the same round, so both sides saw the same windows: 6 ms of discovery over
  // 2 ms of raw reads prints as 3.0x.
  row("discovery pass / raw reads (medians): again, new connection", [](const Round& r) {
    return fmt::format("{:.1f}x, {:.1f}x", r.discovery.median / r.raw.median, r.coldDiscovery.median / r.raw.median);
  });
  row("window list: discover, install and publish (one main-loop task)",
      [](const Round& r) { return cell(r.refresh, "{:.2f}"); });
  std::printf(
      "\nAt %d windows: injection alone (press posted and flushed) %.3f / %.3f; bare XTest motion and press "
      "%.3f / %.3f; empty main-loop round trip %.3f / %.3f\n",
      rounds.back().windows, injection.median, injection.p95, bare.median, bare.p95, idle.median, idle.p95);
  return 0;
}

}  // namespace
}  // namespace quillmere

// Runs 200 passes unless told otherwise. Zero or a word after --passes gives 1, and the option
// without a value after it is ignored.
int main(int argc, char** argv) { return quillmere::run(quillmere::passesArgument(argc, argv, 200)); }
