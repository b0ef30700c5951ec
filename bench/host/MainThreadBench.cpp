// The host's main thread while phones use it: the host's own start with its Linux backends and its
// windows (the Log tab in view, 500 entries already in the event log) on the tests' X display
// (Xvfb with openbox, 50 windows of 10 other programs), its buses a stand-in login manager's
// private bus, its files in a temporary home, and a test phone on loopback.
//
//   quillmere_main_thread_bench [--seconds N]
//
// A prober posts a task to the main executor every 2 ms and notes how late it runs; the latest
// one in a phase is the main thread's longest stall there. The phases:
//   poll       the phone asks for the window list twice a second for N seconds (default 20);
//   log        100 entries appended to the event log one by one, each timed on the main thread
//              until the Log tab has taken it in;
//   clipboard  another program owns the clipboard and never answers; the phone copies (Command-C)
//              three times;
//   select     the phone selects another window five times, 1.5 s apart.
// Prints a Markdown table.

#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QTabWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "app/HostComposition.h"
#include "app/widgets/HostLaunch.h"
#include "app/widgets/HostLogPane.h"
#include "app/widgets/HostWindow.h"
#include "base/Date.h"
#include "protocol/RemoteControlMessage.h"
#include "protocol/WindowListMessages.h"
#include "support/Eventually.h"
#include "support/PhoneSocket.h"
#include "support/PhoneVisits.h"
// GLib and the stand-in use names that Qt keeps as keywords.
#pragma push_macro("signals")
#pragma push_macro("emit")
#undef signals
#undef emit
#include "support/StandInLoginManager.h"
#pragma pop_macro("emit")
#pragma pop_macro("signals")
#include "support/TempFolder.h"
#include "support/TestPhone.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

