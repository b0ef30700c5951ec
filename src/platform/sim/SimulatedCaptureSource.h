#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/CaptureSource.h"

namespace quillmere {

class SimulatedCaptureSource;

// A stream of the simulated capture source. Tests hand it the samples it delivers and read back
// what was asked of it.
class SimulatedCaptureStream final : public CaptureStream {
 public:
  Result<void, CaptureSourceError> addOutput(std::shared_ptr<Executor> queue, SampleHandler handler) override;
  Result<void, CaptureSourceError> removeOutput() override;
  void startCapture(Completion completion) override;
  void stopCapture(Completion completion) override;
  void updateContentFilter(CaptureContentFilter filter, Completion completion) override;
  void updateConfiguration(CaptureStreamConfiguration configuration, Completion completion) override;

  // Posts the sample to the output queue, as a running stream does with each new picture. False
  // (and nothing posted) when the stream is not capturing, has no output, or already has as many
  // samples waiting as its queue depth allows.
  bool deliver(CaptureSample sample);
  // Reports that the stream stopped by itself; only the first report reaches the stop callback.
  void stopWithError(CaptureSourceError error);
  // Completes the oldest held configuration update: applied without an error, refused with one.
  // False when none is held.
  bool completeHeldConfigurationUpdate(std::optional<CaptureSourceError> error = std::nullopt);

  CaptureContentFilter filter() const;
  // The configuration in force: the one the stream was made with or the last update applied.
  CaptureStreamConfiguration configuration() const;
  // Every configuration an update asked for, applied or not, in order.
  std::vector<CaptureStreamConfiguration> requestedConfigurations() const;
  std::size_t heldConfigurationUpdateCount() const;
  bool isCapturing() const;
  bool hasOutput() const;
  std::size_t samplesWaiting() const;
  int startCount() const;
  int stopCount() const;

 private:
  friend class SimulatedCaptureSource;
  struct HeldUpdate {
    CaptureStreamConfiguration configuration;
    Completion completion;
  };

  SimulatedCaptureStream(SimulatedCaptureSource& source, CaptureContentFilter filter,
                         CaptureStreamConfiguration configuration, CaptureSource::StopHandler didStopWithError);

  SimulatedCaptureSource& source_;
  mutable std::mutex mutex_;
  CaptureContentFilter filter_;
  CaptureStreamConfiguration configuration_;
  std::vector<CaptureStreamConfiguration> requestedConfigurations_;
  std::deque<HeldUpdate> heldUpdates_;
  CaptureSource::StopHandler didStopWithError_;
  std::shared_ptr<Executor> queue_;
  SampleHandler handler_;
  // Shared with the posted samples, which may outlive the stream.
  std::shared_ptr<std::atomic<std::size_t>> waiting_ = std::make_shared<std::atomic<std::size_t>>(0);
  bool capturing_ = false;
  int startCount_ = 0;
  int stopCount_ = 0;
};

// A deterministic stand-in for the machine's window capture: scripted windows, screens and
// screenshots, and scripted failures. Completions run at once, on the calling thread, except
// configuration updates the script holds back.
class SimulatedCaptureSource final : public CaptureSource {
 public:
  enum class ConfigurationUpdates { apply, fail, hold };

  // Adds or replaces a window. The filter's content rectangle is the window's size at the origin
  // unless one is given; an empty one makes callers fall back to the window's frame.
  void addWindow(CaptureWindow window, std::optional<Rect> contentRect = std::nullopt, double pointPixelScale = 1);
  void removeWindow(std::uint32_t windowID);
  void setWindowFrame(std::uint32_t windowID, Rect frame);
  void setScreens(std::vector<CaptureScreen> screens, std::optional<CaptureScreen> mainScreen);
  // The picture captureImage gives for a window; without one it fails.
  void setScreenshot(std::uint32_t windowID, Image image);

  // While set, reading the window list fails with this error.
  void setShareableWindowsError(std::optional<CaptureSourceError> error);
  // The next addOutput, startCapture, stopCapture or content-filter update (of any stream) fails.
  void failNextAddOutput(CaptureSourceError error);
  void failNextStartCapture(CaptureSourceError error);
  void failNextStopCapture(CaptureSourceError error);
  void failNextContentFilterUpdate(CaptureSourceError error);
  // What configuration updates do from now on; `fail` refuses them with `error`.
  void setConfigurationUpdates(ConfigurationUpdates mode, CaptureSourceError error = {});

  // Streams made so far, oldest first.
  std::vector<std::shared_ptr<SimulatedCaptureStream>> streams() const;
  std::shared_ptr<SimulatedCaptureStream> lastStream() const;
  int shareableWindowsCount() const;
  // The filter and configuration of the last screenshot asked for.
  std::optional<std::pair<CaptureContentFilter, CaptureStreamConfiguration>> lastScreenshotRequest() const;

  void shareableWindows(
      std::function<void(Result<std::vector<CaptureWindow>, CaptureSourceError>)> completion) override;
  std::vector<CaptureScreen> screens() override;
  std::optional<CaptureScreen> mainScreen() override;
  CaptureContentFilter makeWindowFilter(const CaptureWindow& window) override;
  std::shared_ptr<CaptureStream> makeStream(const CaptureContentFilter& filter,
                                            const CaptureStreamConfiguration& configuration,
                                            StopHandler didStopWithError) override;
  void captureImage(const CaptureContentFilter& filter, const CaptureStreamConfiguration& configuration,
                    std::function<void(Result<Image, CaptureSourceError>)> completion) override;

 private:
  friend class SimulatedCaptureStream;
  struct Window {
    CaptureWindow window;
    std::optional<Rect> contentRect;
    double pointPixelScale = 1;
  };

  std::optional<CaptureSourceError> takeFailure(std::optional<CaptureSourceError>& slot);

  mutable std::mutex mutex_;
  std::vector<Window> windows_;
  std::vector<CaptureScreen> screens_;
  std::optional<CaptureScreen> mainScreen_;
  std::map<std::uint32_t, Image> screenshots_;
  std::optional<CaptureSourceError> shareableWindowsError_;
  std::optional<CaptureSourceError> addOutputFailure_;
  std::optional<CaptureSourceError> startCaptureFailure_;
  std::optional<CaptureSourceError> stopCaptureFailure_;
  std::optional<CaptureSourceError> contentFilterFailure_;
  ConfigurationUpdates configurationUpdates_ = ConfigurationUpdates::apply;
  CaptureSourceError configurationUpdateError_;
  std::vector<std::shared_ptr<SimulatedCaptureStream>> streams_;
  int shareableWindowsCount_ = 0;
  std::optional<std::pair<CaptureContentFilter, CaptureStreamConfiguration>> lastScreenshotRequest_;
};

}  // namespace quillmere
