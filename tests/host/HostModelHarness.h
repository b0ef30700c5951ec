#pragma once

// HostModel on virtual time with the simulated desktop, a real stream server on the fake transport
// and the real pairing manager over an in-memory keychain. Everything the model does to its
// surroundings that order matters for goes into one trace.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/QueueLabels.h"
#include "base/SystemLog.h"
#include "base/VirtualScheduler.h"
#include "control/DisplayWakeService.h"
#include "control/RemoteUnlockService.h"
#include "handoff/RecordingHttpTransport.h"
#include "host/HostModel.h"
#include "platform/sim/MemoryKeychain.h"
#include "platform/sim/MemorySettingsStore.h"
#include "platform/sim/SimulatedCaptureSource.h"
#include "platform/sim/SimulatedDesktop.h"
#include "platform/sim/SimulatedDesktopPictures.h"
#include "platform/sim/SimulatedDisplays.h"
#include "platform/sim/SimulatedEventRecorder.h"
#include "platform/sim/SimulatedHotKeyRegistry.h"
#include "platform/sim/SimulatedInstalledApplications.h"
#include "platform/sim/SimulatedKeyboardLayouts.h"
#include "platform/sim/SimulatedLockScreen.h"
#include "platform/sim/SimulatedNetworkSnapshotSource.h"
#include "platform/sim/SimulatedPasteboard.h"
#include "platform/sim/SimulatedProcessRunner.h"
#include "platform/sim/SimulatedSession.h"
#include "platform/sim/SimulatedSoundPlayer.h"
#include "platform/sim/SimulatedUserPrompt.h"
#include "support/FakeStreamTransport.h"
#include "support/ManualExecutor.h"
#include "support/SimulatedHost.h"
#include "support/TempFolder.h"
#include "support/TestPhone.h"
#include "support/TestPhoneWire.h"
#include "support/TransportPhone.h"

namespace quillmere::hosttest {

using Trace = std::vector<std::string>;

// A phone as the paired-device store keeps it.
inline PairedDevice storedPairedDevice(std::string id, std::string displayName, bool revoked = false) {
  PairedDevice device;
  device.id = std::move(id);
  device.peerDeviceID = "PEER-" + device.id;
  device.displayName = std::move(displayName);
  device.kind = QuillmereDeviceKind::iPhone;
  device.symbolName = "iphone";
  device.sharedSecret = "c2VjcmV0LW9mLQ";
  device.pairedAt = Date{1735689600.0};
  device.isRevoked = revoked;
  return device;
}

// The shell's hooks, recording what the coordinator asks of them.
class RecordingShell final : public HostSecurityAlertPresenter, public ProductAnalyticsClient, public HostCheckIn {
 public:
  struct Event {
    std::string name;
    AnalyticsProperties properties;
  };

  explicit RecordingShell(Trace& trace) : trace_(trace) {}

  void enqueue(HostSecurityAlert alert) override { alerts.push_back(std::move(alert)); }
  void setUp(const Configuration&) override {}
  void registerSuperProperties(const AnalyticsProperties&) override {}
  void identify(const std::string&) override {}
  void setPersonProperties(const AnalyticsProperties&) override {}
  void capture(const std::string& event, const AnalyticsProperties& properties) override {
    events.push_back({event, properties});
  }
  void setStateProvider(StateProvider provider) override {
    trace_.push_back("checkIn.setStateProvider");
    this->provider = std::move(provider);
  }
  void performHostCheckIn(std::string_view trigger) override { checkIns.emplace_back(trigger); }
  std::optional<HostPermissionState> lastReportedPermissions() const override { return lastReported; }

  HostShellHooks hooks() { return HostShellHooks{*this, *this, *this}; }

  std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (const auto& event : events) names.push_back(event.name);
    return names;
  }

  std::vector<HostSecurityAlert> alerts;
  std::vector<Event> events;
  StateProvider provider;
  std::vector<std::string> checkIns;
  std::optional<HostPermissionState> lastReported;

 private:
  Trace& trace_;
};

