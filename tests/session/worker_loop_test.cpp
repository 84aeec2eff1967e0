// The session's command queue and the worker loop around it: queue limits, what
// becomes of messages that are never handled, the stop rules of the loop, and the
// worker-side teardown. The loop runs on the test's own thread (Run is called
// directly), so every outcome is decided before the test looks.
#include <gtest/gtest.h>

#include "common/timing.h"
#include "platform/debug_output.h"
#include "session/ashlink_monitor.h"
#include "worker_test_harness.h"

using namespace worker_test;

namespace {

TEST(WorkerQueue, TheQueueTakesOneMessageMoreThanItsCapacityAndRefusesTheNext) {
  SessionHarness h;
  for (int i = 0; i < 2001; ++i) ASSERT_EQ(h.Session().InsertMsg(NewSessionMessage(CAS_SYNCH_COMMAND)), S_OK) << i;

  EXPECT_EQ(h.Session().InsertMsg(NewSessionMessage(CAS_SYNCH_COMMAND)), E_FAIL);
  // A refused raw message stays with its producer, references and all.
  auto callback = MakeComObject<FakeCallback>();
  CommandMessage* refused = ClientMessage(CAS_SENDCMD, callback.Get()).release();
  EXPECT_EQ(h.Session().InsertMsg(refused), E_FAIL);
  EXPECT_EQ(callback->RefCount(), 2u);
  EXPECT_EQ(refused->inParams.pCallback, static_cast<_IRobCallback*>(callback.Get()));
  DiscardMessage(refused);
  EXPECT_EQ(callback->RefCount(), 1u);
}

TEST(WorkerQueue, MessagesStillQueuedWhenTheSessionGoesGiveBackTheirReferences) {
  auto callback = MakeComObject<FakeCallback>();
  auto sink = MakeComObject<FakeEventSink>();
  {
    SessionHarness h;
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(h.Session().InsertMsg(ClientMessage(CAS_SUBSCRIBE, callback.Get(), sink.Get())), S_OK);
    EXPECT_EQ(callback->RefCount(), 4u);
  }
  EXPECT_EQ(callback->RefCount(), 1u);
  EXPECT_EQ(sink->RefCount(), 1u);
  EXPECT_EQ(callback->Calls().Count(CallbackOp::Complete), 0) << "never handled, so never completed";
}

TEST(WorkerLoop, StopWhenIdleRunsWhatIsQueuedInOrderThenEnds) {
  ScopedTimeScale fast(100);
  SessionHarness h;
  HANDLE event = CreateEvent(false, false);
  auto sync = NewSessionMessage(CAS_SYNCH_COMMAND);
  sync->SetEvent(event);
  ASSERT_EQ(h.Session().InsertMsg(NewSessionMessage(CAS_CONNECT_EVENT)), S_OK);
  ASSERT_EQ(h.Session().InsertMsg(std::move(sync)), S_OK);

  h.Worker().Run(true);

  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(h.State(), sConnect) << "the worker started in sInit and then applied eConnect";
  EXPECT_EQ(h.Worker().RunPhase(), CThread::kFinished);
  CloseHandle(event);
}

TEST(WorkerLoop, AMessageTakenAfterTheStopRequestIsReleasedWithoutItsHandler) {
  ScopedTimeScale fast(100);
  SessionHarness h;
  auto callback = MakeComObject<FakeCallback>();
  auto sink = MakeComObject<FakeEventSink>();
  HANDLE event = CreateEvent(false, false);
  auto sync = NewSessionMessage(CAS_SYNCH_COMMAND);
  sync->SetEvent(event);
  ASSERT_EQ(h.Session().InsertMsg(ClientMessage(CAS_SUBSCRIBE, callback.Get(), sink.Get())), S_OK);
  ASSERT_EQ(h.Session().InsertMsg(std::move(sync)), S_OK);

  h.Worker().RequestStop();
  h.Worker().Run(false);

  EXPECT_EQ(callback->Calls().Count(CallbackOp::Complete), 0);
  EXPECT_EQ(callback->RefCount(), 1u);
  EXPECT_EQ(sink->RefCount(), 1u);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the loop ended at the first message";
  h.DestroySession();  // the second message is given back with the queue
  CloseHandle(event);
}

TEST(WorkerLoop, TheLoopEndsAfterTheTeardownWithoutAnotherSupervisionPass) {
  // Deadline 500 ms, teardown wait 100 x 15 ms: when the teardown is over the
  // reconnect deadline of the lost link has passed, so one more supervision pass
  // would try to reconnect a session that is going away.
  ScopedTimeScale fast(20);
  SessionHarness h;
  for (DWORD code : {CAS_CONNECT_EVENT, CAS_LINK_UP, CAS_LINK_DOWN, CAS_FINALRELEASE})
    ASSERT_EQ(h.Session().InsertMsg(NewSessionMessage(code)), S_OK);

  DebugCapture capture;
  h.Worker().Run(false);

  EXPECT_EQ(WaitForSingleObject(h.ReleaseDone(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(capture.Contains("CAsyncServer::FinalRelease ashlink didn't disconnect"));
  EXPECT_FALSE(capture.Contains("IsSystemIdValid")) << "no reconnect attempt after the teardown";
  EXPECT_EQ(h.State(), sError);
  // The pass the loop left out would indeed have tried.
  h.Session().Supervise();
  EXPECT_TRUE(capture.Contains("IsSystemIdValid"));
}

TEST(WorkerTeardown, ASessionAlreadyInExitDoesNotWait) {
  SessionHarness h;
  h.SetState(sExit);
  HANDLE event = CreateEvent(false, false);
  auto sync = NewSessionMessage(CAS_SYNCH_COMMAND);
  sync->SetEvent(event);
  ASSERT_EQ(h.Session().InsertMsg(std::move(sync)), S_OK);

  DebugCapture capture;
  h.Run(CAS_FINALRELEASE);

  EXPECT_EQ(WaitForSingleObject(h.ReleaseDone(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(h.Worker().StopRequested());
  EXPECT_FALSE(capture.Contains("didn't disconnect"));
  h.DestroySession();
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the queue was not looked at";
  CloseHandle(event);
}

TEST(WorkerTeardown, ConnectedClientsAreCountedOutAndTheLinkIsClosedOnce) {
  ScopedTimeScale fast(100);
  SessionHarness h;
  auto link = MakeComObject<FakeAshlink>();
  SessionComponents components;
  components.link = ComPtr<IAshlink>(link.Get());
  h.AttachComponents(std::move(components));
  for (int client = 0; client < 2; ++client) {
    auto connect = NewSessionMessage(CAS_CONNECT);
    connect->text1 = NewBstr(kIp);
    h.Handle(std::move(connect));
  }
  ASSERT_EQ(h.Session().ConnectCount(), 2);
  ASSERT_EQ(link->Calls().Count(AshlinkOp::Disconnect), 0);
  // The first client queued CAS_CONNECT_EVENT; the link's report follows it.
  auto callback = MakeComObject<FakeCallback>();
  ASSERT_EQ(h.Session().InsertMsg(ClientMessage(CAS_SENDCMD, callback.Get())), S_OK);
  ASSERT_EQ(h.Session().InsertMsg(NewSessionMessage(CAS_ASHLINK_DISCONNECT)), S_OK);
  ASSERT_EQ(h.Session().InsertMsg(NewSessionMessage(CAS_LINK_UP)), S_OK);

  DebugCapture capture;
  h.Run(CAS_FINALRELEASE);

  EXPECT_TRUE(capture.Contains("CAsyncServer::FinalRelease, connect count=2")) << capture.Text();
  EXPECT_EQ(h.Session().ConnectCount(), 0);
  EXPECT_EQ(link->Calls().Count(AshlinkOp::Disconnect), 1);
  EXPECT_FALSE(capture.Contains("didn't disconnect")) << "the disconnect report ended the wait";
  EXPECT_EQ(h.State(), sInit) << "messages taken while waiting are not handled";
  EXPECT_EQ(callback->Calls().Count(CallbackOp::Complete), 0);
  EXPECT_EQ(callback->RefCount(), 1u);
  EXPECT_EQ(WaitForSingleObject(h.ReleaseDone(), 0), WAIT_OBJECT_0);
}

TEST(WorkerTeardown, WithoutADisconnectReportTheWaitGivesUpAfterAHundredTriesAndStillFinishes) {
  ScopedTimeScale fast(300);
  SessionHarness h;
  h.ReachSession();
  auto subscriber = h.AddConnectionSubscriber(3);
  ASSERT_EQ(subscriber->RefCount(), 2u);

  DebugCapture capture;
  h.Run(CAS_FINALRELEASE);

  const std::vector<std::string> gaveUp = {"Error: ", "CAsyncServer::FinalRelease ashlink didn't disconnect", "\n"};
  EXPECT_EQ(capture.Pieces(), gaveUp);
  EXPECT_EQ(h.Session().ConnectionSubscribers().Count(), 0u);
  EXPECT_EQ(subscriber->RefCount(), 1u);
  EXPECT_EQ(WaitForSingleObject(h.ReleaseDone(), 0), WAIT_OBJECT_0);
}

TEST(WorkerTeardown, TheSessionDetachesItsLinkMonitorBeforeItGoes) {
  auto monitor = ComPtr<CAshlinkMonitor>::Attach(new CAshlinkMonitor());
  {
    SessionHarness h;
    monitor->Init(reinterpret_cast<LONG*>(&h.Session()));
    SessionComponents components;
    components.monitor = ComPtr<IAshlinkMonitor>(static_cast<IAshlinkMonitor*>(monitor.Get()));
    h.AttachComponents(std::move(components));
  }
  // A report the link sends late finds no session to queue on.
  DebugCapture capture;
  FILETIME now{};
  EXPECT_EQ(monitor->Status(BRENNIC_DISCONNECT, &now), S_OK);
  EXPECT_TRUE(capture.Contains("CAshlinkMonitor::Status() parent pointer not initialized")) << capture.Text();
}

}  // namespace
