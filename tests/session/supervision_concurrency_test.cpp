// Supervision driven by the worker's own idle passes: the scanner poll while the
// controller is lost, and the reconnect after a lost link with its connect thread.
// Durations are scaled down; the tests wait on the fakes' counters and on the
// synchronising command, which the worker signals after the pass in front of it.
// The link's reports reach the session through a real link monitor, as they do in
// the server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "common/timing.h"
#include "session/ashlink_monitor.h"
#include "worker_test_harness.h"

using namespace worker_test;

namespace {

class SupervisionThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SessionComponents components;
    components.scanner = ComPtr<IOrrin>(scanner_.Get());
    components.link = ComPtr<IAshlink>(link_.Get());
    monitor_->Init(reinterpret_cast<LONG*>(&h_.Session()));
    components.monitor = ComPtr<IAshlinkMonitor>(monitor_.Get());
    h_.AttachComponents(std::move(components));
  }
  void Queue(DWORD code) { ASSERT_EQ(h_.Session().InsertMsg(NewSessionMessage(code)), S_OK); }
  // Returns once the worker has run everything queued so far, and the supervision
  // pass after it.
  void Synchronise() {
    HANDLE synched = CreateEvent(false, false);
    auto sync = NewSessionMessage(CAS_SYNCH_COMMAND);
    sync->SetEvent(synched);
    ASSERT_EQ(h_.Session().InsertMsg(std::move(sync)), S_OK);
    EXPECT_EQ(WaitForSingleObject(synched, kFakeWaitMs), WAIT_OBJECT_0);
    CloseHandle(synched);
  }

  ScopedTimeScale fast_{250};  // a worker pass of 2 ms, a reconnect deadline of 40 ms
  ComPtr<FakeOrrin> scanner_ = MakeComObject<FakeOrrin>();
  ComPtr<FakeAshlink> link_ = MakeComObject<FakeAshlink>();
  // Outlives the session, whose teardown detaches it.
  ComPtr<CAshlinkMonitor> monitor_ = ComPtr<CAshlinkMonitor>::Attach(new CAshlinkMonitor());
  SessionHarness h_;
};

TEST_F(SupervisionThreadTest, AnIdleWorkerAsksTheScannerAboutOnceEvery51Passes) {
  ASSERT_EQ(h_.Session().StartWorker(), 0);
  Queue(CAS_CONNECT_EVENT);
  Queue(CAS_LINK_UP);
  Queue(CAS_NETSCAN_LOST_CONNECTION);
  Synchronise();
  ASSERT_EQ(h_.State(), sNetscanWait);

  FakeCalls<OrrinOp>& calls = scanner_->Calls();
  ASSERT_TRUE(calls.WaitFor(OrrinOp::GetIdFromSystemID, 1));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(calls.WaitFor(OrrinOp::GetIdFromSystemID, 2));
  const auto gap = std::chrono::steady_clock::now() - first;
  // 51 idle passes of at least 2 ms each lie between two checks; a check on every
  // pass would come within a few milliseconds.
  EXPECT_GE(gap, std::chrono::milliseconds(60));
  EXPECT_EQ(h_.State(), sNetscanWait) << "the scanner does not know the controller";
}

TEST_F(SupervisionThreadTest, ALostLinkIsReconnectedWhenItsDeadlineFallsDueAndResubscribedWhenItIsUp) {
  scanner_->SetController(kScannerId, OrrinController{kSysId, kIp, 5515});
  link_->SetConnectReport(false);  // the test reports the link up itself
  auto subscriber = h_.AddConnectionSubscriber(1);
  ASSERT_EQ(h_.Session().StartWorker(), 0);
  Queue(CAS_CONNECT_EVENT);
  Queue(CAS_LINK_UP);
  Queue(CAS_LINK_DOWN);

  // Reconnect closes the link, pauses, and leaves the connect to a thread of its own.
  ASSERT_TRUE(link_->Calls().WaitFor(AshlinkOp::Disconnect, 1));
  Synchronise();
  EXPECT_EQ(h_.State(), sSessionWait);
  EXPECT_EQ(scanner_->RefreshedIds(), std::vector<ULONG>{kScannerId}) << "the first reconnect refreshes the scanner";

  h_.Log().Clear();
  Queue(CAS_LINK_UP);
  Synchronise();
  EXPECT_EQ(h_.State(), sSession);
  EXPECT_EQ(h_.Log().Entries(), (std::vector<std::string>{"disable", "reestablish", "notify CONNECTED", "enable"}));
}

// A link that never comes up reports nothing. The failed connect must count as a
// lost link, or the session would wait in sSessionWait for good.
TEST_F(SupervisionThreadTest, AReconnectWhoseConnectFailsCountsAsALostLinkAndTheNextDeadlineTriesAgain) {
  scanner_->SetController(kScannerId, OrrinController{kSysId, kIp, 5515});
  link_->Calls().QueueResult(AshlinkOp::Connect, ROB_E_CONNECTION);  // the first attempt only
  auto subscriber = h_.AddConnectionSubscriber(1);
  ASSERT_EQ(h_.Session().StartWorker(), 0);
  Queue(CAS_CONNECT_EVENT);
  Queue(CAS_LINK_UP);
  Synchronise();
  ASSERT_EQ(h_.State(), sSession);
  h_.Log().Clear();
  Queue(CAS_LINK_DOWN);

  // Lost in the session; lost again from sSessionWait when the first connect fails,
  // which takes the session back to sError; up again after the second attempt,
  // whose CONNECT report comes through the monitor.
  const std::vector<std::string> expected = {"invalidate", "notify E_CONNECT", "notify E_CONNECT", "disable",
                                             "reestablish", "notify CONNECTED", "enable"};
  ASSERT_TRUE(h_.Log().WaitForSequence(0, expected))
      << StateName(h_.State()) << ", " << ::testing::PrintToString(h_.Log().Entries());
  Synchronise();
  EXPECT_EQ(h_.State(), sSession);
  EXPECT_EQ(h_.Log().Entries(), expected);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Connect), 2);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Disconnect), 2) << "each attempt closes the link first";
  const auto events = subscriber->Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].status, ROB_E_CONNECTION);
  EXPECT_EQ(events[2].status, ROB_E_CONNECTION);
  EXPECT_EQ(events[3].status, S_OK);
}

}  // namespace
