#pragma once

// The model of HostModelHarness with a scene for streams: two applications with one window each
// on the simulated desktop and in the simulated capture, a virtual window-resize queue and a fake
// video codec.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/DeviceHubWindowClassifier.h"
#include "control/WindowDiscoveryService.h"
#include "host/HostModelHarness.h"
#include "support/FakeH264Encoder.h"

namespace quillmere::hosttest {

inline constexpr std::int32_t kNotesPID = 100;
inline constexpr std::int32_t kMailPID = 200;
inline constexpr std::uint32_t kDraftWindow = 10;
inline constexpr std::uint32_t kInboxWindow = 20;
inline const Rect kDraftBounds{100, 100, 600, 400};
inline const Rect kInboxBounds{300, 200, 640, 480};

class HostModelStreamTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    h.desktop->addApplication(
        {.processID = kNotesPID, .localizedName = "Notes", .bundleIdentifier = "org.example.Notes"});
    h.desktop->addApplication({.processID = kMailPID, .localizedName = "Mail", .bundleIdentifier = "org.example.Mail"});
    addWindow(kDraftWindow, kNotesPID, "Notes", "Draft", kDraftBounds, true);
    addWindow(kInboxWindow, kMailPID, "Mail", "Inbox", kInboxBounds, true);
    h.onMain([&] {
      auto env = h.environment();
      env.desktop.windowServer = windowServer;
      env.queues.windowResize = resizeQueue;
      env.queues.runAtQuitAndWait = [this](Executor& queue, std::function<void()> work, double seconds) {
        const bool resizes = &queue == resizeQueue.get();
        quitWaits.push_back(seconds);
        if (!(resizes ? resizeAnswersAtQuit : discoveryAnswersAtQuit)) return false;
        if (resizes) syncResizeRuns++;
        work();
        return true;
      };
      env.streamServer.configuration.makeVideoCodec = [] { return std::make_unique<FakeH264Encoder>(); };
      h.model = HostModel::create(std::move(env), true);
    });
  }

  // A window on the desktop (with its accessibility window) and, when asked, in the capture.
  void addWindow(std::uint32_t number, std::int32_t processID, const std::string& owner, const std::string& title,
                 Rect bounds, bool capturable, std::int64_t layer = window_list::normalLayer) {
    h.desktop->addWindow({.number = number,
                          .processID = processID,
                          .ownerName = owner,
                          .title = title,
                          .bounds = bounds,
                          .layer = layer});
    std::vector<SimulatedElement> elements;
    for (std::uint32_t listed : h.desktop->stackingOrder()) {
      if (auto window = h.desktop->window(listed); window && window->processID == processID) {
        elements.push_back(SimulatedElement::windowOf(listed));
      }
    }
    h.desktop->setAccessibleWindows(processID, elements);
    if (capturable) h.captureSource->addWindow({number, bounds});
  }

  std::vector<MirrorWindow> discover() { return discovery.discoverWindows(); }
  // Installs the desktop's windows; the first becomes selected when nothing is.
  void installWindows() {
    h.onMain([&] { h.model->installDiscoveredWindows(discover(), 1); });
  }
  // Selects the window of the process as a launched developer app does.
  void selectProcess(std::int32_t processID) {
    DeveloperActivityEvent event;
    event.id = "launch";
    event.kind = "appLaunched";
    event.pid = processID;
    h.onMain([&] { h.model->handleDeveloperAppLaunched(event); });
  }
  void startStream(bool cellular = false) {
    h.onMain([&] { h.model->startStream(cellular); });
  }
  FakePhone connectPhone() {
    return h.pairAndAuthenticate({"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  }
  LiveStreamStatus status() { return h.model->streamStatus(); }

  // A picture of the window as the capture delivers it.
  static CaptureSample sample(std::int32_t width = 60, std::int32_t height = 40) {
    CaptureSample sample;
    sample.imageBuffer = Image::makeBGRA(width, height,
                                         std::vector<std::uint8_t>(std::size_t(width * height) * 4, 0x80));
    return sample;
  }
  bool deliverFrame() {
    auto stream = h.captureSource->lastStream();
    bool delivered = stream && stream->deliver(sample());
    h.run();
    return delivered;
  }

  std::vector<std::string> logLinesWithTitle(const std::string& title) {
    std::vector<std::string> lines;
    for (auto& line : h.logLines()) {
      if (line.find(" " + title) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  HostModelHarness h;
  std::shared_ptr<MainWatchingWindowServer> windowServer = std::make_shared<MainWatchingWindowServer>(h.desktop,
                                                                                                      h.main);
  std::shared_ptr<Executor> resizeQueue = h.scheduler.makeQueue(queue_labels::windowResize);
  int syncResizeRuns = 0;
  // Whether the quit's waits see their work done in time, and how long each may wait.
  bool discoveryAnswersAtQuit = true;
  bool resizeAnswersAtQuit = true;
  std::vector<double> quitWaits;
  WindowDiscoveryService discovery{*h.desktop, *h.desktop, *h.desktop,
                                   std::make_shared<DeviceHubWindowClassifier>(*h.desktop, h.scheduler.clock()), 4242};
};

}  // namespace quillmere::hosttest
