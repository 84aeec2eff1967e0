// The limit of open descriptors: a soft limit below the hard one is raised to it.
#include "host/descriptor_limit.h"

#include <gtest/gtest.h>

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max < 2) GTEST_SKIP() << "no room below the hard limit";
  rlimit lowered = original;
  lowered.rlim_cur = original.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  EXPECT_EQ(RaiseDescriptorLimit(), original.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  EXPECT_EQ(RaiseDescriptorLimit(), original.rlim_max) << "already at the hard limit";
  ::setrlimit(RLIMIT_NOFILE, &original);
}