double millisecondsBetween(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

// How late the main executor runs what is posted to it, from a thread of its own.
class StallProbe {
 public:
  explicit StallProbe(std::shared_ptr<Executor> main) : main_(std::move(main)) {
    thread_ = std::thread([this] {
      while (running_) {
        const auto posted = Steady::now();
        main_->post([state = state_, posted] {
          std::lock_guard lock(state->mutex);
          state->delays.push_back(millisecondsBetween(posted, Steady::now()));
        });
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~StallProbe() {
    running_ = false;
    thread_.join();
  }

  void restart() {
    std::lock_guard lock(state_->mutex);
    state_->delays.clear();
  }
  std::vector<double> delays() {
    std::lock_guard lock(state_->mutex);
    return state_->delays;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<double> delays;
  };
  std::shared_ptr<Executor> main_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::atomic<bool> running_{true};
  std::thread thread_;
};

struct Row {
  std::string phase;
  double longestStall = 0;
  double p99Delay = 0;
  std::string more;
};

// The host as the steps see it from their own thread.
class RunningHost {
 public:
  RunningHost(HostComposition& host, std::shared_ptr<Executor> main) : host_(host), main_(std::move(main)) {}

  HostComposition& composition() { return host_; }
  const std::shared_ptr<Executor>& main() const { return main_; }
  void stop() { stopped_ = true; }

  template <class F>
  auto onMain(F work) -> std::optional<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto done = std::make_shared<std::promise<R>>();
    auto future = done->get_future();
    main_->post([done, work = std::move(work)]() mutable { done->set_value(work()); });
    const auto deadline = Steady::now() + 30s;
    while (future.wait_for(20ms) != std::future_status::ready) {
      if (stopped_ || Steady::now() > deadline) return std::nullopt;
    }
    return future.get();
  }
  bool eventuallyOnMain(const std::function<bool()>& condition) {
    return test::eventually([&] { return onMain(condition).value_or(false); }, {.limit = 30s, .interval = 25ms});
  }

 private:
  HostComposition& host_;
  std::shared_ptr<Executor> main_;
  std::atomic<bool> stopped_ = false;
};

HostWindow* hostWindow() {
  for (auto* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QLatin1String("hostWindow")) return dynamic_cast<HostWindow*>(widget);
  }
  return nullptr;
}

// Another program that takes the clipboard and then answers no request for it.
class SilentClipboardOwner {
 public:
  explicit SilentClipboardOwner(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    xcb_window_t window = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    auto* interned = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, 9, "CLIPBOARD"), nullptr);
    if (interned) xcb_set_selection_owner(connection_, window, interned->atom, XCB_CURRENT_TIME);
    std::free(interned);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }
  ~SilentClipboardOwner() { xcb_disconnect(connection_); }

 private:
  xcb_connection_t* connection_;
};

// 500 entries of the last hours, as a host that has run a while leaves them.
void writeEarlierLog(const fs::path& file) {
  fs::create_directories(file.parent_path());
  const double now = systemClock().now().secondsSince1970;
  const char* titles[] = {"Client authenticated", "App list sent", "Stream started", "Pairing approved"};
  const char* categories[] = {"connection", "performance", "stream", "pairing"};
  std::string text = "[";
  for (int i = 0; i < 500; ++i) {
    text += fmt::format(R"({}{{"id":"00000000-0000-4000-8000-{:012}","date":"{}","level":"info","category":"{}",)"
                        R"("title":"{}","detail":"2 apps, 1 client, icons skipped, build 0.1 ms"}})",
                        i ? "," : "", i, formatISO8601(Date{now - 3600 + i * 6.0}).value_or(""), categories[i % 4],
                        titles[i % 4]);
  }
  std::ofstream(file) << text << "]";
}

RemoteControlMessage windowListRequest() {
  RemoteControlMessage message;
  message.kind = RemoteControlMessage::Kind::requestWindowList;
  return message;
}

void runPhases(RunningHost& host, const std::string& display, std::uint16_t port, int pollSeconds,
               std::vector<Row>& rows) {
  if (!host.eventuallyOnMain([] { return hostWindow() != nullptr; })) return;
  host.onMain([] {
    hostWindow()->tabs()->setCurrentIndex(3);
    return true;
  });
  if (!host.eventuallyOnMain(
          [&] { return host.composition().model().frameServerStatus().kind == FrameServerStatus::Kind::online; })) {
    std::fprintf(stderr, "the server never came online\n");
    return;
  }

  // Pairing, approved on the host, then the session.
  TestPhone phone(LocalDeviceIdentity{"PHONE-1", "Bench iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  auto link = host.onMain([&] {
    host.composition().model().createPairingCode();
    const auto& offer = host.composition().model().pairingManager().activeOffer();
    return offer ? offer->qrPayloadURLString().value_or("") : std::string();
  });
  if (!link || !phone.scan(*link)) return;
  {
    auto pairing = sendPairingRequest(port, phone);
    if (!pairing) return;
    if (!host.eventuallyOnMain(
            [&] { return host.composition().model().pairingManager().pendingRequest().has_value(); })) {
      return;
    }
    host.onMain([&] {
      HostModel& model = host.composition().model();
      return model.approvePendingPairing(model.pairingManager().pendingRequest()->number);
    });
    if (!receivePairing(*pairing, phone)) return;
  }
  PhoneSocket socket(port);
  TestPhoneCrypto* session = authenticate(socket, phone);
  if (!session) return;

  // What the phone receives, by kind, with the time it arrived.
  std::mutex receivedMutex;
  std::vector<std::pair<Steady::time_point, HostPacket>> received;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      auto packet = socket.nextPacket(session);
      if (!packet) continue;
      std::lock_guard lock(receivedMutex);
      received.emplace_back(Steady::now(), std::move(*packet));
    }
  });
  auto arrivalsOfKind = [&](std::uint8_t kind) {
    std::vector<Steady::time_point> times;
    std::lock_guard lock(receivedMutex);
    for (const auto& [at, packet] : received) {
      if (packet.kind == kind) times.push_back(at);
    }
    return times;
  };
  auto countTitled = [&](const std::string& title) {
    return host
        .onMain([&] {
          const auto& entries = host.composition().model().eventLog().entries();
          return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const HostLogEntry& entry) {
            return entry.title == title;
          }));
        })
        .value_or(0);
  };
  std::this_thread::sleep_for(2s);

  StallProbe probe(host.main());
  auto row = [&](std::string phase, std::string more) {
    auto delays = probe.delays();
    std::fprintf(stderr, "bench: phase %s done\n", phase.c_str());
    rows.push_back({std::move(phase), delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end()),
                    percentile(delays, 0.99), std::move(more)});
  };

  // The window list, twice a second.
  {
    const std::size_t listEntriesBefore = countTitled("App list sent");
    probe.restart();
    std::vector<Steady::time_point> sent;
    const auto end = Steady::now() + std::chrono::seconds(pollSeconds);
    while (Steady::now() < end) {
      sent.push_back(Steady::now());
      socket.write(TestPhoneWire::sealedFrame(*session, controlEnvelope(windowListRequest())));
      std::this_thread::sleep_for(500ms);
    }
    std::this_thread::sleep_for(1s);
    auto arrivals = arrivalsOfKind(2);
    std::vector<double> trips;
    for (auto at : sent) {
      auto answer = std::upper_bound(arrivals.begin(), arrivals.end(), at);
      if (answer != arrivals.end()) trips.push_back(millisecondsBetween(at, *answer));
    }
    const std::size_t listEntries = countTitled("App list sent") - listEntriesBefore;
    row("poll", fmt::format("{} requests, {} answered; round trip median {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms; "
                            "{} \"App list sent\" entries",
                            sent.size(), trips.size(), percentile(trips, 0.5), percentile(trips, 0.99),
                            trips.empty() ? 0.0 : *std::max_element(trips.begin(), trips.end()), listEntries));
  }

  // One entry at a time, until the Log tab has it.
  {
    probe.restart();
    auto costs = std::make_shared<std::vector<double>>();
    auto appendOnly = std::make_shared<std::vector<double>>();
    for (int i = 0; i < 100; ++i) {
      auto done = std::make_shared<std::promise<void>>();
      auto future = done->get_future();
      host.main()->post([&host, costs, appendOnly, done, i] {
        const auto started = Steady::now();
        host.composition().model().eventLog().append(HostLogLevel::info, HostLogCategory::performance, "Bench entry",
                                                     fmt::format("entry {}, build 0.1 ms", i));
        appendOnly->push_back(millisecondsBetween(started, Steady::now()));
        // Behind the Log tab's refresh, which the append posted.
        host.main()->post([costs, done, started] {
          costs->push_back(millisecondsBetween(started, Steady::now()));
          done->set_value();
        });
      });
      if (future.wait_for(10s) != std::future_status::ready) break;
      std::this_thread::sleep_for(20ms);
    }
    row("log", fmt::format("append alone median {:.2f} ms, p95 {:.2f} ms; append until the Log tab has it median "
                           "{:.2f} ms, p95 {:.2f} ms",
                           percentile(*appendOnly, 0.5), percentile(*appendOnly, 0.95), percentile(*costs, 0.5),
                           percentile(*costs, 0.95)));
  }

  // A clipboard owner that never answers, and three copies from the phone.
  {
    SilentClipboardOwner owner(display);
    std::this_thread::sleep_for(200ms);
    probe.restart();
    for (int i = 0; i < 3; ++i) {
      RemoteControlMessage copy;
      copy.kind = RemoteControlMessage::Kind::keyChord;
      copy.text = "c";
      copy.modifiers = std::vector{RemoteControlMessage::Modifier::command};
      copy.sequenceNumber = 1000 + static_cast<std::uint64_t>(i);
      socket.write(TestPhoneWire::sealedFrame(*session, controlEnvelope(copy)));
      std::this_thread::sleep_for(4s);
    }
    row("clipboard", "silent owner, 3 copies 4 s apart");
  }

  // Selecting windows: each selection discovers the windows and starts a stream.
  {
    std::vector<std::uint32_t> ids;
    {
      std::lock_guard lock(receivedMutex);
      for (auto it = received.rbegin(); it != received.rend() && ids.empty(); ++it) {
        if (it->second.kind != 2) continue;
        if (auto list = decodeJson<RemoteWindowListMessage>(it->second.text())) {
          for (const auto& summary : list->windows) ids.push_back(summary.id);
        }
      }
    }
    probe.restart();
    for (int i = 0; i < 5 && !ids.empty(); ++i) {
      RemoteControlMessage select;
      select.kind = RemoteControlMessage::Kind::selectWindow;
      select.windowID = ids[static_cast<std::size_t>(i) * 7 % ids.size()];
      socket.write(TestPhoneWire::sealedFrame(*session, controlEnvelope(select)));
      std::this_thread::sleep_for(1500ms);
    }
    row("select", fmt::format("5 selections 1.5 s apart, {} windows listed", ids.size()));
  }

  reading = false;
  ::shutdown(socket.fd(), SHUT_RDWR);
  reader.join();
}

