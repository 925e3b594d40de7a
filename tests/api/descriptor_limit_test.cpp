// The open-file limit is raised to the hard limit, and the connection cap
// leaves room for the rest of the process.

#include "api/descriptor_limit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace auralith {
namespace {

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) GTEST_SKIP() << "odd hard limit";
  rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raise_descriptor_limit(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(DescriptorLimit, CapLeavesAReserveWithinBounds) {
  EXPECT_EQ(connection_cap(1024), 960u);
  EXPECT_EQ(connection_cap(100), 36u);
  EXPECT_EQ(connection_cap(20), 8u);
  EXPECT_EQ(connection_cap(1 << 20), 4096u);
  EXPECT_EQ(connection_cap(UINT64_MAX), 4096u);
}

}  // namespace
}  // namespace auralith
