/*
 * Checks that raising the process's limit on open files lifts the soft limit to the hard one,
 * returns the new value and leaves the hard limit as it was.
 */
#include "streaming/DescriptorLimit.h"

#include <sys/resource.h>

#include <vector>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(DescriptorLimitTest, TheSoftLimitRisesToTheHardLimit) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // The first pass sets a soft limit of 64, which setrlimit accepts only if the hard limit is no
  // lower.
  if (original.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves nothing to raise";

  // From a low soft limit, and from one already at the hard limit.
  for (rlim_t soft : std::vector<rlim_t>{64, original.rlim_max}) {
    SCOPED_TRACE(soft);
    rlimit start = original;
    start.rlim_cur = soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0);
    const std::uint64_t reported = raiseDescriptorLimit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::setrlimit(RLIMIT_NOFILE, &original);
    EXPECT_EQ(now.rlim_cur, original.rlim_max);
    EXPECT_EQ(now.rlim_max, original.rlim_max);
    EXPECT_EQ(reported, static_cast<std::uint64_t>(original.rlim_max));
  }
}

}  // namespace
}  // namespace quillmere
