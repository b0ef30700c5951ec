#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/linux/X11CaptureStream.h"

namespace quillmere::x11capture {
namespace {

using std::chrono::microseconds;

const SteadyClock::duration kReadInterval = std::chrono::duration_cast<SteadyClock::duration>(
    std::chrono::duration<double>(1.0 / 60));

struct Pacing {
  const char* name;
  int paintsPerInterval;                 // the window is drawn into this many times an interval
  std::vector<microseconds> wakeLate;    // by turns, how long after it is due a read starts
  std::vector<microseconds> reportLate;  // by turns, how late a repaint's damage report comes
};

struct PacedReads {
  int paints = 0;
  int reads = 0;
  SteadyClock::duration closest = SteadyClock::duration::max();
  SteadyClock::duration span{};
};

// Reads as the stream's worker makes them, in virtual time: each due at the later of the
// repaint's report and the earliest time the pacing allows, taking every repaint made before it.
PacedReads readWindow(const Pacing& pacing, int intervals) {
  PacedReads result;
  result.paints = intervals * pacing.paintsPerInterval;
  const SteadyClock::time_point start{};
  auto paintedAt = [&](int paint) { return start + kReadInterval * paint / pacing.paintsPerInterval; };
  ReadPacing reads;
  std::optional<SteadyClock::time_point> previous;
  for (int next = 0; next < result.paints;) {
    SteadyClock::time_point at = paintedAt(next) + pacing.reportLate[std::size_t(next) % pacing.reportLate.size()];
    at = std::max(at, reads.earliest(true, kReadInterval));
    at += pacing.wakeLate[std::size_t(result.reads) % pacing.wakeLate.size()];
    reads.read(at, kReadInterval);
    if (previous) result.closest = std::min(result.closest, at - *previous);
    previous = at;
    ++result.reads;
    while (next < result.paints && paintedAt(next) <= at) ++next;
  }
  result.span = *previous - start;
  return result;
}

TEST(X11CaptureReadPacingTest, AWindowRepaintedOnceAnIntervalHasEveryPictureReadAndReadsStayAnIntervalApart) {
  const std::vector<microseconds> onTime{microseconds(0)};
  const Pacing table[] = {
      {"reads on time", 1, onTime, onTime},
      {"every read woken late", 1, {microseconds(300)}, {microseconds(100)}},
      {"reports late by turns", 1, {microseconds(150)}, {microseconds(0), microseconds(3000), microseconds(500)}},
      {"drawn into four times an interval", 4, {microseconds(300)}, {microseconds(200), microseconds(2500)}},
      // A busy machine wakes a read late now and then: the reads after it catch up with the
      // repaints, instead of following later and later until two repaints fall into one read.
      {"every other read woken 5 ms late", 1, {microseconds(0), microseconds(5000)}, onTime},
      {"one read in seven woken 6 ms late",
       1,
       {microseconds(100), microseconds(100), microseconds(100), microseconds(100), microseconds(100),
        microseconds(100), microseconds(6000)},
       onTime},
      {"one read in ten woken 12 ms late",
       1,
       {microseconds(100), microseconds(100), microseconds(100), microseconds(100), microseconds(100),
        microseconds(100), microseconds(100), microseconds(100), microseconds(100), microseconds(12000)},
       onTime},
  };
  for (const Pacing& pacing : table) {
    SCOPED_TRACE(pacing.name);
    const PacedReads reads = readWindow(pacing, 600);
    if (pacing.paintsPerInterval == 1) {
      EXPECT_EQ(reads.reads, reads.paints);
    }
    EXPECT_GE(reads.closest, kReadInterval * 3 / 4);
    // At most one read an interval on average, and the one a late read lets come sooner.
    EXPECT_LE(reads.reads, reads.span / kReadInterval + 2);
  }
}

TEST(X11CaptureReadPacingTest, ReadsForEventsMayComeSoonerThanAnIntervalOnlyOnCredit) {
  // An interval that divides evenly, so that the gaps compare exactly.
  const SteadyClock::duration interval = std::chrono::milliseconds(16);
  const SteadyClock::duration most = std::chrono::milliseconds(12);
  const SteadyClock::time_point start{std::chrono::seconds(5)};
  ReadPacing pacing;
  EXPECT_LE(pacing.earliest(false, interval), start);
  pacing.read(start, interval);
  EXPECT_EQ(pacing.earliest(false, interval), start + interval);

  // A window repainted faster than the stream's rate, each read as soon as allowed: three quarters
  // of an interval apart until the one read of credit is spent, then an interval apart.
  std::vector<SteadyClock::duration> gaps;
  SteadyClock::time_point last = start;
  for (int read = 0; read < 7; ++read) {
    const SteadyClock::time_point at = pacing.earliest(true, interval);
    EXPECT_EQ(pacing.earliest(false, interval), std::max(at, last + interval));
    gaps.push_back(at - last);
    pacing.read(at, interval);
    last = at;
  }
  const std::vector<SteadyClock::duration> expected{most, most, most, most, interval, interval, interval};
  EXPECT_EQ(gaps, expected);

  pacing.restart();
  EXPECT_LE(pacing.earliest(true, interval), start);
}

}  // namespace
}  // namespace quillmere::x11capture
