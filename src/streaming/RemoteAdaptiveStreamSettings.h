#pragma once

#include <cstdint>
#include <variant>

#include "protocol/RemoteControlValues.h"

namespace quillmere {

// The stream's current encoder targets. These stay inside the host: the server reports a change
// to the coordinator, which shows and logs it.
struct RemoteAdaptiveStreamSettings {
  std::int64_t bitRate = 12'000'000;  // bits per second
  double quality = 0.72;              // 0 to 1
  double frameRate = 60;              // frames per second

  bool operator==(const RemoteAdaptiveStreamSettings&) const = default;
};

struct RemoteAdaptiveStreamSettingsChange {
  struct InitialProfile {
    RemoteNetworkProfile profile = RemoteNetworkProfile::standard;
    bool operator==(const InitialProfile&) const = default;
  };
  struct Congestion {
    std::int64_t droppedFrames = 0;
    double encodedFPS = 0;
    double sentFPS = 0;
    double sendRatio = 0;
    // Why, for the log and the benchmarks: the connections at which a frame met a waiting one, the
    // longest a send of theirs had then been under way (a phone that keeps up takes each frame
    // within a frame interval), and the connections ready for video when the window closed.
    std::int64_t congestedConnections = 0;
    double longestSendMilliseconds = 0;
    std::int64_t readyConnections = 0;
    bool operator==(const Congestion&) const = default;
  };
  struct Recovery {
    double encodedFPS = 0;
    double sentFPS = 0;
    std::int64_t cleanWindows = 0;
    bool operator==(const Recovery&) const = default;
  };
  struct Reset {
    bool operator==(const Reset&) const = default;
  };
  using Reason = std::variant<InitialProfile, Congestion, Recovery, Reset>;

  RemoteAdaptiveStreamSettings previous;
  RemoteAdaptiveStreamSettings current;
  Reason reason = Reset{};

  bool operator==(const RemoteAdaptiveStreamSettingsChange&) const = default;
};

}  // namespace quillmere
