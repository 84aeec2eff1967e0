// The wait object under races: the link's answer against the waiter's time-out, and
// against the requester letting go of the wait object. Run under the sanitizers, a
// write into a record the requester has already freed shows up as an error.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "components/rob_wait_object.h"
#include "fakes/com_object.h"
#include "fakes/fake_client.h"
#include "fakes/fake_text.h"

namespace {

constexpr int kRounds = 200;

HRESULT Answer(_IRobCallback* cb) {
  BstrVariant data(u"answer");
  RobCompleteData answer{S_OK, data.Get(), 0, 1};
  return cb->Complete(&answer);
}

TEST(RobWaitRace, AnswerAgainstTimeOutCompletesTheCallerExactlyWhenTheWaitSucceeds) {
  int succeeded = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto caller = MakeComObject<FakeCallback>();
    ComPtr<CRobWait> wait = CRobWait::Create();
    RobInParams in{nullptr, caller.Get(), RobCallType::Sync, 1, 0, 0, 0};
    auto record = std::make_unique<RobCompleteData>();
    ASSERT_EQ(wait->Init(&in, record.get()), S_OK);
    ComPtr<_IRobCallback> cb;
    ASSERT_EQ(wait.As(IID__IRobCallback, &cb), S_OK);

    std::thread link([cb] { Answer(cb.Get()); });
    const HRESULT hr = wait->Wait(&in, record.get());
    if (hr == S_OK) {
      ++succeeded;
      EXPECT_EQ(BstrText(record->data.bstrVal), u"answer");
      VariantClear(&record->data);
    } else {
      EXPECT_EQ(hr, ROB_E_WAIT_TIMEOUT);
    }
    // The requester is done with both as soon as Wait returns.
    record.reset();
    wait.Reset();
    link.join();
    EXPECT_EQ(caller->Calls().Count(CallbackOp::Complete), hr == S_OK ? 1 : 0) << "round " << round;
  }
  RecordProperty("succeeded", succeeded);
}

TEST(RobWaitRace, AnswerAgainstReleaseNeverWritesTheFreedRecord) {
  for (int round = 0; round < kRounds; ++round) {
    auto caller = MakeComObject<FakeCallback>();
    ComPtr<CRobWait> wait = CRobWait::Create();
    RobInParams in{nullptr, caller.Get(), RobCallType::Async, 1000, 0, 0, 0};
    auto record = std::make_unique<RobCompleteData>();
    ASSERT_EQ(wait->Init(&in, record.get()), S_OK);
    ComPtr<_IRobCallback> cb;
    ASSERT_EQ(wait.As(IID__IRobCallback, &cb), S_OK);

    std::thread link([cb] { EXPECT_EQ(Answer(cb.Get()), S_OK); });
    wait.Reset();  // waits for a completion under way, then lets go of the record
    VariantClear(&record->data);
    record.reset();
    link.join();
    EXPECT_EQ(caller->Calls().Count(CallbackOp::Complete), 1) << "round " << round;
  }
}

}  // namespace
