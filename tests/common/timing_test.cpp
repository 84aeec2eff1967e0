/*
 * Ms gives 500 ms at scale 1. A ScopedTimeScale divides it: 5 at 100, and 1, never 0, at 1000.
 * Each scope restores the scale it replaced.
 */
#include <gtest/gtest.h>

#include "common/timing.h"

TEST(Timing, ProductionValuesAndScaling) {
  EXPECT_EQ(Ms(timing::kWorkerPass), 500u);
  EXPECT_EQ(Ms(timing::kFinalReleaseWait), 120000u);
  {
    ScopedTimeScale fast(100);
    EXPECT_EQ(Ms(timing::kWorkerPass), 5u);
    EXPECT_EQ(Ms(timing::kReconnectDeadline), 100u);
    {
      ScopedTimeScale faster(1000);
      EXPECT_EQ(Ms(timing::kWorkerPass), 1u) << "a duration never scales to 0";
    }
    EXPECT_EQ(Ms(timing::kWorkerPass), 5u) << "nesting restores the outer scale";
  }
  EXPECT_EQ(Ms(timing::kWorkerPass), 500u);
}
