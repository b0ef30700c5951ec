// The log line of each change of the adaptive stream's settings.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/SystemLog.h"
#include "host/StreamQualityLog.h"

namespace quillmere {
namespace {

using Change = RemoteAdaptiveStreamSettingsChange;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The reason is taken by value and moved on, so a table row can write Change::Congestion{...} or
// Change::Reset{} in place and have it turned into the common Reason type.
Change change(RemoteAdaptiveStreamSettings previous, RemoteAdaptiveStreamSettings current, Change::Reason reason) {
  return Change{previous, current, std::move(reason)};
}

// Bitrate in bits per second, quality and target frame rate, in that order. Each number differs
// from its partner in kAfter, so a mix-up of old and new shows in the text.
const RemoteAdaptiveStreamSettings kBefore{12'000'000, 0.72, 60};
const RemoteAdaptiveStreamSettings kAfter{9'000'000, 0.6, 45};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Each line as "<level> <category> <title>", as the event log begins it.
class RecordingQualityContext final : public StreamQualityLog::Context {
 public:
  // Drops the detail: the tests that go through record() look at titles, while the detail's text
  // is checked through detailText() alone.
  void log(HostLogLevel level, HostLogCategory category, std::string title, std::optional<std::string>) override {
    lines.push_back(fmt::format("{} {} {}", caseName(level), caseName(category), title));
  }
  void capture(const std::string&, const AnalyticsProperties&) override {}

  std::vector<std::string> lines;
};

struct TextCase {
  const char* name;
  Change change;
  std::string text;
};

TEST(StreamQualityLogTest, TheDetailSaysWhatChangedAndWhy) {
  // In Congestion{3, 58.4, 41.0, 0.702} the third value is the sent rate and comes first in the
  // text: 41 fps/58 fps, then 0.702 as 70%. Rates below ten keep one decimal, so 7.5 stays 7.5 and
  // 9.96 becomes 10.0, while 10 is written as 10 and 10.5 as 11. NaN and infinity are written as
  // zero. A reset ends after the settings, with no reason behind them.
  const TextCase cases[] = {
      {"congestion", change(kBefore, kAfter, Change::Congestion{3, 58.4, 41.0, 0.702}),
       "bitrate 12.0 Mbps -> 9.0 Mbps, quality 0.72 -> 0.60, target 60 fps -> 45 fps, 3 send backlog drops, sent 41 "
       "fps/58 fps (70%)"},
      // Which clients were slow goes to the system log, not into the detail.
      {"where and how long", change(kBefore, kAfter, Change::Congestion{3, 58.4, 41.0, 0.702, 1, 40.4, 2}),
       "bitrate 12.0 Mbps -> 9.0 Mbps, quality 0.72 -> 0.60, target 60 fps -> 45 fps, 3 send backlog drops, sent 41 "
       "fps/58 fps (70%)"},
      {"one drop", change(kBefore, kAfter, Change::Congestion{1, 58.4, 41.0, 0.702}),
       "bitrate 12.0 Mbps -> 9.0 Mbps, quality 0.72 -> 0.60, target 60 fps -> 45 fps, 1 send backlog drop, sent 41 "
       "fps/58 fps (70%)"},
      {"no drop", change(kBefore, kAfter, Change::Congestion{0, 58.4, 41.0, 0.702}),
       "bitrate 12.0 Mbps -> 9.0 Mbps, quality 0.72 -> 0.60, target 60 fps -> 45 fps, client send lag, sent 41 fps/58 "
       "fps (70%)"},
      {"recovery", change(kAfter, kBefore, Change::Recovery{30.0, 29.6, 4}),
       "bitrate 9.0 Mbps -> 12.0 Mbps, quality 0.60 -> 0.72, target 45 fps -> 60 fps, 4 clean windows, sent 30 fps/30 "
       "fps"},
      {"rates around ten", change({600'000, 0.3, 7.5}, {600'000, 0.3, 9.96}, Change::Recovery{10, 10.5, 1}),
       "bitrate 0.6 Mbps -> 0.6 Mbps, quality 0.30 -> 0.30, target 7.5 fps -> 10.0 fps, 1 clean windows, sent 11 "
       "fps/10 fps"},
      {"cellular", change(kBefore, {3'000'000, 0.55, 30}, Change::InitialProfile{RemoteNetworkProfile::cellular}),
       "bitrate 12.0 Mbps -> 3.0 Mbps, quality 0.72 -> 0.55, target 60 fps -> 30 fps, Cellular profile"},
      {"not a number", change(kBefore, {9'000'000, 0.6, kNaN}, Change::Congestion{2, kInfinity, kNaN, kNaN}),
       "bitrate 12.0 Mbps -> 9.0 Mbps, quality 0.72 -> 0.60, target 60 fps -> 0.0 fps, 2 send backlog drops, sent 0.0 "
       "fps/0.0 fps (0%)"},
      {"reset", change(kAfter, kBefore, Change::Reset{}),
       "bitrate 9.0 Mbps -> 12.0 Mbps, quality 0.60 -> 0.72, target 45 fps -> 60 fps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StreamQualityLog::detailText(c.change), c.text);
  }
}

TEST(StreamQualityLogTest, EachReasonHasItsTitleAndAResetWritesNothing) {
  RecordingQualityContext context;
  StreamQualityLog log(context);
  log.record(change(kBefore, kAfter, Change::Congestion{3, 58.4, 41.0, 0.702}));
  log.record(change(kAfter, kBefore, Change::Recovery{30.0, 29.6, 4}));
  // The settings rise here just as in the recovery above, yet the title differs: it follows from
  // the reason and not from the direction of the numbers.
  log.record(change(kAfter, kBefore, Change::InitialProfile{RemoteNetworkProfile::standard}));
  // ElementsAre wants exactly three lines for the four calls, so a line written for the reset
  // would fail the match.
  log.record(change(kAfter, kBefore, Change::Reset{}));
  EXPECT_THAT(context.lines,
              ElementsAre("info performance Stream quality reduced", "info performance Stream quality increased",
                          "info performance Stream quality selected"));
}

TEST(StreamQualityLogTest, TheSlowClientsOfAStepDownGoToTheSystemLog) {
  std::vector<std::string> systemLines;
  // This sink writes to a local vector by reference, so the earlier sink has to be put back before
  // the vector goes out of scope. Each view is copied into a string of its own.
  const SystemLogSink previous = setSystemLogSink([&](std::string_view line) { systemLines.emplace_back(line); });
  RecordingQualityContext context;
  StreamQualityLog log(context);
  // The last three values are the slow clients, the longest send in milliseconds and the ready
  // clients: 1, 40.4 and 2 give congestedClients=1, longestSendMs=40 and readyClients=2.
  log.record(change(kBefore, kAfter, Change::Congestion{3, 58.4, 41.0, 0.702, 1, 40.4, 2}));
  // A step down that no client's send explains has nothing to add.
  log.record(change(kBefore, kAfter, Change::Congestion{0, 58.4, 41.0, 0.702}));
  log.record(change(kAfter, kBefore, Change::Recovery{30.0, 29.6, 4}));
  setSystemLogSink(previous);
  EXPECT_THAT(systemLines,
              ElementsAre("QuillmereStream host reduced quality congestedClients=1 readyClients=2 longestSendMs=40"));
}

}  // namespace
}  // namespace quillmere