inline std::string describe(const AnalyticsValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return "\"" + v + "\"";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

// "name key=value key=value", properties by name.
inline std::string describe(const RecordingShell::Event& event) {
  std::string text = event.name;
  for (const auto& [key, value] : event.properties) text += " " + key + "=" + describe(value);
  return text;
}

// Settings in memory whose writes and observers show in the trace.
class TracingSettings final : public SettingsStore {
 public:
  TracingSettings(std::shared_ptr<Executor> main, Trace& trace) : store_(std::move(main)), trace_(trace) {}
  std::optional<SettingsValue> value(std::string_view key) const override {
    ++reads_[std::string(key)];
    return store_.value(key);
  }
  // How often the key was read; reads leave no trace line.
  int readCount(std::string_view key) const {
    auto found = reads_.find(std::string(key));
    return found == reads_.end() ? 0 : found->second;
  }
  void setValue(std::string_view key, SettingsValue value) override {
    trace_.push_back(fmt::format("settings.set {}", key));
    store_.setValue(key, std::move(value));
  }
  void removeValue(std::string_view key) override {
    trace_.push_back(fmt::format("settings.remove {}", key));
    store_.removeValue(key);
  }
  Observation observeChanges(std::function<void()> onChange) override {
    trace_.push_back("settings.observe");
    return store_.observeChanges(std::move(onChange));
  }
  // Changes without a trace line, as the user's own settings window would.
  MemorySettingsStore& store() { return store_; }

 private:
  MemorySettingsStore store_;
  Trace& trace_;
  mutable std::map<std::string, int> reads_;
};

class TracingSession final : public SessionState {
 public:
  explicit TracingSession(Trace& trace) : trace_(trace) {}
  std::optional<std::map<std::string, SessionValue, std::less<>>> currentSessionDictionary() override {
    trace_.push_back("session.dictionary");
    return simulated.currentSessionDictionary();
  }
  Observation observe(SessionEvent event, std::function<void()> handler) override {
    static constexpr const char* kNames[] = {"screenLocked", "screenUnlocked", "screensDidSleep", "screensDidWake",
                                             "systemDidWake"};
    trace_.push_back(fmt::format("session.observe {}", kNames[static_cast<int>(event)]));
    return simulated.observe(event, std::move(handler));
  }
  SimulatedSession simulated;

 private:
  Trace& trace_;
};

class TracingDisplayPower final : public DisplayPower {
 public:
  TracingDisplayPower(Trace& trace, const Clock& clock) : simulated(clock), trace_(trace) {}
  std::optional<std::uint32_t> holdDisplayAwake(std::string_view name) override {
    return simulated.holdDisplayAwake(name);
  }
  void releaseDisplayAwake(std::uint32_t id) override { simulated.releaseDisplayAwake(id); }
  bool declareUserActivity(std::string_view name) override { return simulated.declareUserActivity(name); }
  std::optional<std::vector<OnlineDisplay>> onlineDisplays() override {
    trace_.push_back("display.onlineDisplays");
    return simulated.onlineDisplays();
  }
  std::optional<std::uint64_t> beginActivity(std::string_view reason) override {
    trace_.push_back(fmt::format("display.beginActivity {}", reason));
    return simulated.beginActivity(reason);
  }
  void endActivity(std::uint64_t id) override {
    trace_.push_back(fmt::format("display.endActivity {}", id));
    simulated.endActivity(id);
  }
  // The activities begun and not yet ended.
  std::vector<SimulatedDisplays::Activity> activeActivities() const {
    std::vector<SimulatedDisplays::Activity> active;
    for (const auto& activity : simulated.activities()) {
      if (!activity.ended) active.push_back(activity);
    }
    return active;
  }
  SimulatedDisplays simulated;

 private:
  Trace& trace_;
};

class TracingKeychain final : public KeychainBackend {
 public:
  explicit TracingKeychain(Trace& trace) : trace_(trace) {}
  Result<std::optional<Bytes>, KeychainError> load(std::string_view service, std::string_view account) override {
    trace_.push_back(fmt::format("keychain.load {}", account));
    return memory.load(service, account);
  }
  Result<void, KeychainError> save(std::string_view service, std::string_view account, ByteView data) override {
    trace_.push_back(fmt::format("keychain.save {}", account));
    return memory.save(service, account, data);
  }
  MemoryKeychain memory;

 private:
  Trace& trace_;
};

class TracingLifecycle final : public ApplicationLifecycle {
 public:
  explicit TracingLifecycle(Trace& trace) : trace_(trace) {}
  Observation observeWillTerminate(std::function<void()> handler) override {
    trace_.push_back("lifecycle.observeWillTerminate");
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    handlers_.push_back(shared);
    return Observation([weak = std::weak_ptr<std::function<void()>>(shared)] {
      if (auto handler = weak.lock()) *handler = nullptr;
    });
  }
  // What the application does when it is asked to quit: tells its observers.
  void announceWillTerminate() {
    for (auto& handler : handlers_) {
      if (*handler) (*handler)();
    }
  }

 private:
  Trace& trace_;
  std::vector<std::shared_ptr<std::function<void()>>> handlers_;
};

// The simulated hot-key service, with registrations in the trace.
class TracingHotKeyRegistry final : public HotKeyRegistry {
 public:
  TracingHotKeyRegistry(std::shared_ptr<Executor> main, Trace& trace) : simulated(std::move(main)), trace_(trace) {}
  Result<HotKeyID, HotKeyRegistryError> registerHotKey(std::uint32_t virtualKey, std::uint32_t modifiers,
                                                       std::function<void()> action) override {
    trace_.push_back(fmt::format("hotKeys.register {} {:#x}", virtualKey, modifiers));
    return simulated.registerHotKey(virtualKey, modifiers, std::move(action));
  }
  void unregisterHotKey(HotKeyID id) override {
    trace_.push_back("hotKeys.unregister");
    simulated.unregisterHotKey(id);
  }
  SimulatedHotKeyRegistry simulated;

 private:
  Trace& trace_;
};

// The push relay's transport: each request shows in the trace as "relay.send METHOD PATH" and
// waits until the test answers it.
class TracingRelayTransport final : public HttpTransport {
 public:
  static constexpr const char* kBaseURL = "https://relay.test";

  TracingRelayTransport(std::shared_ptr<Executor> main, Trace& trace) : recording(std::move(main)), trace_(trace) {}
  void send(HttpRequest request, HttpCompletion completion) override {
    std::string path = request.url.rfind(kBaseURL, 0) == 0 ? request.url.substr(std::string_view(kBaseURL).size())
                                                           : request.url;
    trace_.push_back(fmt::format("relay.send {} {}", request.method, path));
    recording.send(std::move(request), std::move(completion));
  }
  test::RecordingHttpTransport recording;

 private:
  Trace& trace_;
};

// Passes what is posted to a queue on, recording in `trace` what comes from outside it.
inline std::shared_ptr<test::ManualExecutor> tracingExecutor(std::shared_ptr<Executor> inner, std::string name,
                                                             Trace& trace) {
  auto traced = std::make_shared<test::ManualExecutor>(inner);
  std::weak_ptr<Executor> queue = inner;
  traced->setObserver([queue, name = std::move(name), &trace](std::optional<double> seconds) {
    if (auto running = queue.lock(); running && running->isCurrent()) return;
    trace.push_back(seconds ? fmt::format("{}.postAfter {}", name, *seconds) : fmt::format("{}.post", name));
  });
  return traced;
}

// A display-wake service that records its calls with their virtual times.
class RecordingDisplayWake final : public DisplayWaking {
 public:
  RecordingDisplayWake(VirtualScheduler& scheduler, std::shared_ptr<Executor> queue)
      : scheduler_(scheduler), queue_(std::move(queue)) {}
  bool wakeDisplay() override {
    record("wakeDisplay");
    return true;
  }
  void wakeDisplayAndWait(std::function<void(bool)> completion) override {
    record("wakeDisplayAndWait");
    queue_->postAfter(waitSeconds, [completion = std::move(completion)] { completion(true); });
  }
  bool displaysAsleep() override { return false; }
  void clickMainDisplayCenter(std::function<void()> completion) override {
    record("clickMainDisplayCenter");
    queue_->postAfter(0.04, std::move(completion));
  }

  double waitSeconds = 0;
  std::vector<std::string> calls;

 private:
  void record(const std::string& name) {
    calls.push_back(fmt::format("{} at {:.2f}", name, scheduler_.clock().steadySeconds()));
  }
  VirtualScheduler& scheduler_;
  std::shared_ptr<Executor> queue_;
};

// An unlock service whose sequences the test ends.
class RecordingRemoteUnlock final : public RemoteUnlocking {
 public:
  explicit RecordingRemoteUnlock(std::shared_ptr<Executor> main) : main_(std::move(main)) {}
  void unlock(SecretString password, LockTest isLocked, LockScreenTest, Completion completion) override {
    passwords.emplace_back(password.reveal());
    lockTests.push_back(std::move(isLocked));
    completions.push_back(std::move(completion));
  }
  // Ends the oldest running sequence with this result.
  void finish(RemoteUnlockResult result) {
    ASSERT_FALSE(completions.empty());
    auto completion = std::move(completions.front());
    completions.erase(completions.begin());
    main_->post([completion = std::move(completion), result] { completion(result); });
  }

  std::vector<std::string> passwords;
  std::vector<LockTest> lockTests;
  std::vector<Completion> completions;

 private:
  std::shared_ptr<Executor> main_;
};

// A phone on one fake connection to the model's stream server.
using FakePhone = test::TransportPhone;

// The desktop's window server, counting the requests for the whole list or its on-screen part
// (a discovery's, the front window's) made on the main executor: the main thread leaves them to
// the window-discovery queue. The window at a point and the raise go to the desktop as they are.
class MainWatchingWindowServer final : public WindowServer {
 public:
  MainWatchingWindowServer(std::shared_ptr<WindowServer> inner, std::shared_ptr<Executor> main)
      : inner_(std::move(inner)), main_(std::move(main)) {}
  std::optional<std::vector<WindowListEntry>> copyWindowInfo(std::uint32_t options,
                                                             std::uint32_t relativeToWindow) override {
    if (!(options & window_list::includingWindow) && main_->isCurrent()) ++listRequestsOnMain_;
    return inner_->copyWindowInfo(options, relativeToWindow);
  }
  std::optional<WindowAtPoint> topmostWindowAt(Point point, std::int32_t excludedProcessID) override {
    return inner_->topmostWindowAt(point, excludedProcessID);
  }
  bool raiseWindow(std::uint32_t windowNumber) override { return inner_->raiseWindow(windowNumber); }
  int listRequestsOnMain() const { return listRequestsOnMain_; }

 private:
  std::shared_ptr<WindowServer> inner_;
  std::shared_ptr<Executor> main_;
  std::atomic<int> listRequestsOnMain_{0};
};

// The desktop's running applications, counting the questions about them made on the main
// executor: on the desktop they read the window list, which the main thread leaves to the
// window-discovery queue.
class MainWatchingWorkspace final : public Workspace {
 public:
  MainWatchingWorkspace(std::shared_ptr<Workspace> inner, std::shared_ptr<Executor> main)
      : inner_(std::move(inner)), main_(std::move(main)) {}
  std::optional<RunningApplication> runningApplication(std::int32_t processID) override {
    if (main_->isCurrent()) ++questionsOnMain_;
    return inner_->runningApplication(processID);
  }
  std::optional<RunningApplication> frontmostApplication() override {
    if (main_->isCurrent()) ++questionsOnMain_;
    return inner_->frontmostApplication();
  }
  bool activate(std::int32_t processID, std::uint32_t options) override { return inner_->activate(processID, options); }
  std::optional<Image> applicationIcon(std::int32_t processID) override { return inner_->applicationIcon(processID); }
  int questionsOnMain() const { return questionsOnMain_; }

 private:
  std::shared_ptr<Workspace> inner_;
  std::shared_ptr<Executor> main_;
  std::atomic<int> questionsOnMain_{0};
};

class HostModelHarness {
 public:
  HostModelHarness() {
    previousSink_ = setSystemLogSink([this](std::string_view line) {
      std::lock_guard lock(logMutex_);
      systemLogLines_.emplace_back(line);
    });
    paths.dataFolder = folder.path / "data";
    paths.configFolder = folder.path / "config";
    network->addInterface(localInterface("en0"));
    network->addAddress("en0", "192.168.1.20");
  }
  ~HostModelHarness() {
    destroyModel();
    setSystemLogSink(std::move(previousSink_));
  }
  HostModelHarness(const HostModelHarness&) = delete;
  HostModelHarness& operator=(const HostModelHarness&) = delete;

  static NetworkInterfaceInfo localInterface(std::string name) {
    NetworkInterfaceInfo info;
    info.name = std::move(name);
    info.isUp = true;
    info.hardware = NetworkHardware::ethernet;
    return info;
  }

  HostModel::Environment environment() {
    HostModel::Environment env = simulated.environment(paths, shell.hooks());
    env.machine.settings = settings;
    env.machine.session = session;
    env.machine.displayPower = displayPower;
    env.machine.lifecycle = lifecycle;
    env.machine.homeFolder = folder.path / "home";
    env.desktop.screenCaptureGranted = [this] { return screenCaptureGranted; };
    if (desktopEntryApplications) env.desktop.installedApplications = desktopEntryApplications;
    env.trust.keychain = keychain;
    env.trust.makeUUID = makeUUID;
    env.queues.frameServer = frameServerQueue;
    env.queues.agentEvent = agentEventQueue;
    env.handoff.hotKeyRegistry = hotKeys;
    env.handoff.pushTransport = relay;
    env.handoff.pushRelayBaseURL = TracingRelayTransport::kBaseURL;
    env.streamServer.configuration.makeConnectionID = [this] { return fmt::format("CONNECTION-{}", ++connections_); };
    if (withRealDisplayServices) {
      std::shared_ptr<EventPoster> input = events;
      if (lockScreen) input = lockScreen;
      env.wakeAndUnlock.makeDisplayWakeService =
          [this, input](std::shared_ptr<Executor> queue) -> std::shared_ptr<DisplayWaking> {
        return DisplayWakeService::make(displayPower, input, std::move(queue), main);
      };
      env.wakeAndUnlock.makeRemoteUnlockService =
          [this, input](std::shared_ptr<DisplayWaking> wake,
                        std::shared_ptr<Executor> queue) -> std::shared_ptr<RemoteUnlocking> {
        return RemoteUnlockService::make(std::move(wake), std::move(queue), main, input, displayPower,
                                         scheduler.clock());
      };
    } else if (withDisplayWake) {
      env.wakeAndUnlock.makeDisplayWakeService = [this](std::shared_ptr<Executor> queue) {
        auto wake = std::make_shared<RecordingDisplayWake>(scheduler, std::move(queue));
        displayWake = wake.get();
        return wake;
      };
    }
    if (withRemoteUnlock && !withRealDisplayServices) {
      env.wakeAndUnlock.makeRemoteUnlockService = [this](std::shared_ptr<DisplayWaking>, std::shared_ptr<Executor>) {
        auto unlock = std::make_shared<RecordingRemoteUnlock>(main);
        remoteUnlock = unlock.get();
        return unlock;
      };
    }
    if (configureEnvironment) configureEnvironment(env);
    return env;
  }

  // Runs `body` as a task of the main executor, where the model lives, and everything it started.
  void onMain(const std::function<void()>& body) {
    main->post(body);
    scheduler.runUntilIdle();
  }

  void createModel(bool startsServices = true) {
    onMain([&] { model = HostModel::create(environment(), startsServices); });
  }
  void destroyModel() {
    if (model) onMain([&] { model.reset(); });
  }

  void run() { scheduler.runUntilIdle(); }

  std::vector<std::string> systemLogLines() {
    std::lock_guard lock(logMutex_);
    return systemLogLines_;
  }
  std::vector<std::string> systemLogLinesStartingWith(std::string_view prefix) {
    std::vector<std::string> lines;
    for (auto& line : systemLogLines()) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  void clearSystemLog() {
    std::lock_guard lock(logMutex_);
    systemLogLines_.clear();
  }

  // "level category title | detail" of the model's event log.
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    for (const auto& entry : model->eventLog().entries()) {
      std::string line = fmt::format("{} {} {}", caseName(entry.level), caseName(entry.category), entry.title);
      if (entry.detail) line += " | " + *entry.detail;
      lines.push_back(line);
    }
    return lines;
  }
  std::vector<std::string> logLinesSince(std::size_t count) {
    auto lines = logLines();
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(count, lines.size())),
                                    lines.end());
  }

  // The event-log lines written since the last call or markLog().
  std::vector<std::string> newLogLines() {
    auto lines = logLinesSince(logCursor_);
    logCursor_ += lines.size();
    return lines;
  }
  void markLog() { logCursor_ = logLines().size(); }

  // The analytics events captured since the last call, described.
  std::vector<std::string> newEvents() {
    std::vector<std::string> described;
    for (const auto& event : shell.events) described.push_back(describe(event));
    shell.events.clear();
    return described;
  }

  // A phone connects to the started server and receives its challenge.
  FakePhone connect(const LocalDeviceIdentity& identity, std::string endpoint = "192.168.1.30:50512") {
    auto listener = transport->lastListener();
    EXPECT_TRUE(listener);
    FakePhone phone(listener->connect(std::move(endpoint)), TestPhone(identity));
    run();
    phone.newPackets();
    return phone;
  }

  // A phone that asks to pair with the code on screen.
  FakePhone requestPairing(const LocalDeviceIdentity& identity, std::string endpoint = "192.168.1.30:50512") {
    FakePhone phone = connect(identity, std::move(endpoint));
    const auto& offer = model->pairingManager().activeOffer();
    EXPECT_TRUE(offer);
    if (offer) {
      EXPECT_TRUE(phone.phone.scan(offer->qrPayloadURLString().value_or("")));
    }
    phone.send(TestPhone::envelopeBody(phone.phone.pairingRequest(scheduler.clock().now())));
    run();
    return phone;
  }

  // The pairing reply a phone received, if any.
  static std::optional<PairingResponse> pairingReply(FakePhone& phone) {
    auto replies = phone.packetsOfKind(11);
    if (replies.empty()) return std::nullopt;
    auto decoded = decodeJson<PairingResponse>(replies.back().text());
    return decoded ? std::optional(std::move(decoded).value()) : std::nullopt;
  }

  // The number of the request the pairing card shows; 0 (no request) when none waits.
  std::uint64_t pendingRequestNumber() const {
    const auto& pending = model->pairingManager().pendingRequest();
    return pending ? pending->number : 0;
  }

  // Pairs a phone through the model (approved by the user), then connects it again and
  // authenticates it.
  FakePhone pairAndAuthenticate(const LocalDeviceIdentity& identity) {
    onMain([&] { model->createPairingCode(); });
    FakePhone pairing = requestPairing(identity);
    onMain([&] { EXPECT_TRUE(model->approvePendingPairing(pendingRequestNumber())); });
    auto reply = pairingReply(pairing);
    EXPECT_TRUE(reply && pairing.phone.completePairing(*reply));
    FakePhone phone = connect(identity);
    phone.phone = pairing.phone;
    phone.awaitingAuthStatus = true;
    phone.send(TestPhone::envelopeBody(phone.phone.authRequest(phone.serverNonce())));
    run();
    phone.newPackets();
    EXPECT_TRUE(phone.phone.session()) << "not authenticated";
    return phone;
  }

  VirtualScheduler scheduler;
  // The simulated computer on the scheduler's queues. The members naming its parts stand for them
  // (a test may replace one before the model is made); what the tests trace is the harness's own.
  test::SimulatedHost simulated{scheduler};
  std::shared_ptr<Executor> main = simulated.main;
  test::TempFolder folder;
  AppPaths paths;
  Trace trace;
  std::shared_ptr<TracingSettings> settings = std::make_shared<TracingSettings>(main, trace);
  std::shared_ptr<TracingSession> session = std::make_shared<TracingSession>(trace);
  std::shared_ptr<TracingDisplayPower> displayPower = std::make_shared<TracingDisplayPower>(trace, scheduler.clock());
  std::shared_ptr<TracingLifecycle> lifecycle = std::make_shared<TracingLifecycle>(trace);
  std::shared_ptr<SimulatedDesktop>& desktop = simulated.desktop;
  std::shared_ptr<SimulatedPasteboard>& pasteboard = simulated.pasteboard;
  std::shared_ptr<SimulatedCaptureSource>& captureSource = simulated.captureSource;
  std::shared_ptr<SimulatedNetworkSnapshotSource>& network = simulated.network;
  std::shared_ptr<TracingKeychain> keychain = std::make_shared<TracingKeychain>(trace);
  // What the server posts shows in the trace; the transport's own work does not.
  std::shared_ptr<test::ManualExecutor> frameServerQueue = tracingExecutor(simulated.queues.frameServer,
                                                                           "frameServerQueue", trace);
  std::shared_ptr<test::ManualExecutor> agentEventQueue = tracingExecutor(simulated.queues.agentEvent,
                                                                          "agentEventQueue", trace);
  std::shared_ptr<Executor>& windowDiscoveryQueue = simulated.queues.windowDiscovery;
  std::shared_ptr<Executor>& clipboardQueue = simulated.queues.clipboard;
  std::shared_ptr<Executor>& backgroundQueue = simulated.queues.background;
  std::shared_ptr<FakeStreamTransport>& transport = simulated.transport;
  std::shared_ptr<SimulatedEventRecorder>& events = simulated.events;
  std::shared_ptr<SimulatedUserPrompt>& userPrompt = simulated.userPrompt;
  std::shared_ptr<SimulatedInstalledApplications>& installedApplications = simulated.installedApplications;
  // Installed applications of real desktop entries, when a test sets them, in place of the above.
  std::shared_ptr<InstalledApplications> desktopEntryApplications;
  std::shared_ptr<SimulatedDesktopPictures>& desktopPictures = simulated.desktopPictures;
  std::shared_ptr<SimulatedProcessRunner>& processRunner = simulated.processRunner;
  RecordingShell shell{trace};
  std::shared_ptr<TracingHotKeyRegistry> hotKeys = std::make_shared<TracingHotKeyRegistry>(main, trace);
  std::shared_ptr<TracingRelayTransport> relay = std::make_shared<TracingRelayTransport>(main, trace);
  std::shared_ptr<SimulatedSoundPlayer>& sounds = simulated.sounds;
  bool screenCaptureGranted = true;
  UUIDSource makeUUID;
  // The real display-wake and unlock services on the simulated displays and input device, in place
  // of the recording ones.
  bool withRealDisplayServices = false;
  // Where the real services' clicks and keys go, in front of `events`, when a test sets one.
  std::shared_ptr<SimulatedLockScreen> lockScreen;
  bool withDisplayWake = true;
  bool withRemoteUnlock = true;
  // Changes the environment last, before the model is made with it.
  std::function<void(HostModel::Environment&)> configureEnvironment;
  RecordingDisplayWake* displayWake = nullptr;
  RecordingRemoteUnlock* remoteUnlock = nullptr;
  std::shared_ptr<HostModel> model;

 private:
  int connections_ = 0;
  std::size_t logCursor_ = 0;
  SystemLogSink previousSink_;
  std::mutex logMutex_;
  std::vector<std::string> systemLogLines_;
};

}  // namespace quillmere::hosttest
