/*
 * Tests the per-call context. CoGetCallContext returns the context installed by the innermost live
 * ScopedCallContext, or null outside any of them, and leaving a nested scope restores the outer
 * one. A CallContext holds a CallerIdentity and a list of file descriptors. TakeDescriptor hands
 * the descriptors out in list order, and any not taken are closed when the context is destroyed.
 * CallerIdentity::InGroup accepts the primary group and each supplementary group.
 */
#include "platform/call_context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// fcntl with F_GETFD returns -1 on a descriptor that is not open, so this tells whether fd is
// still valid.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenDevNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(CallContextTest, ACallerInThisProcessHasNone) { EXPECT_EQ(CoGetCallContext(), nullptr); }

TEST(CallContextTest, TheContextHoldsForItsScopeAndNestingRestoresTheOuterOne) {
  const CallerIdentity outerCaller{7, 100, 1000, 1000, {}};
  const CallerIdentity innerCaller{8, 200, 2000, 2000, {}};
  CallContext outer(outerCaller, {});
  CallContext inner(innerCaller, {});
  {
    ScopedCallContext a(&outer);
    ASSERT_NE(CoGetCallContext(), nullptr);
    EXPECT_EQ(CoGetCallContext()->Caller().connection, 7u);
    {
      ScopedCallContext b(&inner);
      EXPECT_EQ(CoGetCallContext()->Caller().uid, 2000u);
    }
    EXPECT_EQ(CoGetCallContext()->Caller().uid, 1000u);
  }
  EXPECT_EQ(CoGetCallContext(), nullptr);
}

TEST(CallContextTest, DescriptorsAreTakenInOrderAndThoseLeftAreClosed) {
  const int first = OpenDevNull();
  const int second = OpenDevNull();
  const int third = OpenDevNull();
  ASSERT_GE(third, 0);
  const CallerIdentity caller{1, 1, 1, 1, {}};
  {
    CallContext call(caller, {first, second, third});
    EXPECT_EQ(call.TakeDescriptor(), first);
  }
  EXPECT_TRUE(IsOpen(first));  // taken: the taker owns it
  EXPECT_FALSE(IsOpen(second));
  EXPECT_FALSE(IsOpen(third));
  ::close(first);
  CallContext empty(caller, {});
  // A context with no descriptors left returns -1 from TakeDescriptor.
  EXPECT_EQ(empty.TakeDescriptor(), -1);
}

TEST(CallContextTest, GroupMembershipCountsThePrimaryAndEverySupplementaryGroup) {
  const CallerIdentity caller{1, 1, 1, 50, {60, 70}};
  EXPECT_TRUE(caller.InGroup(50));
  EXPECT_TRUE(caller.InGroup(70));
  EXPECT_FALSE(caller.InGroup(80));
}

}  // namespace