int run(int pollSeconds) {
  test::X11TestDisplay* display = test::X11TestDisplay::shared();
  if (!display) {
    std::fprintf(stderr, "no X display: %s\n", test::X11TestDisplay::problem().c_str());
    return 1;
  }
  std::string problem;
  std::vector<std::unique_ptr<test::TestXClient>> clients;
  for (int application = 0; application < 10; ++application) {
    std::vector<std::string> specs;
    for (int window = 0; window < 5; ++window) {
      specs.push_back(fmt::format("title=Document {},class=app{}.App{},x={},y={},w=400,h=300", window, application,
                                  application, 40 + 60 * window + 10 * application, 60 + 40 * window));
    }
    clients.push_back(display->launch(specs, problem));
    if (!clients.back()) {
      std::fprintf(stderr, "%s\n", problem.c_str());
      return 1;
    }
  }
  bool missing = false;
  test::StandInLoginManager loginManager(problem, missing);
  if (!problem.empty()) {
    std::fprintf(stderr, "no stand-in login manager: %s\n", problem.c_str());
    return 1;
  }

  test::TempFolder home;
  for (const char* sub : {"home", "config", "data", "cache", "runtime"}) {
    fs::create_directory(home.path / sub);
    fs::permissions(home.path / sub, fs::perms::owner_all);
  }
  ::setenv("HOME", (home.path / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home.path / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home.path / "runtime").c_str(), 1);
  ::setenv("DISPLAY", display->name().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", loginManager.address().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", loginManager.address().c_str(), 1);
  ::setenv("XDG_SESSION_ID", test::StandInLoginManager::kSessionID, 1);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  // A relay request, were one made, stays on this machine.
  ::setenv("QUILLMERE_PUSH_RELAY_URL", "http://127.0.0.1:9", 1);
  writeEarlierLog(home.path / "data" / "Quillmere" / "HostLog.json");

  const std::uint16_t port = freeLoopbackPort();
  std::vector<Row> rows;
  HostLaunchHooks hooks;
  hooks.bindAddress = "127.0.0.1";
  hooks.streamPort = port;
  hooks.started = [&](HostComposition& host, std::shared_ptr<Executor> main) -> std::shared_ptr<void> {
    auto running = std::make_shared<RunningHost>(host, std::move(main));
    auto* worker = new std::thread([running, &rows, display, port, pollSeconds] {
      runPhases(*running, display->name(), port, pollSeconds, rows);
      running->composition().terminate();
    });
    return std::shared_ptr<void>(worker, [running](void* thread) {
      running->stop();
      auto* worker = static_cast<std::thread*>(thread);
      worker->join();
      delete worker;
    });
  };
  static char name[] = "quillmere-host";
  static char* argv[] = {name, nullptr};
  const int status = runHost(1, argv, hooks);

  std::printf(
      "Main thread of the whole host: %d s of window-list polls at 2/s, 500 log entries, Log tab shown, "
      "50 windows\n\n",
      pollSeconds);
  std::printf("| phase | longest main-thread stall ms | p99 probe delay ms | more |\n|---|---:|---:|---|\n");
  for (const auto& r : rows) {
    std::printf("| %s | %.1f | %.1f | %s |\n", r.phase.c_str(), r.longestStall, r.p99Delay, r.more.c_str());
  }
  std::fflush(stdout);
  // The host reached the private bus through the process's shared connections, which end the
  // process when their bus goes away; the bus goes before the process does.
  for (auto type : {G_BUS_TYPE_SYSTEM, G_BUS_TYPE_SESSION}) {
    if (GDBusConnection* connection = g_bus_get_sync(type, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(connection, FALSE);
      g_object_unref(connection);
    }
  }
  // The clients go at once; what they would still draw is of no use.
  for (const auto& client : clients) ::kill(client->processID(), SIGKILL);
  clients.clear();
  return rows.size() == 4 ? status : 1;
}

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) {
  int seconds = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  return quillmere::run(seconds);
}
