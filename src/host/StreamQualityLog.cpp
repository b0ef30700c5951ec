// The event-log line for each change of the adaptive stream's settings.

#include "host/StreamQualityLog.h"

#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "base/SystemLog.h"

namespace quillmere {

namespace {

// Rates from 10 up in whole frames, below that with one decimal. A rate that is not a number has
// no meaningful text and reads as none.
std::string rateText(double framesPerSecond) {
  if (!std::isfinite(framesPerSecond)) return "0.0 fps";
  if (framesPerSecond >= 10) return fmt::format("{:.0f} fps", std::round(framesPerSecond));
  return fmt::format("{:.1f} fps", framesPerSecond);
}

std::string percentText(double ratio) {
  if (!std::isfinite(ratio)) return "0%";
  // Adding 0 turns a rounded -0 into 0.
  return fmt::format("{:.0f}%", std::round(ratio * 100) + 0.0);
}

std::string megabits(std::int64_t bitsPerSecond) {
  return fmt::format("{:.1f} Mbps", static_cast<double>(bitsPerSecond) / 1'000'000);
}

}  // namespace

std::string StreamQualityLog::detailText(const RemoteAdaptiveStreamSettingsChange& change) {
  using Change = RemoteAdaptiveStreamSettingsChange;
  const auto& previous = change.previous;
  const auto& current = change.current;
  std::string text = fmt::format("bitrate {} -> {}, quality {:.2f} -> {:.2f}, target {} -> {}",
                                 megabits(previous.bitRate), megabits(current.bitRate), previous.quality,
                                 current.quality, rateText(previous.frameRate), rateText(current.frameRate));
  if (const auto* profile = std::get_if<Change::InitialProfile>(&change.reason)) {
    text += profile->profile == RemoteNetworkProfile::cellular ? ", Cellular profile" : ", Standard profile";
  } else if (const auto* congestion = std::get_if<Change::Congestion>(&change.reason)) {
    if (congestion->droppedFrames > 0) {
      text += fmt::format(", {} send backlog drop{}", congestion->droppedFrames,
                          congestion->droppedFrames == 1 ? "" : "s");
    } else {
      text += ", client send lag";
    }
    text += fmt::format(", sent {}/{} ({})", rateText(congestion->sentFPS), rateText(congestion->encodedFPS),
                        percentText(congestion->sendRatio));
  } else if (const auto* recovery = std::get_if<Change::Recovery>(&change.reason)) {
    text += fmt::format(", {} clean windows, sent {}/{}", recovery->cleanWindows, rateText(recovery->sentFPS),
                        rateText(recovery->encodedFPS));
  }
  return text;
}

void StreamQualityLog::record(const RemoteAdaptiveStreamSettingsChange& change) {
  using Change = RemoteAdaptiveStreamSettingsChange;
  const char* title = nullptr;
  if (std::holds_alternative<Change::InitialProfile>(change.reason)) {
    title = "Stream quality selected";
  } else if (std::holds_alternative<Change::Congestion>(change.reason)) {
    title = "Stream quality reduced";
  } else if (std::holds_alternative<Change::Recovery>(change.reason)) {
    title = "Stream quality increased";
  } else {
    return;
  }
  context_.log(HostLogLevel::info, HostLogCategory::performance, title, detailText(change));
  // Which clients fell behind, and how far, is for whoever reads the system log; the event log's
  // detail keeps its fixed wording.
  const auto* congestion = std::get_if<Change::Congestion>(&change.reason);
  if (congestion && congestion->congestedConnections > 0) {
    systemLog(
        fmt::format("QuillmereStream host reduced quality congestedClients={} readyClients={} longestSendMs={:.0f}",
                    congestion->congestedConnections, congestion->readyConnections,
                    congestion->longestSendMilliseconds));
  }
}

}  // namespace quillmere
