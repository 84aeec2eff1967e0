// The session's worker on its own thread: order of the queue, the synchronising
// command, the stop request, the teardown through the queue and the thread table.
// Tests wait on events and on the fakes' counters, never on the clock.
#include <gtest/gtest.h>

#include <thread>

#include "common/thread_table.h"
#include "common/timing.h"
#include "platform/debug_output.h"
#include "worker_test_harness.h"

using namespace worker_test;

namespace {

bool Listed(HANDLE thread) {
  for (const ThreadTable::Record& record : ThreadTable::Instance().Snapshot())
    if (record.handle == thread) return true;
  return false;
}

// A callback whose Complete holds the worker until the test opens the gate.
class Gate {
 public:
  Gate() : open_(CreateEvent(true, false)) {}
  ~Gate() {
    Open();
    CloseHandle(open_);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  ComPtr<FakeCallback> BlockingCallback() {
    auto callback = MakeComObject<FakeCallback>();
    HANDLE open = open_;
    callback->SetDuringComplete([open] { WaitForSingleObject(open, kFakeWaitMs); });
    return callback;
  }
  void Open() { SetEvent(open_); }

 private:
  HANDLE open_;
};

TEST(WorkerThread, MessagesRunInQueueOrderOnTheWorkerThread) {
  ScopedTimeScale fast(10);  // the session waits for its idle worker to end a pass
  SessionHarness h;
  ASSERT_EQ(h.Session().StartWorker(), 0);
  auto callback = MakeComObject<FakeCallback>();
  ASSERT_EQ(h.Session().InsertMsg(NewSessionMessage(CAS_CONNECT_EVENT)), S_OK);
  ASSERT_EQ(h.Session().InsertMsg(NewSessionMessage(CAS_LINK_UP)), S_OK);
  ASSERT_EQ(h.Session().InsertMsg(ClientMessage(CAS_SENDCMD, callback.Get())), S_OK);

  ASSERT_TRUE(callback->WaitCompletions(1));
  const auto completions = callback->Completions();
  // Served in sSession: the handler itself refused the message, which has no command.
  EXPECT_EQ(completions[0].status, E_INVALIDARG);
  EXPECT_NE(completions[0].thread, std::this_thread::get_id());
  EXPECT_EQ(h.State(), sSession);
}

TEST(WorkerThread, TheSynchronisingCommandIsSignalledOnlyAfterEveryEarlierMessageRan) {
  ScopedTimeScale fast(10);  // the session waits for its idle worker to end a pass
  Gate gate;
  SessionHarness h;
  ASSERT_EQ(h.Session().StartWorker(), 0);
  auto blocking = gate.BlockingCallback();
  HANDLE synched = CreateEvent(false, false);
  auto sync = NewSessionMessage(CAS_SYNCH_COMMAND);
  sync->SetEvent(synched);
  ASSERT_EQ(h.Session().InsertMsg(ClientMessage(CAS_SENDCMD, blocking.Get())), S_OK);  // refused: completes
  ASSERT_EQ(h.Session().InsertMsg(std::move(sync)), S_OK);

  ASSERT_TRUE(blocking->WaitCompletions(1));  // the worker is inside the first message
  EXPECT_EQ(WaitForSingleObject(synched, 0), WAIT_TIMEOUT);
  gate.Open();
  EXPECT_EQ(WaitForSingleObject(synched, kFakeWaitMs), WAIT_OBJECT_0);
  CloseHandle(synched);
}

TEST(WorkerThread, AMessageTakenAfterTheStopRequestIsReleasedUnhandledAndTheWorkerEnds) {
  ScopedTimeScale fast(10);  // the session waits for its idle worker to end a pass
  Gate gate;
  SessionHarness h;
  ASSERT_EQ(h.Session().StartWorker(), 0);
  auto blocking = gate.BlockingCallback();
  auto late = MakeComObject<FakeCallback>();
  auto sink = MakeComObject<FakeEventSink>();
  ASSERT_EQ(h.Session().InsertMsg(ClientMessage(CAS_SENDCMD, blocking.Get())), S_OK);
  ASSERT_TRUE(blocking->WaitCompletions(1));
  ASSERT_EQ(h.Session().InsertMsg(ClientMessage(CAS_SUBSCRIBE, late.Get(), sink.Get())), S_OK);

  h.Worker().RequestStop();
  gate.Open();

  ASSERT_EQ(WaitForSingleObject(h.Worker().Handle(), kFakeWaitMs), WAIT_OBJECT_0);
  EXPECT_EQ(late->Calls().Count(CallbackOp::Complete), 0);
  EXPECT_EQ(late->RefCount(), 1u);
  EXPECT_EQ(sink->RefCount(), 1u);
  EXPECT_EQ(h.Worker().RunPhase(), CThread::kFinished);
}

TEST(WorkerThread, TheWorkerIsListedWhileItRunsAndLeavesTheTableAfterTheTeardown) {
  ScopedTimeScale fast(10);  // the session waits for its idle worker to end a pass
  SessionHarness h;
  ASSERT_EQ(h.Session().StartWorker(), 0);
  HANDLE thread = h.Worker().Handle();
  bool named = false;
  for (const ThreadTable::Record& record : ThreadTable::Instance().Snapshot())
    if (record.handle == thread) named = record.name.View() == u"CreateAsyncSrvThread";
  EXPECT_TRUE(named);

  // The link's disconnect report is already queued behind the teardown.
  ASSERT_EQ(h.Session().InsertMsg(NewSessionMessage(CAS_FINALRELEASE)), S_OK);
  ASSERT_EQ(h.Session().InsertMsg(NewSessionMessage(CAS_ASHLINK_DISCONNECT)), S_OK);

  EXPECT_EQ(WaitForSingleObject(h.ReleaseDone(), kFakeWaitMs), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(thread, kFakeWaitMs), WAIT_OBJECT_0);
  EXPECT_FALSE(Listed(thread));
  EXPECT_EQ(h.Worker().RunPhase(), CThread::kFinished);
}

TEST(WorkerThread, DestroyingTheSessionStopsAnIdleWorkerWithinItsWait) {
  ScopedTimeScale fast(10);
  HANDLE thread = nullptr;
  DebugCapture capture;
  {
    SessionHarness h;
    ASSERT_EQ(h.Session().StartWorker(), 0);
    thread = DuplicateHandle(h.Worker().Handle());
    HANDLE synched = CreateEvent(false, false);
    auto sync = NewSessionMessage(CAS_SYNCH_COMMAND);
    sync->SetEvent(synched);
    ASSERT_EQ(h.Session().InsertMsg(std::move(sync)), S_OK);
    ASSERT_EQ(WaitForSingleObject(synched, kFakeWaitMs), WAIT_OBJECT_0);  // the loop is running
    CloseHandle(synched);
  }
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "the session waited for its worker";
  EXPECT_FALSE(capture.Contains("kill async thread"));
  EXPECT_FALSE(Listed(thread));
  CloseHandle(thread);
}

}  // namespace
