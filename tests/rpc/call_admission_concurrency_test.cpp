// A call that ends while the reading side finds no room: whichever order the two
// threads take, the waiting frames go on exactly once, either at once (Hold says so)
// or by the end's resume, never both and never neither.
#include <gtest/gtest.h>

#include <thread>

#include "rpc/call_admission.h"

namespace {

TEST(CallAdmissionConcurrencyTest, ARaceOfHoldAndEndResumesExactlyOnce) {
  for (int round = 0; round < 5000; ++round) {
    rpc::CallAdmission admission(1, 100);
    ASSERT_TRUE(admission.Admit(10));
    bool resumedByEnd = false;
    std::thread ender([&] { resumedByEnd = admission.End(10); });
    const bool goesOnAtOnce = admission.Admit(10) || !admission.Hold(10);
    ender.join();
    ASSERT_NE(goesOnAtOnce, resumedByEnd) << "round " << round;
  }
}

}  // namespace
