#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Clock.h"
#include "base/Executor.h"
#include "base/QueueLabels.h"
#include "base/Result.h"
#include "platform/CaptureSource.h"
#include "protocol/MirrorWindow.h"
#include "video/LiveCaptureFrame.h"
#include "video/LiveCaptureMode.h"
#include "video/SimulatorFrameGate.h"

namespace quillmere {

enum class LiveCaptureError { streamUnavailable, windowUnavailable };

// The user-visible sentence for an error.
std::string localizedDescription(LiveCaptureError error);

// Why start or retarget failed: the service's own error, or the capture backend's passed on as is.
using LiveCaptureFailure = std::variant<LiveCaptureError, CaptureSourceError>;
std::string localizedDescription(const LiveCaptureFailure& failure);

// Captures one window as a stream of LiveCaptureFrames.
//
// All of the service's state lives on its output queue: samples, configuration-update completions,
// the held simulator frame's flush, and the state changes of start, retarget and stop run there,
// so a sample is handled wholly before or wholly after any of them. Start, retarget and stop
// return at once and report through a completion that may run on any thread; the caller awaits
// stop before start.
class LiveWindowCaptureService final : public std::enable_shared_from_this<LiveWindowCaptureService> {
 public:
  static constexpr const char* kQueueLabel = queue_labels::liveCapture;

  using ShouldProcessFrame = std::function<bool()>;
  using FrameHandler = std::function<void(const LiveCaptureFrame&)>;
  using StopHandler = std::function<void(const CaptureSourceError&)>;

  // `outputQueue` is a serial queue for this service alone (a SerialQueue labelled kQueueLabel in
  // the host).
  static std::shared_ptr<LiveWindowCaptureService> create(std::shared_ptr<CaptureSource> source,
                                                          std::shared_ptr<Executor> outputQueue, Clock& clock);
  ~LiveWindowCaptureService();

  LiveWindowCaptureService(const LiveWindowCaptureService&) = delete;
  LiveWindowCaptureService& operator=(const LiveWindowCaptureService&) = delete;

  // Starts capturing the window. `shouldProcessFrame` is asked on the output queue before any work
  // is spent on a sample; `onFrame` gets every finished frame there, in order; `onStop` is told
  // when the stream stops by itself. A failure to start capturing keeps the stream and closures
  // until the next stop. The newest sample `shouldProcessFrame` refused is asked about again every
  // frame interval and built once it is admitted, unless a newer sample came first: a window that
  // changes and then rests always shows its last picture.
  void start(std::uint32_t windowID, LiveCaptureMode mode, bool excludesChildWindows,
             ShouldProcessFrame shouldProcessFrame, FrameHandler onFrame, StopHandler onStop,
             std::function<void(Result<void, LiveCaptureFailure>)> completion);
  // Moves the running stream to another window; gives that window's frame in points.
  void retarget(std::uint32_t windowID, LiveCaptureMode mode, bool excludesChildWindows,
                std::function<void(Result<Rect, LiveCaptureFailure>)> completion);
  // Stops and forgets the stream; never fails. Does nothing on an idle service.
  void stop(std::function<void()> completion);

  // One picture of the window, or nothing (simulator windows always give nothing). The completion
  // may run on any thread.
  static void captureStillFrame(std::shared_ptr<CaptureSource> source, const MirrorWindow& window, LiveCaptureMode mode,
                                bool excludesChildWindows,
                                std::function<void(std::optional<LiveCaptureFrame>)> completion);
  // Whether the list of capturable windows can be read at all.
  static void canReadShareableContent(CaptureSource& source, std::function<void(bool)> completion);

  // The pixel size to capture a window of `points` at `scale` pixels per point: never more than
  // 4,000,000 pixels nor 2560 pixels on the long side, and never scaled up.
  static CaptureSize pixelSize(CaptureSize points, double scale);
  // The stream configuration for that pixel size (at least 320 x 240).
  static CaptureStreamConfiguration makeStreamConfiguration(bool excludesChildWindows, CaptureSize pixelSize);
  // Pixels per point of the first screen holding the centre of `windowFrame`; else the main
  // screen's; 1 without a main screen.
  static double screenScale(const Rect& windowFrame, const std::vector<CaptureScreen>& screens,
                            const std::optional<CaptureScreen>& mainScreen);
  // Only complete and started samples carry a picture worth building; a sample that says nothing
  // about its status is taken.
  static bool isUsableFrame(const std::optional<CaptureFrameInfo>& frameInfo);

 private:
  LiveWindowCaptureService(std::shared_ptr<CaptureSource> source, std::shared_ptr<Executor> outputQueue, Clock& clock);

  void beginStream(const CaptureWindow& window, LiveCaptureMode mode, bool excludesChildWindows,
                   ShouldProcessFrame shouldProcessFrame, FrameHandler onFrame, StopHandler onStop,
                   std::function<void(Result<void, LiveCaptureFailure>)> completion);
  void retargetStream(std::shared_ptr<CaptureStream> stream, std::uint64_t serial, std::uint32_t windowID,
                      LiveCaptureMode mode, bool excludesChildWindows,
                      std::function<void(Result<Rect, LiveCaptureFailure>)> completion);

  void processSample(std::uint64_t serial, CaptureSample sample);
  void buildFrame(const CaptureSample& sample, std::uint64_t takenNanoseconds);
  void holdRefusedSample(CaptureSample sample);
  void scheduleRefusedSampleRetry();
  void retryRefusedSample();
  void dropRefusedSample();
  void updateConfigurationIfNeeded(const std::optional<CaptureFrameInfo>& frameInfo);
  void finishConfigurationUpdate(std::uint64_t generation, CaptureSize requested, bool succeeded);
  void publishSimulatorFrame(LiveCaptureFrame frame, bool larger);
  void flushHeldSimulatorFrame();
  void cancelHeldSimulatorFrameFlush();
  void resetSimulatorState();
  void resetStreamState();
  void deliver(const LiveCaptureFrame& frame);

  const std::shared_ptr<CaptureSource> source_;
  const std::shared_ptr<Executor> outputQueue_;
  Clock& clock_;
  std::atomic<std::uint64_t> lastStreamSerial_{0};

  // Output queue only.
  std::shared_ptr<CaptureStream> stream_;
  // Names the stream in `stream_` (0: none), so samples and stop reports of an earlier stream are
  // told apart from the current one's.
  std::uint64_t streamSerial_ = 0;
  ShouldProcessFrame shouldProcessFrame_;
  FrameHandler frameHandler_;
  StopHandler stopHandler_;
  std::optional<Rect> fallbackScreenFrame_;
  LiveCaptureMode captureMode_ = LiveCaptureMode::window;
  bool excludesChildWindows_ = false;
  double nativeScale_ = 1;
  CaptureSize configuredPixelSize_;
  std::optional<CaptureSize> pendingConfigurationPixelSize_;
  bool isUpdatingConfiguration_ = false;
  // Raised whenever start, retarget or stop replace the configuration, so the completion of an
  // update asked for before then cannot overwrite the newer state.
  std::uint64_t configurationGeneration_ = 0;
  SimulatorFrameGate simulatorGate_;
  std::optional<TaskHandle> heldSimulatorFrameFlush_;
  // The newest sample admission refused, and the pending question whether it may go now. A
  // source that delivers only changed pictures may send nothing more for a long time, so the
  // last change must not be lost to admission.
  std::optional<CaptureSample> refusedSample_;
  std::optional<TaskHandle> refusedSampleRetry_;
};

}  // namespace quillmere
