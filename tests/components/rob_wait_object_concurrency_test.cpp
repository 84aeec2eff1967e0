// The wait object under races: the link's answer against the waiter's time-out, and
// against the requester letting go of the wait object. Run under the sanitizers, a
// write into a record the requester has already freed shows up as an error.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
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

// A wait succeeds only once the caller's callback was completed. A completion under
// way when the time runs out is not waited for, so a failed wait may still see the
// caller completed; never twice.
TEST(RobWaitRace, AnswerAgainstTimeOutCompletesTheCallerOnceWheneverTheWaitSucceeds) {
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
    const int completions = caller->Calls().Count(CallbackOp::Complete);
    if (hr == S_OK) {
      EXPECT_EQ(completions, 1) << "round " << round;
    } else {
      EXPECT_LE(completions, 1) << "round " << round;
    }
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

// A caller's callback that stays inside Complete until it is let go; it lets go by
// itself when the test ends, so a failing test leaves no thread stuck.
class HeldCallback : public ComObject<_IRobCallback> {
 public:
  HRESULT Complete(RobCompleteData*) override {
    std::unique_lock<std::mutex> hold(mu_);
    inside_ = true;
    changed_.notify_all();
    changed_.wait(hold, [this] { return released_; });
    return S_OK;
  }
  HRESULT Progress(LONG* pAbort, ULONG, ULONG) override { return S_OK; }
  bool WaitInside() {
    std::unique_lock<std::mutex> hold(mu_);
    return changed_.wait_for(hold, std::chrono::milliseconds(kFakeWaitMs), [this] { return inside_; });
  }
  void LetGo() {
    std::lock_guard<std::mutex> hold(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool inside_ = false;
  bool released_ = false;
};

struct HeldCaller {
  ComPtr<HeldCallback> callback = MakeComObject<HeldCallback>();
  ~HeldCaller() { callback->LetGo(); }
};

// The requester's wait and its release of the wait object are bounded by the wait's
// own time-out, never by how long the caller's callback takes.
TEST(RobWaitRace, ACallerStuckInCompleteNeitherHoldsTheWaitBeyondItsTimeOutNorTheRelease) {
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "wait");
    HeldCaller caller;
    ComPtr<CRobWait> wait = CRobWait::Create();
    RobInParams in{nullptr, caller.callback.Get(), RobCallType::Sync, 50, 0, 0, 0};
    auto record = std::make_unique<RobCompleteData>();
    ASSERT_EQ(wait->Init(&in, record.get()), S_OK);
    ComPtr<_IRobCallback> cb;
    ASSERT_EQ(wait.As(IID__IRobCallback, &cb), S_OK);

    std::thread link([cb] { Answer(cb.Get()); });
    ASSERT_TRUE(caller.callback->WaitInside());
    auto requester = std::async(std::launch::async, [&] {
      if (release) {
        wait.Reset();
        return S_OK;
      }
      return wait->Wait(&in, record.get());
    });
    const bool returned = requester.wait_for(std::chrono::milliseconds(kFakeWaitMs)) == std::future_status::ready;
    caller.callback->LetGo();
    link.join();
    EXPECT_TRUE(returned) << "the requester waited for the caller's callback";
    const HRESULT hr = requester.get();
    if (!release) {
      EXPECT_EQ(hr, ROB_E_WAIT_TIMEOUT);
      // The answer that came too late never reaches the requester's record.
      EXPECT_EQ(record->data.vt, VT_EMPTY);
    }
  }
}

}  // namespace
