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

struct ReadPacing {
  const char* name;
  int paintsPerInterval;                 // the window is drawn into this many times an interval
  microseconds wakeLate;                 // a read due at a time starts this much after it
  std::vector<microseconds> reportLate;  // by turns, how late a repaint's damage report comes
};

struct PacedReads {
  int paints = 0;
  int reads = 0;
  SteadyClock::duration closest = SteadyClock::duration::max();
  SteadyClock::duration span{};
};

// Reads as the stream's worker makes them, in virtual time: each at the later of the repaint's
// report and the earliest time allowed, taking every repaint made before it.
PacedReads readWindow(const ReadPacing& pacing, int intervals) {
  PacedReads result;
  result.paints = intervals * pacing.paintsPerInterval;
  const SteadyClock::time_point start{};
  auto paintedAt = [&](int paint) { return start + kReadInterval * paint / pacing.paintsPerInterval; };
  std::optional<SteadyClock::time_point> allowed, previous;
  for (int next = 0; next < result.paints;) {
    SteadyClock::time_point at = paintedAt(next) + pacing.reportLate[std::size_t(next) % pacing.reportLate.size()];
    if (allowed) at = std::max(at, *allowed + pacing.wakeLate);
    allowed = nextReadAllowed(allowed, at, kReadInterval);
    if (previous) result.closest = std::min(result.closest, at - *previous);
    previous = at;
    ++result.reads;
    while (next < result.paints && paintedAt(next) <= at) ++next;
  }
  result.span = *previous - start;
  return result;
}

TEST(X11CaptureReadPacingTest, AWindowRepaintedOnceAnIntervalHasEveryPictureReadAndReadsStayAnIntervalApart) {
  const ReadPacing table[] = {
      {"reads on time", 1, microseconds(0), {microseconds(0)}},
      {"every read woken late", 1, microseconds(300), {microseconds(100)}},
      {"reports late by turns", 1, microseconds(150), {microseconds(0), microseconds(3000), microseconds(500)}},
      {"drawn into four times an interval", 4, microseconds(300), {microseconds(200), microseconds(2500)}},
  };
  for (const ReadPacing& pacing : table) {
    SCOPED_TRACE(pacing.name);
    const PacedReads reads = readWindow(pacing, 600);
    if (pacing.paintsPerInterval == 1) {
      EXPECT_EQ(reads.reads, reads.paints);
    }
    EXPECT_GE(reads.closest, kReadInterval * 3 / 4);
    EXPECT_LE(reads.reads, reads.span / kReadInterval + 1);
  }
}

}  // namespace
}  // namespace quillmere::x11capture
