// The counts that a status reader takes from the event side of a session while its
// owners are busy: the connection-state list while it calls a client, and the data
// handler while a subscription holds its lock inside the client's completion. The
// reader must answer at once with the figures as they stand, never wait for the call.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "data_handler_harness.h"
#include "eventdb/subscribers_ctrl_event.h"
#include "platform/event.h"

using namespace eventdb_test;

namespace {

// A manual-reset gate that a client call waits on until the test opens it, opened
// at the latest when the gate goes.
class Gate {
 public:
  Gate() : event_(CreateEvent(true, false), CloseHandle) {}
  ~Gate() { Open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void Open() { SetEvent(event_.get()); }
  // For a client call: waits until the gate opens (bounded, so that a failing test
  // ends).
  std::function<void()> Waiter() const {
    std::shared_ptr<KernelObject> event = event_;
    return [event] { WaitForSingleObject(event.get(), kFakeWaitMs); };
  }

 private:
  std::shared_ptr<KernelObject> event_;
};

// Runs `read` on a thread of its own; true when it answered within half the time the
// gated client call waits, i.e. while that call was still in progress.
template <class Read>
bool AnswersWhileGated(Read read) {
  auto answer = std::async(std::launch::async, read);
  return answer.wait_for(std::chrono::milliseconds(kFakeWaitMs / 2)) == std::future_status::ready;
}

TEST(StatusCountsConcurrency, ConnectionStateCountAnswersWhileAClientIsCalled) {
  CSubscribersCtrlEvent list;
  Gate gate;
  auto blocking = MakeComObject<FakeEventSink>();
  auto other = MakeComObject<FakeEventSink>();
  blocking->SetDuringOnChange(gate.Waiter());
  RobEventParams first{nullptr, blocking->Unknown(), 0, 0, 1, RobContainData::Data};
  RobEventParams second{nullptr, other->Unknown(), 0, 0, 2, RobContainData::Data};
  ASSERT_TRUE(list.Add(&first, 1));
  ASSERT_TRUE(list.Add(&second, 2));

  std::thread notifier([&list] { list.InvokeAll(0, nullptr); });
  ASSERT_TRUE(blocking->WaitEvents(1));
  size_t counted = 0;
  const bool answered = AnswersWhileGated([&list, &counted] { counted = list.Count(); });
  gate.Open();
  notifier.join();
  EXPECT_TRUE(answered) << "Count waited for the client's OnChange";
  EXPECT_EQ(counted, 2u);
}

TEST_F(DataHandlerTest, CountsAnswerWhileASubscriptionCallsItsClientUnderTheLock) {
  Gate gate;
  auto callback = MakeComObject<FakeCallback>();
  auto sink = MakeComObject<FakeEventSink>();
  callback->SetDuringComplete(gate.Waiter());

  std::thread worker([&] { EXPECT_EQ(Subscribe(callback.Get(), sink.Get(), u"/c/a", 1, SubscribeAnswer(7)), S_OK); });
  ASSERT_TRUE(callback->WaitCompletions(1));
  size_t items = 0;
  size_t subscriptions = 0;
  const bool answered = AnswersWhileGated([&] {
    items = handler_->ItemCount();
    subscriptions = handler_->SubscriptionCount();
  });
  gate.Open();
  worker.join();
  EXPECT_TRUE(answered) << "the counts waited for the data handler's lock";
  EXPECT_EQ(items, 1u);
  EXPECT_EQ(subscriptions, 1u);
}

}  // namespace
