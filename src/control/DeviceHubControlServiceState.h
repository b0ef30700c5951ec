#pragma once

// Inside DeviceHubControlService: the state its queued work shares and holds weakly.

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "control/DeviceHubControlService.h"

namespace quillmere {

struct DeviceHubControlService::State {
  struct SidebarEntry {
    // Steady seconds; minus infinity for an entry a selection marked to be read again.
    double readAt = 0;
    std::vector<RemoteHubDevice> devices;
  };
  using Digest = std::array<std::uint8_t, 32>;

  State(AccessibilityTree& accessibility, std::shared_ptr<CaptureSource> capture,
        std::shared_ptr<ProcessRunner> processRunner, Executors executors, const Clock& clock);

  // Nothing unless trusted and the application has an accessibility window at the window's frame.
  std::optional<AXElement> trustedWindow(const MirrorWindow& window);
  std::optional<Bytes> imageGlyph(const AXElement& button);
  static void captureWindowPicture(const std::shared_ptr<CaptureSource>& capture, std::uint32_t windowNumber,
                                   std::function<void(std::optional<WindowPicture>)> completion);

  AccessibilityTree& accessibility;
  const std::shared_ptr<CaptureSource> capture;
  const Executors executors;
  const Clock& clock;
  SimulatorCatalog catalog;
  // False once the service is destroyed: work still queued then does nothing.
  std::atomic<bool> alive{true};

  mutable std::mutex sidebarLock;
  std::map<std::uint32_t, SidebarEntry> sidebarDevices;
  std::set<std::uint32_t> sidebarReadsInFlight;
  std::function<void()> onDevicesChange;

  // Never held together with sidebarLock.
  mutable std::mutex glyphCacheLock;
  // By the SHA-256 of the source image's bytes: a weaker key could show one button's picture on
  // another.
  std::map<Digest, Bytes> glyphCache;
  std::atomic<std::uint64_t> imageGlyphRenders{0};
};

}  // namespace quillmere
