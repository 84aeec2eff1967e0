// What one client connection may have in calls at once: calls and bytes are counted
// against their bounds, a call that does not fit waits, and the end of a call that
// makes room says once that the waiting frames may go on.
#include "rpc/call_admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using rpc::CallAdmission;

struct Case {
  const char* name;
  std::size_t maxCalls, maxBytes;
  std::vector<std::size_t> admitted;  // calls that fit, in turn
  std::size_t refused;                // the next call, which must wait
};

TEST(CallAdmissionTest, CallsAndBytesAreBounded) {
  const Case cases[] = {
      {"CallsBound", 2, 1000, {10, 10}, 10},
      {"BytesBound", 10, 1000, {600, 400}, 1},
      {"OneCallOfAllTheBytes", 10, 1000, {1000}, 1},
      {"TooLargeBesideAnother", 10, 1000, {10}, 991},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallAdmission admission(c.maxCalls, c.maxBytes);
    std::size_t bytes = 0;
    for (std::size_t b : c.admitted) {
      EXPECT_TRUE(admission.Admit(b));
      bytes += b;
    }
    EXPECT_FALSE(admission.Admit(c.refused));
    EXPECT_EQ(admission.Calls(), c.admitted.size());
    EXPECT_EQ(admission.Bytes(), bytes);
  }
}

TEST(CallAdmissionTest, TheEndThatMakesRoomResumesWaitingFramesOnce) {
  CallAdmission admission(1, 100);
  ASSERT_TRUE(admission.Admit(50));
  ASSERT_FALSE(admission.Admit(50));
  EXPECT_TRUE(admission.Hold(50)) << "no room: the frames wait";
  EXPECT_TRUE(admission.End(50)) << "the waiting frames go on";
  EXPECT_EQ(admission.Calls(), 0u);
  EXPECT_EQ(admission.Bytes(), 0u);
  ASSERT_TRUE(admission.Admit(50));
  EXPECT_FALSE(admission.End(50)) << "nothing waited";
}

TEST(CallAdmissionTest, HoldAfterTheRoomCameGoesOnAtOnce) {
  CallAdmission admission(1, 100);
  ASSERT_TRUE(admission.Admit(50));
  ASSERT_FALSE(admission.Admit(50));
  EXPECT_FALSE(admission.End(50));  // the end comes between the refusal and the hold
  EXPECT_FALSE(admission.Hold(50)) << "the call fits now: admit it again, nobody will resume";
  EXPECT_TRUE(admission.Admit(50));
}

}  // namespace
